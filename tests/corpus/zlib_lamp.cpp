// zlib_lamp: a lamp that inflates one of its bitmaps with zlib1.dll when it is installed. The
// module carries its face twice: as the bitmap the host draws (0x100) and gzip-compressed
// (RCDATA 0x2000, written by the build). The install routine finds the compressed copy with
// FindResourceA, inflates it into a malloc'd buffer (inflateInit2, inflate, inflateEnd) and
// compares the pixels it got with those of the bitmap resource. The lamp lights for
// lamp >= 0.5 (token 1002) only when they are the same: lit, it draws the pixels of the
// fixtures' "lamp" gauge with lamp = 1.
#define CORPUS_INSTALL
#include "lamp_gauge.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace {

bool faceInflated = false;   // the inflated face matched the bitmap resource

// A resource of this module: its bytes and size, or null.
const unsigned char* resource(WORD id, LPCSTR type, DWORD* size)
{
    const HMODULE self = reinterpret_cast<HMODULE>(&__ImageBase);
    HRSRC found = FindResourceA(self, MAKEINTRESOURCEA(id), type);
    HGLOBAL loaded = found ? LoadResource(self, found) : nullptr;
    *size = found ? SizeofResource(self, found) : 0;
    return loaded ? static_cast<const unsigned char*>(LockResource(loaded)) : nullptr;
}

// Inflates the gzip stream into a buffer of `expected` bytes; the number of bytes it gave.
unsigned long inflateAll(const unsigned char* in, DWORD inSize, unsigned char* out, unsigned long expected)
{
    z_stream z{};
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return 0;   // 16: a gzip header and trailer
    z.next_in = const_cast<Bytef*>(in);
    z.avail_in = inSize;
    z.next_out = out;
    z.avail_out = expected;
    const int result = inflate(&z, Z_FINISH);
    const unsigned long produced = z.total_out;
    inflateEnd(&z);
    return result == Z_STREAM_END ? produced : 0;
}

}  // namespace

std::uint32_t GAUGE_CALL gauge::Install(std::uint32_t resourceHandle)
{
    DWORD packedSize = 0, bitmapSize = 0;
    const unsigned char* packed = resource(0x2000, MAKEINTRESOURCEA(10), &packedSize);   // RT_RCDATA
    const unsigned char* bitmap = resource(0x100, MAKEINTRESOURCEA(2), &bitmapSize);     // RT_BITMAP
    if (packed && bitmap && packedSize > 18) {
        // The file's size is in the stream's last four bytes; the resource is the file
        // without its 14-byte header.
        unsigned long fileSize;
        std::memcpy(&fileSize, packed + packedSize - 4, 4);
        unsigned char* file = static_cast<unsigned char*>(std::malloc(fileSize));
        const unsigned long got = file ? inflateAll(packed, packedSize, file, fileSize) : 0;
        faceInflated = got == fileSize && got == bitmapSize + 14 && file[0] == 'B' && file[1] == 'M' &&
                       std::memcmp(file + 14, bitmap, bitmapSize) == 0;
        char line[96];
        std::snprintf(line, sizeof line, CORPUS_GAUGE_NAME ": face inflated, %lu of %lu bytes, %s\n", got, fileSize,
                      faceInflated ? "the same as the bitmap" : "not the bitmap");
        OutputDebugStringA(line);
        std::free(file);
    }
    return Routines::Install(resourceHandle);
}

double GAUGE_CALL gauge::Index(const IconElement* icon)
{
    return faceInflated && icon->source.value.number >= 0.5 ? 1.0 : 0.0;
}
