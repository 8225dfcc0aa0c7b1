// gaugebench run SCENARIO.toml: play a timeline of values, failures and clicks on a panel.
#include "shared.h"
#include "commands.h"
#include "gaugebench/scenario_run.h"

#include <CLI/CLI.hpp>

#include <cmath>
#include <cstdlib>
#include <iostream>
#include <optional>

namespace gaugebench::commands {

void addRunCommand(CLI::App& app)
{
    struct Args {
        std::string scenario, frames, gauDir;
        bool mouseAreas = false, progress = false, json = false;
        std::optional<double> tolerance;
    };
    auto args = std::make_shared<Args>();
    CLI::App* cmd = app.add_subcommand("run", "Play a scenario: values, failures and clicks on a panel");
    cmd->add_option("SCENARIO", args->scenario, "Scenario file (.toml)")->required();
    cmd->add_option("--frames", args->frames, "Folder for the panel after every step (step-NN.png)");
    cmd->add_option("--gau-dir", args->gauDir, "Folder for the panel's module files");
    cmd->add_flag("--mouse-areas", args->mouseAreas, "Draw every gauge's mouse areas on the frames");
    cmd->add_flag("--progress", args->progress, "Show progress on stderr even when it is not a terminal");
    cmd->add_option("--tolerance", args->tolerance,
                    "Absolute tolerance of every expect without its own (overrides the scenario's)")
        ->check(CLI::Validator(
            [](std::string& text) {
                const double v = std::strtod(text.c_str(), nullptr);
                return std::isfinite(v) && v >= 0 ? std::string() : "must be a number from 0 up, not " + text;
            },
            "TOLERANCE"));
    cmd->add_flag("--json", args->json, "Print one JSON document: every step, its readings, mismatches, summary");
    addSymbolsOption(cmd);
    cmd->callback([args] {
        const PanelPaths paths = panelPaths(args->gauDir);
        auto sc = loadScenario(args->scenario, paths);
        if (!sc)
            fail("run", sc.error().message);
        RunOptions options;
        if (!args->frames.empty())
            options.framesDir = args->frames;
        options.mouseAreas = args->mouseAreas;
        options.progress = args->progress;
        options.tolerance = args->tolerance;
        options.json = args->json;
        options.bench = benchOptions();
        auto summary = runScenario(*sc, options, std::cout, std::cerr);
        if (!summary)
            fail("run", summary.error().message);
        if (summary->mismatches > 0)
            throw CLI::RuntimeError(1);
    });
}

}  // namespace gaugebench::commands
