// gaugebench debug [--port N] [--module FILE] [--symbols FILE] COMMAND ARGS...: runs a command
// with a gdb stub on 127.0.0.1 serving the module's code to gdb.
#include <CLI/CLI.hpp>

#include <iostream>
#include <set>

#include "commands.h"
#include "shared.h"
#include "gaugebench/debug_hooks.h"
#include "gaugebench/gdb_stub.h"

namespace gaugebench::commands {

void addDebugCommand(CLI::App& app, std::function<int(std::vector<std::string>)> run)
{
    struct Args {
        int port = 1234;
        std::string module, symbols;
    };
    // CLI11 writes the parsed values into these fields after this function has returned; the
    // callback's copy of the pointer keeps them alive.
    auto args = std::make_shared<Args>();
    CLI::App* cmd = app.add_subcommand(
        "debug", "Run a command (render, click, run, sweep, serve, validate) with module code served to gdb on 127.0.0.1");
    cmd->add_option("--port", args->port, "Port on 127.0.0.1 gdb connects to (0: any free port, printed)")
        ->check(CLI::Range(0, 65535));
    cmd->add_option("--module", args->module,
                    "File name of the module to debug when the command loads several (default: the first loaded)");
    cmd->add_option("--symbols", args->symbols,
                    "File gdb reads the module's symbols from (default: MODULE.debug beside the module, else the module)");
    // Parsing stops at the first word that is not an option of debug, so the inner command's own
    // options, such as --set, stay untouched in remaining().
    cmd->prefix_command();
    cmd->footer("Example: gaugebench debug --port 1234 render build/gau/lorvic.gau knots --set airspeed=250 -o knots.png\n"
                "then in gdb-multiarch: target remote 127.0.0.1:1234");
    cmd->callback([cmd, args, run] {
        const std::vector<std::string> rest = cmd->remaining();
        static const std::set<std::string> debuggable = {"render", "click", "run", "sweep", "serve", "validate"};
        // debug is not in the set, so it cannot run itself.
        if (rest.empty() || !debuggable.count(rest[0]))
            fail("debug", makeError(ErrorKind::Usage, "expected a command to run: render, click, run, sweep, serve or validate" +
                                                          (rest.empty() ? std::string() : ", not '" + rest[0] + "'")));
        gdb::StubOptions options;
        // The range check on --port makes this narrowing lossless.
        options.port = static_cast<uint16_t>(args->port);
        options.module = args->module;
        options.symbols = args->symbols;
        // Listening starts before the command runs, so the port is already open when the address
        // is printed. The message uses s->port(), since with --port 0 the number is known only
        // now.
        auto stub = gdb::Stub::listen(options);
        if (!stub) fail("debug", stub.error());
        std::shared_ptr<gdb::Stub> s = *stub;
        std::cerr << "gaugebench debug: waiting for gdb on 127.0.0.1:" << s->port()
                  << " (in gdb-multiarch: target remote 127.0.0.1:" << s->port() << ")" << std::endl;
        // Set before run, so the hook is in place when the command loads its modules, and cleared
        // afterwards, which drops the hook's hold on the stub.
        setDebuggerOffer([s](const DebugImage& image) { return s->offer(image); });
        const int code = run(rest);
        setDebuggerOffer({});
        s->finish(code);
        // Passes the inner command's exit code on as that of the whole process.
        if (code != 0) throw CLI::RuntimeError(code);
    });
}

}  // namespace gaugebench::commands
