#pragma once
// A scenario (scenario.h) played on a panel bench: one line per step and a summary, or one
// JSON document; readings as the commands print them.

#include "gaugebench/panel_bench.h"
#include "gaugebench/scenario.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

namespace gaugebench::commands {

struct RunOptions {
    std::optional<std::filesystem::path> framesDir;  // every step's panel as step-NN.png
    bool mouseAreas = false;
    bool progress = false;
    std::optional<double> tolerance;   // overrides the scenario's default tolerance
    bool json = false;                 // one JSON document on `out` instead of lines
    BenchOptions bench;                // how the panel's modules are loaded (symbols)
};

struct RunSummary {
    int steps = 0, expects = 0, mismatches = 0;
};

// Plays the scenario, printing one line per step and a closing summary line to `out`, and
// each expectation that does not hold to `err` as it is met; with options.json, one JSON
// document on `out` (steps, readings, key events, mismatches, summary) and nothing on `err`.
// Fails on the first error (a fault, a click on a gauge with no click area); mismatches
// do not stop the run and are counted in the summary.
Result<RunSummary> runScenario(const Scenario& scenario, const RunOptions& options, std::ostream& out,
                               std::ostream& err);

// Every gauge's reading as JSON: [{ "gauge", "text", "reading", "icon", "angle", "moving" }].
nlohmann::ordered_json readingsJson(const PanelBench& bench);

// Whether the gauge has a child mouse area with a click function.
bool hasClickArea(const PanelBench::Gauge& gauge);

// "250", "16.6667", "icon 6", "nothing drawn".
std::string formatReading(const GaugeState& state);

}  // namespace gaugebench::commands
