/*
 * Turns a dial description into two bitmaps and a calibration header on disk. The text is read,
 * parsed into a style and drawn, and the results are encoded in memory before being written one
 * after another. Failures of the drawing code arrive as exceptions and leave as errors, with a
 * label problem traced back to its line in the description.
 */
#include "gaugebench/dial.h"

#include "gaugebench/input_file.h"
#include "gaugebench/output_file.h"

#include <toml++/toml.h>

#include <cstdio>
#include <stdexcept>

namespace fs = std::filesystem;

namespace gaugebench {
namespace {

Result<void> writeBytes(const fs::path& path, const void* data, size_t size)
{
    return writeOutputFile(path.string(), std::string_view(static_cast<const char*>(data), size));
}

// "dial.toml:7": the description's name and the line of its label (the text has parsed).
std::string labelPlace(const std::string& text, const std::string& name)
{
    try {
        // The text is parsed a second time only to find that line; a description with no label
        // falls back to the bare name.
        const toml::table root = toml::parse(text, name);
        if (const toml::node* label = root.get("label"); label && label->source().begin.line > 0)
            return name + ':' + std::to_string(label->source().begin.line);
    } catch (const toml::parse_error&) {
    }
    return name;
}

}  // namespace

Result<std::string> drawDialFiles(const fs::path& file, const fs::path& outDir)
{
    GB_ASSIGN(const std::string text, readInputFile(file, "dial description", kMaxDialDescription));
    GB_ASSIGN(const artwork::DialStyle style, parseDialDescription(text, file.filename().string()));
    std::error_code ec;
    // An output directory that already exists leaves ec clear, so it is accepted and its files may
    // be replaced.
    fs::create_directories(outDir, ec);
    if (ec)
        return makeError(ErrorKind::Io, "cannot create " + outDir.string() + ": " + ec.message());
    try {
        const artwork::Font font(fs::path(DEJAVU_DIR) / "DejaVuSansCondensed-Bold.ttf");
        const artwork::DrawnDial drawn = artwork::DrawDial(style, font);
        // Everything is encoded before the first write, so a drawing failure writes none of the
        // three files. A failed write can still leave the earlier ones behind.
        const auto dialBytes = artwork::EncodeBmp(drawn.dial);
        const auto needleBytes = artwork::EncodeBmp(drawn.needle);
        const std::string header = calibrationHeader(drawn, style, file.filename().string());
        GB_TRY(writeBytes(outDir / "dial.bmp", dialBytes.data(), dialBytes.size()));
        GB_TRY(writeBytes(outDir / "needle.bmp", needleBytes.data(), needleBytes.size()));
        GB_TRY(writeBytes(outDir / "dial.h", header.data(), header.size()));
    } catch (const artwork::LabelError& e) {
        // Caught ahead of the general handler so that a label that cannot be drawn is a usage
        // error with its place, not an I/O error.
        return makeError(ErrorKind::Usage, labelPlace(text, file.filename().string()) + ": " + e.what());
    } catch (const std::exception& e) {
        return makeError(ErrorKind::Io, e.what());
    }
    return (outDir / "dial.bmp").string() + "\n" + (outDir / "needle.bmp").string() + "\n" + (outDir / "dial.h").string() + "\n";
}

}  // namespace gaugebench
