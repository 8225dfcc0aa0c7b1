/*
 * Reads a TOML scenario into checked steps, then plays them on a panel bench and compares the
 * readings with what each step expects. Loading resolves token names and checks gauge names
 * against the panel, so the panel is loaded before the steps, and playing can then look gauges up
 * without testing for null. One bench serves the whole run, so values, failures and gauge
 * positions carry over from step to step. Within a step the order is values, failures, repairs,
 * clicks, updates, and only then output, frames and expects. An error ends loading or playing at
 * once, while a mismatch is counted and the run goes on.
 */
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
#include <functional>
#include <iterator>
#include <set>
#include <sstream>
#include <tuple>

namespace fs = std::filesystem;

namespace gaugebench::commands {

namespace {

// Builds "s.toml:7: what" from the node's place in the source. With no node, or a node without a
// position, the line is left out: "s.toml: no [[step]] entries". Only the file name is shown, not
// its folder.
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

    // The full qualification is needed: inside the class, plain at would find this member and not
    // the free function.
    Error at(const toml::node* node, const std::string& what) const { return gaugebench::commands::at(file_, node, step_ + what); }
    Error wrong(const toml::node& node, const std::string& key, const std::string& want) const
    {
        return at(&node, key + " = " + shown(node) + ": must be " + want);
    }

    // Keys come back in the order written, duplicates included, and an empty list is accepted. The
    // first bad item ends the read, and the error points at that item's own line.
    Result<std::vector<uint32_t>> failureKeys(const toml::node& node, const std::string& key) const
    {
        std::vector<uint32_t> keys;
        const auto* a = node.as_array();
        if (!a)
            return wrong(node, key, "a list of failure keys like [20]");
        for (const auto& item : *a) {
            // toml++'s value() may convert between kinds, so is_integer is asked as well to keep
            // out 20.0. The upper bound is the largest uint32_t, so the cast below cannot cut a
            // key short.
            auto v = item.value<int64_t>();
            if (!item.is_integer() || !v || *v <= 0 || *v > 0xFFFFFFFFll)
                return at(&item, key + ": failure key " + shown(item) + " must be a number from 1 to 4294967295");
            keys.push_back(static_cast<uint32_t>(*v));
        }
        return keys;
    }

private:
    // A reference, not a copy: the path must outlive the reader. loadScenario makes one reader per
    // step, within the life of its own file parameter.
    const fs::path& file_;
    std::string step_;
};

// The bytes are compared as unsigned char so that UTF-8 text passes. As a signed char, a byte
// above 0x7F would be negative and count as a control character.
bool isOneLineText(const std::string& s, size_t most)
{
    return s.size() <= most &&
           std::none_of(s.begin(), s.end(), [](unsigned char c) { return c < 0x20 || c == 0x7F; });
}

// The two numbers with as many significant digits (6 to 17) as it takes to tell them apart.
std::pair<std::string, std::string> apart(double a, double b)
{
    char x[40], y[40];
    // For 16.6667 and 16.66674, six digits give "16.6667" twice and seven tell them apart, so the
    // loop stops there. Seventeen digits separate any two different doubles; equal values run to
    // the end and come back as equal texts.
    for (int digits = 6; digits <= 17; ++digits) {
        std::snprintf(x, sizeof x, "%.*g", digits, a);
        std::snprintf(y, sizeof y, "%.*g", digits, b);
        // One side has to be a std::string; comparing the two arrays would compare their
        // addresses.
        if (std::string(x) != y)
            break;
    }
    return {x, y};
}

// Uses the same six significant digits as formatReading, so an expected value and a reading look
// alike in a message.
std::string shortNumber(double d)
{
    char b[40];
    std::snprintf(b, sizeof b, "%.6g", d);
    return b;
}

// The caller passes in how to word the error, so the top-level tolerance and the one inside an
// expect share the same test but name their own key and place.
Result<double> tolerance(const toml::node& node, const std::function<Error(const std::string&)>& wrong)
{
    auto v = node.value<double>();
    // TOML can write nan and inf as numbers. nan < 0 is false, so the sign test alone would let
    // nan through.
    if (!(node.is_integer() || node.is_floating_point()) || !v || !std::isfinite(*v) || *v < 0)
        return wrong("a number from 0 up (the largest difference that still holds)");
    return *v;
}

}  // namespace

bool readingHolds(std::optional<double> reading, double want, std::optional<double> tolerance)
{
    // A NaN or infinite reading fails here, whatever the tolerance.
    if (!reading || !std::isfinite(*reading))
        return false;
    const double difference = std::fabs(*reading - want);
    if (tolerance)
        return difference <= *tolerance;
    // Expecting 16.6667 against a reading of 16.666667 gives a difference of about 0.000033 and a
    // limit of about 0.000083, so it holds. When 0 is expected, the limit shrinks with the reading
    // itself and only a reading of 0 holds; anything looser needs a tolerance.
    return difference <= kDefaultRelativeTolerance * std::max(std::fabs(want), std::fabs(*reading));
}

