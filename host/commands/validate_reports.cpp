/*
 * Turns the results of module checks into a text table, annotations, JSON and JUnit XML. The table
 * and the annotations work on one report at a time and can be written while other modules are
 * still running, whereas JSON and JUnit need the complete list with the totals and the elapsed
 * time. The per-module figures come from the same counting code, so the formats agree with each
 * other. Annotations and JUnit also share one rule for where a failure is located. Nothing is kept
 * between calls, and the reports are only read.
 */
#include "validate_reports.h"

#include "validate_wire.h"

#include <gaugebench/text.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <sstream>

namespace gaugebench::commands::validation {
namespace {

using json = nlohmann::ordered_json;

// Where a check's failure is: the faulting line of the module's source when its debug file
// gives one, else the module file.
SourcePlace placeOf(const ModuleReport& r, const Check& c)
{
    if (c.fault && c.fault->sourceLine != 0 && !c.fault->sourceFile.empty())
        return sourcePlace(c.fault->sourceFile, static_cast<int>(c.fault->sourceLine));
    return {r.file, 0};
}

}  // namespace

// The nested conditional yields the chosen counter itself, not a copy, so ++ changes the member.
// That works only while the four counters have the same type. A status that is not pass, fail or
// warning is counted as skipped.
void Counts::add(const Check& c)
{
    (c.status == Status::Pass ? pass : c.status == Status::Fail ? fail : c.status == Status::Warning ? warning : skipped)++;
}

Counts count(const ModuleReport& r)
{
    Counts n;
    for (const auto& c : r.checks) n.add(c);
    return n;
}

// Goes over the checks twice: once to find the column widths, once to print.
void printTable(std::FILE* out, const ModuleReport& r)
{
    std::fprintf(out, "%s\n", printable(r.file).c_str());
    // 5 is the length of the headings "gauge" and "check", so a column is never narrower than its
    // title. A gauge called "altimeter" widens the first column to 9.
    size_t gw = 5, cw = 5;
    for (const auto& c : r.checks) {
        // Measured on the printable form, because that is what gets printed and it can differ in
        // length from the raw name.
        gw = std::max(gw, printable(c.gauge).size());
        cw = std::max(cw, c.name.size());
    }
    std::fprintf(out, "  %-*s  %-*s  %-7s  %s\n", int(gw), "gauge", int(cw), "check", "result", "details");
    // The strings made by printable() live until the fprintf call ends, so their c_str() pointers
    // stay valid for it. The width for "%-*s" must be an int, hence the casts.
    for (const auto& c : r.checks)
        std::fprintf(out, "  %-*s  %-*s  %-7s  %s\n", int(gw), c.gauge.empty() ? "-" : printable(c.gauge).c_str(), int(cw),
                     printable(c.name).c_str(),
                    c.status == Status::Pass ? "pass" : c.status == Status::Fail ? "FAIL" : statusName(c.status),
                    printable(c.message).c_str());
    const Counts n = count(r);
    std::fprintf(out, "  %zu passed, %zu failed, %zu warning(s), %zu skipped in %.2f s\n\n", n.pass, n.fail, n.warning,
                 n.skipped, r.seconds);
    // Flushed per module, so a finished table is visible while later modules are still being
    // checked.
    std::fflush(out);
}

// Only warnings and failures produce an annotation. The module file is set as the context first,
// before any of them is sent.
void annotate(Annotations& annotations, const ModuleReport& r)
{
    annotations.setContext({r.file, 0});
    for (const auto& c : r.checks) {
        if (c.status == Status::Warning)
            annotations.warning(placeOf(r, c), (c.gauge.empty() ? "" : c.gauge + ": ") + c.name + ": " + c.message);
        if (c.status != Status::Fail) continue;
        // A failure with a fault passes on the whole error, with its details, instead of a plain
        // message. The check's name is added first and the gauge second, which leaves the gauge
        // outermost, as in the other messages. The continue prevents a second annotation for the
        // same failure.
        if (c.fault) {
            const Error named = prefixed(c.name, *c.fault);
            annotations.error(c.gauge.empty() ? named : prefixed(c.gauge, named));
            continue;
        }
        annotations.error(placeOf(r, c), (c.gauge.empty() ? "" : c.gauge + ": ") + c.name + ": " + c.message);
    }
}

// Uses ordered_json, so the keys appear in the order in which they are written here.
std::string reportJson(const std::vector<ModuleReport>& reports, const Counts& all, double seconds)
{
    json modules = json::array();
    for (const auto& r : reports) {
        json checks = json::array();
        for (const auto& c : r.checks) checks.push_back(checkJson(c));
        json output = json::array();
        for (const auto& l : r.output) output.push_back(outputJson(l));
        const Counts n = count(r);
        // "passed" depends on failures alone: a module with 10 passes, 2 warnings and 1 skipped
        // check is still true.
        json module = {{"file", r.file}, {"seconds", r.seconds}, {"passed", n.fail == 0}, {"checks", checks},
                       {"output", output}};
        // The key is present only when lines were dropped, so a reader must take its absence as 0.
        if (r.outputLeftOut) module["outputLeftOut"] = r.outputLeftOut;
        modules.push_back(std::move(module));
    }
    const json doc = {{"modules", modules},
                      {"summary",
                       {{"modules", reports.size()}, {"checks", all.total()}, {"pass", all.pass}, {"fail", all.fail},
                        {"warning", all.warning}, {"skipped", all.skipped}, {"seconds", seconds}}}};
    // Names and messages may hold bytes that are not UTF-8 (a file name): they become U+FFFD.
    return doc.dump(2, ' ', false, json::error_handler_t::replace) + '\n';
}

// JUnit has no result for a warning. Such a check is included in the number of tests but in
// neither failures nor skipped, and its text goes into a system-out element of the test case.
std::string reportJunit(const std::vector<ModuleReport>& reports, const Counts& all, double seconds)
{
    std::ostringstream x;
    // One buffer for the times, filled first with the total and then again for each module. Each
    // value is streamed out before the next overwrites it.
    char t[32];
    std::snprintf(t, sizeof t, "%.3f", seconds);
    x << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      << "<testsuites name=\"gaugebench validate\" tests=\"" << all.total() << "\" failures=\"" << all.fail
      << "\" errors=\"0\" skipped=\"" << all.skipped << "\" time=\"" << t << "\">\n";
    for (const auto& r : reports) {
        const Counts n = count(r);
        std::snprintf(t, sizeof t, "%.3f", r.seconds);
        x << "  <testsuite name=\"" << xmlText(r.file) << "\" tests=\"" << n.total() << "\" failures=\"" << n.fail
          << "\" errors=\"0\" skipped=\"" << n.skipped << "\" time=\"" << t << "\">\n";
        for (const auto& c : r.checks) {
            // The gauge is put in front so that the same check on two gauges gives two different
            // test names.
            const std::string name = c.gauge.empty() ? c.name : c.gauge + ": " + c.name;
            x << "    <testcase classname=\"" << xmlText(r.file) << "\" name=\"" << xmlText(name) << "\"";
            const SourcePlace place = placeOf(r, c);
            if (!place.file.empty()) x << " file=\"" << xmlText(place.file) << "\"";
            if (place.line > 0) x << " line=\"" << place.line << "\"";
            // A passed check has no content, so its element is closed at once. The others are
            // opened here and closed after their message.
            if (c.status == Status::Pass) {
                x << "/>\n";
                continue;
            }
            x << ">\n";
            if (c.status == Status::Fail)
                x << "      <failure message=\"" << xmlText(c.message) << "\"/>\n";
            else if (c.status == Status::Skipped)
                x << "      <skipped message=\"" << xmlText(c.message) << "\"/>\n";
            else
                x << "      <system-out>warning: " << xmlText(c.message) << "</system-out>\n";
            x << "    </testcase>\n";
        }
        // What the module wrote, a line each: its text, then the function and where it was
        // called from, as `run` shows it. A newline or other control byte of the text is
        // escaped, so each line stays one.
        if (!r.output.empty() || r.outputLeftOut) {
            x << "    <system-out>";
            for (const auto& l : r.output)
                x << xmlText(l.text) << "  [" << xmlText(l.function) << " at " << xmlText(l.where) << "]\n";
            if (r.outputLeftOut) x << "(" << r.outputLeftOut << " more line(s) not kept)\n";
            x << "</system-out>\n";
        }
        x << "  </testsuite>\n";
    }
    x << "</testsuites>\n";
    return x.str();
}

}  // namespace gaugebench::commands::validation
