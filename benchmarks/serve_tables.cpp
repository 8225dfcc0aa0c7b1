// Tables 6 and 7: `gaugebench serve` with the built-in panel (kept-alive frame requests,
// resident memory, 500 clients while variables change, settled frames against nginx where it
// is installed) and with panels of 1, 10 and 50 modules (memory per module).
#include "benchmarks.h"

#include "loopback_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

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

// CPU time (user and system) a process has used, in seconds; -1 when it is gone.
double processCpuSeconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(stat.substr(close + 2));
    std::string f;
    unsigned long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14) utime = std::stoul(f);
        if (i == 15) stime = std::stoul(f);
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// What a load of clients got: every answer's status, each request's milliseconds.
struct Load {
    std::map<int, long> statuses;   // 0: no answer
    std::vector<double> ms;
    double seconds = 0;
    long answered2xx() const
    {
        long n = 0;
        for (const auto& [status, count] : statuses) n += status >= 200 && status < 300 ? count : 0;
        return n;
    }
    long others() const
    {
        long n = 0;
        for (const auto& [status, count] : statuses) n += status >= 200 && status < 300 ? 0 : count;
        return n;
    }
};

// `clients` kept-alive connections, each on a thread of its own, asking for `paths` in turn
// for `seconds`: one request every `pace` (the next one at once when it is zero), starting at
// staggered moments within the first pace.
Load clientLoad(int port, int clients, double seconds, const std::vector<std::string>& paths,
                std::chrono::microseconds pace)
{
    Load load;
    std::mutex mutex;
    const auto start = Clock::now() + std::chrono::milliseconds(200);
    const auto end = start + std::chrono::microseconds(long(seconds * 1e6));
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c)
        threads.emplace_back([&, c] {
            std::map<int, long> statuses;
            std::vector<double> ms;
            loopback::Connection connection(port, std::chrono::seconds(5));
            auto next = start + (pace.count() ? pace * c / clients : std::chrono::microseconds(0));
            for (size_t i = c; Clock::now() < end; ++i) {
                if (pace.count()) {
                    std::this_thread::sleep_until(next);
                    next += pace;
                }
                const auto t0 = Clock::now();
                const auto reply = connection.open() && connection.send(loopback::get(port, paths[i % paths.size()], {}, true))
                                       ? connection.next()
                                       : loopback::Reply{};
                ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
                ++statuses[reply.status];
                if (reply.status == 0) break;   // the connection is gone: counted once
            }
            std::lock_guard lock(mutex);
            for (const auto& [status, count] : statuses) load.statuses[status] += count;
            load.ms.insert(load.ms.end(), ms.begin(), ms.end());
        });
    for (auto& t : threads) t.join();
    load.seconds = seconds;
    return load;
}

// Median and spread (lowest to highest) of one figure over the runs.
std::string medianAndSpread(std::vector<double> v, const char* format)
{
    std::sort(v.begin(), v.end());
    char out[96];
    const double median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    std::string f = std::string(format) + " (" + format + " to " + format + ")";
    std::snprintf(out, sizeof out, f.c_str(), median, v.front(), v.back());
    return out;
}

