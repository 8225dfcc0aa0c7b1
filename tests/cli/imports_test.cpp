// A module that imports functions: inspect lists every one (text and JSON), with its delay
// imports, TLS directory and forwarded exports; every command that runs a module refuses it
// in one line listing what it imports.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>

#include "absent_dlls.h"
#include "command_run.h"
#include "gaugebench/pe.h"

using namespace command_run;
using json = nlohmann::json;

namespace {

const std::string kImports = std::string(GAU_DIR) + "/fixtures/imports.dll";

class Imports : public CommandTest {};

}  // namespace

TEST_F(Imports, InspectListsEveryImportOfAModuleTheBenchDoesNotRun)
{
    auto pe = gaugebench::PeFile::load(kImports);
    ASSERT_TRUE(pe) << pe.error().message;
    ASSERT_FALSE(pe->imports().empty());

    const Outcome text = run({"inspect", kImports});
    EXPECT_EQ(text.exitCode, 0) << text.err;
    for (const auto* table : {&pe->imports(), &pe->delayImports()})
        for (const auto& dll : *table) {
            EXPECT_NE(text.out.find("  " + dll.dll + ": " + std::to_string(dll.functions.size()) + " function(s)"),
                      std::string::npos) << dll.dll;
            for (const auto& f : dll.functions) EXPECT_NE(text.out.find("    " + f.describe() + " "), std::string::npos) << f.describe();
        }
    EXPECT_NE(text.out.find("delay imports\n  USER32.dll: 1 function(s)"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("ForwardedSleep forwarded to KERNEL32.Sleep"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("TLS directory: template data"), std::string::npos) << text.out;
    // Its imports are the platform's, but it is no gauge module.
    EXPECT_NE(text.out.find("records and sample calls: not read, the bench does not run this module: missing export ImportTable"),
              std::string::npos) << text.out;
    EXPECT_EQ(text.out.find("Linkage at"), std::string::npos);

    const Outcome listing = run({"inspect", kImports, "--json"});
    EXPECT_EQ(listing.exitCode, 0) << listing.err;
    const json doc = json::parse(listing.out);
    std::set<std::string> listed, expected;
    for (const char* key : {"imports", "delay_imports"})
        for (const auto& dll : doc.at(key))
            for (const auto& f : dll.at("functions"))
                listed.insert(dll.at("dll").get<std::string>() + "!" +
                              (f.contains("name") ? f.at("name").get<std::string>() : "#" + std::to_string(f.at("ordinal").get<int>())));
    for (const auto* table : {&pe->imports(), &pe->delayImports()})
        for (const auto& dll : *table)
            for (const auto& f : dll.functions) expected.insert(dll.dll + "!" + f.describe());
    EXPECT_EQ(listed, expected);
    EXPECT_EQ(doc.at("tls").at("callbacks").size(), pe->tls()->callbacks.size());
    EXPECT_NE(doc.at("not_run").get<std::string>().find("missing export ImportTable"), std::string::npos);
    EXPECT_FALSE(doc.contains("gauges"));

    // A module the bench runs lists its (empty) tables the same way.
    const Outcome lorvic = run({"inspect", std::string(GAU_DIR) + "/lorvic.gau", "--json"});
    ASSERT_EQ(lorvic.exitCode, 0) << lorvic.err;
    const json shipped = json::parse(lorvic.out);
    EXPECT_TRUE(shipped.at("imports").empty());
    EXPECT_TRUE(shipped.at("tls").is_null());
    EXPECT_FALSE(shipped.at("gauges").empty());
}

TEST_F(Imports, EveryCommandThatRunsTheModuleRefusesItListingTheImports)
{
    // The fixture with the system's DLLs renamed to DLLs nothing provides.
    std::ifstream in(kImports, std::ios::binary);
    const std::vector<uint8_t> bytes = fixture::withAbsentDlls({std::istreambuf_iterator<char>(in), {}});
    const std::string absent = (dir / "imports.dll").string();
    std::ofstream(absent, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    const std::string list = "module imports 48 functions the bench does not provide: KERNEL99.dll!CloseHandle, "
                             "KERNEL99.dll!DeleteCriticalSection";
    struct Case {
        std::vector<std::string> args;
    };
    const std::string out = (dir / "out.png").string();
    const Case cases[] = {
        {{"render", absent, "x", "-o", out}},
        {{"validate", absent}},
        {{"click", absent, "x", "1", "1"}},
        {{"serve", absent, "--port", "0"}},
        {{"sweep", absent, "x", "airspeed", "0", "1", "-o", (dir / "x.gif").string()}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        const Outcome r = run(c.args);
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_NE((r.out + r.err).find(list), std::string::npos) << r.out << r.err;
        EXPECT_NE((r.out + r.err).find(", ... (40 more)"), std::string::npos) << r.out << r.err;
    }
}

// A module alone in a folder loads the DLL it imports from a --dll-path folder, in every
// command that loads modules; without the option it is refused naming what it lacks.
TEST_F(Imports, ADllIsFoundInADllPathFolder)
{
    const fs::path alone = dir / "uses_beside.dll";
    fs::copy_file(std::string(GAU_DIR) + "/fixtures/uses_beside.dll", alone, fs::copy_options::overwrite_existing);
    const std::string fixtures = std::string(GAU_DIR) + "/fixtures";
    const std::string out = (dir / "out.png").string();
    const Outcome refused = run({"render", alone.string(), "ascending", "-o", out});
    EXPECT_EQ(refused.exitCode, 1) << refused.err;
    EXPECT_NE(refused.err.find("beside.dll!Twice"), std::string::npos) << refused.err;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"render", alone.string(), "ascending", "--dll-path", fixtures, "-o", out},
          std::vector<std::string>{"validate", alone.string(), "--strictness", "1", "--dll-path", fixtures},
          std::vector<std::string>{"inspect", alone.string(), "--dll-path", fixtures}}) {
        const Outcome r = run(args);
        EXPECT_EQ(r.exitCode, 0) << args[0] << ": " << r.out << r.err;
    }
}

// A delay-loaded DLL whose DllMain refuses or faults fails the call that loaded it (the
// install routine's LoadLibraryA, delay_lamp.cpp) with the reason; one found only in a
// --dll-path folder is loaded from there.
TEST_F(Imports, ADelayLoadedDllsDllMainThatRefusesOrFaultsFailsTheLoadingCall)
{
    const std::string corpus = std::string(GAU_DIR) + "/corpus/";
    std::ifstream in(corpus + "lamp_level.dll", std::ios::binary);
    const std::vector<uint8_t> dll{std::istreambuf_iterator<char>(in), {}};
    auto pe = gaugebench::PeFile::parse(dll);
    ASSERT_TRUE(pe) << pe.error().message;
    const gaugebench::Section* text = pe->sectionAt(pe->entryPointRva());
    ASSERT_NE(text, nullptr);
    const size_t entry = text->rawOffset + (pe->entryPointRva() - text->virtualAddress);
    struct Case {
        const char* name;
        std::vector<uint8_t> code;  // the entry point's first bytes
        std::vector<std::string> words;
    };
    const Case cases[] = {
        {"returns FALSE", {0x31, 0xC0, 0xC2, 0x0C, 0x00}, {"lamp_level.dll's DllMain refused process attach", "delay_lamp.cpp:"}},
        {"faults", {0xC7, 0x05, 0, 0, 0, 0, 1, 0, 0, 0}, {"DLL lamp_level.dll: DllMain", "unmapped memory at 0x0", "LoadLibraryA"}},
    };
    for (const std::string name : {"delay_lamp.gau", "delay_lamp.gau.debug", "delay_lamp.variables.toml"})
        fs::copy_file(corpus + name, dir / name, fs::copy_options::overwrite_existing);
    for (const Case& c : cases) {
        std::vector<uint8_t> b = dll;
        std::copy(c.code.begin(), c.code.end(), b.begin() + entry);
        std::ofstream(dir / "lamp_level.dll", std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
        const Outcome r = run({"render", (dir / "delay_lamp.gau").string(), "delay_lamp", "-o", (dir / "o.png").string()});
        EXPECT_EQ(r.exitCode, 1) << c.name << "\n" << r.err;
        for (const auto& w : c.words) EXPECT_NE(r.err.find(w), std::string::npos) << c.name << ": no \"" << w << "\" in\n" << r.err;
    }
    // Moved to a folder of its own: without --dll-path the module goes on without it (its
    // LoadLibraryA returns NULL, said once a name at its line); with it, found there.
    fs::create_directories(dir / "dlls");
    fs::copy_file(corpus + "lamp_level.dll", dir / "dlls" / "lamp_level.dll", fs::copy_options::overwrite_existing);
    fs::remove(dir / "lamp_level.dll");
    const Outcome missing = run({"render", (dir / "delay_lamp.gau").string(), "delay_lamp", "-o", (dir / "o.png").string()});
    EXPECT_EQ(missing.exitCode, 0) << missing.err;
    const std::string said = "warning: delay_lamp.gau: LoadLibraryA(\"lamp_level.dll\") found no such DLL beside the module";
    EXPECT_NE(missing.err.find(said), std::string::npos) << missing.err;
    EXPECT_EQ(missing.err.find(said), missing.err.rfind(said)) << missing.err;
    EXPECT_NE(missing.err.find("delay_lamp.cpp:"), std::string::npos) << missing.err;
    const Outcome found = run({"run", corpus + "delay_lamp.scenario.toml", "--dll-path", (dir / "dlls").string()});
    EXPECT_EQ(found.exitCode, 0) << found.out << found.err;
    const Outcome inspected = run({"inspect", (dir / "delay_lamp.gau").string(), "--dll-path", (dir / "dlls").string()});
    EXPECT_NE(inspected.out.find("DLL lamp_level.dll delay-loaded from " + (dir / "dlls").string()), std::string::npos)
        << inspected.out;
}
