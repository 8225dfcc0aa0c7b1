// Tables 4 and 5: a full panel frame against bare cairo compositing of the same layers, the
// whole-panel PNG, and panel frames at 1 to 200 gauges on a small and a large panel.
#include "benchmarks.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "gaugebench/golden.h"

namespace benchmarks {

// Bare compositing: the same layers as the panel frame (each gauge's background and its
// needle turned to the same angle, or its icon), from cairo surfaces prepared once, painted
// straight onto the panel.
struct Layer {
    // Owned by the caller of layersOf, which destroys it after the last timed call. Copies of a
    // Layer share the pointer, so it must be destroyed through one of them only.
    cairo_surface_t* image = nullptr;
    double x = 0, y = 0;            // top-left (static, icon) or turning point (needle), gauge pixels
    bool needle = false;
    double pivotX = 0, pivotY = 0;
    double angle = 0;
};
// Position on the panel in panel pixels, and the factors that take the gauge's own pixels to its
// size on the panel.
struct PlacedGauge {
    double x = 0, y = 0, sx = 1, sy = 1;
    // Borrowed from the bench, so the bench must outlive these gauges and nobody here destroys it.
    cairo_surface_t* underlay = nullptr;   // the printed scale at panel size (the bench's)
    std::vector<Layer> layers;
};

// A new surface with the pixels of `s`, written one by one as a bitmap conversion does.
cairo_surface_t* copyOf(cairo_surface_t* s)
{
    int w = cairo_image_surface_get_width(s), h = cairo_image_surface_get_height(s);
    cairo_surface_t* out = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    // The pixels are read straight from memory below, so any drawing cairo still holds back for
    // the source must land there first.
    cairo_surface_flush(s);
    const unsigned char* from = cairo_image_surface_get_data(s);
    unsigned char* to = cairo_image_surface_get_data(out);
    // A stride is in bytes and may be larger than 4 * w, and the two surfaces may differ in it.
    // Rows are therefore found from byte pointers, and only then read as 32-bit pixels.
    int fs = cairo_image_surface_get_stride(s), ts = cairo_image_surface_get_stride(out);
    for (int y = 0; y < h; ++y) {
        auto* src = reinterpret_cast<const uint32_t*>(from + static_cast<ptrdiff_t>(fs) * y);
        auto* dst = reinterpret_cast<uint32_t*>(to + static_cast<ptrdiff_t>(ts) * y);
        // A pixel of 0 stays fully transparent and any other becomes opaque: 0x00102030 turns into
        // 0xFF102030.
        for (int x = 0; x < w; ++x) dst[x] = src[x] == 0 ? 0u : (0xFF000000u | src[x]);
    }
    // Tells cairo that the pixels changed behind its back, so that it does not draw from an older
    // state of the surface.
    cairo_surface_mark_dirty(out);
    return out;
}

// Takes a snapshot of the gauges' states: angles and icons are fixed at the time of the call, and
// later updates of the bench do not move these layers. The tables therefore settle the bench
// first, so that both sides draw settled needles.
std::vector<PlacedGauge> layersOf(const gaugebench::PanelBench& bench)
{
    std::vector<PlacedGauge> out;
    for (const auto& g : bench.gauges()) {
        PlacedGauge p;
        p.x = g.placed.x;
        p.y = g.placed.y;
        // For example, a gauge 200 pixels wide in its own image and 100 wide on the panel gets
        // 0.5. The axes are separate, so a stretched gauge is composited stretched as well.
        p.sx = double(g.width) / g.pixels.x;
        p.sy = double(g.height) / g.pixels.y;
        p.underlay = g.underlayOnPanel.get();
        auto view = need(g.module->gauge(g.placed.gauge), g.placed.gauge);
        const ElementView* root = view.root();
        for (const auto& e : view.elements) {
            Layer l;
            uint32_t id = e.resource;
            // The root is recognised by its address, which works because e is a reference into
            // view.elements. With a copy in the loop no element would match.
            bool isRoot = &e == root;
            // An icon's pictures have consecutive resource numbers from the element's own:
            // resource 10 with icon index 2 loads bitmap 12. Without an index yet, the first
            // picture is used.
            if (e.kind == ElementKind::Icon) id += static_cast<uint32_t>(g.state.icon.value_or(0));
            l.image = bitmapSurface(need(g.module->bitmap(id), "bitmap"), (e.imageFlags & 1) != 0);
            if (isRoot) {
                l.x = e.position.x - e.pivot.x;
                l.y = e.position.y - e.pivot.y;
            } else {
                // Other elements are placed relative to the root's top-left corner. With that
                // corner at (0, 0), an icon at (40, 50) with pivot (5, 5) has its top-left at (35,
                // 45), while a needle keeps (40, 50), the point it turns about, and applies its
                // pivot when drawn.
                double ox = root->position.x - root->pivot.x, oy = root->position.y - root->pivot.y;
                l.needle = e.kind == ElementKind::Needle;
                l.x = ox + e.position.x - (l.needle ? 0 : e.pivot.x);
                l.y = oy + e.position.y - (l.needle ? 0 : e.pivot.y);
                l.pivotX = e.pivot.x;
                l.pivotY = e.pivot.y;
                // 90 is the angle at which compositeBare applies no rotation, so a needle without
                // an angle is drawn as its bitmap lies.
                l.angle = g.state.angle.value_or(90.0);
            }
            p.layers.push_back(l);
        }
        out.push_back(std::move(p));
    }
    return out;
}

// `convert`: turn each layer's bitmap into a cairo surface again in every frame, as a
// drawing path without a surface cache does (the layer's own surface is the source).
// The panel surface is made once by the caller and painted over in every frame: making it
// is not compositing.
void compositeBare(cairo_surface_t* panel, const std::vector<PlacedGauge>& gauges, bool convert = false)
{
    cairo_t* cr = cairo_create(panel);
    // An opaque fill over the whole surface, so nothing of the previous frame shows through
    // although the surface is reused.
    cairo_set_source_rgb(cr, 0x2b / 255.0, 0x2f / 255.0, 0x33 / 255.0);
    cairo_paint(cr);
    for (const auto& g : gauges) {
        cairo_save(cr);
        cairo_translate(cr, g.x, g.y);
        // Painted before the scale below, because the underlay already has its panel size; after
        // it, it would be resized a second time.
        if (g.underlay) {
            cairo_set_source_surface(cr, g.underlay, 0, 0);
            cairo_paint(cr);
        }
        cairo_scale(cr, g.sx, g.sy);
        for (const auto& layer : g.layers) {
            // Works on a copy, so that converting can swap the image without losing the caller's
            // surface, which the next frame needs again.
            Layer l = layer;
            if (convert) l.image = copyOf(layer.image);
            cairo_save(cr);
            if (l.needle) {
                // The halves aim at pixel centres. With pivot (10, 4), the centre of that image
                // pixel is (10.5, 4.5), and the offset below brings it exactly onto the turning
                // point. At angle 90 the halves cancel out and the image's top-left is simply the
                // turning point less the pivot.
                cairo_translate(cr, l.x + 0.5, l.y + 0.5);
                // Cairo's y axis points down, so a larger angle turns clockwise on screen: 180
                // gives a quarter turn from the bitmap's own position.
                cairo_rotate(cr, (l.angle - 90.0) * M_PI / 180.0);
                cairo_set_source_surface(cr, l.image, -l.pivotX - 0.5, -l.pivotY - 0.5);
                // The filter belongs to the pattern that setting the source has just created, so
                // it has to be set after the source, and again for each layer.
                cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_BILINEAR);
            } else {
                cairo_set_source_surface(cr, l.image, l.x, l.y);
                cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
            }
            cairo_paint(cr);
            cairo_restore(cr);
            // Releases the copy made for this layer in this frame. Without it, every converting
            // call would leak one surface per layer, over all the rounds.
            if (convert) cairo_surface_destroy(l.image);
        }
        cairo_restore(cr);
    }
    cairo_destroy(cr);
}

