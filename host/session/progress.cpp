#include "gaugebench/progress.h"

#include <iostream>
#include <unistd.h>

namespace gaugebench::commands {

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

Progress::~Progress()
{
    if (drawn_)
        std::cerr << std::endl;
}

}  // namespace gaugebench::commands
