// Tables 8 and 9: the wall time of `gaugebench validate` (both shipped modules; 50 modules
// serial and on every core, with the same results) and the peak memory of `gaugebench sweep`
// and of `gaugebench run --json`; a command's start-up against a trivial program's; the
// memory a loaded module holds beyond its image.
#include "benchmarks.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

extern char** environ;

namespace benchmarks {

void printValidate()
{
    std::printf("gaugebench validate, both shipped modules, default strictness (wall time)\n");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    std::string exe = GAUGEBENCH_EXE, lorvic = kLorvic, nozzle = kNozzle;
    std::vector<char*> argv = {exe.data(), const_cast<char*>("validate"), lorvic.data(), nozzle.data(), nullptr};
    auto t0 = Clock::now();
    pid_t pid = 0;
    int status = -1;
    if (posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ) == 0) waitpid(pid, &status, 0);
    posix_spawn_file_actions_destroy(&actions);
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    const bool passed = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    std::printf("  %-52s %8.2f s  target <= 5 s  %s\n", passed ? "validate (passed)" : "validate (did not pass)", seconds,
                verdict(passed && seconds <= 5.0));
    std::printf("\n");
}

// Runs `args` of gaugebench with stdout to `out` (or /dev/null); wall seconds, exit status
// and peak resident memory (KiB) of the child. The peak is the child's own VmHWM, read every
// few milliseconds while it runs: the rusage of a spawned child also counts this process's
// memory from before the child's exec.
struct Spawned {
    double seconds = 0;
    bool passed = false;
    long maxRssKiB = 0;
};
Spawned spawnBench(const std::vector<std::string>& args, const std::string& out = "/dev/null")
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::string exe = GAUGEBENCH_EXE;
    std::vector<std::string> all = {exe};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    Spawned r;
    auto t0 = Clock::now();
    pid_t pid = 0;
    int status = -1;
    if (posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
        for (;;) {
            const long peak = statusKiB(pid, "VmHWM:");
            if (waitpid(pid, &status, WNOHANG) == pid) break;
            r.maxRssKiB = std::max(r.maxRssKiB, peak);
            usleep(2000);
        }
    }
    posix_spawn_file_actions_destroy(&actions);
    r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    r.passed = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return r;
}

std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// validate's output with its timings taken out: what must not change with -j.
std::string withoutTimes(std::string text)
{
    static const std::regex times(R"(in [0-9.]+ s\n|[0-9.]+ s wall)");
    return std::regex_replace(text, times, "");
}

void printParallelValidate()
{
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    std::printf("gaugebench validate of 50 modules (the two shipped ones 25 times each), wall time\n");
    std::vector<std::string> files;
    for (int i = 0; i < 25; ++i) {
        files.push_back(kLorvic);
        files.push_back(kNozzle);
    }
    const auto dir = std::filesystem::temp_directory_path();
    const std::string serialOut = (dir / "gauge_benchmarks-validate-1.txt").string();
    const std::string parallelOut = (dir / "gauge_benchmarks-validate-j.txt").string();
    std::vector<std::string> serialArgs = {"validate", "-j", "1"}, parallelArgs = {"validate"};
    serialArgs.insert(serialArgs.end(), files.begin(), files.end());
    parallelArgs.insert(parallelArgs.end(), files.begin(), files.end());
    const Spawned serial = spawnBench(serialArgs, serialOut);
    const Spawned parallel = spawnBench(parallelArgs, parallelOut);
    const bool same = withoutTimes(slurp(serialOut)) == withoutTimes(slurp(parallelOut));
    std::filesystem::remove(serialOut);
    std::filesystem::remove(parallelOut);
    char label[96];
    std::printf("  %-52s %8.2f s%s\n", "validate -j 1", serial.seconds, serial.passed ? "" : "  (did not pass)");
    const double perModule = serial.seconds / double(files.size()) * 1000.0;
    std::printf("  %-52s %8.1f ms  target <= 10 ms  %s\n", "validate -j 1, per module (a child each)", perModule,
                verdict(perModule <= 10.0 && serial.passed));
    std::snprintf(label, sizeof label, "validate (default -j %u, the machine's cores)", cores);
    std::printf("  %-52s %8.2f s%s\n", label, parallel.seconds, parallel.passed ? "" : "  (did not pass)");
    const double ratio = parallel.seconds / serial.seconds;
    std::printf("  %-52s %9.2fx  target <= 0.6x  %s\n", "parallel / serial wall time", ratio,
                verdict(ratio <= 0.6 && same && serial.passed && parallel.passed));
    std::printf("  %-52s %10s\n", "same results in the same order", same ? "yes" : "NO");
    std::printf("\n");
}


