// One input for the dial fuzzer and its replay driver: a candidate dial description.
#pragma once

#include <cstddef>
#include <cstdint>

namespace gaugefuzz {

// Parses the input as a dial description (gaugebench dial's parser); one that parses has its
// calibration header written, and is drawn (dial, needle, numbers, label) when it is at most
// 96 pixels across, so that a run stays fast. The parser must answer every input with a
// description or one line of error that names the file; a description it accepts must give
// calibration points on the dial, at least two, the first at the minimum and the last at the
// maximum. Returns 0; a crash, hang, sanitizer report or broken promise (an abort naming it)
// is the finding.
int runDialInput(const uint8_t* data, size_t size);

}  // namespace gaugefuzz
