/*
 * Turns what the user typed into modules, panels and starting values, with failures ending as exit
 * codes. Some functions hand an error back as a Result, while fail() prints one line and throws
 * CLI::RuntimeError, so that the stack unwinds instead of the process exiting on the spot. The
 * --symbols files are shared state: parsing fills the list behind givenSymbols(), so
 * benchOptions() and loadModuleOrFail() must be called after it, as from a command's callback.
 * openPanelArgument() picks the panel, and addAssignments() then needs that panel's token names to
 * read each TOKEN=VALUE.
 */
#include "shared.h"

#include "commands.h"
#include "gaugebench/input_file.h"
#include "install_paths.h"

#include <CLI/CLI.hpp>

#include <charconv>
#include <cmath>
#include <iostream>

namespace fs = std::filesystem;

namespace gaugebench::commands {

void fail(const std::string& command, const std::string& message)
{
    std::string line = message;
    // A message of several lines is flattened so that each failure stays a single line on stderr.
    for (char& c : line)
        if (c == '\n' || c == '\r') c = ' ';
    std::cerr << "gaugebench " << command << ": " << line << std::endl;
    throw CLI::RuntimeError(1);
}

void fail(const std::string& command, const Error& error)
{
    // The other overload does the printing and always throws code 1; the exception is caught and
    // replaced to change just the code.
    try {
        fail(command, error.message);
    } catch (const CLI::RuntimeError&) {
        throw CLI::RuntimeError(error.kind == ErrorKind::Usage ? 2 : 1);
    }
}

std::vector<fs::path>& givenSymbols()
{
    static std::vector<fs::path> files;
    return files;
}

void addSymbolsOption(CLI::App* cmd)
{
    cmd->add_option_function<std::vector<std::string>>(
           "--symbols",
           [](const std::vector<std::string>& files) {
               for (const auto& f : files) givenSymbols().push_back(f);
           },
           "Debug file of a module (default: <module>.debug beside it); repeatable")
        ->type_name("FILE");
}

BenchOptions benchOptions()
{
    BenchOptions o;
    o.symbols = givenSymbols();
    return o;
}

std::unique_ptr<Module> loadModuleOrFail(const std::string& command, const fs::path& file, const LoadOptions& options)
{
    if (auto ok = checkInputFile(file, "module"); !ok) fail(command, ok.error().message);
    LoadOptions o = options;
    // Symbols set by the caller win; the command-line list fills in only when there are none.
    if (o.symbols.empty()) o.symbols = givenSymbols();
    auto m = Module::load(file, o);
    if (!m) fail(command, file.string() + ": " + m.error().message);
    if (!(*m)->symbolsNote().empty())
        std::cerr << "gaugebench " << command << ": warning: " << (*m)->symbolsNote() << "; reports name addresses only"
                  << std::endl;
    return std::move(m).value();
}


fs::path defaultGauDir()
{
    return builtInGauDir();
}

PanelPaths panelPaths(const std::string& gauDir)
{
    PanelPaths paths{std::nullopt, defaultGauDir()};
    if (!gauDir.empty())
        paths.gauDir = gauDir;
    return paths;
}

std::optional<PrintedScale> builtInScale(const fs::path& moduleFile, std::string_view gauge)
{
    auto panel = builtInPanel(PanelPaths{std::nullopt, defaultGauDir()});
    if (!panel)
        return std::nullopt;
    // The folder is ignored in the match: a copy of a built-in module elsewhere, with the same
    // file name and gauge name, gets the same scale.
    for (const auto& g : panel->gauges) {
        const PanelModule* m = panel->findModule(g.module);
        if (g.scale && g.gauge == gauge && m && m->path.filename() == moduleFile.filename())
            return g.scale;
    }
    return std::nullopt;
}

Result<Panel> openPanelArgument(const fs::path& file, const PanelPaths& paths, const std::vector<std::string>& gauges)
{
    if (file.empty())
        return builtInPanel(paths);
    if (file.extension() == ".toml")
        return loadPanel(file, paths);
    GB_TRY(gaugebench::commands::checkInputFile(file, "module"));
    std::vector<std::string> names = gauges;
    // Without a gauge list the module is loaded once just to learn its gauge names, and released
    // at the end of this block.
    if (names.empty()) {
        auto m = gaugebench::Module::load(file);
        if (!m)
            return m.error();
        auto all = (*m)->gauges();
        if (!all)
            return all.error();
        for (const auto& g : *all)
            names.push_back(g.name);
    }
    Panel panel = panelForModule(file, names);
    for (auto& g : panel.gauges)
        g.scale = builtInScale(file, g.gauge);
    return panel;
}

Result<PanelVariable> parseAssignment(const TokenNames& names, const std::string& text)
{
    const auto eq = text.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == text.size())
        return makeError(ErrorKind::Usage, "expected TOKEN=VALUE, got '" + text + "'");
    const std::string name = text.substr(0, eq), number = text.substr(eq + 1);
    auto token = names.parse(name);
    if (!token) {
        std::string known;
        for (const TokenInfo& t : names.entries())
            if (!t.name.empty()) known += t.name + ", ";
        return makeError(ErrorKind::Usage, "unknown token name '" + name + "' (known: " + known + "or a number)");
    }
    double v = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
    // from_chars stops at the first character it cannot use, so '250kt' leaves end short of the
    // text and is refused. It also accepts 'inf' and 'nan', which isfinite turns away.
    if (ec != std::errc{} || end != number.data() + number.size() || !std::isfinite(v))
        return makeError(ErrorKind::Usage, "'" + number + "' is not a number (in '" + text + "')");
    GB_TRY(checkValue(names, *token, v));
    return PanelVariable{*token, v};
}

void addAssignments(const std::string& command, Panel& panel, const std::vector<std::string>& sets)
{
    for (const auto& text : sets) {
        auto v = parseAssignment(panel.tokens, text);
        if (!v)
            fail(command, v.error());
        panel.variables.push_back(*v);
    }
}

}  // namespace gaugebench::commands
