// gaugebench new NAME [DIR] [--kind KIND] [--runtime RUNTIME]: writes a one-gauge module
// project that builds against the installed GaugeKit package: CMakeLists.txt and
// CMakePresets.json, the gauge's source, .def and .rc, its variables file, a panel, a scenario
// and a README; a dial's description (dial.toml, which the project's build draws with
// `gaugebench dial`) or the lamp's and knob's bitmaps (drawn here). The kind chooses the
// gauge: a needle dial, a lamp, a clickable knob, or a dial with a lamp a click switches. The
// runtime chooses how it builds: freestanding (no C runtime, no imports) or with the
// compiler's ordinary C and C++ runtime. The template files hold every kind and runtime: a
// block between "@@if WORD..." and "@@end" lines is kept only for a project its words name
// (a kind among them, if any, and a runtime among them, if any), and a file left empty is
// not written.
#include "commands.h"
#include "install_paths.h"
#include "shared.h"
#include "gaugebench/panel_file.h"
#include "gaugebench/suggest.h"
#include "templates.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string_view>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace gaugebench::commands {
namespace {

// The module's file name, gauge name and CMake target: it lands in the .def, the .rc, the
// gauge header and panel files unchanged, so it keeps to characters all of them take.
Result<void> checkName(const std::string& name)
{
    const auto bad = [&](const std::string& why) {
        return makeError(ErrorKind::Usage, "bad module name '" + name + "': " + why);
    };
    if (name.empty() || name.size() > 64)
        return bad("it must be 1 to 64 characters long");
    if (!std::isalpha(static_cast<unsigned char>(name[0])))
        return bad("it must start with a letter");
    for (unsigned char c : name)
        if (!std::isalnum(c) && c != '_' && c != '.' && c != '-')
            return bad("use letters, digits, '_', '.' and '-' only");
    // The name is the project's CMake target: CMake refuses the names its generators use
    // (all, clean, help, install, ...), and with testing and packaging on, test and package.
    static constexpr std::array<std::string_view, 19> reserved = {
        "all",     "ALL_BUILD",      "help",          "install",    "INSTALL",      "preinstall", "clean",
        "edit_cache", "rebuild_cache", "ZERO_CHECK",  "test",       "RUN_TESTS",    "package",    "PACKAGE",
        "package_source", "Continuous", "Experimental", "Nightly",  "NightlyMemoryCheck"};
    if (std::find(reserved.begin(), reserved.end(), name) != reserved.end())
        return bad("CMake reserves it as a target name");
    return {};
}

// The kinds of gauge a new project can hold, as --kind takes them.
const std::vector<std::string>& kinds()
{
    static const std::vector<std::string> all = {"needle", "lamp", "knob", "combined"};
    return all;
}

// The runtimes a new project can build with, as --runtime takes them.
const std::vector<std::string>& runtimes()
{
    static const std::vector<std::string> all = {"freestanding", "ordinary"};
    return all;
}

// The template text for one project: an "@@if a b" ... "@@end" block is kept when its kinds
// (if it names any) hold the kind and its runtimes (if it names any) hold the runtime.
std::string forProject(std::string_view text, const std::string& kind, const std::string& runtime)
{
    std::string out;
    bool keep = true;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end == std::string_view::npos ? text.size() : end + 1);
        text.remove_prefix(line.size());
        if (line.starts_with("@@if ")) {
            std::istringstream names{std::string(line.substr(5))};
            bool namesKind = false, namesRuntime = false, kindListed = false, runtimeListed = false;
            for (std::string w; names >> w;) {
                const bool isRuntime = std::find(runtimes().begin(), runtimes().end(), w) != runtimes().end();
                (isRuntime ? namesRuntime : namesKind) = true;
                (isRuntime ? runtimeListed : kindListed) |= w == (isRuntime ? runtime : kind);
            }
            keep = (!namesKind || kindListed) && (!namesRuntime || runtimeListed);
        } else if (line.starts_with("@@end")) {
            keep = true;
        } else if (keep) {
            out += line;
        }
    }
    return out;
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to)
{
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// A 24-bit bottom-up BMP of width x height; pixel(x, y) gives {r, g, b} with y counted
// from the top. windres stores it without its 14-byte file header.
template <typename Pixel>
std::string bitmap(int width, int height, Pixel pixel)
{
    const int stride = (width * 3 + 3) / 4 * 4;
    const std::uint32_t imageSize = stride * height;
    std::string out;
    const auto u16 = [&](std::uint32_t v) { out += char(v & 0xFF); out += char(v >> 8 & 0xFF); };
    const auto u32 = [&](std::uint32_t v) { u16(v & 0xFFFF); u16(v >> 16); };
    out += "BM";
    u32(54 + imageSize), u32(0), u32(54);                                  // file header
    u32(40), u32(width), u32(height), u16(1), u16(24), u32(0), u32(imageSize),
        u32(2835), u32(2835), u32(0), u32(0);                             // BITMAPINFOHEADER
    for (int y = height - 1; y >= 0; --y) {
        std::string row(stride, '\0');
        for (int x = 0; x < width; ++x) {
            const auto [r, g, b] = pixel(x, y);
            row[x * 3] = char(b), row[x * 3 + 1] = char(g), row[x * 3 + 2] = char(r);
        }
        out += row;
    }
    return out;
}

struct Rgb {
    int r, g, b;
};

// A lamp, 24 x 24: a disc, dim red when unlit, amber when lit, with a light rim.
std::string lampBitmap(bool lit)
{
    return bitmap(24, 24, [lit](int x, int y) {
        const double r = std::hypot(x - 11.5, y - 11.5);
        if (r > 11.5) return Rgb{0, 0, 0};
        if (r > 10.0) return Rgb{170, 170, 170};
        return lit ? Rgb{255, 170, 0} : Rgb{90, 24, 20};
    });
}

// The bezel behind the lamp, 32 x 32: a grey ring.
std::string bezelBitmap()
{
    return bitmap(32, 32, [](int x, int y) {
        const double r = std::hypot(x - 15.5, y - 15.5);
        return r > 15.5 ? Rgb{0, 0, 0} : Rgb{70, 70, 70};
    });
}

// The plate behind the knob, 40 x 40, and the knob at a position, 32 x 32: a light disc
// with a dark pointer up (0), right (1), down (2) or left (3).
std::string plateBitmap()
{
    return bitmap(40, 40, [](int x, int y) {
        const bool rim = x < 2 || y < 2 || x > 37 || y > 37;
        return rim ? Rgb{120, 120, 120} : Rgb{45, 45, 45};
    });
}

std::string knobBitmap(int position)
{
    return bitmap(32, 32, [position](int x, int y) {
        const double dx = x - 15.5, dy = y - 15.5, r = std::hypot(dx, dy);
        if (r > 15.5) return Rgb{0, 0, 0};
        const double angle = position * M_PI / 2;   // clockwise from up
        const double along = dx * std::sin(angle) - dy * std::cos(angle);
        const double across = std::abs(dx * std::cos(angle) + dy * std::sin(angle));
        if (along > 2 && along < 14 && across < 2) return Rgb{30, 30, 30};
        return Rgb{200, 200, 200};
    });
}

Result<void> writeFile(const fs::path& path, const std::string& body)
{
    errno = 0;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(body.data(), static_cast<std::streamsize>(body.size()));
    out.close();
    if (!out)
        return makeError(ErrorKind::Io, "cannot write " + path.string() + ": " +
                                            (errno ? std::strerror(errno) : "write failed"));
    return {};
}

// A folder that does not exist yet, or an empty one: nothing of the user's is overwritten.
Result<void> prepareFolder(const fs::path& dir, bool withBitmaps)
{
    std::error_code ec;
    const auto status = fs::symlink_status(dir, ec);
    if (fs::exists(status)) {
        if (!fs::is_directory(status))
            return makeError(ErrorKind::Usage, dir.string() + " exists and is not a folder");
        if (!fs::is_empty(dir, ec) || ec)
            return makeError(ErrorKind::Usage, dir.string() + " exists and is not empty");
    }
    const fs::path made = withBitmaps ? dir / "bitmaps" : dir;
    fs::create_directories(made, ec);
    if (ec)
        return makeError(ErrorKind::Io, "cannot create " + made.string() + ": " + ec.message());
    return {};
}

// The [variables] lines of the panel: each variable the project's variables file describes
// (read as every command reads it), by its name, at the middle of its range to its step.
Result<std::string> panelVariables(const fs::path& variablesFile)
{
    TokenNames own;
    own.profile().tokens.clear();   // the file's variables alone, not the host's own
    GB_TRY(loadVariablesFile(variablesFile, own));
    std::string lines;
    for (const TokenProfile& t : own.entries()) {
        double value = (t.min + t.max) / 2;
        if (t.step > 0)
            value = std::clamp(t.min + std::round((value - t.min) / t.step) * t.step, t.min, t.max);
        if (t.integer)
            value = std::round(value);
        char number[32];
        const auto end = std::to_chars(number, number + sizeof number, value == 0 ? 0.0 : value).ptr;
        const bool bare = !t.name.empty() && std::all_of(t.name.begin(), t.name.end(), [](unsigned char c) {
            return std::isalnum(c) || c == '-' || c == '_';
        });
        lines += (bare ? t.name : "\"" + t.name + "\"") + " = " + std::string(number, end) + "\n";
    }
    return lines.empty() ? "# (variables.toml describes none)\n" : lines;
}

Result<int> createProject(const std::string& name, const std::string& kind, const std::string& runtime,
                          const fs::path& dir, const fs::path& kitDir)
{
    GB_TRY(checkName(name));
    GB_TRY(prepareFolder(dir, kind != "needle"));
    const fs::path docDir = (kitDir / ".." / "doc" / "gaugekit").lexically_normal();
    int written = 0;
    std::pair<fs::path, std::string> panel;   // the panel file, whose [variables] come from variables.toml
    for (const auto& t : moduleTemplates()) {
        const auto fill = [&](std::string_view text) {
            std::string s = replaceAll(forProject(text, kind, runtime), "@NAME@", name);
            s = replaceAll(std::move(s), "@KIT_DIR@", kitDir.string());
            return replaceAll(std::move(s), "@DOC_DIR@", docDir.string());
        };
        const std::string path = replaceAll(std::string(t.path.substr(1)), "@NAME@", name);
        const std::string body = fill(t.body);
        if (body.empty()) continue;   // a file of other kinds only
        if (body.find("@VARIABLES@\n") != std::string::npos) {
            panel = {dir / path, body};   // written once the variables file is
            continue;
        }
        GB_TRY(writeFile(dir / path, body));
        ++written;
    }
    if (!panel.first.empty()) {
        GB_ASSIGN(const std::string variables, panelVariables(dir / "variables.toml"));
        GB_TRY(writeFile(panel.first, replaceAll(panel.second, "@VARIABLES@\n", variables)));
        ++written;
    }
    std::vector<std::pair<std::string, std::string>> bitmaps;
    if (kind == "lamp")
        bitmaps.push_back({"1200", bezelBitmap()});
    if (kind == "lamp" || kind == "combined")
        bitmaps.insert(bitmaps.end(), {{"1201", lampBitmap(false)}, {"1202", lampBitmap(true)}});
    if (kind == "knob") {
        bitmaps.push_back({"1300", plateBitmap()});
        for (int p = 0; p < 4; ++p) bitmaps.push_back({std::to_string(1301 + p), knobBitmap(p)});
    }
    for (const auto& [id, body] : bitmaps)
        GB_TRY(writeFile(dir / "bitmaps" / (id + ".bmp"), body));
    return written + static_cast<int>(bitmaps.size());
}

}  // namespace