// Synthetic panels: the jet panel's six gauges repeated `count` times over a panel of the
// given size, in a grid that wraps (gauges may overlap on a small panel).
gaugebench::Panel syntheticPanel(int count, int width, int height)
{
    gaugebench::PanelPaths paths{std::nullopt, GAU_DIR};
    auto jet = need(gaugebench::loadPanel(PANEL_FILE, paths), PANEL_FILE);
    // The copy keeps the jet panel's other settings. The original is still needed as the supply of
    // gauges, since the copy's own list is emptied.
    auto out = jet;
    out.width = width;
    out.height = height;
    out.gauges.clear();
    // An 800 x 540 panel has 3 columns and 2 rows, so the seventh gauge falls on the first one's
    // cell. A 4800 x 2400 panel has 20 by 10, which gives 200 gauges one cell each. The max keeps
    // a panel smaller than a cell from a modulo by zero.
    const int cell = 230, cols = std::max(1, width / cell), rows = std::max(1, height / cell);
    for (int i = 0; i < count; ++i) {
        auto g = jet.gauges[size_t(i) % jet.gauges.size()];
        // The index keeps ids distinct when the same jet gauge comes round again.
        g.id += "-" + std::to_string(i);
        g.x = (i % cols) * cell;
        // On the 3 by 2 grid, i = 7 gives column 1 and row 2 % 2 = 0, hence (230, 0).
        g.y = ((i / cols) % rows) * cell;
        out.gauges.push_back(std::move(g));
    }
    return out;
}

