// gaugebench run SCENARIO.toml: play a timeline of values, failures and clicks on a panel.
#include "shared.hpp"
#include "commands.hpp"
#include "scenario.hpp"

#include <CLI/CLI.hpp>

#include <iostream>

namespace gaugebench::commands {

void addRunCommand(CLI::App& app)
{
    struct Args {
        std::string scenario, frames, gauDir;
        bool mouseAreas = false, progress = false;
    };
    auto args = std::make_shared<Args>();
    CLI::App* cmd = app.add_subcommand("run", "Play a scenario: values, failures and clicks on a panel");
    cmd->add_option("SCENARIO", args->scenario, "Scenario file (.toml)")->required();
    cmd->add_option("--frames", args->frames, "Folder for the panel after every step (step-NN.png)");
    cmd->add_option("--gau-dir", args->gauDir, "Folder for the panel's module files");
    cmd->add_flag("--mouse-areas", args->mouseAreas, "Draw every gauge's mouse areas on the frames");
    cmd->add_flag("--progress", args->progress, "Show progress on stderr even when it is not a terminal");
    cmd->callback([args] {
        PanelPaths paths{std::nullopt, defaultGauDir()};
        if (!args->gauDir.empty())
            paths.gauDir = args->gauDir;
        auto sc = loadScenario(args->scenario, paths);
        if (!sc)
            fail("run", sc.error().message);
        RunOptions options;
        if (!args->frames.empty())
            options.framesDir = args->frames;
        options.mouseAreas = args->mouseAreas;
        options.progress = args->progress;
        if (auto r = runScenario(*sc, options, std::cout); !r)
            fail("run", r.error().message);
    });
}

}  // namespace gaugebench::commands
