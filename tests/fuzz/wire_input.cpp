/*
 * Checks that the transcript parser gives the same result however its input is cut, stays within
 * its limits, and agrees with the functions that write its lines. One Transcript takes the bytes
 * whole and another takes them in pieces, and the two are compared field by field. Then each
 * parsed entry is written out and parsed again on its own.
 */
#include "wire_input.h"

#include <cstdlib>
#include <string>
#include <string_view>

#include "gaugebench/error_json.h"
#include "validate_wire.h"

namespace gaugefuzz {
namespace {

using namespace gaugebench::commands::validation;

void require(bool holds)
{
    if (!holds) std::abort();
}

bool sameOutput(const gaugebench::ModuleOutputLine& a, const gaugebench::ModuleOutputLine& b)
{
    return a.function == b.function && a.text == b.text && a.where == b.where;
}

// Faults are compared by their rendered text, so a difference that errorText does not show goes
// unnoticed. Both sides must first agree on having a fault, which makes it sound to dereference
// both.
bool sameCheck(const Check& a, const Check& b)
{
    if (a.gauge != b.gauge || a.name != b.name || a.status != b.status || a.message != b.message) return false;
    if (a.fault.has_value() != b.fault.has_value()) return false;
    return !a.fault || gaugebench::errorText(*a.fault) == gaugebench::errorText(*b.fault);
}

}  // namespace

int runWireInput(const uint8_t* data, size_t size)
{
    // Without a first byte there is no piece size, and size - 1 would wrap around.
    if (size == 0) return 0;
    // Adding 1 keeps the step of the loop below from being zero. A first byte of 3 cuts 10 bytes
    // into 4, 4 and 2.
    const size_t piece = size_t{data[0]} + 1;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

    Transcript whole, pieces;
    whole.take(bytes);
    for (size_t at = 0; at < bytes.size(); at += piece) pieces.take(bytes.substr(at, piece));

    // Equal sizes come first, since the loops below index both transcripts.
    require(whole.checks.size() == pieces.checks.size() && whole.output.size() == pieces.output.size());
    require(whole.outputLeftOut == pieces.outputLeftOut && whole.file == pieces.file && whole.use == pieces.use);
    for (size_t i = 0; i < whole.checks.size(); ++i) require(sameCheck(whole.checks[i], pieces.checks[i]));
    for (size_t i = 0; i < whole.output.size(); ++i) require(sameOutput(whole.output[i], pieces.output[i]));

    require(whole.output.size() <= kMaxOutputLines);
    // Lines may be left out only once the list is full.
    require(whole.outputLeftOut == 0 || whole.output.size() == kMaxOutputLines);
    for (const auto& l : whole.output)
        require(l.function.size() <= kMaxOutputText && l.text.size() <= kMaxOutputText && l.where.size() <= kMaxOutputText);

    // What the supervisor took crosses the wire again as it is: the child's side writes it back.
    for (const Check& c : whole.checks) {
        // A fresh transcript for each check, so exactly one entry shows that the written line was
        // neither split nor dropped.
        Transcript again;
        again.take(checkLine(c) + "\n");
        require(again.checks.size() == 1 && sameCheck(again.checks[0], c));
    }
    for (const auto& l : whole.output) {
        Transcript again;
        again.take(outputLine(l) + "\n");
        require(again.output.size() == 1 && sameOutput(again.output[0], l));
    }
    return 0;
}

}  // namespace gaugefuzz
