// The value callbacks of lorvic, run in the emulator on the host's source values: results
// compared bit for bit, NaN, infinities and negative zero included.
#include <cmath>
#include <limits>

#include "ModuleTesting.h"

namespace modtest {
namespace {

struct ValueCase {
    uint64_t source;     // bits the host writes into the source's value
    uint64_t expected;   // bits of the callback's result
};

ValueCase Case(double source, double expected) { return {Bits(source), Bits(expected)}; }

struct CallbackCase {
    std::string gauge;
    uint32_t token;
    std::vector<ValueCase> cases;
};
void PrintTo(const CallbackCase& c, std::ostream* out) { *out << c.gauge; }

constexpr double kGFactor = 0.001652893;
constexpr double kTwo63 = 9223372036854775808.0;
constexpr double kTwo31 = 2147483648.0;
constexpr double kTwo32 = 4294967296.0;
const double kDenormal = std::numeric_limits<double>::denorm_min();
const double kMax = std::numeric_limits<double>::max();

const std::vector<ValueCase> kNaNs = {
    {kQuietNaN, Bits(0.0)}, {kNegativeQuietNaN, Bits(0.0)}, {kSignallingNaN, Bits(0.0)},
};

std::vector<ValueCase> With(std::vector<ValueCase> cases, const std::vector<ValueCase>& more)
{
    cases.insert(cases.end(), more.begin(), more.end());
    return cases;
}

const std::vector<CallbackCase> kCallbacks = {
    {"knots", 61, With({
        Case(350.0, 350.0), Case(700.0, 700.0), Case(700.5, 700.0), Case(kMax, 700.0),
        {kPlusInfinity, Bits(700.0)}, Case(0.0, 0.0), {kMinusZero, kMinusZero},
        Case(-0.1, 0.0), {kMinusInfinity, Bits(0.0)}, Case(kDenormal, kDenormal),
        Case(699.9999999999999, 699.9999999999999),
    }, kNaNs)},
    {"cn1", 626, With({
        Case(100.0, 100.0), Case(140.0, 140.0), Case(140.01, 140.0), {kPlusInfinity, Bits(140.0)},
        Case(0.0, 0.0), {kMinusZero, kMinusZero}, Case(-3.0, 0.0), {kMinusInfinity, Bits(0.0)},
        Case(87.5, 87.5),
    }, kNaNs)},
    {"gforce", 351, With({
        Case(0.0, 0.0), Case(605.0, 605.0 * kGFactor),
        Case(14.0 / kGFactor - 1.0, (14.0 / kGFactor - 1.0) * kGFactor),
        Case(14.0 / kGFactor + 1.0, 14.0), {kPlusInfinity, Bits(14.0)}, Case(1e308, 14.0),
        {kMinusZero, kMinusZero}, Case(-605.0, 0.0), {kMinusInfinity, Bits(0.0)},
        Case(4000.0, 4000.0 * kGFactor),
        // where the product is taken on the x87 and where the clamps take over: values told
        // apart by their upper word, and products so small they are subnormal, rounded once
        Case(8464.0, 8464.0 * kGFactor), Case(std::nextafter(8464.0, 0.0), std::nextafter(8464.0, 0.0) * kGFactor),
        Case(0x1p-1000, 0x1p-1000 * kGFactor), Case(std::nextafter(0x1p-1000, 0.0), std::nextafter(0x1p-1000, 0.0) * kGFactor),
        Case(1.0467192967668745e-305, 1.0467192967668745e-305 * kGFactor), Case(kDenormal, 0.0),
        Case(-kDenormal, 0.0), Case(-0x1p-1000, 0.0), Case(-8000.0, 0.0), Case(kMax, 14.0),
    }, kNaNs)},
    {"afterburner", 632, With({
        Case(0.0, 0.0), Case(1.0, 1.0), Case(0.999, 0.0), Case(1.999, 1.0),
        Case(-0.5, 0.0), Case(-0.99, 0.0), Case(2.5, 2.0), Case(-1.5, -1.0),
        {kMinusZero, Bits(0.0)}, {kPlusInfinity, Bits(0.0)}, {kMinusInfinity, Bits(0.0)},
        // the low 32 bits of the 64-bit integer, as a signed 32-bit integer
        Case(kTwo31, -kTwo31), Case(kTwo32 + 5.0, 5.0), Case(-kTwo31 - 1.0, kTwo31 - 1.0),
        // -2^31 fits, but one cvttsd2si gives the same bits as for a value that does not
        Case(-kTwo31, -kTwo31), Case(-kTwo31 - 0.5, -kTwo31), Case(kTwo31 - 0.5, kTwo31 - 1.0),
        Case(kTwo32 - 0.5, -1.0), Case(kTwo63 - 1024.0, -1024.0), Case(-(kTwo63 - 1024.0), 1024.0),
        // beyond what a signed 64-bit integer holds
        Case(kTwo63, 0.0), Case(-kTwo63, 0.0), Case(1e300, 0.0), Case(-1e300, 0.0),
    }, kNaNs)},
};

class CallbackTest : public ::testing::TestWithParam<CallbackCase> {};

TEST_P(CallbackTest, ResultsMatchTheTableBitForBit)
{
    const CallbackCase& c = GetParam();
    auto mod = Load(kLorvic);
    const GaugeView gauge = Ok(mod->gauge(c.gauge));
    const ElementView& element = Element(gauge, 1);
    for (const ValueCase& v : c.cases) {
        mod->variables().setRaw(c.token, RawBytes(v.source));
        const CallResult r = Ok(mod->callElementCallback(element));
        EXPECT_EQ(r.st0Bits, v.expected) << c.gauge << "(" << Describe(v.source) << ") gave "
                                         << Describe(r.st0Bits) << ", expected " << Describe(v.expected);
        EXPECT_EQ(r.serviceCalls, 0u) << "a lorvic callback calls no service";
    }
}

INSTANTIATE_TEST_SUITE_P(Lorvic, CallbackTest, ::testing::ValuesIn(kCallbacks),
                         [](const auto& info) { return info.param.gauge; });

TEST(GLoadNeedleValue, ReachesOneNear605AndFourteenJustPastItsLimit)
{
    auto mod = Load(kLorvic);
    const ElementView needle = Element(Ok(mod->gauge("gforce")), 1);
    const auto reading = [&](double source) {
        mod->variables().setDouble(351, source);
        return Ok(mod->callElementCallback(needle)).st0;
    };
    EXPECT_GT(reading(605.0), 1.0);
    EXPECT_LT(reading(604.0), 1.0);
    EXPECT_LT(reading(14.0 / kGFactor - 1.0), 14.0);
}

TEST(AfterburnerLamp, ShowsRedAtZeroGreenAtOneAndNothingOutsideTheIcons)
{
    auto mod = Load(kLorvic);
    Ok(mod->open("afterburner"));
    const std::vector<std::pair<double, std::optional<int32_t>>> cases = {
        {0.0, 0}, {0.999, 0}, {-0.5, 0}, {1.0, 1}, {1.999, 1}, {2.5, std::nullopt}, {-1.5, std::nullopt},
    };
    for (const auto& [value, index] : cases) {
        mod->variables().setDouble(632, value);
        const UpdateResult up = Ok(mod->update("afterburner"));
        ASSERT_NE(up.first(), nullptr);
        EXPECT_EQ(up.first()->iconIndex, index) << "source " << value;
    }
}

// The position sits in the first four bytes of the value; the next four never matter.
TEST(FuelSelectorIconIndex, DrawsPositionsUpToEightAndAnythingLargerPointingUp)
{
    auto mod = Load(kLorvic);
    const ElementView knob = Element(Ok(mod->gauge("Fuel_Selector")), 1);
    const std::vector<std::pair<uint32_t, double>> cases = {
        {0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}, {7, 7}, {8, 8},
        {9, 1}, {100, 1}, {0x80000000u, 1}, {0xFFFFFFFFu, 1},
    };
    for (const auto& [position, index] : cases) {
        for (uint32_t high : {0u, 0xFFFFFFFFu, 0x7FF80000u, 0x00000001u}) {
            const uint64_t raw = position | static_cast<uint64_t>(high) << 32;
            mod->variables().setRaw(307, RawBytes(raw));
            const CallResult r = Ok(mod->callElementCallback(knob));
            EXPECT_EQ(r.st0Bits, Bits(index)) << "position " << position << ", bytes 16-19 0x" << std::hex << high;
        }
    }
}

}  // namespace
}  // namespace modtest
