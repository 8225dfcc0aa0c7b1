// libFuzzer entry of the heap fuzzer: every generated input goes through the same function
// the replay driver runs.
#include "heap_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return gaugefuzz::runHeapInput(data, size);
}
