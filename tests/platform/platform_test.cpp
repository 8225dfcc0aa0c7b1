// The platform's functions as module code calls them: through their stubs, with arguments in
// module memory, each result and each fault as a module built the ordinary way sees it.
#include "platform_bench.h"

#include <cmath>

using namespace platformtest;

namespace {

constexpr uint32_t kProcessHeap = 0x00140000;

}  // namespace

// The stack cleanup each table line declares is the one the stub performs: the system's
// functions remove their argument bytes, the runtime's leave them.
TEST(Platform, SystemFunctionsRemoveTheirArgumentsAndTheRuntimesLeaveThem)
{
    Bench b;
    ASSERT_TRUE(b.platform);
    auto h = b.call("KERNEL32.dll", "GetModuleHandleA", {b.text("KERNEL32.dll")});
    ASSERT_TRUE(h) << message(h.error());
    EXPECT_EQ(*h, 0x7C800000u);
    EXPECT_EQ(b.removed, 4u);
    auto pos = b.call("KERNEL32.dll", "SetFilePointer", {0x999, 0, 0, 0});
    ASSERT_TRUE(pos) << message(pos.error());
    EXPECT_EQ(b.removed, 16u);
    auto n = b.call("msvcrt.dll", "strlen", {b.text("sixteen bytes...")});
    ASSERT_TRUE(n) << message(n.error());
    EXPECT_EQ(*n, 16u);
    EXPECT_EQ(b.removed, 0u);
    auto self = b.call("KERNEL32.dll", "GetModuleHandleW", {0});
    ASSERT_TRUE(self);
    EXPECT_EQ(*self, b.module->imageBase());
}

// The plain heap (--no-heap-check): its own header checks.
PlatformSettings plainHeap()
{
    PlatformSettings s;
    s.checkedHeap = false;
    return s;
}

TEST(Platform, HeapBlocksAreAlignedSizedMovedAndGivenBackTheWayTheyCame)
{
    Bench b(plainHeap());
    ASSERT_TRUE(b.platform);
    auto p = b.call("msvcrt.dll", "malloc", {24});
    ASSERT_TRUE(p && *p) << (p ? "" : message(p.error()));
    EXPECT_EQ(*p % 16, 0u);
    EXPECT_TRUE(b.machine().write(*p, "twenty-three characters", 24));
    auto size = b.call("msvcrt.dll", "_msize", {*p});
    ASSERT_TRUE(size);
    EXPECT_EQ(*size, 24u);
    // Grown past its chunk: moved, its bytes with it.
    auto q = b.call("msvcrt.dll", "realloc", {*p, 4000});
    ASSERT_TRUE(q && *q);
    EXPECT_EQ(b.readString(*q), "twenty-three characters");
    auto z = b.call("msvcrt.dll", "calloc", {100, 4});
    ASSERT_TRUE(z && *z);
    EXPECT_EQ(b.read(*z, 400), std::string(400, '\0'));
    EXPECT_TRUE(b.call("msvcrt.dll", "free", {*q}));
    EXPECT_TRUE(b.call("msvcrt.dll", "free", {0}));

    struct Case {
        const char* what;
        const char* library;
        const char* function;
        std::function<std::vector<uint32_t>(uint32_t)> args;  // from a fresh malloc block
        const char* words;
    };
    const Case cases[] = {
        {"twice", "msvcrt.dll", "free", [](uint32_t) { return std::vector<uint32_t>{}; }, "no live block"},
        {"inside", "msvcrt.dll", "free", [](uint32_t a) { return std::vector<uint32_t>{a + 8}; }, "inside the block"},
        {"another kind", "KERNEL32.dll", "HeapFree", [](uint32_t a) { return std::vector<uint32_t>{kProcessHeap, 0, a}; },
         "a block of malloc"},
        {"outside", "msvcrt.dll", "free", [](uint32_t) { return std::vector<uint32_t>{0x1234}; }, "not in the heap"},
    };
    for (const Case& c : cases) {
        auto block = b.call("msvcrt.dll", "malloc", {32});
        ASSERT_TRUE(block && *block);
        std::vector<uint32_t> args = c.args(*block);
        if (args.empty()) {
            ASSERT_TRUE(b.call("msvcrt.dll", "free", {*block}));
            args = {*block};
        }
        auto r = b.call(c.library, c.function, args);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().violation, Violation::ServiceArgument) << c.what;
        EXPECT_NE(message(r.error()).find(c.words), std::string::npos) << c.what << ": " << message(r.error());
    }

    // A header the module overwrote is caught where the block is given back.
    auto d = b.call("msvcrt.dll", "malloc", {16});
    ASSERT_TRUE(d);
    EXPECT_TRUE(b.machine().write(*d - 8, "\xFF\xFF\xFF\xFF", 4));
    auto bad = b.call("msvcrt.dll", "free", {*d});
    ASSERT_FALSE(bad);
    EXPECT_NE(message(bad.error()).find("header"), std::string::npos) << message(bad.error());
}

