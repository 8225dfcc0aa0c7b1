#include "gaugebench/scenario.h"

#include "gaugebench/input_file.h"
#include "toml_text.h"

#include <cairo.h>
#include <toml++/toml.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <sstream>
#include <tuple>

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

Result<double> tolerance(const toml::node& node, const std::function<Error(const std::string&)>& wrong)
{
    auto v = node.value<double>();
    if (!(node.is_integer() || node.is_floating_point()) || !v || !std::isfinite(*v) || *v < 0)
        return wrong("a number from 0 up (the largest difference that still holds)");
    return *v;
}

}  // namespace

bool readingHolds(std::optional<double> reading, double want, std::optional<double> tolerance)
{
    if (!reading || !std::isfinite(*reading))
        return false;
    const double difference = std::fabs(*reading - want);
    if (tolerance)
        return difference <= *tolerance;
    return difference <= kDefaultRelativeTolerance * std::max(std::fabs(want), std::fabs(*reading));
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
        if (key.str() != "panel" && key.str() != "tolerance" && key.str() != "step")
            return at(file, &node,
                      "unknown key '" + std::string(key.str()) + "' (expected panel, tolerance and [[step]])");
    if (auto* t = root.get("tolerance")) {
        GB_ASSIGN(sc.tolerance, tolerance(*t, [&](const std::string& want) {
                      return at(file, t, "tolerance = " + shown(*t) + ": must be " + want);
                  }));
    }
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
                const std::string gauge(key.str());
                if (!sc.panel.findGauge(gauge))
                    return r.at(&value, "expect: no gauge '" + gauge + "' on the panel");
                ScenarioExpect want{static_cast<int>(value.source().begin.line), gauge, 0, std::nullopt};
                const toml::node* reading = &value;
                if (const auto* detailed = value.as_table()) {
                    for (const auto& [k, v] : *detailed)
                        if (k.str() != "value" && k.str() != "tolerance")
                            return r.at(&v, "unknown key '" + std::string(k.str()) + "' in expect: " + gauge +
                                                " (expected value, tolerance)");
                    reading = detailed->get("value");
                    if (!reading)
                        return r.at(&value, "expect: " + gauge + " needs value = the expected reading");
                    if (auto* t = detailed->get("tolerance")) {
                        GB_ASSIGN(want.tolerance, tolerance(*t, [&](const std::string& what) {
                                      return r.wrong(*t, "expect: " + gauge + " tolerance", what);
                                  }));
                    }
                }
                auto v = reading->value<double>();
                if (!(reading->is_integer() || reading->is_floating_point()) || !v || !std::isfinite(*v))
                    return r.wrong(*reading, "expect: " + gauge,
                                   "a finite number (the expected reading) or { value = ..., tolerance = ... }");
                want.value = *v;
                step.expect.push_back(std::move(want));
            }
        }
        sc.steps.push_back(std::move(step));
    }
    if (sc.steps.empty())
        return at(file, steps, "the scenario has no steps");
    return sc;
}

}  // namespace gaugebench::commands
