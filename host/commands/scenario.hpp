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

#include "panel_bench.hpp"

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

struct ScenarioStep {
    int line = 0;
    std::string name;
    std::vector<PanelVariable> set;
    std::vector<uint32_t> fail, repair;
    std::optional<ScenarioClick> click;
    std::optional<int> updates;            // nullopt: settle
    std::string frame;
    std::vector<std::pair<std::string, double>> expect;
};

struct Scenario {
    std::filesystem::path file;
    Panel panel;
    std::vector<ScenarioStep> steps;
};

Result<Scenario> loadScenario(const std::filesystem::path& file, const PanelPaths& paths);

struct RunOptions {
    std::optional<std::filesystem::path> framesDir;  // every step's panel as step-NN.png
    bool mouseAreas = false;
    bool progress = false;
};

// Plays the scenario, printing one line per step to `out`. Fails on the first error or
// on the first expectation that does not hold.
Result<void> runScenario(const Scenario& scenario, const RunOptions& options, std::ostream& out);

// "250", "16.6667", "icon 6", "nothing drawn".
std::string formatReading(const GaugeState& state);

}  // namespace gaugebench::commands
