// A fault in module code is reported in the developer's words: the routine and source line of
// the faulting instruction (from the debug file beside the fixture), the routine the host
// called, the record field a refused write hit, and the usual cause. Without the debug file
// the report falls back to what the module's records and addresses tell.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "fixture_source.h"
#include "fixture_util.h"

using namespace gaugebench;

namespace {

std::string faultOf(const std::string& dll, const LoadOptions& options = {})
{
    auto m = Module::load(fixture::path(dll), options);
    if (!m) return "load failed: " + errorText(m.error());
    (*m)->setInstructionBudget(100000);
    auto up = (*m)->update("ascending");
    return up ? "no fault" : errorText(up.error());
}

}  // namespace

TEST(FaultReport, NamesTheRoutineLineCallAndCause)
{
    struct Case {
        const char* dll;
        const char* routine;
        const char* words;  // the cause, the record field or the hint
    };
    const Case cases[] = {
        {"fault_stack_cleanup", "FaultStackCleanup", "hint: declare the function GAUGE_CALL"},
        {"fault_clobber_ebx", "FaultClobberEbx", "hint: EBX, ESI, EDI and EBP belong to the caller"},
        {"fault_clobber_esi", "FaultClobberEsi", "did not preserve ESI"},
        {"fault_record_write", "FaultRecordWrite",
         "record: the needle element of gauge ascending, field head.imageFlags (NeedleElement700 + 0x30)"},
        {"fault_fpu_unbalanced", "FaultFpuUnbalanced", "(1 extra value(s) to pop)"},
        {"fault_runaway", "FaultRunaway", "a loop that never ends"},
        {"fault_jump_outside", "FaultJumpOutside", "bad function pointer"},
        {"fault_host_write", "FaultHostWrite", "record: the host's PanelServices, slot 0x0"},
        {"fault_unused_service", "FaultUnusedService", "unused service 0x78"},
        {"fault_read_only_write", "FaultReadOnlyWrite", "hint: constants and resources are read-only"},
        {"fault_resource_write", "FaultResourceWrite", "in .rsrc (resources)"},
        {"fault_service_argument", "FaultServiceArgument", "root element 0x1234"},
        {"fault_direction_flag", "FaultDirectionFlag", "hint: clear the direction flag (cld)"},
        {"fault_control_word", "FaultControlWord", "(0x27f became 0xf7f): precision double (53 bits) became extended (64 bits), rounding to nearest became toward zero"},
        {"fault_mxcsr", "FaultMxcsr", "(0x1f80 became 0x9f80): flush-to-zero on; "},
        {"fault_data_execution", "FaultDataExecution", "not code"},
        {"fault_write_null", "FaultWriteNull", "(a null pointer (or a small offset from one) was written through)"},
        {"fault_breakpoint", "FaultBreakpoint", "breakpoint (int3) at 0x2"},
    };
    for (const auto& c : cases) {
        const std::string report = faultOf(c.dll);
        SCOPED_TRACE(std::string(c.dll) + ": " + report);
        const fixture_source::Span span = fixture_source::routineSpan(FIXTURE_SOURCE, c.routine);
        ASSERT_GT(span.last, span.first) << c.routine << " not found in " << FIXTURE_SOURCE;
        // The faulting instruction: a line inside the routine (or of a helper inlined into it).
        std::smatch at;
        ASSERT_TRUE(std::regex_search(report, at, std::regex("; at fixture_gauges\\.cpp:([0-9]+) in (\\w+)")));
        const int line = std::stoi(at[1]);
        if (at[2] == c.routine) {
            EXPECT_GE(line, span.first);
            EXPECT_LE(line, span.last);
        } else {
            EXPECT_NE(report.find("(inlined into " + std::string(c.routine) + ")"), std::string::npos);
        }
        // The call into the module: the routine the host called, at its declaration (a routine
        // whose first instruction is inlined code without a declaration file of its own names
        // that code's file instead).
        EXPECT_NE(report.find(", called as " + std::string(c.routine) + " ("), std::string::npos);
        if (report.find(", called as " + std::string(c.routine) + " (fixture_gauges.cpp:") != std::string::npos)
            EXPECT_NE(report.find(", called as " + std::string(c.routine) + " (fixture_gauges.cpp:" +
                                  std::to_string(span.first) + ")"),
                      std::string::npos);
        EXPECT_NE(report.find(c.words), std::string::npos);
        // What the host called, in the records' words, and one line.
        EXPECT_EQ(report.rfind("gauge ascending: callback of needle 0x", 0), 0u);
        EXPECT_EQ(report.find('\n'), std::string::npos);
    }
}

