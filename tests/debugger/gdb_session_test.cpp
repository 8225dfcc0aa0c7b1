// gdb-multiarch drives `gaugebench debug` as a developer would: gdb connects to the stub on
// 127.0.0.1, learns the module's symbols from it, and breaks, steps, watches and reads the
// module's state: the built modules and fixtures, each with the debug file the build writes
// beside it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string quote(const std::string& s)
{
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// The line of `file` holding `text` (1-based), for breakpoints by file and line.
int lineOf(const fs::path& file, const std::string& text)
{
    std::ifstream in(file);
    std::string line;
    for (int n = 1; std::getline(in, line); ++n)
        if (line.find(text) != std::string::npos) return n;
    return 0;
}

// What `marker` is followed by in `file` (digits), waiting a bounded time for it: "" if never.
std::string numberAfter(const fs::path& file, const std::string& marker)
{
    for (int i = 0; i < 600; ++i) {
        const std::string text = slurp(file);
        if (const size_t at = text.find(marker); at != std::string::npos) {
            const size_t start = at + marker.size();
            const size_t end = text.find_first_not_of("0123456789", start);
            if (end != std::string::npos && end > start) return text.substr(start, end - start);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return "";
}

// One HTTP GET to 127.0.0.1:port, each wait bounded: the status code (0 when no answer came)
// and the body.
std::pair<int, std::string> httpGet(const std::string& port, const std::string& path)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nConnection: close\r\n\r\n";
        (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0) break;
            char chunk[4096];
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) break;
            answer.append(chunk, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    if (answer.size() < 12 || answer.compare(0, 5, "HTTP/") != 0) return {0, ""};
    const size_t body = answer.find("\r\n\r\n");
    return {std::stoi(answer.substr(9, 3)), body == std::string::npos ? "" : answer.substr(body + 4)};
}

struct DebugRun {
    int benchExit = -1;
    std::string benchErr, gdb;
};

class GdbSession : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = fs::temp_directory_path() / ("gaugebench-gdb-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    // `gaugebench debug --port 0 BENCH...` in the background, bounded in time; its pid, and
    // the port the stub listens on ("" when it never said).
    pid_t startBench(const std::vector<std::string>& bench, std::string& port)
    {
        const fs::path benchErr = dir / "bench.err";
        fs::remove(benchErr);  // the port read below is this run's
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int out = ::open((dir / "bench.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err = ::open(benchErr.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(out, 1);
            ::dup2(err, 2);
            std::vector<std::string> args = {"timeout", "-k", "5", "120", GAUGEBENCH, "debug", "--port", "0"};
            args.insert(args.end(), bench.begin(), bench.end());
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execvp("timeout", argv.data());
            ::_exit(127);
        }
        port = numberAfter(benchErr, "waiting for gdb on 127.0.0.1:");
        return pid;
    }

    // The bench's end: its exit code and what it said on stderr.
    void finishBench(pid_t pid, DebugRun& r)
    {
        int status = 0;
        ::waitpid(pid, &status, 0);
        r.benchExit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        r.benchErr = slurp(dir / "bench.err");
    }

    // The bench under `gaugebench debug`, then gdb-multiarch in batch mode with `commands`
    // once the stub listens. Both are bounded in time.
    DebugRun run(const std::vector<std::string>& bench, const std::vector<std::string>& commands)
    {
        std::string port;
        const pid_t pid = startBench(bench, port);
        DebugRun r;
        if (!port.empty()) {
            std::string cmd = "timeout -k 5 120 gdb-multiarch -nx -batch -ex 'set confirm off' -ex 'set pagination off'"
                              " -ex " + quote("target remote 127.0.0.1:" + port);
            for (const auto& c : commands) cmd += " -ex " + quote(c);
            cmd += " >" + quote((dir / "gdb.out").string()) + " 2>&1 </dev/null";
            (void)std::system(cmd.c_str());
            r.gdb = slurp(dir / "gdb.out");
        }
        finishBench(pid, r);
        return r;
    }

    fs::path dir;
    const std::string gau = GAU_DIR;
    const std::string fixtures = FIXTURE_DIR;
};

TEST_F(GdbSession, BreaksByNameStepsAndFinishesWithTheReading)
{
    const fs::path png = dir / "knots.png";
    const DebugRun r = run({"render", gau + "/lorvic.gau", "knots", "--set", "airspeed=250", "-o", png.string()},
                           {"break AirspeedNeedleValue", "continue", "print needle->source.value.number", "print/x $pc",
                            "stepi", "print/x $pc", "finish", "info registers st0 fctrl mxcsr", "detach"});
    const std::string& g = r.gdb;
    // Symbols came from the stub: no add-symbol-file, and the plain C++ name is enough.
    EXPECT_NE(g.find("Reading symbols from " + gau + "/lorvic.gau.debug"), std::string::npos) << g;
    // "Breakpoint 1.1, ..." when the function also has an inlined copy.
    EXPECT_NE(g.find("\n\nBreakpoint 1"), std::string::npos) << g;
    EXPECT_NE(g.find(", cockpit::AirspeedNeedleValue("), std::string::npos) << g;
    EXPECT_NE(g.find("$1 = 250\n"), std::string::npos) << g;
    // stepi moved the program counter by one instruction.
    const auto value = [&](const std::string& label) {
        const size_t at = g.find(label);
        return at == std::string::npos ? std::string() : g.substr(at + label.size(), g.find('\n', at) - at - label.size());
    };
    EXPECT_FALSE(value("$2 = ").empty()) << g;
    EXPECT_NE(value("$2 = "), value("$3 = ")) << g;
    // finish returns into the host's return code, where every call returns (named from the
    // file the stub describes the host's code page with), and reads the double the callback
    // returns in ST0: the dial's reading for 250 knots.
    EXPECT_NE(g.find("0xf00ee100 in gaugebench_host ()"), std::string::npos) << g;
    EXPECT_NE(g.find("Value returned is $4 = 250\n"), std::string::npos) << g;
    EXPECT_NE(g.find("st0            250"), std::string::npos) << g;
    EXPECT_NE(g.find("fctrl          0x27f"), std::string::npos) << g;
    EXPECT_NE(g.find("mxcsr          0x1f80"), std::string::npos) << g;
    // Detached, the run ends as it would have: exit 0 and the same picture as without gdb.
    EXPECT_EQ(r.benchExit, 0) << r.benchErr;
    const fs::path plain = dir / "plain.png";
    const std::string cmd = std::string("timeout 60 ") + quote(GAUGEBENCH) + " render " + quote(gau + "/lorvic.gau") +
                            " knots --set airspeed=250 -o " + quote(plain.string());
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_EQ(slurp(png), slurp(plain));
}

TEST_F(GdbSession, BreaksByFileAndLine)
{
    const int line = lineOf(fs::path(SOURCE_DIR) / "cockpit/knots.cpp", "if (knots > 700.0) return 700.0;");
    ASSERT_GT(line, 0);
    const DebugRun r = run({"render", gau + "/lorvic.gau", "knots", "--set", "airspeed=800", "-o", (dir / "k.png").string()},
                           {"break knots.cpp:" + std::to_string(line), "continue", "print needle->source.value.number",
                            "detach"});
    const std::string& g = r.gdb;
    EXPECT_NE(g.find("knots.cpp, line " + std::to_string(line) + "."), std::string::npos) << g;
    EXPECT_NE(g.find("\nBreakpoint 1, cockpit::AirspeedNeedleValue"), std::string::npos) << g;
    EXPECT_NE(g.find("knots.cpp:" + std::to_string(line) + "\n"), std::string::npos) << g;
    EXPECT_NE(g.find("$1 = 800\n"), std::string::npos) << g;
    EXPECT_EQ(r.benchExit, 0) << r.benchErr;
}

TEST_F(GdbSession, WatchpointOnTheDelayLineFiresOnTheUpdateThatWritesIt)
{
    const DebugRun r = run({"render", gau + "/QVX_ZK8.nozzle.1.gau", "QVX_ZK8.nozzle.1", "--set", "throttle=8192", "-o",
                            (dir / "nozzle.png").string()},
                           {"watch nozzle::NozzleDelayLine.next", "continue", "print nozzle::NozzleDelayLine.slots[0]",
                            "bt 1", "delete", "detach"});
    const std::string& g = r.gdb;
    EXPECT_NE(g.find("Hardware watchpoint 1: nozzle::NozzleDelayLine.next"), std::string::npos) << g;
    EXPECT_NE(g.find("Old value = 0\nNew value = 1\n"), std::string::npos) << g;
    // The update stored its reading before moving the line on.
    EXPECT_NE(g.find("$1 = 8192\n"), std::string::npos) << g;
    EXPECT_NE(g.find("#0  nozzle::NozzleNeedleValue"), std::string::npos) << g;
    EXPECT_EQ(r.benchExit, 0) << r.benchErr;
}

// validate runs its module in this process under the debugger: a breakpoint in a callback
// stops one of validate's calls, and detached, validate ends with its normal report.
TEST_F(GdbSession, ValidateRunsItsModuleWhereGdbSeesIt)
{
    const DebugRun r = run({"validate", gau + "/lorvic.gau", "--strictness", "1", "-j", "2"},
                           {"break AirspeedNeedleValue", "continue", "bt 1", "delete", "detach"});
    const std::string& g = r.gdb;
    EXPECT_NE(g.find("\n\nBreakpoint 1"), std::string::npos) << g;
    EXPECT_NE(g.find("#0  cockpit::AirspeedNeedleValue"), std::string::npos) << g;
    EXPECT_EQ(r.benchExit, 0) << r.benchErr;
    EXPECT_NE(slurp(dir / "bench.out").find("lorvic.gau"), std::string::npos) << slurp(dir / "bench.out");
}

TEST_F(GdbSession, FaultStopsAtItsInstructionWithTheAuditsTextThenContinueReportsIt)
{
    struct Case {
        const char* dll;
        const char* text;         // the audit's words
        const char* instruction;  // the faulting instruction, as x/i shows it
        const char* routine;      // where bt says it is
    };
    const Case cases[] = {
        {"fault_record_write", "module code wrote 4 bytes at", "mov", "FaultRecordWrite"},
        {"fault_stack_cleanup", "removed 0 bytes of arguments, expected 4", "ret", "FaultStackCleanup"},
    };
    for (const auto& c : cases) {
        const DebugRun r = run({"render", fixtures + "/" + c.dll + ".dll", "ascending", "-o", (dir / "x.png").string()},
                               {"continue", "x/i $pc", "bt", "info registers eip", "continue"});
        const std::string& g = r.gdb;
        EXPECT_NE(g.find("Program received signal SIGSEGV"), std::string::npos) << c.dll << "\n" << g;
        const size_t text = g.find(c.text);
        EXPECT_NE(text, std::string::npos) << c.dll << "\n" << g;
        const size_t pc = g.find("=> 0x");
        ASSERT_NE(pc, std::string::npos) << c.dll << "\n" << g;
        EXPECT_NE(g.substr(pc, g.find('\n', pc) - pc).find(c.instruction), std::string::npos) << c.dll << "\n" << g;
        EXPECT_NE(g.find(std::string(" in ") + c.routine), std::string::npos) << c.dll << "\n" << g;
        // The later continue: the command reports the fault as it would have, and gdb sees it end.
        EXPECT_NE(g.find("exited with code 01"), std::string::npos) << c.dll << "\n" << g;
        EXPECT_EQ(r.benchExit, 1) << c.dll;
        EXPECT_NE(r.benchErr.find(c.text), std::string::npos) << c.dll << "\n" << r.benchErr;
    }
}

// A heap finding stops gdb at the faulting write with the checked heap's text, as every audit
// fault does; `monitor heap` lists the live blocks with the lines that allocated them.
TEST_F(GdbSession, AHeapOverflowStopsAtTheWriteAndMonitorHeapListsTheBlocks)
{
    const DebugRun r = run({"render", gau + "/corpus/heap/heap_gauges.dll", "overrun", "-o", (dir / "x.png").string()},
                           {"continue", "x/i $pc", "bt", "monitor heap", "continue"});
    const std::string& g = r.gdb;
    EXPECT_NE(g.find("Program received signal SIGSEGV"), std::string::npos) << g;
    EXPECT_NE(g.find("module code wrote 8 bytes at 0x2000210, 0 bytes past the end of a 16-byte block at 0x2000200, "
                     "allocated by malloc at OverrunInstall (heap_gauges.cpp:27)"),
              std::string::npos)
        << g;
    const size_t pc = g.find("=> 0x");
    ASSERT_NE(pc, std::string::npos) << g;
    EXPECT_NE(g.substr(pc, g.find('\n', pc) - pc).find("fstp"), std::string::npos) << g;
    EXPECT_NE(g.find(" in OverrunSource"), std::string::npos) << g;
    EXPECT_NE(g.find("heap_gauges.cpp:39"), std::string::npos) << g;
    EXPECT_NE(g.find("blocks live ("), std::string::npos) << g;
    EXPECT_NE(g.find("  0x2000200  16 bytes, malloc at OverrunInstall (heap_gauges.cpp:27)"), std::string::npos) << g;
    EXPECT_NE(g.find("exited with code 01"), std::string::npos) << g;
    EXPECT_EQ(r.benchExit, 1);
}

// What a module writes while gdb has it running shows on gdb's console as the module writes
// it: a corpus module's constructors, DllMain and exit handlers, through OutputDebugStringA,
// between gdb's continue and the run's end.
TEST_F(GdbSession, TheModulesOutputShowsOnGdbsConsole)
{
    const DebugRun r = run({"run", gau + "/corpus/init_order.scenario.toml"}, {"continue"});
    const std::string& g = r.gdb;
    // After gdb took the module's symbols, at its first stop (before its constructors ran).
    size_t at = g.find("Reading symbols from " + gau + "/corpus/init_order.gau.debug");
    ASSERT_NE(at, std::string::npos) << g;
    for (const char* line : {"construct early", "construct late", "construct plain", "DllMain process attach",
                             "DllMain process detach", "destroy plain", "exit handler", "destroy late", "destroy early"}) {
        const size_t found = g.find(std::string("\ninit_order: ") + line + "\n", at);
        ASSERT_NE(found, std::string::npos) << "no \"init_order: " << line << "\" after the last line in\n" << g;
        at = found + 1;
    }
    EXPECT_NE(g.find("exited normally", at), std::string::npos) << g;
    EXPECT_EQ(r.benchExit, 0) << r.benchErr;
}

// A client of the remote protocol on a socket, as gdb is: packets out, acknowledgements and
// packets in, each wait bounded.
class RawClient {
public:
    explicit RawClient(const std::string& port)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~RawClient()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    bool connected() const { return fd_ >= 0; }

    void sendRaw(const std::string& bytes) { (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    void sendPacket(const std::string& payload)
    {
        unsigned sum = 0;
        for (unsigned char c : payload) sum += c;
        char check[3];
        std::snprintf(check, sizeof check, "%02x", sum & 0xFF);
        sendRaw("$" + payload + "#" + check);
    }
    // The next packet's payload, acknowledged; console output packets ("O...") are skipped.
    // "" when none came (the stub closed, or nothing within the bound).
    std::string nextPacket()
    {
        for (;;) {
            const size_t start = buffer_.find('$');
            const size_t end = start == std::string::npos ? std::string::npos : buffer_.find('#', start);
            if (end != std::string::npos && buffer_.size() >= end + 3) {
                std::string payload = buffer_.substr(start + 1, end - start - 1);
                buffer_.erase(0, end + 3);
                sendRaw("+");
                if (payload.size() > 1 && payload[0] == 'O' && payload != "OK") continue;
                return payload;
            }
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 60000) <= 0) return "";
            char chunk[4096];
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) return "";
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }
    // Waits for the stub's acknowledgement of the packet just sent: the stub has taken it.
    bool acknowledged()
    {
        for (;;) {
            if (const size_t plus = buffer_.find('+'); plus != std::string::npos) {
                buffer_.erase(0, plus + 1);
                return true;
            }
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 60000) <= 0) return false;
            char chunk[4096];
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) return false;
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }
    // Whether the stub closed the connection (within the bound).
    bool closed()
    {
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 60000) <= 0) return false;
            char chunk[4096];
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) return true;
        }
    }

