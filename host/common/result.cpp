#include "gaugebench/result.h"
#include "gaugebench/records.h"

namespace gaugebench {

const char* violationName(Violation v)
{
    switch (v) {
    case Violation::None: return "none";
    case Violation::StackCleanup: return "stack cleanup";
    case Violation::RegisterClobbered: return "register clobbered";
    case Violation::FpuUnbalanced: return "x87 stack unbalanced";
    case Violation::RecordWrite: return "write into a host-read record";
    case Violation::HostWrite: return "write into host memory";
    case Violation::ReadOnlyWrite: return "write into read-only module memory";
    case Violation::ExecuteOutside: return "execution outside the module";
    case Violation::InstructionBudget: return "instruction budget exceeded";
    case Violation::UnusedService: return "unused service called";
    case Violation::ServiceArgument: return "bad service argument";
    case Violation::CpuFault: return "CPU fault";
    }
    return "?";
}

const char* routineName(Routine r)
{
    static const char* const names[kRoutineCount] = {"query", "install", "initialize", "update",
                                                     "generate", "draw", "kill"};
    int i = static_cast<int>(r);
    return (i >= 0 && i < kRoutineCount) ? names[i] : "?";
}

}  // namespace gaugebench
