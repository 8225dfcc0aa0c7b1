// The library entry point of a gauge module. The loader calls it for process and
// thread attach and detach; a gauge module has nothing to set up or tear down (its
// records are initialised data), so it accepts every notification.
#include "GaugeFrame.h"

extern "C" int GAUGE_CALL DllMain(void* /*module*/, std::uint32_t /*reason*/, void* /*reserved*/)
{
    return 1;
}
