// libFuzzer entry of the dial fuzzer: every generated input goes through the same function
// the replay driver runs.
#include "dial_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return gaugefuzz::runDialInput(data, size);
}
