#include "validate_supervisor.h"

#include "coverage_report.h"
#include "recording_options.h"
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
#include <iostream>
#include <map>
#include <mutex>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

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

// --- the child maker --------------------------------------------------------------------

// The process that starts every module's child: forked from this one as the run begins, before
// any thread of the run exists, it forks a child of its own for each module it is asked for, so
// that a child starts as a copy of a program that has already started (no fresh exec, no
// loader, no command line to parse) and still runs alone in a process of its own. It is asked
// over a socket: the module's index with the child's ends (the wire, the standard error file,
// a socket for the answer); it answers on that socket with the child's process id and, when
// the child has ended, its wait status. It ends with the run: when the socket closes and its
// last child has ended, or at once by its death signal if the run ends first.
[[noreturn]] void runChecksAsChild(const std::string& file, const Settings& s);

[[noreturn]] void serveChildren(int requests, const std::vector<std::string>& files, const Settings& s)
{
    // The run's signals are the run's: a terminal's ^C reaches the run, which passes it on.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    for (int signal : kForwarded) sigaction(signal, &ignore, nullptr);
    sigset_t childEnds;
    sigemptyset(&childEnds);
    sigaddset(&childEnds, SIGCHLD);
    sigset_t before;
    sigprocmask(SIG_BLOCK, &childEnds, &before);
    const int ended = signalfd(-1, &childEnds, SFD_CLOEXEC | SFD_NONBLOCK);
    std::map<pid_t, int> answers;   // each live child's answer socket
    bool asked = true;
    while (asked || !answers.empty()) {
        pollfd p[2] = {{ended, POLLIN, 0}, {asked ? requests : -1, POLLIN, 0}};
        if (poll(p, 2, ended < 0 ? 10 : -1) < 0 && errno != EINTR) break;
        if (ended >= 0 && (p[0].revents & POLLIN)) {
            signalfd_siginfo info;
            while (::read(ended, &info, sizeof info) == sizeof info) {}
        }
        int status = 0;
        for (pid_t pid; (pid = waitpid(-1, &status, WNOHANG)) > 0;)
            if (auto it = answers.find(pid); it != answers.end()) {
                (void)!::write(it->second, &status, sizeof status);
                close(it->second);
                answers.erase(it);
            }
        if (!asked || !(p[1].revents & (POLLIN | POLLHUP))) continue;
        uint32_t index = 0;
        int fds[3] = {-1, -1, -1};
        iovec data{&index, sizeof index};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof fds)];
        msghdr message{};
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t n = recvmsg(requests, &message, MSG_CMSG_CLOEXEC);
        if (n <= 0) {
            asked = n < 0 && errno == EINTR;
            continue;
        }
        const cmsghdr* c = CMSG_FIRSTHDR(&message);
        if (!c || c->cmsg_type != SCM_RIGHTS || c->cmsg_len != CMSG_LEN(sizeof fds)) continue;
        std::memcpy(fds, CMSG_DATA(c), sizeof fds);
        const int wire = fds[0], err = fds[1], answer = fds[2];
        const pid_t maker = getpid();
        const pid_t pid = index < files.size() ? fork() : -1;
        if (pid == 0) {
            setpgid(0, 0);
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != maker) _exit(127);  // the maker ended before the death signal was set
            struct sigaction fallback {};
            fallback.sa_handler = SIG_DFL;
            for (int signal : kForwarded) sigaction(signal, &fallback, nullptr);
            sigaction(SIGCHLD, &fallback, nullptr);
            sigprocmask(SIG_SETMASK, &before, nullptr);
            close(requests);
            if (ended >= 0) close(ended);
            for (const auto& [other, fd] : answers) close(fd);
            close(answer);
            dup2(wire, 1);
            dup2(err, 2);
            close(wire);
            close(err);
            runChecksAsChild(files[index], s);
        }
        if (pid > 0) setpgid(pid, pid);  // as the child does, whichever runs first
        close(wire);
        close(err);
        const pid_t said = pid > 0 ? pid : -errno;
        (void)!::write(answer, &said, sizeof said);
        if (pid > 0) answers[pid] = answer;
        else close(answer);
    }
    _exit(0);
}

// The child's checks, on its standard output, and its end: 0 once they are all sent.
[[noreturn]] void runChecksAsChild(const std::string& file, const Settings& s)
{
    int code = 0;
    try {
        serveAsChild(file, s, std::cout);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "gaugebench: %s\n", e.what());
        code = 1;
    }
    std::cout.flush();
    std::fflush(nullptr);
    _exit(code);
}

class ChildMaker {
public:
    // Forks the maker; nullopt (and errno) when it cannot be made.
    static std::optional<ChildMaker> start(const std::vector<std::string>& files, const Settings& s)
    {
        int ends[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return std::nullopt;
        std::fflush(nullptr);
        const pid_t parent = getpid();
        const pid_t pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(127);
            close(ends[0]);
            serveChildren(ends[1], files, s);
        }
        const int saved = errno;
        close(ends[1]);
        if (pid < 0) {
            close(ends[0]);
            errno = saved;
            return std::nullopt;
        }
        return ChildMaker(ends[0], pid);
    }
    ChildMaker(ChildMaker&& o) noexcept : requests_(std::exchange(o.requests_, -1)), pid_(std::exchange(o.pid_, -1)) {}
    ChildMaker& operator=(ChildMaker&&) = delete;
    // The maker ends once its last child has: every child has been waited for by then.
    ~ChildMaker()
    {
        if (requests_ < 0) return;
        close(requests_);
        while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {}
    }

