// Tables 6 and 7: `gaugebench serve` with the built-in panel (kept-alive frame requests,
// resident memory) and with panels of 1, 10 and 50 modules (memory per module).
#include "benchmarks.h"

#include "loopback_client.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

extern char** environ;

namespace benchmarks {

// A GET on a fresh connection, answered 200.
bool answered(int port, const std::string& path)
{
    return loopback::roundTrip(port, loopback::get(port, path)).status == 200;
}

// A `gaugebench serve` of its own, started with --port 0 and `args`; `port` is 0 when it did
// not start (`line` says why). Stopped when it goes.
struct ServeProcess {
    pid_t pid = 0;
    int out = -1;
    int port = 0;
    std::string line;
    ServeProcess() = default;
    ServeProcess(const ServeProcess&) = delete;
    ServeProcess& operator=(const ServeProcess&) = delete;
    ~ServeProcess() { stop(); }
    void stop()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
            pid = 0;
        }
        if (out >= 0) close(out);
        out = -1;
    }
};

void startServe(ServeProcess& p, std::vector<std::string> args)
{
    int out[2];
    if (pipe(out) != 0) die("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    args.insert(args.begin(), {GAUGEBENCH_EXE, "serve", "--port", "0"});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int spawned = posix_spawn(&p.pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    p.out = out[0];
    if (spawned != 0) {
        p.pid = 0;
        p.line = std::string("could not start ") + GAUGEBENCH_EXE;
        return;
    }
    // "gaugebench serve: http://127.0.0.1:PORT/ ..."
    char c;
    while (read(p.out, &c, 1) == 1 && c != '\n') p.line += c;
    if (auto at = p.line.find("127.0.0.1:"); at != std::string::npos) p.port = std::atoi(p.line.c_str() + at + 10);
}

// Milliseconds of each of `count` requests on one kept-alive connection (fewer if the server
// stopped answering).
std::vector<double> keptAliveLatencies(int port, int count, const std::function<std::string(int)>& path)
{
    std::vector<double> ms;
    loopback::Connection connection(port);
    for (int i = 0; i < count && connection.open(); ++i) {
        auto t0 = Clock::now();
        if (!connection.send(loopback::get(port, path(i), {}, true)) || connection.next().status != 200) break;
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    return ms;
}

void printServe()
{
    std::printf("gaugebench serve, built-in panel (wall time, 127.0.0.1)\n");
    ServeProcess server;
    startServe(server, {"--gau-dir", GAU_DIR});
    const int port = server.port;
    if (port == 0) {
        std::printf("  serve did not start: %s\n\n", server.line.c_str());
        return;
    }
    // Frame requests on one kept-alive connection, as the page makes them while it runs.
    const char* gauges[] = {"knots", "cn1", "gforce", "afterburner", "Fuel_Selector", "nozzle"};
    // A gauge's frame is its PNG, encoded again only when its picture changed; the whole
    // panel's PNG is drawn and encoded for every request.
    const auto latencies =
        keptAliveLatencies(port, 600, [&](int i) { return std::string("/api/frame?gauge=") + gauges[i % 6]; });
    const auto panelPng = keptAliveLatencies(port, 100, [](int) { return std::string("/api/panel.png"); });
    // What a browser does with the page: the page, the panel, then frames and states.
    int served = 0;
    for (const char* p : {"/", "/app.js", "/style.css", "/api/panel"})
        served += answered(port, p) ? 1 : 0;
    for (int i = 0; i < 30; ++i) {
        served += answered(port, "/api/state") ? 1 : 0;
        served += answered(port, "/api/panel.png") ? 1 : 0;
        for (const char* g : gauges) served += answered(port, std::string("/api/frame?gauge=") + g) ? 1 : 0;
    }
    long rss = statusKiB(server.pid, "VmRSS:");
    long peak = statusKiB(server.pid, "VmHWM:");
    server.stop();
    if (latencies.size() == 600) {
        const double p50 = percentile(latencies, 0.5);
        std::printf("  %-52s %7.3f ms  target <= 2 ms  %s\n", "kept-alive frame request, p50 of 600", p50, verdict(p50 <= 2.0));
        std::printf("  %-52s %7.3f ms\n", "  p90", percentile(latencies, 0.9));
    } else {
        std::printf("  %-52s %10s  MISSED (%zu of 600 answered)\n", "kept-alive frame request", "-", latencies.size());
    }
    if (panelPng.size() == 100)
        std::printf("  %-52s %7.3f ms\n", "kept-alive whole-panel PNG request, p50 of 100", percentile(panelPng, 0.5));
    std::printf("  %-52s %10d\n", "requests served on fresh connections", served);
    std::printf("  %-52s %7.1f MiB\n", "resident after the requests (VmRSS)", rss / 1024.0);
    std::printf("  %-52s %7.1f MiB  target < 64 MiB  %s\n", "peak resident (VmHWM)", peak / 1024.0,
                verdict(peak >= 0 && peak < 64 * 1024));
    std::printf("\n");
}

// Panels of many modules: 1, 10 and 50 copies of the nozzle module, one gauge each, on the
// same 2000 x 1000 panel. Each module is an emulator of its own; what it holds and what its
// gauge adds to a whole-panel PNG, per module, should not grow with their number.
void printModuleCount()
{
    std::printf("gaugebench serve, panels of many modules (copies of the nozzle module, one gauge each)\n");
    std::printf("  %-10s %14s %18s %16s\n", "modules", "peak resident", "MiB per module", "panel PNG p50");
    const auto dir = std::filesystem::temp_directory_path() / ("gauge_benchmarks-modules-" + std::to_string(getpid()));
    std::map<int, long> peak;
    for (int count : {1, 10, 50}) {
        const auto panelDir = dir / std::to_string(count);
        std::filesystem::create_directories(panelDir);
        std::ofstream panel(panelDir / "panel.toml");
        panel << "[panel]\nwidth = 2000\nheight = 1000\n\n[modules]\n";
        for (int i = 0; i < count; ++i) {
            std::filesystem::copy_file(kNozzle, panelDir / ("m" + std::to_string(i) + ".gau"),
                                       std::filesystem::copy_options::overwrite_existing);
            panel << "m" << i << " = \"m" << i << ".gau\"\n";
        }
        for (int i = 0; i < count; ++i)
            panel << "\n[[gauge]]\nid = \"g" << i << "\"\nmodule = \"m" << i << "\"\ngauge = \"" << kNozzleGauge
                  << "\"\nx = " << (i % 10) * 195 << "\ny = " << (i / 10) * 195 << "\n";
        panel.close();
        ServeProcess server;
        startServe(server, {(panelDir / "panel.toml").string()});
        if (server.port == 0) {
            std::printf("  %-10d serve did not start: %s\n", count, server.line.c_str());
            continue;
        }
        const auto png = keptAliveLatencies(server.port, 20, [](int) { return std::string("/api/panel.png"); });
        peak[count] = statusKiB(server.pid, "VmHWM:");
        server.stop();
        // Above the one-module panel, per further module.
        char perModule[32] = "";
        if (count > 1 && peak.count(1))
            std::snprintf(perModule, sizeof perModule, "%.2f", (peak[count] - peak[1]) / 1024.0 / (count - 1));
        std::printf("  %-10d %10.1f MiB %18s %13.2f ms%s\n", count, peak[count] / 1024.0, perModule,
                    percentile(png, 0.5), png.size() == 20 ? "" : "  (not every PNG answered)");
    }
    std::filesystem::remove_all(dir);
    if (peak.count(1) && peak.count(10) && peak.count(50)) {
        const double at10 = (peak[10] - peak[1]) / 9.0, at50 = (peak[50] - peak[1]) / 49.0;
        const double ratio = at50 / std::max(1.0, at10);
        std::printf("  %-52s %6.2fx  target <= 1.5x  %s\n", "memory per module at 50 / at 10", ratio, verdict(ratio <= 1.5));
    }
    std::printf("\n");
}

}  // namespace benchmarks
