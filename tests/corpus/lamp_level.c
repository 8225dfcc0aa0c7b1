/* lamp_level: the small DLL delay_lamp delay-loads, built beside it with the ordinary C
 * runtime. Its DllMain says when it is attached and detached; LampLevel lights the lamp for
 * lamp >= 0.5, and only once the DLL's attach has run. */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

static int attached;

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved)
{
    (void)instance;
    (void)reserved;
    if (reason == DLL_PROCESS_ATTACH) {
        attached = 1;
        OutputDebugStringA("lamp_level: DllMain process attach\n");
    }
    if (reason == DLL_PROCESS_DETACH) OutputDebugStringA("lamp_level: DllMain process detach\n");
    return TRUE;
}

__declspec(dllexport) double LampLevel(double lamp) { return attached && lamp >= 0.5 ? 1.0 : 0.0; }
