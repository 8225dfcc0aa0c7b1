/*
 * Renders cairo drawings and turns them into pixels of an 8-bit palette image, by two routes.
 * DrawMask keeps only coverage, which Stamp writes as one palette index and CoveredBox measures;
 * FitText repeats drawing and measuring until a text fills its box. DrawColour keeps colours,
 * which Quantise reduces to a range of palette entries, with MedianCut when there are too many.
 * Text takes either route as an Outline, recorded at a large size and appended, scaled, to the
 * caller's path, which the caller must then fill. Pure black marks transparency, so DrawColour and
 * MedianCut lift opaque black to (1, 1, 1).
 */
#include "canvas.h"

#include <cairo-ft.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cmath>
#include <map>
#include <numbers>
#include <stdexcept>
#include <string>
#include <tuple>

namespace artwork {
namespace {

// Owns a cairo surface and a context drawing on it. Members are initialised in declaration order,
// so surface must stay declared before cr, whose initialiser reads it. A copy would destroy the
// same pair twice, hence the deleted copy operations.
struct Surface {
    cairo_surface_t* surface;
    cairo_t* cr;
    Surface(cairo_format_t format, int width, int height)
        : surface(cairo_image_surface_create(format, width, height)), cr(cairo_create(surface)) {}
    ~Surface() {
        cairo_destroy(cr);
        cairo_surface_destroy(surface);
    }
    Surface(const Surface&) = delete;
    Surface& operator=(const Surface&) = delete;
};

}  // namespace

Mask DrawMask(int width, int height, const DrawFn& draw) {
    Surface s(CAIRO_FORMAT_A8, width, height);
    cairo_set_source_rgba(s.cr, 0, 0, 0, 1);
    draw(s.cr);
    // Pending drawing has to be finished before the bytes are read directly.
    cairo_surface_flush(s.surface);
    Mask mask{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height)};
    const unsigned char* data = cairo_image_surface_get_data(s.surface);
    // Cairo pads A8 rows to a multiple of 4 bytes, so a 30-pixel row takes 32; the mask has no
    // padding and must be copied row by row.
    const int stride = cairo_image_surface_get_stride(s.surface);
    for (int y = 0; y < height; ++y)
        std::copy_n(data + static_cast<std::size_t>(y) * stride, width,
                    mask.alpha.begin() + static_cast<std::ptrdiff_t>(y) * width);
    return mask;
}

// The loops cover the image and read the mask at the same coordinates, so the mask must be at
// least as wide and as high. Uncovered pixels keep their index, so of two overlapping stamps the
// later one wins.
void Stamp(IndexedImage& image, const Mask& mask, std::uint8_t index) {
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x)
            if (mask.covered(x, y)) image.at(x, y) = index;
}

Box CoveredBox(const Mask& mask) {
    // Starts inside out, so the first covered pixel sets all four edges through min and max. A 10
    // by 10 mask with nothing covered returns {10, 10, -1, -1}.
    Box box{mask.width, mask.height, -1, -1};
    for (int y = 0; y < mask.height; ++y)
        for (int x = 0; x < mask.width; ++x)
            if (mask.covered(x, y)) {
                box.left = std::min(box.left, x);
                box.top = std::min(box.top, y);
                box.right = std::max(box.right, x);
                box.bottom = std::max(box.bottom, y);
            }
    return box;
}

Font::Font(const std::filesystem::path& file) {
    FT_Library library = nullptr;
    FT_Face face = nullptr;
    if (FT_Init_FreeType(&library) != 0) throw std::runtime_error("cannot start FreeType");
    // The destructor does not run when a constructor throws, so the library is released by hand
    // here.
    if (FT_New_Face(library, file.c_str(), 0, &face) != 0) {
        FT_Done_FreeType(library);
        throw std::runtime_error("cannot read font " + file.string());
    }
    library_ = library;
    face_ = face;
    cairoFace_ = cairo_ft_font_face_create_for_ft_face(face, FT_LOAD_NO_HINTING);
}

Font::~Font() {
    // Reverse order of creation: the cairo face uses the FreeType face, which in turn belongs to
    // the library.
    cairo_font_face_destroy(cairoFace_);
    FT_Done_Face(static_cast<FT_Face>(face_));
    FT_Done_FreeType(static_cast<FT_Library>(library_));
}

