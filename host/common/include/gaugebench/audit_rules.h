// The rules the audit holds every call into module code to, one line a rule:
//   RULE(enumerator, name, what breaks it, the usual cure)
// Violation, violationName(), violationDoc() and violationHint() come from this list, and so
// does the table `gaugebench help rules` prints. A detection site adds to the cure only what
// it alone knows (which register, how many x87 values, which exception); tests/fixtures breaks
// each rule on purpose in a fixture module of its own (see FAULT_ROUTINE there).
//
// GAUGEBENCH_HEAP_RULES: the checked heap's findings (host/heapcheck), in the same form: a
// breach of the heap's contract by module code, or by a runtime function working on a block
// for it. tests/host/checked_heap_test.cpp breaks each one through the heap fixture's
// routines. GAUGEBENCH_RULES is both lists, what every report and `help rules` know.
#pragma once

// Each list is a macro that takes another macro as RULE and applies it to every row, so one row
// feeds the enum, the text lookups and the JSON decoder together. The user defines a four-argument
// macro, expands the list and undefines it. With a RULE that yields "enumerator,", the first row
// becomes "StackCleanup,". Row order sets the enum's values: None is 0, StackCleanup 1,
// DirectionFlag 14. The name is also what errorFromJson compares, so names must be distinct, and
// rewording one stops JSON written earlier from decoding to that rule.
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

// Rows here follow the same four-argument shape, and long texts are split into adjacent string
// literals that the compiler joins into one argument. Commas inside the quotes do not separate
// arguments; a comma between two literals does, and would break every expansion with a wrong
// argument count. Every row but the last needs its trailing backslash, and a // comment inside the
// list would swallow the rows after it, because lines are spliced before comments are removed. To
// the lookups and the decoder these are ordinary Violation values, with nothing marking them as
// heap findings.
#define GAUGEBENCH_HEAP_RULES(RULE)                                                                               \
    RULE(HeapOverflow, "heap overflow", "a read or write past the end of a heap block, by module code or by a "  \
         "runtime function (memcpy, strcpy, sprintf...) given the block",                                        \
         "size the block for everything put in it (a string's terminating zero too) and keep each index below "  \
         "the block's element count")                                                                            \
    RULE(HeapUnderflow, "heap underflow", "a read or write before the start of a heap block",                   \
         "a pointer or index went below the block's start: look at a loop counting down or a negative offset")   \
    RULE(HeapUseAfterFree, "use after free", "a read or write of a heap block after it was freed",              \
         "free a block only when nothing uses it any more, and clear the pointers to it when it goes")           \
    RULE(HeapReallocMoved, "use of a pointer realloc moved", "a read, write or free of a block's old address "   \
         "after realloc moved the block", "use the pointer realloc returns: the old one is freed when the block moves") \
    RULE(HeapDoubleFree, "double free", "a heap block freed a second time",                                     \
         "free each block once, and clear the pointer that held it when it goes")                                \
    RULE(HeapInvalidFree, "free of no heap block", "free, realloc, _msize, HeapFree or HeapSize of a pointer "   \
         "that is not the start of a live block of that heap",                                                   \
         "hand the allocator back exactly what it returned, to the heap it came from: not a pointer into a "     \
         "block, nor a stack or static address")                                                                  \
    RULE(HeapMismatchedFree, "mismatched allocator", "a block released by another family of functions than "    \
         "the one that allocated it (free of a HeapAlloc block, delete of a malloc block)",                      \
         "release a block the way it was allocated: malloc with free, new with delete, new[] with delete[], "    \
         "HeapAlloc with HeapFree")                                                                               \
    RULE(HeapUninitialisedRead, "read of never-written heap bytes", "module code read a whole 4- or 8-byte "     \
         "word of a heap block that nothing ever wrote (a warning)",                                             \
         "give the block its values before reading them (calloc, memset, or each field)")                        \
    RULE(HeapLeak, "heap leak", "blocks allocated while a gauge was installed were still allocated after it "    \
         "was killed", "free in the gauge's kill what its install and its updates allocated")                    \
    RULE(HeapLeakAtUnload, "heap blocks left at unload", "blocks were still allocated when the module was "      \
         "unloaded", "free what the module allocated before it is unloaded (in its deinit or its static "        \
         "destructors)")

// The audit rows come first, so the heap rules are numbered after them: HeapOverflow is 15 and
// HeapLeakAtUnload 24. A row added to the audit list shifts every heap value, which is harmless to
// the JSON since it carries names, not numbers. Nothing separates the rows or the two lists, so
// the macro passed as RULE must bring its own punctuation: a comma for enumerators, a semicolon
// for statements. A rule placed in either list reaches the enum, violationName, violationDoc,
// violationHint and errorFromJson without further edits; enumerators and names must therefore be
// unique across both lists.
#define GAUGEBENCH_RULES(RULE) GAUGEBENCH_AUDIT_RULES(RULE) GAUGEBENCH_HEAP_RULES(RULE)
