// init_order: a lamp that records the order of its static constructors, destructors and
// exit handlers, each through OutputDebugStringA as "init_order: <what>":
//
//   construct early        init_priority(101): the first of all
//   construct late         init_priority(200)
//   construct plain        default priority; registers the exit handler (atexit)
//   DllMain process attach after every constructor
//   ... the gauges run ...
//   DllMain process detach
//   destroy plain          exit handlers and destructors in the reverse order of their
//   exit handler           registration: plain's destructor was registered last (when its
//   destroy late           constructor returned), the handler during it, late and early
//   destroy early          before it
//
// The lamp lights for lamp >= 0.5 (token 1002) only when the constructors ran, in that order,
// before DllMain: lit, it draws the pixels of the fixtures' "lamp" gauge with lamp = 1.
#include "lamp_gauge.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdlib>
#include <cstring>

namespace {

char order[64];   // the initials of what ran, in order: "elpD" when all is well

void record(char initial, const char* what)
{
    const std::size_t n = std::strlen(order);
    if (n + 1 < sizeof order) order[n] = initial;
    char line[80] = CORPUS_GAUGE_NAME ": ";
    std::strncat(line, what, sizeof line - std::strlen(line) - 2);
    std::strcat(line, "\n");
    OutputDebugStringA(line);
}

void exitHandler() { record('x', "exit handler"); }

struct Recorder {
    const char* name;
    Recorder(const char* name, char initial) : name(name)
    {
        char what[32] = "construct ";
        std::strcat(what, name);
        record(initial, what);
        if (initial == 'p') std::atexit(exitHandler);
    }
    ~Recorder()
    {
        char what[32] = "destroy ";
        std::strcat(what, name);
        record('-', what);
    }
};

// Defined in this order on purpose: the priorities, not the order of definition, decide.
Recorder late __attribute__((init_priority(200))) ("late", 'l');
Recorder plain("plain", 'p');
Recorder early __attribute__((init_priority(101))) ("early", 'e');

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH) record('D', "DllMain process attach");
    if (reason == DLL_PROCESS_DETACH) record('d', "DllMain process detach");
    return TRUE;
}

double GAUGE_CALL gauge::Index(const IconElement* icon)
{
    const bool inOrder = std::strncmp(order, "elpD", 4) == 0;
    return inOrder && icon->source.value.number >= 0.5 ? 1.0 : 0.0;
}