// The checked heap (the default): the same misuses, each its own rule, the shadow keeping
// what module memory host functions read and write for module code.
TEST(Platform, TheCheckedHeapGivesEachMisuseItsRuleAndChecksWhatHostFunctionsCopy)
{
    Bench b;
    ASSERT_TRUE(b.platform && b.platform->heap().checked());
    struct Case {
        const char* what;
        const char* library;
        const char* function;
        std::function<std::vector<uint32_t>(uint32_t)> args;  // from a fresh malloc block of 32 bytes
        Violation violation;
        const char* words;
    };
    const Case cases[] = {
        {"twice", "msvcrt.dll", "free", [](uint32_t) { return std::vector<uint32_t>{}; }, Violation::HeapDoubleFree, "freed already"},
        {"inside", "msvcrt.dll", "free", [](uint32_t a) { return std::vector<uint32_t>{a + 8}; }, Violation::HeapInvalidFree,
         "8 bytes inside a 32-byte block"},
        {"another kind", "KERNEL32.dll", "HeapFree", [](uint32_t a) { return std::vector<uint32_t>{kProcessHeap, 0, a}; },
         Violation::HeapMismatchedFree, "which free releases"},
        {"outside", "msvcrt.dll", "free", [](uint32_t) { return std::vector<uint32_t>{0x1234}; }, Violation::HeapInvalidFree,
         "not a block of the heap"},
        {"memset past the end", "msvcrt.dll", "memset", [](uint32_t a) { return std::vector<uint32_t>{a, 0, 33}; },
         Violation::HeapOverflow, "memset called at "},
        {"strlen of a freed block", "msvcrt.dll", "strlen", [](uint32_t) { return std::vector<uint32_t>{}; },
         Violation::HeapUseAfterFree, "strlen called at "},
    };
    for (const Case& c : cases) {
        auto block = b.call("msvcrt.dll", "malloc", {32});
        ASSERT_TRUE(block && *block);
        std::vector<uint32_t> args = c.args(*block);
        if (args.empty()) {
            ASSERT_TRUE(b.call("msvcrt.dll", "free", {*block}));
            args = {*block};
        }
        auto r = b.call(c.library, c.function, args);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().violation, c.violation) << c.what << ": " << message(r.error());
        EXPECT_NE(message(r.error()).find(c.words), std::string::npos) << c.what << ": " << message(r.error());
    }
    // A block the runtime filled (memset, strcpy) reads as written: no warning from the
    // module's later reads; HeapReAlloc with HEAP_ZERO_MEMORY clears what it adds.
    auto p = b.call("msvcrt.dll", "malloc", {16});
    ASSERT_TRUE(p && *p);
    ASSERT_TRUE(b.call("msvcrt.dll", "memset", {*p, 0x41, 15}));
    EXPECT_EQ(b.platform->heap().checked()->shadowAt(*p + 14), CheckedHeap::kWritten);
    EXPECT_EQ(b.platform->heap().checked()->shadowAt(*p + 15), CheckedHeap::kFresh);
    auto h = b.call("KERNEL32.dll", "HeapAlloc", {kProcessHeap, 0, 8});
    ASSERT_TRUE(h && *h);
    auto grown = b.call("KERNEL32.dll", "HeapReAlloc", {kProcessHeap, 0x08, *h, 40});
    ASSERT_TRUE(grown && *grown);
    EXPECT_NE(*grown, *h);  // a checked block always moves
    EXPECT_EQ(b.read(*grown + 8, 32), std::string(32, '\0'));
    EXPECT_EQ(b.platform->heap().checked()->shadowAt(*grown + 39), CheckedHeap::kWritten);
}

