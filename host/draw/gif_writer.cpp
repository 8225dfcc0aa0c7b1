/*
 * Writes an animated GIF whose frames share one palette of 256 colours. The work takes two passes:
 * the colours of the frames are counted and reduced to the palette, then a writer opened with that
 * palette maps each frame to indices and stores what changed since the one before. The palette
 * must be reduced before the writer is opened, because its colours go into the file header. Only
 * closing the writer commits the output file.
 */
#include "gaugebench/gif_writer.h"
#include "gaugebench/output_file.h"

#include <gif_lib.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

using namespace gaugebench;

namespace gaugebench {

void GifPalette::add(const RgbFrame& frame)
{
    const size_t pixels = size_t(frame.width) * frame.height;
    // The largest frame sets how many samples reduce() aims for, however many frames are counted.
    framePixels_ = std::max(framePixels_, pixels);
    for (size_t i = 0; i < pixels; ++i) {
        const uint8_t* p = &frame.rgb[i * 3];
        ++counts_[(uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2]];
    }
    pixels_ += pixels;
}

// giflib's median cut over one picture whose pixels are the counted colours, each repeated
// in proportion to its count (at least once), about one frame's worth of pixels in all.
Result<void> GifPalette::reduce()
{
    // Also keeps the division by pixels_ below from dividing by zero.
    if (counts_.empty())
        return makeError(ErrorKind::Usage, "no frames to write");
    std::vector<std::pair<uint32_t, uint64_t>> sorted(counts_.begin(), counts_.end());
    std::sort(sorted.begin(), sorted.end());   // the same picture whatever the hash order
    // Ten frames of 1000 pixels give a scale of 0.1: a colour counted 250 times gets 25 copies,
    // and one counted 3 times rounds to 0 and is raised to 1.
    const double scale = double(std::max<size_t>(framePixels_, 1)) / double(pixels_);
    std::vector<GifByteType> r, g, b;
    for (const auto& [rgb, count] : sorted) {
        const size_t copies = std::max<size_t>(1, size_t(double(count) * scale + 0.5));
        r.insert(r.end(), copies, GifByteType(rgb >> 16));
        g.insert(g.end(), copies, GifByteType((rgb >> 8) & 0xFF));
        b.insert(b.end(), copies, GifByteType(rgb & 0xFF));
    }
    std::vector<GifByteType> index(r.size());
    int size = 256;
    GifColorType palette[256] = {};
    // The samples are passed as a picture one row high. Index receives the palette entry of each
    // sample, and palette entries the reduction does not need stay black.
    if (GifQuantizeBuffer(static_cast<unsigned>(r.size()), 1, &size, r.data(), g.data(), b.data(), index.data(),
                          palette) == GIF_ERROR)
        return makeError(ErrorKind::Io, "cannot reduce the frames to 256 colours");
    for (int i = 0; i < 256; ++i) {
        colours_[size_t(i) * 3] = palette[i].Red;
        colours_[size_t(i) * 3 + 1] = palette[i].Green;
        colours_[size_t(i) * 3 + 2] = palette[i].Blue;
    }
    // giflib gives every colour of one 5-bit-per-channel cell the same index.
    for (size_t i = 0; i < r.size(); ++i) index_[((r[i] >> 3) << 10) | ((g[i] >> 3) << 5) | (b[i] >> 3)] = index[i];
    return {};
}

struct GifWriter::State {
    std::filesystem::path out;
    std::optional<OutputFile> file;   // put in place by close()
    GifFileType* gif = nullptr;
    int width = 0, height = 0, delay = 0;
    // Borrowed, not owned: the palette must outlive the writer, as add() reads it for each frame.
    const GifPalette* palette = nullptr;
    // Palette indices of the frame being written and of the last one written.
    std::vector<GifByteType> now, before;
    size_t frames = 0;
};

namespace {

Error failure(const std::filesystem::path& out, const std::string& what)
{
    const std::string shown = isStandardOutput(out.string()) ? std::string("standard output") : out.string();
    return makeError(ErrorKind::Io, "cannot write " + shown + ": " + what);
}

}  // namespace

Result<std::unique_ptr<GifWriter>> GifWriter::open(const std::filesystem::path& out, int width, int height,
                                                   const GifPalette& palette, int delayCentiseconds)
{
    std::unique_ptr<GifWriter> w(new GifWriter);
    w->state_ = std::make_unique<State>();
    State& s = *w->state_;
    s.out = out;
    s.width = width;
    s.height = height;
    s.delay = delayCentiseconds;
    s.palette = &palette;
    // Opened here rather than by giflib, which would make the file private to its owner;
    // giflib writes to a copy of the descriptor, which it closes at the end.
    GB_ASSIGN(OutputFile file, OutputFile::create(out.string()));
    s.file = std::move(file);
    const int fd = ::dup(s.file->descriptor());
    if (fd < 0)
        return failure(out, std::strerror(errno));
    int error = 0;
    s.gif = EGifOpenFileHandle(fd, &error);
    // When opening fails, giflib has not taken over the descriptor, so it must be closed here.
    if (!s.gif) {
        ::close(fd);
        return failure(out, GifErrorString(error));
    }
    GifColorType colours[256];
    for (int i = 0; i < 256; ++i)
        colours[i] = {palette.colours()[size_t(i) * 3], palette.colours()[size_t(i) * 3 + 1],
                      palette.colours()[size_t(i) * 3 + 2]};
    ColorMapObject* map = GifMakeMapObject(256, colours);
    // Extensions need the GIF89a signature, which goes out with the screen description, so the
    // version has to be set first.
    EGifSetGifVersion(s.gif, true);
    const bool screen = EGifPutScreenDesc(s.gif, width, height, 8, 0, map) == GIF_OK;
    // Giflib keeps its own copy of the colour map, so this one can go whether or not the call
    // succeeded.
    GifFreeMapObject(map);
    // Loop for ever (the application extension browsers read).
    unsigned char loop[] = {1, 0, 0};
    if (!screen || EGifPutExtensionLeader(s.gif, APPLICATION_EXT_FUNC_CODE) != GIF_OK ||
        EGifPutExtensionBlock(s.gif, 11, "NETSCAPE2.0") != GIF_OK || EGifPutExtensionBlock(s.gif, 3, loop) != GIF_OK ||
        EGifPutExtensionTrailer(s.gif) != GIF_OK) {
        // The reason is read before closing, which frees the gif structure; clearing the pointer
        // then keeps the destructor from closing it again.
        const std::string why = GifErrorString(s.gif->Error);
        EGifCloseFile(s.gif, &error);
        s.gif = nullptr;
        return failure(out, why);
    }
    return w;
}

GifWriter::~GifWriter()
{
    // Reached with an open gif when close() was not called, for instance after a failed add().
    // Giflib's memory and descriptor are released, but the file is not committed.
    if (state_ && state_->gif) {
        int error = 0;
        EGifCloseFile(state_->gif, &error);
    }
}

Result<void> GifWriter::add(const RgbFrame& frame)
{
    State& s = *state_;
    if (!s.gif)
        return failure(s.out, "already closed");
    const int w = s.width, h = s.height;
    const size_t pixels = size_t(w) * h;
    // Guards the indexing below, which relies on exactly three bytes for each pixel of the opening
    // size.
    if (frame.width != w || frame.height != h || frame.rgb.size() != pixels * 3)
        return makeError(ErrorKind::Usage, "frames differ in size");
    s.now.resize(pixels);
    for (size_t i = 0; i < pixels; ++i) s.now[i] = s.palette->indexOf(&frame.rgb[i * 3]);

    // After the first frame only the rectangle that changed is stored; the rest of the
    // previous frame stays on screen.
    int left = 0, top = 0, right = w - 1, bottom = h - 1;
    if (s.frames > 0) {
        // The box starts inside out, so the first differing pixel sets all four sides. Changes at
        // 3, 5 and 10, 7 give left 3, top 5 and a size of 8 by 3. Indices are compared, not
        // colours, so a change within one palette entry does not count.
        left = w, top = h, right = -1, bottom = -1;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                if (s.now[size_t(y) * w + x] != s.before[size_t(y) * w + x]) {
                    left = std::min(left, x);
                    right = std::max(right, x);
                    top = std::min(top, y);
                    bottom = std::max(bottom, y);
                }
        if (right < 0)
            left = top = right = bottom = 0;   // nothing changed: one pixel keeps the timing
    }
    GraphicsControlBlock gcb{};
    // The previous picture must be left in place, since later frames cover only part of it.
    gcb.DisposalMode = DISPOSE_DO_NOT;
    // GIF delays are in hundredths of a second: 5 shows 20 frames a second.
    gcb.DelayTime = s.delay;
    gcb.TransparentColor = NO_TRANSPARENT_COLOR;
    GifByteType ext[4];
    const size_t len = EGifGCBToExtension(&gcb, ext);
    const int rw = right - left + 1, rh = bottom - top + 1;
    // The control block applies to the image that follows it, so it must be written first. The
    // null colour map selects the shared palette from the header.
    if (EGifPutExtension(s.gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(len), ext) != GIF_OK ||
        EGifPutImageDesc(s.gif, left, top, rw, rh, false, nullptr) != GIF_OK)
        return failure(s.out, GifErrorString(s.gif->Error));
    std::vector<GifByteType> row(static_cast<size_t>(rw));
    for (int y = top; y <= bottom; ++y) {
        std::copy_n(s.now.data() + size_t(y) * w + left, rw, row.begin());
        if (EGifPutLine(s.gif, row.data(), rw) != GIF_OK)
            return failure(s.out, GifErrorString(s.gif->Error));
    }
    // Swapping makes this frame the reference for the next and reuses both buffers without
    // copying.
    std::swap(s.now, s.before);
    ++s.frames;
    return {};
}

Result<void> GifWriter::close()
{
    State& s = *state_;
    // A further call after a successful close finds no gif and does nothing.
    if (!s.gif)
        return {};
    int error = 0;
    // Closing writes the GIF trailer and flushes giflib's buffered data, so it has to come before
    // the commit, or the file put in place could be cut short.
    const bool closed = EGifCloseFile(s.gif, &error) == GIF_OK;
    s.gif = nullptr;
    if (!closed)
        return failure(s.out, GifErrorString(error));
    return s.file->commit();
}

}  // namespace gaugebench
