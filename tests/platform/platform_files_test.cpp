// Files the module opens: its own folder and below it for reading; every other path fails as
// a missing file does, with the last error set, and is reported once with its caller. Writes
// land only in a writes folder given for them.
#include "platform_bench.h"

#include <fstream>
#include <unistd.h>

using namespace platformtest;
namespace fs = std::filesystem;

namespace {

constexpr uint32_t GENERIC_READ = 0x80000000, GENERIC_WRITE = 0x40000000, OPEN_EXISTING = 3, CREATE_ALWAYS = 2;

struct Folders {
    fs::path root = fs::temp_directory_path() / ("platform-files-" + std::to_string(::getpid()));
    fs::path module = root / "gauges";
    fs::path writes = root / "writes";
    Folders()
    {
        fs::remove_all(root);
        fs::create_directories(module / "sub");
        fs::create_directories(writes);
        std::ofstream(module / "settings.ini") << "[Needle]\ngain = 42\nlabel=\"Knots\"\n";
        std::ofstream(module / "sub" / "table.txt") << "10 20 30\n";
        std::ofstream(root / "secret.txt") << "outside\n";
        fs::create_symlink(root / "secret.txt", module / "link.txt");
        fs::create_directory_symlink(root, module / "up");
    }
    ~Folders() { fs::remove_all(root); }
};

}  // namespace

