#include "gaugebench/gif_writer.h"

#include <gif_lib.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>

using namespace gaugebench;

namespace gaugebench::commands {

Result<void> writeGif(const std::filesystem::path& out, const std::vector<RgbFrame>& frames, int delayCentiseconds)
{
    if (frames.empty())
        return makeError(ErrorKind::Usage, "no frames to write");
    const int w = frames.front().width, h = frames.front().height;
    const size_t pixels = size_t(w) * h;
    for (const auto& f : frames)
        if (f.width != w || f.height != h || f.rgb.size() != pixels * 3)
            return makeError(ErrorKind::Usage, "frames differ in size");

    // One palette for the whole animation: quantise all frames stacked as one tall image,
    // so a colour does not shift from frame to frame.
    const size_t all = pixels * frames.size();
    std::vector<GifByteType> r(all), g(all), b(all), index(all);
    size_t k = 0;
    for (const auto& f : frames)
        for (size_t i = 0; i < pixels; ++i, ++k) {
            r[k] = f.rgb[i * 3];
            g[k] = f.rgb[i * 3 + 1];
            b[k] = f.rgb[i * 3 + 2];
        }
    int colours = 256;
    GifColorType palette[256] = {};
    if (GifQuantizeBuffer(static_cast<unsigned>(w), static_cast<unsigned>(h * frames.size()), &colours, r.data(),
                          g.data(), b.data(), index.data(), palette) == GIF_ERROR)
        return makeError(ErrorKind::Io, "cannot reduce the frames to 256 colours");

    // Opened here rather than by giflib, which would make the file private to its owner.
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return makeError(ErrorKind::Io, "cannot write " + out.string());
    int error = 0;
    GifFileType* gif = EGifOpenFileHandle(fd, &error);
    if (!gif) {
        ::close(fd);
        return makeError(ErrorKind::Io, "cannot write " + out.string() + ": " + GifErrorString(error));
    }
    auto close = [&](const std::string& what) -> Result<void> {
        int closeError = 0;
        const bool closed = EGifCloseFile(gif, &closeError) == GIF_OK;
        if (!what.empty())
            return makeError(ErrorKind::Io, "cannot write " + out.string() + ": " + what);
        if (!closed)
            return makeError(ErrorKind::Io, "cannot write " + out.string() + ": " + GifErrorString(closeError));
        return {};
    };

    ColorMapObject* map = GifMakeMapObject(256, palette);
    EGifSetGifVersion(gif, true);
    const bool screen = EGifPutScreenDesc(gif, w, h, 8, 0, map) == GIF_OK;
    GifFreeMapObject(map);
    if (!screen)
        return close(GifErrorString(gif->Error));

    // Loop for ever (the application extension browsers read).
    unsigned char loop[] = {1, 0, 0};
    if (EGifPutExtensionLeader(gif, APPLICATION_EXT_FUNC_CODE) != GIF_OK ||
        EGifPutExtensionBlock(gif, 11, "NETSCAPE2.0") != GIF_OK ||
        EGifPutExtensionBlock(gif, 3, loop) != GIF_OK || EGifPutExtensionTrailer(gif) != GIF_OK)
        return close(GifErrorString(gif->Error));

    for (size_t f = 0; f < frames.size(); ++f) {
        // After the first frame only the rectangle that changed is stored; the rest of the
        // previous frame stays on screen.
        const GifByteType* now = index.data() + f * pixels;
        int left = 0, top = 0, right = w - 1, bottom = h - 1;
        if (f > 0) {
            const GifByteType* before = now - pixels;
            left = w, top = h, right = -1, bottom = -1;
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    if (now[size_t(y) * w + x] != before[size_t(y) * w + x]) {
                        left = std::min(left, x);
                        right = std::max(right, x);
                        top = std::min(top, y);
                        bottom = std::max(bottom, y);
                    }
            if (right < 0)
                left = top = right = bottom = 0;   // nothing changed: one pixel keeps the timing
        }
        GraphicsControlBlock gcb{};
        gcb.DisposalMode = DISPOSE_DO_NOT;
        gcb.DelayTime = delayCentiseconds;
        gcb.TransparentColor = NO_TRANSPARENT_COLOR;
        GifByteType ext[4];
        const size_t len = EGifGCBToExtension(&gcb, ext);
        const int rw = right - left + 1, rh = bottom - top + 1;
        if (EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(len), ext) != GIF_OK ||
            EGifPutImageDesc(gif, left, top, rw, rh, false, nullptr) != GIF_OK)
            return close(GifErrorString(gif->Error));
        std::vector<GifByteType> row(static_cast<size_t>(rw));
        for (int y = top; y <= bottom; ++y) {
            std::copy_n(now + size_t(y) * w + left, rw, row.begin());
            if (EGifPutLine(gif, row.data(), rw) != GIF_OK)
                return close(GifErrorString(gif->Error));
        }
    }
    return close("");
}

}  // namespace gaugebench::commands
