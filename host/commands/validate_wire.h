#pragma once
// The wire of validate's child: one JSON object a line on its standard output, read by the
// supervisor as it comes.
//   {"gauge": "knots", "check": "lifecycle", "status": "fail", "message": "...", "fault": {...}}
//       a check done ("fault": the Error of a failure, as errorJson writes it; absent for none)
//   {"file": "the debug file lorvic.gau.debug", "use": "reading"}
//       the child starts on a file ("reading" or "writing"): until the next such line, a crash
//       or a hang is that file's doing
//   {"file": null}
//       it is done with the file
//   {"output": {"function": "OutputDebugStringA", "text": "...", "where": "speed.cpp:56 in Settings"}}
//       a line the module wrote, sent before the check during which it wrote it
// A check and a line of output are written the same way in validate's JSON report.

#include "validate.h"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace gaugebench::commands::validation {

nlohmann::ordered_json checkJson(const Check& c);
std::string checkLine(const Check& c);  // one line, no newline

// The bounds of a module's output in the reports: the first kMaxOutputLines lines, each text
// at most kMaxOutputText bytes (a longer one cut at a character's start and marked as cut).
inline constexpr size_t kMaxOutputLines = 1000;
inline constexpr size_t kMaxOutputText = 4096;
nlohmann::ordered_json outputJson(const ModuleOutputLine& l);
std::string outputLine(const ModuleOutputLine& l);  // one line of the wire, no newline
// Keeps `line` in `lines` within the bounds, or counts it in `leftOut`.
void keepOutput(std::vector<ModuleOutputLine>& lines, size_t& leftOut, ModuleOutputLine line);
// The line telling the supervisor the child starts on a file (an empty `what`: it is done).
std::string fileLine(checks::FileUse use, const std::string& what);

// What a child sent: the checks, and the file it was on when it stopped (what is "" when none).
class Transcript {
public:
    // Bytes as they come from the pipe: every whole line is taken, a line that is not one of
    // the wire's is left out, and the part after the last newline waits for the rest.
    void take(std::string_view bytes);

    std::vector<Check> checks;
    std::vector<ModuleOutputLine> output;  // within the bounds above
    size_t outputLeftOut = 0;              // lines sent past them
    std::string file;  // "the debug file lorvic.gau.debug"
    checks::FileUse use = checks::FileUse::Reading;

private:
    void line(const std::string& text);
    std::string partial_;
};

}  // namespace gaugebench::commands::validation