TEST(Platform, TwoHeapsKeepTheirOwnBlocks)
{
    Bench b(plainHeap());
    ASSERT_TRUE(b.platform);
    auto heap = b.call("KERNEL32.dll", "HeapCreate", {0, 0, 0});
    ASSERT_TRUE(heap && *heap);
    auto mine = b.call("KERNEL32.dll", "HeapAlloc", {*heap, 0x08, 64});  // HEAP_ZERO_MEMORY
    auto process = b.call("KERNEL32.dll", "HeapAlloc", {kProcessHeap, 0, 64});
    ASSERT_TRUE(mine && *mine && process && *process);
    EXPECT_EQ(b.read(*mine, 64), std::string(64, '\0'));
    auto size = b.call("KERNEL32.dll", "HeapSize", {*heap, 0, *mine});
    ASSERT_TRUE(size);
    EXPECT_EQ(*size, 64u);
    auto wrong = b.call("KERNEL32.dll", "HeapFree", {kProcessHeap, 0, *mine});
    ASSERT_FALSE(wrong);
    EXPECT_NE(message(wrong.error()).find("another heap"), std::string::npos) << message(wrong.error());
    auto never = b.call("KERNEL32.dll", "HeapAlloc", {0xDEAD0000, 0, 8});
    ASSERT_FALSE(never);
    // HeapDestroy takes the heap's blocks with it; the process heap's stay.
    ASSERT_TRUE(b.call("KERNEL32.dll", "HeapDestroy", {*heap}));
    EXPECT_FALSE(b.platform->heap().sizeOf(*mine));
    EXPECT_TRUE(b.platform->heap().sizeOf(*process));
    auto grown = b.call("KERNEL32.dll", "HeapReAlloc", {kProcessHeap, 0, *process, 5000});
    ASSERT_TRUE(grown && *grown);
}

// A string that runs into unmapped memory, or past the bound, is a fault naming the function:
// the host reads nothing past what module memory holds.
TEST(Platform, AStringWithoutATerminatorIsAFaultNotARead)
{
    Bench b;
    ASSERT_TRUE(b.platform);
    PlatformSettings defaults;
    const uint32_t end = defaults.heapBase + defaults.heapSize;
    EXPECT_TRUE(b.machine().write(end - 16, "0123456789ABCDEF", 16));
    struct Case {
        const char* function;
        std::vector<uint32_t> args;
    };
    const Case cases[] = {
        {"strlen", {end - 16}},
        {"strcpy", {end - 4096, end - 16}},
        {"strcmp", {end - 16, end - 16}},
        {"atoi", {end - 16}},
        {"strtod", {end - 16, 0}},
        {"sprintf", {end - 4096, end - 16}},
        {"wcslen", {end - 16}},
    };
    for (const Case& c : cases) {
        auto r = c.function == std::string("strtod") ? b.callDouble("msvcrt.dll", c.function, c.args).error()
                                                      : b.call("msvcrt.dll", c.function, c.args).error();
        EXPECT_EQ(r.violation, Violation::ServiceArgument) << c.function << ": " << message(r);
        EXPECT_NE(message(r).find(std::string("msvcrt.dll!") + c.function), std::string::npos) << message(r);
        EXPECT_NE(message(r).find("cannot read"), std::string::npos) << message(r);
    }
    // Within mapped memory, a string longer than the bound the host reads (1 MiB).
    const std::vector<uint8_t> run((1 << 20) + 64, 'a');
    const uint32_t at = b.place(run.data(), static_cast<uint32_t>(run.size()));
    auto r = b.call("msvcrt.dll", "strlen", {at});
    ASSERT_FALSE(r);
    EXPECT_NE(message(r.error()).find("no terminator"), std::string::npos) << message(r.error());
    // A length of 2^31 to a function that writes: refused before anything is written.
    auto big = b.call("msvcrt.dll", "memset", {b.text("x"), 0, 0x80000000u});
    ASSERT_FALSE(big);
    EXPECT_NE(message(big.error()).find("may not write"), std::string::npos) << message(big.error());
    // Module code may not have the host write its read-only memory or host memory for it.
    auto host = b.call("msvcrt.dll", "strcpy", {0xF0001000u, b.text("over the service table")});
    ASSERT_FALSE(host);
    EXPECT_NE(message(host.error()).find("may not write"), std::string::npos);
}