private:
    int fd_ = -1;
    std::string buffer_;
};

// The value of a register ("p" reply: little-endian hex bytes) as a number.
uint32_t registerValue(const std::string& hex)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0 && hex.size() >= 8; --i) v = v * 256 + static_cast<uint32_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    return v;
}

// Ctrl-C in gdb is the byte 0x03 on the socket while the module runs: the stub stops the
// module where it is, with SIGINT, and the run goes on from there or ends when killed.
TEST_F(GdbSession, InterruptStopsARunningCallWithSigintThenContinueAndKillEndIt)
{
    std::string port;
    const pid_t pid = startBench({"render", fixtures + "/fault_runaway.dll", "ascending", "-o", (dir / "r.png").string()}, port);
    DebugRun r;
    {
        ASSERT_FALSE(port.empty()) << slurp(dir / "bench.err");
        RawClient gdb(port);
        ASSERT_TRUE(gdb.connected());
        gdb.sendPacket("?");
        EXPECT_EQ(gdb.nextPacket().substr(0, 3), "T05") << "held at the first instruction";
        // Continue and interrupt until the stop is inside the routine that never returns
        // (jmp to itself, EB FE): an interrupt that arrives before it runs stops earlier.
        std::string stop, pc, code;
        for (int attempt = 0; attempt < 50 && code != "ebfe"; ++attempt) {
            // The interrupt once the stub has taken the continue (one sent with it would reach
            // a stub that is not running yet).
            gdb.sendPacket("c");
            ASSERT_TRUE(gdb.acknowledged());
            gdb.sendRaw("\x03");
            stop = gdb.nextPacket();
            ASSERT_EQ(stop.substr(0, 3), "T02") << "attempt " << attempt << ": a stop with SIGINT, not " << stop;
            gdb.sendPacket("p8");  // EIP
            pc = gdb.nextPacket();
            char address[64];
            std::snprintf(address, sizeof address, "m%x,2", registerValue(pc));
            gdb.sendPacket(address);
            code = gdb.nextPacket();
        }
        ASSERT_EQ(code, "ebfe") << "never stopped inside the running loop; last stop " << stop << " at " << pc;
        // Continued, the call runs on until its instruction budget ends it (SIGXCPU) ...
        gdb.sendPacket("c");
        EXPECT_EQ(gdb.nextPacket().substr(0, 3), "T18");
        // ... and a kill ends the run: the stub closes the connection.
        gdb.sendPacket("k");
        EXPECT_TRUE(gdb.closed());
    }
    finishBench(pid, r);
    EXPECT_EQ(r.benchExit, 1);
    EXPECT_NE(r.benchErr.find("the debugger killed the run"), std::string::npos) << r.benchErr;
    EXPECT_FALSE(fs::exists(dir / "r.png"));
}