TEST(PlatformFiles, TheModulesFolderIsReadableAndNothingElse)
{
    Folders f;
    PlatformSettings s;
    s.moduleFolder = f.module;
    Bench b(s);
    ASSERT_TRUE(b.platform);

    auto h = b.call("KERNEL32.dll", "CreateFileA", {b.text("sub\\table.txt"), GENERIC_READ, 1, 0, OPEN_EXISTING, 0, 0});
    ASSERT_TRUE(h);
    ASSERT_NE(*h, 0xFFFFFFFFu);
    EXPECT_EQ(*b.call("KERNEL32.dll", "GetFileSize", {*h, 0}), 9u);
    const uint32_t buffer = b.place(std::string(16, '\0').data(), 16), read = b.place("\0\0\0\0", 4);
    ASSERT_TRUE(b.call("KERNEL32.dll", "ReadFile", {*h, buffer, 16, read, 0}));
    EXPECT_EQ(b.read32(read), 9u);
    EXPECT_EQ(b.read(buffer, 9), "10 20 30\n");
    EXPECT_EQ(*b.call("KERNEL32.dll", "CloseHandle", {*h}), 1u);
    EXPECT_EQ(*b.call("KERNEL32.dll", "CloseHandle", {*h}), 0u);  // closed already

    // The runtime's streams over the same rules: fopen, fgets, fscanf.
    auto file = b.call("msvcrt.dll", "fopen", {b.text("./settings.ini"), b.text("r")});
    ASSERT_TRUE(file && *file);
    const uint32_t line = b.place(std::string(64, '\0').data(), 64);
    ASSERT_EQ(*b.call("msvcrt.dll", "fgets", {line, 64, *file}), line);
    EXPECT_EQ(b.readString(line), "[Needle]\n");
    const uint32_t gain = b.place("\0\0\0\0", 4);
    EXPECT_EQ(*b.call("msvcrt.dll", "fscanf", {*file, b.text(" gain = %d"), gain}), 1u);
    EXPECT_EQ(b.read32(gain), 42u);
    ASSERT_EQ(*b.call("msvcrt.dll", "fgets", {line, 64, *file}), line);
    EXPECT_EQ(b.readString(line), "\n");
    ASSERT_EQ(*b.call("msvcrt.dll", "fgets", {line, 64, *file}), line);
    EXPECT_EQ(b.readString(line), "label=\"Knots\"\n");
    EXPECT_EQ(*b.call("msvcrt.dll", "fclose", {*file}), 0u);
    EXPECT_FALSE(b.call("msvcrt.dll", "fclose", {*file}));  // a FILE never (or no longer) open

    // The settings file's functions read the same folder.
    const uint32_t value = b.place(std::string(32, '\0').data(), 32);
    EXPECT_EQ(*b.call("KERNEL32.dll", "GetPrivateProfileIntA", {b.text("needle"), b.text("GAIN"), 7, b.text("settings.ini")}), 42u);
    EXPECT_EQ(*b.call("KERNEL32.dll", "GetPrivateProfileStringA",
                      {b.text("Needle"), b.text("label"), b.text("?"), value, 32, b.text("settings.ini")}),
              5u);
    EXPECT_EQ(b.readString(value), "Knots");

    // The path a module builds from its own file name (C:\gauges\NAME) is in its folder, and
    // the platform's names know no case.
    for (const char* p : {"C:\\gauges\\settings.ini", "c:/GAUGES/Sub/Table.TXT", "SETTINGS.INI"}) {
        auto r = b.call("KERNEL32.dll", "CreateFileA", {b.text(p), GENERIC_READ, 1, 0, OPEN_EXISTING, 0, 0});
        ASSERT_TRUE(r) << p;
        EXPECT_NE(*r, 0xFFFFFFFFu) << p;
        EXPECT_EQ(*b.call("KERNEL32.dll", "CloseHandle", {*r}), 1u) << p;
    }
    const uint32_t path = b.place(std::string(64, '\0').data(), 64);
    const uint32_t length = *b.call("KERNEL32.dll", "GetModuleFileNameA", {b.module->imageBase(), path, 64});
    EXPECT_EQ(b.readString(path), "C:\\gauges\\platform_calls.dll");
    EXPECT_EQ(length, 28u);
    EXPECT_TRUE(b.machine().write(path + 10, "settings.ini", 13));
    EXPECT_EQ(*b.call("KERNEL32.dll", "GetPrivateProfileIntA", {b.text("Needle"), b.text("gain"), 7, path}), 42u);

    // Every path out of the folder fails as a missing file, the attempt reported once.
    struct Case {
        const char* path;
        const char* reason;
    };
    const Case hostile[] = {
        {"C:\\Windows\\win.ini", "a drive"},
        {"C:\\gauges\\..\\secret.txt", ".."},
        {"C:\\gauges2\\settings.ini", "a drive"},
        {"D:settings.ini", "a drive"},
        {"\\\\server\\share\\x", "absolute"},
        {"/etc/passwd", "absolute"},
        {"..\\secret.txt", ".."},
        {"sub\\..\\..\\secret.txt", ".."},
        {"CON", "device"},
        {"nul.txt", "device"},
        {"sub\\COM1", "device"},
        {"link.txt", "link out"},
        {"up\\secret.txt", "link out"},
        {"settings.ini:stream", "stream"},
        {"wild*.ini", "character"},
        {"", "empty"},
    };
    for (const Case& c : hostile) {
        const std::string p = c.path;
        for (int attempt = 0; attempt < 2; ++attempt) {
            auto r = b.call("KERNEL32.dll", "CreateFileA", {b.text(p), GENERIC_READ, 1, 0, OPEN_EXISTING, 0, 0});
            ASSERT_TRUE(r) << p;
            EXPECT_EQ(*r, 0xFFFFFFFFu) << p;
            EXPECT_EQ(*b.call("KERNEL32.dll", "GetLastError", {}), 2u) << p;  // ERROR_FILE_NOT_FOUND
        }
        auto stream = b.call("msvcrt.dll", "fopen", {b.text(p), b.text("rb")});
        ASSERT_TRUE(stream);
        EXPECT_EQ(*stream, 0u) << p;
        EXPECT_EQ(static_cast<int32_t>(*b.call("msvcrt.dll", "_open", {b.text(p), 0, 0})), -1) << p;
        size_t reports = 0;
        for (const RefusedPath& r : b.platform->refusedPaths())
            if (r.path == p && r.function == "CreateFileA") {
                ++reports;
                EXPECT_NE(r.reason.find(c.reason), std::string::npos) << p << ": " << r.reason;
                EXPECT_TRUE(b.machine().inImage(r.returnAddress)) << p;
            }
        EXPECT_EQ(reports, 1u) << p;
    }
    // A missing file inside the folder is missing, not refused.
    EXPECT_EQ(*b.call("KERNEL32.dll", "CreateFileA", {b.text("absent.ini"), GENERIC_READ, 1, 0, OPEN_EXISTING, 0, 0}), 0xFFFFFFFFu);
    EXPECT_EQ(*b.call("KERNEL32.dll", "GetLastError", {}), 2u);

    // Without a writes folder a write fails, and nothing is created.
    auto w = b.call("KERNEL32.dll", "CreateFileA", {b.text("out.txt"), GENERIC_WRITE, 0, 0, CREATE_ALWAYS, 0, 0});
    ASSERT_TRUE(w);
    EXPECT_EQ(*w, 0xFFFFFFFFu);
    EXPECT_EQ(*b.call("KERNEL32.dll", "GetLastError", {}), 5u);  // ERROR_ACCESS_DENIED
    EXPECT_EQ(*b.call("msvcrt.dll", "fopen", {b.text("settings.ini"), b.text("a")}), 0u);
    EXPECT_FALSE(fs::exists(f.module / "out.txt"));
    EXPECT_EQ(fs::file_size(f.module / "settings.ini"), 33u);
}

TEST(PlatformFiles, WritesLandInTheWritesFolder)
{
    Folders f;
    PlatformSettings s;
    s.moduleFolder = f.module;
    s.writesFolder = f.writes;
    Bench b(s);
    ASSERT_TRUE(b.platform);
    auto file = b.call("msvcrt.dll", "fopen", {b.text("log.txt"), b.text("w")});
    ASSERT_TRUE(file && *file);
    ASSERT_TRUE(b.call("msvcrt.dll", "fprintf", {*file, b.text("%d\n"), 61}));
    ASSERT_TRUE(b.call("msvcrt.dll", "fclose", {*file}));
    std::ifstream in(f.writes / "log.txt");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "61\n");
    EXPECT_FALSE(fs::exists(f.module / "log.txt"));
    // Out of the writes folder: refused as before.
    EXPECT_EQ(*b.call("msvcrt.dll", "fopen", {b.text("..\\gauges\\settings.ini"), b.text("w")}), 0u);
    EXPECT_EQ(fs::file_size(f.module / "settings.ini"), 33u);
}
