// Draws every bitmap of both modules into a resource folder:
//   lorvic-artwork OUTDIR [--preview PNGDIR]
// writes OUTDIR/lorvic/<id>.bmp and OUTDIR/nozzle/<id>.bmp (ids in hexadecimal, as the
// resource scripts name them). --preview also writes each picture as an enlarged PNG.
#include "artwork.h"

#include <cairo.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#ifndef DEJAVU_DIR
#define DEJAVU_DIR "/usr/share/fonts/truetype/dejavu"
#endif

namespace fs = std::filesystem;
using namespace artwork;

namespace {

struct Output {
    const char* file;  // relative to OUTDIR
    std::variant<IndexedImage, TrueColourImage> image;
};

std::vector<Output> DrawAll(const Fonts& fonts) {
    std::vector<Output> out;
    out.push_back({"lorvic/1000.bmp", AirspeedBackground()});
    out.push_back({"lorvic/1100.bmp", LightGreyNeedle()});
    out.push_back({"lorvic/1200.bmp", EngineSpeedDial(fonts)});
    out.push_back({"lorvic/1300.bmp", DarkRedNeedle()});
    out.push_back({"lorvic/1400.bmp", GLoadDial(fonts)});
    out.push_back({"lorvic/1500.bmp", AfterburnerLamp(Lamp::Unlit)});
    out.push_back({"lorvic/1600.bmp", AfterburnerLamp(Lamp::Red)});
    out.push_back({"lorvic/1601.bmp", AfterburnerLamp(Lamp::Green)});
    // Fuel selector: the knob's pointer direction per icon index, degrees clockwise from
    // 12 o'clock; indices 4, 5 and 8 draw no knob.
    out.push_back({"lorvic/2100.bmp", FuelSelectorBlank()});
    out.push_back({"lorvic/2101.bmp", FuelSelectorKnob(180.0)});  // down
    out.push_back({"lorvic/2102.bmp", FuelSelectorKnob(0.0)});    // up
    out.push_back({"lorvic/2103.bmp", FuelSelectorKnob(-45.0)});  // up and to the left
    out.push_back({"lorvic/2104.bmp", FuelSelectorKnob(45.0)});   // up and to the right
    out.push_back({"lorvic/2105.bmp", FuelSelectorBlankTrueColour()});
    out.push_back({"lorvic/2106.bmp", FuelSelectorBlankTrueColour()});
    out.push_back({"lorvic/2107.bmp", FuelSelectorKnob(250.0)});  // left, 20 degrees below the horizontal
    out.push_back({"lorvic/2108.bmp", FuelSelectorKnob(110.0)});  // right, 20 degrees below the horizontal
    out.push_back({"lorvic/2109.bmp", FuelSelectorBlank()});
    out.push_back({"nozzle/1000.bmp", NozzleDial(fonts)});
    out.push_back({"nozzle/2000.bmp", NozzleNeedle()});
    return out;
}

Rgb PixelOf(const IndexedImage& image, int x, int y) { return image.palette[image.at(x, y)]; }
Rgb PixelOf(const TrueColourImage& image, int x, int y) {
    return image.pixels[static_cast<std::size_t>(y) * image.width + x];
}

// Each pixel as a 4 x 4 block, pure black shown as a grey check so that what the panel
// leaves transparent stands out.
template <class Image>
void WritePreview(const Image& image, const fs::path& file) {
    constexpr int k = 4;
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, image.width * k, image.height * k);
    auto* data = cairo_image_surface_get_data(s);
    const int stride = cairo_image_surface_get_stride(s);
    for (int y = 0; y < image.height * k; ++y)
        for (int x = 0; x < image.width * k; ++x) {
            Rgb c = PixelOf(image, x / k, y / k);
            if (c == kPureBlack) c = ((x / 8 + y / 8) % 2) ? Rgb{70, 60, 80} : Rgb{50, 45, 60};
            reinterpret_cast<std::uint32_t*>(data + static_cast<std::size_t>(y) * stride)[x] =
                (std::uint32_t{c.r} << 16) | (std::uint32_t{c.g} << 8) | c.b;
        }
    cairo_surface_mark_dirty(s);
    fs::create_directories(file.parent_path());
    cairo_surface_write_to_png(s, file.c_str());
    cairo_surface_destroy(s);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && !(argc == 4 && std::string(argv[2]) == "--preview")) {
        std::fprintf(stderr, "usage: %s OUTDIR [--preview PNGDIR]\n", argv[0]);
        return 2;
    }
    try {
        const fs::path fontDir = DEJAVU_DIR;
        const Fonts fonts{Font(fontDir / "DejaVuSans-Bold.ttf"), Font(fontDir / "DejaVuSansCondensed-Bold.ttf")};
        const fs::path outDir = argv[1];
        for (const Output& o : DrawAll(fonts)) {
            std::visit([&](const auto& image) { WriteFile(outDir / o.file, EncodeBmp(image)); }, o.image);
            if (argc == 4) {
                fs::path png = fs::path(argv[3]) / o.file;
                png.replace_extension(".png");
                std::visit([&](const auto& image) { WritePreview(image, png); }, o.image);
            }
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "lorvic-artwork: %s\n", e.what());
        return 1;
    }
    return 0;
}
