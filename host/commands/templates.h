#pragma once
// The files of a new module project (templates/module/), built into the program.
// Names and bodies hold @NAME@, @KIT_DIR@ and @DOC_DIR@ for `gaugebench new` to fill in.

#include "gaugebench/embedded.h"

#include <vector>

namespace gaugebench {

const std::vector<Asset>& moduleTemplates();   // paths "/CMakeLists.txt", "/@NAME@.cpp" ...

}  // namespace gaugebench
