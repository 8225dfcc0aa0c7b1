// gaugebench render FILE GAUGE [--set TOKEN=VALUE ...] [--fail KEY ...] -o out.png
#include <cairo.h>

#include "commands.h"
#include "gaugebench/printed_scale.h"
#include "shared.h"
#include "recording_options.h"
#include "gaugebench/replay.h"
#include "gaugebench/output_file.h"
#include "gaugebench/suggest.h"

#include <algorithm>

namespace gaugebench::commands {

// Draws one gauge of a module to a PNG, in one pass inside the command's callback. Arguments and
// the files to be read and written are checked first; only then is the module loaded and a session
// opened on the gauge with the given values and failures. The session settles, is drawn once to a
// cairo surface, and that surface is written out. The recorder, when asked for, is handed to the
// session and must outlive the module. Errors leave through `fail`, which does not return, so the
// lines after each check use the result without testing it again.
void addRenderCommand(CLI::App& app)
{
    struct Options {
        std::string file, gauge, out, background, variables;
        std::vector<std::string> sets, fails;
        bool native = false;
        bool noScale = false;
        int updates = 1000;
        RecordArgs record;
    };
    // Shared with the callback, which CLI11 runs after this function has returned; the options are
    // bound to these fields by reference.
    auto opt = std::make_shared<Options>();
    CLI::App* cmd = app.add_subcommand(
        "render", "Draw one gauge to a PNG after settling its needle or icon on the given host values");
    cmd->add_option("FILE", opt->file, "Module file (.gau)")->required();
    cmd->add_option("GAUGE", opt->gauge, "Gauge name, e.g. knots")->required();
    cmd->add_option("--set", opt->sets,
                    "Host variable TOKEN=VALUE by name or number (repeatable); an integer token takes a whole number")
        ->take_all();
    cmd->add_option("--fail", opt->fails, "Failure KEY in force while drawing (repeatable)")->take_all();
    cmd->add_option("-o,--output", opt->out, "Output PNG file ('-': standard output)")->required();
    addVariablesOption(cmd, opt->variables);
    cmd->add_flag("--native-size", opt->native, "Draw at gauge pixels instead of the gauge's default size");
    cmd->add_option("--background", opt->background,
                    "Fill colour behind the gauge as RRGGBB or #RRGGBB (default: transparent)");
    cmd->add_option("--max-updates", opt->updates, "Most updates spent settling the needle")->check(CLI::Range(1, 100000));
    cmd->add_flag("--no-scale", opt->noScale,
                  "Leave out the scale the built-in panel prints beneath the gauge (knots), drawn by default");

    addRecordOptions(cmd, opt->record, false);
    addSymbolsOption(cmd);
    cmd->callback([opt] {
        const std::string name = "render";
        RenderOptions ro;
        ro.nativeSize = opt->native;
        if (!opt->background.empty()) {
            // An empty string means no option was given and leaves the background unset, so only a
            // non-empty text that does not parse is an error.
            ro.backgroundRgb = parseColour(opt->background);
            if (!ro.backgroundRgb)
                fail(name, makeError(ErrorKind::Usage, "--background must be a colour like 2b2f33 or #2b2f33, got '" +
                                                           opt->background + "'"));
        }
        // The module, the variables file, the PNG and the recording are declared together before
        // the check, so that an output can be held against the inputs and the other output before
        // anything is loaded or written.
        CommandFiles files;
        files.readsModule(opt->file);
        files.readsGiven(opt->variables);
        files.writes(opt->out, "-o");
        checkRecordOutputs(opt->record, files);
        files.check(name);
        // The token names are needed to parse --set, and their profile is given to the loader
        // below, so names on the command line and the module's host agree.
        const TokenNames names = moduleTokenNames(name, opt->file, opt->variables);
        std::vector<PanelVariable> sets;
        for (const auto& s : opt->sets) {
            auto a = parseAssignment(names, s);
            if (!a) fail(name, a.error());
            sets.push_back(*a);
        }
        std::vector<uint32_t> fails;
        for (const auto& f : opt->fails) {
            auto k = parseNumber(f);
            if (!k) fail(name, makeError(ErrorKind::Usage, "bad --fail '" + f + "': expected a failure key"));
            fails.push_back(*k);
        }

        LoadOptions lo;
        lo.profile = std::make_shared<HostProfile>(names.profile());
        // Made before the module, which tells it of its calls until it is unloaded.
        std::unique_ptr<record::SessionRecorder> recorder;
        if (opt->record.on()) {
            record::Header h = recordingHeader(name, "module", opt->file, "", opt->variables, {opt->file}, {});
            h.gauge = opt->gauge;
            h.noScale = opt->noScale;
            h.nativeSize = opt->native;
            h.background = opt->background;
            recorder = std::make_unique<record::SessionRecorder>(std::move(h));
        }
        auto mod = loadModuleOrFail(name, opt->file, lo);
        record::ModuleSession session(*mod, opt->gauge, recorder.get());
        // Values and failures go in before the session opens, so the gauge already has them when
        // it starts.
        for (const auto& v : sets) session.set(v.token, v.value);
        for (uint32_t k : fails) session.failure(k, true);
        auto check = [&](const Result<void>& r) {
            if (!r) fail(name, prefixed(opt->file + ": ", r.error()));
        };
        if (auto opened = session.open(); !opened) {
            std::vector<std::string> gauges;
            if (auto all = mod->gauges())
                for (const auto& g : *all) gauges.push_back(g.name);
            // A near name is suggested only when the gauge is not in the module's list; a gauge
            // that exists but fails to open keeps its own error.
            const bool named = std::find(gauges.begin(), gauges.end(), opt->gauge) != gauges.end();
            Error e = prefixed(opt->file, opened.error());
            if (!named) e.message += didYouMean(opt->gauge, gauges);
            fail(name, e);
        }
        if (auto r = session.settle(opt->updates); !r) check(r.error());
        else reportOddReadings(name, *mod, opt->gauge, *r);
        const auto scale = opt->noScale ? std::nullopt : builtInScale(opt->file, opt->gauge);
        // With a printed scale, as the panel shows it: the background, the scale, the gauge over both.
        auto drawn = session.picture(ro, scale);
        if (!drawn) check(drawn.error());
        if (recorder) writeRecording(name, opt->record, *recorder);
        auto written = writePngFile(*drawn, opt->out);
        // The surface is this function's to release, and is released before the write's result is
        // looked at, so a failed write does not leak it.
        cairo_surface_destroy(*drawn);
        if (!written) fail(name, written.error());
        // Closing comes last, so a gauge that fails to close is reported with the PNG already
        // written.
        check(mod->close(opt->gauge));
    });
}

}  // namespace gaugebench::commands
