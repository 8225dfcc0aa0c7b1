// gaugebench serve [PANEL] [--port N] [--watch] [--mouse-areas] [--gau-dir DIR]
#include "shared.h"
#include "commands.h"
#include "gaugebench/panel_server.h"

#include <CLI/CLI.hpp>

#include <atomic>
#include <csignal>
#include <iostream>
#include <pthread.h>
#include <thread>

namespace fs = std::filesystem;

namespace gaugebench::commands {

void addServeCommand(CLI::App& app)
{
    struct Args {
        std::string panel;
        std::string gauDir, variables;
        int port = 8080;
        bool watch = false;
        bool mouseAreas = false;
    };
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
    addSymbolsOption(cmd);
    cmd->callback([args] {
        const PanelPaths paths = panelPaths(args->gauDir, args->variables);
        CommandFiles files;
        files.readsGiven(args->variables);
        if (!args->panel.empty() && fs::path(args->panel).extension() != ".toml") files.readsModule(args->panel);
        files.check("serve");
        auto panel = openPanelArgument(args->panel, paths);
        if (!panel)
            fail("serve", errorText(panel.error()));
        files.readsPanel(*panel);
        files.check("serve");
        // A module that does not load or faults is shown in its place; the rest of the panel
        // runs (and with --watch, a good build replaces it).
        BenchOptions bo = benchOptions();
        bo.keepBroken = true;
        auto bench = PanelBench::open(std::move(*panel), bo);
        if (!bench)
            fail("serve", errorText(bench.error()));

        // Ctrl-C and SIGTERM stop the server from a thread of their own, not from a handler.
        sigset_t stopSignals;
        sigemptyset(&stopSignals);
        sigaddset(&stopSignals, SIGINT);
        sigaddset(&stopSignals, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

        ServeOptions options{args->port, args->watch, args->mouseAreas};
        if (args->watch) {
            // The panel's own files: a change to any of them makes the panel anew.
            const fs::path file = args->panel;
            if (file.extension() == ".toml") options.panelFiles.push_back(file);
            for (const auto& m : (*bench)->panel().modules)
                options.panelFiles.push_back(fs::path(m.path).replace_extension(".variables.toml"));
            if (paths.variables) options.panelFiles.push_back(*paths.variables);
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
        std::cout << "gaugebench serve: http://127.0.0.1:" << *port << "/  (Ctrl-C stops)" << std::endl;

        std::atomic<bool> signalled{false};
        std::thread waiter([&] {
            int sig = 0;
            sigwait(&stopSignals, &sig);
            signalled = true;
            server.stop();
        });
        server.run();
        // The server also stops without a signal (a failure to listen): wake the waiter.
        if (!signalled)
            pthread_kill(waiter.native_handle(), SIGTERM);
        waiter.join();
        // A stop signal that came while the server stopped is one more of the same request
        // (`timeout` sends one to the command and one to its group): taken here, it does not
        // end the process by the default action once the signals are unblocked.
        const timespec now{0, 0};
        while (sigtimedwait(&stopSignals, nullptr, &now) > 0) {}
        pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);
    });
}

}  // namespace gaugebench::commands
