// gaugebench new NAME [DIR]: writes a one-gauge module project that builds against the
// installed GaugeKit package: CMakeLists.txt and CMakePresets.json, the gauge's source,
// .def and .rc, its two bitmaps (drawn here), a panel, a scenario and a README.
#include "commands.h"
#include "install_paths.h"
#include "shared.h"
#include "templates.h"

#include <CLI/CLI.hpp>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iostream>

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
    return {};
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

// The dial: a dark disc with a rim, a hub and a tick every 20 knots on the needle's sweep
// (0 at lower left, clockwise through the top to 200 at lower right). Black is transparent.
std::string dialBitmap()
{
    return bitmap(120, 120, [](int x, int y) {
        const double dx = x - 60, dy = y - 60, r = std::hypot(dx, dy);
        if (r > 58.5) return Rgb{0, 0, 0};
        if (r > 55.5) return Rgb{150, 150, 150};
        if (r < 5.5) return Rgb{110, 110, 110};
        for (int knots = 0; knots <= 200; knots += 20) {
            const double angle = (135.0 + 1.35 * knots) * M_PI / 180.0;
            const double along = dx * std::cos(angle) + dy * std::sin(angle);
            const double across = std::abs(-dx * std::sin(angle) + dy * std::cos(angle));
            const double inner = knots % 100 == 0 ? 40.0 : 46.0;
            if (along > inner && along < 54.0 && across < 1.2)
                return Rgb{235, 235, 235};
        }
        return Rgb{40, 40, 40};
    });
}

// The needle: 56 x 7, pointing right, turning about (4, 3); tapered to a one-pixel tip.
std::string needleBitmap()
{
    return bitmap(56, 7, [](int x, int y) {
        const int halfWidth = x < 44 ? 1 : 0;
        return std::abs(y - 3) <= halfWidth ? Rgb{255, 140, 0} : Rgb{0, 0, 0};
    });
}

Result<void> writeFile(const fs::path& path, const std::string& body)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(body.data(), static_cast<std::streamsize>(body.size()));
    out.close();
    if (!out)
        return makeError(ErrorKind::Io, "cannot write " + path.string());
    return {};
}

// A folder that does not exist yet, or an empty one: nothing of the user's is overwritten.
Result<void> prepareFolder(const fs::path& dir)
{
    std::error_code ec;
    const auto status = fs::symlink_status(dir, ec);
    if (fs::exists(status)) {
        if (!fs::is_directory(status))
            return makeError(ErrorKind::Usage, dir.string() + " exists and is not a folder");
        if (!fs::is_empty(dir, ec) || ec)
            return makeError(ErrorKind::Usage, dir.string() + " exists and is not empty");
    }
    fs::create_directories(dir / "bitmaps", ec);
    if (ec)
        return makeError(ErrorKind::Io, "cannot create " + (dir / "bitmaps").string() + ": " + ec.message());
    return {};
}

Result<int> createProject(const std::string& name, const fs::path& dir, const fs::path& kitDir)
{
    GB_TRY(checkName(name));
    GB_TRY(prepareFolder(dir));
    const fs::path docDir = (kitDir / ".." / "doc" / "gaugekit").lexically_normal();
    int written = 0;
    for (const auto& t : moduleTemplates()) {
        const auto fill = [&](std::string_view text) {
            std::string s = replaceAll(std::string(text), "@NAME@", name);
            s = replaceAll(std::move(s), "@KIT_DIR@", kitDir.string());
            return replaceAll(std::move(s), "@DOC_DIR@", docDir.string());
        };
        GB_TRY(writeFile(dir / fill(t.path.substr(1)), fill(t.body)));
        ++written;
    }
    GB_TRY(writeFile(dir / "bitmaps" / "1000.bmp", dialBitmap()));
    GB_TRY(writeFile(dir / "bitmaps" / "1100.bmp", needleBitmap()));
    return written + 2;
}

}  // namespace

void addNewCommand(CLI::App& app)
{
    struct Args {
        std::string name, dir;
    };
    auto args = std::make_shared<Args>();
    CLI::App* cmd = app.add_subcommand("new", "Create a one-gauge module project that builds with GaugeKit");
    cmd->add_option("NAME", args->name, "Module and gauge name (letters, digits, '_', '.', '-')")->required();
    cmd->add_option("DIR", args->dir, "Folder to create, new or empty (default: ./NAME)");
    cmd->callback([args] {
        const fs::path installed = installedKitDir();
        const fs::path kitDir = installed.empty() ? fs::path("/usr/share/gaugekit") : installed;
        const fs::path dir = args->dir.empty() ? fs::path(args->name) : fs::path(args->dir);
        auto files = createProject(args->name, dir, kitDir);
        if (!files)
            fail("new", files.error().message);
        if (installed.empty())
            std::cerr << "gaugebench new: GaugeKit is not installed beside this gaugebench; "
                         "the project looks for it in " << kitDir.string() << std::endl;
        std::cout << "created " << dir.string() << " (" << *files << " files): module " << args->name
                  << ".gau with gauge " << args->name << "\n"
                  << "  cd " << dir.string() << " && cmake --preset default && cmake --build build\n"
                  << "  gaugebench render build/" << args->name << ".gau " << args->name
                  << " --set 61=120 -o " << args->name << ".png" << std::endl;
    });
}

}  // namespace gaugebench::commands
