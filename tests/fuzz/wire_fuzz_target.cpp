// libFuzzer entry: every generated input goes through the same function the replay driver runs.
#include "wire_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return gaugefuzz::runWireInput(data, size);
}
