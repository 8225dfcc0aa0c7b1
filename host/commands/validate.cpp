// gaugebench validate FILE.gau...: everything a panel does with a module, checked call by call.
// Each module runs in a child process (this binary in its hidden validate-child mode), which
// sends one JSON line per check back over a pipe: an emulator abort, a crash or a hang of the
// child is a failed check of that module, and the run goes on with the next one. Under
// `gaugebench debug` the modules run in this process instead, one after another and without a
// time bound, so that the debugger sees their code.
#include "annotations.h"
#include "commands.h"
#include "coverage_report.h"
#include "gaugebench/debug_hooks.h"
#include "gaugebench/output_file.h"
#include "gaugebench/suggest.h"
#include "shared.h"
#include "validate.h"

#include <CLI/CLI.hpp>
#include <gaugebench/text.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <limits>
#include <poll.h>
#include <sstream>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

namespace gaugebench::commands {
namespace {

using namespace validation;
using json = nlohmann::ordered_json;

// Names and messages may hold bytes that are not UTF-8 (a file name): they become U+FFFD.
std::string text(const json& j, int indent = -1) { return j.dump(indent, ' ', false, json::error_handler_t::replace); }

std::string formatSeconds(double s)
{
    char b[32];
    std::snprintf(b, sizeof b, "%g", s);
    return b;
}

struct ModuleReport {
    std::string file;
    std::vector<Check> checks;
    double seconds = 0;
};

json toJson(const Check& c)
{
    json j = {{"gauge", c.gauge}, {"check", c.name}, {"status", statusName(c.status)}, {"message", c.message}};
    // A failure of module code: the rule, the faulting source line and the hint apart.
    if (!c.rule.empty() || c.sourceLine != 0) {
        const auto orNull = [](const std::string& s) { return s.empty() ? json(nullptr) : json(s); };
        j["fault"] = {{"rule", orNull(c.rule)},
                      {"function", orNull(c.function)},
                      {"file", c.sourceLine ? json(c.sourceFile) : json(nullptr)},
                      {"line", c.sourceLine ? json(c.sourceLine) : json(nullptr)},
                      {"hint", orNull(c.hint)}};
    }
    return j;
}

Check fromJson(const json& j)
{
    Check c;
    c.gauge = j.at("gauge").get<std::string>();
    c.name = j.at("check").get<std::string>();
    c.message = j.at("message").get<std::string>();
    const std::string st = j.at("status").get<std::string>();
    c.status = st == "pass" ? Status::Pass : st == "warning" ? Status::Warning : st == "skipped" ? Status::Skipped : Status::Fail;
    if (const auto f = j.find("fault"); f != j.end() && f->is_object()) {
        const auto text = [&](const char* key) {
            const auto v = f->find(key);
            return v != f->end() && v->is_string() ? v->get<std::string>() : std::string();
        };
        c.rule = text("rule");
        c.function = text("function");
        c.sourceFile = text("file");
        c.hint = text("hint");
        if (const auto line = f->find("line"); line != f->end() && line->is_number_unsigned())
            c.sourceLine = line->get<uint32_t>();
    }
    return c;
}

std::string lastLine(int fd)
{
    std::string text;
    char buf[4096];
    lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    const size_t nl = text.rfind('\n');
    return nl == std::string::npos ? text : text.substr(nl + 1);
}

ModuleReport runChild(const std::string& file, const Settings& s)
{
    ModuleReport report;
    report.file = file;
    const auto start = std::chrono::steady_clock::now();
    auto failed = [&](std::string why) {
        report.checks.push_back({"", "child process", Status::Fail, std::move(why)});
        report.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return report;
    };
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return failed(std::string("cannot make a pipe: ") + std::strerror(errno));
    const int errFd = memfd_create("gaugebench-validate", MFD_CLOEXEC);
    const std::string strictness = std::to_string(s.strictness), seed = std::to_string(s.seed);
    std::vector<std::string> words = {"gaugebench", "validate-child", "--strictness", strictness, "--seed", seed};
    for (const auto& f : s.symbols) {
        words.push_back("--symbols");
        words.push_back(f.string());
    }
    if (!s.coverageFile.empty()) {
        words.insert(words.end(), {"--coverage", s.coverageFile});
        if (s.minCoverage) {
            char percent[32];
            std::snprintf(percent, sizeof percent, "%.17g", *s.minCoverage);
            words.insert(words.end(), {"--min-coverage", percent});
        }
    }
    if (!s.variables.empty())
        words.insert(words.end(), {"--variables", s.variables});
    words.push_back("--");
    words.push_back(file);
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(pipeFds[1], 1);
        if (errFd >= 0) dup2(errFd, 2);
        execv("/proc/self/exe", argv.data());
        _exit(127);
    }
    close(pipeFds[1]);
    if (pid < 0) {
        close(pipeFds[0]);
        if (errFd >= 0) close(errFd);
        return failed(std::string("cannot start a child process: ") + std::strerror(errno));
    }

