// The gaugebench command line: each subcommand lives in its own file and registers itself
// on the CLI11 app with one add...Command call from main. Every command reports a failure as
// one line, "gaugebench COMMAND: message", through fail() (shared.hpp): exit code 2 for a usage
// error (a bad argument, an unknown gauge or token), 1 for anything else.
#pragma once

#include <CLI/CLI.hpp>

#include <memory>
#include <string>

#include "gaugebench/bench.h"

namespace gaugebench::commands {

void addInspectCommand(CLI::App& app);
void addRenderCommand(CLI::App& app);

// A whole number as typed: decimal, or hex with 0x.
Result<uint32_t> parseNumber(const std::string& text);

}  // namespace gaugebench::commands
