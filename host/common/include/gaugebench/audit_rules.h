// The rules the audit holds every call into module code to, one line a rule:
//   RULE(enumerator, name, what breaks it)
// Violation and violationName() come from this list; tests/fixtures/faults.h breaks each rule
// on purpose in a fixture module of its own.
#pragma once

#define GAUGEBENCH_AUDIT_RULES(RULE)                                                                              \
    RULE(StackCleanup, "stack cleanup", "the callee removed more or fewer argument bytes than stdcall says")     \
    RULE(RegisterClobbered, "register clobbered", "EBX, ESI, EDI or EBP differ on return")                     \
    RULE(FpuUnbalanced, "x87 stack unbalanced", "the x87 stack is not empty on return (one value after a double)") \
    RULE(RecordWrite, "write into a host-read record", "module code wrote into a record the host reads")        \
    RULE(HostWrite, "write into host memory", "module code wrote into host memory (anything but the stack)")    \
    RULE(ReadOnlyWrite, "write into read-only module memory", "module code wrote into a read-only section or its resources") \
    RULE(ExecuteOutside, "execution outside the module", "code ran outside the image and the service stubs")   \
    RULE(DataExecution, "execution of module data", "a byte of the image outside a code section ran")          \
    RULE(InstructionBudget, "instruction budget exceeded", "a call ran longer than its instruction budget")     \
    RULE(UnusedService, "unused service called", "module code called a service offset the host does not offer") \
    RULE(ServiceArgument, "bad service argument", "a service got an argument it cannot use (a record outside the module...)") \
    RULE(CpuFault, "CPU fault", "the emulated CPU faulted (an unmapped read or write, an invalid instruction)") \
    RULE(ControlState, "floating-point control state not restored", "the x87 control word or the MXCSR control bits differ on return") \
    RULE(DirectionFlag, "direction flag left set", "the direction flag is set on return")
