// One input for the panel fuzzer and its replay driver: a candidate module file, driven the
// way a user's host drives a module.
#pragma once

#include <cstddef>
#include <cstdint>

namespace gaugefuzz {

// Loads the input as a module (Module::loadBytes: relocate, fill the ImportTable, protect the
// records, entry point and ModuleInit), then for every gauge: open, updates with hostile
// values (NaN, infinities, huge numbers, integer extremes; token 307 its integer extremes)
// for every token the gauge reads, with its failures set and cleared, render at native and
// default size, hit-test and click every mouse rectangle, one more update and render, close.
// A fresh emulator per input, with an instruction budget of 50 000 per call. Returns 0;
// any crash, hang, sanitizer report or broken promise of the host (an abort naming it) is
// the finding.
int runPanelInput(const uint8_t* data, size_t size);

}  // namespace gaugefuzz
