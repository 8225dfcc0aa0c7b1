#include "gaugebench/golden.h"

#include "gaugebench/output_file.h"
#include "gaugebench/png.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>

namespace fs = std::filesystem;

namespace gaugebench {
namespace {

using Surface = std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)>;

struct Reader {
    // Borrowed, so the string must outlive the decoding.
    const std::string* bytes;
    size_t at = 0;
};

cairo_status_t readFrom(void* closure, unsigned char* data, unsigned int length)
{
    auto* r = static_cast<Reader*>(closure);
    // `at` never passes the end, so the unsigned subtraction cannot wrap. A request for more than
    // is left fails as a whole, which is how a truncated PNG shows up.
    if (r->bytes->size() - r->at < length)
        return CAIRO_STATUS_READ_ERROR;
    std::copy_n(r->bytes->data() + r->at, length, data);
    r->at += length;
    return CAIRO_STATUS_SUCCESS;
}

// Straight (not premultiplied) red, green, blue, alpha of a pixel; transparent outside.
using Rgba = std::array<int, 4>;

// Premultiplied to straight colour as cairo's writer and encodePng round it (a byte, as the
// PNG holds it), and straight to premultiplied as cairo's PNG reader rounds it.
inline uint8_t straightened(uint32_t c, uint32_t a) { return static_cast<uint8_t>((c * 255 + a / 2) / a); }
inline uint32_t premultiplied(uint32_t a, uint32_t c)
{
    const uint32_t t = a * c + 0x80;
    return (t + (t >> 8)) >> 8;
}

// A picture's pixels as straight colour, one word a pixel: red, green, blue, alpha from the
// low byte up.
struct Pixels {
    int width = 0, height = 0;
    std::vector<uint32_t> rgba;

    static uint32_t pack(uint32_t r, uint32_t g, uint32_t b, uint32_t a) { return r | g << 8 | b << 16 | a << 24; }

    // A decoded PNG's surface (premultiplied ARGB32, or RGB24 for an opaque one).
    static Pixels of(cairo_surface_t* s)
    {
        return scan(s, [](uint32_t a, uint32_t r, uint32_t g, uint32_t b) {
            return pack(straightened(r, a), straightened(g, a), straightened(b, a), a);
        });
    }

    // A drawn picture's pixels as they read back from the PNG encodePng makes of it: each
    // pixel straightened as the encoder writes it (RGB for an opaque picture, where every
    // colour stays as it is), premultiplied again as cairo's reader takes it, straightened
    // once more. So a golden written from the picture matches it bit for bit, with no PNG made.
    static Pixels drawn(cairo_surface_t* s)
    {
        return scan(s, [](uint32_t a, uint32_t r, uint32_t g, uint32_t b) {
            const auto again = [a](uint32_t c) { return straightened(premultiplied(a, straightened(c, a)), a); };
            return pack(again(r), again(g), again(b), a);
        });
    }

    // `straight(a, r, g, b)` for each pixel that is neither transparent nor opaque.
    template <typename Straight>
    static Pixels scan(cairo_surface_t* s, Straight straight)
    {
        Pixels p;
        cairo_surface_flush(s);
        p.width = cairo_image_surface_get_width(s);
        p.height = cairo_image_surface_get_height(s);
        const int stride = cairo_image_surface_get_stride(s);
        const bool alpha = cairo_image_surface_get_format(s) == CAIRO_FORMAT_ARGB32;
        const unsigned char* data = cairo_image_surface_get_data(s);
        p.rgba.resize(size_t(p.width) * p.height);
        uint32_t* out = p.rgba.data();
        for (int y = 0; y < p.height; ++y) {
            const unsigned char* row = data + size_t(y) * stride;
            for (int x = 0; x < p.width; ++x, ++out) {
                uint32_t v;
                std::memcpy(&v, row + 4 * size_t(x), 4);
                const uint32_t a = alpha ? v >> 24 : 255, r = (v >> 16) & 0xFF, g = (v >> 8) & 0xFF, b = v & 0xFF;
                *out = a == 255 ? pack(r, g, b, 255) : a == 0 ? 0 : straight(a, r, g, b);
            }
        }
        return p;
    }

