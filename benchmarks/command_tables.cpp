// Tables 8 and 9: the wall time of `gaugebench validate` (both shipped modules; 50 modules
// serial and on every core, with the same results) and the peak memory of `gaugebench sweep`
// and of `gaugebench run --json`.
#include "benchmarks.h"

#include <fcntl.h>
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
    std::snprintf(label, sizeof label, "validate (default -j %u, the machine's cores)", cores);
    std::printf("  %-52s %8.2f s%s\n", label, parallel.seconds, parallel.passed ? "" : "  (did not pass)");
    const double ratio = parallel.seconds / serial.seconds;
    std::printf("  %-52s %9.2fx  target <= 0.6x  %s\n", "parallel / serial wall time", ratio,
                verdict(ratio <= 0.6 && same && serial.passed && parallel.passed));
    std::printf("  %-52s %10s\n", "same results in the same order", same ? "yes" : "NO");
    std::printf("\n");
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
        if (frames == 36) {
            peak36 = r.maxRssKiB;
            std::printf("  %-52s %7.1f MiB\n", label, r.maxRssKiB / 1024.0);
        } else {
            const double ratio = double(r.maxRssKiB) / double(std::max(1L, peak36));
            std::printf("  %-52s %7.1f MiB  %.2fx of 36  target <= 1.25x  %s\n", label, r.maxRssKiB / 1024.0, ratio,
                        verdict(ratio <= 1.25 && r.passed));
        }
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
        if (steps == 200) {
            peak200 = r.maxRssKiB;
            std::printf("  %-52s %7.1f MiB\n", label, r.maxRssKiB / 1024.0);
        } else {
            const double ratio = double(r.maxRssKiB) / double(std::max(1L, peak200));
            std::printf("  %-52s %7.1f MiB  %.2fx of 200  target <= 1.25x  %s\n", label, r.maxRssKiB / 1024.0, ratio,
                        verdict(ratio <= 1.25 && r.passed));
        }
    }
    std::filesystem::remove(scenario);
    std::printf("\n");
}

}  // namespace benchmarks