// The printf family formats as the runtime does (host/runtime) and stores as it does.
TEST(Platform, SprintfFamilyFormatsAndStoresAsTheRuntime)
{
    Bench b;
    ASSERT_TRUE(b.platform);
    const uint32_t buffer = b.place(std::string(64, '#').data(), 64);
    std::vector<uint32_t> args{buffer, b.text("%e|%.0f|%g|%p|%I64d|%s")};
    Bench::pushDouble(args, 8.6);
    Bench::pushDouble(args, 2.5);
    Bench::pushDouble(args, 0.00005);
    args.push_back(0x1234ABCD);
    args.push_back(0xFFFFFFFF), args.push_back(0x7FFFFFFF);
    args.push_back(b.text("end"));
    auto n = b.call("msvcrt.dll", "sprintf", args);
    ASSERT_TRUE(n) << message(n.error());
    const std::string expected = "8.600000e+000|3|5e-005|1234ABCD|9223372036854775807|end";
    EXPECT_EQ(b.readString(buffer), expected);
    EXPECT_EQ(*n, expected.size());

    // _snprintf: a text longer than the buffer fills it, gets no NUL, and -1 comes back; one
    // of exactly the buffer's size gets no NUL either, and its length.
    const uint32_t small = b.place("########", 8);
    auto over = b.call("msvcrt.dll", "_snprintf", {small, 4, b.text("%d"), 123456});
    ASSERT_TRUE(over);
    EXPECT_EQ(static_cast<int32_t>(*over), -1);
    EXPECT_EQ(b.read(small, 8), "1234####");
    auto exact = b.call("msvcrt.dll", "_snprintf", {small, 4, b.text("%s"), b.text("abcd")});
    ASSERT_TRUE(exact);
    EXPECT_EQ(*exact, 4u);
    EXPECT_EQ(b.read(small, 8), "abcd####");

    // printf and fprintf to stderr: the module's output, a line at a time.
    ASSERT_TRUE(b.call("msvcrt.dll", "printf", {b.text("speed %d kt\npartial "), 250}));
    auto iob = b.platform->resolve("msvcrt.dll", "_iob");
    ASSERT_TRUE(iob);
    ASSERT_TRUE(b.call("msvcrt.dll", "fprintf", {*iob + 64, b.text("rest\n")}));
    ASSERT_TRUE(b.call("msvcrt.dll", "fputs", {b.text("more\n"), *iob + 32}));
    const auto& out = b.platform->output();
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].function, "printf");
    EXPECT_EQ(out[0].text, "speed 250 kt");
    EXPECT_EQ(out[1].function, "fprintf");
    EXPECT_EQ(out[1].text, "rest");
    EXPECT_EQ(out[2].function, "fputs");
    EXPECT_EQ(out[2].text, "partial more");
    for (const ModuleOutput& o : out) EXPECT_TRUE(b.machine().inImage(o.returnAddress)) << o.text;
}

TEST(Platform, NumbersAreReadAsTheRuntimeReadsThem)
{
    Bench b;
    ASSERT_TRUE(b.platform);
    const uint32_t end = b.place("\0\0\0\0", 4);
    struct Case {
        const char* text;
        double value;
        uint32_t consumed;
    };
    const Case cases[] = {{" 1.5d2x", 150, 6}, {"inf", 0, 0}, {"0x1p3", 0, 1}, {"-2.5e-3", -0.0025, 7}};
    for (const Case& c : cases) {
        const uint32_t at = b.text(c.text);
        auto v = b.callDouble("msvcrt.dll", "strtod", {at, end});
        ASSERT_TRUE(v) << message(v.error());
        EXPECT_EQ(*v, c.value) << c.text;
        EXPECT_EQ(b.read32(end), c.consumed ? at + c.consumed : at) << c.text;
    }
    auto l = b.call("msvcrt.dll", "strtol", {b.text("0x7FFFFFFFF"), end, 0});
    ASSERT_TRUE(l);
    EXPECT_EQ(*l, 0x7FFFFFFFu);
    auto errnoAt = b.call("msvcrt.dll", "_errno", {});
    ASSERT_TRUE(errnoAt);
    EXPECT_EQ(b.read32(*errnoAt), 34u);  // ERANGE
    // sscanf through the same readers: the fields, and what it leaves.
    const uint32_t i = b.place("\0\0\0\0", 4), d = b.place(std::string(8, '\0').data(), 8), w = b.place(std::string(16, '\0').data(), 16);
    auto n = b.call("msvcrt.dll", "sscanf", {b.text("gain=42 scale 1.25 knots"), b.text("gain=%d scale %lf %s"), i, d, w});
    ASSERT_TRUE(n) << message(n.error());
    EXPECT_EQ(*n, 3u);
    EXPECT_EQ(b.read32(i), 42u);
    double scale;
    std::memcpy(&scale, b.read(d, 8).data(), 8);
    EXPECT_EQ(scale, 1.25);
    EXPECT_EQ(b.readString(w), "knots");
    // rand: the runtime's generator from its seed of 1.
    auto r = b.call("msvcrt.dll", "rand", {});
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 41u);
}