TEST_F(GdbSession, KillEndsTheRun)
{
    const DebugRun r = run({"render", gau + "/lorvic.gau", "knots", "-o", (dir / "k.png").string()},
                           {"break AirspeedNeedleValue", "continue", "kill"});
    EXPECT_NE(r.gdb.find(", cockpit::AirspeedNeedleValue("), std::string::npos) << r.gdb;
    EXPECT_EQ(r.benchExit, 1);
    EXPECT_NE(r.benchErr.find("the debugger killed the run"), std::string::npos) << r.benchErr;
    EXPECT_FALSE(fs::exists(dir / "k.png"));
}

// A backtrace from module code ends at the host's call, named, without gdb's warning about a
// corrupt stack: at a breakpoint in a callback, and at a fault.
TEST_F(GdbSession, BacktraceEndsAtTheHostsCall)
{
    struct Case {
        std::vector<std::string> bench, commands;
        const char* innermost;
    };
    const Case cases[] = {
        {{"render", gau + "/lorvic.gau", "knots", "-o", (dir / "k.png").string()},
         {"break AirspeedNeedleValue", "continue", "bt", "detach"},
         "#0  cockpit::AirspeedNeedleValue"},
        {{"render", fixtures + "/fault_record_write.dll", "ascending", "-o", (dir / "x.png").string()},
         {"continue", "bt", "kill"},
         "FaultRecordWrite"},
    };
    for (const auto& c : cases) {
        const DebugRun r = run(c.bench, c.commands);
        const std::string& g = r.gdb;
        const size_t bt = g.find("#0  ");
        ASSERT_NE(bt, std::string::npos) << g;
        EXPECT_NE(g.find(c.innermost, bt), std::string::npos) << g;
        EXPECT_NE(g.find("#1  0xf00ee100 in gaugebench_host ()", bt), std::string::npos) << g;
        EXPECT_EQ(g.find("#2 ", bt), std::string::npos) << g;
        EXPECT_EQ(g.find("Backtrace stopped"), std::string::npos) << g;
        EXPECT_EQ(g.find("corrupt stack"), std::string::npos) << g;
    }
}

