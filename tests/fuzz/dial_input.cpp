/*
 * Parses the bytes as a dial description and checks what comes back: a refusal must be one line
 * led by the file name, and an accepted style must have calibration marks that fit it. Small dials
 * go on from the style to a drawing and from the drawing to a header. The first check that fails
 * aborts the process, so later ones may rely on earlier ones.
 */
#include "dial_input.h"

#include "gaugebench/dial.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

namespace gaugefuzz {
namespace {

[[noreturn]] void broken(const char* promise)
{
    std::fprintf(stderr, "dial fuzz: broken promise: %s\n", promise);
    std::abort();
}

}  // namespace

int runDialInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto style = gaugebench::parseDialDescription(text, "fuzz.toml");
    if (!style) {
        const std::string& message = style.error().message;
        if (message.rfind("fuzz.toml", 0) != 0) broken("an error names the file first");
        if (message.find('\n') != std::string::npos) broken("an error is one line");
        return 0;
    }
    const auto marks = artwork::CalibrationMarks(*style);
    // Has to come before the next check, since front() and back() need a mark to exist.
    if (marks.size() < 2) broken("at least two calibration points");
    if (marks.front().value != style->minimum || marks.back().value != style->maximum)
        broken("the calibration runs from the minimum to the maximum");
    for (const auto& m : marks)
        if (m.x < 0 || m.y < 0 || m.x >= style->size || m.y >= style->size) broken("every calibration point on the dial");
    if (style->size <= 96) {
        // Static, so the font file is loaded once per process, when the first small dial arrives,
        // and not again for later inputs.
        static const artwork::Font font(std::string(DEJAVU_DIR) + "/DejaVuSansCondensed-Bold.ttf");
        // Filled inside the try and read after it, so the size and header checks see only a
        // drawing that threw nothing.
        std::optional<artwork::DrawnDial> drawn;
        try {
            drawn.emplace(artwork::DrawDial(*style, font));
        } catch (const artwork::LabelError& e) {
            // A label the font cannot draw, or with no place clear of the numbers: refused in a line.
            const std::string_view message = e.what();
            if (message.find('\n') != std::string_view::npos) broken("a label's refusal is one line");
            if (message.find("the label") != 0) broken("a label's refusal names the label");
            return 0;
        }
        if (drawn->dial.width != style->size || drawn->dial.height != style->size) broken("the dial is size x size");
        const std::string header = gaugebench::calibrationHeader(*drawn, *style, "fuzz.toml");
        if (header.find("calibrationCount") == std::string::npos) broken("the header holds the table's count");
    }
    return 0;
}

}  // namespace gaugefuzz
