/*
 * Gives errors their words: the names, descriptions and cures of rules, the names of error kinds,
 * and the single line errorText builds from an Error. The rule lookups are switches generated from
 * GAUGEBENCH_RULES, so they cannot fall out of step with the enum. errorText appends only the
 * parts an Error actually has, and uncheckedResultAccess uses it for its last message before
 * ending the process.
 */
#include "gaugebench/result.h"

#include "gaugebench/bytes.h"

#include <cstdio>
#include <cstdlib>

namespace gaugebench {

// errorJson writes this string and errorFromJson matches it, so it serves as an identifier as well
// as display text. "?" is reached only by a value outside the enum.
const char* violationName(Violation v)
{
    switch (v) {
    case Violation::None: return "none";
#define GAUGEBENCH_RULE_NAME(enumerator, name, doc, hint) \
    case Violation::enumerator: return name;
        GAUGEBENCH_RULES(GAUGEBENCH_RULE_NAME)
#undef GAUGEBENCH_RULE_NAME
    }
    return "?";
}

const char* violationDoc(Violation v)
{
    switch (v) {
    case Violation::None: return "";
#define GAUGEBENCH_RULE_DOC(enumerator, name, doc, hint) \
    case Violation::enumerator: return doc;
        GAUGEBENCH_RULES(GAUGEBENCH_RULE_DOC)
#undef GAUGEBENCH_RULE_DOC
    }
    return "";
}

const char* violationHint(Violation v)
{
    switch (v) {
    case Violation::None: return "";
#define GAUGEBENCH_RULE_HINT(enumerator, name, doc, hint) \
    case Violation::enumerator: return hint;
        GAUGEBENCH_RULES(GAUGEBENCH_RULE_HINT)
#undef GAUGEBENCH_RULE_HINT
    }
    return "";
}

std::string violationHint(Violation v, const std::string& specifics)
{
    // Picks the one-argument overload, so this is not recursion. A cure "C" with specifics "S"
    // gives "C (S)"; for None, whose cure is empty, the specifics stand alone.
    std::string hint = violationHint(v);
    if (specifics.empty()) return hint;
    return hint.empty() ? specifics : hint + " (" + specifics + ")";
}

const char* errorKindName(ErrorKind kind)
{
    switch (kind) {
    case ErrorKind::Io: return "io";
    case ErrorKind::Format: return "format";
    case ErrorKind::Record: return "record";
    case ErrorKind::Abi: return "abi";
    case ErrorKind::Usage: return "usage";
    }
    return "?";
}

namespace {

// Accepts both separators, since debug files may record Windows paths whatever system the host
// runs on: "/src/knots.cpp" and "C:\src\knots.cpp" both give "knots.cpp".
std::string lastComponent(const std::string& path)
{
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// The order is fixed: context, message, rule, place, called function, record, hint. Nothing is
// escaped here, so the result is one line only if the parts hold no newline.
std::string errorText(const Error& e)
{
    std::string out;
    for (const auto& c : e.context) out += c + ": ";
    out += e.message;
    if (e.violation != Violation::None) out += "; rule: " + std::string(violationName(e.violation));
    // The best known place wins: source line, then address with function name, then bare address.
    // The bare form adds the distance from the called function when it is under 0x10000:
    // instruction 0x10001234 with called 0x10001200 gives "(called address + 0x34)". Testing
    // instruction >= called first keeps the unsigned subtraction from wrapping.
    if (e.instruction != 0) {
        if (e.sourceLine != 0)
            out += "; at " + lastComponent(e.sourceFile) + ":" + std::to_string(e.sourceLine) +
                   (e.function.empty() ? "" : " in " + e.function) +
                   (e.inlinedInto.empty() ? "" : " (inlined into " + e.inlinedInto + ")");
        else if (!e.function.empty())
            out += "; at " + hex(e.instruction) + " in " + e.function;
        else
            out += "; at " + hex(e.instruction) +
                   (e.called != 0 && e.instruction >= e.called && e.instruction - e.called < 0x10000
                        ? " (called address + " + hex(e.instruction - e.called) + ")"
                        : "");
    }
    if (!e.calledFunction.empty()) {
        out += ", called as " + e.calledFunction;
        if (e.calledLine != 0 && !e.calledFile.empty())
            out += " (" + lastComponent(e.calledFile) + ":" + std::to_string(e.calledLine) + ")";
    }
    if (e.record) {
        const ErrorRecord& r = *e.record;
        out += "; record: " + r.label;
        if (r.entry) out += ", entry " + std::to_string(*r.entry);
        // For a slot, the field holds the service's name and goes in brackets after the offset;
        // otherwise it is a plain record field.
        if (r.slot) out += ", slot " + hex(*r.slot) + " (" + r.field + ")";
        else if (!r.field.empty()) out += ", field " + r.field;
        if (!r.type.empty()) out += " (" + r.type + " + " + hex(r.offset) + ")";
    }
    if (!e.hint.empty()) out += "; hint: " + e.hint;
    return out;
}

void uncheckedResultAccess(const Error& error)
{
    // Flushed by hand because _Exit need not flush stdio; doing it before the message also keeps
    // earlier output ahead of it.
    std::fflush(stdout);
    std::fprintf(stderr, "gaugebench: internal error: a failed result was used as a value: %s\n",
                 errorText(error).c_str());
    std::fflush(stderr);
    // _Exit runs no static destructors or atexit handlers, so no more of the program's own code
    // runs after the broken assumption.
    std::_Exit(70);
}

}  // namespace gaugebench
