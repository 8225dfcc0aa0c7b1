// settings_needle: a needle whose end stop and label come from a settings file beside the
// module, read with GetPrivateProfileIntA and GetPrivateProfileStringA when the gauge is
// installed: <module>.ini, section [needle], keys `stop` (the highest reading the needle
// shows; 100 without the file) and `label` (told through OutputDebugStringA). The file
// shipped beside it (settings_needle.ini) says stop = 80. Below the stop the needle reads the
// speed (token 1001) itself and draws the pixels of the fixtures' "descending" gauge at the
// same value.
#define CORPUS_INSTALL
#include "needle_gauge.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>
#include <cstring>

extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace {

double stop = 100.0;

}  // namespace

std::uint32_t GAUGE_CALL gauge::Install(std::uint32_t resourceHandle)
{
    char ini[MAX_PATH];
    const DWORD length = GetModuleFileNameA(reinterpret_cast<HMODULE>(&__ImageBase), ini, MAX_PATH - 4);
    char* dot = std::strrchr(ini, '.');
    if (length == 0 || !dot) return Routines::Install(resourceHandle);
    std::strcpy(dot, ".ini");

    stop = GetPrivateProfileIntA("needle", "stop", 100, ini);
    char label[64];
    GetPrivateProfileStringA("needle", "label", "speed", label, sizeof label, ini);
    char line[128];
    std::snprintf(line, sizeof line, CORPUS_GAUGE_NAME ": %s, stop at %d\n", label, static_cast<int>(stop));
    OutputDebugStringA(line);
    return Routines::Install(resourceHandle);
}

double GAUGE_CALL gauge::Reading(const NeedleElement700* element)
{
    const double speed = element->source.value.number;
    if (speed > stop) return stop;
    if (speed >= 0.0) return speed;
    return 0.0;   // negative or NaN
}
