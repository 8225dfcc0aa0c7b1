// One input for the symbols fuzzer and its replay driver: a candidate debug file.
#pragma once

#include <cstddef>
#include <cstdint>

namespace gaugefuzz {

// Runs the input through what gaugebench does with a module's debug file: its section table,
// seal and DWARF headers checked, LLVM's object and DWARF readers (every compile unit, line
// table and function read at once), and, when the file is taken, address and record-field
// look-ups. The input is sealed first (the fuzzer's own build does not check seals at all). Returns 0; any
// crash, hang or sanitizer report is the finding.
int runSymbolsInput(const uint8_t* data, size_t size);

}  // namespace gaugefuzz
