// gaugebench click PANEL GAUGE X Y: one left click at a gauge pixel, routed as the panel
// routes it, with what the click function sent and what the gauges show afterwards.
#include "shared.h"
#include "commands.h"
#include "gaugebench/output_file.h"
#include "gaugebench/scenario_run.h"

#include <gaugebench/text.h>

#include <CLI/CLI.hpp>
#include <cairo.h>

#include <cstdio>
#include <iostream>

namespace gaugebench::commands {
namespace {

// Expects the bench to have settled after the click, since the variables and readings are taken
// from it here, while the hit and the key events come from the outcome recorded at the click.
void printText(const PanelBench& b, const std::string& id, int x, int y, const ClickOutcome& outcome)
{
    const auto& hit = outcome.result.hit;
    std::cout << printable(id) << " at (" << x << ", " << y << "): ";
    if (!hit.inside) {
        std::cout << "outside its mouse areas" << std::endl;
    } else {
        // Room for "0x", eight hex digits and the terminator, 11 characters in all.
        char help[16];
        std::snprintf(help, sizeof help, "0x%X", hit.helpId);
        std::cout << (hit.tooltip.empty() ? std::string("no tooltip")
                                          : "tooltip \"" + printable(hit.tooltip) + "\" (help id " + help + ")");
        // A pixel can be inside the mouse areas without a click area under it; child is then null
        // and must not be read.
        if (hit.child)
            std::cout << "; click area (" << hit.child->box.x << ", " << hit.child->box.y << ", " << hit.child->box.width
                      << ", " << hit.child->box.height << ")" << (hit.cursor == frame::CursorHand ? ", hand cursor" : "");
        std::cout << std::endl;
    }
    // The return value is read only when the function was called, so a returned 0 is told apart
    // from no call.
    if (outcome.result.called)
        std::cout << "click function returned " << outcome.result.call.eax << std::endl;
    else
        std::cout << "no click function here" << std::endl;
    for (const auto& e : outcome.events) {
        // The longest line is 12 characters of lead, 8 hex digits, " value " and 10 decimal
        // digits: 37 and the terminator, within the 48.
        char buf[48];
        std::snprintf(buf, sizeof buf, "key event 0x%X value %u", e.id, e.value);
        std::cout << buf << std::endl;
    }
    for (uint32_t t : b.tokens())
        std::cout << printable(b.panel().tokens.describe(t)) << " = " << b.value(t) << std::endl;
    for (const auto& each : b.gauges()) {
        std::cout << printable(each.placed.id) << " reads " << formatReading(each.state) << std::endl;
        // Starts at 1, so parts[0] gets no line of its own, and a gauge with one part or none
        // prints just the line above.
        for (size_t i = 1; i < each.state.parts.size(); ++i)
            std::cout << printable(each.placed.id) << "." << printable(each.state.parts[i].name) << " reads "
                      << formatReading(each.state.parts[i]) << std::endl;
    }
}

// Writes the same keys whatever the click met, with null where a value does not apply, so a reader
// need not test for missing keys. The ordered document keeps them in the order they are set here.
// As with printText, the bench must have settled first.
void printJson(const PanelBench& b, const std::string& id, int x, int y, const ClickOutcome& outcome)
{
    using json = nlohmann::ordered_json;
    const auto& hit = outcome.result.hit;
    json doc;
    doc["gauge"] = id;
    doc["x"] = x;
    doc["y"] = y;
    doc["inside"] = hit.inside;
    // Both branches are wrapped in json because the conditional needs one common type. An empty
    // tooltip gives null, the same as a click outside.
    doc["tooltip"] = hit.inside && !hit.tooltip.empty() ? json(hit.tooltip) : json(nullptr);
    doc["help_id"] = hit.inside ? json(hit.helpId) : json(nullptr);
    doc["click_area"] = hit.inside && hit.child ? json{{"x", hit.child->box.x},
                                                       {"y", hit.child->box.y},
                                                       {"width", hit.child->box.width},
                                                       {"height", hit.child->box.height}}
                                                 : json(nullptr);
    // Stays a plain boolean: without a click area it is false, not null.
    doc["hand_cursor"] = hit.inside && hit.child && hit.cursor == frame::CursorHand;
    doc["click_function_returned"] = outcome.result.called ? json(outcome.result.call.eax) : json(nullptr);
    json events = json::array();
    for (const auto& e : outcome.events)
        events.push_back({{"id", e.id}, {"value", e.value}});
    doc["key_events"] = std::move(events);
    json variables = json::array();
    for (uint32_t t : b.tokens())
        variables.push_back({{"token", t}, {"name", b.panel().tokens.info(t).name}, {"value", b.value(t)}});
    doc["variables"] = std::move(variables);
    doc["readings"] = readingsJson(b);
    // Names and tooltips go in as raw bytes, and dump throws on invalid UTF-8 by default; the
    // replace handler puts a replacement character there instead.
    std::cout << doc.dump(2, ' ', false, json::error_handler_t::replace) << std::endl;
}

}  // namespace

void addClickCommand(CLI::App& app)
{
    struct Args {
        std::string panel, gauge, out, gauDir, variables;
        int x = 0, y = 0;
        std::vector<std::string> sets;
        bool json = false;
    };
    // Shared because the options keep references to these fields and the callback runs during
    // parsing, after this function has returned. The callback's copy of the pointer keeps them
    // alive.
    auto args = std::make_shared<Args>();
    CLI::App* cmd = app.add_subcommand("click", "Click a gauge at a pixel and show what it did");
    cmd->add_option("PANEL", args->panel, "Panel file (.toml) or module file (.gau)")->required();
    cmd->add_option("GAUGE", args->gauge, "Gauge id or name")->required();
    cmd->add_option("X", args->x, "Pixel column in the gauge")->required()->check(CLI::Range(0, 65535));
    cmd->add_option("Y", args->y, "Pixel row in the gauge")->required()->check(CLI::Range(0, 65535));
    cmd->add_option("--set", args->sets, "Variables before the click, TOKEN=VALUE (repeatable)");
    cmd->add_option("--gau-dir", args->gauDir, "Folder for a panel file's module files");
    addVariablesOption(cmd, args->variables);
    cmd->add_option("-o,--output", args->out, "Write the clicked gauge after the click (PNG; '-': standard output)");
    cmd->add_flag("--json", args->json, "Print what the click did as one JSON document");
    addSymbolsOption(cmd);
    cmd->callback([args] {
        const std::string name = "click";
        const PanelPaths paths = panelPaths(args->gauDir, args->variables);
        CommandFiles files;
        files.readsGiven(args->variables);
        files.writes(args->out, "-o");
        // Anything without the exact extension ".toml" is taken as a module file and registered
        // now; a panel file's own inputs are registered once it is open.
        if (std::filesystem::path(args->panel).extension() != ".toml") files.readsModule(args->panel);
        // Checks what the arguments alone reveal before anything is opened. The files a panel
        // refers to are known only afterwards, hence the second check below.
        files.check(name);
        checkModuleHasGauge(name, args->panel, args->gauge);
        auto panel = openPanelArgument(args->panel, paths, {args->gauge});
        if (!panel)
            fail(name, errorText(panel.error()));
        files.readsPanel(*panel);
        files.check(name);
        // Assignments must go in before the next step, which moves the panel into the bench; from
        // there on it is reached through b.panel(). The code here also counts on fail not
        // returning, as the results are dereferenced right after each test.
        addAssignments(name, *panel, args->sets);
        auto bench = PanelBench::open(std::move(*panel), benchOptions());
        if (!bench)
            fail(name, errorText(bench.error()));
        PanelBench& b = **bench;
        const auto* g = b.gauge(args->gauge);
        if (!g)
            fail(name, makeError(ErrorKind::Usage, "no gauge '" + args->gauge + "' on the panel " + args->panel +
                                                       gaugeSuggestion(b.panel(), args->gauge)));
        // The argument may be a name, so the steps below use the gauge's id, held as a copy.
        const std::string id = g->placed.id;
        // Refuses only a gauge with no click area at all; a click that misses the areas of one
        // that has some is still played and reported.
        if (!hasClickArea(*g))
            fail(name, id + " has no click area, nothing on it answers a click");

        auto outcome = b.click(id, args->x, args->y);
        if (!outcome)
            fail(name, errorText(outcome.error()));
        // Settles before printing and rendering, so that both show the gauges after the click has
        // taken effect.
        if (auto r = b.settle(); !r)
            fail(name, errorText(r.error()));
        if (args->json)
            printJson(b, id, args->x, args->y, *outcome);
        else
            printText(b, id, args->x, args->y, *outcome);
        if (!args->out.empty()) {
            auto s = b.renderGauge(id);
            if (!s)
                fail(name, errorText(s.error()));
            auto written = writePngFile(*s, args->out);
            // The surface belongs to this code once rendered. It is released before the result is
            // tested, so a failed write frees it too.
            cairo_surface_destroy(*s);
            if (!written)
                fail(name, written.error());
        }
    });
}

}  // namespace gaugebench::commands