    // Asks for the child of files[index] with `wire` as its standard output and `err` as its
    // standard error. The answer socket then gives the child's process id, then its wait status.
    bool ask(uint32_t index, int wire, int err, int answer) const
    {
        int fds[3] = {wire, err, answer};
        iovec data{&index, sizeof index};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof fds)] = {};
        msghdr message{};
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&message);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof fds);
        std::memcpy(CMSG_DATA(c), fds, sizeof fds);
        ssize_t n;
        while ((n = sendmsg(requests_, &message, MSG_NOSIGNAL)) < 0 && errno == EINTR) {}
        return n == static_cast<ssize_t>(sizeof index);
    }

private:
    ChildMaker(int requests, pid_t pid) : requests_(requests), pid_(pid) {}
    int requests_;
    pid_t pid_;
};

using Deadline = std::chrono::time_point<std::chrono::steady_clock, std::chrono::duration<double, std::nano>>;

// Reads exactly one value of T from `fd` by `deadline`: 1 read, 0 the deadline passed, -1 the
// socket closed (or failed) first.
template <typename T>
int readAnswer(int fd, T& value, Deadline deadline)
{
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return 0;
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count() + 1, 1000)));
        if (ready < 0 && errno != EINTR) return -1;
        if (ready <= 0) continue;
        const ssize_t n = ::read(fd, &value, sizeof value);
        if (n < 0 && errno == EINTR) continue;
        return n == static_cast<ssize_t>(sizeof value) ? 1 : -1;
    }
}

ModuleReport runChild(const ChildMaker& maker, uint32_t index, const std::string& file, const Settings& s)
{
    ModuleReport report;
    report.file = file;
    const auto start = std::chrono::steady_clock::now();
    auto failed = [&](std::string why) {
        report.checks.push_back({"", "child process", Status::Fail, std::move(why)});
        report.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return report;
    };
    int pipeFds[2], answerFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return failed(std::string("cannot make a pipe: ") + std::strerror(errno));
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, answerFds) != 0) {
        close(pipeFds[0]);
        close(pipeFds[1]);
        return failed(std::string("cannot make a socket: ") + std::strerror(errno));
    }
    const int errFd = memfd_create("gaugebench-validate", MFD_CLOEXEC);
    const bool asked = errFd >= 0 && maker.ask(index, pipeFds[1], errFd, answerFds[1]);
    const int why = errno;
    close(pipeFds[1]);
    close(answerFds[1]);
    const Deadline deadline = start + std::chrono::duration<double>(s.timeout);
    const auto closeAll = [&] {
        close(pipeFds[0]);
        close(answerFds[0]);
        if (errFd >= 0) close(errFd);
    };
    pid_t pid = 0;
    const int got = asked ? readAnswer(answerFds[0], pid, deadline) : -1;
    if (!asked || got <= 0 || pid <= 0) {
        closeAll();
        const std::string makerEnded = "cannot start a child process: the process that starts them has ended";
        if (!asked && errFd >= 0 && (why == EPIPE || why == ECONNRESET || why == ENOTCONN)) return failed(makerEnded);
        if (!asked) return failed(std::string("cannot start a child process: ") + std::strerror(errFd < 0 ? errno : why));
        if (got == 0) return failed("killed after " + formatSeconds(s.timeout) + " s, the time bound for one module");
        if (pid < 0) return failed(std::string("cannot start a child process: ") + std::strerror(-pid));
        return failed(makerEnded);
    }
    const size_t slot = holdChild(pid);

    // Read the wire until the child closes the pipe or its time is up.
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
    // Its end, within the same bound: a child that closed its output and goes on is killed too.
    int ending = end.timedOut ? 0 : readAnswer(answerFds[0], end.waitStatus, deadline);
    if (ending == 0) {
        end.timedOut = true;
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
        ending = readAnswer(answerFds[0], end.waitStatus, Deadline(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
    }
    releaseChild(slot);
    end.said = errFd >= 0 ? lastLine(errFd) : "";
    closeAll();
    if (ending < 0 && !end.timedOut) return failed("cannot tell how the child process ended: the process that starts them has ended");

    // Every whole line the child sent is a check, even when it died afterwards.
    std::optional<std::string> failure = childFailure(end, sent, s.timeout);
    report.checks = std::move(sent.checks);
    report.output = std::move(sent.output);
    report.outputLeftOut = sent.outputLeftOut;
    if (failure) return failed(std::move(*failure));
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
    o.heapCheck = s.heapCheck;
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
    CheckBundles bundles(file, s, o);
    checks::checkModule(file, o, [&](Check c) {
        bundles.checked(c);
        report.checks.push_back(std::move(c));
    });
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
    CheckBundles bundles(file, s, o);   // with --bundles, each failed check's bundle before its line
    checks::checkModule(file, o, [&](const Check& c) {
        bundles.checked(c);
        out << checkLine(c) << '\n' << std::flush;
    });
}

std::vector<ModuleReport> runAll(const std::vector<std::string>& files, const Settings& s, unsigned jobs,
                                 const std::function<void(const ModuleReport&)>& done)
{
    const bool here = static_cast<bool>(debuggerOffer());
    // The maker is forked first, while this process has no thread of the run.
    std::optional<ChildMaker> maker = here ? std::nullopt : ChildMaker::start(files, s);
    const int noMaker = errno;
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
            ModuleReport r;
            if (here) r = runHere(files[i], s);
            else if (maker) r = runChild(*maker, static_cast<uint32_t>(i), files[i], s);
            else {
                r.file = files[i];
                r.checks.push_back({"", "child process", Status::Fail,
                                    std::string("cannot start a child process: ") + std::strerror(noMaker)});
            }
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
