#include "gaugebench/scenario_run.h"

#include "gaugebench/progress.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <tuple>

namespace fs = std::filesystem;

namespace gaugebench::commands {

namespace {

// The two numbers with as many significant digits (6 to 17) as it takes to tell them apart.
std::pair<std::string, std::string> apart(double a, double b)
{
    char x[40], y[40];
    for (int digits = 6; digits <= 17; ++digits) {
        std::snprintf(x, sizeof x, "%.*g", digits, a);
        std::snprintf(y, sizeof y, "%.*g", digits, b);
        if (std::string(x) != y)
            break;
    }
    return {x, y};
}

std::string shortNumber(double d)
{
    char b[40];
    std::snprintf(b, sizeof b, "%.6g", d);
    return b;
}

}  // namespace

bool hasClickArea(const PanelBench::Gauge& gauge)
{
    return std::any_of(gauge.areas.begin(), gauge.areas.end(), [](const MouseArea& a) { return a.clickable; });
}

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
    if (state.angle || !state.icon) {
        if (!state.reading)
            return "no reading";
        std::snprintf(buf, sizeof buf, "%.6g", *state.reading);
        return buf;
    }
    return "icon " + std::to_string(*state.icon);
}

Result<RunSummary> runScenario(const Scenario& scenario, const RunOptions& options, std::ostream& out,
                               std::ostream& err)
{
    using json = nlohmann::ordered_json;
    GB_ASSIGN(auto bench, PanelBench::open(scenario.panel, options.bench));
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
        for (uint32_t key : step.repair)
            b.setFailure(key, false);
        std::vector<KeyEvent> events;
        if (step.click) {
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
        if (step.updates) {
            for (int i = 0; i < *step.updates; ++i)
                GB_TRY(b.update());
        } else {
            GB_TRY(b.settle());
        }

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
                line << (&e == &events.front() ? "; key events " : " ") << buf;
            }
            // Each variable the events set, by the host profile's answers.
            std::vector<uint32_t> answered;
            for (const auto& e : events)
                if (const KeyEventAnswer* a = names.profile().answer(e.id, e.value);
                    a && std::find(answered.begin(), answered.end(), a->token) == answered.end())
                    answered.push_back(a->token);
            for (uint32_t token : answered)
                line << "; " << names.describe(token) << " " << b.value(token);
            out << line.str() << std::endl;
        }

        if (options.framesDir) {
            char name[32];
            std::snprintf(name, sizeof name, "step-%02d.png", number);
            GB_TRY(writeFrame(*options.framesDir / name));
        }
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
            if (s.reading && (s.angle || !s.icon))
                std::tie(expected, reads) = apart(want.value, *s.reading);
            const std::string limit = tolerance ? " (tolerance " + shortNumber(*tolerance) + ")" : "";
            const std::string message = file + ":" + std::to_string(want.line) + ": " + stepName + ": expected " +
                                        want.gauge + " " + expected + limit + ", it reads " + reads;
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
    if (options.json) {
        json doc;
        doc["scenario"] = scenario.file.string();
        doc["steps"] = std::move(steps);
        doc["summary"] = {{"steps", summary.steps}, {"expects", summary.expects}, {"mismatches", summary.mismatches}};
        out << doc.dump(2, ' ', false, json::error_handler_t::replace) << std::endl;
    } else {
        out << "run: " << summary.steps << " steps, " << summary.expects << " expects, " << summary.mismatches
            << " mismatches" << std::endl;
    }
    return summary;
}

}  // namespace gaugebench::commands