    Rgba at(int x, int y) const
    {
        if (x >= width || y >= height) return Rgba{0, 0, 0, 0};
        const uint32_t v = rgba[size_t(y) * width + x];
        return {int(v & 0xFF), int(v >> 8 & 0xFF), int(v >> 16 & 0xFF), int(v >> 24)};
    }
};

bool channelsDiffer(uint32_t e, uint32_t a, int tolerance)
{
    if (e == a) return false;
    for (int shift = 0; shift < 32; shift += 8)
        if (std::abs(int(e >> shift & 0xFF) - int(a >> shift & 0xFF)) > tolerance) return true;
    return false;
}

bool ignoredAt(const GoldenRule& rule, int x, int y)
{
    return std::any_of(rule.ignore.begin(), rule.ignore.end(), [&](const IgnoredRect& r) {
        return x >= r.x && y >= r.y && int64_t(x) < int64_t(r.x) + r.width && int64_t(y) < int64_t(r.y) + r.height;
    });
}

// Pixels beyond the tolerance outside the ignored rectangles, for two pictures of one size.
uint64_t differingPixels(const Pixels& expected, const Pixels& actual, const GoldenRule& rule)
{
    uint64_t differing = 0;
    for (int y = 0; y < actual.height; ++y) {
        const uint32_t* e = expected.rgba.data() + size_t(y) * actual.width;
        const uint32_t* a = actual.rgba.data() + size_t(y) * actual.width;
        if (std::memcmp(e, a, 4 * size_t(actual.width)) == 0) continue;
        for (int x = 0; x < actual.width; ++x)
            if (channelsDiffer(e[x], a[x], rule.tolerance) && !ignoredAt(rule, x, y)) ++differing;
    }
    return differing;
}

uint32_t bigEndian(const std::string& b, size_t at)
{
    return uint32_t(uint8_t(b[at])) << 24 | uint32_t(uint8_t(b[at + 1])) << 16 | uint32_t(uint8_t(b[at + 2])) << 8 |
           uint32_t(uint8_t(b[at + 3]));
}

// A PNG decoded, its size as its header declares it checked against the bounds first, so that
// no picture larger than a golden may have is ever made. Errors say what is wrong with the bytes
// ("is a corrupt PNG: ..."), to follow the file's name.
Result<Surface> decodePng(const std::string& bytes)
{
    static const char signature[] = "\x89PNG\r\n\x1a\n";
    if (bytes.size() < 8 || bytes.compare(0, 8, signature, 8) != 0)
        return makeError(ErrorKind::Format, "is not a PNG file (it does not start as one)");
    if (bytes.size() < 33 || bytes.compare(12, 4, "IHDR") != 0 || bigEndian(bytes, 8) != 13)
        return makeError(ErrorKind::Format, "is a corrupt PNG: it has no image header");
    const uint32_t width = bigEndian(bytes, 16), height = bigEndian(bytes, 20);
    if (width == 0 || height == 0 || width > kMaxGoldenSide || height > kMaxGoldenSide ||
        uint64_t(width) * height > kMaxGoldenPixels)
        return makeError(ErrorKind::Format, "declares " + std::to_string(width) + " x " + std::to_string(height) +
                                                " pixels, more than a golden may have (" +
                                                std::to_string(kMaxGoldenSide) + " a side, " +
                                                std::to_string(kMaxGoldenPixels) + " in all)");
    Reader r{&bytes};
    Surface s(cairo_image_surface_create_from_png_stream(readFrom, &r), cairo_surface_destroy);
    const cairo_status_t status = cairo_surface_status(s.get());
    // cairo says "out of memory" for any error of the PNG decoder, a damaged image among them.
    if (status == CAIRO_STATUS_READ_ERROR)
        return makeError(ErrorKind::Format, "is a corrupt PNG: it ends before its image does");
    if (status != CAIRO_STATUS_SUCCESS)
        return makeError(ErrorKind::Format, "is a corrupt PNG: its image data cannot be decoded");
    return s;
}

Result<void> writeFile(const fs::path& path, const std::string& bytes)
{
    std::error_code ec;
    if (path.has_parent_path())
        fs::create_directories(path.parent_path(), ec);
    return writeOutputFile(path.string(), bytes);
}

void removeStale(const fs::path& golden)
{
    // Errors are dropped on purpose: usually there is nothing to remove, and a leftover does not
    // change the verdict.
    std::error_code ec;
    fs::remove(actualPathFor(golden), ec);
    fs::remove(diffPathFor(golden), ec);
}

int luminance(const Rgba& p)   // over white, 0..255
{
    // Black at alpha 51 comes out as 255 * 204 / 255 = 204, and a fully transparent pixel as
    // white.
    auto over = [&](int c) { return (c * p[3] + 255 * (255 - p[3])) / 255; };
    // The weights add up to 1000, so white stays exactly 255.
    return (over(p[0]) * 299 + over(p[1]) * 587 + over(p[2]) * 114) / 1000;
}

// Whether the golden's pixel is the one "drawn": the more opaque, or at equal opacity the brighter.
bool drawnInGolden(const Rgba& golden, const Rgba& actual)
{
    if (golden[3] != actual[3])
        return golden[3] > actual[3];
    // A tie counts as drawn in the golden.
    return golden[0] + golden[1] + golden[2] >= actual[0] + actual[1] + actual[2];
}

}  // namespace

fs::path actualPathFor(const fs::path& golden)
{
    fs::path p = golden;
    // The golden's last extension is replaced, not added to: knots.png becomes knots.actual.png.
    return p.replace_extension(".actual.png");
}

fs::path diffPathFor(const fs::path& golden)
{
    fs::path p = golden;
    return p.replace_extension(".diff.png");
}

