#pragma once
// Files built into the program, so that an installed gaugebench needs none beside it:
// the live page (server), the built-in panel (formats), a new module project (commands).
// cmake/EmbedFiles.cmake writes each set as one function returning its files.

#include <string_view>
#include <vector>

namespace gaugebench {

struct Asset {
    std::string_view path;   // "/index.html"
    std::string_view body;
};

const std::vector<Asset>& builtInPanelFiles();  // "/jet.toml"

}  // namespace gaugebench