    // Read check lines until the child closes the pipe or its time is up.
    const auto deadline = start + std::chrono::duration<double>(s.timeout);
    std::string text;
    bool timedOut = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        pollfd p{pipeFds[0], POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count() + 1, 1000)));
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        char buf[8192];
        const ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    close(pipeFds[0]);
    if (timedOut) kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    const std::string said = errFd >= 0 ? lastLine(errFd) : "";
    if (errFd >= 0) close(errFd);

    // Every whole line the child sent is a check, even when it died afterwards.
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line) && lines.good();) {
        auto j = json::parse(line, nullptr, false);
        if (j.is_discarded() || !j.is_object() || !j.contains("check")) continue;
        try {
            report.checks.push_back(fromJson(j));
        } catch (const json::exception&) {
        }
    }
    const std::string tail = said.empty() ? "" : " (it said: " + said + ")";
    if (timedOut) return failed("killed after " + formatSeconds(s.timeout) + " s, the time bound for one module");
    if (WIFSIGNALED(status))
        return failed("ended by signal " + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ")" + tail);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return failed("exited with code " + std::to_string(WEXITSTATUS(status)) + tail);
    if (report.checks.empty()) return failed("sent no results" + tail);
    report.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return report;
}

struct Counts {
    size_t pass = 0, fail = 0, warning = 0, skipped = 0;
    void add(const Check& c)
    {
        (c.status == Status::Pass ? pass : c.status == Status::Fail ? fail : c.status == Status::Warning ? warning : skipped)++;
    }
    size_t total() const { return pass + fail + warning + skipped; }
};

Counts count(const ModuleReport& r)
{
    Counts n;
    for (const auto& c : r.checks) n.add(c);
    return n;
}

// The table on the terminal: names and messages from the module or its file name shown
// escaped, never as raw control bytes.
void printTable(std::FILE* out, const ModuleReport& r)
{
    std::fprintf(out, "%s\n", printable(r.file).c_str());
    size_t gw = 5, cw = 5;
    for (const auto& c : r.checks) {
        gw = std::max(gw, printable(c.gauge).size());
        cw = std::max(cw, c.name.size());
    }
    std::fprintf(out, "  %-*s  %-*s  %-7s  %s\n", int(gw), "gauge", int(cw), "check", "result", "details");
    for (const auto& c : r.checks)
        std::fprintf(out, "  %-*s  %-*s  %-7s  %s\n", int(gw), c.gauge.empty() ? "-" : printable(c.gauge).c_str(), int(cw),
                     printable(c.name).c_str(),
                    c.status == Status::Pass ? "pass" : c.status == Status::Fail ? "FAIL" : statusName(c.status),
                    printable(c.message).c_str());
    const Counts n = count(r);
    std::fprintf(out, "  %zu passed, %zu failed, %zu warning(s), %zu skipped in %.2f s\n\n", n.pass, n.fail, n.warning,
                 n.skipped, r.seconds);
    std::fflush(out);
}