Result<GoldenOutcome> compareGolden(cairo_surface_t* picture, const fs::path& golden, const GoldenRule& rule,
                                    GoldenMode mode)
{
    GoldenOutcome out;
    cairo_surface_flush(picture);
    const cairo_format_t format = cairo_image_surface_get_format(picture);
    if (cairo_surface_status(picture) != CAIRO_STATUS_SUCCESS || cairo_surface_get_type(picture) != CAIRO_SURFACE_TYPE_IMAGE ||
        (format != CAIRO_FORMAT_ARGB32 && format != CAIRO_FORMAT_RGB24) || cairo_image_surface_get_width(picture) <= 0 ||
        cairo_image_surface_get_height(picture) <= 0)
        return makeError(ErrorKind::Io, "cannot compare a picture that is not a drawn colour image");
    const Pixels actual = Pixels::drawn(picture);

    // The picture is encoded only to be written: as the golden, or beside it on a mismatch.
    auto writeGolden = [&]() -> Result<GoldenOutcome> {
        GB_ASSIGN(const std::string png, encodePng(picture));
        GB_TRY(writeFile(golden, png));
        removeStale(golden);
        out.holds = true;
        out.written = true;
        return out;
    };
    auto mismatch = [&](const std::string& why) -> Result<GoldenOutcome> {
        GB_ASSIGN(const std::string png, encodePng(picture));
        out.actual = actualPathFor(golden);
        GB_TRY(writeFile(out.actual, png));
        out.message = why + "; actual " + out.actual.string();
        if (!out.diff.empty())
            out.message += ", diff " + out.diff.string();
        return out;
    };

    if (examinePath(golden).kind == PathKind::Missing) {
        if (mode != GoldenMode::Compare)
            return writeGolden();
        removeStale(golden);
        return mismatch("golden " + golden.string() + " is missing (run with --record-missing to write it)");
    }
    GB_ASSIGN(const std::string goldenBytes, readRegularFile(golden, "golden " + golden.string(), kMaxGoldenBytes));
    auto goldenSurface = decodePng(goldenBytes);
    if (!goldenSurface) {
        // One that declares more pixels than a golden may be decoded with still holds as the
        // very bytes the picture encodes to (a picture that large is a large panel's).
        GB_ASSIGN(const std::string png, encodePng(picture));
        if (png == goldenBytes) {
            removeStale(golden);
            out.holds = true;
            return out;
        }
        if (mode == GoldenMode::Update)
            return writeGolden();
        return mismatch("golden " + golden.string() + " " + goldenSurface.error().message);
    }
    const Pixels expected = Pixels::of(goldenSurface->get());

    const bool sameSize = expected.width == actual.width && expected.height == actual.height;
    if (sameSize) out.differing = differingPixels(expected, actual, rule);
    if (sameSize && out.differing <= rule.pixels) {
        removeStale(golden);
        out.holds = true;
        return out;
    }
    if (mode == GoldenMode::Update)
        return writeGolden();

    // The diff picture, made only for a golden that does not hold.
    out.differing = 0;
    const int width = std::max(expected.width, actual.width), height = std::max(expected.height, actual.height);
    Surface diff(cairo_image_surface_create(CAIRO_FORMAT_RGB24, std::max(width, 1), std::max(height, 1)),
                 cairo_surface_destroy);
    unsigned char* data = cairo_image_surface_get_data(diff.get());
    const int stride = cairo_image_surface_get_stride(diff.get());
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const bool ignored = ignoredAt(rule, x, y);
            const Rgba e = expected.at(x, y), a = actual.at(x, y);
            const bool inBoth = x < expected.width && y < expected.height && x < actual.width && y < actual.height;
            bool differs = !inBoth;
            for (int c = 0; c < 4 && !differs; ++c)
                differs = std::abs(e[c] - a[c]) > rule.tolerance;
            uint32_t shown;
            if (differs && !ignored) {
                ++out.differing;
                shown = drawnInGolden(e, a) ? 0xFF00FF : 0x00B000;
            } else {
                const int faded = 255 - (255 - luminance(e)) / 4;
                shown = ignored ? (uint32_t(faded * 3 / 4) << 16 | uint32_t(faded * 3 / 4) << 8 | 255u)
                                : (uint32_t(faded) << 16 | uint32_t(faded) << 8 | uint32_t(faded));
            }
            std::memcpy(data + size_t(y) * stride + 4 * size_t(x), &shown, 4);
        }
    cairo_surface_mark_dirty(diff.get());

    out.diff = diffPathFor(golden);
    GB_ASSIGN(const std::string diffPng, encodePng(diff.get()));
    GB_TRY(writeFile(out.diff, diffPng));
    char why[200];
    if (!sameSize)
        std::snprintf(why, sizeof why, "is %d x %d pixels, the golden %d x %d", actual.width, actual.height,
                      expected.width, expected.height);
    else
        std::snprintf(why, sizeof why, "differs in %llu pixels (allowed %llu, tolerance %d per channel)",
                      static_cast<unsigned long long>(out.differing), static_cast<unsigned long long>(rule.pixels),
                      rule.tolerance);
    return mismatch(std::string("the picture ") + why + " from golden " + golden.string());
}

}  // namespace gaugebench