// The bench's clock: a fixed start, moved by the session (advanceClock) and by the module's
// own Sleep, the same on every run.
TEST(Platform, TimeComesFromTheBenchClock)
{
    Bench b;
    ASSERT_TRUE(b.platform);
    EXPECT_EQ(*b.call("KERNEL32.dll", "GetTickCount", {}), 3'600'000u);
    EXPECT_EQ(*b.call("WINMM.dll", "timeGetTime", {}), 3'600'000u);
    b.platform->advanceClock(250);
    EXPECT_EQ(*b.call("KERNEL32.dll", "GetTickCount", {}), 3'600'250u);
    ASSERT_TRUE(b.call("KERNEL32.dll", "Sleep", {10}));
    EXPECT_EQ(*b.call("msvcrt.dll", "clock", {}), 260u);
    const uint32_t counter = b.place(std::string(8, '\0').data(), 8);
    ASSERT_TRUE(b.call("KERNEL32.dll", "QueryPerformanceFrequency", {counter}));
    EXPECT_EQ(b.read32(counter), 10'000'000u);
    ASSERT_TRUE(b.call("KERNEL32.dll", "QueryPerformanceCounter", {counter}));
    uint64_t ticks;
    std::memcpy(&ticks, b.read(counter, 8).data(), 8);
    EXPECT_EQ(ticks, (3'600'000ull + 260) * 10'000);
    EXPECT_EQ(*b.call("msvcrt.dll", "time", {0}), 1577880000u);
    const uint32_t st = b.place(std::string(16, '\0').data(), 16);
    ASSERT_TRUE(b.call("KERNEL32.dll", "GetLocalTime", {st}));
    const std::string t = b.read(st, 16);
    auto word = [&](int i) { return static_cast<uint8_t>(t[2 * i]) | static_cast<uint8_t>(t[2 * i + 1]) << 8; };
    EXPECT_EQ(word(0), 2020);
    EXPECT_EQ(word(1), 1);
    EXPECT_EQ(word(3), 1);
    EXPECT_EQ(word(4), 12);
    EXPECT_EQ(word(7), 260);
    // Ids fixed too.
    EXPECT_EQ(*b.call("KERNEL32.dll", "GetCurrentProcessId", {}), 0x1000u);
    EXPECT_EQ(*b.call("KERNEL32.dll", "GetCurrentThreadId", {}), 0x1004u);
    // An infinite sleep would never end: a fault.
    EXPECT_FALSE(b.call("KERNEL32.dll", "Sleep", {0xFFFFFFFF}));
}

// Thread-local slots and the last error live in the thread's block where code reading FS
// finds them.
TEST(Platform, TlsSlotsAndTheLastErrorLiveInTheThreadBlock)
{
    Bench b;
    ASSERT_TRUE(b.platform);
    const uint32_t teb = b.platform->threadBlock();
    EXPECT_EQ(b.read32(teb + 0x18), teb);
    EXPECT_EQ(b.read32(teb + 0x30), b.platform->processBlock());
    EXPECT_EQ(b.read32(b.platform->processBlock() + 0x18), kProcessHeap);
    ASSERT_TRUE(b.call("KERNEL32.dll", "SetLastError", {1234}));
    EXPECT_EQ(b.read32(teb + 0x34), 1234u);
    EXPECT_TRUE(b.machine().write32(teb + 0x34, 77));
    EXPECT_EQ(*b.call("KERNEL32.dll", "GetLastError", {}), 77u);

    auto first = b.call("KERNEL32.dll", "TlsAlloc", {});
    auto second = b.call("KERNEL32.dll", "TlsAlloc", {});
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    ASSERT_TRUE(b.call("KERNEL32.dll", "TlsSetValue", {*second, 0xCAFE}));
    EXPECT_EQ(b.read32(teb + 0xE10 + 4 * *second), 0xCAFEu);
    EXPECT_TRUE(b.machine().write32(teb + 0xE10 + 4 * *first, 0xBEEF));
    EXPECT_EQ(*b.call("KERNEL32.dll", "TlsGetValue", {*first}), 0xBEEFu);
    ASSERT_TRUE(b.call("KERNEL32.dll", "TlsFree", {*first}));
    EXPECT_EQ(*b.call("KERNEL32.dll", "TlsGetValue", {*first}), 0u);
    EXPECT_EQ(*b.call("KERNEL32.dll", "GetLastError", {}), 87u);  // ERROR_INVALID_PARAMETER
}

TEST(Platform, CodePagesRoundTrip)
{
    Bench b;
    ASSERT_TRUE(b.platform);
    struct Case {
        uint32_t page;
        std::string bytes;
        std::u16string units;
    };
    const Case cases[] = {
        {65001, "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC \xF0\x9F\x9B\xA9", u"Gr\u00FC\u00DFe \u20AC \U0001F6E9"},
        {1252, "\x80 \x9F \xE9", u"\u20AC \u0178 \u00E9"},
        {0, "plain", u"plain"},
    };
    for (const Case& c : cases) {
        const uint32_t wide = b.place(std::string(64, '\0').data(), 64), narrow = b.place(std::string(64, '\0').data(), 64);
        auto n = b.call("KERNEL32.dll", "MultiByteToWideChar",
                        {c.page, 0, b.text(c.bytes), static_cast<uint32_t>(c.bytes.size()), wide, 32});
        ASSERT_TRUE(n) << message(n.error());
        ASSERT_EQ(*n, c.units.size()) << c.page;
        std::u16string got(c.units.size(), u'\0');
        std::memcpy(got.data(), b.read(wide, 2 * *n).data(), 2 * *n);
        EXPECT_TRUE(got == c.units) << c.page;
        auto m = b.call("KERNEL32.dll", "WideCharToMultiByte", {c.page, 0, wide, *n, narrow, 64, 0, 0});
        ASSERT_TRUE(m) << message(m.error());
        EXPECT_EQ(b.read(narrow, *m), c.bytes) << c.page;
        // Asked for the size alone, the same count.
        EXPECT_EQ(*b.call("KERNEL32.dll", "MultiByteToWideChar",
                          {c.page, 0, b.text(c.bytes), static_cast<uint32_t>(c.bytes.size()), 0, 0}),
                  c.units.size());
    }
    // A UTF-8 sequence that is no character: refused with MB_ERR_INVALID_CHARS.
    auto bad = b.call("KERNEL32.dll", "MultiByteToWideChar", {65001, 8, b.text("\xC3("), 2, 0, 0});
    ASSERT_TRUE(bad);
    EXPECT_EQ(*bad, 0u);
    EXPECT_EQ(*b.call("KERNEL32.dll", "GetLastError", {}), 1113u);
}

// The runtime's x87 helpers take their argument on the x87 stack and leave their result
// there (or in EDX:EAX), and the stack stays balanced.
TEST(Platform, X87HelpersTakeTheirArgumentsInSt0)
{
    Bench b;
    ASSERT_TRUE(b.platform);
    auto s = b.x87("_CIsin", {0.5});
    ASSERT_TRUE(s) << message(s.error());
    EXPECT_EQ(*s, std::sin(0.5));
    auto p = b.x87("_CIpow", {2.0, 10.0});
    ASSERT_TRUE(p) << message(p.error());
    EXPECT_EQ(*p, 1024.0);
    auto f = b.x87("_CIfmod", {7.5, 2.0});
    ASSERT_TRUE(f) << message(f.error());
    EXPECT_EQ(*f, 1.5);
    auto t = b.x87("_ftol", {-2.7}, false);
    ASSERT_TRUE(t) << message(t.error());
    EXPECT_EQ(b.eax, 0xFFFFFFFEu);
    EXPECT_EQ(b.edx, 0xFFFFFFFFu);
    auto big = b.x87("_ftol2", {1e300}, false);
    ASSERT_TRUE(big) << message(big.error());
    EXPECT_EQ(b.eax, 0u);
    EXPECT_EQ(b.edx, 0x80000000u);  // the integer indefinite
    auto c = b.callDouble("msvcrt.dll", "cos", [] {
        std::vector<uint32_t> a;
        Bench::pushDouble(a, 0.25);
        return a;
    }());
    ASSERT_TRUE(c) << message(c.error());
    EXPECT_EQ(*c, std::cos(0.25));
}

// The runtime's startup: a list of constructors run through the module, every call audited;
// exit handlers run last first.
TEST(Platform, InittermRunsEachFunctionOfTheListAndExitHandlersRunAtTheEnd)
{
    Bench b;
    ASSERT_TRUE(b.platform);
    const uint32_t count = *b.module->exportAddress("platformCount"), f = *b.module->exportAddress("Count");
    const uint32_t list[] = {f, 0, f, f};
    const uint32_t at = b.place(list, sizeof list);
    ASSERT_TRUE(b.call("msvcrt.dll", "_initterm", {at, at + static_cast<uint32_t>(sizeof list)}));
    EXPECT_EQ(b.read32(count), 3u);
    EXPECT_FALSE(b.call("msvcrt.dll", "_initterm", {at + 4, at}));  // a list that runs backwards
    ASSERT_TRUE(b.call("msvcrt.dll", "atexit", {f}));
    ASSERT_TRUE(b.call("msvcrt.dll", "_onexit", {f}));
    EXPECT_EQ(b.read32(count), 3u);
    ASSERT_TRUE(b.platform->runExitHandlers());
    EXPECT_EQ(b.read32(count), 5u);
    // The DLL's own table grows on the heap.
    const uint32_t begin = b.place("\0\0\0\0", 4), end = b.place("\0\0\0\0", 4);
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(b.call("msvcrt.dll", "__dllonexit", {f, begin, end}));
    EXPECT_EQ(b.read32(end) - b.read32(begin), 160u);
    EXPECT_EQ(b.read32(b.read32(begin) + 156), f);
    // What validate's row of the runtime counts: the entries called, the handlers kept.
    const RuntimeCounts& counts = b.platform->runtimeCounts();
    EXPECT_EQ(counts.initializers, 3u);
    EXPECT_EQ(counts.exitHandlers, 2u);
    EXPECT_EQ(counts.exitHandlersRun, 2u);
    EXPECT_EQ(counts.dllExitHandlers, 40u);
}

TEST(Platform, QsortAndBsearchCallTheModulesComparator)
{
    Bench b;
    ASSERT_TRUE(b.platform);
    const uint32_t compare = *b.module->exportAddress("Compare");
    const int32_t values[] = {5, -3, 9, 0, 5, 12, -40, 7};
    const uint32_t at = b.place(values, sizeof values);
    ASSERT_TRUE(b.call("msvcrt.dll", "qsort", {at, 8, 4, compare}));
    const std::string sorted = b.read(at, sizeof values);
    const int32_t expected[] = {-40, -3, 0, 5, 5, 7, 9, 12};
    EXPECT_EQ(std::memcmp(sorted.data(), expected, sizeof expected), 0);
    const int32_t key = 7;
    EXPECT_EQ(*b.call("msvcrt.dll", "bsearch", {b.place(&key, 4), at, 8, 4, compare}), at + 5 * 4);
    // A comparator that is no code: the sort stops at the fault, the array as it was.
    auto bad = b.call("msvcrt.dll", "qsort", {at, 8, 4, 0x10});
    ASSERT_FALSE(bad);
    EXPECT_NE(message(bad.error()).find("qsort called module code at 0x10"), std::string::npos) << message(bad.error());
    EXPECT_EQ(b.read(at, sizeof values), sorted);
}

// What the module says (OutputDebugString, message boxes) is kept with the caller's return
// address; a message box or a long sleep inside a callback is a finding.
TEST(Platform, TheModulesOwnOutputIsKeptWithItsCaller)
{
    Bench b;
    ASSERT_TRUE(b.platform);
    ASSERT_TRUE(b.call("KERNEL32.dll", "OutputDebugStringA", {b.text("settings read\n")}));
    ASSERT_TRUE(b.call("KERNEL32.dll", "OutputDebugStringW", {b.wideText(u"wide line")}));
    ASSERT_TRUE(b.call("USER32.dll", "MessageBoxA", {0, b.text("first\nsecond"), b.text("Gauge"), 0}));
    const auto& out = b.platform->output();
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0].function, "OutputDebugStringA");
    EXPECT_EQ(out[0].text, "settings read");
    EXPECT_EQ(out[1].text, "wide line");
    EXPECT_EQ(out[2].text, "Gauge: first");
    EXPECT_EQ(out[3].text, "second");
    EXPECT_TRUE(b.machine().inImage(out[0].returnAddress));
    EXPECT_TRUE(b.platform->findings().empty());

    b.platform->setInCallback(true);
    ASSERT_TRUE(b.call("USER32.dll", "MessageBoxA", {0, b.text("stop"), 0, 0}));
    ASSERT_TRUE(b.call("KERNEL32.dll", "Sleep", {2}));
    ASSERT_TRUE(b.call("KERNEL32.dll", "Sleep", {50}));
    b.platform->setInCallback(false);
    const auto& findings = b.platform->findings();
    ASSERT_EQ(findings.size(), 2u);
    EXPECT_FALSE(findings[0].warning);
    EXPECT_NE(findings[0].error.message.find("MessageBoxA inside a callback"), std::string::npos);
    EXPECT_TRUE(findings[1].warning);
    EXPECT_NE(findings[1].error.message.find("Sleep(50)"), std::string::npos);
    EXPECT_TRUE(b.machine().inImage(findings[1].returnAddress));
}

