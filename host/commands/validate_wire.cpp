/*
 * Turns checks, module output and file notices into one-line JSON records, and rebuilds them from
 * a byte stream. The child sends checkLine, outputLine and fileLine, adding the newline itself;
 * the supervisor feeds each pipe read to Transcript::take, which passes whole lines to
 * Transcript::line. Records carry no type tag: the key "file", "output" or "check" tells them
 * apart. Both sides bound the output through keepOutput.
 */
#include "validate_wire.h"

#include <gaugebench/error_json.h>

namespace gaugebench::commands::validation {
namespace {

using json = nlohmann::ordered_json;

// A line longer than this is no line of the wire: it is dropped, and so is what follows
// until the next newline.
constexpr size_t kMaxLine = 16 << 20;

// Names and messages may hold bytes that are not UTF-8 (a file name): they become U+FFFD.
std::string text(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string stringAt(const json& j, const char* key)
{
    const auto v = j.find(key);
    return v != j.end() && v->is_string() ? v->get<std::string>() : std::string();
}

}  // namespace

json checkJson(const Check& c)
{
    json j = {{"gauge", c.gauge}, {"check", c.name}, {"status", statusName(c.status)}, {"message", c.message}};
    if (c.fault) j["fault"] = errorJson(*c.fault);
    return j;
}

// The compact dump escapes newlines inside strings, so a message of several lines still travels as
// one.
std::string checkLine(const Check& c) { return text(checkJson(c)); }

json outputJson(const ModuleOutputLine& l) { return {{"function", l.function}, {"text", l.text}, {"where", l.where}}; }

std::string outputLine(const ModuleOutputLine& l) { return text(json{{"output", outputJson(l)}}); }

void keepOutput(std::vector<ModuleOutputLine>& lines, size_t& leftOut, ModuleOutputLine line)
{
    // leftOut stays 0 until the list is full; serveAsChild relies on that to know that the line
    // was kept and can be sent.
    if (lines.size() >= kMaxOutputLines) {
        ++leftOut;
        return;
    }
    for (std::string* s : {&line.function, &line.text, &line.where}) {
        if (s->size() <= kMaxOutputText) continue;
        const std::string mark = " [cut: " + std::to_string(s->size()) + " bytes]";
        // The mark counts towards the limit, so a line cut in the child passes the supervisor's
        // keepOutput unchanged.
        size_t cut = kMaxOutputText - mark.size();
        while (cut > 0 && (static_cast<unsigned char>((*s)[cut]) & 0xC0) == 0x80) --cut;  // inside a UTF-8 sequence
        *s = s->substr(0, cut) + mark;
    }
    lines.push_back(std::move(line));
}

std::string fileLine(checks::FileUse use, const std::string& what)
{
    if (what.empty()) return text(json{{"file", nullptr}});
    return text(json{{"file", what}, {"use", use == checks::FileUse::Writing ? "writing" : "reading"}});
}

void Transcript::take(std::string_view bytes)
{
    for (char c : bytes) {
        if (c != '\n') {
            // Growth stops at kMaxLine + 1 bytes; that one extra byte marks the line as too long
            // when its newline comes.
            if (partial_.size() <= kMaxLine) partial_ += c;
            continue;
        }
        if (partial_.size() <= kMaxLine) line(partial_);
        partial_.clear();
    }
}

void Transcript::line(const std::string& text)
{
    // Parsing without exceptions: a line that is not a JSON object is skipped.
    const json j = json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return;
    if (const auto f = j.find("file"); f != j.end()) {
        // A null clears the name, so a later crash is not blamed on a file already done with.
        file = f->is_string() ? f->get<std::string>() : std::string();
        use = stringAt(j, "use") == "writing" ? checks::FileUse::Writing : checks::FileUse::Reading;
        return;
    }
    if (const auto o = j.find("output"); o != j.end()) {
        if (const auto t = o->find("text"); o->is_object() && t != o->end() && t->is_string())
            keepOutput(output, outputLeftOut, {stringAt(*o, "function"), t->get<std::string>(), stringAt(*o, "where")});
        return;
    }
    const auto name = j.find("check");
    if (name == j.end() || !name->is_string()) return;
    Check c;
    c.gauge = stringAt(j, "gauge");
    c.name = name->get<std::string>();
    c.message = stringAt(j, "message");
    const std::string st = stringAt(j, "status");
    // A missing or unknown status counts as a failure, never as a pass.
    c.status = st == "pass" ? Status::Pass : st == "warning" ? Status::Warning : st == "skipped" ? Status::Skipped : Status::Fail;
    if (const auto f = j.find("fault"); f != j.end() && f->is_object()) c.fault = errorFromJson(*f);
    checks.push_back(std::move(c));
}

}  // namespace gaugebench::commands::validation
