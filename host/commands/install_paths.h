#pragma once
// Where gaugebench finds the files that come with it, looked up beside the running program
// so that an installed copy works wherever it was installed:
//   installed:  <prefix>/bin/gaugebench, <prefix>/share/gaugekit/{gau,cmake,frame,...}
//   the build:  build/bin/gaugebench,    build/gau

#include <filesystem>

namespace gaugebench::commands {

// The folder of the running executable (from /proc/self/exe); empty if it cannot be read.
std::filesystem::path executableDir();

// <prefix>/share/gaugekit of an installed gaugebench; empty when this one is not installed.
std::filesystem::path installedKitDir();

// The built-in panel's modules: the installed kit's gau/, or else the build's gau/ folder.
std::filesystem::path builtInGauDir();

}  // namespace gaugebench::commands