json reportJson(const std::vector<ModuleReport>& reports, const Counts& all, double seconds)
{
    json modules = json::array();
    for (const auto& r : reports) {
        json checks = json::array();
        for (const auto& c : r.checks) checks.push_back(toJson(c));
        const Counts n = count(r);
        modules.push_back({{"file", r.file}, {"seconds", r.seconds}, {"passed", n.fail == 0}, {"checks", checks}});
    }
    return {{"modules", modules},
            {"summary",
             {{"modules", reports.size()}, {"checks", all.total()}, {"pass", all.pass}, {"fail", all.fail},
              {"warning", all.warning}, {"skipped", all.skipped}, {"seconds", seconds}}}};
}

// Where a check's failure is: the faulting line of the module's source when its debug file
// gives one, else the module file.
SourcePlace placeOf(const ModuleReport& r, const Check& c)
{
    if (c.sourceLine != 0 && !c.sourceFile.empty()) return sourcePlace(c.sourceFile, static_cast<int>(c.sourceLine));
    return {r.file, 0};
}

std::string reportJunit(const std::vector<ModuleReport>& reports, const Counts& all, double seconds)
{
    std::ostringstream x;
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
            const std::string name = c.gauge.empty() ? c.name : c.gauge + ": " + c.name;
            x << "    <testcase classname=\"" << xmlText(r.file) << "\" name=\"" << xmlText(name) << "\"";
            const SourcePlace place = placeOf(r, c);
            if (!place.file.empty()) x << " file=\"" << xmlText(place.file) << "\"";
            if (place.line > 0) x << " line=\"" << place.line << "\"";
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
        x << "  </testsuite>\n";
    }
    x << "</testsuites>\n";
    return x.str();
}

[[noreturn]] void usage(const std::string& message)
{
    std::cerr << "gaugebench validate: " << printable(message) << std::endl;
    throw CLI::RuntimeError(2);
}

struct Args {
    std::vector<std::string> files;
    std::string strictness = "3", seed = "1", timeout = "60", jobs, jsonFile, junitFile, variables, annotations;
    CoverageOptions coverage;
};

// How many modules run at once: -j N, by default one per core.
unsigned jobsFrom(const Args& a)
{
    if (a.jobs.empty()) return std::max(1u, std::thread::hardware_concurrency());
    unsigned long v = 0;
    size_t used = 0;
    try {
        if (a.jobs[0] != '-') v = std::stoul(a.jobs, &used, 10);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used == 0 || used != a.jobs.size() || v < 1 || v > 256)
        usage("-j must be a whole number from 1 to 256, not '" + a.jobs + "'");
    return static_cast<unsigned>(v);
}

// One module checked in this process, for a debugger to follow.
ModuleReport runHere(const std::string& file, const Settings& s)
{
    ModuleReport report;
    report.file = file;
    const auto start = std::chrono::steady_clock::now();
    validateModule(file, s, [&](Check c) { report.checks.push_back(std::move(c)); });
    report.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return report;
}

// Runs every module's child, up to `jobs` at once, and hands each report to `done` in the
// order of `files` as soon as it and every report before it are in.
std::vector<ModuleReport> runAll(const std::vector<std::string>& files, const Settings& s, unsigned jobs,
                                 const std::function<void(const ModuleReport&)>& done)
{
    std::vector<ModuleReport> reports(files.size());
    std::vector<bool> finished(files.size(), false);
    std::mutex lock;
    std::condition_variable changed;
    size_t next = 0;
    const auto worker = [&] {
        for (;;) {
            size_t i;
            {
                std::lock_guard g(lock);
                if (next == files.size()) return;
                i = next++;
            }
            ModuleReport r = debuggerOffer() ? runHere(files[i], s) : runChild(files[i], s);
            std::lock_guard g(lock);
            reports[i] = std::move(r);
            finished[i] = true;
            changed.notify_all();
        }
    };
    // One job runs here; more run on threads of their own while this one hands reports on.
    std::vector<std::thread> threads;
    const size_t count = std::min<size_t>(jobs, files.size());
    if (count <= 1)
        worker();
    else
        for (size_t t = 0; t < count; ++t) threads.emplace_back(worker);
    for (size_t i = 0; i < files.size(); ++i) {
        if (count > 1) {
            std::unique_lock g(lock);
            changed.wait(g, [&] { return finished[i]; });
        }
        done(reports[i]);
    }
    for (auto& t : threads) t.join();
    return reports;
}