void Font::Use(cairo_t* cr, double size) const {
    cairo_set_font_face(cr, cairoFace_);
    cairo_set_font_size(cr, size);
    // Cairo copies the options into the context, so they can be destroyed straight after being
    // set.
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    cairo_set_font_options(cr, options);
    cairo_font_options_destroy(options);
}

bool Font::HasGlyph(char32_t character) const {
    // FreeType returns glyph index 0 when the font's character map has no entry for the character.
    return FT_Get_Char_Index(static_cast<FT_Face>(face_), character) != 0;
}

namespace {

// The text's outline at a large size, with the extents of what it fills.
struct Outline {
    cairo_path_t* path = nullptr;
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    Outline(const Font& font, std::string_view text) {
        // One pixel is enough, because the context only builds the path and nothing is painted.
        Surface s(CAIRO_FORMAT_A8, 1, 1);
        font.Use(s.cr, 200.0);
        // A string_view need not end in a null character, which cairo's C string needs.
        const std::string s0(text);
        cairo_move_to(s.cr, 0, 0);
        cairo_text_path(s.cr, s0.c_str());
        path = cairo_copy_path(s.cr);
        cairo_path_extents(s.cr, &x0, &y0, &x1, &y1);
    }
    ~Outline() { cairo_path_destroy(path); }
    Outline(const Outline&) = delete;
    Outline& operator=(const Outline&) = delete;

    // The last transform set applies first: the extents' corner moves to the origin, is scaled,
    // then goes to (left, top). Extents 10 to 110 placed in 20 to 70 scale by 0.5, so x = 110
    // becomes 100, 50, then 70. The extents are divisors, so the text must have both width and
    // height. Restoring resets the matrix but keeps the appended path.
    void AppendInto(cairo_t* cr, double left, double top, double right, double bottom) const {
        cairo_save(cr);
        cairo_translate(cr, left, top);
        cairo_scale(cr, (right - left) / (x1 - x0), (bottom - top) / (y1 - y0));
        cairo_translate(cr, -x0, -y0);
        cairo_append_path(cr, path);
        cairo_restore(cr);
    }
};

}  // namespace

Mask FitText(int width, int height, const Font& font, std::string_view text, Box box) {
    const Outline outline(font, text);
    // Insets from the box's outer pixel edges, nudged until the covered pixels meet the
    // box exactly: a round glyph only grazes its extents, so it needs to reach a little
    // beyond them before the outermost pixel is half covered.
    double left = 0, top = 0, right = 0, bottom = 0;
    constexpr double step = 1.0 / 32;
    // Each round draws, measures and moves every wrong edge by one step, so an edge can travel
    // about six pixels (200 / 32) before the fit is given up.
    for (int round = 0; round < 200; ++round) {
        Mask mask = DrawMask(width, height, [&](cairo_t* cr) {
            outline.AppendInto(cr, box.left + left, box.top + top, box.right + 1 - right,
                               box.bottom + 1 - bottom);
            cairo_fill(cr);
        });
        const Box got = CoveredBox(mask);
        if (got == box) return mask;
        // A positive inset moves an edge inwards. With box.left 4 and coverage starting at 5, left
        // drops to -1/32 and the next outline starts at 3.96875. An empty mask measures inside
        // out, which pushes all four edges outwards until something is covered.
        left += got.left > box.left ? -step : got.left < box.left ? step : 0;
        top += got.top > box.top ? -step : got.top < box.top ? step : 0;
        right += got.right < box.right ? -step : got.right > box.right ? step : 0;
        bottom += got.bottom < box.bottom ? -step : got.bottom > box.bottom ? step : 0;
    }
    throw std::runtime_error("text \"" + std::string(text) + "\" does not meet its box");
}

void TextInRect(cairo_t* cr, const Font& font, std::string_view text, double left, double top,
                double right, double bottom) {
    const Outline outline(font, text);
    outline.AppendInto(cr, left, top, right, bottom);
}

void TextCentred(cairo_t* cr, const Font& font, std::string_view text, double centreX, double top,
                 double height, double stretch) {
    const Outline outline(font, text);
    // The height of "H" sets the scale for whatever the text holds, so strings with and without
    // descenders come out at the same size. If H is 140 units high and height is 14, the scale is
    // 0.1 and a text 300 units wide becomes 30 pixels.
    const Outline capital(font, "H");
    const double scale = height / (capital.y1 - capital.y0);  // capital height to pixels
    const double width = scale * stretch * (outline.x1 - outline.x0);
    cairo_save(cr);
    cairo_translate(cr, centreX - width / 2, top + height);  // the baseline
    cairo_scale(cr, scale * stretch, scale);
    // Only x is shifted to the outline's left edge; y keeps its origin, so the baseline stays at
    // top + height and descenders hang below it.
    cairo_translate(cr, -outline.x0, 0);
    cairo_append_path(cr, outline.path);
    cairo_restore(cr);
}

