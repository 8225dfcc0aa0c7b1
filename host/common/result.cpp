#include "gaugebench/result.h"

#include <cstdio>
#include <cstdlib>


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
    case Violation::DataExecution: return "execution of module data";
    case Violation::ControlState: return "floating-point control state not restored";
    case Violation::DirectionFlag: return "direction flag left set";
    }
    return "?";
}

void uncheckedResultAccess(const Error& error)
{
    std::fflush(stdout);
    std::fprintf(stderr, "gaugebench: internal error: a failed result was used as a value: %s\n",
                 error.message.c_str());
    std::fflush(stderr);
    std::_Exit(70);
}

}  // namespace gaugebench
