// What a gauge module may import: nothing. Every service reaches it through its ImportTable,
// filled by the host; no DLL's functions are provided, so a call through an import address
// table slot would run whatever the slot holds. Private to the module layer.
#pragma once

#include "gaugebench/pe.h"
#include "gaugebench/result.h"

namespace gaugebench {

// Refuses, in one line, a module that imports functions (directly or delay-loaded: every one
// counted, the first few named as DLL!function) or has a TLS directory (its callbacks and
// per-thread data would need a loader the bench does not play).
Result<void> checkModuleImports(const PeFile& file);

}  // namespace gaugebench
