#include "process_guards.h"

#include <pthread.h>
#include <sys/prctl.h>

#include <csignal>

// AddressSanitizer, as GCC and clang each say it is on.
#if defined(__SANITIZE_ADDRESS__)
#define GAUGEBENCH_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define GAUGEBENCH_ASAN 1
#endif
#endif
#if defined(GAUGEBENCH_ASAN)
#include <sanitizer/asan_interface.h>
#endif

namespace gaugebench {
namespace {

// Unicorn 2.0.1 aborts the process when its code generator meets some malformed instructions
// (a far jump or call through a register, FF /3 or FF /5 with a register operand). A module
// must not take the host down with it: while a call runs, SIGABRT returns here instead, and
// the machine is marked unusable. Outside a call an abort goes on to whatever handled it
// before (the default, a fuzzer's crash report, a test harness).
// The landing is GCC's own non-local jump (a buffer of five words: the frame, the stack and
// where to resume), which saves and restores only what the jump needs: the C library's
// sigsetjmp would cost every call about 50 host instructions.
thread_local void** tAbortLanding = nullptr;
struct sigaction gPreviousAbort {};
std::mutex gAbortMutex;

}  // namespace

// Runs the emulator from the entry code, false if the emulator aborted meanwhile. A function
// of its own, so that only its few registers are saved around the landing. The signal mask
// is not saved (that would be a system call per call): the landing runs with SA_NODEFER,
// and the caller unblocks SIGABRT again in case abort() blocked it. A nested call (from a
// host function between two runs of the emulator) keeps its caller's landing for when it
// returns.
[[gnu::noinline]] bool startLanded(uc_engine* uc, uint32_t entry, uc_err& err)
{
    void* landing[5];
    void** const outer = tAbortLanding;
    if (__builtin_setjmp(landing) != 0) {
        tAbortLanding = outer;
        return false;
    }
    tAbortLanding = landing;
    err = uc_emu_start(uc, entry, 0, 0, 0);
    tAbortLanding = outer;
    return true;
}

namespace {

void onAbort(int sig)
{
    if (void** landing = tAbortLanding) {
#if defined(GAUGEBENCH_ASAN)
        __asan_handle_no_return();  // the frames jumped over are no longer in use
#endif
        __builtin_longjmp(landing, 1);
    }
    sigaction(SIGABRT, &gPreviousAbort, nullptr);
    std::raise(sig);
}

}  // namespace

// The emulator asks for transparent huge pages for each engine's buffer of translated code:
// 2 MiB resident per loaded module for the few KiB of code a gauge module translates to. The
// process opts out once, before its first engine (a panel of 50 modules takes 100 MiB less);
// it is the process's setting, and where the system leaves huge pages to madvise only such
// buffers are affected.
void optOutOfHugePages()
{
    static std::once_flag once;
    std::call_once(once, [] { prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0); });
}

// Installs the landing on top of whatever SIGABRT handler is in force, remembering it. Run at
// every machine start, so a handler installed after the first machine is chained too.
void installAbortLanding()
{
    std::lock_guard lock(gAbortMutex);
    struct sigaction current {};
    sigaction(SIGABRT, nullptr, &current);
    if (!(current.sa_flags & SA_SIGINFO) && current.sa_handler == onAbort) return;
    struct sigaction sa {};
    sa.sa_handler = onAbort;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_NODEFER;
    gPreviousAbort = current;
    sigaction(SIGABRT, &sa, nullptr);
}

}  // namespace gaugebench
