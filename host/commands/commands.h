// The gaugebench command line: each subcommand lives in its own file and registers itself on
// the CLI11 app; main registers them all with
//   gaugebench::commands::addCommands(app);
// Every command reports a failure as one line, "gaugebench COMMAND: message", through fail()
// (shared.h): exit code 2 for a usage error (a bad argument, an unknown gauge or token), 1 for
// anything else, leaving with CLI::RuntimeError, which CLI11 turns into the exit code without
// printing anything more.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <functional>
#include <vector>
#include <string>
#include <vector>

#include "gaugebench/result.h"

namespace gaugebench::commands {

// Every subcommand, in the order help lists them.
void addCommands(CLI::App& app);

void addInspectCommand(CLI::App& app);
void addRenderCommand(CLI::App& app);
void addServeCommand(CLI::App& app);
void addSweepCommand(CLI::App& app);
void addClickCommand(CLI::App& app);
void addRunCommand(CLI::App& app);
void addNewCommand(CLI::App& app);
void addDialCommand(CLI::App& app);
void addValidateCommand(CLI::App& app);
void addHelpCommand(CLI::App& app);

// Every option name a command takes ("-o", "--output", ...), read from the parser.
std::vector<std::string> optionNames(const CLI::App& cmd);

// `debug`: runs another command line (through `run`, which returns its exit code) with the
// gdb stub as the process's debugger.
void addDebugCommand(CLI::App& app, std::function<int(std::vector<std::string>)> run);

// A whole number as typed: decimal, or hex with 0x.
Result<uint32_t> parseNumber(const std::string& text);

}  // namespace gaugebench::commands
