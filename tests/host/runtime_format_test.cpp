// The printf family as the platform's C runtime formats (gaugebench/msvcrt_format.h): a table
// of cases, each row the runtime's text for a format and its arguments, written from that
// runtime's documented behaviour; the same table through this machine's C library (snprintf)
// shows where the two differ: the rows marked Differs must give another text there, the rows
// marked Same the same text, so the table demonstrably tests the difference. Then the buffer
// conventions of sprintf and _snprintf, and what the formatter reports instead of doing: %n,
// arguments the caller does not have, strings it cannot read or that do not end.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "gaugebench/msvcrt_format.h"

using namespace gaugebench::msvcrt;

namespace {

// An argument as a caller pushes it: its stack slots, and the string a pointer points at.
struct Arg {
    enum class Kind { Int, Int64, Double, String, Wide, Pointer } kind;
    std::uint64_t bits = 0;
    std::string text;
    std::u16string wide;
};
Arg i32(std::int32_t v) { return {Arg::Kind::Int, std::uint32_t(v), {}, {}}; }
Arg i64(std::int64_t v) { return {Arg::Kind::Int64, std::uint64_t(v), {}, {}}; }
Arg f64(double v) { return {Arg::Kind::Double, std::bit_cast<std::uint64_t>(v), {}, {}}; }
Arg f64bits(std::uint64_t bits) { return {Arg::Kind::Double, bits, {}, {}}; }
Arg str(std::string s) { return {Arg::Kind::String, 0, std::move(s), {}}; }
Arg wstr(std::u16string s) { return {Arg::Kind::Wide, 0, {}, std::move(s)}; }
Arg ptr(std::uint32_t address) { return {Arg::Kind::Pointer, address, {}, {}}; }

const double inf = std::numeric_limits<double>::infinity();
constexpr std::uint64_t kQuietNan = 0x7FF8000000000000;      // positive, quiet
constexpr std::uint64_t kIndefinite = 0xFFF8000000000000;    // what 0/0 gives on x87 and SSE
constexpr std::uint64_t kSignalingNan = 0x7FF0000000000001;
constexpr std::uint64_t kNegativeQuietNan = 0xFFF8000000000001;

// The caller's memory as the source reads it: byte strings at their addresses; any other
// address cannot be read.
class Memory {
public:
    void put(std::uint32_t address, std::string bytes) { blocks_[address] = std::move(bytes); }
    void putWide(std::uint32_t address, const std::u16string& units)
    {
        std::string bytes;
        for (char16_t u : units) bytes += {char(u & 0xFF), char(u >> 8)};
        put(address, bytes);
    }
    // The byte at address, if readable.
    std::optional<char> at(std::uint32_t address) const
    {
        auto it = blocks_.upper_bound(address);
        if (it == blocks_.begin()) return std::nullopt;
        --it;
        if (address - it->first >= it->second.size()) return std::nullopt;
        return it->second[address - it->first];
    }

private:
    std::map<std::uint32_t, std::string> blocks_;
};

// A stack of slots over a Memory: no slot past the last one.
class StackArguments : public ArgumentSource {
public:
    StackArguments(std::vector<std::uint32_t> slots, const Memory& memory) : slots_(std::move(slots)), memory_(memory) {}

