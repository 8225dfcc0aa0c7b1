// gaugebench run SCENARIO.toml: play a timeline of values, failures and clicks on a panel.
#include "shared.h"
#include "commands.h"
#include "annotations.h"
#include "coverage_report.h"
#include "recording_options.h"
#include "gaugebench/scenario_run.h"

#include <CLI/CLI.hpp>

#include <cmath>
#include <cstdlib>
#include <iostream>
#include <optional>

namespace gaugebench::commands {
namespace {

// The line a message about a file names first ("s.toml:12: ..."), 0 when it names none.
int lineIn(const std::string& message, const std::string& fileName)
{
    // With fileName "s.toml", the message "s.toml:12: bad value" is found at 0, 7 characters are
    // skipped, and atoi reads 12 and stops at the colon. A folder before the name does no harm,
    // since the name is searched for anywhere. Text without digits after the colon also gives 0.
    const size_t at = message.find(fileName + ":");
    if (at == std::string::npos) return 0;
    return std::atoi(message.c_str() + at + fileName.size() + 1);
}

}  // namespace

// The callback loads the scenario, checks every file it may write, then plays it with
// `runScenario`, which calls back for steps, mismatches and the end of the run. Those callbacks
// capture locals by reference, so they are good only while this callback runs. Afterwards the
// order matters: recording and coverage are written first, then a run error is reported, then a
// coverage error, then mismatches, then too little coverage, since each of these ends the command.
void addRunCommand(CLI::App& app)
{
    struct Args {
        std::string scenario, frames, gauDir, variables, annotations;
        CoverageOptions coverage;
        bool mouseAreas = false, progress = false, json = false, updateGolden = false, recordMissing = false;
        std::optional<double> tolerance;
        RecordArgs record;
    };
    auto args = std::make_shared<Args>();
    CLI::App* cmd = app.add_subcommand("run", "Play a scenario: values, failures and clicks on a panel");
    cmd->add_option("SCENARIO", args->scenario, "Scenario file (.toml)")->required();
    cmd->add_option("--frames", args->frames, "Folder for the panel after every step (step-NN.png)");
    cmd->add_option("--gau-dir", args->gauDir, "Folder for the panel's module files");
    addVariablesOption(cmd, args->variables);
    cmd->add_flag("--mouse-areas", args->mouseAreas, "Draw every gauge's mouse areas on the frames");
    cmd->add_flag("--progress", args->progress, "Show progress on stderr even when it is not a terminal");
    cmd->add_option("--tolerance", args->tolerance,
                    "Absolute tolerance of every expect without its own (overrides the scenario's)")
        ->check(CLI::Validator(
            [](std::string& text) {
                // The finite test turns away infinity, which `v >= 0` alone would let through. 0
                // is allowed and asks for an exact match; -0.5 is refused.
                const double v = std::strtod(text.c_str(), nullptr);
                return std::isfinite(v) && v >= 0 ? std::string() : "must be a number from 0 up, not " + text;
            },
            "TOLERANCE"));
    cmd->add_flag("--json", args->json, "Print one JSON document: every step, its readings, mismatches, summary");
    addCoverageOptions(cmd, args->coverage);
    addAnnotationsOption(cmd, args->annotations);
    addSymbolsOption(cmd);
    addRecordOptions(cmd, args->record, true);
    cmd->add_flag("--update-golden", args->updateGolden,
                  "Write every golden image that is missing or differs from what the run draws");
    cmd->add_flag("--record-missing", args->recordMissing,
                  "Write golden images that are missing (a missing golden fails the run without it)");
    cmd->callback([args] {
        const auto style = annotationStyle(args->annotations);
        if (!style)
            fail("run", makeError(ErrorKind::Usage, "--annotations must be github or none, not '" + args->annotations + "'"));
        const std::optional<double> minimum = minimumCoverage("run", args->coverage);
        // Annotations go to stdout, beside the step lines; with --json, to stderr.
        Annotations annotations(*style, args->json ? std::cerr : std::cout);
        const PanelPaths paths = panelPaths(args->gauDir, args->variables);
        auto sc = loadScenario(args->scenario, paths);
        if (!sc) {
            // A mistake in the scenario or its panel file: a usage error (exit 2), at its line.
            const std::string why = errorText(sc.error());
            const std::string name = std::filesystem::path(args->scenario).filename().string();
            annotations.error({args->scenario, lineIn(why, name)}, why);
            annotations.finish();
            Error e = sc.error();
            // An Io error keeps its kind, since a file that cannot be read is not a mistake in
            // what the scenario says.
            if (e.kind != ErrorKind::Io) e.kind = ErrorKind::Usage;
            fail("run", e);
        }
        // With both flags given, --update-golden wins; it writes missing images as well as
        // differing ones.
        const GoldenMode goldenMode = args->updateGolden    ? GoldenMode::Update
                                      : args->recordMissing ? GoldenMode::RecordMissing
                                                            : GoldenMode::Compare;
        // Every frame, golden and picture of a mismatch the run may write, against every file it reads.
        CommandFiles files;
        files.reads(sc->file, "scenario");
        files.readsPanel(sc->panel);
        files.readsGiven(args->variables);
        files.writes(args->coverage.file, "--coverage");
        checkRecordOutputs(args->record, files);
        const std::string scenarioName = sc->file.filename().string();
        for (size_t i = 0; i < sc->steps.size(); ++i) {
            const ScenarioStep& step = sc->steps[i];
            const std::string at = scenarioName + ":" + std::to_string(step.line) + ": ";
            if (!args->frames.empty()) {
                char frame[32];
                // Steps count from 1 in the file names: the first is step-01.png and the hundredth
                // step-100.png, as %02 is only a least width. Even a 20-digit number needs just 30
                // bytes with its terminator, so 32 are enough.
                std::snprintf(frame, sizeof frame, "step-%02zu.png", i + 1);
                files.writes((std::filesystem::path(args->frames) / frame).string(), "--frames");
            }
            // A step's own frame is written even without --frames, then relative to the working
            // directory. If both are given, the step has two outputs and both are declared.
            if (!step.frame.empty())
                files.writes((std::filesystem::path(args->frames.empty() ? "." : args->frames) / step.frame).string(),
                             at + "frame");
            for (const auto& image : step.images) {
                // Goldens are found from the scenario's folder, not the working directory. The
                // actual and diff pictures are declared in every mode, but the golden itself is an
                // output only when the mode may write it.
                const std::filesystem::path golden = sc->file.parent_path() / image.file;
                files.reads(golden, "golden", kMaxGoldenBytes);
                files.writes(actualPathFor(golden).string(), at + "the actual picture of golden");
                files.writes(diffPathFor(golden).string(), at + "the diff picture of golden");
                if (goldenMode != GoldenMode::Compare) files.writes(golden.string(), at + "golden", golden);
            }
        }
        files.check("run");
        std::optional<CoverageOutput> coverage;
        if (args->coverage.on()) {
            // Begun after the file check and before the run, so a coverage output that cannot be
            // started ends the command before any step is played. It is completed by `commit`
            // after the run.
            auto begun = CoverageOutput::begin(args->coverage);
            if (!begun) fail("run", begun.error());
            coverage.emplace(std::move(*begun));
        }

        RunOptions options;
        if (!args->frames.empty())
            options.framesDir = args->frames;
        options.mouseAreas = args->mouseAreas;
        options.progress = args->progress;
        options.tolerance = args->tolerance;
        options.json = args->json;
        // Tells the annotations which step is running, so that one made without a place of its own
        // can be put at that step's line.
        options.onStep = [&](int line) { annotations.setContext({args->scenario, line}); };
        // Shared, because the bench's options hold it as their observer while this function still
        // needs it for bundles and for the recording.
        std::shared_ptr<record::SessionRecorder> recorder;
        if (args->record.on()) {
            std::vector<std::filesystem::path> modules;
            for (const auto& m : sc->panel.modules) modules.push_back(m.path);
            recorder = std::make_shared<record::SessionRecorder>(recordingHeader(
                "run", "scenario", args->scenario, args->gauDir, args->variables, modules,
                {{sc->file, "scenario"}, {sc->panel.file, "panel"}}));
        }
        Bundles bundles("run", args->record, sc->file.stem().string());
        // A bundle names the failure's part, for its replay to show the reading there.
        const auto bundled = [&](const std::string& message) {
            // With --record alone there is a recorder but no bundles, so both are tested. An empty
            // result leaves the message as it was.
            if (!recorder || !bundles.on()) return std::string();
            std::string part;
            if (const size_t at = message.find(": expected "); at != std::string::npos) {
                // The part is the word after ": expected ", which is 11 characters long. In
                // "s.toml:12: expected knots.needle 80" the match is at 9, the word starts at 20
                // and the next space is at 32, giving 12 characters: "knots.needle". With no later
                // space the count is huge and substr stops at the end. An expect of a variable has
                // no part to read, so the word "variable" is dropped.
                part = message.substr(at + 11, message.find(' ', at + 11) - at - 11);
                if (part == "variable") part.clear();
            }
            const std::string path = bundles.write(*recorder, message, part);
            return path.empty() ? path : " (replay bundle " + path + ")";
        };
        // Called during the run, so the recorder holds the session just up to this mismatch when
        // the bundle is written.
        options.onMismatch = [&](int line, const std::string& message) {
            annotations.error({args->scenario, line}, message + bundled(message));
        };
        annotations.setContext({args->scenario, 0});
        CoverageTotals totals;
        std::optional<Error> coverageError;
        // Coverage is collected from the bench's modules through this callback, while the bench is
        // there to be read. It cannot return an error, so the first one is kept in
        // `coverageError`, which stops the collecting and later keeps the output from being
        // committed.
        if (args->coverage.on())
            options.atEnd = [&](const PanelBench& bench) {
                for (const auto& m : bench.moduleFiles()) {
                    auto t = appendCoverage(coverage->records(), sc->file.stem().string(), m.path, *m.module);
                    if (!t) {
                        coverageError = t.error();
                        return;
                    }
                    totals.add(*t);
                }
            };
        options.bench = benchOptions();
        options.bench.coverage = args->coverage.on();
        options.bench.observer = recorder;
        options.golden = goldenMode;
        auto summary = runScenario(*sc, options, std::cout, std::cerr);
        if (recorder) {
            if (!summary) {
                // The step that stopped the run: its bundle, named in its annotation.
                Error e = summary.error();
                // The bundle records the error's text as it was; its path is added to the copy
                // that replaces the summary, so both the annotation and the final message below
                // carry it.
                e.message += bundled(errorText(summary.error()));
                summary = e;
            }
            // Written before the error is reported, because `fail` ends the command and a run that
            // stopped is also worth replaying.
            writeRecording("run", args->record, *recorder);
        }
        // What ran is written even when the run stopped at an error.
        if (coverage && !coverageError)
            if (auto put = coverage->commit(); !put) coverageError = put.error();
        if (!summary) {
            annotations.error(summary.error());
            annotations.finish();
            // A mistake the run finds in the scenario or its panel file (an expect of a part
            // that is not there, a click where nothing answers, a scale no gauge can print) is
            // a usage error, as one found reading them; a module's fault carries the call it
            // came from.
            const Error& e = summary.error();
            if (e.kind == ErrorKind::Usage && e.context.empty()) fail("run", e);
            fail("run", errorText(e));
        }
        // Comes after the run's own error, so when both went wrong the run's is the one reported.
        if (coverageError)
            fail("run", errorText(*coverageError));
        // Left out with --json, where stdout has to remain a single document.
        if (args->coverage.on() && !args->json)
            std::cout << describeCoverage(totals, args->coverage.file) << std::endl;
        // Annotated before `finish` and before the exit for mismatches, so a run with both
        // problems shows both, though the mismatches decide how it ends.
        const std::string shortfall = coverageShortfall(totals, minimum);
        if (!shortfall.empty())
            annotations.error(sourcePlace(totals.missedFile, totals.missedLine), shortfall);
        annotations.finish();
        // CLI11 turns this into exit code 1 without a further message here; the mismatches were
        // already reported as they happened.
        if (summary->mismatches > 0)
            throw CLI::RuntimeError(1);
        checkMinimumCoverage("run", totals, minimum);
    });
}

}  // namespace gaugebench::commands
