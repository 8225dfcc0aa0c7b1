// The tables themselves: every system function's argument bytes as the platform's import
// libraries decorate its name, every function a corpus module imports declared, and `help
// imports` listing them all.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>

#include "gaugebench/platform.h"

using namespace gaugebench;

namespace {

std::string run(const std::string& command)
{
    std::string out;
    std::unique_ptr<FILE, int (*)(FILE*)> p(popen(command.c_str(), "r"), pclose);
    if (!p) return out;
    std::array<char, 4096> b;
    size_t n;
    while ((n = std::fread(b.data(), 1, b.size(), p.get())) > 0) out.append(b.data(), n);
    return out;
}

// The stdcall names an import library defines, with their argument bytes: `_Sleep@4` is Sleep, 4
// (some, the interlocked functions among them, only by their import pointer `__imp__Name@N`).
std::map<std::string, uint32_t> decorated(const std::string& library, std::set<std::string>& plain)
{
    std::map<std::string, uint32_t> out;
    const std::string text = run("i686-w64-mingw32-nm " + std::string(MINGW_LIB_DIR) + "/" + library + " 2>/dev/null");
    static const std::regex stdcall(R"( [TI] (?:__imp_)?_([A-Za-z_][A-Za-z0-9_]*)@([0-9]+)$)"),
        cdecl(R"( T _([A-Za-z_][A-Za-z0-9_]*)$)");
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        std::smatch m;
        if (std::regex_search(line, m, stdcall)) out[m[1]] = static_cast<uint32_t>(std::stoul(m[2]));
        else if (std::regex_search(line, m, cdecl)) plain.insert(m[1]);
        at = end + 1;
    }
    return out;
}

}  // namespace

TEST(PlatformTables, EverySystemFunctionsArgumentBytesAreThoseOfItsDecoratedName)
{
    const std::map<std::string, std::string> archives = {
        {"KERNEL32.dll", "libkernel32.a"}, {"USER32.dll", "libuser32.a"}, {"WINMM.dll", "libwinmm.a"}};
    std::map<std::string, std::map<std::string, uint32_t>> bytes;
    std::map<std::string, std::set<std::string>> plain;
    for (const auto& [dll, archive] : archives) {
        bytes[dll] = decorated(archive, plain[dll]);
        ASSERT_GT(bytes[dll].size(), 10u) << archive << " could not be read with i686-w64-mingw32-nm";
    }
    size_t checked = 0;
    for (const PlatformFunctionInfo& f : platformFunctions()) {
        if (!archives.count(f.library)) continue;
        if (f.convention == Convention::CalleeCleans) {
            auto it = bytes[f.library].find(f.name);
            ASSERT_NE(it, bytes[f.library].end()) << f.library << "!" << f.name << " has no decorated name in the import library";
            EXPECT_EQ(4 * f.stackSlots, it->second) << f.library << "!" << f.name << " is declared " << f.signature;
        } else {
            // A variadic system function is the caller's to clean up: its name is undecorated.
            EXPECT_TRUE(plain[f.library].count(f.name)) << f.library << "!" << f.name << " is no cdecl export";
        }
        ++checked;
    }
    EXPECT_GT(checked, 100u);
}

// Every function the corpus's modules and the DLLs beside them import from the tables' DLLs
// is declared (tests/corpus/IMPORTS.md, generated from their builds), but the one the corpus
// imports to show a trap.
TEST(PlatformTables, EveryImportOfTheCorpusIsDeclared)
{
    const std::filesystem::path imports = std::filesystem::path(CORPUS_DIR) / "IMPORTS.md";
    if (!std::filesystem::exists(imports)) GTEST_SKIP() << "no " << imports;
    std::ifstream in(imports);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    std::set<std::pair<std::string, std::string>> declared;
    for (const PlatformFunctionInfo& f : platformFunctions()) declared.insert({f.library, f.name});
    static const std::regex line(R"(- `([^`]+)` \(\d+\): (.*))"), name("`([^`]+)`");
    size_t at = 0, seen = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string l = text.substr(at, end - at);
        at = end + 1;
        std::smatch m;
        if (!std::regex_match(l, m, line) || !Platform::provides(m[1].str())) continue;
        const std::string dll = m[1], list = m[2];
        for (std::sregex_iterator it(list.begin(), list.end(), name), stop; it != stop; ++it) {
            std::string n = (*it)[1];
            if (n.ends_with(" (data)")) n.resize(n.size() - 7);
            if (n == "GetSystemPowerStatus") continue;
            EXPECT_TRUE(declared.count({dll, n})) << dll << "!" << n << " is imported by the corpus and not declared";
            ++seen;
        }
    }
    EXPECT_GT(seen, 100u);
}

TEST(PlatformTables, HelpImportsListsEveryDeclaredFunction)
{
    const std::string out = run(std::string(GAUGEBENCH_BIN) + " help imports");
    size_t traps = 0;
    for (const PlatformFunctionInfo& f : platformFunctions()) {
        const std::regex row("\n    " + std::regex_replace(f.name, std::regex(R"([?@.])"), R"(\$&)") +
                             " +[-0-9+]+ +[a-z-]+ +[A-Z0-9:a-z]+ +(yes|trap|data)\n");
        EXPECT_TRUE(std::regex_search(out, row)) << f.library << "!" << f.name;
        traps += !f.behaviour;
    }
    EXPECT_GT(traps, 0u);
    for (const std::string& dll : platformLibraries()) EXPECT_NE(out.find("\n  " + dll + "\n"), std::string::npos) << dll;
    EXPECT_NE(out.find("GetTickCount                            0       callee     EAX      yes"), std::string::npos) << out;
}
