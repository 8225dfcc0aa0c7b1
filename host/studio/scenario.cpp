/*
 * Reads a scenario from a TOML file and plays it on a PanelBench. loadScenario settles the panel
 * first, because the token and gauge names in the steps are checked against it, and returns the
 * first problem with the file name and, where known, the line. runScenario then applies each step,
 * prints one line of readings, writes the frames asked for and compares the expectations, stopping
 * at the first that fails. It relies on the checks made while loading, so a Scenario built in
 * another way must name only gauges that are on its panel.
 */
#include "scenario.hpp"

#include "cli_common.hpp"

#include <cairo.h>
#include <toml++/toml.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

namespace fs = std::filesystem;

namespace studio {

namespace {

Error at(const fs::path& file, const toml::node* node, const std::string& what)
{
    std::ostringstream s;
    s << file.filename().string();
    // Without a node, or for a node with no position, the line is left out: "run.toml:12: ..."
    // becomes "run.toml: ...".
    if (node && node->source().begin.line > 0)
        s << ':' << node->source().begin.line;
    s << ": " << what;
    return makeError(ErrorKind::Usage, s.str());
}

Result<std::vector<uint32_t>> failureKeys(const fs::path& file, const toml::node* node, const char* what)
{
    std::vector<uint32_t> keys;
    const auto* a = node->as_array();
    if (!a)
        return at(file, node, std::string(what) + " must be a list of failure keys");
    for (const auto& item : *a) {
        auto v = item.value<int64_t>();
        // The type is tested as well as the value, because toml++ also converts a float such as
        // 2.0 to an integer. The upper bound is the largest uint32_t, so the cast below loses
        // nothing; 0 is refused.
        if (!item.is_integer() || !v || *v <= 0 || *v > 0xFFFFFFFFll)
            return at(file, &item, "failure keys must be numbers from 1 to 4294967295");
        keys.push_back(static_cast<uint32_t>(*v));
    }
    return keys;
}

}  // namespace

std::string formatReading(const GaugeState& state)
{
    char buf[64];
    // An icon is named only when there is no angle; otherwise the reading is printed with six
    // significant digits, so 1234.5678 shows as 1234.57.
    if (state.angle || !state.icon) {
        if (!state.reading)
            return "no reading";
        std::snprintf(buf, sizeof buf, "%.6g", *state.reading);
        return buf;
    }
    return "icon " + std::to_string(*state.icon);
}

Result<Scenario> loadScenario(const fs::path& file, const PanelPaths& paths)
{
    std::error_code ec;
    // The error_code overload reports a missing file or a directory as false instead of throwing.
    if (!fs::is_regular_file(file, ec))
        return makeError(ErrorKind::Io, "scenario file not found: " + file.string());
    std::ifstream in(file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    toml::table root;
    // toml++ reports bad syntax by exception; it is turned into an Error here, in the same
    // file:line form that at() gives.
    try {
        root = toml::parse(text, file.string());
    } catch (const toml::parse_error& e) {
        std::ostringstream s;
        s << file.filename().string() << ':' << e.source().begin.line << ": " << e.description();
        return makeError(ErrorKind::Usage, s.str());
    }

    Scenario sc;
    sc.file = file;
    // Unknown keys are refused so that a misspelt one is not silently ignored; the keys of each
    // step are treated the same way below.
    for (const auto& [key, node] : root)
        if (key.str() != "panel" && key.str() != "step")
            return at(file, &node, "unknown key '" + std::string(key.str()) + "' (expected panel and [[step]])");
    if (auto* p = root.get("panel")) {
        auto written = p->value<std::string>();
        // The type test comes first, so `written` is dereferenced only when it holds a string.
        if (!p->is_string() || written->empty())
            return at(file, p, "panel must name a panel file");
        fs::path panelFile(*written);
        // A relative path counts from the scenario's directory, not the working directory:
        // "../p.toml" in /a/b/run.toml becomes /a/p.toml.
        if (panelFile.is_relative())
            panelFile = fs::absolute(file).parent_path() / panelFile;
        auto panel = loadPanel(panelFile.lexically_normal(), paths);
        // The message is placed at the scenario's panel line, and the error kind becomes Usage
        // whatever loadPanel returned.
        if (!panel)
            return at(file, p, panel.error().message);
        sc.panel = std::move(*panel);
    } else {
        auto panel = builtInPanel(paths);
        if (!panel)
            return panel.error();
        sc.panel = std::move(*panel);
    }

    auto* steps = root.get("step");
    if (!steps)
        return at(file, nullptr, "no [[step]] entries");
    auto* list = steps->as_array();
    if (!list || !list->is_array_of_tables())
        return at(file, steps, "steps must be written as [[step]] tables");
    static const std::set<std::string> stepKeys = {"name", "set", "fail", "repair", "click", "clicks",
                                                   "updates", "frame", "expect"};
    for (const auto& entry : *list) {
        const auto& t = *entry.as_table();
        ScenarioStep step;
        // Kept so that errors found while playing can still point into the file.
        step.line = static_cast<int>(entry.source().begin.line);
        for (const auto& [key, value] : t)
            if (!stepKeys.contains(std::string(key.str())))
                return at(file, &value, "unknown key '" + std::string(key.str()) + "' in [[step]]");
        step.name = t["name"].value_or(std::string());
        if (auto* s = t.get("set")) {
            if (!s->is_table())
                return at(file, s, "set must be a table of token = value");
            // toml++ keeps tables sorted by key, so the variables are stored, and later set, in
            // key order and not in the order written.
            for (const auto& [key, value] : *s->as_table()) {
                auto token = sc.panel.tokens.parse(key.str());
                if (!token)
                    return at(file, &value, "unknown token name '" + std::string(key.str()) + "'");
                auto v = value.value<double>();
                // TOML allows inf and nan as floats, hence the finite test; the type test keeps
                // out booleans, which would convert to 0 or 1.
                if (!(value.is_integer() || value.is_floating_point()) || !v || !std::isfinite(*v))
                    return at(file, &value, "value of '" + std::string(key.str()) + "' must be a finite number");
                step.set.push_back({*token, *v});
            }
        }
        if (auto* f = t.get("fail")) {
            auto keys = failureKeys(file, f, "fail");
            if (!keys)
                return keys.error();
            step.fail = *keys;
        }
        if (auto* f = t.get("repair")) {
            auto keys = failureKeys(file, f, "repair");
            if (!keys)
                return keys.error();
            step.repair = *keys;
        }
        if (auto* c = t.get("click")) {
            auto* ct = c->as_table();
            if (!ct)
                return at(file, c, "click must be { gauge = \"...\", x = ..., y = ... }");
            auto gauge = (*ct)["gauge"].value<std::string>();
            auto x = (*ct)["x"].value<int64_t>();
            auto y = (*ct)["y"].value<int64_t>();
            // The empty optionals are tested before they are dereferenced, so the order of these
            // conditions matters. The upper limit keeps both casts to int32_t exact.
            if (!gauge || !x || !y || !(*ct)["x"].is_integer() || !(*ct)["y"].is_integer() || *x < 0 || *y < 0 ||
                *x > 65535 || *y > 65535)
                return at(file, c, "click needs gauge = \"name\" and whole-number pixel x and y");
            if (!sc.panel.findGauge(*gauge))
                return at(file, c, "no gauge '" + *gauge + "' on the panel");
            step.click = ScenarioClick{*gauge, static_cast<int32_t>(*x), static_cast<int32_t>(*y), 1};
        }
        // Must come after the click block, since it changes the count of 1 set there; without a
        // click it is an error.
        if (auto* n = t.get("clicks")) {
            auto v = n->value<int64_t>();
            if (!step.click || !n->is_integer() || *v < 1 || *v > 1000)
                return at(file, n, "clicks needs a click and a count from 1 to 1000");
            step.click->times = static_cast<int>(*v);
        }
        // 0 is allowed and means no updates, whereas leaving the key out makes runScenario wait
        // for the bench to settle.
        if (auto* n = t.get("updates")) {
            auto v = n->value<int64_t>();
            if (!n->is_integer() || *v < 0 || *v > 100000)
                return at(file, n, "updates must be a whole number from 0 to 100000");
            step.updates = static_cast<int>(*v);
        }
        if (auto* f = t.get("frame")) {
            auto v = f->value<std::string>();
            // A name with a directory in it, such as "sub/a.png", is refused, because runScenario
            // joins the name to the frames directory and creates no others.
            if (!f->is_string() || v->empty() || fs::path(*v).has_parent_path())
                return at(file, f, "frame must be a plain file name like \"after.png\"");
            step.frame = *v;
        }
        if (auto* e = t.get("expect")) {
            if (!e->is_table())
                return at(file, e, "expect must be a table of gauge = reading");
            for (const auto& [key, value] : *e->as_table()) {
                // runScenario dereferences the gauge it looks up by this name without a test, so
                // unknown names have to be stopped here.
                if (!sc.panel.findGauge(key.str()))
                    return at(file, &value, "expect: no gauge '" + std::string(key.str()) + "' on the panel");
                auto v = value.value<double>();
                if (!(value.is_integer() || value.is_floating_point()) || !v)
                    return at(file, &value, "expected reading of '" + std::string(key.str()) + "' must be a number");
                step.expect.emplace_back(std::string(key.str()), *v);
            }
        }
        sc.steps.push_back(std::move(step));
    }
    if (sc.steps.empty())
        return at(file, steps, "the scenario has no steps");
    return sc;
}

Result<void> runScenario(const Scenario& scenario, const RunOptions& options, std::ostream& out)
{
    GB_ASSIGN(auto bench, PanelBench::open(scenario.panel));
    PanelBench& b = *bench;
    const TokenNames& names = b.panel().tokens;
    // Done before any step so that a directory that cannot be made is reported at once.
    if (options.framesDir) {
        std::error_code ec;
        fs::create_directories(*options.framesDir, ec);
        if (ec)
            return makeError(ErrorKind::Io, "cannot create " + options.framesDir->string() + ": " + ec.message());
    }
    auto writeFrame = [&](const fs::path& path) -> Result<void> {
        GB_ASSIGN(cairo_surface_t* s, b.renderPanel(options.mouseAreas));
        const auto status = cairo_surface_write_to_png(s, path.c_str());
        // Released before the status is examined, so both outcomes free the surface.
        cairo_surface_destroy(s);
        if (status != CAIRO_STATUS_SUCCESS)
            return makeError(ErrorKind::Io, "cannot write " + path.string());
        return {};
    };

    Progress progress("run: step", static_cast<int>(scenario.steps.size()), options.progress);
    int number = 0;
    for (const auto& step : scenario.steps) {
        ++number;
        const std::string where = scenario.file.filename().string() + ":" + std::to_string(step.line);
        for (const auto& v : step.set)
            if (auto r = b.set(v.token, v.value); !r)
                return makeError(r.error().kind, where + ": " + r.error().message);
        for (uint32_t key : step.fail)
            b.setFailure(key, true);
        // Applied after the failures, so a key in both lists ends up repaired.
        for (uint32_t key : step.repair)
            b.setFailure(key, false);
        std::vector<KeyEvent> events;
        if (step.click) {
            for (int i = 0; i < step.click->times; ++i) {
                // The knob shows each answer before the next click, as on a panel.
                if (i > 0)
                    GB_TRY(b.update());
                auto r = b.click(step.click->gauge, step.click->x, step.click->y);
                if (!r)
                    return makeError(r.error().kind, where + ": " + r.error().message, r.error().violation);
                events.insert(events.end(), r->events.begin(), r->events.end());
            }
        }
        // Also takes in the last click, since the loop above updates only between clicks.
        if (step.updates) {
            for (int i = 0; i < *step.updates; ++i)
                GB_TRY(b.update());
        } else {
            GB_TRY(b.settle());
        }

        std::ostringstream line;
        line << "step " << number;
        if (!step.name.empty())
            line << " (" << step.name << ")";
        line << ":";
        bool first = true;
        for (const auto& g : b.gauges()) {
            line << (first ? " " : ", ") << g.placed.id << " " << formatReading(g.state);
            first = false;
        }
        for (const auto& e : events) {
            char buf[48];
            std::snprintf(buf, sizeof buf, "0x%X=%u", e.id, e.value);
            // The address comparison picks out the first event, which gets the heading; later ones
            // follow after a space.
            line << (&e == &events.front() ? "; key events " : " ") << buf;
        }
        if (!events.empty())
            line << "; " << names.describe(307) << " " << b.value(307);
        out << line.str() << std::endl;

        // Readings and frames come before the expectations, so a step that fails them has already
        // left its line and its pictures behind.
        if (options.framesDir) {
            char name[32];
            std::snprintf(name, sizeof name, "step-%02d.png", number);
            GB_TRY(writeFrame(*options.framesDir / name));
        }
        if (!step.frame.empty())
            GB_TRY(writeFrame(options.framesDir.value_or(fs::path(".")) / step.frame));

        for (const auto& [id, want] : step.expect) {
            const auto* g = b.gauge(id);
            const GaugeState& s = g->state;
            // A missing reading becomes NaN. Comparisons with NaN are false, so the negated test
            // below counts it as a mismatch; turning it round to a plain "greater than" would let
            // it pass.
            const double got = s.reading.value_or(NAN);
            // The tolerance is relative with a floor: expecting 2000 allows 2e-6, while expecting
            // 0.5 allows 1e-9.
            if (!(std::fabs(got - want) <= 1e-9 * std::max(1.0, std::fabs(want)))) {
                char buf[32];
                std::snprintf(buf, sizeof buf, "%.6g", want);
                return makeError(ErrorKind::Usage, where + ": expected " + id + " " + buf + ", it reads " +
                                                       formatReading(s));
            }
        }
        // Counted only once the step has met its expectations. On an early return the counter's
        // destructor ends the line it has drawn.
        progress.step(number);
    }
    return {};
}

}  // namespace studio