// A function outside the tables, or declared without a behaviour, resolves to a trap: the
// import resolves, and a call is a fault naming DLL!function.
TEST(Platform, AFunctionTheBenchDoesNotProvideIsATrapThatNamesItself)
{
    Bench b;
    ASSERT_TRUE(b.platform);
    for (const char* name : {"GetSystemPowerStatus", "SetEndOfFile"}) {
        auto stub = b.platform->resolve("KERNEL32.dll", name);
        ASSERT_TRUE(stub);
        EXPECT_TRUE(b.platform->isTrap(*stub)) << name;
        auto r = b.call("KERNEL32.dll", name, {0});
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error().violation, Violation::UnusedService);
        EXPECT_NE(message(r.error()).find(std::string("KERNEL32.dll!") + name), std::string::npos) << message(r.error());
        EXPECT_NE(message(r.error()).find("in CallWith"), std::string::npos) << message(r.error());
    }
    EXPECT_FALSE(b.platform->isTrap(*b.platform->resolve("KERNEL32.dll", "Sleep")));
    // The same name twice is the same trap; a data export is an address in the process's blocks.
    EXPECT_EQ(*b.platform->resolve("kernel32", "GetSystemPowerStatus"), *b.platform->resolve("KERNEL32.dll", "GetSystemPowerStatus"));
    auto mb = b.platform->resolve("msvcrt.dll", "__mb_cur_max");
    ASSERT_TRUE(mb);
    EXPECT_EQ(b.read32(*mb), 1u);
    EXPECT_FALSE(b.platform->resolve("zlib1.dll", "inflate"));
    // GetProcAddress finds declared functions and nothing else.
    EXPECT_EQ(*b.call("KERNEL32.dll", "GetProcAddress", {0x7C800000, b.text("Sleep")}), *b.platform->resolve("KERNEL32.dll", "Sleep"));
    EXPECT_EQ(*b.call("KERNEL32.dll", "GetProcAddress", {0x7C800000, b.text("NoSuchFunction")}), 0u);
    EXPECT_EQ(*b.call("KERNEL32.dll", "GetLastError", {}), 127u);
}

