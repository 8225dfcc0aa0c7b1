// Replays inputs through one fuzzer's path: fuzz_replay loader|panel|symbols|request|gdb|dial|format|platform|heap|recording|decode|wire PATH...
// Every file of each directory argument (and each file argument) runs once, so that an input
// the fuzzer once crashed on stays fixed. Exits non-zero only if an argument cannot be read
// or the target is unknown, and exits 1 at the first input that leaked memory (when built
// with AddressSanitizer, as the test run builds it); a crash is the other failure.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) && __has_include(<sanitizer/lsan_interface.h>)
#include <sanitizer/lsan_interface.h>
#define REPLAY_CHECKS_LEAKS 1
#endif

#include "decode_input.h"
#include "dial_input.h"
#include "format_input.h"
#include "gdb_input.h"
#include "heap_input.h"
#include "loader_input.h"
#include "panel_input.h"
#include "platform_input.h"
#include "symbols_input.h"
#include "request_input.h"
#include "recording_input.h"
#include "wire_input.h"

namespace fs = std::filesystem;

namespace {

using Target = int (*)(const uint8_t*, size_t);

// Leaks are checked after each input, so the report names the input that leaked. The
// check reports every leak seen so far, so the first leaking input ends the run.
void checkLeaks(const fs::path& path)
{
#ifdef REPLAY_CHECKS_LEAKS
    if (__lsan_do_recoverable_leak_check() != 0) {
        std::fprintf(stderr, "replay: %s leaked memory\n", path.c_str());
        std::fflush(nullptr);
        std::_Exit(1);
    }
#else
    (void)path;
#endif
}

bool replay(Target target, const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "replay: cannot read %s\n", path.c_str());
        return false;
    }
    std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::printf("%s (%zu bytes)\n", path.filename().c_str(), bytes.size());
    std::fflush(stdout);  // the last name printed is the input that crashed
    target(bytes.data(), bytes.size());
    checkLeaks(path);
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string name = argc > 1 ? argv[1] : "";
    Target target = name == "loader"    ? gaugefuzz::runLoaderInput
                    : name == "panel"   ? gaugefuzz::runPanelInput
                    : name == "gdb"     ? gaugefuzz::runGdbInput
                    : name == "symbols" ? gaugefuzz::runSymbolsInput
                    : name == "request" ? gaugefuzz::runRequestInput
                    : name == "dial"    ? gaugefuzz::runDialInput
                    : name == "format"  ? gaugefuzz::runFormatInput
                    : name == "platform" ? gaugefuzz::runPlatformInput
                    : name == "heap"    ? gaugefuzz::runHeapInput
                    : name == "recording" ? gaugefuzz::runRecordingInput
                    : name == "decode"  ? gaugefuzz::runDecodeInput
                    : name == "wire"    ? gaugefuzz::runWireInput
                                        : nullptr;
    if (!target) {
        std::fprintf(stderr, "usage: fuzz_replay loader|panel|symbols|request|gdb|dial|format|platform|heap|recording|decode|wire PATH...\n");
        return 2;
    }
    size_t count = 0;
    for (int i = 2; i < argc; ++i) {
        fs::path arg = argv[i];
        std::error_code ec;
        if (fs::is_directory(arg, ec)) {
            std::vector<fs::path> files;
            for (const auto& entry : fs::directory_iterator(arg))
                if (entry.is_regular_file() && entry.path().filename().string()[0] != '.') files.push_back(entry.path());
            std::sort(files.begin(), files.end());
            for (const auto& f : files) count += replay(target, f) ? 1 : 0;
        } else {
            if (!replay(target, arg)) return 2;
            ++count;
        }
    }
    std::printf("replayed %zu inputs\n", count);
    return count == 0 ? 2 : 0;
}
