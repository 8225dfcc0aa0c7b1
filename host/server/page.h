#pragma once
// The live page (web/), built into the program.

#include "gaugebench/embedded.h"

#include <vector>

namespace gaugebench {

const std::vector<Asset>& pageFiles();   // "/index.html", "/app.js", "/style.css", "/favicon.ico"

}  // namespace gaugebench
