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
//   [[token]], [[key-event]], [help-texts]     (host profile entries, as in a variables file)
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

namespace gaugebench {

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
    std::string where;            // "jet.toml:12": where the file places it (empty: not from a file)
    std::string scaleWhere;       // the same for its scale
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
    // --variables: a variables file read for the panel besides those found beside its modules.
    std::optional<std::filesystem::path> variables = std::nullopt;
};

// A module's own host variables, described once beside it: MODULE.variables.toml (vsi.gau:
// vsi.variables.toml) holds the same [tokens], [[token]], [[key-event]] and [help-texts] a
// panel file takes. The file beside the module, when there is one.
std::optional<std::filesystem::path> variablesFileOf(const std::filesystem::path& module);

// Reads a variables file into the names (its entries replace those of the same token, event
// or help id). Errors name the file and the line.
Result<void> loadVariablesFile(const std::filesystem::path& file, TokenNames& names);

// Reads the variables file beside each of the panel's modules into its names, in the order of
// its modules: what a panel file's modules get, for a panel made in code.
Result<void> loadModuleVariables(Panel& panel);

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

// A panel file (*.toml) or a module file. A module makes a panel of the named gauges, or of
// all its gauges when none are named, with the host entries of its variables file beside it
// and of paths.variables. An empty path gives the built-in jet panel.
Result<Panel> openPanelArgument(const std::filesystem::path& file, const PanelPaths& paths,
                                const std::vector<std::string>& gauges = {});

// The scale the built-in panel (its modules in gauDir) prints beneath a gauge of a module
// file of that name (knots in lorvic.gau), so a gauge drawn on its own looks as it does on
// the panel.
std::optional<PrintedScale> builtInScale(const std::filesystem::path& moduleFile, std::string_view gauge,
                                         const std::filesystem::path& gauDir);

// "; did you mean 'knots'?" for a gauge id or name close to one on the panel, or "".
std::string gaugeSuggestion(const Panel& panel, const std::string& typed);

// Resolves a module path written in a panel file.
Result<std::filesystem::path> resolveModulePath(const std::string& written,
                                                  const std::filesystem::path& panelDir,
                                                  const PanelPaths& paths);

}  // namespace gaugebench
