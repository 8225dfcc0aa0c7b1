#pragma once
// The page that `gaugebench serve` shows, built into the program: no files to install.

#include <string_view>
#include <vector>

namespace gaugebench::commands {

struct Asset {
    std::string_view path;   // "/index.html"
    std::string_view body;
};

const std::vector<Asset>& assets();

}  // namespace gaugebench::commands
