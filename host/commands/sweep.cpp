// gaugebench sweep FILE GAUGE TOKEN FROM TO [--frames N] -o out.gif
// An animation of one gauge across a range of one variable: each frame sets the value and
// lets the needle settle, then draws the gauge as `render` does.
#include "shared.h"
#include "commands.h"
#include "coverage_report.h"
#include "gaugebench/gif_writer.h"
#include "gaugebench/output_file.h"

#include <CLI/CLI.hpp>
#include <cairo.h>

#include <cmath>
#include <optional>
#include <cstring>
#include <functional>
#include <iostream>

namespace gaugebench::commands {

namespace {

// The gauge over a solid background (and the scale the panel prints beneath it), as packed RGB.
RgbFrame flatten(cairo_surface_t* gauge, uint32_t background, const PanelBench::Gauge& g)
{
    // The frame takes its size from the rendered surface, not from the panel, so the underlay has
    // to be scaled to match it below.
    const int w = cairo_image_surface_get_width(gauge), h = cairo_image_surface_get_height(gauge);
    cairo_surface_t* flat = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
    cairo_t* cr = cairo_create(flat);
    // The colour is read as 0xRRGGBB. The default 2b2f33 gives red 0x2b = 43, so 43 / 255.0 is
    // about 0.169 on cairo's 0 to 1 scale.
    cairo_set_source_rgb(cr, ((background >> 16) & 0xFF) / 255.0, ((background >> 8) & 0xFF) / 255.0,
                         (background & 0xFF) / 255.0);
    cairo_paint(cr);
    if (g.underlay) {
        cairo_save(cr);
        // The underlay is drawn in the units of g.pixels. If the surface is 200 wide and
        // g.pixels.x is 100, the factor is 2.0. The save and restore around it keep this scale off
        // the gauge, which is painted 1:1 afterwards.
        cairo_scale(cr, double(w) / g.pixels.x, double(h) / g.pixels.y);
        cairo_set_source_surface(cr, g.underlay.get(), 0, 0);
        cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
        cairo_paint(cr);
        cairo_restore(cr);
    }
    // Painted last with cairo's default "over" operator, so wherever the gauge is transparent the
    // underlay or the background shows through.
    cairo_set_source_surface(cr, gauge, 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
    // Cairo may still hold pending drawing. It has to be flushed before the pixel memory is read
    // directly.
    cairo_surface_flush(flat);
    RgbFrame f{w, h, std::vector<uint8_t>(size_t(w) * h * 3)};
    const unsigned char* data = cairo_image_surface_get_data(flat);
    const int stride = cairo_image_surface_get_stride(flat);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // RGB24 keeps each pixel as a 32-bit number in native byte order with the top byte
            // unused, so the shifts below give red, green and blue on any machine. Rows start at
            // multiples of the stride, which can be larger than 4 * w.
            uint32_t px;
            std::memcpy(&px, data + size_t(y) * stride + size_t(x) * 4, 4);
            // The output has no row padding. With w = 100, the pixel at x = 2, y = 1 starts at
            // byte (100 + 2) * 3 = 306.
            uint8_t* o = &f.rgb[(size_t(y) * w + x) * 3];
            o[0] = (px >> 16) & 0xFF;
            o[1] = (px >> 8) & 0xFF;
            o[2] = px & 0xFF;
        }
    // This frees the memory behind data, so it must come after the copy loop.
    cairo_surface_destroy(flat);
    return f;
}

}  // namespace

// Only registers the options and the callback. The sweep itself runs later, when CLI11 has parsed
// the command line and calls back.
void addSweepCommand(CLI::App& app)
{
    struct Args {
        std::string file, gauge, token, out, gauDir, variables, background = "#2b2f33";
        double from = 0, to = 0;
        int frames = 36;
        int delayMs = 80;
        bool progress = false;
        std::vector<std::string> sets;
        CoverageOptions coverage;
    };
    // CLI11 keeps references to these fields and fills them after this function has returned. The
    // callback's copy of the shared pointer keeps them alive until then.
    auto args = std::make_shared<Args>();
    CLI::App* cmd = app.add_subcommand("sweep", "Animate a gauge across a range of one variable (GIF)");
    cmd->add_option("FILE", args->file, "Module file (.gau) or panel file (.toml)")->required();
    cmd->add_option("GAUGE", args->gauge, "Gauge name (or its id in the panel file)")->required();
    cmd->add_option("TOKEN", args->token, "Variable to sweep: a token number or name (airspeed, throttle ...)")->required();
    cmd->add_option("FROM", args->from, "First value")->required();
    cmd->add_option("TO", args->to, "Last value")->required();
    // The lower bound of 2 matters: the frame loop divides by frames - 1.
    cmd->add_option("--frames", args->frames, "Number of frames")->check(CLI::Range(2, 1000));
    cmd->add_option("--delay", args->delayMs, "Milliseconds per frame")->check(CLI::Range(10, 10000));
    cmd->add_option("--background", args->background, "Colour behind the gauge, RRGGBB or #RRGGBB");
    cmd->add_option("--set", args->sets, "Other variables, TOKEN=VALUE (repeatable)");
    cmd->add_option("--gau-dir", args->gauDir, "Folder for a panel file's module files");
    addVariablesOption(cmd, args->variables);
    cmd->add_option("-o,--output", args->out, "Output GIF ('-': standard output)")->required();
    cmd->add_flag("--progress", args->progress, "Show progress on stderr even when it is not a terminal");
    addCoverageOptions(cmd, args->coverage);
    addSymbolsOption(cmd);
    // The order here is deliberate: the plain options are checked first, then the files, then the
    // token and the --set values, and only then is anything drawn. The code after each fail()
    // relies on it not returning, as it goes on to use the value that was just tested.
    cmd->callback([args] {
        const std::string name = "sweep";
        const std::optional<double> minimum = minimumCoverage(name, args->coverage);
        // Number parsing can accept "nan" and "inf". Either would spoil the interpolation of the
        // frame values.
        if (!std::isfinite(args->from) || !std::isfinite(args->to))
            fail(name, "FROM and TO must be finite numbers");
        auto background = parseColour(args->background);
        if (!background)
            fail(name, "--background must be a colour like 2b2f33 or #2b2f33, got '" + args->background + "'");
        const PanelPaths paths = panelPaths(args->gauDir, args->variables);
        // Inputs and outputs are registered before the module or panel is opened. The check runs a
        // second time further down, because the files a panel brings with it are known only once
        // it has been opened.
        CommandFiles files;
        files.readsGiven(args->variables);
        files.writes(args->out, "-o");
        files.writes(args->coverage.file, "--coverage");
        if (std::filesystem::path(args->file).extension() != ".toml") files.readsModule(args->file);
        files.check(name);
        checkModuleHasGauge(name, args->file, args->gauge);
        auto panel = openPanelArgument(args->file, paths, {args->gauge});
        if (!panel)
            fail(name, errorText(panel.error()));
        files.readsPanel(*panel);
        files.check(name);
        std::optional<CoverageOutput> coverage;
        if (args->coverage.on()) {
            auto begun = CoverageOutput::begin(args->coverage);
            if (!begun) fail(name, begun.error());
            coverage.emplace(std::move(*begun));
        }
        // The name is looked up in the opened panel's own table, so names that a panel file adds
        // work here too. This must happen before the panel is moved from.
        auto token = panel->tokens.parse(args->token);
        if (!token)
            fail(name, makeError(ErrorKind::Usage, unknownTokenMessage(panel->tokens, args->token)));
        addAssignments(name, *panel, args->sets);
        // The --set values are already in the panel at this point. Both passes open their bench
        // from this one constant source, so they start with the same assignments.
        const Panel source = std::move(*panel);
        // The frames are drawn twice, each time from a freshly opened panel, so that both
        // passes see the same frames: the first counts their colours for the palette, the
        // second writes each one as it is drawn. Only one frame is held at a time.
        const bool whole = source.tokens.profile().isInteger(*token);
        // Filled in by drawFrames. The first pass must have run before GifWriter::open reads the
        // size, and the last line printed uses all three.
        int width = 0, height = 0;
        std::string tokenName;
        // Coverage counts the second pass: one sweep's worth of module code.
        CoverageTotals totals;
        // Runs one complete pass: opens a bench, steps the variable through its range and hands
        // each flattened frame to use. The frame is gone after that call, so use has to take what
        // it needs at once. Only a pass with counted set records coverage.
        const auto drawFrames = [&](const char* what, const std::function<void(const RgbFrame&)>& use, bool counted) {
            BenchOptions options = benchOptions();
            options.coverage = counted && args->coverage.on();
            auto bench = PanelBench::open(source, options);
            if (!bench)
                fail(name, errorText(bench.error()));
            PanelBench& b = **bench;
            if (!b.gauge(args->gauge))
                fail(name, makeError(ErrorKind::Usage, "no gauge '" + args->gauge + "' in " + args->file +
                                                           gaugeSuggestion(b.panel(), args->gauge)));
            tokenName = b.panel().tokens.describe(*token);
            Progress progress(what, args->frames, args->progress);
            for (int i = 0; i < args->frames; ++i) {
                // Both ends are included. From 0 to 70 in 36 frames the step is 70 / 35 = 2, so
                // frame 0 shows 0 and frame 35 shows 70. A FROM above TO simply runs downwards.
                double v = args->from + (args->to - args->from) * i / (args->frames - 1);
                // A whole-number variable can repeat over several frames. From 0 to 5 in 36 frames
                // the step is 1/7, so frames 0 to 3 round to 0 and frame 4 (0.57) is the first to
                // show 1.
                if (whole)
                    v = std::round(v);
                if (auto r = b.set(*token, v); !r)
                    fail(name, errorText(r.error()));
                // One bench serves the whole pass, so the value has to be set and the gauge
                // settled before each drawing. Swapping these steps would draw the frame for the
                // previous value.
                if (auto r = b.settle(); !r)
                    fail(name, errorText(r.error()));
                auto s = b.renderGauge(args->gauge);
                if (!s)
                    fail(name, errorText(s.error()));
                // The frame holds its own copy of the pixels, so the surface can be destroyed
                // straight after. This function owns that surface and must free it for every
                // frame.
                const RgbFrame frame = flatten(*s, *background, *b.gauge(args->gauge));
                cairo_surface_destroy(*s);
                width = frame.width;
                height = frame.height;
                use(frame);
                progress.step(i + 1);
            }
            // Read once after the last frame, while the bench and its modules are still open. It
            // covers each module file the bench lists, and the totals add them up.
            if (options.coverage)
                for (const auto& m : b.moduleFiles()) {
                    auto t = appendCoverage(coverage->records(), "sweep_" + args->gauge, m.path, *m.module);
                    if (!t)
                        fail(name, errorText(t.error()));
                    totals.add(*t);
                }
        };
        // First pass: nothing is written, the frames only feed the palette. It has to be reduced
        // before the writer is opened, since the writer is given the finished palette.
        GifPalette palette;
        drawFrames("sweep: colours of frame", [&](const RgbFrame& f) { palette.add(f); }, false);
        if (auto r = palette.reduce(); !r)
            fail(name, errorText(r.error()));
        // GIF counts delays in hundredths of a second, so 80 ms becomes 8. The division drops the
        // remainder: 85 ms also becomes 8.
        auto gif = GifWriter::open(args->out, width, height, palette, std::max(1, args->delayMs / 10));
        if (!gif)
            fail(name, errorText(gif.error()));
        drawFrames("sweep: frame", [&](const RgbFrame& f) {
            if (auto r = (*gif)->add(f); !r)
                fail(name, errorText(r.error()));
        }, true);
        // Closed before the coverage is committed, so an error in finishing the GIF ends the
        // command with the coverage still uncommitted.
        if (auto r = (*gif)->close(); !r)
            fail(name, errorText(r.error()));
        if (coverage)
            if (auto r = coverage->commit(); !r)
                fail(name, r.error());
        // With the animation on standard output, the line about it goes to stderr.
        (isStandardOutput(args->out) ? std::cerr : std::cout) << printable(args->out) << ": " << args->frames << " frames, " << width << " x " << height << ", " << printable(tokenName)
                  << " from " << args->from << " to " << args->to << std::endl;
        if (args->coverage.on()) {
            std::cout << describeCoverage(totals, args->coverage.file) << std::endl;
            // Comes last, so a sweep that misses the minimum still leaves its GIF and its coverage
            // records in place.
            checkMinimumCoverage(name, totals, minimum);
        }
    });
}

}  // namespace gaugebench::commands