// 500 pages' worth of clients on the built-in panel while a script keeps changing the
// variables: each client asks for one frame every 50 ms (the panel's update period), the
// gauges in turn, all on kept-alive connections; the needles move the whole time, so frames
// are drawn as they are asked for.
void printServeUnderLoad()
{
    constexpr int kClients = 500, kRuns = 3;
    constexpr double kSeconds = 3;
    std::printf("gaugebench serve, %d clients fetching frames while variables change (127.0.0.1, %d runs of %.0f s)\n",
                kClients, kRuns, kSeconds);
    const std::vector<std::string> frames = {"/api/frame?gauge=knots", "/api/frame?gauge=cn1", "/api/frame?gauge=gforce",
                                             "/api/frame?gauge=afterburner", "/api/frame?gauge=Fuel_Selector",
                                             "/api/frame?gauge=nozzle"};
    std::vector<double> p99s, p50s, peaks, rates;
    long others = 0, requests = 0, changes = 0, changesRefused = 0;
    for (int run = 0; run < kRuns; ++run) {
        ServeProcess server;
        startServe(server, {"--gau-dir", GAU_DIR});
        if (server.port == 0) {
            std::printf("  serve did not start: %s\n\n", server.line.c_str());
            return;
        }
        std::atomic<bool> moving{true};
        std::thread script([&, port = server.port] {
            const char* tokens[] = {"airspeed", "engine-speed", "g-load"};
            for (int i = 0; moving; ++i) {
                const std::string body = std::string(R"({"token": ")") + tokens[i % 3] + R"(", "value": )" +
                                         (i / 3 % 2 ? "20" : "300") + "}";
                const std::string request = "POST /api/set HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                            "\r\nContent-Type: application/json\r\nContent-Length: " +
                                            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
                const int status = loopback::roundTrip(port, request).status;
                ++changes;
                changesRefused += status == 200 || status == 400 ? 0 : 1;   // 400: a token this panel lacks
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
        const Load load = clientLoad(server.port, kClients, kSeconds, frames, std::chrono::milliseconds(50));
        moving = false;
        script.join();
        peaks.push_back(statusKiB(server.pid, "VmHWM:") / 1024.0);
        server.stop();
        others += load.others();
        requests += long(load.ms.size());
        p99s.push_back(percentile(load.ms, 0.99));
        p50s.push_back(percentile(load.ms, 0.5));
        rates.push_back(double(load.ms.size()) / load.seconds);
    }
    std::printf("  %-52s %10ld  target 0  %s\n", "answers other than 2xx (all runs)", others + changesRefused,
                verdict(others + changesRefused == 0));
    std::printf("  %-52s %10ld  (%ld variable changes beside them)\n", "frame requests answered (all runs)", requests, changes);
    std::printf("  %-52s %s ms\n", "frame request p50, median (spread) of runs", medianAndSpread(p50s, "%.2f").c_str());
    std::printf("  %-52s %s ms  target <= 10 ms  %s\n", "frame request p99, median (spread) of runs",
                medianAndSpread(p99s, "%.2f").c_str(), verdict(*std::max_element(p99s.begin(), p99s.end()) <= 10));
    std::printf("  %-52s %s MiB  target <= 64 MiB  %s\n", "peak resident (VmHWM), median (spread) of runs",
                medianAndSpread(peaks, "%.1f").c_str(), verdict(*std::max_element(peaks.begin(), peaks.end()) <= 64));
    std::printf("  %-52s %s /s\n", "frames served, median (spread) of runs", medianAndSpread(rates, "%.0f").c_str());
    std::printf("\n");
}

// A server's settled frames: `clients` kept-alive connections asking as fast as they are
// answered for `seconds`; requests a second and the server's CPU time per request.
struct Throughput {
    double perSecond = 0, cpuMicroseconds = 0;
    long others = 0;
};
Throughput settledThroughput(int port, pid_t pid, const std::vector<std::string>& paths)
{
    const double cpu0 = processCpuSeconds(pid);
    const Load load = clientLoad(port, 16, 2, paths, std::chrono::microseconds(0));
    const double cpu = processCpuSeconds(pid) - cpu0;
    const double n = double(load.answered2xx());
    return {n / load.seconds, n > 0 ? cpu / n * 1e6 : 0, load.others()};
}

// Settled frames against nginx serving the same bytes as files, where nginx is installed
// (never installed for this): one worker, no access log, kept-alive connections.
void printServeAgainstNginx()
{
    std::printf("gaugebench serve, settled frames against nginx on the same payloads (127.0.0.1, 16 kept-alive clients, 3 runs)\n");
    const char* gauges[] = {"knots", "cn1", "gforce", "afterburner", "Fuel_Selector", "nozzle"};
    ServeProcess server;
    startServe(server, {"--gau-dir", GAU_DIR});
    if (server.port == 0) {
        std::printf("  serve did not start: %s\n\n", server.line.c_str());
        return;
    }
    std::vector<std::string> ours;
    for (const char* g : gauges) ours.push_back(std::string("/api/frame?gauge=") + g);
    std::vector<Throughput> bench;
    for (int run = 0; run < 3; ++run) bench.push_back(settledThroughput(server.port, server.pid, ours));
    std::vector<double> rate, cpu;
    for (const auto& t : bench) rate.push_back(t.perSecond), cpu.push_back(t.cpuMicroseconds);
    std::printf("  %-52s %s /s\n", "gaugebench serve, frames a second", medianAndSpread(rate, "%.0f").c_str());
    std::printf("  %-52s %s us\n", "gaugebench serve, CPU per frame", medianAndSpread(cpu, "%.1f").c_str());

    const std::string nginx = [] {
        FILE* which = popen("command -v nginx 2>/dev/null", "r");
        char line[512] = "";
        if (which && std::fgets(line, sizeof line, which)) line[std::strcspn(line, "\n")] = 0;
        if (which) pclose(which);
        return std::string(line);
    }();
    if (nginx.empty()) {
        std::printf("  %-52s %10s  (nginx is not installed)\n", "against nginx: throughput, CPU per request", "skipped");
        std::printf("\n");
        return;
    }
    // The same bytes as files, named by gauge.
    const auto dir = std::filesystem::temp_directory_path() / ("gauge_benchmarks-nginx-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir / "root");
    std::vector<std::string> theirs;
    for (const char* g : gauges) {
        std::ofstream(dir / "root" / (std::string(g) + ".png"), std::ios::binary)
            << loopback::roundTrip(server.port, loopback::get(server.port, std::string("/api/frame?gauge=") + g)).body;
        theirs.push_back(std::string("/") + g + ".png");
    }
    // A free port: bind one, note it, let it go for nginx.
    int port = 0;
    {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port = ntohs(a.sin_port);
        if (fd >= 0) close(fd);
    }
    std::ofstream(dir / "nginx.conf") << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << (dir / "nginx.pid").string()
                                      << ";\nerror_log " << (dir / "error.log").string() << ";\nevents { worker_connections 1024; }\n"
                                      << "http {\n access_log off;\n sendfile on;\n tcp_nopush on;\n keepalive_requests 1000000;\n"
                                      << " client_body_temp_path " << (dir / "body").string() << ";\n proxy_temp_path "
                                      << (dir / "proxy").string() << ";\n fastcgi_temp_path " << (dir / "fastcgi").string()
                                      << ";\n uwsgi_temp_path " << (dir / "uwsgi").string() << ";\n scgi_temp_path "
                                      << (dir / "scgi").string() << ";\n"
                                      << " server {\n  listen 127.0.0.1:" << port << ";\n  root " << (dir / "root").string()
                                      << ";\n  types { image/png png; }\n }\n}\n";
    pid_t pid = 0;
    std::vector<std::string> args = {nginx, "-p", dir.string(), "-c", (dir / "nginx.conf").string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<Throughput> peer;
    if (port > 0 && posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0) {
        for (int i = 0; i < 100 && !answered(port, theirs[0]); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        for (int run = 0; run < 3; ++run) peer.push_back(settledThroughput(port, pid, theirs));
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    std::filesystem::remove_all(dir);
    if (peer.empty() || peer.front().perSecond == 0) {
        std::printf("  %-52s %10s  (nginx did not serve)\n", "against nginx", "skipped");
        std::printf("\n");
        return;
    }
    std::vector<double> peerRate, peerCpu, rateRatio, cpuRatio;
    for (size_t i = 0; i < peer.size(); ++i) {
        peerRate.push_back(peer[i].perSecond);
        peerCpu.push_back(peer[i].cpuMicroseconds);
        rateRatio.push_back(bench[i].perSecond / peer[i].perSecond);
        cpuRatio.push_back(peer[i].cpuMicroseconds > 0 ? bench[i].cpuMicroseconds / peer[i].cpuMicroseconds : 0);
    }
    std::sort(rateRatio.begin(), rateRatio.end());
    std::sort(cpuRatio.begin(), cpuRatio.end());
    std::printf("  %-52s %s /s\n", "nginx, frames a second (the peer)", medianAndSpread(peerRate, "%.0f").c_str());
    std::printf("  %-52s %s us\n", "nginx, CPU per frame (the peer)", medianAndSpread(peerCpu, "%.1f").c_str());
    std::printf("  %-52s %sx  target >= 0.8x  %s\n", "throughput against nginx", medianAndSpread(rateRatio, "%.2f").c_str(),
                verdict(rateRatio[rateRatio.size() / 2] >= 0.8));
    std::printf("  %-52s %sx  target <= 1.25x  %s\n", "CPU per request against nginx", medianAndSpread(cpuRatio, "%.2f").c_str(),
                verdict(cpuRatio[cpuRatio.size() / 2] <= 1.25));
    std::printf("\n");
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
    printServeUnderLoad();
    printServeAgainstNginx();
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
