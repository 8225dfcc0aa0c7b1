/*
 * Turns the TOML description of a gauge dial into a checked DialStyle and, once the dial is drawn,
 * writes the C++ header that carries its calibration. parseDialDescription walks the document
 * table by table and returns the first problem as a one-line error built by Reader, with the line
 * number where there is one. Its order matters: the size limits the needle, the range limits the
 * ticks, and the final check needs the finished style. Optional keys that are absent leave
 * DialStyle's defaults in place. calibrationHeader takes the drawn dial together with the style,
 * which must be the one it was drawn from.
 */
#include "gaugebench/dial.h"

#include "gaugebench/suggest.h"

#include <toml++/toml.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <vector>

namespace gaugebench {
namespace {

// Keeps every message to one line: "dial.toml:4: ticks.major must be above 0".
class Reader {
public:
    explicit Reader(std::string name) : name_(std::move(name)) {}

    Error at(const toml::node* node, const std::string& what) const
    {
        std::ostringstream s;
        s << name_;
        // A missing key has no node to point at, so its message goes without a line, as in
        // "dial.toml: missing range".
        if (node && node->source().begin.line > 0)
            s << ':' << node->source().begin.line;
        s << ": " << what;
        return makeError(ErrorKind::Usage, s.str());
    }

    // Every key of TABLE must be one of KNOWN; PREFIX names the table in the message.
    Result<void> onlyKnown(const toml::table& table, const std::vector<std::string>& known, const std::string& prefix) const
    {
        // Callers run this before reading a table's values, so that a misspelt optional key is
        // reported rather than passed over as absent.
        for (const auto& [key, value] : table) {
            const std::string k(key.str());
            if (std::find(known.begin(), known.end(), k) == known.end())
                return at(&value, "unknown key '" + prefix + k + "'" + didYouMean(k, known));
        }
        return {};
    }

private:
    std::string name_;
};

// A key's value as a finite number (integer or float), or an error naming the key.
Result<double> number(const Reader& r, const toml::node& node, const std::string& key)
{
    if (!node.is_integer() && !node.is_floating_point())
        return r.at(&node, key + " must be a number");
    const double v = *node.value<double>();
    // TOML has inf and nan as float values, so the type check alone lets them through.
    if (!std::isfinite(v))
        return r.at(&node, key + " must be a finite number");
    return v;
}

Result<int> integer(const Reader& r, const toml::node& node, const std::string& key, int low, int high)
{
    // Only an integer node is read as one: toml++ converts a float beyond int64 with undefined behaviour.
    const auto v = node.is_integer() ? node.value<int64_t>() : std::nullopt;
    // Both bounds are inclusive, and being ints they make the narrowing cast below lossless. A
    // float is refused even when it is whole: 48.0 gets the same message as 47 does for size.
    if (!v || *v < low || *v > high)
        return r.at(&node, key + " must be a whole number from " + std::to_string(low) + " to " + std::to_string(high));
    return static_cast<int>(*v);
}

// "RRGGBB" or "#RRGGBB", as panel files and every command take colours. (The layer stays
// on common alone, so that its fuzzer builds without the emulator and LLVM.)
Result<artwork::Rgb> colour(const Reader& r, const toml::node& node, const std::string& key)
{
    std::string text = node.value<std::string>().value_or("");
    if (!text.empty() && text.front() == '#') text.erase(0, 1);
    // The digits are checked before the conversion because std::stoul throws when it finds none
    // and otherwise stops quietly at the first bad character.
    const bool hex = node.is_string() && text.size() == 6 &&
                     std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
    if (!hex)
        return r.at(&node, key + " must be a colour, \"RRGGBB\" or \"#RRGGBB\"");
    const unsigned long c = std::stoul(text, nullptr, 16);
    if (c == 0)
        return r.at(&node, key + " is pure black, which the panel leaves transparent (use \"#010101\" for black)");
    // Each cast keeps the low 8 bits: FF8000 gives 0xFF, then 0x80 out of 0xFF80, then 0x00.
    return artwork::Rgb{static_cast<uint8_t>(c >> 16), static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(c)};
}

// A table-valued key: an inline table or a [section].
Result<const toml::table*> table(const Reader& r, const toml::table& root, const std::string& key, bool required)
{
    const toml::node* node = root.get(key);
    if (!node) {
        if (required)
            return r.at(nullptr, "missing " + key);
        // An absent optional table is a success holding a null pointer, so callers that pass
        // required as false must test it before use. A pointer that is not null points into root
        // and lasts only as long as root does.
        return static_cast<const toml::table*>(nullptr);
    }
    if (!node->is_table())
        return r.at(node, key + " must be a table, " + key + " = { ... }");
    return node->as_table();
}

// The number KEY of TABLE (named PREFIX in messages), required or left at its default.
Result<void> readNumber(const Reader& r, const toml::table& t, const std::string& prefix, const std::string& key,
                        const toml::node* where, double& out, bool required)
{
    const toml::node* node = t.get(key);
    if (!node) {
        if (required)
            return r.at(where, prefix + " needs " + key);
        // The output is left untouched, which is how the caller's default survives.
        return {};
    }
    GB_ASSIGN(out, number(r, *node, prefix + "." + key));
    return {};
}

// A double as C++ source that reads back as the same double.
std::string literal(double v)
{
    char text[40];
    // Seventeen significant digits are enough to bring any double back exactly. Negative zero is
    // written as plain zero. 100 prints as "100" and gains ".0" below, so that it stays a double
    // in the header, while 1e+20 already has an exponent and is left alone.
    std::snprintf(text, sizeof text, "%.17g", v == 0 ? 0.0 : v);
    std::string s = text;
    if (s.find_first_of(".eE") == std::string::npos)
        s += ".0";
    return s;
}

}  // namespace

std::string calibrationHeader(const artwork::DrawnDial& drawn, const artwork::DialStyle& style, const std::string& source)
{
    // The dial is square, so one centre coordinate serves as both x and y of the needle's
    // position.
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
    // The count comes from the same list as the rows above, so the two agree whatever the number
    // of marks.
    h << "};\n"
         "constexpr std::uint32_t calibrationCount = " << drawn.marks.size() << ";\n"
         "\n"
         "}  // namespace dial\n";
    return h.str();
}

Result<artwork::DialStyle> parseDialDescription(std::string_view text, const std::string& name)
{
    const Reader r(name);
    toml::table root;
    try {
        // toml++ reports bad syntax by throwing; the exception is turned into a Result here, like
        // the errors found later.
        root = toml::parse(text, name);
    } catch (const toml::parse_error& e) {
        // toml++ words some complaints over several lines; the error is one.
        std::string what(e.description());
        std::replace_if(what.begin(), what.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
        return makeError(ErrorKind::Usage, name + ':' + std::to_string(e.source().begin.line) + ": " + what);
    }
    GB_TRY(r.onlyKnown(root, {"size", "sweep", "range", "ticks", "numbers", "label", "colours", "needle"}, ""));
    artwork::DialStyle style;

    const toml::node* sizeNode = root.get("size");
    if (!sizeNode)
        return r.at(nullptr, "missing size (the dial's width and height in pixels)");
    // Settled first, because the needle's largest length and width are worked out from it.
    GB_ASSIGN(style.size, integer(r, *sizeNode, "size", 48, 1024));

    GB_ASSIGN(const toml::table* sweep, table(r, root, "sweep", true));
    GB_TRY(r.onlyKnown(*sweep, {"start", "end"}, "sweep."));
    GB_TRY(readNumber(r, *sweep, "sweep", "start", sweep, style.startDegrees, true));
    GB_TRY(readNumber(r, *sweep, "sweep", "end", sweep, style.endDegrees, true));
    if (std::abs(style.startDegrees) > 360)
        return r.at(sweep, "sweep.start must be from -360 to 360 degrees");
    // Angles do not wrap, so a sweep through 12 o'clock needs an end that is numerically larger:
    // start 225 with end 135 is refused, while -135 to 135, or 225 to 495, gives 270 degrees.
    if (!(style.endDegrees > style.startDegrees) || style.endDegrees - style.startDegrees > 360)
        return r.at(sweep, "sweep.end must lie clockwise of sweep.start, by at most 360 degrees (degrees clockwise "
                           "from 12 o'clock; the file has start = " + artwork::DialNumber(style.startDegrees) +
                           ", end = " + artwork::DialNumber(style.endDegrees) + ")");

    GB_ASSIGN(const toml::table* range, table(r, root, "range", true));
    GB_TRY(r.onlyKnown(*range, {"min", "max"}, "range."));
    GB_TRY(readNumber(r, *range, "range", "min", range, style.minimum, true));
    GB_TRY(readNumber(r, *range, "range", "max", range, style.maximum, true));
    const double span = style.maximum - style.minimum;
    // Two finite ends can still lie an infinite distance apart: from -1e308 to 1.5e308 the
    // subtraction overflows, and the tick checks below divide this span.
    if (!(span > 0) || !std::isfinite(span))
        return r.at(range, "range.max must be above range.min, by a finite amount");

    GB_ASSIGN(const toml::table* ticks, table(r, root, "ticks", true));
    GB_TRY(r.onlyKnown(*ticks, {"major", "minor"}, "ticks."));
    GB_TRY(readNumber(r, *ticks, "ticks", "major", ticks, style.major, true));
    GB_TRY(readNumber(r, *ticks, "ticks", "minor", ticks, style.minor, false));
    if (!(style.major > 0) || style.major > span)
        return r.at(ticks, "ticks.major must be above 0 and at most the range (" + artwork::DialNumber(span) + ")");
    // Bounds the number of marks worked out at the end. Over a range of 0 to 100, a major of 1
    // gives exactly 100 and passes; 0.5 gives 200 and is refused.
    if (span / style.major > 100)
        return r.at(ticks, "ticks.major leaves more than 100 long ticks over the range");
    if (style.minor < 0 || style.minor > style.major)
        return r.at(ticks, "ticks.minor must be from 0 (none) to ticks.major");
    // Zero means no short ticks, so it is tested first and never divided by.
    if (style.minor > 0 && span / style.minor > 1000)
        return r.at(ticks, "ticks.minor leaves more than 1000 short ticks over the range");

    if (const toml::node* node = root.get("numbers")) {
        if (!node->is_boolean())
            return r.at(node, "numbers must be true or false");
        style.numbers = *node->value<bool>();
    }
    if (const toml::node* node = root.get("label")) {
        const auto label = node->value<std::string>();
        if (!node->is_string() || !label)
            return r.at(node, "label must be a string");
        // Any character the dial's font draws (the font is checked as the dial is drawn), but
        // no control characters and no line breaks.
        const auto characters = artwork::Utf8Characters(*label);
        // Covers the control codes below 0x20, DEL with the block up to 0x9F, and Unicode's line
        // and paragraph separators. A tab is refused; the no-break space, 0xA0, is let through.
        const auto control = [](char32_t c) { return c < 0x20 || (c >= 0x7F && c < 0xA0) || c == 0x2028 || c == 0x2029; };
        if (!characters || characters->size() > 32 || std::any_of(characters->begin(), characters->end(), control))
            return r.at(node, "label must be up to 32 printable characters on one line");
        style.label = *label;
    }

    GB_ASSIGN(const toml::table* colours, table(r, root, "colours", false));
    if (colours) {
        GB_TRY(r.onlyKnown(*colours, {"face", "rim", "ticks", "numbers", "label"}, "colours."));
        // Pairs each key with the field it fills, by pointer, so a colour is written only when its
        // key is present. A new colour needs an entry both here and in the list of known keys
        // above.
        const std::pair<const char*, artwork::Rgb*> slots[] = {
            {"face", &style.face}, {"rim", &style.rim}, {"ticks", &style.ticks},
            {"numbers", &style.numberColour}, {"label", &style.labelColour}};
        for (const auto& [key, slot] : slots)
            if (const toml::node* node = colours->get(key)) {
                GB_ASSIGN(*slot, colour(r, *node, std::string("colours.") + key));
            }
    }

    // Worked out from the size alone, ahead of the drawing, for the centre that caps the needle's
    // length.
    const artwork::DialGeometry geometry = artwork::DialGeometry::Of(style.size);
    GB_ASSIGN(const toml::table* needle, table(r, root, "needle", false));
    if (needle) {
        GB_TRY(r.onlyKnown(*needle, {"shape", "length", "width", "colour"}, "needle."));
        if (const toml::node* node = needle->get("shape")) {
            const std::vector<std::string> shapes = {"pointed", "bar", "tapered"};
            const std::string shape = node->value<std::string>().value_or("");
            if (!node->is_string() || std::find(shapes.begin(), shapes.end(), shape) == shapes.end())
                return r.at(node, "needle.shape must be \"pointed\", \"bar\" or \"tapered\"" +
                                      (node->is_string() ? didYouMean(shape, shapes) : std::string()));
            // The name has been checked by now, so the last branch stands for "pointed". A shape
            // added to the list above but not here would come out as Pointed.
            style.needleShape = shape == "bar" ? artwork::NeedleShape::Bar
                              : shape == "tapered" ? artwork::NeedleShape::Tapered
                                                   : artwork::NeedleShape::Pointed;
        }
        if (const toml::node* node = needle->get("length")) {
            GB_ASSIGN(style.needleLength, integer(r, *node, "needle.length", 4, geometry.centre));
        }
        if (const toml::node* node = needle->get("width")) {
            // An eighth of the dial is the limit: a size of 48 allows up to 6, and so 5 once even
            // widths are refused.
            GB_ASSIGN(style.needleWidth, integer(r, *node, "needle.width", 1, std::max(1, style.size / 8)));
            if (style.needleWidth % 2 == 0)
                return r.at(node, "needle.width must be odd, so that the needle has a middle row to turn about");
        }
        if (const toml::node* node = needle->get("colour")) {
            GB_ASSIGN(style.needleColour, colour(r, *node, "needle.colour"));
        }
    }

    // Two long ticks whose outer ends fall on one pixel cannot be told apart by the host.
    const auto marks = artwork::CalibrationMarks(style);
    // Compares the sweep measured from the marks with the one described, allowing a degree of
    // difference since marks sit on whole pixels. For a sweep of 270, a measured 269.4 passes and
    // 268.5 is refused. It comes last because the marks depend on the style read above, and the
    // limit on long ticks has already kept their number small.
    if (std::abs(artwork::MarkedSweep(marks) - (style.endDegrees - style.startDegrees)) > 1.0)
        return r.at(ticks, "ticks.major is too fine for a dial of " + std::to_string(style.size) +
                               " pixels: two long ticks end on the same pixel");
    return style;
}

}  // namespace gaugebench
