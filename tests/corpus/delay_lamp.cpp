// delay_lamp: a lamp whose level comes from lamp_level.dll (lamp_level.c, built beside it),
// which the module names only in its delay-import directory: through a delay library dlltool
// makes, the first call of LampLevel goes to the runtime's delay helper, which loads the DLL
// with LoadLibraryA and finds the function with GetProcAddress.
//
// Its install routine checks the loader's count first: before anything loads it the DLL has
// no handle; LoadLibraryA attaches it and FreeLibrary, the count back at zero, detaches it
// (each tells OutputDebugStringA), 70 times over (more loads than a process has TLS indexes:
// the DLL keeps thread-local data, and takes its index again each time). The first reading
// then loads it again through the delay helper, and it stays until the module is unloaded,
// when it is detached before the module:
//
//   lamp_level: DllMain process attach     install's LoadLibraryA     } 70 times
//   lamp_level: DllMain process detach     install's FreeLibrary      }
//   lamp_level: DllMain process attach     the first reading, through the delay helper
//   ... the gauges run ...
//   lamp_level: DllMain process detach     the module's unload
//
// The lamp lights for lamp >= 0.5 (token 1002) only when install's checks held: lit, it
// draws the pixels of the fixtures' "lamp" gauge with lamp = 1.
#define CORPUS_INSTALL
#include "lamp_gauge.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

extern "C" double LampLevel(double lamp);   // lamp_level.dll, delay-loaded

namespace {

constexpr int kLoads = 70;
bool countsHeld = false;   // install's LoadLibraryA and FreeLibrary did as the loader's count says

bool loadAndFree()
{
    if (GetModuleHandleA("lamp_level.dll") != nullptr) return false;   // not loaded yet
    HMODULE first = LoadLibraryA("lamp_level.dll");
    HMODULE again = LoadLibraryA("LAMP_LEVEL");                         // the same DLL, counted twice
    if (first == nullptr || again != first || GetProcAddress(first, "LampLevel") == nullptr) return false;
    if (!FreeLibrary(again) || GetModuleHandleA("lamp_level.dll") != first) return false;  // still loaded
    return FreeLibrary(first) && GetModuleHandleA("lamp_level.dll") == nullptr;            // detached
}

}  // namespace

std::uint32_t GAUGE_CALL gauge::Install(std::uint32_t resourceHandle)
{
    static bool checked = false;
    if (!checked) {
        checked = true;
        countsHeld = true;
        for (int i = 0; i < kLoads && countsHeld; ++i) countsHeld = loadAndFree();
    }
    return Routines::Install(resourceHandle);
}

double GAUGE_CALL gauge::Index(const IconElement* icon)
{
    return countsHeld ? LampLevel(icon->source.value.number) : 0.0;
}
