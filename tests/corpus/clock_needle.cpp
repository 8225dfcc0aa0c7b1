// clock_needle: a needle that reads the clock and the heap on every update, as a gauge that
// smooths its input over time does: GetTickCount, QueryPerformanceCounter and
// GetSystemTimeAsFileTime, a block from malloc whose address it keeps, and Sleep(1) every
// tenth reading (which moves the bench's clock). The needle reads the speed (token 1001)
// plus the milliseconds since the previous reading, so what it shows depends on the clock:
// a replay of it holds only if every value the clock gave is given again.
#include "needle_gauge.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

DWORD lastTick = 0;
int readings = 0;
void* block = nullptr;

}  // namespace

double GAUGE_CALL gauge::Reading(const NeedleElement700* element)
{
    const DWORD tick = GetTickCount();
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    std::free(block);
    block = std::malloc(16 + (counter.LowPart & 0x3F));
    const DWORD since = lastTick ? tick - lastTick : 0;
    lastTick = tick;
    if (++readings % 10 == 0) {
        Sleep(1);
        char line[96];
        std::snprintf(line, sizeof line, CORPUS_GAUGE_NAME ": reading %d at tick %lu, block %p\n", readings,
                      static_cast<unsigned long>(tick), block);
        OutputDebugStringA(line);
    }
    const double speed = element->source.value.number;
    return (speed >= 0.0 ? speed : 0.0) + static_cast<double>(since) + static_cast<double>(now.dwLowDateTime & 1);
}
