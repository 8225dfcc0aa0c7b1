// libFuzzer entry of the recording fuzzer: every generated input goes through the same
// function the replay driver runs.
#include "recording_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return gaugefuzz::runRecordingInput(data, size);
}
