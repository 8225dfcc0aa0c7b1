// tls_lamp: a lamp that needs the platform's thread-local storage: a thread_local count of
// the readings taken on the calling thread, and a TLS callback (in .CRT$XLB, the list the
// runtime's TLS directory points at) that the loader calls at process attach before the
// module's entry point. The lamp lights for lamp >= 0.5 (token 1002) only once both have
// worked: the callback ran for process attach, and the thread's count has moved. Lit, it
// draws the pixels of the fixtures' "lamp" gauge with lamp = 1; unlit, with lamp = 0.
#include "lamp_gauge.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace {

bool attachedThroughTls = false;   // set by the TLS callback at process attach
thread_local unsigned readingsOnThisThread = 0;

void NTAPI TlsCallback(PVOID, DWORD reason, PVOID)
{
    if (reason == DLL_PROCESS_ATTACH) {
        attachedThroughTls = true;
        OutputDebugStringA(CORPUS_GAUGE_NAME ": TLS callback, process attach\n");
    }
    if (reason == DLL_PROCESS_DETACH)
        OutputDebugStringA(CORPUS_GAUGE_NAME ": TLS callback, process detach\n");
}

}  // namespace

// The runtime's TLS directory calls every callback between .CRT$XLA and .CRT$XLZ.
extern "C" [[gnu::section(".CRT$XLB"), gnu::used]] const PIMAGE_TLS_CALLBACK corpusTlsCallback = TlsCallback;

double GAUGE_CALL gauge::Index(const IconElement* icon)
{
    const unsigned before = readingsOnThisThread++;
    const bool working = attachedThroughTls && readingsOnThisThread == before + 1;
    return working && icon->source.value.number >= 0.5 ? 1.0 : 0.0;
}