void addNewCommand(CLI::App& app)
{
    struct Args {
        std::string name, dir, kind = "needle", runtime = "freestanding";
    };
    auto args = std::make_shared<Args>();
    CLI::App* cmd = app.add_subcommand("new", "Create a one-gauge module project that builds with GaugeKit");
    cmd->add_option("NAME", args->name, "Module and gauge name (letters, digits, '_', '.', '-')")->required();
    cmd->add_option("DIR", args->dir, "Folder to create, new or empty (default: ./NAME)");
    cmd->add_option("--kind", args->kind,
                    "The gauge: needle (a needle over a dial, the default), lamp (an icon lit by a variable), "
                    "knob (an icon a click turns, through key events) or combined (a dial with a lamp a click "
                    "switches)")
        ->type_name("KIND");
    cmd->add_option("--runtime", args->runtime,
                    "How the module builds: freestanding (no C runtime and no imports, the default) or ordinary "
                    "(the compiler's own C and C++ runtime: the C library, std::string, exceptions; the module "
                    "imports what it calls from KERNEL32.dll and msvcrt.dll)")
        ->type_name("RUNTIME");
    cmd->callback([args] {
        const fs::path installed = installedKitDir();
        const fs::path kitDir = installed.empty() ? fs::path("/usr/share/gaugekit") : installed;
        const fs::path dir = args->dir.empty() ? fs::path(args->name) : fs::path(args->dir);
        if (std::find(kinds().begin(), kinds().end(), args->kind) == kinds().end())
            fail("new", makeError(ErrorKind::Usage, "unknown kind '" + args->kind + "'" + didYouMean(args->kind, kinds()) +
                                                        " (kinds: needle, lamp, knob, combined)"));
        if (std::find(runtimes().begin(), runtimes().end(), args->runtime) == runtimes().end())
            fail("new", makeError(ErrorKind::Usage, "unknown runtime '" + args->runtime + "'" +
                                                        didYouMean(args->runtime, runtimes()) +
                                                        " (runtimes: freestanding, ordinary)"));
        auto files = createProject(args->name, args->kind, args->runtime, dir, kitDir);
        if (!files)
            fail("new", files.error());
        if (installed.empty())
            std::cerr << "gaugebench new: GaugeKit is not installed beside this gaugebench; "
                         "the project looks for it in " << kitDir.string() << std::endl;
        std::cout << "created " << dir.string() << " (" << *files << " files): module " << args->name
                  << ".gau with gauge " << args->name << " (" << args->kind
                  << (args->runtime == "ordinary" ? ", ordinary runtime" : "") << ")\n"
                  << "  cd " << dir.string() << " && cmake --preset default && cmake --build build\n"
                  << "  gaugebench validate build/" << args->name << ".gau && gaugebench run scenario.toml"
                  << std::endl;
    });
}

}  // namespace gaugebench::commands