// Parsed by hand, so that every usage error exits with 2 rather than CLI11's own codes.
Settings settingsFrom(const Args& a)
{
    Settings s;
    auto integer = [](const std::string& text, const char* what, uint64_t lo, uint64_t hi) {
        uint64_t v = 0;
        size_t used = 0;
        try {
            if (!text.empty() && text[0] != '-') v = std::stoull(text, &used, 0);
        } catch (const std::exception&) {
            used = 0;
        }
        if (used == 0 || used != text.size() || v < lo || v > hi)
            usage(std::string(what) + " must be a whole number from " + std::to_string(lo) + " to " + std::to_string(hi) +
                  ", not '" + text + "'");
        return v;
    };
    s.strictness = static_cast<int>(integer(a.strictness, "--strictness", 1, 10));
    s.coverageFile = a.coverage.file;
    s.minCoverage = minimumCoverage("validate", a.coverage);
    s.seed = integer(a.seed, "--seed", 0, std::numeric_limits<uint64_t>::max());
    s.variables = a.variables;
    char* end = nullptr;
    s.timeout = std::strtod(a.timeout.c_str(), &end);
    if (a.timeout.empty() || *end != '\0' || !(s.timeout > 0) || s.timeout > 86400)
        usage("--timeout must be a number of seconds above 0 and at most 86400, not '" + a.timeout + "'");
    return s;
}

void addOptions(CLI::App* cmd, Args& a)
{
    cmd->allow_extras();
    cmd->add_option("FILE", a.files, "Module files (.gau)")->type_name("FILE");
    cmd->add_option("--strictness", a.strictness, "1..10: how many random inputs and updates (default 3)")->type_name("N");
    cmd->add_option("--seed", a.seed, "Seed of the random inputs (default 1)")->type_name("N");
    addVariablesOption(cmd, a.variables);
    addCoverageOptions(cmd, a.coverage);
}

}  // namespace

