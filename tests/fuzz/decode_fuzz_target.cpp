// libFuzzer entry of the decode fuzzer: every generated input goes through the same function
// the replay driver runs.
#include "decode_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return gaugefuzz::runDecodeInput(data, size);
}