// A row of peak resident memory: the first of a pair (`first` still 0) as it is, kept in
// `first`; the second against it, flat within 1.25x.
static void printPeakRow(const char* label, const Spawned& r, long& first, const char* firstName)
{
    if (first == 0) {
        first = std::max(1L, r.maxRssKiB);
        std::printf("  %-52s %7.1f MiB\n", label, r.maxRssKiB / 1024.0);
        return;
    }
    const double ratio = double(r.maxRssKiB) / double(first);
    std::printf("  %-52s %7.1f MiB  %.2fx of %s  target <= 1.25x  %s\n", label, r.maxRssKiB / 1024.0, ratio, firstName,
                verdict(ratio <= 1.25 && r.passed));
}
void printSweepMemory()
{
    std::printf("gaugebench sweep, peak resident memory by number of frames\n");
    const std::string out = (std::filesystem::temp_directory_path() / "gauge_benchmarks-sweep.gif").string();
    long peak36 = 0;
    for (int frames : {36, 360}) {
        const Spawned r = spawnBench({"sweep", kLorvic, "cn1", "engine-speed", "0", "140", "--frames",
                                      std::to_string(frames), "-o", out});
        char label[96];
        std::snprintf(label, sizeof label, "%d frames (cn1, %.1f s)%s", frames, r.seconds, r.passed ? "" : ", failed");
        printPeakRow(label, r, peak36, "36");
    }
    std::filesystem::remove(out);
    std::printf("\n");

    // run --json writes each step's report as the step is done: its memory stays flat in steps.
    std::printf("gaugebench run --json, peak resident memory by number of steps (the jet panel)\n");
    const auto scenario = std::filesystem::temp_directory_path() / "gauge_benchmarks-run.toml";
    long peak200 = 0;
    for (int steps : {200, 2000}) {
        {
            std::ofstream file(scenario);
            file << "panel = \"" << PANEL_FILE << "\"\n";
            for (int i = 0; i < steps; ++i) file << "[[step]]\nset = { airspeed = " << i % 700 << " }\nupdates = 1\n";
        }
        const Spawned r = spawnBench({"run", scenario.string(), "--gau-dir", GAU_DIR, "--json"});
        char label[96];
        std::snprintf(label, sizeof label, "%d steps (%.1f s)%s", steps, r.seconds, r.passed ? "" : ", failed");
        printPeakRow(label, r, peak200, "200");
    }
    std::filesystem::remove(scenario);
    std::printf("\n");
}

// --- start-up ------------------------------------------------------------------------

// One start of `argv`: the wall time from the spawn to its first byte on standard output and
// to its exit, in milliseconds.
struct Start {
    double firstByte = 0, exit = 0;
    bool passed = false;
};
Start startOnce(const std::vector<std::string>& words)
{
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) die("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> all = words;
    std::vector<char*> argv;
    for (auto& w : all) argv.push_back(w.data());
    argv.push_back(nullptr);
    Start r;
    const auto t0 = Clock::now();
    pid_t pid = 0;
    const bool spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    char buf[4096];
    bool first = true;
    for (ssize_t n; spawned && (n = ::read(out[0], buf, sizeof buf)) > 0;)
        if (first) {
            r.firstByte = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            first = false;
        }
    close(out[0]);
    int status = -1;
    if (spawned) waitpid(pid, &status, 0);
    r.exit = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (first) r.firstByte = r.exit;
    r.passed = spawned && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return r;
}

// The start-up of a command: `gaugebench --version` (no work of its own: its line is the
// parse of its command line) and `inspect`, each against a trivial program's start, the
// floor of any process on this machine. Median and spread (10th to 90th percentile) of
// interleaved runs.
void printStartup()
{
    std::printf("Start-up of a command: spawn to its first line and to its exit (ms, median of 41 runs, p10..p90)\n");
    const std::vector<std::pair<std::string, std::vector<std::string>>> runs = {
        {"trivial C program, spawn to exit (the floor)", {START_FLOOR_EXE}},
        {"gaugebench --version, spawn to its line", {GAUGEBENCH_EXE, "--version"}},
        {"gaugebench --version, spawn to exit", {GAUGEBENCH_EXE, "--version"}},
        {"gaugebench inspect lorvic.gau, spawn to exit", {GAUGEBENCH_EXE, "inspect", kLorvic}},
    };
    std::vector<std::vector<double>> times(runs.size());
    bool passed = true;
    for (int round = 0; round < 41; ++round)
        for (size_t i = 0; i < runs.size(); ++i) {
            if (i == 2) continue;   // the same runs as the line's
            const Start s = startOnce(runs[i].second);
            passed = passed && s.passed;
            times[i].push_back(i == 1 ? s.firstByte : s.exit);
            if (i == 1) times[2].push_back(s.exit);
        }
    const double floor = percentile(times[0], 0.5);
    for (size_t i = 0; i < runs.size(); ++i) {
        const double median = percentile(times[i], 0.5);
        std::printf("  %-52s %7.2f ms  (%.2f..%.2f)", runs[i].first.c_str(), median, percentile(times[i], 0.1),
                    percentile(times[i], 0.9));
        if (i == 1)
            std::printf("  %+.2f ms over the floor  target <= 5 ms  %s", median - floor, verdict(median <= 5.0 && passed));
        std::printf("\n");
    }
    std::printf("\n");
}

// --- memory of loaded modules -----------------------------------------------------------

// 200 modules loaded in this process (copies of each shipped module, every gauge open): the
// resident memory they add, per module, beyond the module's own image.
void printModuleMemory()
{
    std::printf("Loaded modules: resident memory per module beyond its image, at 200 modules\n");
    for (const std::string& file : {kNozzle, kLorvic}) {
        const long before = statusKiB(getpid(), "VmRSS:");
        std::vector<std::unique_ptr<Module>> loaded;
        uint32_t image = 0;
        for (int i = 0; i < 200; ++i) {
            loaded.push_back(need(Module::load(file), "load " + file));
            for (const auto& g : need(loaded.back()->gauges(), "gauges")) need(loaded.back()->open(g.name), "open " + g.name);
            image = loaded.back()->imageSize();
        }
        const long after = statusKiB(getpid(), "VmRSS:");
        const double perModule = (after - before) / 200.0 / 1024.0;
        const double beyond = perModule - image / 1048576.0;
        char label[96];
        std::snprintf(label, sizeof label, "%s (image %.0f KiB), %.2f MiB each", std::filesystem::path(file).filename().c_str(),
                      image / 1024.0, perModule);
        std::printf("  %-52s %7.2f MiB beyond  target <= 1 MiB  %s\n", label, beyond, verdict(beyond <= 1.0));
    }
    std::printf("\n");
}

}  // namespace benchmarks
