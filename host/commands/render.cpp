// gaugebench render FILE GAUGE [--set TOKEN=VALUE ...] [--fail KEY ...] -o out.png
#include "commands/command_line.h"

namespace gaugebench::commands {

void addRenderCommand(CLI::App& app, Context& ctx)
{
    struct Options {
        std::string file, gauge, out, background;
        std::vector<std::string> sets, fails;
        bool native = false;
        int updates = 1000;
    };
    auto opt = std::make_shared<Options>();
    CLI::App* cmd = app.add_subcommand(
        "render", "Draw one gauge to a PNG after settling its needle or icon on the given host values");
    cmd->add_option("FILE", opt->file, "Module file (.gau)")->required();
    cmd->add_option("GAUGE", opt->gauge, "Gauge name, e.g. knots")->required();
    cmd->add_option("--set", opt->sets, "Host variable TOKEN=VALUE (repeatable); token 307 takes a whole number")
        ->take_all();
    cmd->add_option("--fail", opt->fails, "Failure KEY in force while drawing (repeatable)")->take_all();
    cmd->add_option("-o,--output", opt->out, "Output PNG file")->required();
    cmd->add_flag("--native-size", opt->native, "Draw at gauge pixels instead of the gauge's default size");
    cmd->add_option("--background", opt->background, "Fill colour behind the gauge as RRGGBB (default: transparent)");
    cmd->add_option("--max-updates", opt->updates, "Most updates spent settling the needle")->check(CLI::Range(1, 100000));

    cmd->callback([opt, &ctx] {
        auto fail = [&](const Error& e) { ctx.exitCode = reportError(opt->file, e); };
        RenderOptions ro;
        ro.nativeSize = opt->native;
        if (!opt->background.empty()) {
            auto bg = parseNumber("0x" + opt->background);
            if (opt->background.size() != 6 || !bg) {
                ctx.exitCode = reportError("", makeError(ErrorKind::Usage, "bad --background '" + opt->background +
                                                                                "': expected RRGGBB"));
                return;
            }
            ro.backgroundRgb = *bg;
        }
        std::vector<std::pair<uint32_t, double>> sets;
        for (const auto& s : opt->sets) {
            auto a = parseAssignment(s);
            if (!a) {
                ctx.exitCode = reportError("", a.error());
                return;
            }
            sets.push_back(*a);
        }
        std::vector<uint32_t> fails;
        for (const auto& f : opt->fails) {
            auto k = parseNumber(f);
            if (!k) {
                ctx.exitCode = reportError("", makeError(ErrorKind::Usage, "bad --fail '" + f + "': expected a failure key"));
                return;
            }
            fails.push_back(*k);
        }

        auto mod = loadOrReport(opt->file, ctx);
        if (!mod) return;
        for (auto [token, value] : sets) mod->variables().set(token, value);
        for (uint32_t k : fails) mod->setFailure(k, true);
        if (auto r = mod->open(opt->gauge); !r) return fail(r.error());
        if (auto r = mod->settle(opt->gauge, opt->updates); !r) return fail(r.error());
        if (auto r = renderPng(*mod, opt->gauge, opt->out, ro); !r) return fail(r.error());
        if (auto r = mod->close(opt->gauge); !r) return fail(r.error());
    });
}

}  // namespace gaugebench::commands