// gdb reads host memory but never writes it: the host's data, its code, the service stubs and
// table and the image records refuse a write, the module's stack takes one, and the run ends
// as it would have.
TEST_F(GdbSession, WritesIntoHostMemoryAreRefused)
{
    const char* refused[] = {"0xf00ef000", "0xf00ee100", "0xf0000060", "0xf0001000", "0xf0010000"};
    std::vector<std::string> commands = {"break AirspeedNeedleValue", "continue"};
    for (const char* a : refused) commands.push_back(std::string("set {int}") + a + " = 0x12345678");
    commands.insert(commands.end(), {"set {int}$sp = {int}$sp", "print/x {int}0xf00ee100", "detach"});
    const DebugRun r = run({"render", gau + "/lorvic.gau", "knots", "--set", "airspeed=250", "-o", (dir / "k.png").string()},
                           commands);
    const std::string& g = r.gdb;
    for (const char* a : refused)
        EXPECT_NE(g.find(std::string("Cannot access memory at address ") + a), std::string::npos) << a << "\n" << g;
    EXPECT_EQ(g.find("Cannot access memory at address 0xf01"), std::string::npos) << "the stack takes a write\n" << g;
    EXPECT_EQ(g.find("0x12345678"), std::string::npos) << g;
    EXPECT_EQ(r.benchExit, 0) << r.benchErr;
}

// A watch on a variable fires when the host writes it: at the instruction after the service
// call that wrote it, naming the service. gdb's own write into it is no host write.
TEST_F(GdbSession, WatchpointFiresOnTheHostsWriteNamingTheService)
{
    const DebugRun r = run({"render", gau + "/QVX_ZK8.nozzle.1.gau", "QVX_ZK8.nozzle.1", "--set", "throttle=8192", "-o",
                            (dir / "n.png").string()},
                           {"watch nozzle::NozzleThrottleVariable.value.number", "continue",
                            "set var nozzle::NozzleThrottleVariable.value.number = 0", "continue", "bt 1", "delete", "detach"});
    const std::string& g = r.gdb;
    const size_t init = g.find("the host's service InitializeVariable wrote 8 bytes at");
    ASSERT_NE(init, std::string::npos) << g;
    EXPECT_NE(g.find("Old value = 0\nNew value = 8192\n", init), std::string::npos) << g;
    const size_t lookup = g.find("the host's service LookupVariable wrote 8 bytes at", init);
    ASSERT_NE(lookup, std::string::npos) << g;
    EXPECT_NE(g.find("Old value = 0\nNew value = 8192\n", lookup), std::string::npos) << g;
    EXPECT_NE(g.find("#0  nozzle::NozzleNeedleValue", lookup), std::string::npos) << g;
    EXPECT_EQ(r.benchExit, 0) << r.benchErr;
}

// Every module of a panel is known to gdb: a breakpoint in each stops in each.
TEST_F(GdbSession, TwoModulesOfAPanelAreBothBreakable)
{
    const DebugRun r = run({"serve", std::string(SOURCE_DIR) + "/panels/jet.toml", "--gau-dir", gau, "--port", "0"},
                           {"info sharedlibrary", "break NozzleNeedleValue", "break AirspeedNeedleValue", "continue",
                            "continue", "kill"});
    const std::string& g = r.gdb;
    EXPECT_NE(g.find(gau + "/QVX_ZK8.nozzle.1.gau.debug"), std::string::npos) << g;
    EXPECT_NE(g.find("\nBreakpoint 1, nozzle::NozzleNeedleValue"), std::string::npos) << g;
    EXPECT_NE(g.find("\nBreakpoint 2.1, cockpit::AirspeedNeedleValue"), std::string::npos) << g;
    EXPECT_EQ(r.benchExit, 1);
}

// --module picks the module of the first stop among those the command loads; one that names
// none of them is refused before anything runs, with the closest name.
TEST_F(GdbSession, ModuleOptionPicksTheFirstStopAndAMisspeltOneIsRefused)
{
    const std::string demo = std::string(SOURCE_DIR) + "/panels/demo.toml";
    const DebugRun r = run({"--module", "QVX_ZK8.nozzle.1.gau", "run", demo, "--gau-dir", gau}, {"print/x $pc", "kill"});
    EXPECT_NE(r.gdb.find("$1 = 0x104"), std::string::npos) << "the first stop in the nozzle module (0x10400000)\n" << r.gdb;

    const std::string cmd = std::string("timeout 60 ") + quote(GAUGEBENCH) + " debug --port 0 --module QVX_ZK8.nozle.1.gau run " +
                            quote(demo) + " --gau-dir " + quote(gau) + " 2>" + quote((dir / "err").string());
    const int status = std::system(cmd.c_str());
    EXPECT_EQ(WEXITSTATUS(status), 2);
    const std::string err = slurp(dir / "err");
    EXPECT_NE(err.find("--module QVX_ZK8.nozle.1.gau is none of the modules the command loads"), std::string::npos) << err;
    EXPECT_NE(err.find("did you mean 'QVX_ZK8.nozzle.1.gau'"), std::string::npos) << err;
    EXPECT_EQ(err.find("waiting for gdb"), std::string::npos) << err;
}

