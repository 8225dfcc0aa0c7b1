// The gaugebench command line: each subcommand lives in its own file and registers itself
// on the CLI11 app with one add...Command call from main.
#pragma once

#include <CLI/CLI.hpp>

#include <memory>
#include <string>

#include "gaugebench/bench.h"

namespace gaugebench::commands {

// Shared by all subcommands: the process exit code their callbacks set.
struct Context {
    int exitCode = 0;
};

void addInspectCommand(CLI::App& app, Context& ctx);
void addRenderCommand(CLI::App& app, Context& ctx);

// One line on stderr ("gaugebench: FILE: message"); returns the exit code to use.
int reportError(const std::string& file, const Error& error);
// Loads a module for a subcommand, reporting failure itself.
std::unique_ptr<Module> loadOrReport(const std::string& file, Context& ctx, const LoadOptions& options = {});
// "TOKEN=VALUE" with decimal or 0x tokens and any floating-point value (inf, nan included).
Result<std::pair<uint32_t, double>> parseAssignment(const std::string& text);
Result<uint32_t> parseNumber(const std::string& text);

}  // namespace gaugebench::commands
