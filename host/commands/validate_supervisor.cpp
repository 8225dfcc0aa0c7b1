#include "validate_supervisor.h"

#include "coverage_report.h"
#include "gaugebench/debug_hooks.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace gaugebench::commands::validation {
namespace {

std::string formatSeconds(double s, const char* format = "%g")
{
    char b[32];
    std::snprintf(b, sizeof b, format, s);
    return b;
}

// --- the children the run has, for a signal to reach -----------------------------------------

// The live children, by process id (each leads a process group of its own); 0 in a free slot.
// A signal handler reads them, so they are lock-free atomics in a fixed table (-j is at most 256).
constexpr size_t kMaxChildren = 256;
std::atomic<pid_t> gChildren[kMaxChildren];
static_assert(std::atomic<pid_t>::is_always_lock_free);

// The signals passed on to the children: the ones that end a run from a terminal or a CI job.
constexpr int kForwarded[] = {SIGTERM, SIGINT, SIGHUP};

size_t holdChild(pid_t pid)
{
    for (size_t i = 0; i < kMaxChildren; ++i) {
        pid_t none = 0;
        if (gChildren[i].compare_exchange_strong(none, pid)) return i;
    }
    return kMaxChildren;  // more children than -j allows: the death signal still ends it
}

void releaseChild(size_t slot)
{
    if (slot < kMaxChildren) gChildren[slot].store(0);
}

// Every child gets the signal, then this process ends as the signal says.
void forwardAndEnd(int signal)
{
    for (auto& child : gChildren)
        if (const pid_t pid = child.load(); pid > 0) {
            kill(-pid, signal);
            kill(pid, signal);
        }
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigaction(signal, &fallback, nullptr);
    raise(signal);
}

// While the run has children: the forwarded signals go to forwardAndEnd (one that this process
// ignores, as under nohup, stays ignored).
class ForwardSignals {
public:
    ForwardSignals()
    {
        for (size_t i = 0; i < std::size(kForwarded); ++i) {
            sigaction(kForwarded[i], nullptr, &saved_[i]);
            if (saved_[i].sa_handler == SIG_IGN) continue;
            struct sigaction forward {};
            forward.sa_handler = forwardAndEnd;
            sigemptyset(&forward.sa_mask);
            sigaction(kForwarded[i], &forward, nullptr);
        }
    }
    ~ForwardSignals()
    {
        for (size_t i = 0; i < std::size(kForwarded); ++i) sigaction(kForwarded[i], &saved_[i], nullptr);
    }
    ForwardSignals(const ForwardSignals&) = delete;
    ForwardSignals& operator=(const ForwardSignals&) = delete;

private:
    struct sigaction saved_[std::size(kForwarded)] {};
};

// The forwarded signals held back while a child is made and named in gChildren, so that none
// lands between the two (nor in the child before it takes the default actions back).
class HoldSignals {
public:
    HoldSignals()
    {
        sigset_t held;
        sigemptyset(&held);
        for (int s : kForwarded) sigaddset(&held, s);
        pthread_sigmask(SIG_BLOCK, &held, &saved_);
    }
    ~HoldSignals() { release(); }
    void release() const { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

private:
    sigset_t saved_;
};

// --- one child ---------------------------------------------------------------------------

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

std::vector<std::string> childWords(const std::string& file, const Settings& s)
{
    std::vector<std::string> words = {"gaugebench", "validate-child", "--strictness", std::to_string(s.strictness),
                                      "--seed", std::to_string(s.seed)};
    for (const auto& f : s.symbols) words.insert(words.end(), {"--symbols", f.string()});
    for (const auto& f : s.dllPath) words.insert(words.end(), {"--dll-path", f.string()});
    if (s.moduleWrites) words.insert(words.end(), {"--module-writes", s.moduleWrites->string()});
    if (!s.coverageFile.empty()) {
        words.insert(words.end(), {"--coverage", s.coverageFile});
        if (s.minCoverage) words.insert(words.end(), {"--min-coverage", formatSeconds(*s.minCoverage, "%.17g")});
        for (const auto& p : coverageSelection().include) words.insert(words.end(), {"--coverage-include", p});
        for (const auto& p : coverageSelection().exclude) words.insert(words.end(), {"--coverage-exclude", p});
    }
    if (!s.variables.empty()) words.insert(words.end(), {"--variables", s.variables});
    words.insert(words.end(), {"--", file});
    return words;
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
    std::vector<std::string> words = childWords(file, s);
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::fflush(nullptr);
    HoldSignals held;
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        // Only calls a signal handler may make, until exec: this process has other threads.
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(127);  // the parent ended before the death signal was set
        struct sigaction fallback {};
        fallback.sa_handler = SIG_DFL;
        for (int signal : kForwarded) sigaction(signal, &fallback, nullptr);
        held.release();
        dup2(pipeFds[1], 1);
        if (errFd >= 0) dup2(errFd, 2);
        execv("/proc/self/exe", argv.data());
        _exit(127);
    }
    close(pipeFds[1]);
    if (pid < 0) {
        held.release();
        close(pipeFds[0]);
        if (errFd >= 0) close(errFd);
        return failed(std::string("cannot start a child process: ") + std::strerror(errno));
    }
    setpgid(pid, pid);  // as the child does, whichever runs first
    const size_t slot = holdChild(pid);
    held.release();