// Under `debug serve` of one module the panel settles and runs almost no module code: gdb's
// arrival and Ctrl-C stop the run in the host at once. The page answers before gdb connects,
// and while gdb holds the run the API says so instead of waiting.
TEST_F(GdbSession, InterruptUnderServeOfOneModuleStopsAtOnceAndTheServerAnswers)
{
    std::string port;
    const pid_t pid = startBench({"serve", gau + "/QVX_ZK8.nozzle.1.gau", "--port", "0"}, port);
    ASSERT_FALSE(port.empty()) << slurp(dir / "bench.err");
    const std::string http = numberAfter(dir / "bench.out", "http://127.0.0.1:");
    ASSERT_FALSE(http.empty()) << slurp(dir / "bench.out") << slurp(dir / "bench.err");
    EXPECT_EQ(httpGet(http, "/api/state").first, 200) << "before gdb connects";
    {
        RawClient gdb(port);
        ASSERT_TRUE(gdb.connected());
        gdb.sendPacket("?");
        EXPECT_EQ(gdb.nextPacket().substr(0, 3), "T02") << "the run stops where it is when gdb connects";
        const auto [code, body] = httpGet(http, "/api/state");
        EXPECT_EQ(code, 503);
        EXPECT_NE(body.find("\"stopped\":\"the debugger holds the run\""), std::string::npos) << body;
        EXPECT_EQ(httpGet(http, "/").first, 200);
        double slowest = 0;
        for (int round = 0; round < 3; ++round) {
            gdb.sendPacket("c");
            ASSERT_TRUE(gdb.acknowledged());
            std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the panel settles
            const auto t0 = std::chrono::steady_clock::now();
            gdb.sendRaw("\x03");
            const std::string stop = gdb.nextPacket();
            const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
            EXPECT_EQ(stop.substr(0, 3), "T02") << stop;
            slowest = std::max(slowest, ms);
        }
        std::printf("Ctrl-C under debug serve of one module: the stop came within %.1f ms\n", slowest);
        EXPECT_LT(slowest, 2000);
        gdb.sendPacket("D");
        EXPECT_EQ(gdb.nextPacket(), "OK");
    }
    int state = 0;
    for (int i = 0; i < 100 && state != 200; ++i) {
        state = httpGet(http, "/api/state").first;
        if (state != 200) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(state, 200) << "detached, the run goes on";
    ::kill(pid, SIGTERM);
    DebugRun r;
    finishBench(pid, r);
    EXPECT_EQ(r.benchExit, 0) << r.benchErr;
}

// `monitor budget off` lifts the instruction budget: a loop that never ends runs until gdb
// stops it, where it would have ended with SIGXCPU.
TEST_F(GdbSession, MonitorBudgetOffLetsARunawayLoopRunUntilInterrupted)
{
    std::string port;
    const pid_t pid = startBench({"render", fixtures + "/fault_runaway.dll", "ascending", "-o", (dir / "r.png").string()}, port);
    {
        ASSERT_FALSE(port.empty()) << slurp(dir / "bench.err");
        RawClient gdb(port);
        ASSERT_TRUE(gdb.connected());
        gdb.sendPacket("?");
        EXPECT_EQ(gdb.nextPacket().substr(0, 3), "T05");
        std::string command;
        for (unsigned char c : std::string("budget off")) {
            char h[3];
            std::snprintf(h, sizeof h, "%02x", c);
            command += h;
        }
        gdb.sendPacket("qRcmd," + command);
        EXPECT_FALSE(gdb.nextPacket().empty());
        gdb.sendPacket("c");
        ASSERT_TRUE(gdb.acknowledged());
        // Far longer than the budget of 2,000,000 instructions takes under the debugger.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        gdb.sendRaw("\x03");
        EXPECT_EQ(gdb.nextPacket().substr(0, 3), "T02");
        gdb.sendPacket("k");
        EXPECT_TRUE(gdb.closed());
    }
    DebugRun r;
    finishBench(pid, r);
    EXPECT_EQ(r.benchExit, 1);
}

}  // namespace

// --- going back ------------------------------------------------------------------------

// A panel of the oil gauge whose trend table overruns onto its gain at update 2,000, and a
// scenario of `updates` updates at 90 degrees (its expect fails once the gain is gone).
class ReverseSession : public GdbSession {
protected:
    std::string trendScenario(int updates)
    {
        std::ofstream(dir / "oil.toml") << "[panel]\ntitle = \"oil\"\nwidth = 120\nheight = 120\n[modules]\noil = \""
                                        << fixtures << "/oiltemp_trend_overrun.dll\"\n[[gauge]]\nid = \"oiltemp\"\nmodule = \"oil\"\n"
                                        << "gauge = \"oiltemp\"\nx = 0\ny = 0\n";
        std::ofstream(dir / "trend.toml") << "panel = \"oil.toml\"\n[[step]]\nset = { 4720 = 90 }\nupdates = " << updates
                                          << "\nexpect = { oiltemp = 90 }\n";
        return (dir / "trend.toml").string();
    }

