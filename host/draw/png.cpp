#include "gaugebench/png.h"

#include <cairo.h>
#include <libdeflate.h>

#include <cstdint>
#include <memory>
#include <new>
#include <string>

namespace gaugebench {

// PNG bytes, written here: a signature, IHDR, one IDAT holding the whole zlib stream, IEND.
// libdeflate packs the rows in one call (level 1, no row filter) and sums the chunks' CRCs.
// A panel is large flat areas with antialiased art on them; of the encoders, levels, filters
// and strategies measured on the jet panel (libpng and zlib at level 1 with every strategy
// and filter among them) this was the fastest, and smaller than zlib at level 1. Pixels come
// out as cairo's writer gives them: straight colour, RGB when every pixel is opaque, RGBA
// otherwise.
namespace {

struct FreeCompressor {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

void appendBigEndian(std::string& out, uint32_t v)
{
    const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
    out.append(b, 4);
}

// One chunk: length, type, data, and the CRC of type and data.
void appendChunk(std::string& out, const char (&type)[5], const uint8_t* data, size_t size)
{
    appendBigEndian(out, static_cast<uint32_t>(size));
    const size_t at = out.size();
    out.append(type, 4);
    out.append(reinterpret_cast<const char*>(data), size);
    appendBigEndian(out, libdeflate_crc32(0, out.data() + at, out.size() - at));
}

}  // namespace

Result<std::string> encodePng(cairo_surface_t* surface)
{
    cairo_surface_flush(surface);
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS || cairo_surface_get_type(surface) != CAIRO_SURFACE_TYPE_IMAGE)
        return makeError(ErrorKind::Io, "cannot encode PNG: not a drawn image");
    const cairo_format_t format = cairo_image_surface_get_format(surface);
    if (format != CAIRO_FORMAT_ARGB32 && format != CAIRO_FORMAT_RGB24)
        return makeError(ErrorKind::Io, "cannot encode PNG: not a colour image");
    const int w = cairo_image_surface_get_width(surface), h = cairo_image_surface_get_height(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    if (w <= 0 || h <= 0 || !data)
        return makeError(ErrorKind::Io, "cannot encode PNG of an empty image");
    const auto row = [&](int y) { return reinterpret_cast<const uint32_t*>(data + size_t(y) * stride); };
    bool opaque = format == CAIRO_FORMAT_RGB24;
    if (!opaque) {
        opaque = true;
        for (int y = 0; y < h && opaque; ++y) {
            const uint32_t* px = row(y);
            for (int x = 0; x < w; ++x)
                if ((px[x] >> 24) != 0xFF) {
                    opaque = false;
                    break;
                }
        }
    }
    // The rows as PNG holds them before compression: a filter byte (0, none), then the pixels.
    const size_t channels = opaque ? 3 : 4;
    const size_t rowBytes = 1 + size_t(w) * channels;
    const size_t rawSize = rowBytes * size_t(h);
    std::unique_ptr<uint8_t[]> raw(new (std::nothrow) uint8_t[rawSize]);
    if (!raw) return makeError(ErrorKind::Io, "cannot encode PNG: out of memory");
    for (int y = 0; y < h; ++y) {
        uint8_t* o = raw.get() + size_t(y) * rowBytes;
        *o++ = 0;
        const uint32_t* px = row(y);
        if (opaque) {
            for (int x = 0; x < w; ++x, o += 3) {
                o[0] = static_cast<uint8_t>(px[x] >> 16);
                o[1] = static_cast<uint8_t>(px[x] >> 8);
                o[2] = static_cast<uint8_t>(px[x]);
            }
            continue;
        }
        for (int x = 0; x < w; ++x, o += 4) {
            const uint32_t a = px[x] >> 24, r = (px[x] >> 16) & 0xFF, g = (px[x] >> 8) & 0xFF, b = px[x] & 0xFF;
            if (a == 0) {
                o[0] = o[1] = o[2] = o[3] = 0;
                continue;
            }
            // premultiplied to straight colour, rounded as cairo's writer rounds
            o[0] = static_cast<uint8_t>((r * 255 + a / 2) / a);
            o[1] = static_cast<uint8_t>((g * 255 + a / 2) / a);
            o[2] = static_cast<uint8_t>((b * 255 + a / 2) / a);
            o[3] = static_cast<uint8_t>(a);
        }
    }
    // A compressor holds its tables (a few hundred KiB): one per thread, made once.
    thread_local std::unique_ptr<libdeflate_compressor, FreeCompressor> compressor(libdeflate_alloc_compressor(1));
    if (!compressor) return makeError(ErrorKind::Io, "cannot encode PNG: out of memory");
    const size_t bound = libdeflate_zlib_compress_bound(compressor.get(), rawSize);
    std::unique_ptr<uint8_t[]> packed(new (std::nothrow) uint8_t[bound]);
    if (!packed) return makeError(ErrorKind::Io, "cannot encode PNG: out of memory");
    const size_t packedSize = libdeflate_zlib_compress(compressor.get(), raw.get(), rawSize, packed.get(), bound);
    if (packedSize == 0 || packedSize > 0x7FFFFFFF) return makeError(ErrorKind::Io, "cannot encode PNG: the image is too large");
    raw.reset();

    std::string out("\x89PNG\r\n\x1a\n", 8);
    out.reserve(8 + 25 + 12 + packedSize + 12);
    uint8_t header[13] = {};
    for (int i = 0; i < 4; ++i) {
        header[i] = static_cast<uint8_t>(uint32_t(w) >> (24 - 8 * i));
        header[4 + i] = static_cast<uint8_t>(uint32_t(h) >> (24 - 8 * i));
    }
    header[8] = 8;                   // bits per channel
    header[9] = opaque ? 2 : 6;      // RGB or RGBA; compression, filter method, interlace: 0
    appendChunk(out, "IHDR", header, sizeof header);
    appendChunk(out, "IDAT", packed.get(), packedSize);
    appendChunk(out, "IEND", nullptr, 0);
    return out;
}

}  // namespace gaugebench
