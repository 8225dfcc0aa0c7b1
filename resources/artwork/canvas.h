// Drawing with cairo, then reducing to the few colours of an 8-bit palette image.
//
// Two ways in: a coverage mask per shape, stamped into the image wherever a pixel is at
// least half covered (crisp edges, no blended colours: the five-colour dials and the
// needles), or a full-colour drawing whose colours are then gathered into a palette (the
// lamp, the knob and the nozzle dial, whose palettes are free).
#pragma once

#include "bitmap.h"

#include <cairo.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

namespace artwork {

using DrawFn = std::function<void(cairo_t*)>;

// Inclusive pixel columns and rows.
struct Box {
    int left = 0, top = 0, right = -1, bottom = -1;
    friend bool operator==(const Box&, const Box&) = default;
};

struct Mask {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> alpha;  // 0 (uncovered) to 255 (covered)
    std::uint8_t at(int x, int y) const { return alpha[static_cast<std::size_t>(y) * width + x]; }
    bool covered(int x, int y) const { return at(x, y) >= 128; }
};

// Cairo coordinates: pixel (x, y) is the unit square from (x, y) to (x + 1, y + 1).
Mask DrawMask(int width, int height, const DrawFn& draw);

// Sets every pixel that the mask covers at least halfway to the palette index.
void Stamp(IndexedImage& image, const Mask& mask, std::uint8_t index);

// The smallest box holding every covered pixel; empty (right < left) if none.
Box CoveredBox(const Mask& mask);

// A typeface read straight from its file, so that the outlines do not depend on which
// fonts the machine's font configuration would pick.
class Font {
public:
    explicit Font(const std::filesystem::path& file);
    ~Font();
    Font(const Font&) = delete;
    Font& operator=(const Font&) = delete;
    void Use(cairo_t* cr, double size) const;  // unhinted outlines at the given em size
    bool HasGlyph(char32_t character) const;    // whether the font draws it (not as its empty box)

private:
    void* library_ = nullptr;  // FT_Library
    void* face_ = nullptr;     // FT_Face
    cairo_font_face_t* cairoFace_ = nullptr;
};

// The text as a filled outline, stretched so that its covered pixels span exactly the box.
Mask FitText(int width, int height, const Font& font, std::string_view text, Box box);

// Appends the text's outline to the current path, scaled to the box's size in pixels
// (fractional edges allowed); used where a text only has to sit nicely, not to the pixel.
void TextInRect(cairo_t* cr, const Font& font, std::string_view text, double left, double top,
                double right, double bottom);

// Appends the text's outline, its capitals `height` pixels high in the font's own
// proportions (widened by `stretch`), centred on `centreX`, the capitals' top at `top`.
void TextCentred(cairo_t* cr, const Font& font, std::string_view text, double centreX, double top,
                 double height, double stretch = 1.0);

// A bar about the centre of pixel (cx, cy), turned `degrees` clockwise from 12 o'clock,
// whose pixels run from `inner` to `outer` pixels out (inclusive) and `width` pixels across.
void RadialBar(cairo_t* cr, double cx, double cy, double degrees, double inner, double outer, double width);

// A full-colour drawing; alpha below half makes a pixel pure black (transparent on the
// panel), anything else keeps its colour at full opacity.
struct ColourPicture {
    int width = 0;
    int height = 0;
    std::vector<Rgb> colour;
    std::vector<bool> opaque;
};
ColourPicture DrawColour(int width, int height, const DrawFn& draw);

// Gathers the opaque colours of a picture into palette entries [first, last] (exactly
// when they fit, by median cut otherwise) and maps every pixel; transparent pixels take
// `blackIndex`, whose entry is pure black. No opaque pixel ends up pure black.
IndexedImage Quantise(const ColourPicture& picture, std::uint8_t blackIndex, int first, int last);

}  // namespace artwork
