// A speed gauge as a gauge developer writes one with the ordinary C++ runtime: a global
// settings object whose constructor reads a file beside the module (fopen, fscanf) and says
// what it found through OutputDebugStringA, a history of readings in a malloc'd buffer, and
// std::sin and std::string in the needle's callback. Built three ways from this one source:
// speed_static (g++, static libgcc and libstdc++), speed_shared (g++, libgcc_s_dw2-1.dll and
// libstdc++-6.dll beside it) and speed_clang (clang and lld).
//
// The needle reads speed (token 1001) * scale + offset, plus a vibration of `wobble` knots.
// The settings file shipped beside it (speed.cfg, copied as <module>.cfg) says scale 1,
// offset 0, wobble 0: the needle then reads the speed itself, and draws the pixels of the
// fixtures' "descending" gauge at the same value. Whenever the reading moves 10 knots or
// more from the one last told, the callback tells the new one and the peak of the history.
#include "needle_gauge.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" IMAGE_DOS_HEADER __ImageBase;   // this module, as GetModuleFileNameA takes it

namespace {

constexpr int kHistory = 64;

struct Settings {
    double scale = 1.0;
    double offset = 0.0;
    double wobble = 0.0;       // knots of vibration; 0 holds the needle still
    double phase = 0.0;        // of the vibration, advanced at every reading
    double* history = nullptr; // the last kHistory readings, a ring
    int readings = 0;
    double told = 0.0;         // the reading last told through OutputDebugStringA

    Settings()
    {
        // The module's own path with its extension changed: <module>.cfg, beside it.
        char path[MAX_PATH];
        const DWORD length = GetModuleFileNameA(reinterpret_cast<HMODULE>(&__ImageBase), path, sizeof path);
        std::string file(path, length < sizeof path ? length : 0);
        const auto dot = file.rfind('.');
        file = (dot == std::string::npos ? file : file.substr(0, dot)) + ".cfg";

        int found = 0;
        if (std::FILE* f = std::fopen(file.c_str(), "r")) {
            found = std::fscanf(f, " scale %lf offset %lf wobble %lf", &scale, &offset, &wobble);
            std::fclose(f);
        }
        history = static_cast<double*>(std::malloc(kHistory * sizeof(double)));
        char line[160];
        std::snprintf(line, sizeof line, "%s: %d settings from %s: scale %g, offset %g, wobble %g\n",
                      CORPUS_GAUGE_NAME, found < 0 ? 0 : found, file.c_str(), scale, offset, wobble);
        OutputDebugStringA(line);
    }

    ~Settings() { std::free(history); }
};

Settings settings;

}  // namespace

double GAUGE_CALL gauge::Reading(const NeedleElement700* element)
{
    const double speed = element->source.value.number;
    const double reading = speed * settings.scale + settings.offset + settings.wobble * std::sin(settings.phase);
    settings.phase += 0.5;
    if (!settings.history || !(reading == reading)) return reading;   // no buffer, or NaN: nothing to keep

    settings.history[settings.readings++ % kHistory] = reading;
    if (std::fabs(reading - settings.told) >= 10.0) {
        double peak = reading;
        for (int i = 0; i < kHistory && i < settings.readings; ++i)
            if (settings.history[i] > peak) peak = settings.history[i];
        char number[32];
        std::snprintf(number, sizeof number, "%.1f", reading);
        std::string line = std::string(CORPUS_GAUGE_NAME) + ": " + number + " kt";
        std::snprintf(number, sizeof number, "%.1f", peak);
        line += std::string(" (peak ") + number + ")\n";
        OutputDebugStringA(line.c_str());
        settings.told = reading;
    }
    return reading;
}
