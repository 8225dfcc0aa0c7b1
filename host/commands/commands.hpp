#pragma once
// gaugebench's panel commands: serve, sweep, click and run, and new. main registers them with
//   gaugebench::commands::addCommands(app);
// Each command reports a failure as one line on stderr and leaves with CLI::RuntimeError,
// which CLI11 turns into the exit code without printing anything more.

#include <functional>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace gaugebench::commands {

void addCommands(CLI::App& app);

void addServeCommand(CLI::App& app);
void addSweepCommand(CLI::App& app);
void addClickCommand(CLI::App& app);
void addRunCommand(CLI::App& app);
void addValidateCommand(CLI::App& app);
void addNewCommand(CLI::App& app);
// `debug`: runs another command line (through `run`, which returns its exit code) with the
// gdb stub as the process's debugger.
void addDebugCommand(CLI::App& app, std::function<int(std::vector<std::string>)> run);

}  // namespace gaugebench::commands
