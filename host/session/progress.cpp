/*
 * Draws a one-line step counter on stderr that overwrites itself by carriage return; finish() ends
 * the line once if anything was drawn, and the destructor calls it.
 */
#include "gaugebench/progress.h"

#include <iostream>
#include <unistd.h>

namespace gaugebench {

Progress::Progress(std::string what, int total, bool forced)
    : what_(std::move(what)), total_(total), on_(forced || isatty(STDERR_FILENO))
{
}

void Progress::step(int done)
{
    if (!on_)
        return;
    std::cerr << '\r' << what_ << ' ' << done << '/' << total_ << std::flush;
    drawn_ = true;
}

void Progress::finish()
{
    if (drawn_)
        std::cerr << std::endl;
    drawn_ = false;
}

Progress::~Progress() { finish(); }

}  // namespace gaugebench
