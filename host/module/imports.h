// What of a module's imports the bench cannot run: the loader (loader.h) binds every import to
// a DLL laid out with the module or to a host function; what needs more of the platform than
// the bench plays is refused in one line here. Private to the module layer.
#pragma once

#include "gaugebench/pe.h"
#include "gaugebench/result.h"

namespace gaugebench {

// Refuses, in one line, an image whose delay imports need the platform's LoadLibrary (every
// one counted, the first few named as DLL!function) or whose TLS directory asks for
// per-thread data (its callbacks alone run at attach). `name` is the image's, for the line.
Result<void> checkModuleImports(const PeFile& file, const std::string& name);

}  // namespace gaugebench
