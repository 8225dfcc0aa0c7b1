// gaugebench serve [PANEL] [--port N] [--watch] [--mouse-areas] [--gau-dir DIR]
#include "shared.h"
#include "commands.h"
#include "recording_options.h"
#include "gaugebench/panel_server.h"

#include <CLI/CLI.hpp>

#include <atomic>
#include <set>
#include <csignal>
#include <iostream>
#include <pthread.h>
#include <thread>

namespace fs = std::filesystem;

namespace gaugebench::commands {

// Adds the serve subcommand, whose callback does the work once the command line is parsed. The
// callback checks the files given on the command line, opens the panel, then checks again with the
// panel's own file and modules added. The opened bench, with a session recorder attached if one
// was asked for, is moved into a PanelServer that runs until it is stopped. Stop signals are
// blocked before that server is built, so its threads inherit the mask. A recording is written
// only after the server has returned, and failures on the way leave through fail(), which throws.
void addServeCommand(CLI::App& app)
{
    struct Args {
        std::string panel;
        std::string gauDir, variables;
        int port = 8080;
        bool watch = false;
        bool mouseAreas = false;
        RecordArgs record;
    };
    // The options write into these fields and the callback reads them during parsing, after this
    // function has returned. The callback's copy of the pointer keeps them alive that long.
    auto args = std::make_shared<Args>();
    CLI::App* cmd = app.add_subcommand("serve", "Show a live panel in the browser (http://127.0.0.1:PORT/)");
    cmd->add_option("PANEL", args->panel, "Panel file (.toml) or module file; default: the built-in jet panel");
    cmd->add_option("--port", args->port, "Port on 127.0.0.1 (0: any free port)")->check(CLI::Range(0, 65535));
    cmd->add_option("--gau-dir", args->gauDir, "Folder for the panel's module files");
    addVariablesOption(cmd, args->variables);
    cmd->add_flag("--watch", args->watch,
                  "Reload a module when its file changes, and the panel when its panel or variables file does, "
                  "keeping the variables");
    cmd->add_flag("--mouse-areas", args->mouseAreas, "Start with every gauge's mouse areas drawn");
    addRecordOptions(cmd, args->record, true);
    addSymbolsOption(cmd);
    cmd->callback([args] {
        const PanelPaths paths = panelPaths(args->gauDir, args->variables);
        CommandFiles files;
        files.readsGiven(args->variables);
        // Only a module argument can be listed this early. The modules a .toml panel names are
        // known once it is opened, so they are added by readsPanel further down.
        if (!args->panel.empty() && fs::path(args->panel).extension() != ".toml") files.readsModule(args->panel);
        checkRecordOutputs(args->record, files);
        if (args->record.on() && args->watch)
            fail("serve", makeError(ErrorKind::Usage, "a recording holds one build of each module: --record and "
                                                      "--bundles do not go with --watch"));
        files.check("serve");
        auto panel = openPanelArgument(args->panel, paths);
        if (!panel)
            fail("serve", errorText(panel.error()));
        files.readsPanel(*panel);
        // CommandFiles accumulates, so this second check compares the recording's outputs with the
        // panel's files as well as with those already listed.
        files.check("serve");
        // A module that does not load or faults is shown in its place; the rest of the panel
        // runs (and with --watch, a good build replaces it).
        BenchOptions bo = benchOptions();
        bo.keepBroken = true;
        // A recording of the session, and a bundle for each gauge's fault as it first faults.
        std::shared_ptr<record::SessionRecorder> recorder;
        Bundles bundles("serve", args->record, "serve");
        if (args->record.on()) {
            std::vector<fs::path> modules;
            for (const auto& m : panel->modules) modules.push_back(m.path);
            record::Header h = recordingHeader("serve", "panel", args->panel, args->gauDir, args->variables, modules,
                                               {{panel->file, "panel"}});
            h.keepBroken = true;
            recorder = std::make_shared<record::SessionRecorder>(std::move(h));
            // The recorder is captured as a raw pointer because a shared_ptr held by its own
            // callback would keep it alive forever. The set lives inside the lambda, hence
            // mutable: insert().second is true only the first time an id is added, so a gauge that
            // faults on every update gets one bundle.
            recorder->afterUpdate = [&bundles, raw = recorder.get(), faulted = std::set<std::string>()](PanelBench& b) mutable {
                for (const auto& g : b.gauges())
                    if (!g.state.error.empty() && faulted.insert(g.placed.id).second)
                        bundles.write(*raw, "gauge " + g.placed.id + ": " + g.state.error, g.placed.id);
            };
            bo.observer = recorder;
        }
        auto bench = PanelBench::open(std::move(*panel), bo);
        if (!bench)
            fail("serve", errorText(bench.error()));

        const sigset_t stopSignals = blockStopSignals();
        ServeOptions options{args->port, args->watch, args->mouseAreas};
        if (args->watch) {
            // The panel's own files: a change to any of them makes the panel anew.
            const fs::path file = args->panel;
            if (file.extension() == ".toml") options.panelFiles.push_back(file);
            // For a module jet.gau this lists jet.variables.toml, without testing whether the file
            // exists.
            for (const auto& m : (*bench)->panel().modules)
                options.panelFiles.push_back(fs::path(m.path).replace_extension(".variables.toml"));
            if (paths.variables) options.panelFiles.push_back(*paths.variables);
            // Everything is captured by value because the server keeps this function. Errors are
            // returned, not passed to fail(), which would throw.
            options.reopen = [file, paths, bo]() -> Result<std::unique_ptr<PanelBench>> {
                auto panel = openPanelArgument(file, paths);
                if (!panel) return panel.error();
                return PanelBench::open(std::move(*panel), bo);
            };
        }
        PanelServer server(std::move(*bench), std::move(options));
        auto port = server.bind();
        if (!port)
            fail("serve", errorText(port.error()));
        // The port printed is the one bind() returned, since --port 0 leaves the choice to the
        // system.
        std::cout << "gaugebench serve: http://127.0.0.1:" << *port << "/  (Ctrl-C stops)" << std::endl;

        runUntilStopped(server, stopSignals);
        if (recorder) {
            // The server's bench is gone with it: the recorder holds every event.
            recorder->afterUpdate = nullptr;
            writeRecording("serve", args->record, *recorder);
        }
    });
}

}  // namespace gaugebench::commands
