// Numbers read from text as the platform's C runtime reads them, and its random numbers
// (gaugebench/msvcrt_numbers.h): tables of cases written from that runtime's documented
// behaviour. strtod's table also goes through this machine's strtod: the rows marked as
// differing (no inf, nan or hexadecimal form; a d exponent) must read otherwise there.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>

#include "gaugebench/msvcrt_numbers.h"

using namespace gaugebench::msvcrt;

namespace {

struct DoubleCase {
    const char* text;
    double value;
    std::size_t consumed;
    bool rangeError;
    bool differsFromMachine;
};

const DoubleCase kDoubleCases[] = {
    {"1.5", 1.5, 3, false, false},
    {"  -2.5e3xyz", -2500, 8, false, false},
    {"\t\n+.5", 0.5, 5, false, false},
    {"0.1", 0.1, 3, false, false},
    {"1d3", 1000, 3, false, true},
    {"2.5D-1", 0.25, 6, false, true},
    {"inf", 0, 0, false, true},
    {"-infinity", 0, 0, false, true},
    {"nan", 0, 0, false, true},
    {"0x1p3", 0, 1, false, true},
    {"1e", 1, 1, false, false},
    {"1e+", 1, 1, false, false},
    {"1dx", 1, 1, false, false},
    {".", 0, 0, false, false},
    {"-", 0, 0, false, false},
    {"", 0, 0, false, false},
    {"007.", 7, 4, false, false},
    {"1e400", HUGE_VAL, 5, true, false},
    {"-1e400", -HUGE_VAL, 6, true, false},
    {"1e-400", 0, 6, true, false},
    {"1e99999999999999999999", HUGE_VAL, 22, true, false},
    {"0e99999999999999999999", 0, 22, false, false},
    {"1.7976931348623157e308", 1.7976931348623157e308, 22, false, false},
};

TEST(RuntimeNumbers, StrtodTable)
{
    for (const DoubleCase& c : kDoubleCases) {
        const ParsedDouble p = gaugebench::msvcrt::strtod(c.text);
        EXPECT_EQ(p.value, c.value) << '"' << c.text << '"';
        EXPECT_EQ(p.consumed, c.consumed) << '"' << c.text << '"';
        EXPECT_EQ(p.rangeError, c.rangeError) << '"' << c.text << '"';
        EXPECT_EQ(gaugebench::msvcrt::atof(c.text), c.value) << '"' << c.text << '"';
    }
    // A sign stays on a zero, and on what underflows to one.
    EXPECT_TRUE(std::signbit(gaugebench::msvcrt::strtod("-0").value));
    EXPECT_TRUE(std::signbit(gaugebench::msvcrt::strtod("-1e-400").value));
    // The text ends at a NUL.
    EXPECT_EQ(gaugebench::msvcrt::strtod(std::string_view("12\0" "34", 5)).consumed, 2u);
}

TEST(RuntimeNumbers, MachinesStrtodDiffersOnTheRowsMarked)
{
    for (const DoubleCase& c : kDoubleCases) {
        char* end = nullptr;
        const double value = std::strtod(c.text, &end);
        const auto consumed = std::size_t(end - c.text);
        const bool same = (value == c.value || (std::isnan(value) && std::isnan(c.value))) && consumed == c.consumed;
        EXPECT_EQ(!same, c.differsFromMachine) << '"' << c.text << '"';
    }
}

TEST(RuntimeNumbers, StrtodRoundsToTheNearestDouble)
{
    // Halfway between 1 and the next double, and a hair above it (decided by a digit far
    // beyond the 800 handed to the converter).
    EXPECT_EQ(gaugebench::msvcrt::strtod("1.00000000000000011102230246251565404236316680908203125").value, 1.0);
    const std::string above = "1.00000000000000011102230246251565404236316680908203125" + std::string(900, '0') + "1";
    EXPECT_EQ(gaugebench::msvcrt::strtod(above).value, std::nextafter(1.0, 2.0));
    EXPECT_EQ(gaugebench::msvcrt::strtod(above).consumed, above.size());
    // The smallest subnormal, and half of it rounding to zero.
    EXPECT_EQ(gaugebench::msvcrt::strtod("4.9406564584124654e-324").value, std::nextafter(0.0, 1.0));
    EXPECT_EQ(gaugebench::msvcrt::strtod("2e-324").value, 0.0);
    EXPECT_TRUE(gaugebench::msvcrt::strtod("2e-324").rangeError);
}

struct LongCase {
    const char* text;
    int base;
    std::uint32_t value;
    std::size_t consumed;
    bool rangeError;
};

TEST(RuntimeNumbers, StrtolTable)
{
    const LongCase cases[] = {
        {"123", 10, 123, 3, false},
        {"  -0x1A", 16, std::uint32_t(-26), 7, false},
        {"0x1A", 0, 26, 4, false},
        {"017", 0, 15, 3, false},
        {"09", 0, 0, 1, false},        // octal: the 9 ends it
        {"0x", 0, 0, 0, false},        // a prefix without a digit reads nothing
        {"0xg", 16, 0, 0, false},
        {"z", 36, 35, 1, false},
        {"101", 2, 5, 3, false},
        {"12", 1, 0, 0, false},        // no such base
        {"12", 37, 0, 0, false},
        {"+", 10, 0, 0, false},
        {"2147483647", 10, 0x7FFFFFFF, 10, false},
        {"2147483648", 10, 0x7FFFFFFF, 10, true},
        {"-2147483648", 10, 0x80000000, 11, false},
        {"-2147483649", 10, 0x80000000, 11, true},
        {"99999999999999999999x", 10, 0x7FFFFFFF, 20, true},
    };
    for (const LongCase& c : cases) {
        const ParsedLong p = gaugebench::msvcrt::strtol(c.text, c.base);
        EXPECT_EQ(p.value, c.value) << '"' << c.text << "\" base " << c.base;
        EXPECT_EQ(p.consumed, c.consumed) << '"' << c.text << "\" base " << c.base;
        EXPECT_EQ(p.rangeError, c.rangeError) << '"' << c.text << "\" base " << c.base;
    }
}

TEST(RuntimeNumbers, StrtoulTable)
{
    const LongCase cases[] = {
        {"4294967295", 10, 0xFFFFFFFF, 10, false},
        {"4294967296", 10, 0xFFFFFFFF, 10, true},
        {"-1", 10, 0xFFFFFFFF, 2, false},
        {"-4294967296", 10, 0xFFFFFFFF, 11, true},
        {"0XfF", 0, 255, 4, false},
        {"777", 8, 511, 3, false},
    };
    for (const LongCase& c : cases) {
        const ParsedLong p = gaugebench::msvcrt::strtoul(c.text, c.base);
        EXPECT_EQ(p.value, c.value) << '"' << c.text << "\" base " << c.base;
        EXPECT_EQ(p.consumed, c.consumed) << '"' << c.text << "\" base " << c.base;
        EXPECT_EQ(p.rangeError, c.rangeError) << '"' << c.text << "\" base " << c.base;
    }
}

TEST(RuntimeNumbers, AtoiWrapsAtThirtyTwoBits)
{
    const std::pair<const char*, std::int32_t> cases[] = {
        {"  -12abc", -12}, {"+7", 7}, {"x1", 0}, {"2147483647", 2147483647},
        {"2147483648", -2147483647 - 1}, {"4294967297", 1}, {"- 5", 0},
    };
    for (auto [text, value] : cases) EXPECT_EQ(gaugebench::msvcrt::atoi(text), value) << '"' << text << '"';
}

TEST(RuntimeNumbers, RandIsTheRuntimesGenerator)
{
    // The sequence a program that never calls srand sees, as widely published for this runtime.
    RandomSequence fresh;
    const int expected[] = {41, 18467, 6334, 26500, 19169, 15724, 11478, 29358, 26962, 24464};
    for (int v : expected) EXPECT_EQ(fresh.rand(), v);
    fresh.srand(1);
    EXPECT_EQ(fresh.rand(), 41);   // srand(1) starts it again
    RandomSequence zero;
    zero.srand(0);
    EXPECT_EQ(zero.rand(), 38);
    EXPECT_EQ(zero.rand(), 7719);
    // Every value is 0..32767 (RAND_MAX), whatever the seed.
    RandomSequence any;
    any.srand(0xFFFFFFFF);
    for (int i = 0; i < 1000; ++i) {
        const int v = any.rand();
        EXPECT_GE(v, 0);
        EXPECT_LE(v, 32767);
    }
}

}  // namespace
