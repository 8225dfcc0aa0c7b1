/*
 * Turns an Error into JSON and back, so a fault can cross a pipe or go into a report and be
 * rebuilt with its fields intact. errorJson writes unknown values as null. The private decode
 * reads the same keys through text and number, which turn a missing or mistyped key into an empty
 * value instead of throwing. Both directions spell the keys out separately, so a key renamed or
 * added on one side has to change on the other, or the field silently comes back as its default.
 */
#include "gaugebench/error_json.h"

namespace gaugebench {
namespace {

using ojson = nlohmann::ordered_json;

// Empty means "not known" in these Error fields. Null keeps that distinct for readers of the JSON,
// and text() turns it back into "".
ojson orNull(const std::string& s) { return s.empty() ? ojson(nullptr) : ojson(s); }
// Fits only values for which 0 means "not known". A field where 0 is a real value, such as a
// record's offset or entry, must not go through here.
ojson orNull(uint32_t v) { return v == 0 ? ojson(nullptr) : ojson(v); }

// The is_object test comes first because find with a key on an array, string or number does not
// search anything useful. Null, written by orNull, is not a string and so yields "".
template <typename J>
std::string text(const J& j, const char* key)
{
    if (!j.is_object()) return {};
    const auto v = j.find(key);
    return v != j.end() && v->is_string() ? v->template get<std::string>() : std::string();
}

// Takes only a non-negative integer that fits 32 bits: 4294967295 passes, while 4294967296, -1,
// 1.5 and "12" all give nullopt rather than a truncated value.
template <typename J>
std::optional<uint32_t> number(const J& j, const char* key)
{
    if (!j.is_object()) return std::nullopt;
    const auto v = j.find(key);
    if (v == j.end() || !v->is_number_unsigned()) return std::nullopt;
    const uint64_t n = v->template get<uint64_t>();
    if (n > UINT32_MAX) return std::nullopt;
    return static_cast<uint32_t>(n);
}

// A template because json and ordered_json are distinct types with the same interface. "message"
// is not read back: errorText can rebuild it from the other fields.
template <typename J>
Error decode(const J& j)
{
    Error e;
    if (!j.is_object()) return e;
    const std::string kind = text(j, "kind");
    // Matches against errorKindName, so the spelling lives in one place. An unknown kind leaves
    // the default, Usage. A new ErrorKind has to join this list or it will be read back as Usage
    // too.
    for (ErrorKind k : {ErrorKind::Io, ErrorKind::Format, ErrorKind::Record, ErrorKind::Abi, ErrorKind::Usage})
        if (kind == errorKindName(k)) e.kind = k;
    e.message = text(j, "what");
    const std::string rule = text(j, "rule");
#define GAUGEBENCH_RULE_BY_NAME(enumerator, name, doc, hint) \
    if (rule == name) e.violation = Violation::enumerator;
    // Expands to one comparison per rule. A null or unknown rule equals no name, so the violation
    // stays None.
    GAUGEBENCH_RULES(GAUGEBENCH_RULE_BY_NAME)
#undef GAUGEBENCH_RULE_BY_NAME
    e.function = text(j, "function");
    e.sourceFile = text(j, "file");
    e.sourceLine = number(j, "line").value_or(0);
    e.inlinedInto = text(j, "inlinedInto");
    e.instruction = number(j, "instruction").value_or(0);
    e.written = number(j, "written").value_or(0);
    if (const auto c = j.find("called"); c != j.end() && c->is_object()) {
        e.called = number(*c, "address").value_or(0);
        e.calledFunction = text(*c, "function");
        e.calledFile = text(*c, "file");
        e.calledLine = number(*c, "line").value_or(0);
    }
    // e.record is set only when an object is present; null leaves it empty, which errorText takes
    // as no record to describe.
    if (const auto r = j.find("record"); r != j.end() && r->is_object()) {
        ErrorRecord record;
        record.label = text(*r, "label");
        record.type = text(*r, "type");
        record.offset = number(*r, "offset").value_or(0);
        // Kept optional, without value_or(0): entry 0 is the first entry of a list, not an absent
        // one.
        record.entry = number(*r, "entry");
        record.slot = number(*r, "slot");
        record.field = text(*r, "field");
        e.record = std::move(record);
    }
    e.hint = text(j, "hint");
    // Order is preserved, since the chain runs from outermost to innermost; elements that are not
    // strings are skipped.
    if (const auto c = j.find("context"); c != j.end() && c->is_array())
        for (const auto& each : *c)
            if (each.is_string()) e.context.push_back(each.template get<std::string>());
    if (const auto g = j.find("emulatorGaveUp"); g != j.end() && g->is_boolean()) e.emulatorGaveUp = g->template get<bool>();
    return e;
}

}  // namespace

ojson errorJson(const Error& e)
{
    // The line decides for both keys: with sourceLine 0, "file" is null even if sourceFile holds a
    // name.
    const bool placed = e.sourceLine != 0;
    ojson j = {{"message", errorText(e)},
               {"kind", errorKindName(e.kind)},
               {"what", e.message},
               {"rule", e.violation == Violation::None ? ojson(nullptr) : ojson(violationName(e.violation))},
               {"function", orNull(e.function)},
               {"file", placed ? ojson(e.sourceFile) : ojson(nullptr)},
               {"line", placed ? ojson(e.sourceLine) : ojson(nullptr)},
               {"inlinedInto", orNull(e.inlinedInto)},
               {"instruction", orNull(e.instruction)},
               {"written", orNull(e.written)}};
    // Null only when both the address and the name are missing; with either one known the object
    // is written and its unknown parts are null inside it. As above, the file goes out only
    // together with a line.
    j["called"] = e.called == 0 && e.calledFunction.empty()
                      ? ojson(nullptr)
                      : ojson{{"address", orNull(e.called)},
                              {"function", orNull(e.calledFunction)},
                              {"file", e.calledLine ? orNull(e.calledFile) : ojson(nullptr)},
                              {"line", orNull(e.calledLine)}};
    if (e.record) {
        const ErrorRecord& r = *e.record;
        // The offset is written as it is, because 0 is the record's first byte. Entry and slot
        // become null only when the optional is empty, so a 0 in them survives the round trip.
        j["record"] = {{"label", r.label},
                       {"type", orNull(r.type)},
                       {"offset", r.offset},
                       {"entry", r.entry ? ojson(*r.entry) : ojson(nullptr)},
                       {"slot", r.slot ? ojson(*r.slot) : ojson(nullptr)},
                       {"field", orNull(r.field)}};
    } else {
        j["record"] = nullptr;
    }
    j["hint"] = orNull(e.hint);
    j["context"] = e.context;
    j["emulatorGaveUp"] = e.emulatorGaveUp;
    return j;
}

Error errorFromJson(const nlohmann::json& j) { return decode(j); }
Error errorFromJson(const nlohmann::ordered_json& j) { return decode(j); }

}  // namespace gaugebench
