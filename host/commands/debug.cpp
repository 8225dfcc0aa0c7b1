// gaugebench debug [--port N] [--module FILE] [--symbols FILE] COMMAND ARGS...: runs a command
// with a gdb stub on 127.0.0.1 serving the modules' code to gdb.
#include <CLI/CLI.hpp>

#include <iostream>
#include <set>

#include "commands.h"
#include "recording_options.h"
#include "shared.h"
#include "gaugebench/debug_hooks.h"
#include "gaugebench/gdb_stub.h"
#include "gaugebench/module.h"
#include "gaugebench/scenario.h"
#include "gaugebench/suggest.h"

namespace fs = std::filesystem;

namespace gaugebench::commands {
namespace {

// The module files a command's arguments name: module files, panel files and scenarios
// (their panels' modules), and for serve without one the built-in panel's. Arguments that
// are not files are skipped: the command itself says what is wrong with them.
std::vector<std::string> modulesNamed(const std::vector<std::string>& command)
{
    // Holds file names without folders, because --module is compared with them. Modules of the
    // same name in different folders share one entry.
    std::vector<std::string> names;
    const auto add = [&](const fs::path& p) {
        const std::string n = p.filename().string();
        if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
    };
    const auto addPanel = [&](const Result<Panel>& panel) {
        // A panel that fails to load adds no names, and its error is left for the command to
        // report.
        if (panel)
            for (const auto& m : panel->modules) add(m.path);
    };
    std::string gauDir;
    // This is a pass of its own because panels and scenarios are loaded with these paths, and the
    // option may come after the file it affects. The bound i + 1 keeps a trailing --gau-dir
    // without a value from reading past the end. When the option is repeated, the last one wins.
    for (size_t i = 1; i + 1 < command.size(); ++i)
        if (command[i] == "--gau-dir") gauDir = command[i + 1];
    const PanelPaths paths = panelPaths(gauDir);
    bool positional = false;
    for (size_t i = 1; i < command.size(); ++i) {
        const fs::path p = command[i];
        std::error_code ec;
        if (command[i].starts_with("-") || !fs::is_regular_file(p, ec)) continue;
        positional = true;
        if (p.extension() != ".toml") {
            add(p);
            continue;
        }
        // A .toml file may be of either kind, so it is tried as a scenario first and as a panel
        // only when that fails.
        if (auto scenario = loadScenario(p, paths)) {
            for (const auto& m : scenario->panel.modules) add(m.path);
            continue;
        }
        addPanel(loadPanel(p, paths));
    }
    // Reading command[0] requires a command that is not empty, which the callback below checks
    // before it calls this.
    if (!positional && command[0] == "serve") addPanel(builtInPanel(paths));
    return names;
}

}  // namespace

void addDebugCommand(CLI::App& app, std::function<int(std::vector<std::string>)> run)
{
    struct Args {
        int port = 1234;
        std::string module, symbols;
        uint64_t snapshotEvery = HistoryOptions{}.snapshotEvery;
        // HistoryOptions counts bytes while the option counts MiB: 268435456 bytes would show as
        // 256. The callback shifts the value back.
        uint64_t historyMiB = HistoryOptions{}.maxBytes >> 20;
        bool noReverse = false;
    };
    // CLI11 fills the options and runs the callback after this function has returned. The
    // callback's copy of the shared pointer keeps the bound fields alive until then.
    auto args = std::make_shared<Args>();
    CLI::App* cmd = app.add_subcommand(
        "debug", "Run a command (render, click, run, sweep, serve, validate, replay) with module code served to gdb on 127.0.0.1");
    cmd->add_option("--port", args->port, "Port on 127.0.0.1 gdb connects to (0: any free port, printed)")
        ->check(CLI::Range(0, 65535));
    cmd->add_option("--module", args->module,
                    "File name of the module gdb takes as its program and first stops in, when the command loads "
                    "several (default: the first loaded); every module is known to gdb");
    cmd->add_option("--symbols", args->symbols,
                    "File gdb reads that module's symbols from (default: MODULE.debug beside the module, else the module)");
    cmd->add_option("--snapshot-every", args->snapshotEvery,
                    "Instructions of module code between two snapshots of the machine's past, which reverse-stepi and "
                    "reverse-continue run again from (default 20000)")
        ->check(CLI::Range(uint64_t{1}, uint64_t{1} << 40));
    cmd->add_option("--history-memory", args->historyMiB,
                    "MiB the modules' past may take, snapshots and log of every module together; the oldest goes first "
                    "(default 256)")
        ->check(CLI::Range(uint64_t{1}, uint64_t{1} << 20));
    cmd->add_flag("--no-reverse", args->noReverse, "Keep no past: gdb is offered no reverse execution");
    // Parsing stops at the first argument that debug does not know, and that one and the rest go
    // to remaining(). Options of the inner command such as -o thus reach it untouched, and debug's
    // own options have to come before the command name.
    cmd->prefix_command();
    cmd->footer("Example: gaugebench debug --port 1234 render build/gau/lorvic.gau knots --set airspeed=250 -o knots.png\n"
                "then in gdb-multiarch: target remote 127.0.0.1:1234\n"
                "The run waits for gdb at the module's first instruction; under serve it does not wait, and stops\n"
                "where it is when gdb connects; under replay --to N it stops after update N.\n"
                "Ctrl-C in gdb stops the run at once, in module code or in the host.\n"
                "The instruction budget stays in force: `monitor budget off` in gdb lifts it.\n"
                "reverse-stepi, reverse-next, reverse-finish and reverse-continue go back through the module's past\n"
                "(a snapshot every --snapshot-every instructions, within --history-memory).");
    cmd->callback([cmd, args, run] {
        const std::vector<std::string> rest = cmd->remaining();
        static const std::set<std::string> debuggable = {"render", "click", "run", "sweep", "serve", "validate", "replay"};
        // This check comes first because the code below reads rest[0] and starts at rest.begin() +
        // 1. fail leaves by an exception, so nothing after it runs.
        if (rest.empty() || !debuggable.count(rest[0]))
            fail("debug", makeError(ErrorKind::Usage, "expected a command to run: render, click, run, sweep, serve, validate or replay" +
                                                          (rest.empty() ? std::string() : ", not '" + rest[0] + "'")));
        if (!args->module.empty() && rest[0] != "replay") {   // a recording names its modules inside
            const std::vector<std::string> names = modulesNamed(rest);
            // An empty list means the arguments named no module that could be found, so the check
            // is skipped and the command reports its own error.
            if (!names.empty() && std::find(names.begin(), names.end(), args->module) == names.end()) {
                std::string known;
                for (const auto& n : names) known += (known.empty() ? "" : ", ") + n;
                fail("debug", makeError(ErrorKind::Usage, "--module " + args->module + " is none of the modules the command loads (" +
                                                              known + ")" + didYouMean(args->module, names)));
            }
        }
        gdb::StubOptions options;
        // The cast loses nothing, since the option's range check admits only 0 to 65535.
        options.port = static_cast<uint16_t>(args->port);
        options.module = args->module;
        options.symbols = args->symbols;
        options.reverse = !args->noReverse;
        options.history.snapshotEvery = args->snapshotEvery;
        // The option's range ends at 2^20 MiB, so the shift gives at most 2^40 bytes and stays
        // well within 64 bits.
        options.history.maxBytes = args->historyMiB << 20;
        // A server answers its page before gdb connects: its run does not wait for gdb.
        options.holdAtStart = rest[0] != "serve";
        // replay --to N (not shown on the page): the run plays to update N unwatched, and gdb
        // takes it at the next instruction of module code after it.
        const auto given = [&](const std::string& option) {
            return std::any_of(rest.begin() + 1, rest.end(),
                               [&](const std::string& a) { return a == option || a.starts_with(option + "="); });
        };
        // A replay with --serve is left out here and keeps holdAtStart as set above, which is true
        // for every command but serve.
        const bool replayTo = rest[0] == "replay" && given("--to") && !given("--serve");
        if (replayTo) {
            options.holdAtStart = false;
            options.handOver = true;
        }
        // The stub listens before the command runs, so gdb can connect before the first module is
        // loaded. With --port 0 the number to connect to is known only from here on, through
        // s->port().
        auto stub = gdb::Stub::listen(options);
        if (!stub) fail("debug", stub.error());
        std::shared_ptr<gdb::Stub> s = *stub;
        std::cerr << "gaugebench debug: waiting for gdb on 127.0.0.1:" << s->port()
                  << " (in gdb-multiarch: target remote 127.0.0.1:" << s->port() << ")" << std::endl;
        // Both hooks must be in place before run, as the command loads its modules and plays its
        // updates inside that call. Each lambda holds a shared pointer, so the stub lives at least
        // as long as the hooks.
        setDebuggerOffer([s](Machine& machine, const DebugImage& image) { return s->offer(machine, image); });
        if (replayTo) debuggerHandOver() = [s] { s->stopAtNextInstruction(); };
        const int code = run(rest);
        // The hooks are taken out before finish, so no further machine is offered to a stub that
        // has been told the run is over.
        debuggerHandOver() = {};
        setDebuggerOffer({});
        s->finish(code);
        // The inner command's exit code becomes that of debug; on zero the callback simply
        // returns.
        if (code != 0) throw CLI::RuntimeError(code);
    });
}

}  // namespace gaugebench::commands
