// gaugebench validate FILE.gau...: everything a panel does with a module, checked call by call.
// Each module runs in a child process (this binary in its hidden validate-child mode), which
// sends one JSON line per check back over a pipe: an emulator abort, a crash or a hang of the
// child is a failed check of that module, and the run goes on with the next one.
#include "commands.h"
#include "shared.h"
#include "validate.h"

#include <CLI/CLI.hpp>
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
    return {{"gauge", c.gauge}, {"check", c.name}, {"status", statusName(c.status)}, {"message", c.message}};
}

Check fromJson(const json& j)
{
    Check c;
    c.gauge = j.at("gauge").get<std::string>();
    c.name = j.at("check").get<std::string>();
    c.message = j.at("message").get<std::string>();
    const std::string st = j.at("status").get<std::string>();
    c.status = st == "pass" ? Status::Pass : st == "warning" ? Status::Warning : st == "skipped" ? Status::Skipped : Status::Fail;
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

void printTable(const ModuleReport& r)
{
    std::printf("%s\n", r.file.c_str());
    size_t gw = 5, cw = 5;
    for (const auto& c : r.checks) {
        gw = std::max(gw, c.gauge.size());
        cw = std::max(cw, c.name.size());
    }
    std::printf("  %-*s  %-*s  %-7s  %s\n", int(gw), "gauge", int(cw), "check", "result", "details");
    for (const auto& c : r.checks)
        std::printf("  %-*s  %-*s  %-7s  %s\n", int(gw), c.gauge.empty() ? "-" : c.gauge.c_str(), int(cw), c.name.c_str(),
                    c.status == Status::Pass ? "pass" : c.status == Status::Fail ? "FAIL" : statusName(c.status),
                    c.message.c_str());
    const Counts n = count(r);
    std::printf("  %zu passed, %zu failed, %zu warning(s), %zu skipped in %.2f s\n\n", n.pass, n.fail, n.warning,
                n.skipped, r.seconds);
    std::fflush(stdout);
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

std::string xml(const std::string& s)
{
    std::string out;
    for (unsigned char ch : s) {
        switch (ch) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default:
            // XML 1.0 allows no control characters but tab, newline and carriage return.
            if (ch < 0x20 && ch != '\t' && ch != '\n' && ch != '\r') out += '?';
            else out += static_cast<char>(ch);
        }
    }
    return out;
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
        x << "  <testsuite name=\"" << xml(r.file) << "\" tests=\"" << n.total() << "\" failures=\"" << n.fail
          << "\" errors=\"0\" skipped=\"" << n.skipped << "\" time=\"" << t << "\">\n";
        for (const auto& c : r.checks) {
            const std::string name = c.gauge.empty() ? c.name : c.gauge + ": " + c.name;
            x << "    <testcase classname=\"" << xml(r.file) << "\" name=\"" << xml(name) << "\"";
            if (c.status == Status::Pass) {
                x << "/>\n";
                continue;
            }
            x << ">\n";
            if (c.status == Status::Fail)
                x << "      <failure message=\"" << xml(c.message) << "\"/>\n";
            else if (c.status == Status::Skipped)
                x << "      <skipped message=\"" << xml(c.message) << "\"/>\n";
            else
                x << "      <system-out>warning: " << xml(c.message) << "</system-out>\n";
            x << "    </testcase>\n";
        }
        x << "  </testsuite>\n";
    }
    x << "</testsuites>\n";
    return x.str();
}

[[noreturn]] void usage(const std::string& message)
{
    std::cerr << "gaugebench validate: " << message << std::endl;
    throw CLI::RuntimeError(2);
}

struct Args {
    std::vector<std::string> files;
    std::string strictness = "3", seed = "1", timeout = "60", jobs, jsonFile, junitFile;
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
            ModuleReport r = runChild(files[i], s);
            std::lock_guard g(lock);
            reports[i] = std::move(r);
            finished[i] = true;
            changed.notify_all();
        }
    };
    std::vector<std::thread> threads;
    const size_t count = std::min<size_t>(jobs, files.size());
    for (size_t t = 1; t < count; ++t) threads.emplace_back(worker);
    if (count <= 1) {
        worker();
    }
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
    s.seed = integer(a.seed, "--seed", 0, std::numeric_limits<uint64_t>::max());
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
}

}  // namespace

void addValidateCommand(CLI::App& app)
{
    auto args = std::make_shared<Args>();
    CLI::App* cmd = app.add_subcommand("validate", "Check every call a panel makes into modules; exit 1 if any check fails");
    addOptions(cmd, *args);
    cmd->add_option("--timeout", args->timeout, "Seconds one module may take before it fails (default 60)")->type_name("S");
    cmd->add_option("-j,--jobs", args->jobs, "Modules checked at once (default: one per core)")->type_name("N");
    cmd->add_option("--json", args->jsonFile, "Write the results as JSON")->type_name("FILE");
    cmd->add_option("--junit", args->junitFile, "Write the results as JUnit XML")->type_name("FILE");
    addSymbolsOption(cmd);
    cmd->callback([cmd, args] {
        if (!cmd->remaining().empty()) usage("unexpected argument '" + cmd->remaining().front() + "'");
        if (args->files.empty()) usage("no module files given");
        Settings s = settingsFrom(*args);
        const unsigned jobs = jobsFrom(*args);
        s.symbols = givenSymbols();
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
        std::ofstream jsonOut, junitOut;
        auto openOut = [](std::ofstream& out, const std::string& path) {
            if (path.empty()) return;
            out.open(path, std::ios::binary | std::ios::trunc);
            if (!out) usage("cannot write " + path + ": " + std::strerror(errno));
        };
        openOut(jsonOut, args->jsonFile);
        openOut(junitOut, args->junitFile);

        const auto start = std::chrono::steady_clock::now();
        Counts all;
        const std::vector<ModuleReport> reports = runAll(args->files, s, jobs, [&](const ModuleReport& r) {
            printTable(r);
            for (const auto& c : r.checks) all.add(c);
        });
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        size_t failedModules = 0;
        for (const auto& r : reports) failedModules += count(r).fail ? 1 : 0;
        std::printf("validate: %zu module(s), %zu failed; %zu checks: %zu passed, %zu failed, %zu warning(s), "
                    "%zu skipped; strictness %d, seed %" PRIu64 "; %.2f s wall\n",
                    reports.size(), failedModules, all.total(), all.pass, all.fail, all.warning, all.skipped,
                    s.strictness, s.seed, seconds);
        std::fflush(stdout);
        if (jsonOut.is_open() && !(jsonOut << text(reportJson(reports, all, seconds), 2) << '\n' && jsonOut.flush()))
            usage("cannot write " + args->jsonFile);
        if (junitOut.is_open() && !(junitOut << reportJunit(reports, all, seconds) && junitOut.flush()))
            usage("cannot write " + args->junitFile);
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