void printPanelTable()
{
    std::printf("Panel frames (update + draw) against bare compositing of the same layers\n");
    std::printf("  %-22s %7s %11s %11s %7s %6s  %-7s %12s\n", "panel", "gauges", "frame us", "bare us", "ratio", "target",
                "", "us per gauge");
    for (auto [w, h] : {std::pair{800, 540}, std::pair{4800, 2400}}) {
        double perGauge10 = 0, perGauge200 = 0;
        for (int count : {1, 10, 50, 200}) {
            auto bench = need(gaugebench::PanelBench::open(syntheticPanel(count, w, h)), "open a panel");
            // Must come before layersOf, which copies the needle angles as they are at that
            // moment.
            need(bench->settle(), "settle");
            auto layers = layersOf(*bench);
            cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
            Timed frameT{"frame", [&] {
                             need(bench->update(), "update");
                             // Each render hands over a surface that has to be released, so its
                             // release is part of the frame's time. The bare side paints over one
                             // surface made outside the timing.
                             cairo_surface_destroy(need(bench->renderPanel(), "render the panel"));
                         }};
            Timed bareT{"bare", [&] { compositeBare(surface, layers); }};
            measureTogether({&frameT, &bareT}, 0.05, 9, 8);
            cairo_surface_destroy(surface);
            // Only the layers' images are released here; the underlays belong to the bench, which
            // frees them itself.
            for (auto& g : layers)
                for (auto& l : g.layers) cairo_surface_destroy(l.image);
            const double f = frameT.median(), b = bareT.median();
            if (count == 10) perGauge10 = f / count;
            if (count == 200) perGauge200 = f / count;
            char label[32];
            std::snprintf(label, sizeof label, "%d x %d", w, h);
            std::printf("  %-22s %7d %11.1f %11.1f %6.2fx %6s  %-7s %12.1f\n", label, count, f, b, f / b, "1.25x",
                        verdict(f / b <= 1.25), f / count);
        }
        char label[96];
        std::snprintf(label, sizeof label, "  per-gauge cost at 200 / at 10 (%d x %d)", w, h);
        // Shows whether cost grows faster than the number of gauges: 500 us for 10 gauges is 50
        // each, 12000 us for 200 is 60 each, and the ratio of 1.2 meets the target.
        const double r = perGauge200 / perGauge10;
        std::printf("  %-52s %9.2fx  target <= 1.5x  %s\n", label, r, verdict(r <= 1.5));
    }
    std::printf("\n");
}

