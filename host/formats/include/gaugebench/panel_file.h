#pragma once
// Panel files: a small TOML description of which gauges of which modules sit where on a
// panel, and the values the panel starts with.
//
//   [panel]    title, width, height, background ("#rrggbb")
//   [modules]  id = "path/to/module.gau"      (relative to the panel file or --gau-dir)
//   [[gauge]]  id, module, gauge, x, y, width  (width optional: the gauge's default size)
//              scale = { major = 100, minor = 20, label = "KNOTS" }   (optional, needle gauges:
//              a scale printed on the panel beneath the needle; steps finite and above 0,
//              minor no larger than major, at most 1000 minor marks over the dial)
//   [tokens]   name = number                   (extra readable names)
//   [variables] token-name-or-number = value
//   failures = [key, ...]                      (top level: failures in force at start)

#include "gaugebench/result.h"
#include "gaugebench/printed_scale.h"
#include "gaugebench/tokens.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gaugebench::commands {

using gaugebench::Error;
using gaugebench::ErrorKind;
using gaugebench::Result;
using gaugebench::makeError;

// The largest panel or scenario file read (1 MiB).
inline constexpr uintmax_t kMaxTextFile = uintmax_t{1} << 20;

struct PanelModule {
    std::string id;
    std::filesystem::path path;   // resolved, and checked to exist
};

struct PanelGauge {
    std::string id;               // unique within the panel
    std::string module;           // a PanelModule id
    std::string gauge;            // the gauge's name inside the module
    int x = 0;
    int y = 0;
    std::optional<int> width;     // on-panel width; nullopt: the gauge's default size
    std::optional<PrintedScale> scale;   // printed on the panel beneath the gauge
};

// A colour as RRGGBB or #RRGGBB (hex digits), as every command and panel file takes it.
std::optional<uint32_t> parseColour(std::string_view text);

struct PanelVariable {
    uint32_t token;
    double value;
};

struct Panel {
    std::filesystem::path file;   // empty for a panel made on the command line
    std::string title;
    int width = 0;                // 0: fit the gauges
    int height = 0;
    std::string background = "#2b2f33";
    std::vector<PanelModule> modules;
    std::vector<PanelGauge> gauges;
    std::vector<PanelVariable> variables;
    std::vector<uint32_t> failures;
    TokenNames tokens;

    const PanelGauge* findGauge(std::string_view idOrName) const;
    const PanelModule* findModule(std::string_view id) const;
};

struct PanelPaths {
    // --gau-dir when given: relative module paths are taken from here only.
    std::optional<std::filesystem::path> gauDir;
    // Where relative module paths are looked for when the panel file's folder lacks them.
    std::filesystem::path defaultGauDir;
};

// Reads and checks a panel file. Errors name the file and, where known, the line.
Result<Panel> loadPanel(const std::filesystem::path& file, const PanelPaths& paths);

// Parses panel text (used by loadPanel and by scenario files that embed a panel).
Result<Panel> parsePanel(std::string_view text, const std::filesystem::path& file,
                           const PanelPaths& paths);

// The built-in jet panel (the repository's panels/jet.toml, compiled in), its modules taken
// from the gau folder of `paths`.
Result<Panel> builtInPanel(const PanelPaths& paths);

// A panel of every gauge of one module file, laid out in a row: what `sweep` and
// `click` use when given a module instead of a panel file.
Panel panelForModule(const std::filesystem::path& module, const std::vector<std::string>& gauges);

// Resolves a module path written in a panel file.
Result<std::filesystem::path> resolveModulePath(const std::string& written,
                                                  const std::filesystem::path& panelDir,
                                                  const PanelPaths& paths);

}  // namespace gaugebench::commands