// Unlike the text functions this fills at once, along with any path already pending in the
// context.
void RadialBar(cairo_t* cr, double cx, double cy, double degrees, double inner, double outer, double width) {
    cairo_save(cr);
    cairo_translate(cr, cx + 0.5, cy + 0.5);
    cairo_rotate(cr, degrees * std::numbers::pi / 180.0);
    // The bar is drawn upwards, so 0 degrees is 12 o'clock. A pixel reaches half a unit either
    // side of its centre: inner 20 and outer 29 give a bar from 19.5 to 29.5, ten pixels long.
    cairo_rectangle(cr, -width / 2, -(outer + 0.5), width, outer - inner + 1);
    cairo_restore(cr);
    cairo_fill(cr);
}

ColourPicture DrawColour(int width, int height, const DrawFn& draw) {
    Surface s(CAIRO_FORMAT_ARGB32, width, height);
    draw(s.cr);
    cairo_surface_flush(s.surface);
    ColourPicture picture{width, height, std::vector<Rgb>(static_cast<std::size_t>(width) * height),
                          std::vector<bool>(static_cast<std::size_t>(width) * height)};
    const unsigned char* data = cairo_image_surface_get_data(s.surface);
    const int stride = cairo_image_surface_get_stride(s.surface);
    for (int y = 0; y < height; ++y) {
        const auto* row = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::size_t>(y) * stride);
        for (int x = 0; x < width; ++x) {
            // ARGB32 pixels are native-endian 32-bit words with alpha in the top byte, so shifting
            // works on either byte order.
            const std::uint32_t p = row[x];
            const unsigned a = p >> 24;
            const std::size_t i = static_cast<std::size_t>(y) * width + x;
            if (a < 128) continue;
            // Premultiplied to straight colour, rounded.
            auto channel = [a](unsigned v) { return static_cast<std::uint8_t>(std::min(255u, (v * 255 + a / 2) / a)); };
            // With alpha 128, a stored 64 gives (64 * 255 + 64) / 128 = 128, the channel's value
            // at full opacity.
            Rgb c{channel((p >> 16) & 0xFF), channel((p >> 8) & 0xFF), channel(p & 0xFF)};
            if (c == kPureBlack) c = Rgb{1, 1, 1};
            picture.colour[i] = c;
            picture.opaque[i] = true;
        }
    }
    return picture;
}