// A golden comparison as `run` makes it, for each of the shipped goldens (tests/cli/golden):
// the picture drawn (here: the golden's own pixels on a drawn ARGB32 surface, so that each
// holds) against its PNG, read, decoded and compared pixel by pixel. The floor is the part no
// comparison can do without: reading and decoding the golden.
void printGoldenRows()
{
    namespace fs = std::filesystem;
    // Two levels up from the panel file: for root/dir/panel.toml this is root, under which the
    // goldens' directory is looked up.
    const fs::path source = fs::path(PANEL_FILE).parent_path().parent_path();
    // The process id keeps two runs at the same time apart. Whatever an earlier process with the
    // same id left behind is removed before the directory is made.
    const fs::path work = fs::temp_directory_path() / ("gauge-benchmarks-goldens-" + std::to_string(::getpid()));
    fs::remove_all(work);
    fs::create_directories(work);
    struct Golden {
        fs::path file;
        cairo_surface_t* picture = nullptr;
    };
    std::vector<Golden> goldens;
    for (const auto& f : fs::directory_iterator(source / "tests/cli/golden")) {
        if (f.path().extension() != ".png") continue;
        Golden g{work / f.path().filename()};
        fs::copy_file(f.path(), g.file);
        cairo_surface_t* decoded = cairo_image_surface_create_from_png(g.file.c_str());
        const int w = cairo_image_surface_get_width(decoded), h = cairo_image_surface_get_height(decoded);
        // Cairo's PNG reader may return another format, such as RGB24 for a picture without alpha.
        // Painting onto a new, transparent ARGB32 surface keeps the picture and settles the
        // format.
        g.picture = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
        cairo_t* cr = cairo_create(g.picture);
        cairo_set_source_surface(cr, decoded, 0, 0);
        cairo_paint(cr);
        cairo_destroy(cr);
        cairo_surface_destroy(decoded);
        goldens.push_back(g);
    }
    // Directory iteration has no defined order; sorting makes the pictures come up in the same
    // sequence in every run.
    std::sort(goldens.begin(), goldens.end(), [](const Golden& a, const Golden& b) { return a.file < b.file; });
    // Besides being useless, an empty list would divide by zero below, in the modulo that picks a
    // golden and in the mean pixel count.
    if (goldens.empty()) die("no golden in " + (source / "tests/cli/golden").string());

    // Both timers advance the same counter, so each continues through the list where the other
    // stopped, and a batch averages over different pictures.
    size_t next = 0, pixels = 0;
    bool allHeld = true;
    for (const auto& g : goldens)
        pixels += size_t(cairo_image_surface_get_width(g.picture)) * cairo_image_surface_get_height(g.picture);
    Timed compareT{"golden", [&] {
                       const Golden& g = goldens[next++ % goldens.size()];
                       auto r = need(compareGolden(g.picture, g.file, GoldenRule{}, GoldenMode::Compare), "compare");
                       // Sticks at false after one failure, including one in the calls that size
                       // the batches, and then the row is reported as missed whatever its time.
                       allHeld = allHeld && r.holds;
                   }};
    Timed floorT{"decode", [&] {
                     const Golden& g = goldens[next++ % goldens.size()];
                     cairo_surface_destroy(cairo_image_surface_create_from_png(g.file.c_str()));
                 }};
    const int rounds = measureTogether({&compareT, &floorT}, 0.05, 15, 20);
    const auto spread = [](const Timed& t) {
        // Rounds are in microseconds, hence the division. Dereferencing is valid because
        // measureTogether makes at least three of the 15 rounds asked for, so the vector is not
        // empty.
        return std::pair{*std::min_element(t.rounds.begin(), t.rounds.end()) / 1000,
                         *std::max_element(t.rounds.begin(), t.rounds.end()) / 1000};
    };
    const double ms = compareT.median() / 1000;
    const auto [low, high] = spread(compareT);
    const auto [floorLow, floorHigh] = spread(floorT);
    std::printf("Golden comparison (thread CPU time, median of %d interleaved rounds, ms per image; spread min-max)\n",
                rounds);
    char label[96];
    std::snprintf(label, sizeof label, "drawn gauge against its golden (%zu goldens, %zu px each)", goldens.size(),
                  pixels / goldens.size());
    std::printf("  %-60s %6.3f ms  %.3f-%.3f  target <= 1 ms  %s\n", label, ms, low, high,
                verdict(ms <= 1.0 && allHeld));
    if (!allHeld) std::printf("  (a golden did not hold for its own pixels)\n");
    std::printf("  %-60s %6.3f ms  %.3f-%.3f\n", "  floor: reading and decoding the golden (cairo's PNG reader)",
                floorT.median() / 1000, floorLow, floorHigh);
    std::printf("\n");
    for (auto& g : goldens) cairo_surface_destroy(g.picture);
    fs::remove_all(work);
}

