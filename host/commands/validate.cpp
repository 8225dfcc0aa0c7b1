// gaugebench validate FILE.gau...: everything a panel does with a module, checked call by call.
// Each module runs in a child process (this binary in its hidden validate-child mode), which
// sends one JSON line per check back over a pipe: an emulator abort, a crash or a hang of the
// child is a failed check of that module, and the run goes on with the next one.
#include "commands.hpp"

#include "gaugebench/module.h"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>
#include <poll.h>
#include <random>
#include <set>
#include <sstream>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

namespace gaugebench::commands {
namespace {

using json = nlohmann::json;

enum class Status { Pass, Fail, Warning, Skipped };

const char* statusName(Status s)
{
    switch (s) {
    case Status::Pass: return "pass";
    case Status::Fail: return "fail";
    case Status::Warning: return "warning";
    case Status::Skipped: return "skipped";
    }
    return "?";
}

struct Check {
    std::string gauge;  // empty for the module's own checks
    std::string name;
    Status status = Status::Pass;
    std::string message;
};

struct ModuleReport {
    std::string file;
    std::vector<Check> checks;
    double seconds = 0;
};

struct Settings {
    int strictness = 3;
    uint64_t seed = 1;
    double timeout = 60;  // seconds per module
};

std::string hex(uint64_t v)
{
    char b[24];
    std::snprintf(b, sizeof b, "0x%" PRIX64, v);
    return b;
}

std::string num(double d)
{
    char b[32];
    std::snprintf(b, sizeof b, "%.6g", d);
    return b;
}

Error problem(std::string message) { return makeError(ErrorKind::Abi, std::move(message)); }

// The error with what the host was doing in front, its kind and violation kept.
Error prefixed(const std::string& what, Error e)
{
    e.message = what + ": " + e.message;
    return e;
}

// After the emulator aborted on a module's code it runs none of it again: what fails after
// that only repeats the first failure.
bool emulatorGaveUp(const Error& e)
{
    return e.violation == Violation::CpuFault && e.message.find("cannot run it again") != std::string::npos;
}

// =========================================================================================
// The child: one module, every check, one JSON line each.

using Emit = std::function<void(Check)>;

// One input for the value path: what every source token of a gauge is set to.
struct Input {
    double value = 0;       // tokens holding a 64-bit float
    uint32_t integer = 0;   // integer tokens (the low half; the high half is zero)
    bool allOnes = false;   // every byte 0xFF, whatever the token holds
};

std::array<uint8_t, 8> bytesFor(const Input& in, bool integerToken)
{
    std::array<uint8_t, 8> b{};
    if (in.allOnes) b.fill(0xFF);
    else if (integerToken) std::memcpy(b.data(), &in.integer, 4);
    else b = std::bit_cast<std::array<uint8_t, 8>>(in.value);
    return b;
}

std::set<uint32_t> sourceTokens(const GaugeView& g)
{
    std::set<uint32_t> tokens;
    for (const auto& e : g.elements)
        if (e.source) tokens.insert(e.source->token);
    return tokens;
}

// "token 61 = nan, token 307 = 4294967295"
std::string describe(const GaugeView& g, const Input& in)
{
    std::string text;
    for (uint32_t t : sourceTokens(g))
        text += (text.empty() ? "token " : ", token ") + std::to_string(t) + " = " +
                (in.allOnes ? "all bits set" : VariableStore::isIntegerToken(t) ? std::to_string(in.integer) : num(in.value));
    return text.empty() ? "no source tokens" : text;
}

// The inputs a careless host or a broken simulation could hand a gauge.
std::vector<Input> hostileInputs()
{
    using L = std::numeric_limits<double>;
    const double floats[] = {L::quiet_NaN(), -L::quiet_NaN(), L::infinity(), -L::infinity(), 0.0, -0.0,
                             L::denorm_min(), -L::denorm_min(), 2.2250738585072009e-308, 1e308, -1e308,
                             L::max(), -L::max(), L::min()};
    const uint32_t integers[] = {0, 1, 7, 8, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
    std::vector<Input> out;
    for (size_t i = 0; i < std::max(std::size(floats), std::size(integers)); ++i)
        out.push_back({floats[i % std::size(floats)], integers[i % std::size(integers)]});
    out.push_back({0, 0, true});  // integer tokens with garbage in their upper half too
    return out;
}

// Seeded inputs: mostly on and around the gauge's scales, some plain random bit patterns.
std::vector<Input> randomInputs(const GaugeView& g, int count, uint64_t seed)
{
    double lo = 0, hi = 1;
    bool any = false;
    for (const auto& e : g.elements)
        for (const auto& c : e.calibration) {
            lo = any ? std::min(lo, c.value) : c.value;
            hi = any ? std::max(hi, c.value) : c.value;
            any = true;
        }
    const double span = std::max(hi - lo, 1.0);
    std::mt19937_64 rng(seed ^ std::hash<std::string>{}(g.name));
    std::uniform_real_distribution<double> onScale(lo - span, hi + span);
    std::vector<Input> out;
    for (int i = 0; i < count; ++i) {
        const uint64_t bits = rng();
        const double f = i % 4 == 3 ? std::bit_cast<double>(bits) : onScale(rng);
        const uint32_t k = i % 2 ? static_cast<uint32_t>(bits >> 32) : static_cast<uint32_t>(bits % 10);
        out.push_back({f, k});
    }
    return out;
}

void apply(Module& m, const GaugeView& g, const Input& in)
{
    for (uint32_t t : sourceTokens(g)) m.variables().setRaw(t, bytesFor(in, VariableStore::isIntegerToken(t)));
}

// The first odd reading of each element, and the costliest call of each callback.
struct Observations {
    std::map<uint32_t, std::string> oddReading;
    std::map<uint32_t, uint64_t> maxInstructions;  // by element address

    void note(const GaugeView& g, const UpdateResult& up, const Input& in)
    {
        for (const auto& u : up.elements) {
            auto& most = maxInstructions[u.element];
            most = std::max(most, u.call.instructions);
            if (oddReading.count(u.element)) continue;
            const double r = std::bit_cast<double>(u.callbackBits);
            const ElementView* e = g.elementAt(u.element);
            const char* kind = u.kind == 1 ? "needle" : "icon";
            if (std::isnan(r)) {
                oddReading[u.element] = std::string(kind) + " " + hex(u.element) + " read NaN for " + describe(g, in);
            } else if (e && !e->calibration.empty()) {
                auto [lo, hi] = std::minmax_element(e->calibration.begin(), e->calibration.end(),
                                                    [](const auto& a, const auto& b) { return a.value < b.value; });
                if (r < lo->value || r > hi->value)
                    oddReading[u.element] = std::string(kind) + " " + hex(u.element) + " read " + num(r) + " for " +
                                            describe(g, in) + ", outside its scale " + num(lo->value) + " .. " + num(hi->value);
            }
        }
    }
};

// Nothing of any gauge may stay installed once its gauge is closed.
Result<void> nothingInstalled(const Module& m, const std::vector<GaugeView>& all, const std::string& when)
{
    for (const auto& h : all) {
        for (uint32_t root : h.elementListEntries)
            if (m.treeInstalled(root))
                return problem("element tree " + hex(root) + " of gauge " + h.name + " still installed " + when);
        if (m.mouseListRegistered(h.address))
            return problem("mouse list of gauge " + h.name + " still registered " + when);
    }
    if (m.bitmapsLoaded() != 0)
        return problem(std::to_string(m.bitmapsLoaded()) + " bitmap(s) still loaded " + when);
    if (m.imageRecordsLive() != 0)
        return problem(std::to_string(m.imageRecordsLive()) + " image record(s) still allocated " + when);
    return {};
}

Result<void> lifecycle(Module& m, const GaugeView& g, const std::vector<GaugeView>& all)
{
    for (int round = 1; round <= 2; ++round) {
        GB_TRY(m.open(g.name));
        GB_TRY(m.update(g.name));
        GB_TRY(m.close(g.name));
        GB_TRY(nothingInstalled(m, all, "after close number " + std::to_string(round)));
    }
    return {};
}

// Every input, then `updates` updates of the gauge with it.
Result<void> feed(Module& m, const GaugeView& g, const std::vector<Input>& inputs, int updates, Observations& seen)
{
    GB_TRY(m.open(g.name));
    for (const auto& in : inputs) {
        apply(m, g, in);
        for (int i = 0; i < updates; ++i) {
            auto up = m.update(g.name);
            if (!up) return prefixed("with " + describe(g, in), up.error());
            seen.note(g, *up, in);
        }
    }
    return m.close(g.name);
}

Result<std::string> clickEverything(Module& m, const GaugeView& g)
{
    GB_TRY(m.open(g.name));
    GB_ASSIGN(auto areas, m.mouseAreas(g.name));
    std::string what;
    int clicked = 0;
    for (const auto& r : areas) {
        if (r.kind != 1 && r.kind != 2) continue;
        const int32_t x = r.x + r.width / 2, y = r.y + r.height / 2;
        m.clearServiceLog();
        GB_ASSIGN(auto click, m.click(g.name, x, y));
        ++clicked;
        std::string events;
        for (const auto& s : m.serviceLog())
            if (s.offset == service::TriggerKeyEvent && s.args.size() >= 2)
                events += (events.empty() ? "" : ", ") + std::string("key event ") + hex(s.args[0]) + " value " +
                          std::to_string(s.args[1]);
        if (click.called || !events.empty())
            what += "; (" + std::to_string(x) + ", " + std::to_string(y) + "): " + (events.empty() ? "no key event" : events);
        GB_TRY(m.update(g.name));
    }
    GB_TRY(m.close(g.name));
    if (clicked == 0) return std::string();
    return std::to_string(clicked) + " area(s) clicked" + what;
}

Result<void> failures(Module& m, const GaugeView& g, const std::set<uint32_t>& keys)
{
    GB_TRY(m.open(g.name));
    GB_TRY(m.update(g.name));
    for (uint32_t key : keys) {
        m.setFailure(key, true);
        auto set = m.update(g.name);
        m.setFailure(key, false);
        if (!set) return prefixed("with failure " + std::to_string(key) + " set", set.error());
        auto cleared = m.update(g.name);
        if (!cleared) return prefixed("after failure " + std::to_string(key) + " cleared", cleared.error());
    }
    return m.close(g.name);
}

uint32_t otherBase(const Module& m)
{
    const uint32_t preferred = m.preferredImageBase();
    return preferred >= 0x40000000 ? preferred - 0x10000000 : preferred + 0x10000000;
}

// The same inputs at the preferred base and rebased give the same callback results, bit for bit.
Result<void> sameAfterRebase(const std::string& file, uint32_t base, int strictness, uint64_t seed)
{
    GB_ASSIGN(auto home, Module::load(file));
    LoadOptions moved;
    moved.imageBase = base;
    GB_ASSIGN(auto away, Module::load(file, moved));
    const uint32_t delta = base - home->imageBase();
    GB_ASSIGN(auto gauges, home->gauges());
    for (const auto& g : gauges) {
        GB_TRY(home->open(g.name));
        GB_TRY(away->open(g.name));
        for (const auto& in : randomInputs(g, 2 * strictness, seed)) {
            apply(*home, g, in);
            apply(*away, g, in);
            GB_ASSIGN(auto a, home->update(g.name));
            GB_ASSIGN(auto b, away->update(g.name));
            for (size_t i = 0; i < a.elements.size() && i < b.elements.size(); ++i)
                if (a.elements[i].callbackBits != b.elements[i].callbackBits || b.elements[i].element != a.elements[i].element + delta)
                    return problem("gauge " + g.name + " element " + hex(a.elements[i].element) + " read " +
                                   num(std::bit_cast<double>(a.elements[i].callbackBits)) + " at the preferred base, " +
                                   num(std::bit_cast<double>(b.elements[i].callbackBits)) + " rebased, for " + describe(g, in));
        }
        GB_TRY(home->close(g.name));
        GB_TRY(away->close(g.name));
    }
    return {};
}

void validateModule(const std::string& file, const Settings& s, const Emit& emit)
{
    auto done = [&](std::string gauge, std::string name, const Result<void>& r, std::string passed = "") {
        if (!r && emulatorGaveUp(r.error()))
            return emit({std::move(gauge), std::move(name), Status::Skipped, "not run: " + r.error().message});
        emit({std::move(gauge), std::move(name), r ? Status::Pass : Status::Fail, r ? std::move(passed) : r.error().message});
    };
    LoadOptions plain;
    plain.attach = false;
    auto loaded = Module::load(file, plain);
    if (!loaded) return done("", "load", loaded.error());
    Module& m = **loaded;
    done("", "load", {}, "at its preferred base " + hex(m.imageBase()));
    auto link = m.linkage();
    auto gauges = m.gauges();
    if (!link || !gauges) return done("", "records", link ? gauges.error() : link.error());

    const bool entry = m.file().entryPointRva() != 0;
    auto entryPoint = [&](uint32_t reason, const char* name) {
        if (!entry) return emit({"", name, Status::Skipped, "no entry point"});
        auto r = m.callEntryPoint(reason);
        if (r && reason == 1 && r->eax == 0) return done("", name, problem("the entry point refused process attach"));
        done("", name, r ? Result<void>() : r.error());
    };
    auto moduleRoutine = [&](bool init) {
        const char* name = init ? "module init" : "module deinit";
        if ((init ? link->initRoutine : link->deinitRoutine) == 0) return emit({"", name, Status::Skipped, "none"});
        auto r = init ? m.callModuleInit() : m.callModuleDeinit();
        done("", name, r ? Result<void>() : r.error());
    };
    entryPoint(1, "entry point: process attach");
    moduleRoutine(true);
    entryPoint(2, "entry point: thread attach");
    entryPoint(3, "entry point: thread detach");

    const auto hostile = hostileInputs();
    Observations seen;
    // After a check that failed half-way, close whatever is still open or installed, so the
    // next check starts from a clean panel and blames nobody for it.
    auto tidy = [&] {
        for (const auto& h : *gauges) {
            bool held = m.isOpen(h.name) || m.mouseListRegistered(h.address);
            for (uint32_t root : h.elementListEntries) held = held || m.treeInstalled(root);
            if (held) (void)m.close(h.name);
        }
    };
    for (const auto& g : *gauges) {
        done(g.name, "lifecycle", lifecycle(m, g, *gauges), "open, update, close, twice; nothing left installed");
        tidy();

        const size_t before = seen.oddReading.size();
        auto odd = [&] {
            std::string list;
            size_t n = 0;
            for (const auto& [address, text] : seen.oddReading)
                if (g.elementAt(address) && n++ < 3) list += (list.empty() ? "" : "; ") + text;
            return list;
        };
        auto r = feed(m, g, hostile, 1 + s.strictness / 3, seen);
        tidy();
        if (!r) done(g.name, "hostile inputs", r);
        else if (seen.oddReading.size() > before) emit({g.name, "hostile inputs", Status::Warning, odd()});
        else done(g.name, "hostile inputs", r, std::to_string(hostile.size()) + " inputs");

        const size_t beforeRandom = seen.oddReading.size();
        const int count = 10 * s.strictness;
        r = feed(m, g, randomInputs(g, count, s.seed), s.strictness, seen);
        tidy();
        if (!r) done(g.name, "random inputs", r);
        else if (seen.oddReading.size() > beforeRandom) emit({g.name, "random inputs", Status::Warning, odd()});
        else done(g.name, "random inputs", r, std::to_string(count) + " inputs, seed " + std::to_string(s.seed));

        auto clicks = clickEverything(m, g);
        tidy();
        if (!clicks) done(g.name, "mouse", clicks.error());
        else if (clicks->empty()) emit({g.name, "mouse", Status::Skipped, "no mouse areas"});
        else emit({g.name, "mouse", Status::Pass, *clicks});

        std::set<uint32_t> keys;
        for (const auto& e : g.elements)
            for (const auto& f : e.failureList) keys.insert(f.key);
        if (keys.empty()) {
            emit({g.name, "failures", Status::Skipped, "declares no failure keys"});
        } else {
            std::string list;
            for (uint32_t k : keys) list += (list.empty() ? "keys " : ", ") + std::to_string(k);
            done(g.name, "failures", failures(m, g, keys), list + " set and cleared");
            tidy();
        }
    }

    // A callback that costs far more than the module's others.
    std::vector<uint64_t> costs;
    for (const auto& [address, most] : seen.maxInstructions) costs.push_back(most);
    if (costs.empty()) {
        emit({"", "callback cost", Status::Skipped, "no callbacks"});
    } else {
        std::sort(costs.begin(), costs.end());
        const uint64_t median = costs[costs.size() / 2];
        std::string heavy;
        for (const auto& [address, most] : seen.maxInstructions)
            if (most > 10000 && most > 10 * median)
                heavy += (heavy.empty() ? "" : "; ") + std::string("callback of ") + hex(address) + " ran " +
                         std::to_string(most) + " instructions";
        if (!heavy.empty())
            emit({"", "callback cost", Status::Warning, heavy + " (median " + std::to_string(median) + ")"});
        else
            emit({"", "callback cost", Status::Pass,
                  "at most " + std::to_string(costs.back()) + " instructions a call (median " + std::to_string(median) + ")"});
    }

    moduleRoutine(false);
    entryPoint(0, "entry point: process detach");

    const uint32_t base = otherBase(m);
    done("", "rebased to " + hex(base), sameAfterRebase(file, base, s.strictness, s.seed),
         "loads, relocates and reads as at its preferred base");
}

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

// =========================================================================================
// The parent: one child per module, bounded in time.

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
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(pipeFds[1], 1);
        if (errFd >= 0) dup2(errFd, 2);
        execl("/proc/self/exe", "gaugebench", "validate-child", "--strictness", strictness.c_str(), "--seed",
              seed.c_str(), "--", file.c_str(), static_cast<char*>(nullptr));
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
    if (timedOut) return failed("killed after " + num(s.timeout) + " s, the time bound for one module");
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
    std::string strictness = "3", seed = "1", timeout = "60", jsonFile, junitFile;
};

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
    cmd->add_option("FILE", a.files, "Module files (.gau)");
    cmd->add_option("--strictness", a.strictness, "1..10: how many random inputs and updates (default 3)");
    cmd->add_option("--seed", a.seed, "Seed of the random inputs (default 1)");
}

}  // namespace

