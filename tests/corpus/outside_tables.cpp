// outside_tables: a battery needle that asks the system for its power status from its
// callback, with GetSystemPowerStatus: a function no panel host provides to a gauge. The
// module loads; the first reading calls it, and that call is a fault naming
// KERNEL32.dll!GetSystemPowerStatus and the line below marked "outside the tables".
#include "needle_gauge.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

double GAUGE_CALL gauge::Reading(const NeedleElement700*)
{
    SYSTEM_POWER_STATUS status;
    if (!GetSystemPowerStatus(&status)) return 0.0;   // outside the tables
    return status.BatteryLifePercent <= 100 ? status.BatteryLifePercent : 0.0;
}
