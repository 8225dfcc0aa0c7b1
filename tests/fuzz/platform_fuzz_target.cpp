// libFuzzer entry of the platform fuzzer: every generated input goes through the same function
// the replay driver runs.
#include "platform_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return gaugefuzz::runPlatformInput(data, size);
}
