/*
 * Plays a scenario against a PanelBench and reports each step as a line of text or, with
 * options.json, as an entry of one JSON document. runScenario owns the report and the summary, and
 * playScenario does the work: for each step it applies the inputs, lets the panel update, prints
 * the readings, writes frames, then checks expectations and golden images. A mismatch is counted
 * in the RunSummary and the run goes on, while an error ends it. The formatting helpers serve both
 * outputs, so the same reading has the same wording in the step line, the JSON and the mismatch
 * messages.
 */
#include "gaugebench/scenario_run.h"
#include "gaugebench/text.h"

#include "gaugebench/output_file.h"
#include "gaugebench/progress.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <tuple>

namespace fs = std::filesystem;

namespace gaugebench {

namespace {

// The two numbers with as many significant digits (6 to 17) as it takes to tell them apart.
std::pair<std::string, std::string> apart(double a, double b)
{
    char x[40], y[40];
    // With 0.1 and 0.1000001 both texts are "0.1" at 6 digits and differ at 7, so the pair is
    // "0.1" and "0.1000001". Equal numbers run through to 17 digits and come back as the same
    // text.
    for (int digits = 6; digits <= 17; ++digits) {
        std::snprintf(x, sizeof x, "%.*g", digits, a);
        std::snprintf(y, sizeof y, "%.*g", digits, b);
        // One side must be a std::string, since comparing the two arrays would compare their
        // addresses.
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

// False for a gauge without areas as well as for one whose areas are all not clickable;
// playScenario uses it to refuse a click that nothing could answer.
bool hasClickArea(const PanelBench::Gauge& gauge)
{
    return std::any_of(gauge.areas.begin(), gauge.areas.end(), [](const MouseArea& a) { return a.clickable; });
}

// One object per gauge, in bench order. An ordered_json keeps keys in the order they are assigned,
// so moving these lines changes the output.
nlohmann::ordered_json readingsJson(const PanelBench& bench)
{
    auto list = nlohmann::ordered_json::array();
    for (const auto& g : bench.gauges()) {
        const GaugeState& s = g.state;
        nlohmann::ordered_json j;
        j["gauge"] = g.placed.id;
        j["text"] = formatReading(s);
        // A missing value is written as null and the key stays, so readers find reading, icon and
        // angle in each entry; error and fault below appear only when there is one.
        j["reading"] = s.reading ? nlohmann::ordered_json(*s.reading) : nullptr;
        j["icon"] = s.icon ? nlohmann::ordered_json(*s.icon) : nullptr;
        j["angle"] = s.angle ? nlohmann::ordered_json(*s.angle) : nullptr;
        j["moving"] = s.moving;
        if (!s.error.empty())
            j["error"] = s.error;
        if (s.fault)
            j["fault"] = faultJson(*s.fault);
        j["parts"] = partsJson(g);
        list.push_back(std::move(j));
    }
    return list;
}

nlohmann::ordered_json partsJson(const PanelBench::Gauge& gauge)
{
    auto list = nlohmann::ordered_json::array();
    for (const PartState& p : gauge.state.parts) {
        nlohmann::ordered_json j;
        // The gauge id and part name joined by a dot, the same form formatReadings prints and
        // partsOf lists.
        j["part"] = gauge.placed.id + "." + p.name;
        j["name"] = p.name;
        j["kind"] = p.kind == ElementKind::Needle ? "needle"
                    : p.kind == ElementKind::Icon ? "icon"
                                                                          : "element";
        j["text"] = formatReading(p);
        j["reading"] = p.reading ? nlohmann::ordered_json(*p.reading) : nullptr;
        j["icon"] = p.icon ? nlohmann::ordered_json(*p.icon) : nullptr;
        j["angle"] = p.angle ? nlohmann::ordered_json(*p.angle) : nullptr;
        j["moving"] = p.moving;
        list.push_back(std::move(j));
    }
    return list;
}

namespace {

// Picks the wording for gauges and parts alike. An icon number is shown only where there is no
// angle: icon 3 without an angle gives "icon 3" even if a reading is present, while an angle with
// reading 3.14159265 gives "3.14159". Without an icon or with an angle, an empty reading gives "no
// reading".
std::string readingText(const std::optional<double>& reading, const std::optional<double>& angle,
                        const std::optional<int32_t>& icon)
{
    char buf[64];
    if (angle || !icon) {
        if (!reading)
            return "no reading";
        std::snprintf(buf, sizeof buf, "%.6g", *reading);
        return buf;
    }
    return "icon " + std::to_string(*icon);
}

}  // namespace

// Used for a gauge's own fault and for the error that ends a run, so both have the same shape in
// the document.
nlohmann::ordered_json faultJson(const Error& e)
{
    return errorJson(e);
}

std::string formatReading(const GaugeState& state)
{
    return readingText(state.reading, state.angle, state.icon);
}

std::string formatReading(const PartState& part)
{
    return readingText(part.reading, part.angle, part.icon);
}

std::string formatReadings(const PanelBench::Gauge& gauge, const std::string& between)
{
    std::string out = gauge.placed.id + " " + formatReading(gauge.state);
    // Starts at 1 because the gauge's overall reading stands in place of the first part. With
    // parts needle and icon, the result looks like "vsi 500, vsi.icon icon 2"; a gauge with one
    // part or none gives just its own reading.
    for (size_t i = 1; i < gauge.state.parts.size(); ++i)
        out += between + gauge.placed.id + "." + gauge.state.parts[i].name + " " + formatReading(gauge.state.parts[i]);
    return out;
}

namespace {

// "no part 'lamp' on vsi (its parts: vsi.needle, vsi.icon)".
std::string partsOf(const PanelBench::Gauge& gauge, const std::string& asked)
{
    std::string names;
    for (const PartState& p : gauge.state.parts)
        names += (names.empty() ? "" : ", ") + gauge.placed.id + "." + p.name;
    // Only the text after the last dot is named as the missing part, so "vsi.lamp" gives 'lamp'; a
    // name without a dot is used whole.
    const size_t dot = asked.rfind('.');
    return "no part '" + (dot == std::string::npos ? asked : asked.substr(dot + 1)) + "' on " + gauge.placed.id +
           (names.empty() ? " (it has no moving part)" : " (its parts: " + names + ")");
}

}  // namespace

namespace {

// The run's JSON document written as the run goes: its head first, each step as soon as it is
// done, the summary and error last. The text is the document's own dump with an indent of 2,
// so a run of any length holds one step's JSON at a time.
class JsonReport {
public:
    using json = nlohmann::ordered_json;

    // Leaves the steps array open. The calls must come in the order constructor, any number of
    // step calls, then one finish, or the text is not a complete JSON document.
    JsonReport(std::ostream& out, const std::string& scenario) : out_(out)
    {
        out_ << "{\n  \"scenario\": " << text(json(scenario), 1) << ",\n  \"steps\": [";
    }
    void step(const json& step)
    {
        // The separator goes before each entry, not after it, because it is not known here whether
        // another step follows. This avoids a trailing comma, which JSON does not allow.
        out_ << (steps_++ == 0 ? "\n    " : ",\n    ") << text(step, 2);
        out_.flush();
    }
    void finish(const json& summary, const json& error)
    {
        // With no steps the bracket closes at once as "[]", otherwise on a line of its own,
        // matching what a dump of the whole document would give.
        out_ << (steps_ == 0 ? "]" : "\n  ]") << ",\n  \"summary\": " << text(summary, 1)
             << ",\n  \"error\": " << text(error, 1) << "\n}" << std::endl;
    }

private:
    // `value` as it stands `depth` levels into the document: a dump of its own, every line
    // after the first indented to its place (a string in the dump holds no raw line break).
    static std::string text(const json& value, int depth)
    {
        // With the replace handler, bytes that are not valid UTF-8 become the replacement
        // character; the default handler would throw and leave the document cut off.
        const std::string dumped = value.dump(2, ' ', false, json::error_handler_t::replace);
        std::string placed;
        placed.reserve(dumped.size());
        for (char c : dumped) {
            placed += c;
            if (c == '\n') placed.append(size_t(2 * depth), ' ');
        }
        return placed;
    }

    // Held by reference, so the stream must outlive the report.
    std::ostream& out_;
    size_t steps_ = 0;
};

// The steps of a scenario, played until the first error; each step's JSON goes to `report`
// (with options.json) and the counts into `summary`.
Result<void> playScenario(const Scenario& scenario, const RunOptions& options, std::ostream& out, std::ostream& err,
                          JsonReport* report, RunSummary& summary)
{
    using json = nlohmann::ordered_json;
    GB_ASSIGN(auto bench, PanelBench::open(scenario.panel, options.bench));
    PanelBench& b = *bench;
    // Calls options.atEnd on every return below, early errors included. It is declared after bench
    // and so destroyed before it, which means the callback still sees a live panel. The callback
    // must not throw: a destructor is noexcept by default, and an exception leaving it would end
    // the process.
    struct AtEnd {
        const RunOptions& options;
        const PanelBench& bench;
        ~AtEnd()
        {
            if (options.atEnd)
                options.atEnd(bench);
        }
    } atEnd{options, b};
    const TokenNames& names = b.panel().tokens;
    if (options.framesDir) {
        std::error_code ec;
        // Done before the first step, so a directory that can't be made stops the run before
        // anything is played. A directory that already exists is no error.
        fs::create_directories(*options.framesDir, ec);
        if (ec)
            return makeError(ErrorKind::Io, "cannot create " + options.framesDir->string() + ": " + ec.message());
    }
    // The rendered surface belongs to this lambda. The write result is kept in a variable so that
    // the surface is destroyed whether or not the write succeeded.
    auto writeFrame = [&](const fs::path& path) -> Result<void> {
        GB_ASSIGN(cairo_surface_t* s, b.renderPanel(options.mouseAreas));
        auto written = writePngFile(s, path.string());
        cairo_surface_destroy(s);
        return written;
    };
    // The run's option goes before the scenario's value, and an expectation's own tolerance goes
    // before both. With option 0.5 and scenario 2, an expectation without one uses 0.5; one that
    // gives 0 uses 0, since a set optional counts whatever its value.
    const std::optional<double> runTolerance = options.tolerance ? options.tolerance : scenario.tolerance;
    const std::string file = scenario.file.filename().string();

    Progress progress("run: step", static_cast<int>(scenario.steps.size()), options.progress);
    for (const auto& step : scenario.steps) {
        // Counts from 1 and is raised before the step is played, so a step that ends in an error
        // is still included in the summary.
        const int number = ++summary.steps;
        const std::string where = file + ":" + std::to_string(step.line);
        const std::string stepName = "step " + std::to_string(number);
        if (options.onStep)
            options.onStep(step.line);
        // Variables are set first, then failures, then repairs, all before the click and the
        // updates. A key listed under both fail and repair therefore ends up repaired.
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
            // Three clicks get two updates between them; the updates after the last one come from
            // the step's own setting below. Events of all the clicks gather in one list, in order.
            for (int i = 0; i < step.click->times; ++i) {
                // The knob shows each answer before the next click, as on a panel.
                if (i > 0)
                    GB_TRY(b.update());
                auto r = b.click(step.click->gauge, step.click->x, step.click->y);
                if (!r)
                    return prefixed(where + ": ", r.error());
                events.insert(events.end(), r->events.begin(), r->events.end());
            }
        }
        // A given count is kept exactly, so 0 leaves the panel as the inputs left it, and a small
        // count lets a step look at a gauge still in motion. Without a count the panel is left to
        // settle.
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
                line << (first ? " " : ", ") << formatReadings(g, ", ");
                first = false;
            }
            for (const auto& e : events) {
                char buf[48];
                std::snprintf(buf, sizeof buf, "0x%X=%u", e.id, e.value);
                // Compares addresses, not values, so that a later event equal to the first does
                // not start the heading again.
                line << (&e == &events.front() ? "; key events " : " ") << buf;
            }
            // Each variable the events set, by the host profile's answers.
            std::vector<uint32_t> answered;
            // Each variable is listed once, in the order of first appearance, however many events
            // set it. The value printed is the one held after the updates, not the one each event
            // gave.
            for (const auto& e : events)
                if (const KeyEventAnswer* a = names.profile().answer(e.id, e.value);
                    a && std::find(answered.begin(), answered.end(), a->token) == answered.end())
                    answered.push_back(a->token);
            for (uint32_t token : answered)
                line << "; " << names.describe(token) << " " << b.value(token);
            out << printable(line.str()) << std::endl;
        }

        if (options.framesDir) {
            char name[32];
            // Pads to two digits: step 7 gives step-07.png and step 100 gives step-100.png. Frames
            // are written before the expectations are checked, so a step that mismatches has its
            // picture too.
            std::snprintf(name, sizeof name, "step-%02d.png", number);
            GB_TRY(writeFrame(*options.framesDir / name));
        }
        // Written in addition to the numbered frame. Without a frames directory, the name is taken
        // relative to the current directory.
        if (!step.frame.empty())
            GB_TRY(writeFrame(options.framesDir.value_or(fs::path(".")) / step.frame));

        json mismatches = json::array();
        for (const auto& want : step.expect) {
            ++summary.expects;
            const std::optional<double> tolerance = want.tolerance ? want.tolerance : runTolerance;
            if (want.token) {
                // A variable's value (one a click's answer set, say), as the host holds it.
                const double now = b.value(*want.token);
                if (readingHolds(now, want.value, tolerance))
                    continue;
                ++summary.mismatches;
                // Plain six-digit text could show both sides alike. For 29.92 expected and
                // 29.920001 held, this gives "29.92" and "29.920001".
                auto [expected, is] = apart(want.value, now);
                const std::string limit = tolerance ? " (tolerance " + shortNumber(*tolerance) + ")" : "";
                const std::string what = stepName + ": expected variable " + want.gauge + " " + expected + limit +
                                         ", it is " + is;
                if (options.onMismatch)
                    options.onMismatch(want.line, what);
                if (options.json)
                    mismatches.push_back({{"variable", want.gauge},
                                          {"token", *want.token},
                                          {"line", want.line},
                                          {"expected", want.value},
                                          {"tolerance", tolerance ? json(*tolerance) : json(nullptr)},
                                          {"value", now},
                                          {"message", file + ":" + std::to_string(want.line) + ": " + what}});
                else
                    err << "gaugebench run: " << file << ":" << want.line << ": " << what << std::endl;
                // An expectation on a variable is finished here; the code below looks up gauges
                // and parts.
                continue;
            }
            const PanelBench::PartRef ref = b.part(want.gauge);
            // A misspelt part of a known gauge is an error in the scenario and ends the run. When
            // the gauge has an error of its own, the run goes on, and the expectation is judged
            // against the empty PartState below, whose text is "no reading".
            if (!ref.part && ref.gauge && !b.gauge(want.gauge) && ref.gauge->state.error.empty())
                return makeError(ErrorKind::Usage, file + ":" + std::to_string(want.line) + ": " + stepName +
                                                       ": expect: " + partsOf(*ref.gauge, want.gauge));
            PartState s;
            if (ref.part)
                s = *ref.part;
            if (readingHolds(s.reading, want.value, tolerance))
                continue;
            ++summary.mismatches;
            std::string expected = shortNumber(want.value), reads = formatReading(s);
            // Only a reading shown as a number goes through apart. An icon keeps its "icon 3"
            // wording, and a missing reading keeps "no reading".
            if (s.reading && (s.angle || !s.icon))
                std::tie(expected, reads) = apart(want.value, *s.reading);
            const std::string limit = tolerance ? " (tolerance " + shortNumber(*tolerance) + ")" : "";
            const std::string message = file + ":" + std::to_string(want.line) + ": " + stepName + ": expected " +
                                        want.gauge + " " + expected + limit + ", it reads " + reads;
            // The callback gets the line as an argument and the text without the file and line
            // prefix that the JSON message and the error stream carry.
            if (options.onMismatch)
                options.onMismatch(want.line, stepName + ": expected " + want.gauge + " " + expected + limit +
                                                  ", it reads " + reads);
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
        json images = json::array();
        for (const auto& image : step.images) {
            ++summary.images;
            // Beside the scenario, named as the scenario's own path names it.
            const fs::path golden = scenario.file.parent_path() / image.file;
            // The panel is drawn with false here, not options.mouseAreas, so that option changes
            // the written frames but not the picture compared with the golden. A gauge is drawn on
            // its own with nativeSize set.
            GB_ASSIGN(cairo_surface_t* picture, image.gauge.empty() ? b.renderPanel(false) : [&]() {
                RenderOptions ro;
                ro.nativeSize = true;
                return b.renderGauge(image.gauge, ro);
            }());
            auto outcome = compareGolden(picture, golden, image.rule, options.golden);
            // Released before the outcome is looked at, so the error return just below does not
            // leak the surface.
            cairo_surface_destroy(picture);
            // A comparison that could not be made ends the run, whereas a picture that differs is
            // only counted as a mismatch further down.
            if (!outcome)
                return makeError(outcome.error().kind, file + ":" + std::to_string(image.line) + ": " + stepName +
                                                           ": image: " + outcome.error().message);
            const std::string& message = outcome->message;
            const std::string what = image.gauge.empty() ? "the panel" : image.gauge;
            // Hides the step's own where inside this loop: messages about an image point to the
            // image's line, not the step's.
            const std::string where = file + ":" + std::to_string(image.line) + ": " + stepName + ": image of " + what;
            // A golden written in this run counts as written and not as a mismatch.
            if (outcome->written) {
                ++summary.goldensWritten;
                if (!options.json)
                    err << "gaugebench run: " << where << ": wrote golden " << golden.string() << std::endl;
            } else if (!outcome->holds) {
                ++summary.mismatches;
                if (options.onMismatch)
                    options.onMismatch(image.line, stepName + ": image of " + what + ": " + message);
                if (!options.json)
                    err << "gaugebench run: " << where << ": " << message << std::endl;
            }
            if (options.json)
                images.push_back({{"image", what},
                                  {"line", image.line},
                                  {"golden", golden.string()},
                                  {"holds", outcome->holds},
                                  {"written", outcome->written},
                                  {"differing_pixels", outcome->differing},
                                  {"actual", outcome->actual.empty() ? json(nullptr) : json(outcome->actual.string())},
                                  {"diff", outcome->diff.empty() ? json(nullptr) : json(outcome->diff.string())},
                                  {"message", outcome->holds ? json(nullptr) : json(where + ": " + message)}});
        }
        if (options.json) {
            json keyEvents = json::array();
            for (const auto& e : events)
                keyEvents.push_back({{"id", e.id}, {"value", e.value}});
            // The report must exist whenever options.json is set; runScenario keeps the two
            // together. A step that ends in an error does not get here, so after an error in step
            // 3 the array holds two entries while the summary says 3 steps.
            report->step({{"step", number},
                          {"name", step.name},
                          {"line", step.line},
                          {"readings", readingsJson(b)},
                          {"key_events", std::move(keyEvents)},
                          {"mismatches", std::move(mismatches)},
                          {"images", std::move(images)}});
        }
        progress.step(number);
    }
    return {};
}

}  // namespace

Result<RunSummary> runScenario(const Scenario& scenario, const RunOptions& options, std::ostream& out,
                               std::ostream& err)
{
    using json = nlohmann::ordered_json;
    RunSummary summary;
    std::optional<JsonReport> report;
    // Writes the head of the document before the panel is opened. If opening fails, finish still
    // completes it, with an empty steps array and the error.
    if (options.json) report.emplace(out, scenario.file.string());
    const Result<void> played = playScenario(scenario, options, out, err, report ? &*report : nullptr, summary);
    if (report)
        // The error that stopped the run (a fault of module code among them), or null.
        report->finish({{"steps", summary.steps},
                        {"expects", summary.expects},
                        {"mismatches", summary.mismatches},
                        {"images", summary.images},
                        {"goldens_written", summary.goldensWritten}},
                       played ? json(nullptr) : faultJson(played.error()));
    // Comes after finish, so the JSON is closed on failure too. In text mode a failed run prints
    // no summary line, and the caller gets the error.
    if (!played) return played.error();
    if (!options.json) {
        // Mismatches cover expectations and images together, so the number can be higher than that
        // of the expects. Images and goldens are named only when there were some.
        out << "run: " << summary.steps << " steps, " << summary.expects << " expects, " << summary.mismatches
            << " mismatches";
        if (summary.images > 0)
            out << ", " << summary.images << " images";
        if (summary.goldensWritten > 0)
            out << ", " << summary.goldensWritten << " goldens written";
        out << std::endl;
    }
    // A run with mismatches still returns a summary and not an error; the caller has to look at
    // the count to tell whether the scenario held.
    return summary;
}

}  // namespace gaugebench
