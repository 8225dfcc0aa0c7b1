// One input for the loader fuzzer and its replay driver: a candidate module file.
#pragma once

#include <cstddef>
#include <cstdint>

namespace gaugefuzz {

// Runs the input through what gaugebench does with a file before any module code runs: the
// PE32 reader (headers, sections, exports and their forwarders, relocations, imports, delay
// imports, the TLS directory and its callbacks, every resource, bitmaps and the version
// resource), then the record walker (Linkage, ImportTable, gauge headers, element
// trees, failure lists, calibration tables, mouse lists, hit-tests) over the input's image
// laid into a module the emulator already maps. A fresh emulator per input (Module::load)
// costs more than the rest together, so the fuzzer maps the built modules once and reuses
// them. Returns 0; any crash, hang or sanitizer report is the finding.
int runLoaderInput(const uint8_t* data, size_t size);

}  // namespace gaugefuzz
