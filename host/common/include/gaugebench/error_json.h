// An Error as JSON, the one encoding every report uses for a fault: validate's JSON file and
// its child's wire, run --json, the live page's /api/state. Each field of the Error is a key
// of its own; "message" is the whole line as the terminal shows it (errorText).
#pragma once

#include <nlohmann/json.hpp>

#include "gaugebench/result.h"

namespace gaugebench {

//   {"message": "gauge knots: ...; rule: stack cleanup; at knots.cpp:26 in F; hint: ...",
//    "kind": "abi", "what": "ESP is 4 bytes off", "rule": "stack cleanup",
//    "function": "F", "file": "/src/knots.cpp", "line": 26, "inlinedInto": null,
//    "instruction": 268447744, "written": null,
//    "called": {"address": 268447700, "function": "F", "file": "/src/knots.cpp", "line": 20},
//    "record": {"label": ..., "type": ..., "offset": ..., "entry": ..., "slot": ..., "field": ...},
//    "hint": "...", "context": ["gauge knots", "callback of needle 0x10003000"], "emulatorGaveUp": false}
// Fields the error does not know are null ("file" and "line" both when the line is not known).
nlohmann::ordered_json errorJson(const Error& e);

// The Error errorJson wrote; a key missing or of the wrong type leaves its field as a default
// Error has it, so any JSON value gives an Error and never throws.
Error errorFromJson(const nlohmann::json& j);
Error errorFromJson(const nlohmann::ordered_json& j);

}  // namespace gaugebench