void printTimeTable(Modules& mods)
{

    gaugebench::PanelPaths paths{std::nullopt, GAU_DIR};
    auto panel = need(gaugebench::loadPanel(PANEL_FILE, paths), PANEL_FILE);
    auto bench = need(gaugebench::PanelBench::open(std::move(panel)), "open the panel");
    need(bench->settle(), "settle the panel");

    auto layers = layersOf(*bench);
    size_t layerCount = 0;
    for (const auto& g : layers) layerCount += g.layers.size();
    cairo_surface_t* bareSurface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, bench->panelWidth(), bench->panelHeight());

    Module& lorvic = *mods.lorvic;
    // The timed knots update works on a fixed reading, the same 250.0 that the call table gives
    // this gauge.
    lorvic.variables().set(61, 250.0);
    auto knots = need(lorvic.gauge("knots"), "knots");
    const ElementView& needle = callbackElement(knots);

    // A full frame as the host makes it: one update of every gauge, then the panel drawn.
    Timed frameT{"frame", [&] {
                     need(bench->update(), "update");
                     cairo_surface_t* s = need(bench->renderPanel(), "render the panel");
                     cairo_surface_destroy(s);
                 }};
    Timed bareT{"bare", [&] { compositeBare(bareSurface, layers); }};
    Timed convertT{"bare, converting", [&] { compositeBare(bareSurface, layers, true); }};
    // Parts of the frame, to see where it goes.
    Timed updateT{"update", [&] { need(bench->update(), "update"); }};
    // Update and draw are timed in batches of their own, so their medians need not add up exactly
    // to the frame's.
    Timed drawT{"draw", [&] {
                    cairo_surface_t* s = need(bench->renderPanel(), "render the panel");
                    cairo_surface_destroy(s);
                }};
    Timed gaugeT{"gauge update", [&] {
                     need(lorvic.update("knots"), "update knots");
                     // Clearing in every call keeps log entries from piling up over a batch; its
                     // cost counts as part of the gauge update.
                     lorvic.clearServiceLog();
                 }};
    // The whole panel as a PNG, as /api/panel.png serves it: drawn, then encoded.
    size_t pngBytes = 0, cairoPngBytes = 0;
    Timed pngT{"panel png", [&] {
                   cairo_surface_t* s = need(bench->renderPanel(), "render the panel");
                   pngBytes = need(gaugebench::encodePng(s), "encode").size();
                   cairo_surface_destroy(s);
               }};
    // cairo's own PNG writer (zlib's default level, every filter tried) on the same frame.
    Timed cairoPngT{"cairo png", [&] {
                        cairo_surface_t* s = need(bench->renderPanel(), "render the panel");
                        std::string out;
                        // Cairo delivers the file in pieces. The lambda captures nothing, so that
                        // it can serve as a C callback, and reaches the string through the closure
                        // pointer.
                        cairo_surface_write_to_png_stream(
                            s,
                            [](void* c, const unsigned char* d, unsigned n) {
                                static_cast<std::string*>(c)->append(reinterpret_cast<const char*>(d), n);
                                return CAIRO_STATUS_SUCCESS;
                            },
                            &out);
                        cairoPngBytes = out.size();
                        cairo_surface_destroy(s);
                    }};
    // Eight timers of about 0.05 s each make a round of some 0.4 s of CPU time, so the default 15
    // rounds take around 6 s after the batches are sized.
    int rounds = measureTogether({&frameT, &bareT, &convertT, &updateT, &drawT, &gaugeT, &pngT, &cairoPngT});
    // Only now, since the two bare timers draw from these images in every call.
    for (auto& g : layers)
        for (auto& l : g.layers) cairo_surface_destroy(l.image);
    cairo_surface_destroy(bareSurface);

    const double frame = frameT.median(), bareFrame = bareT.median();
    std::printf("Time (thread CPU time, median of %d interleaved rounds, microseconds per call)\n", rounds);
    const double ratio = frame / bareFrame;
    std::printf("  %-52s %10.1f\n", "full panel frame (6 gauges: update + draw)", frame);
    std::printf("  %-52s %10.1f\n", "  of which update of every gauge", updateT.median());
    std::printf("  %-52s %10.1f\n", "  of which drawing the panel", drawT.median());
    char label[96];
    std::snprintf(label, sizeof label, "bare cairo compositing of the same %zu layers", layerCount);
    std::printf("  %-52s %10.1f\n", label, bareFrame);
    std::printf("  %-52s %10.1f\n", "  the same, converting every bitmap in every frame", convertT.median());
    std::printf("  %-52s %9.2fx  target <= 1.25x  %s\n", "frame / bare compositing", ratio, verdict(ratio <= 1.25));
    // The inverse of the median: a frame of 500 us gives 2000 per second.
    std::printf("  %-52s %10.0f\n", "whole-panel frames per second on one core", 1e6 / frame);
    std::printf("  %-52s %10.2f\n", "one gauge update (knots: routine + value path)", gaugeT.median());
    const double pngMs = pngT.median() / 1000;
    std::snprintf(label, sizeof label, "whole-panel PNG, drawn and encoded (%zu bytes)", pngBytes);
    std::printf("  %-52s %7.2f ms  target <= 5 ms  %s\n", label, pngMs, verdict(pngMs <= 5.0));
    std::snprintf(label, sizeof label, "  cairo's PNG writer on the same frame (%zu bytes)", cairoPngBytes);
    std::printf("  %-52s %7.2f ms\n", label, cairoPngT.median() / 1000);
    (void)needle;
    std::printf("\n");
    printGoldenRows();
}

}  // namespace benchmarks