namespace {

struct WeightedColour {
    Rgb colour;
    std::uint32_t count;
};

int Channel(Rgb c, int k) { return k == 0 ? c.r : k == 1 ? c.g : c.b; }

// Median cut over the distinct colours, weighted by how many pixels use each.
std::vector<Rgb> MedianCut(std::vector<WeightedColour> colours, int wanted) {
    std::vector<std::vector<WeightedColour>> boxes{std::move(colours)};
    while (static_cast<int>(boxes.size()) < wanted) {
        // Looks for the box and channel with the widest spread. The colours are distinct, so a box
        // of two or more always has some spread, and best stays -1 only when each box holds a
        // single colour.
        int best = -1, bestChannel = 0, bestRange = 0;
        for (int b = 0; b < static_cast<int>(boxes.size()); ++b) {
            if (boxes[b].size() < 2) continue;
            for (int k = 0; k < 3; ++k) {
                int lo = 255, hi = 0;
                for (const auto& wc : boxes[b]) {
                    lo = std::min(lo, Channel(wc.colour, k));
                    hi = std::max(hi, Channel(wc.colour, k));
                }
                if (hi - lo > bestRange) {
                    best = b;
                    bestChannel = k;
                    bestRange = hi - lo;
                }
            }
        }
        if (best < 0) break;
        auto& box = boxes[best];
        std::sort(box.begin(), box.end(), [k = bestChannel](const WeightedColour& a, const WeightedColour& b) {
            const int ca = Channel(a.colour, k), cb = Channel(b.colour, k);
            if (ca != cb) return ca < cb;
            // std::sort is not stable, so ties are settled by the whole colour to keep the result
            // repeatable.
            return std::tie(a.colour.r, a.colour.g, a.colour.b) < std::tie(b.colour.r, b.colour.g, b.colour.b);
        });
        std::uint64_t total = 0;
        for (const auto& wc : box) total += wc.count;
        std::uint64_t running = 0;
        std::size_t split = 1;
        // Cuts where the running count reaches half the pixels, leaving both sides non-empty so
        // that no mean divides by zero. Counts 5, 1, 1, 1 split after the first; counts 1, 1, 1, 5
        // never reach half in the loop and split before the last.
        for (std::size_t i = 0; i + 1 < box.size(); ++i) {
            running += box[i].count;
            split = i + 1;
            if (2 * running >= total) break;
        }
        // The upper half is copied out and box shortened before push_back, which may reallocate
        // boxes and leave the reference dangling.
        std::vector<WeightedColour> upper(box.begin() + static_cast<std::ptrdiff_t>(split), box.end());
        box.resize(split);
        boxes.push_back(std::move(upper));
    }
    std::vector<Rgb> palette;
    for (const auto& box : boxes) {
        std::uint64_t n = 0, r = 0, g = 0, b = 0;
        for (const auto& wc : box) {
            n += wc.count;
            r += std::uint64_t{wc.colour.r} * wc.count;
            g += std::uint64_t{wc.colour.g} * wc.count;
            b += std::uint64_t{wc.colour.b} * wc.count;
        }
        Rgb mean{static_cast<std::uint8_t>((r + n / 2) / n), static_cast<std::uint8_t>((g + n / 2) / n),
                 static_cast<std::uint8_t>((b + n / 2) / n)};
        // A mean can round down to black although none of its colours is: (1, 0, 0), (0, 1, 0) and
        // (0, 0, 1), one pixel each, give (1 + 1) / 3 = 0 per channel.
        if (mean == kPureBlack) mean = Rgb{1, 1, 1};
        palette.push_back(mean);
    }
    return palette;
}

int Luma(Rgb c) { return 299 * c.r + 587 * c.g + 114 * c.b; }

}  // namespace

// The range first to last must lie within 0 to 255 and exclude blackIndex, or a gathered colour
// would replace its black.
IndexedImage Quantise(const ColourPicture& picture, std::uint8_t blackIndex, int first, int last) {
    auto key = [](Rgb c) { return (std::uint32_t{c.r} << 16) | (std::uint32_t{c.g} << 8) | c.b; };
    std::map<std::uint32_t, std::uint32_t> counts;
    for (std::size_t i = 0; i < picture.colour.size(); ++i)
        if (picture.opaque[i]) ++counts[key(picture.colour[i])];

    std::vector<WeightedColour> distinct;
    for (const auto& [k, n] : counts)
        distinct.push_back({Rgb{static_cast<std::uint8_t>(k >> 16), static_cast<std::uint8_t>(k >> 8),
                                static_cast<std::uint8_t>(k)},
                            n});
    const int room = last - first + 1;
    std::vector<Rgb> palette;
    if (static_cast<int>(distinct.size()) <= room) {
        for (const auto& wc : distinct) palette.push_back(wc.colour);
    } else {
        palette = MedianCut(distinct, room);
    }
    // Sorting has to come before the entries are copied and matched, since a colour's position
    // here becomes its index.
    std::stable_sort(palette.begin(), palette.end(), [](Rgb a, Rgb b) { return Luma(a) < Luma(b); });

    IndexedImage image(picture.width, picture.height, blackIndex);
    for (auto& entry : image.palette) entry = kPureBlack;
    for (std::size_t i = 0; i < palette.size(); ++i) image.palette[first + i] = palette[i];

    std::map<std::uint32_t, std::uint8_t> nearest;
    for (const auto& wc : distinct) {
        int best = 0;
        long bestDistance = -1;
        for (std::size_t i = 0; i < palette.size(); ++i) {
            const long dr = wc.colour.r - palette[i].r, dg = wc.colour.g - palette[i].g,
                       db = wc.colour.b - palette[i].b;
            const long d = dr * dr + dg * dg + db * db;
            // The strict comparison gives ties to the lower index. When all the colours fitted,
            // each finds itself at distance 0.
            if (bestDistance < 0 || d < bestDistance) {
                best = static_cast<int>(i);
                bestDistance = d;
            }
        }
        nearest[key(wc.colour)] = static_cast<std::uint8_t>(first + best);
    }
    for (std::size_t i = 0; i < picture.colour.size(); ++i)
        if (picture.opaque[i]) image.pixels[i] = nearest[key(picture.colour[i])];
    return image;
}

}  // namespace artwork
