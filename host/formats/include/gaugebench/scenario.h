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

#include "gaugebench/golden.h"
#include "gaugebench/panel_file.h"

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace gaugebench {

struct ScenarioClick {
    std::string gauge;
    int32_t x = 0, y = 0;
    int times = 1;
};

struct ScenarioExpect {
    int line = 0;
    std::string gauge;                     // a gauge or part, or the variable's name as written
    double value = 0;
    std::optional<double> tolerance;       // absolute; nullopt: the run's default
    std::optional<uint32_t> token;         // a host variable's value is expected, not a reading
                                           // (a name that is no gauge: `lamp-test = 1`)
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

}  // namespace gaugebench
