// A module's line table held to its code: where a module's symbols meet the bytes they
// describe. A debug file whose seal was written anew over a changed line program passes
// every check of the file alone; this one needs the module's instructions.
#pragma once

#include <optional>
#include <string>

#include "gaugebench/pe.h"
#include "gaugebench/symbols.h"

namespace gaugebench {

// The first line-table row inside a function's code that does not start an instruction of
// that code as decoded from the function's low address (in words for a one-line refusal:
// "a row at 0x10001234 falls inside the instruction at 0x10001232 of AirspeedNeedleValue"),
// or a call site whose return address does not follow a call (a tail call's jump) of its
// function or lies in none, or functions that together hold more code than the module; none
// when all fit. Every row a compiler writes starts an instruction, every call site it
// describes returns after one of its calls.
std::optional<std::string> lineTableOffCode(const ModuleSymbols& symbols, const PeFile& file);

}  // namespace gaugebench