// A gauge without areas gives false. runScenario asks this before it sends a click.
bool hasClickArea(const PanelBench::Gauge& gauge)
{
    return std::any_of(gauge.areas.begin(), gauge.areas.end(), [](const MouseArea& a) { return a.clickable; });
}

// The ordered JSON type keeps the keys in the order they are set here. A missing reading, icon or
// angle is written as null, so those keys are present for every gauge; "error" appears only when
// there is one.
nlohmann::ordered_json readingsJson(const PanelBench& bench)
{
    auto list = nlohmann::ordered_json::array();
    for (const auto& g : bench.gauges()) {
        const GaugeState& s = g.state;
        nlohmann::ordered_json j;
        j["gauge"] = g.placed.id;
        j["text"] = formatReading(s);
        j["reading"] = s.reading ? nlohmann::ordered_json(*s.reading) : nullptr;
        j["icon"] = s.icon ? nlohmann::ordered_json(*s.icon) : nullptr;
        j["angle"] = s.angle ? nlohmann::ordered_json(*s.angle) : nullptr;
        j["moving"] = s.moving;
        if (!s.error.empty())
            j["error"] = s.error;
        list.push_back(std::move(j));
    }
    return list;
}

std::string formatReading(const GaugeState& state)
{
    char buf[64];
    // The icon is shown only when there is no angle. A gauge with both prints its reading, and one
    // with an angle but no reading prints "no reading". runScenario repeats this test when it
    // words a mismatch, so the two must change together.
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
    // toml++ reports bad syntax by throwing. It is turned into an Error here because callers look
    // at the Result and do not expect an exception.
    try {
        root = toml::parse(text, file.string());
    } catch (const toml::parse_error& e) {
        std::ostringstream s;
        s << file.filename().string() << ':' << e.source().begin.line << ": " << e.description();
        return makeError(ErrorKind::Usage, s.str());
    }

    Scenario sc;
    sc.file = file;
    // Unknown keys are refused, so a misspelt "steps" is reported and not silently ignored.
    for (const auto& [key, node] : root)
        if (key.str() != "panel" && key.str() != "tolerance" && key.str() != "step")
            return at(file, &node,
                      "unknown key '" + std::string(key.str()) + "' (expected panel, tolerance and [[step]])");
    // Without the key the tolerance stays empty, which is not the same as 0: empty means the
    // relative default, 0 means exact.
    if (auto* t = root.get("tolerance")) {
        GB_ASSIGN(sc.tolerance, tolerance(*t, [&](const std::string& want) {
                      return at(file, t, "tolerance = " + shown(*t) + ": must be " + want);
                  }));
    }
    if (auto* p = root.get("panel")) {
        auto written = p->value<std::string>();
        // is_string is tested first, so written is dereferenced only when it holds a text.
        if (!p->is_string() || written->empty())
            return at(file, p, "panel must name a panel file");
        fs::path panelFile(*written);
        // A relative panel path starts at the scenario's folder, not the working directory. For
        // /work/runs/s.toml, "../panels/jet.toml" becomes /work/panels/jet.toml. The scenario path
        // is made absolute first because a bare "s.toml" has no parent folder to join to.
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
    // This test is what allows as_table() to be dereferenced for every entry below.
    if (!list || !list->is_array_of_tables())
        return at(file, steps, "steps must be written as [[step]] tables");
    static const std::set<std::string> stepKeys = {"name", "set", "fail", "repair", "click", "clicks",
                                                   "updates", "frame", "expect"};
    for (const auto& entry : *list) {
        const auto& t = *entry.as_table();
        ScenarioStep step;
        step.line = static_cast<int>(entry.source().begin.line);
        // The step is not in the list yet, hence the + 1. The first step is number 1, the same
        // number runScenario gives it.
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
            // toml++ keeps a table's keys sorted, so values are stored, and later applied, in key
            // order and not in the order written. If two keys name the same token, the later one
            // in that order is applied last.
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
            // Starts with one click; "clicks" below may raise the count.
            ScenarioClick click{*gauge->value<std::string>(), 0, 0, 1};
            if (!sc.panel.findGauge(click.gauge))
                return r.at(c, "no gauge '" + click.gauge + "' on the panel");
            // Both coordinates go through the same checks, and the key's letter picks the field to
            // fill. The range is tested before the cast to int32_t, so the value always fits.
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
        // Has to be read after "click", because the count is stored in the click. The order of the
        // two keys in the file does not matter, since each is looked up by name.
        if (auto* n = t.get("clicks")) {
            auto v = n->value<int64_t>();
            if (!step.click)
                return r.at(n, "clicks needs a click in the same step");
            if (!n->is_integer() || !v || *v < 1 || *v > 1000)
                return r.wrong(*n, "clicks", "a whole number from 1 to 1000 (clicks needs a click and a count)");
            step.click->times = static_cast<int>(*v);
        }
        // 0 is a valid count and differs from leaving the key out: 0 runs no update after the
        // step, while no key lets the panel settle.
        if (auto* n = t.get("updates")) {
            auto v = n->value<int64_t>();
            if (!n->is_integer() || !v || *v < 0 || *v > 100000)
                return r.wrong(*n, "updates", "a whole number from 0 to 100000");
            step.updates = static_cast<int>(*v);
        }
        if (auto* f = t.get("frame")) {
            auto v = f->value<std::string>();
            // A name with a folder in it would write outside the frames folder. "." and ".." have
            // no parent path and need tests of their own, and a NUL would end the name early when
            // it is passed on as a C string. An empty name is refused because runScenario takes it
            // to mean no frame.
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
                // Keeps the line of this one value, so a mismatch points at the expectation and
                // not at the start of its step.
                ScenarioExpect want{static_cast<int>(value.source().begin.line), gauge, 0, std::nullopt};
                const toml::node* reading = &value;
                // Two forms lead to the same check: in knots = 0 the value is the reading itself,
                // while in knots = { value = 0, tolerance = 0.1 } the pointer moves to the inner
                // value.
                if (const auto* detailed = value.as_table()) {
                    for (const auto& [k, v] : *detailed)
                        if (k.str() != "value" && k.str() != "tolerance")
                            return r.at(&v, "unknown key '" + std::string(k.str()) + "' in expect: " + gauge +
                                                " (expected value, tolerance)");
                    reading = detailed->get("value");
                    if (!reading)
                        return r.at(&value, "expect: " + gauge + " needs value = the expected reading");
                    // Left empty when not given, so runScenario falls back to the run's tolerance.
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

// Success means the scenario was played to its end, not that the readings held; the caller has to
// look at summary.mismatches.
Result<RunSummary> runScenario(const Scenario& scenario, const RunOptions& options, std::ostream& out,
                               std::ostream& err)
{
    using json = nlohmann::ordered_json;
    GB_ASSIGN(auto bench, PanelBench::open(scenario.panel));
    PanelBench& b = *bench;
    const TokenNames& names = b.panel().tokens;
    // Done before the first step, so a folder that cannot be created stops the run before anything
    // is played. A folder that already exists is no error.
    if (options.framesDir) {
        std::error_code ec;
        fs::create_directories(*options.framesDir, ec);
        if (ec)
            return makeError(ErrorKind::Io, "cannot create " + options.framesDir->string() + ": " + ec.message());
    }
    // The surface is destroyed before the status is tested, so it is released whether or not the
    // write worked.
    auto writeFrame = [&](const fs::path& path) -> Result<void> {
        GB_ASSIGN(cairo_surface_t* s, b.renderPanel(options.mouseAreas));
        const auto status = cairo_surface_write_to_png(s, path.c_str());
        cairo_surface_destroy(s);
        if (status != CAIRO_STATUS_SUCCESS)
            return makeError(ErrorKind::Io, "cannot write " + path.string());
        return {};
    };
    // The command line beats the scenario's own tolerance, and a tolerance on a single expect
    // beats both. With none of them, readingHolds uses its relative default.
    const std::optional<double> runTolerance = options.tolerance ? options.tolerance : scenario.tolerance;
    const std::string file = scenario.file.filename().string();

    RunSummary summary;
    json steps = json::array();
    Progress progress("run: step", static_cast<int>(scenario.steps.size()), options.progress);
    for (const auto& step : scenario.steps) {
        const int number = ++summary.steps;
        const std::string where = file + ":" + std::to_string(step.line);
        const std::string stepName = "step " + std::to_string(number);
        for (const auto& v : step.set)
            if (auto r = b.set(v.token, v.value); !r)
                return makeError(r.error().kind, where + ": " + r.error().message);
        for (uint32_t key : step.fail)
            b.setFailure(key, true);
        // Repairs come after failures, so a key listed in both ends the step cleared.
        for (uint32_t key : step.repair)
            b.setFailure(key, false);
        std::vector<KeyEvent> events;
        if (step.click) {
            // Without this test a click on such a gauge would go unnoticed. The dereference relies
            // on loadScenario having checked the gauge's name.
            if (!hasClickArea(*b.gauge(step.click->gauge)))
                return makeError(ErrorKind::Usage, where + ": " + stepName + ": click: " + step.click->gauge +
                                                       " has no click area, nothing on it answers a click");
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
        // A given count is run exactly, even if gauges are still moving afterwards, so a step can
        // look at a needle on its way. Without a count the bench settles first.
        if (step.updates) {
            for (int i = 0; i < *step.updates; ++i)
                GB_TRY(b.update());
        } else {
            GB_TRY(b.settle());
        }

        // A step prints as "step 2 (knob round once): knots 250, Fuel_Selector icon 6", followed
        // by the key events its clicks caused, if there were any.
        if (!options.json) {
            std::ostringstream line;
            line << stepName;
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
                // Finds the first event by its address, so e must stay a reference; a copy would
                // never match. An event with id 31 and value 3 prints as 0x1F=3.
                line << (&e == &events.front() ? "; key events " : " ") << buf;
            }
            if (!events.empty())
                line << "; " << names.describe(307) << " " << b.value(307);
            out << printable(line.str()) << std::endl;
        }

        if (options.framesDir) {
            char name[32];
            // Pads to two digits: step 7 gives step-07.png and step 100 gives step-100.png, so the
            // names sort in playing order up to step 99.
            std::snprintf(name, sizeof name, "step-%02d.png", number);
            GB_TRY(writeFrame(*options.framesDir / name));
        }
        // Written in addition to the numbered frame. Without a frames folder it goes to the
        // working directory.
        if (!step.frame.empty())
            GB_TRY(writeFrame(options.framesDir.value_or(fs::path(".")) / step.frame));

        json mismatches = json::array();
        for (const auto& want : step.expect) {
            ++summary.expects;
            const GaugeState& s = b.gauge(want.gauge)->state;
            const std::optional<double> tolerance = want.tolerance ? want.tolerance : runTolerance;
            if (readingHolds(s.reading, want.value, tolerance))
                continue;
            ++summary.mismatches;
            std::string expected = shortNumber(want.value), reads = formatReading(s);
            // The same test as in formatReading, for a reading that prints as a number. Expecting
            // 250 with tolerance 0 against 250.0001 would read "250" on both sides at six digits;
            // apart makes it 250 and 250.0001. An icon or a missing reading keeps the texts from
            // above.
            if (s.reading && (s.angle || !s.icon))
                std::tie(expected, reads) = apart(want.value, *s.reading);
            const std::string limit = tolerance ? " (tolerance " + shortNumber(*tolerance) + ")" : "";
            const std::string message = file + ":" + std::to_string(want.line) + ": " + stepName + ": expected " +
                                        want.gauge + " " + expected + limit + ", it reads " + reads;
            // In JSON mode the mismatch is kept for the step's entry and nothing goes to err;
            // otherwise it is printed at once, after the step's own line.
            if (options.json)
                mismatches.push_back({{"gauge", want.gauge},
                                      {"line", want.line},
                                      {"expected", want.value},
                                      {"tolerance", tolerance ? json(*tolerance) : json(nullptr)},
                                      {"reading", s.reading ? json(*s.reading) : json(nullptr)},
                                      {"text", reads},
                                      {"message", message}});
            else
                err << "gaugebench run: " << message << std::endl;
        }
        if (options.json) {
            json keyEvents = json::array();
            // nlohmann turns a braced list into an object when every element is a pair that starts
            // with a string, so each event becomes {"id": ..., "value": ...}.
            for (const auto& e : events)
                keyEvents.push_back({{"id", e.id}, {"value", e.value}});
            steps.push_back({{"step", number},
                             {"name", step.name},
                             {"line", step.line},
                             {"readings", readingsJson(b)},
                             {"key_events", std::move(keyEvents)},
                             {"mismatches", std::move(mismatches)}});
        }
        progress.step(number);
    }
    // The document is written only here, once all steps are played, so a run that ends in an error
    // prints no JSON at all.
    if (options.json) {
        json doc;
        doc["scenario"] = scenario.file.string();
        doc["steps"] = std::move(steps);
        doc["summary"] = {{"steps", summary.steps}, {"expects", summary.expects}, {"mismatches", summary.mismatches}};
        // The replace handler swaps invalid UTF-8 for a replacement character; by default dump
        // would throw on it and the whole document would be lost.
        out << doc.dump(2, ' ', false, json::error_handler_t::replace) << std::endl;
    } else {
        out << "run: " << summary.steps << " steps, " << summary.expects << " expects, " << summary.mismatches
            << " mismatches" << std::endl;
    }
    return summary;
}

}  // namespace gaugebench::commands
