// One input for the heap fuzzer and its replay driver: a script of heap calls and accesses.
#pragma once

#include <cstddef>
#include <cstdint>

namespace gaugefuzz {

// The bytes are a script run against a checked heap (host/heapcheck) over a 64 KiB arena and
// against a model of it: allocations of every family with sizes 0, small, large, huge and
// negative as unsigned, alignments (some invalid), frees, reallocs, size queries and heap
// releases of live blocks, freed ones, interior, stack and stray pointers and of the wrong
// family or heap, module accesses and host ranges anywhere near a block, and leak scans.
// The first byte chooses the quarantine's bound and the redzone. Promises: every block is
// aligned and within the arena, clear of every other live block; an access or range passes
// exactly when each of its arena bytes lies in a live block (what the script planted fails,
// as its own kind where the model knows it); a release passes exactly for a live block's start
// of its family and heap; a warning only for a word the model says nothing wrote; the live
// count and bytes and each leak scan agree with the model; the quarantine stays within its
// bound; and the same script run again gives the same reports. Returns 0; a crash, sanitizer
// report or broken promise (an abort naming it) is the finding.
int runHeapInput(const uint8_t* data, size_t size);

}  // namespace gaugefuzz
