// A damaged or forged debug file beside a module: every command that reads debug files
// refuses it in one line and goes on with the module's own names, serve --watch keeps running
// when a rebuild writes one, and a forged line table never puts a fault on a wrong line.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <httplib.h>

#include <chrono>
#include <thread>

#include "command_run.h"
#include "gaugebench/symbols.h"

extern char** environ;

using namespace command_run;

namespace {

std::vector<uint8_t> bytesOf(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}
void put(const fs::path& p, const std::vector<uint8_t>& b)
{
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

uint32_t le32(const std::vector<uint8_t>& b, size_t at)
{
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// The file offset of the first line table of a debug file (its .debug_line section).
size_t firstLineTable(const std::vector<uint8_t>& b)
{
    const size_t pe = le32(b, 0x3C);
    const size_t count = b[pe + 6] | b[pe + 7] << 8;
    const size_t strings = le32(b, pe + 12) + 18 * le32(b, pe + 16);
    const size_t table = pe + 24 + (b[pe + 20] | b[pe + 21] << 8);
    for (size_t i = 0; i < count; ++i) {
        const size_t h = table + 40 * i;
        std::string n(reinterpret_cast<const char*>(&b[h]), strnlen(reinterpret_cast<const char*>(&b[h]), 8));
        if (n.starts_with("/")) n = reinterpret_cast<const char*>(&b[strings + std::stoul(n.substr(1))]);
        if (n == ".debug_line") return le32(b, h + 20);
    }
    return 0;
}
// The form code of the first directory entry format of a version 5 line table: the byte that
// made LLVM's reader jump through a wild pointer.
constexpr size_t kDirectoryForm = 4 + 2 + 2 + 4 + 6 + 12 + 2;

class DebugFiles : public CommandTest {
protected:
    void SetUp() override
    {
        CommandTest::SetUp();
        module = dir / "lorvic.gau";
        fs::copy_file(std::string(GAU_DIR) + "/lorvic.gau", module);
        good = bytesOf(std::string(GAU_DIR) + "/lorvic.gau.debug");
    }
    // lorvic.gau.debug beside the copy, with one byte of its first line table's header
    // changed; `forged`: with its seal written anew, as a crafted file would carry one.
    std::vector<uint8_t> damaged(size_t offsetInTable, uint8_t value, bool forged)
    {
        auto b = good;
        b[firstLineTable(b) + offsetInTable] = value;
        if (forged) {
            const auto m = bytesOf(module);
            EXPECT_TRUE(gaugebench::sealDebugFile(b, m.data(), m.size()));
        }
        return b;
    }
    fs::path module;
    std::vector<uint8_t> good;
};

// Lines of `text` that mention the debug file.
std::vector<std::string> debugLines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.find("lorvic.gau.debug") != std::string::npos) out.push_back(line);
    return out;
}

// Every "fixture_gauges.cpp:LINE" a report names.
std::vector<std::string> sourceLines(const std::string& text)
{
    std::vector<std::string> out;
    const std::string file = "fixture_gauges.cpp:";
    for (size_t p = text.find(file); p != std::string::npos; p = text.find(file, p + 1)) {
        const size_t end = text.find_first_not_of("0123456789", p + file.size());
        out.push_back(text.substr(p, end - p));
    }
    return out;
}

// `gaugebench serve ARGS --port 0` as a child; stopped when the object goes.
class Serving {
public:
    Serving(const fs::path& dir, std::vector<std::string> args) : out_(dir / "serve.out"), err_(dir / "serve.err")
    {
        args.insert(args.begin(), {GAUGEBENCH, "serve"});
        args.insert(args.end(), {"--port", "0"});
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&files, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&files, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (posix_spawn(&pid_, GAUGEBENCH, &files, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&files);
    }
    ~Serving()
    {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        for (int i = 0; i < 250 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, WNOHANG);
    }
    bool running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
    // The port it printed, 0 when none came within 10 s.
    int port() const
    {
        for (int i = 0; i < 200 && running(); ++i) {
            const std::string out = slurp(out_);
            if (auto at = out.find("http://127.0.0.1:"); at != std::string::npos && out.find('\n', at) != std::string::npos)
                return std::atoi(out.c_str() + at + 17);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return 0;
    }
    std::string err() const { return slurp(err_); }

private:
    fs::path out_, err_;
    pid_t pid_ = -1;
};

}  // namespace

TEST_F(DebugFiles, ADamagedDebugFileIsRefusedInOneLineByEveryCommand)
{
    const std::string m = module.string();
    const fs::path panel = write("panel.toml", "[modules]\nlorvic = \"" + m + "\"\n"
                                               "[[gauge]]\nmodule = \"lorvic\"\ngauge = \"knots\"\nx = 0\ny = 0\n");
    const fs::path scenario = write("s.toml", "panel = \"panel.toml\"\n[[step]]\nset = { airspeed = 250 }\n"
                                              "expect = { knots = 250 }\n");
    struct Damage {
        const char* what;
        size_t offset;  // in the first line table
        uint8_t value;
        bool forged;
        const char* words;
    };
    const Damage damages[] = {
        {"one byte changed", kDirectoryForm, 0x99, false, "is damaged (its checksum does not match its contents)"},
        {"one byte changed, the seal written anew", kDirectoryForm, 0x99, true,
         "malformed debug information: .debug_line: line table at 0x0:"},
        // A special opcode of the line program one higher: a row one byte further on, inside
        // an instruction, which only the module's code tells.
        {"a row moved inside an instruction, the seal written anew", 322, 6, true,
         "its line table does not fit the module's code (a row at 0x10001281 falls inside the instruction at "
         "0x10001280 of Query): refused"},
    };
    for (const auto& d : damages) {
        SCOPED_TRACE(d.what);
        put(dir / "lorvic.gau.debug", damaged(d.offset, d.value, d.forged));
        const std::vector<std::vector<std::string>> commands = {
            {"inspect", m},
            {"render", m, "knots", "--set", "airspeed=250", "-o", (dir / "knots.png").string()},
            {"run", scenario.string()},
            {"validate", m},
        };
        for (const auto& args : commands) {
            SCOPED_TRACE(args[0]);
            const Outcome r = run(args);
            EXPECT_EQ(r.exitCode, 0) << r.err;
            const auto lines = debugLines(r.out + r.err);  // validate: in its load check's row
            ASSERT_EQ(lines.size(), 1u) << r.out << r.err;
            EXPECT_NE(lines[0].find(d.words), std::string::npos) << lines[0];
            EXPECT_NE(lines[0].find("reports name addresses only"), std::string::npos) << lines[0];
        }
        // Given by --symbols it must belong to the module: refused, exit 1, in one line.
        const Outcome given = run({"render", m, "knots", "--symbols", (dir / "lorvic.gau.debug").string(), "-o",
                                   (dir / "knots.png").string()});
        EXPECT_EQ(given.exitCode, 1) << given.err;
        EXPECT_EQ(debugLines(given.err).size(), 1u) << given.err;
        EXPECT_NE(given.err.find(d.words), std::string::npos) << given.err;

        Serving serve(dir, {m});
        const int port = serve.port();
        ASSERT_GT(port, 0) << serve.err();
        httplib::Client c("127.0.0.1", port);
        auto state = c.Get("/api/state");
        ASSERT_TRUE(state);
        EXPECT_EQ(state->status, 200);
        EXPECT_EQ(debugLines(serve.err()).size(), 1u) << serve.err();
    }
}

TEST_F(DebugFiles, ServeWatchKeepsRunningWhenARebuildWritesADamagedDebugFile)
{
    put(dir / "lorvic.gau.debug", good);
    Serving serve(dir, {module.string(), "--watch"});
    const int port = serve.port();
    ASSERT_GT(port, 0) << serve.err();
    EXPECT_TRUE(debugLines(serve.err()).empty()) << serve.err();
    // The rebuild: a debug file with a changed form code (sealed anew, as a crafted one is),
    // then the module written again.
    put(dir / "lorvic.gau.debug", damaged(kDirectoryForm, 0x99, true));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto bytes = bytesOf(module);
    put(dir / "next.gau", bytes);
    fs::rename(dir / "next.gau", module);
    std::string err;
    for (int i = 0; i < 150 && err.find("reloaded") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        err = serve.err();
    }
    EXPECT_NE(err.find("reloaded"), std::string::npos) << err;
    EXPECT_TRUE(serve.running()) << err;
    const auto lines = debugLines(err);
    ASSERT_EQ(lines.size(), 1u) << err;
    EXPECT_NE(lines[0].find("malformed debug information"), std::string::npos) << lines[0];
    httplib::Client c("127.0.0.1", port);
    auto state = c.Get("/api/state");
    ASSERT_TRUE(state);
    EXPECT_EQ(state->status, 200);
}

// A fault in a fixture routine whose debug file carries a fresh seal over a line table that
// says other lines (its line base changed: every row after the first moves; a row moved off
// its instruction): the report names the routine, and no line but the true one.
TEST_F(DebugFiles, AForgedLineTableNeverPutsAFaultOnAWrongLine)
{
    const fs::path fixture = dir / "fault_stack_cleanup.dll";
    fs::copy_file(std::string(GAU_DIR) + "/fixtures/fault_stack_cleanup.dll", fixture);
    const auto moduleBytes = bytesOf(fixture);
    const auto debug = bytesOf(std::string(GAU_DIR) + "/fixtures/fault_stack_cleanup.dll.debug");
    const fs::path beside = dir / "fault_stack_cleanup.dll.debug";
    put(beside, debug);
    const Outcome truth = run({"validate", fixture.string()});
    const auto trueLines = sourceLines(truth.out);
    ASSERT_FALSE(trueLines.empty()) << truth.out;
    struct Change {
        size_t offset;  // in the first line table
        int value;
        const char* refusal;  // the words of the load row's note, "" for none
    };
    const Change changes[] = {
        {15, -4, ""}, {15, -6, ""}, {15, -3, ""}, {15, 1, ""},  // its line base
        // A special opcode of its program: the routine's first row one byte on, inside its
        // first instruction, where the fault would have been put on line 131.
        {329, 133, "its line table does not fit the module's code"},
    };
    for (const Change& c : changes) {
        SCOPED_TRACE(c.offset);
        SCOPED_TRACE(c.value);
        auto b = debug;
        b[firstLineTable(b) + c.offset] = static_cast<uint8_t>(c.value);
        ASSERT_TRUE(gaugebench::sealDebugFile(b, moduleBytes.data(), moduleBytes.size()));
        put(beside, b);
        const Outcome r = run({"validate", fixture.string()});
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_NE(r.out.find("removed 0 bytes of arguments"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(c.refusal), std::string::npos) << r.out;
        for (const std::string& line : sourceLines(r.out + r.err))
            EXPECT_EQ(line, trueLines.front()) << r.out << r.err;
    }
}