TEST(FaultReport, EachCpuExceptionIsNamedByItsKindAndAddress)
{
    struct Case {
        const char* dll;
        const char* kind;
    };
    const Case cases[] = {
        {"fault_breakpoint", "breakpoint (int3) at 0x2000"},
        {"fault_divide_error", "divide error (division by zero, or a quotient too large) at 0x2000"},
        {"fault_system_call", "software interrupt int 0x80 (a system call; no system answers it here) at 0x2000"},
        {"fault_invalid_opcode", "invalid opcode at 0x2000"},
    };
    for (const auto& c : cases) {
        auto m = Module::load(fixture::path(c.dll));
        ASSERT_TRUE(m) << c.dll << ": " << m.error().message;
        auto up = (*m)->update("ascending");
        ASSERT_FALSE(up) << c.dll;
        EXPECT_EQ(up.error().violation, Violation::CpuFault) << c.dll;
        EXPECT_NE(up.error().message.find(c.kind), std::string::npos) << c.dll << ": " << up.error().message;
        EXPECT_EQ(up.error().message.find("Unhandled"), std::string::npos) << up.error().message;
        // The module keeps running the calls that are sound.
        EXPECT_TRUE((*m)->update("descending")) << c.dll;
    }
}

TEST(FaultReport, WithoutTheDebugFileTheRecordsAndAddressesSpeak)
{
    const auto dir = std::filesystem::path(testing::TempDir()) / "fault_report_no_symbols";
    std::filesystem::create_directories(dir);
    for (const char* dll : {"fault_stack_cleanup", "fault_record_write"}) {
        std::filesystem::copy_file(fixture::path(dll), dir / (std::string(dll) + ".dll"),
                                   std::filesystem::copy_options::overwrite_existing);
        std::filesystem::remove(dir / (std::string(dll) + ".dll.debug"));
    }
    auto stack = Module::load(dir / "fault_stack_cleanup.dll");
    ASSERT_TRUE(stack);
    EXPECT_EQ((*stack)->symbols(), nullptr);
    auto up = (*stack)->update("ascending");
    ASSERT_FALSE(up);
    const std::string report = errorText(up.error());
    EXPECT_EQ(report.rfind("gauge ascending: callback of needle 0x", 0), 0u) << report;
    EXPECT_NE(report.find("(called address + 0x"), std::string::npos) << report;
    EXPECT_NE(report.find("GAUGE_CALL"), std::string::npos) << report;
    EXPECT_EQ(report.find(".cpp"), std::string::npos) << report;

    auto record = Module::load(dir / "fault_record_write.dll");
    ASSERT_TRUE(record);
    auto write = (*record)->update("ascending");
    ASSERT_FALSE(write);
    EXPECT_NE(errorText(write.error()).find("record: the needle element of gauge ascending (NeedleElement700 + 0x30)"),
              std::string::npos)
        << errorText(write.error());
    // The record and the place are fields of the error, not only words of its line.
    ASSERT_TRUE(write.error().record);
    EXPECT_EQ(write.error().record->type, "NeedleElement700");
    EXPECT_EQ(write.error().record->offset, 0x30u);
    EXPECT_EQ(write.error().record->field, "");   // no debug file: no field name
    EXPECT_EQ(write.error().sourceLine, 0u);
    EXPECT_NE(write.error().called, 0u);
}

TEST(FaultReport, ADebugFileOfAnotherModuleIsNeverTrusted)
{
    const auto dir = std::filesystem::path(testing::TempDir()) / "fault_report_wrong_symbols";
    std::filesystem::create_directories(dir);
    const auto module = dir / "fault_stack_cleanup.dll";
    std::filesystem::copy_file(fixture::path("fault_stack_cleanup"), module, std::filesystem::copy_options::overwrite_existing);
    // Beside the module: left unused, and the module says why.
    std::filesystem::copy_file(fixture::path("good") + ".debug", dir / "fault_stack_cleanup.dll.debug",
                               std::filesystem::copy_options::overwrite_existing);
    auto beside = Module::load(module);
    ASSERT_TRUE(beside) << beside.error().message;
    EXPECT_EQ((*beside)->symbols(), nullptr);
    EXPECT_NE((*beside)->symbolsNote().find("belongs to another module"), std::string::npos) << (*beside)->symbolsNote();
    // Named by the caller: the load fails in one line.
    LoadOptions named;
    named.symbols = {fixture::path("good") + ".debug"};
    auto refused = Module::load(module, named);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::Format);
    EXPECT_NE(refused.error().message.find("belongs to another module"), std::string::npos) << refused.error().message;
    // Its own, named: used.
    named.symbols = {fixture::path("fault_stack_cleanup") + ".debug"};
    auto own = Module::load(module, named);
    ASSERT_TRUE(own) << own.error().message;
    EXPECT_NE((*own)->symbols(), nullptr);
}