    std::optional<std::uint32_t> int32() override
    {
        if (next_ >= slots_.size()) return std::nullopt;
        return slots_[next_++];
    }
    StringRead narrowString(std::uint32_t address, std::uint32_t bound) override
    {
        StringRead read;
        for (std::uint32_t i = 0; i < bound; ++i) {
            const auto c = memory_.at(address + i);
            if (!c) {
                read.readable = false;
                return read;
            }
            if (*c == '\0') {
                read.terminated = true;
                return read;
            }
            read.bytes.push_back(*c);
        }
        return read;
    }
    WideStringRead wideString(std::uint32_t address, std::uint32_t bound) override
    {
        WideStringRead read;
        for (std::uint32_t i = 0; i < bound; ++i) {
            const auto low = memory_.at(address + 2 * i), high = memory_.at(address + 2 * i + 1);
            if (!low || !high) {
                read.readable = false;
                return read;
            }
            const char16_t unit = char16_t(std::uint8_t(*low) | std::uint8_t(*high) << 8);
            if (unit == 0) {
                read.terminated = true;
                return read;
            }
            read.units.push_back(unit);
        }
        return read;
    }
    std::size_t slotsRead() const { return next_; }

private:
    std::vector<std::uint32_t> slots_;
    const Memory& memory_;
    std::size_t next_ = 0;
};

// The slots and memory a caller pushing these arguments would leave.
struct Pushed {
    std::vector<std::uint32_t> slots;
    Memory memory;
};
Pushed push(const std::vector<Arg>& args)
{
    Pushed p;
    std::uint32_t address = 0x10000;
    for (const Arg& a : args) {
        switch (a.kind) {
        case Arg::Kind::Int:
        case Arg::Kind::Pointer: p.slots.push_back(std::uint32_t(a.bits)); break;
        case Arg::Kind::Int64:
        case Arg::Kind::Double:
            p.slots.push_back(std::uint32_t(a.bits));
            p.slots.push_back(std::uint32_t(a.bits >> 32));
            break;
        case Arg::Kind::String:
            p.memory.put(address, a.text + '\0');
            p.slots.push_back(address);
            address += 0x1000;
            break;
        case Arg::Kind::Wide:
            p.memory.putWide(address, a.wide + u'\0');
            p.slots.push_back(address);
            address += 0x1000;
            break;
        }
    }
    return p;
}

FormatResult run(std::string_view format, const std::vector<Arg>& args, const FormatOptions& options = {})
{
    Pushed p = push(args);
    StackArguments source(p.slots, p.memory);
    return gaugebench::msvcrt::format(format, source, options);
}

// This machine's C library given the same arguments, typed as its snprintf reads them.
using NativeArg = std::variant<int, long long, double, const char*, const wchar_t*, void*>;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
template <typename... Done>
std::string native(const char* format, const std::vector<NativeArg>& args, Done... done)
{
    if constexpr (sizeof...(Done) < 3) {
        if (sizeof...(Done) < args.size())
            return std::visit([&](auto a) { return native(format, args, done..., a); }, args[sizeof...(Done)]);
    }
    char text[1024];
    const int n = std::snprintf(text, sizeof text, format, done...);
    return n < 0 ? "<error>" : std::string(text, std::size_t(n) < sizeof text ? std::size_t(n) : sizeof text - 1);
}
#pragma GCC diagnostic pop

enum class Native { Same, Differs, Untried };

struct FormatCase {
    const char* format;
    std::vector<Arg> args;
    std::string expected;
    Native native;
    const char* nativeFormat = nullptr;  // the same request in this machine's spelling, if another
};

std::string machineText(const FormatCase& c)
{
    std::vector<std::string> narrow;
    std::vector<std::wstring> wide;
    narrow.reserve(c.args.size());
    wide.reserve(c.args.size());
    std::vector<NativeArg> args;
    for (const Arg& a : c.args) {
        switch (a.kind) {
        case Arg::Kind::Int: args.emplace_back(int(std::int32_t(a.bits))); break;
        case Arg::Kind::Int64: args.emplace_back((long long)(a.bits)); break;
        case Arg::Kind::Double: args.emplace_back(std::bit_cast<double>(a.bits)); break;
        case Arg::Kind::Pointer: args.emplace_back(reinterpret_cast<void*>(std::uintptr_t(a.bits))); break;
        case Arg::Kind::String:
            narrow.push_back(a.text);
            args.emplace_back(narrow.back().c_str());
            break;
        case Arg::Kind::Wide:
            wide.emplace_back(a.wide.begin(), a.wide.end());
            args.emplace_back(wide.back().c_str());
            break;
        }
    }
    return native(c.nativeFormat ? c.nativeFormat : c.format, args);
}

const std::string e300 = "10000000000000001" + std::string(284, '0') + ".000000";

const std::vector<FormatCase> kFormatCases = {
    // Exponents of three digits at least.
    {"%e", {f64(8.6)}, "8.600000e+000", Native::Differs},
    {"%g", {f64(0.00005)}, "5e-005", Native::Differs},
    {"%g", {f64(1e6)}, "1e+006", Native::Differs},
    {"%G", {f64(1e-10)}, "1E-010", Native::Differs},
    {"%.3e", {f64(1234.5678)}, "1.235e+003", Native::Differs},
    {"%+.2e", {f64(-0.000123)}, "-1.23e-004", Native::Differs},
    {"%g", {f64(123456789.0)}, "1.23457e+008", Native::Differs},
    {"%e", {f64(0.0)}, "0.000000e+000", Native::Differs},
    {"%e", {f64(1.7976931348623157e308)}, "1.797693e+308", Native::Same},
    {"%E", {f64(1e100)}, "1.000000E+100", Native::Same},
    {"%g", {f64(100000.0)}, "100000", Native::Same},
    {"%g|%g|%#g", {f64(0.0), f64(0.0001), f64(1.0)}, "0|0.0001|1.00000", Native::Same},
    // Infinities and NaNs: digit strings with the point after the 1.
    {"%f", {f64(inf)}, "1.#INF00", Native::Differs},
    {"%f", {f64(-inf)}, "-1.#INF00", Native::Differs},
    {"%f", {f64bits(kQuietNan)}, "1.#QNAN0", Native::Differs},
    {"%f", {f64bits(kIndefinite)}, "-1.#IND00", Native::Differs},
    {"%f", {f64bits(kSignalingNan)}, "1.#SNAN0", Native::Differs},
    {"%f", {f64bits(kNegativeQuietNan)}, "-1.#QNAN0", Native::Differs},
    {"%e", {f64(inf)}, "1.#INF00e+000", Native::Differs},
    {"%g|%g|%G", {f64(inf), f64bits(kIndefinite), f64bits(kQuietNan)}, "1.#INF|-1.#IND|1.#QNAN", Native::Differs},
    // ... and rounded as digits under a precision: a character below '5' ('#') keeps the
    // one before it, any letter is 5 or more and raises it.
    {"%.0f", {f64(inf)}, "1", Native::Differs},
    {"%.1f", {f64(inf)}, "1.$", Native::Differs},
    {"%.2f", {f64(inf)}, "1.#J", Native::Differs},
    {"%.3f", {f64(inf)}, "1.#IO", Native::Differs},
    {"%.4f|%.5f|%.10f", {f64(inf), f64(inf), f64(inf)}, "1.#INF|1.#INF0|1.#INF000000", Native::Differs},
    {"%.2f|%.3f", {f64bits(kIndefinite), f64bits(kIndefinite)}, "-1.#J|-1.#IO", Native::Differs},
    {"%.1f|%.4f|%.5f", {f64bits(kQuietNan), f64bits(kQuietNan), f64bits(kQuietNan)}, "1.$|1.#QNB|1.#QNAN",
     Native::Differs},
    {"%#.0f|%.1e", {f64(inf), f64(inf)}, "1.|1.$e+000", Native::Differs},
    // ... and padded as numbers are.
    {"%010f|%-10f|%+f", {f64(inf), f64(inf), f64(inf)}, "001.#INF00|1.#INF00  |+1.#INF00", Native::Differs},
    // Halves away from zero.
    {"%.0f", {f64(0.5)}, "1", Native::Differs},
    {"%.0f", {f64(2.5)}, "3", Native::Differs},
    {"%.0f", {f64(-0.5)}, "-1", Native::Differs},
    {"%.0f", {f64(1.5)}, "2", Native::Same},
    {"%.1f|%.2f", {f64(0.25), f64(0.125)}, "0.3|0.13", Native::Differs},
    {"%.0e|%.1g", {f64(2.5), f64(0.25)}, "3e+000|0.3", Native::Differs},
    // ... of the 17 digits: 0.105 is 0.10499999999999999611..., whose 17 digits are
    // 0.10500000000000000.
    {"%.2f", {f64(0.105)}, "0.11", Native::Differs},
    {"%.2f|%.1f", {f64(1.005), f64(0.35)}, "1.00|0.3", Native::Same},
    // 17 significant digits, then zeros.
    {"%.30f", {f64(1.0 / 3)}, "0.333333333333333310000000000000", Native::Differs},
    {"%.20f", {f64(0.1)}, "0.10000000000000001000", Native::Differs},
    {"%.17g|%.18g", {f64(0.1), f64(0.1)}, "0.10000000000000001|0.10000000000000001", Native::Differs},
    {"%.17g", {f64(0.1)}, "0.10000000000000001", Native::Same},
    {"%f", {f64(1e300)}, e300, Native::Differs},
    {"%.20e", {f64(1e-310)}, "9.99999999999996940000e-311", Native::Differs},
    // Floating-point flags and sizes as the C standard has them.
    {"%5.1f|%-8.3f|", {f64(3.14159), f64(-2.5)}, "  3.1|-2.500  |", Native::Same},
    {"%+08.2f|% f|%f", {f64(3.14159), f64(1.0), f64(-0.0)}, "+0003.14| 1.000000|-0.000000", Native::Same},
    {"%lf|%Lf", {f64(2.0), f64(1.5)}, "2.000000|1.500000", Native::Same, "%lf|%f"},
    // Integers.
    {"%d|%5d|%-5d|%05d", {i32(-42), i32(42), i32(42), i32(-42)}, "-42|   42|42   |-0042", Native::Untried},
    {"%+d|% d|%ld|%i", {i32(5), i32(5), i32(-7), i32(8)}, "+5| 5|-7|8", Native::Untried},
    {"%+d % d", {i32(5), i32(5)}, "+5  5", Native::Same},
    {"[%.0d]|%.3d|%08.3d", {i32(0), i32(7), i32(7)}, "[]|007|     007", Native::Same},
    {"%u|%x|%X", {i32(-1), i32(255), i32(255)}, "4294967295|ff|FF", Native::Same},
    {"%#x|%#X|%#o", {i32(255), i32(255), i32(8)}, "0xff|0XFF|010", Native::Same},
    {"%#x|%#o|%o", {i32(0), i32(0), i32(8)}, "0|0|10", Native::Same},
    {"%p", {ptr(0x1234)}, "00001234", Native::Differs},
    {"%p", {ptr(0)}, "00000000", Native::Differs},
    {"%p", {ptr(0xDEADBEEF)}, "DEADBEEF", Native::Differs},
    {"%I64d", {i64(-9000000000)}, "-9000000000", Native::Same, "%lld"},
    {"%I64u", {i64(-1)}, "18446744073709551615", Native::Same, "%llu"},
    {"%I64x|%I64X", {i64(0x123456789abcdef), i64(0xABCDEF0123)}, "123456789abcdef|ABCDEF0123", Native::Same,
     "%llx|%llX"},
    {"%I64d %d", {i64(1ll << 32), i32(7)}, "4294967296 7", Native::Same, "%lld %d"},
    {"%I32d|%Id|%I32x", {i32(-1), i32(5), i32(255)}, "-1|5|ff", Native::Same, "%d|%d|%x"},
    // "ll" is long, 32 bits: the 64-bit argument's high half is the next conversion's.
    {"%lld %d", {i64(0x100000002), i32(9)}, "2 1", Native::Differs},
    {"%hd|%hd|%hu", {i32(70000), i32(40000), i32(-1)}, "4464|-25536|65535", Native::Same},
    {"%hx|%hX", {i32(0x12345), i32(-2)}, "2345|FFFE", Native::Same},
    {"%hhd", {i32(300)}, "300", Native::Differs},
    // Characters and strings; the 0 flag pads them with zeros too.
    {"%c%c%c", {i32('a'), i32('b' + 256), i32('c')}, "abc", Native::Same},
    {"%5c|%-3c|", {i32('x'), i32('y')}, "    x|y  |", Native::Same},
    {"%05c", {i32('x')}, "0000x", Native::Differs},
    {"%s|%.2s|%5s|%-5s|", {str("abc"), str("abc"), str("abc"), str("abc")}, "abc|ab|  abc|abc  |", Native::Untried},
    {"%s|%.2s|%5s|", {str("abc"), str("abc"), str("abc")}, "abc|ab|  abc|", Native::Same},
    {"%05s", {str("ab")}, "000ab", Native::Differs},
    {"%s", {ptr(0)}, "(null)", Native::Same},
    {"%.3s", {ptr(0)}, "(nu", Native::Differs},
    {"%S|%ls|%ws", {wstr(u"wide"), wstr(u"abc"), wstr(u"hi")}, "wide|abc|hi", Native::Same, "%ls|%ls|%ls"},
    {"%.2S|%hS|%5S", {wstr(u"wide"), str("narrow"), wstr(u"w")}, "wi|narrow|    w", Native::Same, "%.2ls|%s|%5ls"},
    {"%S", {wstr(u"caf\u00e9")}, "caf\xe9", Native::Untried},
    {"%C|%lc|%hC", {i32('A'), i32('B'), i32('C')}, "A|B|C", Native::Same, "%lc|%lc|%c"},
    // A '%' and a character that is no conversion: the character.
    {"%%|100%%", {}, "%|100%", Native::Same},
    {"%zu", {i32(5)}, "zu", Native::Differs},
    {"[%y]", {}, "[y]", Native::Differs},
    {"[%5%]", {}, "[%]", Native::Same},
    {"a%Iq", {}, "aIq", Native::Untried},
    {"abc%", {}, "abc", Native::Untried},
    {"%-5#yz", {}, "#yz", Native::Untried},
    // Width and precision from arguments; a negative width is the '-' flag, a negative
    // precision none.
    {"%*d|%-*d|", {i32(5), i32(42), i32(5), i32(42)}, "   42|42   |", Native::Untried},
    {"%*d|%.*f|", {i32(-4), i32(7), i32(2), f64(3.14159)}, "7   |3.14|", Native::Untried},
    {"%*d|%*d", {i32(5), i32(42), i32(-4), i32(7)}, "   42|7   ", Native::Untried},
    {"%*d|", {i32(-4), i32(7)}, "7   |", Native::Same},
    {"%.*f", {i32(2), f64(3.14159)}, "3.14", Native::Same},
    {"%.*d", {i32(-1), i32(5)}, "5", Native::Same},
};

TEST(RuntimeFormat, TableGivesTheRuntimesText)
{
    for (const FormatCase& c : kFormatCases) {
        const FormatResult r = run(c.format, c.args);
        EXPECT_EQ(r.text, c.expected) << "format \"" << c.format << "\"";
        EXPECT_EQ(r.length, std::int64_t(c.expected.size())) << c.format;
        EXPECT_EQ(r.findingCount, 0u) << c.format;
    }
}

TEST(RuntimeFormat, MachinesLibraryDiffersExactlyOnTheRowsMarked)
{
    int differing = 0;
    for (const FormatCase& c : kFormatCases) {
        if (c.native == Native::Untried) continue;
        ASSERT_LE(c.args.size(), 3u) << c.format << ": the machine's library is called with three arguments at most";
        const std::string machine = machineText(c);
        if (c.native == Native::Differs) {
            EXPECT_NE(machine, c.expected) << "format \"" << c.format << "\": the machine's library gives the same";
            ++differing;
        } else {
            EXPECT_EQ(machine, c.expected) << "format \"" << c.format << "\"";
        }
    }
    EXPECT_GT(differing, 0);
}

TEST(RuntimeFormat, BufferConventionsOfSprintfAndCountedSprintf)
{
    const FormatResult hello = run("%s", {str("hello")});
    struct Case {
        const char* what;
        BufferStore store;
        BufferStore expected;
    };
    const Case cases[] = {
        {"sprintf", sprintfStore(hello), {5, true, 5}},
        {"_snprintf with room for the NUL", countedStore(hello, 10), {5, true, 5}},
        {"_snprintf of exactly the count", countedStore(hello, 5), {5, false, 5}},
        {"_snprintf short of the count", countedStore(hello, 3), {3, false, -1}},
        {"_snprintf of count 0", countedStore(hello, 0), {0, false, -1}},
        {"snprintf with room", c99Store(hello, 10), {5, true, 5}},
        {"snprintf short", c99Store(hello, 3), {2, true, 5}},
        {"snprintf of count 0", c99Store(hello, 0), {0, false, 5}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.store.bytes, c.expected.bytes) << c.what;
        EXPECT_EQ(c.store.terminator, c.expected.terminator) << c.what;
        EXPECT_EQ(c.store.returned, c.expected.returned) << c.what;
    }
    EXPECT_EQ(printfReturn(hello), 5);
    const FormatResult empty = run("", {});
    EXPECT_EQ(countedStore(empty, 0).returned, 0);
    EXPECT_FALSE(countedStore(empty, 0).terminator);
}

TEST(RuntimeFormat, PercentNIsRefusedAndItsArgumentTaken)
{
    const FormatResult r = run("ab%ncd%d", {ptr(0x20000), i32(5)});
    EXPECT_EQ(r.text, "abcd5");
    ASSERT_EQ(r.findings.size(), 1u);
    EXPECT_EQ(r.findings[0].kind, FindingKind::PercentN);
    EXPECT_EQ(r.findings[0].offset, 2u);
    EXPECT_EQ(r.findings[0].argument, 1u);
    EXPECT_EQ(r.findings[0].message, "%n (argument 1, at offset 2 of the format) is refused: nothing written");
    EXPECT_FALSE(r.stopped);
    EXPECT_EQ(printfReturn(r), 5);
}

TEST(RuntimeFormat, ConversionsPastTheCallersArgumentsStopWhereTheSourceSays)
{
    struct Case {
        const char* format;
        std::vector<std::uint32_t> slots;
        std::string text;
        std::uint32_t argument;
        std::size_t offset;
    };
    const Case cases[] = {
        {"%d %d!", {1}, "1 ", 2, 3},
        {"x%f", {0}, "x", 1, 1},             // a double needs two slots
        {"%I64d", {1}, "", 1, 0},
        {"%*d", {5}, "", 2, 0},              // the width was there, the value not
        {"%.*s", {}, "", 1, 0},
        {"%s", {}, "", 1, 0},
    };
    for (const Case& c : cases) {
        Memory memory;
        StackArguments source(c.slots, memory);
        const FormatResult r = gaugebench::msvcrt::format(c.format, source);
        EXPECT_EQ(r.text, c.text) << c.format;
        EXPECT_TRUE(r.stopped) << c.format;
        ASSERT_EQ(r.findings.size(), 1u) << c.format;
        EXPECT_EQ(r.findings[0].kind, FindingKind::PastArguments) << c.format;
        EXPECT_EQ(r.findings[0].argument, c.argument) << c.format;
        EXPECT_EQ(r.findings[0].offset, c.offset) << c.format;
        EXPECT_EQ(printfReturn(r), -1) << c.format;
    }
}

TEST(RuntimeFormat, StringsAreReadOnlyWithinTheirBound)
{
    Memory memory;
    memory.put(0x1000, "abcdefgh");          // no terminator, then unreadable
    memory.put(0x2000, std::string(100, 'z'));
    memory.putWide(0x3000, std::u16string(u"ok\u0101no") + u'\0');   // U+0101 has no "C" locale byte
    FormatOptions options;
    options.stringBound = 16;

    // A precision within the bytes: no terminator needed.
    StackArguments precise({0x1000}, memory);
    FormatResult r = gaugebench::msvcrt::format("[%.4s]", precise, options);
    EXPECT_EQ(r.text, "[abcd]");
    EXPECT_EQ(r.findingCount, 0u);

    // Past the bytes: the string cannot be read, the formatting stops before it.
    StackArguments beyond({0x1000}, memory);
    r = gaugebench::msvcrt::format("[%s]", beyond, options);
    EXPECT_EQ(r.text, "[");
    EXPECT_TRUE(r.stopped);
    ASSERT_EQ(r.findings.size(), 1u);
    EXPECT_EQ(r.findings[0].kind, FindingKind::UnreadableString);
    EXPECT_EQ(r.findings[0].value, 0x1000u);
    EXPECT_EQ(r.findings[0].message,
              "a string (argument 1, at offset 1 of the format) at 0x00001000 cannot be read: formatting stopped there");

    // No terminator within the bound: cut there, the formatting goes on.
    StackArguments endless({0x2000, 7}, memory);
    r = gaugebench::msvcrt::format("%s|%d", endless, options);
    EXPECT_EQ(r.text, std::string(16, 'z') + "|7");
    EXPECT_FALSE(r.stopped);
    ASSERT_EQ(r.findings.size(), 1u);
    EXPECT_EQ(r.findings[0].kind, FindingKind::UnterminatedString);
    EXPECT_EQ(r.findings[0].message,
              "a string (argument 1, at offset 0 of the format) at 0x00002000 has no terminator within 16 bytes: cut there");

    // A wide character the "C" locale cannot convert: the string stops there and the call
    // returns -1; in %C nothing is written, padding neither.
    StackArguments wide({0x3000, 0x101, 'x'}, memory);
    r = gaugebench::msvcrt::format("%S|%5C|%c", wide, options);
    EXPECT_EQ(r.text, "ok||x");
    EXPECT_TRUE(r.failed);
    EXPECT_EQ(printfReturn(r), -1);
    ASSERT_EQ(r.findings.size(), 2u);
    EXPECT_EQ(r.findings[0].kind, FindingKind::UnconvertibleWide);
    EXPECT_EQ(r.findings[0].value, 0x101u);
    EXPECT_EQ(r.findings[1].argument, 2u);
}

TEST(RuntimeFormat, OutputIsKeptToTheLimitAndCountedPastIt)
{
    FormatOptions options;
    options.limit = 8;
    FormatResult r = run("%2147483647d", {i32(5)}, options);
    EXPECT_EQ(r.length, 2147483647);
    EXPECT_EQ(r.text, "        ");
    EXPECT_EQ(sprintfStore(r).returned, 2147483647);
    r = run("%2147483647d%d", {i32(5), i32(6)}, options);
    EXPECT_EQ(r.length, 2147483648);
    EXPECT_EQ(printfReturn(r), -1);  // beyond what an int counts
    // Width digits wrap as the runtime's int arithmetic does: 4294967297 is 1.
    EXPECT_EQ(run("%4294967297d", {i32(5)}).text, "5");
    // A precision is at most 512.
    EXPECT_EQ(run("%.1000d", {i32(5)}).text, std::string(511, '0') + "5");
    EXPECT_EQ(run("%.1000f", {f64(0.5)}).text.size(), 514u);
    // The format ends at its first NUL.
    EXPECT_EQ(run(std::string_view("ab\0%d", 5), {}).text, "ab");
}

}  // namespace
