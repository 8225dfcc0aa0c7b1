// The rules the audit holds every call into module code to, one line a rule:
//   RULE(enumerator, name, what breaks it, the usual cure)
// Violation, violationName(), violationDoc() and violationHint() come from this list, and so
// does the table `gaugebench help rules` prints. A detection site adds to the cure only what
// it alone knows (which register, how many x87 values, which exception); tests/fixtures breaks
// each rule on purpose in a fixture module of its own (see FAULT_ROUTINE there).
#pragma once

#define GAUGEBENCH_AUDIT_RULES(RULE)                                                                              \
    RULE(StackCleanup, "stack cleanup", "the callee removed more or fewer argument bytes than stdcall says",     \
         "declare the function GAUGE_CALL (stdcall) with the parameters its kind takes: it removes its own "    \
         "argument bytes on return")                                                                             \
    RULE(RegisterClobbered, "register clobbered", "EBX, ESI, EDI or EBP differ on return",                     \
         "EBX, ESI, EDI and EBP belong to the caller: code that changes one (inline assembly, a hand-written "  \
         "routine) saves it on entry and restores it before returning")                                          \
    RULE(FpuUnbalanced, "x87 stack unbalanced", "the x87 stack is not empty on return (one value after a double)", \
         "pop what the function pushed (fstp) before returning: only a double result stays on the x87 stack")   \
    RULE(RecordWrite, "write into a host-read record", "module code wrote into a record the host reads",        \
         "the host owns its records once it has read them: keep changing state in variables of the module's own") \
    RULE(HostWrite, "write into host memory", "module code wrote into host memory (anything but the stack)",    \
         "host memory (the service table, image records) is the host's: module code only reads it")             \
    RULE(ReadOnlyWrite, "write into read-only module memory", "module code wrote into a read-only section or its resources", \
         "constants and resources are read-only: copy the value into a variable of the module to change it")     \
    RULE(ExecuteOutside, "execution outside the module", "code ran outside the image and the service stubs",   \
         "a call or jump through a bad function pointer (a record field not filled in, or overwritten)")         \
    RULE(DataExecution, "execution of module data", "a byte of the image outside a code section ran",          \
         "a call or jump through a bad function pointer (a record field not filled in, or overwritten)")         \
    RULE(InstructionBudget, "instruction budget exceeded", "a call ran longer than its instruction budget",     \
         "a loop that never ends, or one waiting for a value the host never sets")                               \
    RULE(UnusedService, "unused service called", "module code called a service offset the host does not offer", \
         "call only the services the host fills in (the named slots of PanelServices)")                          \
    RULE(ServiceArgument, "bad service argument", "a service got an argument it cannot use (a record outside the module...)", \
         "pass a service what its declaration asks for: records of the module itself, lists it can walk")        \
    RULE(CpuFault, "CPU fault", "the emulated CPU faulted (an unmapped read or write, an invalid instruction)", \
         "the CPU stopped at the faulting line: look there for a bad pointer, a division, or bytes that are "    \
         "not instructions")                                                                                     \
    RULE(ControlState, "floating-point control state not restored", "the x87 control word or the MXCSR control bits differ on return", \
         "save the x87 control word (fnstcw) and MXCSR (stmxcsr) on entry and restore them (fldcw, ldmxcsr) "   \
         "before returning")                                                                                     \
    RULE(DirectionFlag, "direction flag left set", "the direction flag is set on return",                      \
         "clear the direction flag (cld) after a backward string operation, before returning")
