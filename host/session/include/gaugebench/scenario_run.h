#pragma once
// A scenario (scenario.h) played on a panel bench: one line per step and a summary, or one
// JSON document; readings as the commands print them.

#include "gaugebench/error_json.h"
#include "gaugebench/panel_bench.h"
#include "gaugebench/scenario.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

namespace gaugebench {

struct RunOptions {
    std::optional<std::filesystem::path> framesDir;  // every step's panel as step-NN.png
    bool mouseAreas = false;
    bool progress = false;
    std::optional<double> tolerance;   // overrides the scenario's default tolerance
    bool json = false;                 // one JSON document on `out` instead of lines
    BenchOptions bench;                // how the panel's modules are loaded (symbols, coverage)
    // Called with the bench when the run ends, whether it passed, failed or stopped on an error.
    std::function<void(const PanelBench&)> atEnd;
    // Told of each step as it starts (its line in the scenario file), and of each mismatch (its
    // expect's line and the message without the file's name).
    std::function<void(int line)> onStep;
    std::function<void(int line, const std::string& message)> onMismatch;
    GoldenMode golden = GoldenMode::Compare;   // --record-missing, --update-golden
};

struct RunSummary {
    int steps = 0, expects = 0, mismatches = 0;
    int images = 0, goldensWritten = 0;
};

// Plays the scenario, printing one line per step and a closing summary line to `out`, and
// each expectation that does not hold to `err` as it is met; with options.json, one JSON
// document on `out` (steps, readings, key events, mismatches, summary) and nothing on `err`.
// Fails on the first error (a fault, a click on a gauge with no click area); mismatches
// do not stop the run and are counted in the summary.
Result<RunSummary> runScenario(const Scenario& scenario, const RunOptions& options, std::ostream& out,
                               std::ostream& err);

// Every gauge's reading as JSON: [{ "gauge", "text", "reading", "icon", "angle", "moving",
// "error", "fault", "parts" }] (error and fault only for a gauge whose last update failed:
// the message, and faultJson); the gauge's own fields are its first part's.
nlohmann::ordered_json readingsJson(const PanelBench& bench);

// A failed call into module code as JSON: errorJson (gaugebench/error_json.h), the one
// encoding of an Error every report uses.
nlohmann::ordered_json faultJson(const Error& error);

// Whether the gauge has a child mouse area with a click function.
bool hasClickArea(const PanelBench::Gauge& gauge);

// Every moving part of a gauge as JSON: [{ "part", "name", "kind", "text", "reading", "icon",
// "angle", "moving" }].
nlohmann::ordered_json partsJson(const PanelBench::Gauge& gauge);

// "250", "16.6667", "icon 6", "no reading".
std::string formatReading(const GaugeState& state);
std::string formatReading(const PartState& part);
// "vsi 1200": the gauge's first part under its id, then each further part by its full name
// ("vsi 1200, vsi.icon icon 1" with between = ", ").
std::string formatReadings(const PanelBench::Gauge& gauge, const std::string& between);

}  // namespace gaugebench