    // Read the wire until the child closes the pipe or its time is up.
    const auto deadline = start + std::chrono::duration<double>(s.timeout);
    Transcript sent;
    ChildEnd end;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            end.timedOut = true;
            break;
        }
        pollfd p{pipeFds[0], POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count() + 1, 1000)));
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        char buf[8192];
        const ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
        if (n <= 0) break;
        sent.take({buf, static_cast<size_t>(n)});
    }
    close(pipeFds[0]);
    if (end.timedOut) {
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
    }
    releaseChild(slot);
    while (waitpid(pid, &end.waitStatus, 0) < 0 && errno == EINTR) {}
    end.said = errFd >= 0 ? lastLine(errFd) : "";
    if (errFd >= 0) close(errFd);

    // Every whole line the child sent is a check, even when it died afterwards.
    std::optional<std::string> why = childFailure(end, sent, s.timeout);
    report.checks = std::move(sent.checks);
    report.output = std::move(sent.output);
    report.outputLeftOut = sent.outputLeftOut;
    if (why) return failed(std::move(*why));
    report.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return report;
}

// The checks' options from validate's settings; `onFile` hears of each file they read or write.
checks::Options checkOptions(const std::string& file, const Settings& s,
                             std::function<void(checks::FileUse, const std::string&)> onFile)
{
    checks::Options o;
    o.strictness = s.strictness;
    o.seed = s.seed;
    o.variables = s.variables;
    o.symbols = s.symbols;
    o.dllPath = s.dllPath;
    o.moduleWrites = s.moduleWrites;
    o.coverage = !s.coverageFile.empty();
    o.onFile = onFile;
    if (o.coverage)
        o.afterCalls = [file, s, onFile](const Module& m) -> Check {
            if (onFile) onFile(checks::FileUse::Writing, "the coverage file " + s.coverageFile);
            auto totals = appendCoverage(s.coverageFile, "validate", file, m);
            if (onFile) onFile(checks::FileUse::Writing, "");
            if (!totals) return {"", "coverage", Status::Fail, errorText(totals.error()), totals.error()};
            if (s.minCoverage && totals->percent() < *s.minCoverage) {
                // At the project's line where the most code did not run, for the annotations.
                Error shortfall = makeError(ErrorKind::Usage, coverageShortfall(*totals, s.minCoverage));
                shortfall.sourceFile = totals->missedFile;
                shortfall.sourceLine = static_cast<uint32_t>(totals->missedLine);
                return {"", "coverage", Status::Fail,
                        describeCoverage(*totals, s.coverageFile) + ", below --min-coverage " +
                            formatSeconds(*s.minCoverage, "%.6g"),
                        totals->missedLine ? std::optional<Error>(shortfall) : std::nullopt};
            }
            return {"", "coverage", Status::Pass, describeCoverage(*totals, s.coverageFile)};
        };
    return o;
}

// One module checked in this process, for a debugger to follow.
ModuleReport runHere(const std::string& file, const Settings& s)
{
    ModuleReport report;
    report.file = file;
    const auto start = std::chrono::steady_clock::now();
    checks::Options o = checkOptions(file, s, {});
    o.onOutput = [&](const ModuleOutputLine& l) { keepOutput(report.output, report.outputLeftOut, l); };
    checks::checkModule(file, o, [&](Check c) { report.checks.push_back(std::move(c)); });
    report.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return report;
}

}  // namespace

void serveAsChild(const std::string& file, const Settings& s, std::ostream& out)
{
    const auto onFile = [&out](checks::FileUse use, const std::string& what) { out << fileLine(use, what) << '\n' << std::flush; };
    checks::Options o = checkOptions(file, s, onFile);
    // The output within the wire's bounds, so that a module that writes without end does not
    // flood the pipe; the supervisor keeps to the same bounds whatever comes.
    std::vector<ModuleOutputLine> kept;
    size_t leftOut = 0;
    o.onOutput = [&](const ModuleOutputLine& l) {
        keepOutput(kept, leftOut, l);
        if (leftOut == 0) out << outputLine(kept.back()) << '\n' << std::flush;
    };
    checks::checkModule(file, o, [&out](const Check& c) { out << checkLine(c) << '\n' << std::flush; });
}

std::vector<ModuleReport> runAll(const std::vector<std::string>& files, const Settings& s, unsigned jobs,
                                 const std::function<void(const ModuleReport&)>& done)
{
    const bool here = static_cast<bool>(debuggerOffer());
    std::optional<ForwardSignals> forwarding;
    if (!here) forwarding.emplace();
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
            ModuleReport r = here ? runHere(files[i], s) : runChild(files[i], s);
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

std::optional<std::string> childFailure(const ChildEnd& end, const Transcript& sent, double timeout)
{
    const bool writing = sent.use == checks::FileUse::Writing;
    const std::string on = sent.file.empty() ? "" : (writing ? " while writing " : " while reading ") + sent.file;
    const std::string tail = end.said.empty() ? "" : " (it said: " + end.said + ")";
    if (end.timedOut) return "killed after " + formatSeconds(timeout) + " s, the time bound for one module" + (on.empty() ? "" : "," + on);
    if (WIFSIGNALED(end.waitStatus)) {
        const int signal = WTERMSIG(end.waitStatus);
        const bool crash = signal == SIGSEGV || signal == SIGBUS || signal == SIGILL || signal == SIGFPE ||
                           signal == SIGABRT || signal == SIGSYS || signal == SIGTRAP;
        std::string text = "ended by signal " + std::to_string(signal) + " (" + strsignal(signal) + ")";
        if (crash && !sent.file.empty() && !writing) text += ": " + sent.file + " made the reader crash";
        else text += on;
        return text + tail;
    }
    if (!WIFEXITED(end.waitStatus) || WEXITSTATUS(end.waitStatus) != 0)
        return "exited with code " + std::to_string(WEXITSTATUS(end.waitStatus)) + on + tail;
    if (sent.checks.empty()) return "sent no results" + tail;
    return std::nullopt;
}

}  // namespace gaugebench::commands::validation
