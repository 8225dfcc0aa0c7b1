// libFuzzer entry of the format fuzzer: every generated input goes through the same function
// the replay driver runs.
#include "format_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return gaugefuzz::runFormatInput(data, size);
}
