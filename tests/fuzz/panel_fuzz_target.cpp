// libFuzzer entry of the panel fuzzer: every generated input goes through the same function
// the replay driver runs.
#include "panel_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return gaugefuzz::runPanelInput(data, size);
}
