#include "scenario.hpp"

#include "shared.hpp"
#include "commands/input_file.h"
#include "toml_text.hpp"

#include <cairo.h>
#include <toml++/toml.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

namespace fs = std::filesystem;

namespace gaugebench::commands {

namespace {

Error at(const fs::path& file, const toml::node* node, const std::string& what)
{
    std::ostringstream s;
    s << file.filename().string();
    if (node && node->source().begin.line > 0)
        s << ':' << node->source().begin.line;
    s << ": " << what;
    return makeError(ErrorKind::Usage, s.str());
}

// A step's key read with a message that names the step: "s.toml:7: step 2: updates = ...".
class StepReader {
public:
    StepReader(const fs::path& file, int number) : file_(file), step_("step " + std::to_string(number) + ": ") {}

    Error at(const toml::node* node, const std::string& what) const { return gaugebench::commands::at(file_, node, step_ + what); }
    Error wrong(const toml::node& node, const std::string& key, const std::string& want) const
    {
        return at(&node, key + " = " + shown(node) + ": must be " + want);
    }

    Result<std::vector<uint32_t>> failureKeys(const toml::node& node, const std::string& key) const
    {
        std::vector<uint32_t> keys;
        const auto* a = node.as_array();
        if (!a)
            return wrong(node, key, "a list of failure keys like [20]");
        for (const auto& item : *a) {
            auto v = item.value<int64_t>();
            if (!item.is_integer() || !v || *v <= 0 || *v > 0xFFFFFFFFll)
                return at(&item, key + ": failure key " + shown(item) + " must be a number from 1 to 4294967295");
            keys.push_back(static_cast<uint32_t>(*v));
        }
        return keys;
    }

private:
    const fs::path& file_;
    std::string step_;
};

bool isOneLineText(const std::string& s, size_t most)
{
    return s.size() <= most &&
           std::none_of(s.begin(), s.end(), [](unsigned char c) { return c < 0x20 || c == 0x7F; });
}

}  // namespace

std::string formatReading(const GaugeState& state)
{
    char buf[64];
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
    GB_ASSIGN(const std::string text, gaugebench::commands::readInputFile(file, "scenario", kMaxTextFile));
    toml::table root;
    try {
        root = toml::parse(text, file.string());
    } catch (const toml::parse_error& e) {
        std::ostringstream s;
        s << file.filename().string() << ':' << e.source().begin.line << ": " << e.description();
        return makeError(ErrorKind::Usage, s.str());
    }

    Scenario sc;
    sc.file = file;
    for (const auto& [key, node] : root)
        if (key.str() != "panel" && key.str() != "step")
            return at(file, &node, "unknown key '" + std::string(key.str()) + "' (expected panel and [[step]])");
    if (auto* p = root.get("panel")) {
        auto written = p->value<std::string>();
        if (!p->is_string() || written->empty())
            return at(file, p, "panel must name a panel file");
        fs::path panelFile(*written);
        if (panelFile.is_relative())
            panelFile = fs::absolute(file).parent_path() / panelFile;
        auto panel = loadPanel(panelFile.lexically_normal(), paths);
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
        step.line = static_cast<int>(entry.source().begin.line);
        const StepReader r(file, static_cast<int>(sc.steps.size()) + 1);
        for (const auto& [key, value] : t)
            if (!stepKeys.contains(std::string(key.str())))
                return r.at(&value, "unknown key '" + std::string(key.str()) + "' in [[step]]");
        if (auto* n = t.get("name")) {
            auto v = n->value<std::string>();
            if (!n->is_string() || !isOneLineText(*v, 200))
                return r.wrong(*n, "name", "text on one line of up to 200 characters");
            step.name = *v;
        }
        if (auto* s = t.get("set")) {
            if (!s->is_table())
                return r.wrong(*s, "set", "a table of token = value");
            for (const auto& [key, value] : *s->as_table()) {
                auto token = sc.panel.tokens.parse(key.str());
                if (!token)
                    return r.at(&value, "set: unknown token name '" + std::string(key.str()) + "'");
                auto v = value.value<double>();
                if (!(value.is_integer() || value.is_floating_point()) || !v || !std::isfinite(*v))
                    return r.wrong(value, "set: " + std::string(key.str()), "a finite number");
                step.set.push_back({*token, *v});
            }
        }
        if (auto* f = t.get("fail")) {
            GB_ASSIGN(step.fail, r.failureKeys(*f, "fail"));
        }
        if (auto* f = t.get("repair")) {
            GB_ASSIGN(step.repair, r.failureKeys(*f, "repair"));
        }
        if (auto* c = t.get("click")) {
            auto* ct = c->as_table();
            if (!ct)
                return r.wrong(*c, "click", "{ gauge = \"...\", x = ..., y = ... }");
            for (const auto& [key, value] : *ct)
                if (key.str() != "gauge" && key.str() != "x" && key.str() != "y")
                    return r.at(&value, "unknown key '" + std::string(key.str()) + "' in click (expected gauge, x, y)");
            auto* gauge = ct->get("gauge");
            if (!gauge || !gauge->is_string())
                return gauge ? r.wrong(*gauge, "click gauge", "a gauge id or name in quotes")
                             : r.at(c, "click needs gauge = \"name\" and whole-number pixel x and y");
            ScenarioClick click{*gauge->value<std::string>(), 0, 0, 1};
            if (!sc.panel.findGauge(click.gauge))
                return r.at(c, "no gauge '" + click.gauge + "' on the panel");
            for (const char* k : {"x", "y"}) {
                auto* n = ct->get(k);
                if (!n)
                    return r.at(c, "click needs gauge = \"name\" and whole-number pixel x and y");
                auto v = n->value<int64_t>();
                if (!n->is_integer() || !v || *v < 0 || *v > 65535)
                    return r.wrong(*n, std::string("click ") + k, "a whole-number pixel x and y from 0 to 65535");
                (k[0] == 'x' ? click.x : click.y) = static_cast<int32_t>(*v);
            }
            step.click = click;
        }
        if (auto* n = t.get("clicks")) {
            auto v = n->value<int64_t>();
            if (!step.click)
                return r.at(n, "clicks needs a click in the same step");
            if (!n->is_integer() || !v || *v < 1 || *v > 1000)
                return r.wrong(*n, "clicks", "a whole number from 1 to 1000 (clicks needs a click and a count)");
            step.click->times = static_cast<int>(*v);
        }
        if (auto* n = t.get("updates")) {
            auto v = n->value<int64_t>();
            if (!n->is_integer() || !v || *v < 0 || *v > 100000)
                return r.wrong(*n, "updates", "a whole number from 0 to 100000");
            step.updates = static_cast<int>(*v);
        }
        if (auto* f = t.get("frame")) {
            auto v = f->value<std::string>();
            if (!f->is_string() || v->empty() || v->find('\0') != std::string::npos || fs::path(*v).has_parent_path() ||
                *v == "." || *v == "..")
                return r.wrong(*f, "frame", "a plain file name like \"after.png\"");
            step.frame = *v;
        }
        if (auto* e = t.get("expect")) {
            if (!e->is_table())
                return r.wrong(*e, "expect", "a table of gauge = reading");
            for (const auto& [key, value] : *e->as_table()) {
                if (!sc.panel.findGauge(key.str()))
                    return r.at(&value, "expect: no gauge '" + std::string(key.str()) + "' on the panel");
                auto v = value.value<double>();
                if (!(value.is_integer() || value.is_floating_point()) || !v || !std::isfinite(*v))
                    return r.wrong(value, "expect: " + std::string(key.str()), "a finite number (the expected reading)");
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
    if (options.framesDir) {
        std::error_code ec;
        fs::create_directories(*options.framesDir, ec);
        if (ec)
            return makeError(ErrorKind::Io, "cannot create " + options.framesDir->string() + ": " + ec.message());
    }
    auto writeFrame = [&](const fs::path& path) -> Result<void> {
        GB_ASSIGN(cairo_surface_t* s, b.renderPanel(options.mouseAreas));
        const auto status = cairo_surface_write_to_png(s, path.c_str());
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
            line << (&e == &events.front() ? "; key events " : " ") << buf;
        }
        if (!events.empty())
            line << "; " << names.describe(307) << " " << b.value(307);
        out << line.str() << std::endl;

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
            const double got = s.reading.value_or(NAN);
            if (!(std::fabs(got - want) <= 1e-9 * std::max(1.0, std::fabs(want)))) {
                char buf[32];
                std::snprintf(buf, sizeof buf, "%.6g", want);
                return makeError(ErrorKind::Usage, where + ": expected " + id + " " + buf + ", it reads " +
                                                       formatReading(s));
            }
        }
        progress.step(number);
    }
    return {};
}

}  // namespace gaugebench::commands