void addValidateCommand(CLI::App& app)
{
    auto args = std::make_shared<Args>();
    CLI::App* cmd = app.add_subcommand("validate", "Check every call a panel makes into modules; exit 1 if any check fails");
    addOptions(cmd, *args);
    cmd->add_option("--timeout", args->timeout, "Seconds one module may take before it fails (default 60)")->type_name("S");
    cmd->add_option("-j,--jobs", args->jobs, "Modules checked at once (default: one per core)")->type_name("N");
    cmd->add_option("--json", args->jsonFile, "Write the results as JSON ('-': standard output)")->type_name("FILE");
    cmd->add_option("--junit", args->junitFile, "Write the results as JUnit XML ('-': standard output)")->type_name("FILE");
    addSymbolsOption(cmd);
    addAnnotationsOption(cmd, args->annotations);
    cmd->callback([cmd, args] {
        if (!cmd->remaining().empty()) {
            const std::string extra = cmd->remaining().front();
            usage("unexpected argument '" + extra + "'" +
                  (extra.starts_with("-") ? didYouMean(extra.substr(0, extra.find('=')), optionNames(*cmd)) : ""));
        }
        if (args->files.empty()) usage("no module files given");
        const auto style = annotationStyle(args->annotations);
        if (!style) usage("--annotations must be github or none, not '" + args->annotations + "'");
        Settings s = settingsFrom(*args);
        const unsigned requested = jobsFrom(*args);
        const unsigned jobs = debuggerOffer() ? 1 : requested;   // one module at a time under a debugger
        s.symbols = givenSymbols();
        CommandFiles files;
        for (const auto& file : args->files) files.readsModule(file);
        files.readsGiven(s.variables);
        files.writes(args->jsonFile, "--json");
        files.writes(args->junitFile, "--junit");
        files.writes(args->coverage.file, "--coverage");
        files.check("validate");
        // A debug file given must belong to one of the modules.
        for (const auto& f : s.symbols) {
            std::string why = "it belongs to none of the modules";
            bool used = false;
            for (const auto& file : args->files)
                if (auto pe = PeFile::load(file)) {
                    auto sym = ModuleSymbols::load(f, pe->fileBytes());
                    used |= sym.ok();
                    if (!sym && sym.error().kind != ErrorKind::Format) why = sym.error().message;
                    else if (!sym && args->files.size() == 1) why = sym.error().message;
                }
            if (!used) fail("validate", "--symbols " + f.string() + ": " + why);
        }
        if (!s.variables.empty()) {
            TokenNames names;
            if (auto read = loadVariablesFile(s.variables, names); !read) fail("validate", read.error());
        }
        if (isStandardOutput(args->jsonFile) && isStandardOutput(args->junitFile))
            usage("--json and --junit cannot both write to standard output");
        // An output file that cannot be made fails now, before the modules run (each is put
        // in place at the end); with a report on standard output, the tables and the summary
        // go to stderr.
        std::optional<OutputFile> jsonOut, junitOut;
        for (auto [path, out] : {std::pair{&args->jsonFile, &jsonOut}, std::pair{&args->junitFile, &junitOut}}) {
            if (path->empty()) continue;
            auto made = OutputFile::create(*path);
            if (!made) fail("validate", made.error());
            out->emplace(std::move(*made));
        }
        std::optional<CoverageOutput> coverage;
        if (args->coverage.on()) {
            auto begun = CoverageOutput::begin(args->coverage);
            if (!begun) fail("validate", begun.error());
            coverage.emplace(std::move(*begun));
            s.coverageFile = coverage->records();
        }
        std::FILE* human = isStandardOutput(args->jsonFile) || isStandardOutput(args->junitFile) ? stderr : stdout;
        Annotations annotations(*style, human == stderr ? std::cerr : std::cout);

        const auto start = std::chrono::steady_clock::now();
        Counts all;
        const std::vector<ModuleReport> reports = runAll(args->files, s, jobs, [&](const ModuleReport& r) {
            printTable(human, r);
            for (const auto& c : r.checks)
                if (c.status == Status::Fail)
                    annotations.error(placeOf(r, c), (c.gauge.empty() ? "" : c.gauge + ": ") + c.name + ": " + c.message);
            for (const auto& c : r.checks) all.add(c);
        });
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        size_t failedModules = 0;
        for (const auto& r : reports) failedModules += count(r).fail ? 1 : 0;
        std::fprintf(human, "validate: %zu module(s), %zu failed; %zu checks: %zu passed, %zu failed, %zu warning(s), "
                     "%zu skipped; strictness %d, seed %" PRIu64 "; %.2f s wall\n",
                     reports.size(), failedModules, all.total(), all.pass, all.fail, all.warning, all.skipped,
                     s.strictness, s.seed, seconds);
        std::fflush(human);
        annotations.finish();
        const auto put = [](std::optional<OutputFile>& out, const std::string& bytes) {
            if (!out) return;
            if (auto w = out->write(bytes); !w) fail("validate", w.error());
            if (auto w = out->commit(); !w) fail("validate", w.error());
        };
        if (coverage) {
            // A module whose records could not be written leaves the tracefile as it was.
            for (const auto& r : reports)
                for (const auto& c : r.checks)
                    if (c.name == "coverage" && c.status == Status::Fail && c.message.starts_with("cannot write "))
                        fail("validate", c.message);
            if (auto w = coverage->commit(); !w) fail("validate", w.error());
        }
        put(jsonOut, text(reportJson(reports, all, seconds), 2) + '\n');
        put(junitOut, reportJunit(reports, all, seconds));
        if (all.fail) throw CLI::RuntimeError(1);
    });

    // The child: one module, its checks as JSON lines on stdout. Not listed in the help.
    auto child = std::make_shared<Args>();
    CLI::App* hidden = app.add_subcommand("validate-child", "")->group("");
    addOptions(hidden, *child);
    addSymbolsOption(hidden);
    hidden->callback([child] {
        Settings s = settingsFrom(*child);
        s.symbols = givenSymbols();
        if (child->files.size() != 1) usage("validate-child takes one module file");
        validateModule(child->files.front(), s, [](const Check& c) { std::cout << text(toJson(c)) << '\n' << std::flush; });
    });
}

}  // namespace gaugebench::commands