void addValidateCommand(CLI::App& app)
{
    auto args = std::make_shared<Args>();
    CLI::App* cmd = app.add_subcommand("validate", "Check every call a panel makes into modules; exit 1 if any check fails");
    addOptions(cmd, *args);
    cmd->add_option("--timeout", args->timeout, "Seconds one module may take before it fails (default 60)");
    cmd->add_option("--json", args->jsonFile, "Write the results as JSON");
    cmd->add_option("--junit", args->junitFile, "Write the results as JUnit XML");
    cmd->callback([cmd, args] {
        if (!cmd->remaining().empty()) usage("unexpected argument '" + cmd->remaining().front() + "'");
        if (args->files.empty()) usage("no module files given");
        const Settings s = settingsFrom(*args);
        std::ofstream jsonOut, junitOut;
        auto openOut = [](std::ofstream& out, const std::string& path) {
            if (path.empty()) return;
            out.open(path, std::ios::binary | std::ios::trunc);
            if (!out) usage("cannot write " + path + ": " + std::strerror(errno));
        };
        openOut(jsonOut, args->jsonFile);
        openOut(junitOut, args->junitFile);

        const auto start = std::chrono::steady_clock::now();
        std::vector<ModuleReport> reports;
        Counts all;
        for (const auto& file : args->files) {
            reports.push_back(runChild(file, s));
            printTable(reports.back());
            for (const auto& c : reports.back().checks) all.add(c);
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        size_t failedModules = 0;
        for (const auto& r : reports) failedModules += count(r).fail ? 1 : 0;
        std::printf("validate: %zu module(s), %zu failed; %zu checks: %zu passed, %zu failed, %zu warning(s), "
                    "%zu skipped; strictness %d, seed %" PRIu64 "; %.2f s wall\n",
                    reports.size(), failedModules, all.total(), all.pass, all.fail, all.warning, all.skipped,
                    s.strictness, s.seed, seconds);
        std::fflush(stdout);
        if (jsonOut.is_open() && !(jsonOut << reportJson(reports, all, seconds).dump(2) << '\n' && jsonOut.flush()))
            usage("cannot write " + args->jsonFile);
        if (junitOut.is_open() && !(junitOut << reportJunit(reports, all, seconds) && junitOut.flush()))
            usage("cannot write " + args->junitFile);
        if (all.fail) throw CLI::RuntimeError(1);
    });

    // The child: one module, its checks as JSON lines on stdout. Not listed in the help.
    auto child = std::make_shared<Args>();
    CLI::App* hidden = app.add_subcommand("validate-child", "")->group("");
    addOptions(hidden, *child);
    hidden->callback([child] {
        const Settings s = settingsFrom(*child);
        if (child->files.size() != 1) usage("validate-child takes one module file");
        validateModule(child->files.front(), s, [](const Check& c) { std::cout << toJson(c).dump() << '\n' << std::flush; });
    });
}

}  // namespace gaugebench::commands