// The call log, only when asked: a line per call with its arguments decoded by type.
TEST(Platform, TheCallLogDecodesEachCallByItsDeclaration)
{
    PlatformSettings s;
    s.logCalls = true;
    s.callLogLength = 3;
    Bench b(s);
    ASSERT_TRUE(b.platform);
    ASSERT_TRUE(b.call("KERNEL32.dll", "GetModuleHandleA", {b.text("KERNEL32.dll")}));
    ASSERT_TRUE(b.call("KERNEL32.dll", "Sleep", {1}));
    ASSERT_TRUE(b.call("KERNEL32.dll", "MultiByteToWideChar", {65001, 0, b.text("ab"), static_cast<uint32_t>(-1), 0, 0}));
    ASSERT_TRUE(b.call("msvcrt.dll", "strlen", {b.text("abc")}));
    const auto& log = b.platform->callLog();
    ASSERT_EQ(log.size(), 3u);  // the most recent three
    EXPECT_EQ(log[0], "Sleep(milliseconds=1)");
    EXPECT_EQ(log[1], "MultiByteToWideChar(codePage=65001, flags=0, text=\"ab\", bytes=-1, wide=NULL, units=0) = 3");
    EXPECT_EQ(log[2], "strlen(text=\"abc\") = 3");
    Bench quiet;
    ASSERT_TRUE(quiet.call("KERNEL32.dll", "Sleep", {1}));
    EXPECT_TRUE(quiet.platform->callLog().empty());
}