    // `command` (a gaugebench command line) run to its end, its output to `out`; its exit code.
    int bench(const std::vector<std::string>& command, const fs::path& out)
    {
        std::string cmd = "cd " + quote(dir.string()) + " && timeout -k 5 120 " + quote(GAUGEBENCH);
        for (const auto& a : command) cmd += " " + quote(a);
        cmd += " >" + quote(out.string()) + " 2>&1 </dev/null";
        const int status = std::system(cmd.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // A gdb Python script: K stepi from where gdb stands, then K reverse-stepi, then K stepi
    // again, each step's state (every register, and a checksum of the data of the module gdb
    // stopped in, the top of the stack and the ranges in EXTRA) held against the forward
    // run's. It prints "steps K, calls ended N, differing: ..." ("none" when all are equal),
    // N the forward steps that stood at a call's return to the host.
    fs::path stepsScript()
    {
        const fs::path script = dir / "steps.py";
        std::ofstream(script) << R"(import gdb, zlib
ranges = []
for line in gdb.execute("info files", to_string=True).splitlines():
    p = line.split()
    # The program's sections: a library's (another module's, which going back shows as it
    # is now) end "in FILE".
    if len(p) == 5 and p[1] == "-" and p[3] == "is" and p[4] in (".data", ".bss"):
        ranges.append((int(p[0], 16), int(p[2], 16) - int(p[0], 16)))
ranges.append((0xf01fff00 - 0x800, 0x800))
ranges += EXTRA
def state():
    crc = 0
    for a, n in ranges:
        for at in range(a, a + n, 1024):
            crc = zlib.crc32(bytes(gdb.selected_inferior().read_memory(at, min(1024, a + n - at))), crc)
    return gdb.execute("info all-registers", to_string=True) + "memory %08x" % crc
forward = [state()]
for i in range(K):
    gdb.execute("stepi", to_string=True)
    forward.append(state())
differ = []
for i in range(K - 1, -1, -1):
    gdb.execute("reverse-stepi", to_string=True)
    if state() != forward[i]: differ.append("back to %d" % i)
for i in range(1, K + 1):
    gdb.execute("stepi", to_string=True)
    if state() != forward[i]: differ.append("again to %d" % i)
ends = sum(1 for s in forward if "0xf00ee100" in s.split("eip", 1)[1].split("\n", 1)[0])
print("steps %d, calls ended %d, differing: %s" % (K, ends, ", ".join(differ[:5]) or "none"))
)";
        return script;
    }
};

// From a stop in a run, K stepi, then K reverse-stepi, then K stepi: at every step the
// registers (x87 and SSE among them) and a checksum of the modules' data and the stack's top
// are those of the forward run. Snapshots every few hundred instructions, so that the steps
// go back across many of them, through calls' ends and host functions' returns: at update
// 2,000 (of 4,000) of the oil gauge, and inside a C++ exception thrown and caught by a gauge
// built with the ordinary runtime (its heap in the checksum too).
TEST_F(ReverseSession, ReverseStepiThenStepiGiveTheForwardRunsRegistersAndMemoryAtEveryStep)
{
    const fs::path script = stepsScript();
    struct Case {
        const char* what;
        std::vector<std::string> bench, toTheStop;
        int steps;
        bool callsEnd;
        int exitCode;  // the run's own, gdb detached
        const char* extra;  // more memory in the checksum
    };
    const std::string corpus = gau + "/corpus";
    const Case cases[] = {
        {"oil gauge at update 2,000",
         {"--snapshot-every", "97", "run", trendScenario(4000)},
         {"watch gauge::oilTrend.gain", "continue", "print gauge::oilTrend.updates"},
         500,
         true,
         1,
         "[]"},
        {"a C++ exception in a callback",
         {"--snapshot-every", "300", "run", corpus + "/exception_needle.scenario.toml"},
         {"break gauge::Reading if element->source.value.number == 150", "continue", "print element->source.value.number"},
         300,
         false,
         0,
         "[(0x02000000, 0x4000)]"},  // the heap's first blocks
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> commands = c.toTheStop;
        for (const std::string& more : {std::string("delete"), "python K = " + std::to_string(c.steps),
                                        std::string("python EXTRA = ") + c.extra, "source " + script.string(),
                                        std::string("detach")})
            commands.push_back(more);
        const DebugRun r = run(c.bench, commands);
        const std::string& g = r.gdb;
        EXPECT_NE(g.find("$1 = "), std::string::npos) << g;
        EXPECT_NE(g.find("steps " + std::to_string(c.steps) + ", calls ended "), std::string::npos) << g;
        if (c.callsEnd) EXPECT_EQ(g.find("calls ended 0,"), std::string::npos) << g;
        EXPECT_NE(g.find("differing: none"), std::string::npos) << g;
        EXPECT_EQ(r.benchExit, c.exitCode) << r.benchErr;
    }
}

// debug replay FILE --to N: the replay plays to update N with gdb connected but not stopping
// it, and hands the session over at the next instruction of module code, a stop with SIGTRAP
// (as a step's); continue plays the rest, each update checked. Without --to the replay waits
// for gdb at the module's first instruction, as every other command does. The last update
// has no update after it to hand over at: refused in one line.
TEST_F(ReverseSession, DebugReplayToHandsGdbTheSessionAtTheNextInstructionAfterUpdateN)
{
    const fs::path recording = dir / "trend.gbrec";
    ASSERT_EQ(bench({"run", trendScenario(3000), "--record", recording.string()}, dir / "record.out"), 1)
        << slurp(dir / "record.out");
    struct Case {
        std::vector<std::string> replay;
        const char* updates;  // the module's count of its updates at the stop
        const char* said;     // on the replay's stdout
    };
    const Case cases[] = {
        {{"replay", recording.string(), "--to", "1200"}, "$1 = 1200\n", "stopped at update 1200 of 3007"},
        {{"replay", recording.string(), "--to=3006"}, "$1 = 3006\n", "stopped at update 3006 of 3007"},
        {{"replay", recording.string()}, "$1 = 0\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.replay.back());
        const DebugRun r = run(c.replay, {"info program", "print gauge::oilTrend.updates", "continue"});
        const std::string& g = r.gdb;
        EXPECT_NE(g.find("It stopped with signal SIGTRAP"), std::string::npos) << g;
        EXPECT_NE(g.find(c.updates), std::string::npos) << g;
        EXPECT_NE(slurp(dir / "bench.out").find(c.said), std::string::npos) << slurp(dir / "bench.out");
        EXPECT_NE(g.find("exited normally"), std::string::npos) << g;
        EXPECT_EQ(r.benchExit, 0) << r.benchErr;
    }
    EXPECT_EQ(bench({"debug", "--port", "0", "replay", recording.string(), "--to", "3007"}, dir / "last.out"), 2);
    EXPECT_NE(slurp(dir / "last.out").find("gaugebench replay: --to 3007: under debug, gdb takes the session at the update "
                                           "after it, and the recording ends there (at most --to 3006)\n"),
              std::string::npos) << slurp(dir / "last.out");
}

// From update 5,000 of a 10,000-update recording of the jet panel (the airspeed set, the
// fuel selector clicked, a failure put on and taken off), 1,000 reverse-stepi and then 1,000
// stepi show at every step the registers and memory of the forward run from there, across
// the ends of many calls and the host's writes between them; the default snapshot interval.
TEST_F(ReverseSession, FromUpdate5000OfTheJetPanelAThousandStepsBackAndForwardAreTheForwardRuns)
{
    std::string scenario = "panel = \"" + std::string(SOURCE_DIR) + "/panels/jet.toml\"\n";
    for (int i = 0, done = 0; done < 10000; ++i) {
        const int n = std::min(10000 - done, 50 + 50 * (i % 3));
        scenario += "\n[[step]]\n";
        switch (i % 4) {
        case 0: scenario += "set = { airspeed = " + std::to_string((i * 37) % 600) + " }\n"; break;
        case 1: scenario += "click = { gauge = \"Fuel_Selector\", x = 50, y = 50 }\n"; break;
        case 2: scenario += "fail = [20]\n"; break;
        case 3: scenario += "repair = [20]\n"; break;
        }
        scenario += "updates = " + std::to_string(n) + "\n";
        done += n;
    }
    std::ofstream(dir / "jet.scenario.toml") << scenario;
    const fs::path recording = dir / "jet.gbrec";
    ASSERT_EQ(bench({"run", (dir / "jet.scenario.toml").string(), "--gau-dir", gau, "--record", recording.string()},
                    dir / "record.out"), 0)
        << slurp(dir / "record.out");
    // gdb's first stop comes after the replay said it stood at update 5,000.
    const std::string said = "shell echo replay said: $(grep -c 'stopped at update 5000 of ' " + (dir / "bench.out").string() + ")";
    const DebugRun r = run({"replay", recording.string(), "--to", "5000"},
                           {said, "python K = 1000", "python EXTRA = []", "source " + stepsScript().string(), "detach"});
    const std::string& g = r.gdb;
    EXPECT_NE(g.find("replay said: 1\n"), std::string::npos) << g;
    EXPECT_NE(g.find("steps 1000, calls ended "), std::string::npos) << g;
    EXPECT_EQ(g.find("calls ended 0,"), std::string::npos) << g;
    EXPECT_NE(g.find("differing: none"), std::string::npos) << g;
    EXPECT_NE(slurp(dir / "bench.out").find("stopped at update 5000 of "), std::string::npos) << slurp(dir / "bench.out");
    EXPECT_EQ(r.benchExit, 0) << r.benchErr;
}

// reverse-continue with a watch stops where the variable was last written (gdb goes on past
// writes that left it as it was): by module code, at the storing instruction; by a host
// service, at the instruction that called it, naming it. Past the oldest position there is no
// more history; continue goes forward through the past to the live run, which ends as it would.
TEST_F(ReverseSession, ReverseContinueStopsAtTheLastWriteByModuleCodeOrByAHostService)
{
    const DebugRun r = run({"render", gau + "/QVX_ZK8.nozzle.1.gau", "QVX_ZK8.nozzle.1", "--set", "throttle=8192", "-o",
                            (dir / "n.png").string()},
                           {"break NozzleNeedleValue", "continue", "continue", "continue", "watch nozzle::NozzleDelayLine.next",
                            "reverse-continue", "x/i $pc", "delete", "watch nozzle::NozzleThrottleVariable.value.number",
                            "reverse-continue", "x/i $pc", "reverse-continue", "delete", "continue"});
    const std::string& g = r.gdb;
    const size_t store = g.find("Old value = 2\nNew value = 1\n");
    ASSERT_NE(store, std::string::npos) << g;
    EXPECT_NE(g.find("in nozzle::NozzleNeedleValue(unsigned int)@4 () at ", store), std::string::npos) << g;
    EXPECT_NE(g.find("NozzleGauge.cpp:112\n112\t    asm(\"movl %P[next], %%eax\\n\\t\"", store), std::string::npos) << g;
    EXPECT_NE(g.find(":\tmov    %eax,0x", store), std::string::npos) << g;
    const size_t host = g.find("gaugebench: the host's service InitializeVariable wrote 8 bytes at ", store);
    ASSERT_NE(host, std::string::npos) << g;
    EXPECT_NE(g.find("(this instruction called it)", host), std::string::npos) << g;
    EXPECT_NE(g.find("Old value = 8192\nNew value = 0\n", host), std::string::npos) << g;
    EXPECT_NE(g.find(":\tcall   *0x", host), std::string::npos) << g;
    EXPECT_NE(g.find("\nNo more reverse-execution history.\n", host), std::string::npos) << g;
    EXPECT_NE(g.find("[Inferior 1 (Remote target) exited normally]"), std::string::npos) << g;
    EXPECT_EQ(r.benchExit, 0) << r.benchErr;
}

// The guide's worked session ("When did it go wrong?", docs/guide.md), the whole way: the run
// that fails (the needle reads 200 for 90 degrees) writes a bundle and prints its command; the
// bundle replays to the same failure; under debug, replayed to update 2,500, the gain is 90;
// watch it, reverse-continue to the write past the trend table's end, bt there, then
// reverse-finish back to the callback's call. The lines checked are the guide's.
TEST_F(ReverseSession, TheGuidesWorkedSessionGoesFromAFailingRunsBundleToTheWrite)
{
    const fs::path source = fs::path(SOURCE_DIR) / "tests/fixtures/oiltemp_gauges.cpp";
    const int store = lineOf(source, "if (slot < trendSlots) oilTrend.readings[slot] = celsius;");
    const int call = lineOf(source, "    RememberReading(needle->source.value.number);");
    ASSERT_GT(store, 0);
    trendScenario(3000);
    EXPECT_EQ(bench({"run", "trend.toml", "--bundles", "bundles"}, dir / "run.out"), 1);
    const std::string ran = slurp(dir / "run.out");
    for (const char* line : {"step 1: oiltemp 200, oiltemp.icon icon 0\n",
                             "gaugebench run: replay bundle bundles/trend-1.gbrec (update 3007); reproduce with: gaugebench "
                             "replay bundles/trend-1.gbrec\n",
                             "gaugebench run: trend.toml:5: step 1: expected oiltemp 90, it reads 200\n"})
        EXPECT_NE(ran.find(line), std::string::npos) << line << " in\n" << ran;
    EXPECT_EQ(bench({"replay", "bundles/trend-1.gbrec"}, dir / "replay.out"), 1);
    const std::string replayed = slurp(dir / "replay.out");
    for (const char* line : {"gaugebench replay: bundles/trend-1.gbrec: 3007 updates as recorded; the failure at update 3007 is "
                             "reproduced\n",
                             "gaugebench replay: update 3007: step 1: expected oiltemp 90, it reads 200; on replay oiltemp "
                             "reads 200\n"})
        EXPECT_NE(replayed.find(line), std::string::npos) << line << " in\n" << replayed;

    const DebugRun r = run({"replay", (dir / "bundles/trend-1.gbrec").string(), "--to", "2500"},
                           {"print gauge::oilTrend.updates", "print gauge::oilTrend.gain", "watch gauge::oilTrend.gain",
                            "reverse-continue", "bt", "print slot", "print gauge::oilTrend.updates", "reverse-finish", "detach"});
    const std::string& g = r.gdb;
    EXPECT_NE(slurp(dir / "bench.out").find("gaugebench replay: " + (dir / "bundles/trend-1.gbrec").string() +
                                            ": stopped at update 2500 of 3007; every update to it as recorded\n"),
              std::string::npos) << slurp(dir / "bench.out");
    EXPECT_NE(g.find("$1 = 2500\n$2 = 90\nHardware watchpoint 1: gauge::oilTrend.gain\n"), std::string::npos) << g;
    const size_t write = g.find("Old value = 90\nNew value = 1\n");
    ASSERT_NE(write, std::string::npos) << g;
    const std::string at = " in gauge::RememberReading (celsius=90) at " + source.string() + ":" + std::to_string(store) + "\n";
    EXPECT_NE(g.find(at + std::to_string(store) + "\t    if (slot < trendSlots) oilTrend.readings[slot] = celsius;\n#0  0x",
                     write), std::string::npos) << g;
    EXPECT_NE(g.find(at + "#1  0x", write), std::string::npos) << g;
    EXPECT_NE(g.find(" in gauge::OilNeedleValue(frame::NeedleElement700 const*)@4 (needle=", write), std::string::npos) << g;
    EXPECT_NE(g.find("\n#2  0xf00ee100 in gaugebench_host ()", write), std::string::npos) << g;
    EXPECT_NE(g.find("$3 = 8\n$4 = 2001\n", write), std::string::npos) << g;
    EXPECT_NE(g.find("\n" + std::to_string(call) + "\t    RememberReading(needle->source.value.number);\n", write),
              std::string::npos) << "reverse-finish\n" << g;
    EXPECT_EQ(r.benchExit, 0) << r.benchErr;
}

// The same hunt in a live run, the update reached through a conditional breakpoint: at update
// 2,500 the gain is 90; watch it, reverse-continue to the write past the trend table's end,
// bt there, then reverse-finish back to the callback's call; next goes over the call in the
// past, and reverse-next back over it.
TEST_F(ReverseSession, InALiveRunAConditionalBreakpointThenReverseContinueFindTheWriteThatBrokeTheNeedle)
{
    const fs::path source = fs::path(SOURCE_DIR) / "tests/fixtures/oiltemp_gauges.cpp";
    const int store = lineOf(source, "if (slot < trendSlots) oilTrend.readings[slot] = celsius;");
    const int call = lineOf(source, "    RememberReading(needle->source.value.number);");
    ASSERT_GT(store, 0);
    const DebugRun r = run({"run", trendScenario(3000)},
                           {"break OilNeedleValue if gauge::oilTrend.updates == 2500", "continue", "print gauge::oilTrend.gain",
                            "delete", "watch gauge::oilTrend.gain", "reverse-continue", "bt", "print slot",
                            "print gauge::oilTrend.updates", "reverse-finish", "delete", "next", "reverse-next", "detach"});
    const std::string& g = r.gdb;
    EXPECT_NE(g.find("$1 = 90\n"), std::string::npos) << g;
    const size_t write = g.find("Old value = 90\nNew value = 1\n");
    ASSERT_NE(write, std::string::npos) << g;
    EXPECT_NE(g.find("in gauge::RememberReading (celsius=90) at " + source.string() + ":" + std::to_string(store), write),
              std::string::npos) << g;
    EXPECT_NE(g.find("\n#1  0x", write), std::string::npos) << g;
    EXPECT_NE(g.find(" in gauge::OilNeedleValue(frame::NeedleElement700 const*)@4 (needle=", write), std::string::npos) << g;
    EXPECT_NE(g.find("\n#2  0xf00ee100 in gaugebench_host ()", write), std::string::npos) << g;
    EXPECT_NE(g.find("$2 = 8\n$3 = 2001\n", write), std::string::npos) << g;
    const size_t finish = g.find("\n" + std::to_string(call) + "\t    RememberReading(", write);
    ASSERT_NE(finish, std::string::npos) << "reverse-finish\n" << g;
    const size_t next = g.find("\n" + std::to_string(call + 1) + "\t    const double celsius", finish);
    ASSERT_NE(next, std::string::npos) << "next\n" << g;
    EXPECT_NE(g.find(std::to_string(call) + "\t    RememberReading(", next), std::string::npos) << "reverse-next\n" << g;
    EXPECT_EQ(r.benchExit, 1) << r.benchErr;
}

// Ctrl-C while a reverse-continue runs the past again stops it where it stands, with
// SIGINT, and gdb reads the state there. One snapshot (at the start) and a loop that has run
// for two seconds make the way back long.
TEST_F(ReverseSession, InterruptStopsALongReverseContinueInThePast)
{
    std::string port;
    const pid_t pid = startBench({"--snapshot-every", "1000000000000", "render", fixtures + "/fault_runaway.dll", "ascending", "-o",
                                  (dir / "r.png").string()},
                                 port);
    DebugRun r;
    {
        ASSERT_FALSE(port.empty()) << slurp(dir / "bench.err");
        RawClient gdb(port);
        ASSERT_TRUE(gdb.connected());
        gdb.sendPacket("qSupported:swbreak+");
        EXPECT_NE(gdb.nextPacket().find("ReverseContinue+"), std::string::npos);
        gdb.sendPacket("?");
        EXPECT_EQ(gdb.nextPacket().substr(0, 3), "T05");
        gdb.sendPacket("qRcmd,627564676574206f6666");  // monitor budget off
        EXPECT_FALSE(gdb.nextPacket().empty());
        gdb.sendPacket("c");
        ASSERT_TRUE(gdb.acknowledged());
        std::this_thread::sleep_for(std::chrono::seconds(2));
        gdb.sendRaw("\x03");
        ASSERT_EQ(gdb.nextPacket().substr(0, 3), "T02");
        gdb.sendPacket("bc");
        ASSERT_TRUE(gdb.acknowledged());
        gdb.sendRaw("\x03");
        EXPECT_EQ(gdb.nextPacket(), "T02") << "the way back to the oldest position was not cut short";
        gdb.sendPacket("p8");
        char address[64];
        std::snprintf(address, sizeof address, "m%x,2", registerValue(gdb.nextPacket()));
        gdb.sendPacket(address);
        EXPECT_EQ(gdb.nextPacket(), "ebfe") << "stopped in the loop, as it ran then";
        gdb.sendPacket("M" + std::string(address + 1) + ":9090");
        EXPECT_EQ(gdb.nextPacket().substr(0, 1), "E") << "the past is read-only";
        gdb.sendPacket("k");
        EXPECT_TRUE(gdb.closed());
    }
    finishBench(pid, r);
    EXPECT_EQ(r.benchExit, 1);
}

// The past is held to --history-memory: with 1 MiB the oldest part of a run of thousands of
// updates is gone, so going back ends at a later update than the first (and forward again
// the run ends as it would).
TEST_F(ReverseSession, TheMemoryBoundDropsTheOldestPast)
{
    const DebugRun r = run({"--history-memory", "1", "run", trendScenario(4000)},
                           {"watch gauge::oilTrend.gain", "continue", "delete", "reverse-continue",
                            "print gauge::oilTrend.updates > 500", "print gauge::oilTrend.updates < 2001", "continue"});
    const std::string& g = r.gdb;
    const size_t begin = g.find("\nNo more reverse-execution history.\n");
    ASSERT_NE(begin, std::string::npos) << g;
    EXPECT_NE(g.find("$1 = true\n$2 = true\n", begin), std::string::npos) << g;
    EXPECT_NE(g.find("[Inferior 1 (Remote target) exited with code 01]", begin), std::string::npos) << g;
    EXPECT_EQ(r.benchExit, 1) << r.benchErr;
}
