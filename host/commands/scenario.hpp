#pragma once
// Scenarios: a timeline of variable values, failures and clicks played on a panel, with the
// readings printed after every step and frames written on request.
//
//   panel = "../panels/jet.toml"          # relative to the scenario; default: built-in jet panel
//   [[step]]
//   name    = "knob round once"            # optional label
//   set     = { airspeed = 350, 307 = 0 }  # token names or numbers
//   fail    = [20]                         # failures put in force
//   repair  = [20]                         # failures cleared
//   click   = { gauge = "Fuel_Selector", x = 50, y = 50 }
//   clicks  = 6                            # the click repeated (default 1)
//   updates = 3                            # panel updates after the step; default: settle
//   frame   = "after.png"                  # the panel after the step
//   expect  = { knots = 0, Fuel_Selector = 6 }   # readings; a mismatch fails the run
//   expect  = { knots = { value = 16.6667, tolerance = 0.001 } }   # with its own tolerance
//   expect  = { vsi.needle = 1200, vsi.icon = 1 }   # one moving part each ("vsi" alone: the first)
//   image   = { gauge = "knots", file = "knots-350.png" }   # a golden image (see ScenarioImage)
//
// A top-level `tolerance = 0.01` is the run's default absolute tolerance (run --tolerance
// overrides it). With neither, a reading holds within half a unit of the sixth significant
// digit, the precision readings are printed with: a printed reading copied into an expect holds.

#include "golden.hpp"
#include "panel_bench.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace gaugebench::commands {

struct ScenarioClick {
    std::string gauge;
    int32_t x = 0, y = 0;
    int times = 1;
};

struct ScenarioExpect {
    int line = 0;
    std::string gauge;
    double value = 0;
    std::optional<double> tolerance;       // absolute; nullopt: the run's default
};

// Relative tolerance when none is given: half a unit of the sixth significant digit.
constexpr double kDefaultRelativeTolerance = 5e-6;

// Whether a reading holds: within the absolute tolerance, or by default within
// kDefaultRelativeTolerance of the larger magnitude. No reading never holds.
bool readingHolds(std::optional<double> reading, double want, std::optional<double> tolerance);

// An image the step expects: one gauge at its own pixel size, or the whole panel, against a
// PNG golden beside the scenario.
//   image = { gauge = "knots", file = "golden/knots-350.png" }            # exact
//   image = { file = "panel.png", tolerance = 2, pixels = 10, ignore = [[0, 0, 80, 20]] }
struct ScenarioImage {
    int line = 0;
    std::string gauge;                     // empty: the whole panel
    std::filesystem::path file;            // as written, relative to the scenario's folder
    GoldenRule rule;
};

struct ScenarioStep {
    int line = 0;
    std::string name;
    std::vector<PanelVariable> set;
    std::vector<uint32_t> fail, repair;
    std::optional<ScenarioClick> click;
    std::optional<int> updates;            // nullopt: settle
    std::string frame;
    std::vector<ScenarioExpect> expect;
    std::vector<ScenarioImage> images;
};

struct Scenario {
    std::filesystem::path file;
    Panel panel;
    std::optional<double> tolerance;       // the file's default absolute tolerance
    std::vector<ScenarioStep> steps;
};

Result<Scenario> loadScenario(const std::filesystem::path& file, const PanelPaths& paths);

struct RunOptions {
    std::optional<std::filesystem::path> framesDir;  // every step's panel as step-NN.png
    bool mouseAreas = false;
    bool progress = false;
    std::optional<double> tolerance;   // overrides the scenario's default tolerance
    bool json = false;                 // one JSON document on `out` instead of lines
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
// "parts" }]; the gauge's own fields are its first part's.
nlohmann::ordered_json readingsJson(const PanelBench& bench);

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

}  // namespace gaugebench::commands