// GetVersionExA and W fill the structure for the platform the bench presents, 6.1 build 7601
// with its service pack in the form's characters; the EX forms also its major; any other size
// is refused with ERROR_INSUFFICIENT_BUFFER and nothing written.
TEST(Platform, GetVersionExFillsEachFormOfItsStructureAndRefusesAnyOtherSize)
{
    struct Case {
        const char* function;
        uint32_t size, charSize;
        bool extended;
    };
    for (const Case c : {Case{"GetVersionExA", 148, 1, false}, Case{"GetVersionExA", 156, 1, true},
                         Case{"GetVersionExW", 276, 2, false}, Case{"GetVersionExW", 284, 2, true}}) {
        SCOPED_TRACE(std::string(c.function) + " of " + std::to_string(c.size) + " bytes");
        Bench b;
        ASSERT_TRUE(b.platform);
        std::string block(c.size, '\xAA');
        std::memcpy(block.data(), &c.size, 4);
        const uint32_t info = b.place(block.data(), c.size);
        EXPECT_EQ(*b.call("KERNEL32.dll", c.function, {info}), 1u);
        EXPECT_EQ(b.read32(info + 4), 6u);
        EXPECT_EQ(b.read32(info + 8), 1u);
        EXPECT_EQ(b.read32(info + 12), 7601u);
        EXPECT_EQ(b.read32(info + 16), 2u);
        const std::string sp = b.read(info + 20, 14 * c.charSize);
        for (size_t i = 0; i < 14; ++i) {
            EXPECT_EQ(sp[i * c.charSize], "Service Pack 1"[i]) << i;
            if (c.charSize == 2) {
                EXPECT_EQ(sp[i * 2 + 1], '\0') << i;
            }
        }
        if (c.extended) {
            EXPECT_EQ(b.read(info + (c.size == 156 ? 148 : 276), 1)[0], '\1');
        }
    }
    Bench b;
    ASSERT_TRUE(b.platform);
    const uint32_t wrong = 150;
    std::string block(160, '\xAA');
    std::memcpy(block.data(), &wrong, 4);
    const uint32_t info = b.place(block.data(), 160);
    EXPECT_EQ(*b.call("KERNEL32.dll", "GetVersionExA", {info}), 0u);
    EXPECT_EQ(*b.call("KERNEL32.dll", "GetLastError", {}), 122u);  // ERROR_INSUFFICIENT_BUFFER
    EXPECT_EQ(b.read(info + 4, 4), std::string(4, '\xAA'));
}
