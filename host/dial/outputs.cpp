#include "gaugebench/dial.h"

#include "gaugebench/input_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace gaugebench {
namespace {

// A double as C++ source that reads back as the same double.
std::string literal(double v)
{
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", v == 0 ? 0.0 : v);
    std::string s = text;
    if (s.find_first_of(".eE") == std::string::npos)
        s += ".0";
    return s;
}

Result<void> writeBytes(const fs::path& path, const void* data, size_t size)
{
    errno = 0;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    out.close();
    if (!out)
        return makeError(ErrorKind::Io, "cannot write " + path.string() + ": " +
                                            (errno ? std::strerror(errno) : "write failed"));
    return {};
}

}  // namespace

std::string calibrationHeader(const artwork::DrawnDial& drawn, const artwork::DialStyle& style, const std::string& source)
{
    const int c = drawn.geometry.centre;
    std::ostringstream h;
    h << "// Drawn by `gaugebench dial " << source << "` with dial.bmp and needle.bmp: edit the description,\n"
         "// not this file. The needle's bitmap points right and turns about its pixel needlePivot,\n"
         "// placed on the dial's pixel needlePosition. Each calibration point is the outer end of a\n"
         "// long tick, the pixel the tick is drawn towards; between two points the host turns the\n"
         "// needle evenly, as the short ticks are spaced.\n"
         "#pragma once\n"
         "\n"
         "#include \"GaugeFrame.h\"\n"
         "\n"
         "namespace dial {\n"
         "\n"
         "constexpr std::int32_t size = " << style.size << ";   // width and height of dial.bmp, pixels\n"
         "constexpr frame::PixelPoint needlePosition = {" << c << ", " << c << "};   // on the dial\n"
         "constexpr frame::PixelPoint needlePivot = {" << drawn.needlePivotX << ", " << drawn.needlePivotY
      << "};      // on the needle\n"
         "constexpr double minimum = " << literal(style.minimum) << ";\n"
         "constexpr double maximum = " << literal(style.maximum) << ";\n"
         "\n"
         "constexpr frame::NonlinearityPoint calibration[] = {\n";
    for (const artwork::CalibrationMark& m : drawn.marks)
        h << "    {.point = {" << m.x << ", " << m.y << "}, .value = " << literal(m.value) << "},\n";
    h << "};\n"
         "constexpr std::uint32_t calibrationCount = " << drawn.marks.size() << ";\n"
         "\n"
         "}  // namespace dial\n";
    return h.str();
}

Result<std::string> drawDialFiles(const fs::path& file, const fs::path& outDir)
{
    GB_ASSIGN(const std::string text, readInputFile(file, "dial description", 1 << 20));
    GB_ASSIGN(const artwork::DialStyle style, parseDialDescription(text, file.filename().string()));
    std::error_code ec;
    fs::create_directories(outDir, ec);
    if (ec)
        return makeError(ErrorKind::Io, "cannot create " + outDir.string() + ": " + ec.message());
    try {
        const artwork::Font font(fs::path(DEJAVU_DIR) / "DejaVuSansCondensed-Bold.ttf");
        const artwork::DrawnDial drawn = artwork::DrawDial(style, font);
        const auto dialBytes = artwork::EncodeBmp(drawn.dial);
        const auto needleBytes = artwork::EncodeBmp(drawn.needle);
        const std::string header = calibrationHeader(drawn, style, file.filename().string());
        GB_TRY(writeBytes(outDir / "dial.bmp", dialBytes.data(), dialBytes.size()));
        GB_TRY(writeBytes(outDir / "needle.bmp", needleBytes.data(), needleBytes.size()));
        GB_TRY(writeBytes(outDir / "dial.h", header.data(), header.size()));
    } catch (const std::exception& e) {
        return makeError(ErrorKind::Io, e.what());
    }
    return (outDir / "dial.bmp").string() + "\n" + (outDir / "needle.bmp").string() + "\n" + (outDir / "dial.h").string() + "\n";
}

}  // namespace gaugebench
