// The nozzle needle: the throttle-to-nozzle law, the five-update delay line that holds it
// back, and what the callback ignores.
#include <cmath>

#include "ModuleTesting.h"

namespace modtest {
namespace {

constexpr uint32_t kThrottle = 135;

class NozzleNeedle {
public:
    NozzleNeedle() : mod_(Load(kNozzle)), needle_(Element(Ok(mod_->gauge(kNozzleGauge)), 1)) {}

    // One needle update with the host's throttle at `reading`; the callback's result bits.
    uint64_t Call(uint64_t readingBits)
    {
        mod_->variables().setRaw(kThrottle, RawBytes(readingBits));
        return Ok(mod_->callElementCallback(needle_)).st0Bits;
    }
    double Call(double reading) { return FromBits(Call(Bits(reading))); }

    Module& mod() { return *mod_; }
    const ElementView& needle() const { return needle_; }

private:
    std::unique_ptr<Module> mod_;
    ElementView needle_;
};

// The law of one reading: the first call after load shows the current reading.
uint64_t LawBits(uint64_t readingBits) { return NozzleNeedle().Call(readingBits); }
double Law(double reading) { return FromBits(LawBits(Bits(reading))); }

struct LawCase {
    uint64_t reading;
    uint64_t expected;
};
LawCase Row(double reading, double expected) { return {Bits(reading), Bits(expected)}; }

TEST(NozzlePositionFromThrottle, FollowsTheTwoSegmentLawBitForBit)
{
    const std::vector<LawCase> cases = {
        Row(0.0, 0.0),
        Row(4096.0, 25.0 / 9.0 * 3.0),
        Row(8192.0, 50.0 / 9.0 * 3.0),   // divided by 9 first, then multiplied by 3
        Row(12288.0, 75.0 / 9.0 * 3.0),
        Row(16384.0, 100.0),
        Row(32768.0, 100.0),
        Row(1e308, 100.0),
        Row(16383.0, (16383.0 * 100.0 / 16384.0 - 90.0) * 7.0 + 30.0),
        Row(-16384.0, 0.0),
        Row(-1.0, 0.0),
        {kPlusInfinity, Bits(100.0)},
        {kMinusInfinity, Bits(0.0)},
        {kQuietNaN, Bits(0.0)},
        {kNegativeQuietNaN, Bits(0.0)},
        {kSignallingNaN, Bits(0.0)},
        {kMinusZero, kMinusZero},   // not less than zero: passes as it is
    };
    for (const LawCase& c : cases)
        EXPECT_EQ(LawBits(c.reading), c.expected) << "reading " << Describe(c.reading) << " gave "
                                                  << Describe(LawBits(c.reading)) << ", expected "
                                                  << Describe(c.expected);
}

TEST(NozzlePositionFromThrottle, BothSegmentsMeetAtNinetyPercent)
{
    EXPECT_NEAR(Law(16384.0 * 0.9), 30.0, 1e-9);
    EXPECT_NEAR(Law(16384.0 * 0.9 - 0.001), 30.0, 1e-5);
    EXPECT_NEAR(Law(16384.0 * 0.9 + 0.001), 30.0, 1e-4);
    EXPECT_NEAR(Law(16384.0 * 0.95), 65.0, 1e-9);
    EXPECT_NEAR(Law(16384.0 * 0.75), 25.0, 1e-9);
}

TEST(NozzleDelayLine, ShowsTheCurrentReadingUntilFullThenTheOneFiveCallsEarlier)
{
    std::vector<double> readings;
    for (int k = 1; k <= 12; ++k) readings.push_back(1300.0 * k);
    NozzleNeedle nozzle;
    for (size_t call = 0; call < readings.size(); ++call) {
        const double shown = call < 5 ? readings[call] : readings[call - 5];
        EXPECT_EQ(Bits(nozzle.Call(readings[call])), Bits(Law(shown))) << "call " << call + 1;
    }
}

TEST(NozzleDelayLine, AStepOfTheThrottleReachesTheNeedleFiveUpdatesLater)
{
    NozzleNeedle nozzle;
    std::vector<double> shown;
    for (int call = 1; call <= 17; ++call) shown.push_back(nozzle.Call(call <= 10 ? 0.0 : 16384.0));
    EXPECT_EQ(shown, (std::vector<double>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0,   // calls 1 to 10
                                          0, 0, 0, 0, 0,                  // 11 to 15
                                          100, 100}));
}

TEST(NozzleDelayLine, SurvivesKillAndReinstallWhileTheModuleStaysLoaded)
{
    NozzleNeedle nozzle;
    Module& mod = nozzle.mod();
    Ok(mod.open(kNozzleGauge));
    const std::vector<double> before = {1000, 2000, 3000, 4000, 5000, 6000, 7000};
    for (double r : before) nozzle.Call(r);
    Ok(mod.close(kNozzleGauge));
    Ok(mod.open(kNozzleGauge));
    // Call 8 shows call 3's reading, not the current one.
    EXPECT_EQ(Bits(nozzle.Call(16384.0)), Bits(Law(3000)));
    EXPECT_EQ(Bits(nozzle.Call(16384.0)), Bits(Law(4000)));
}

TEST(NozzleNeedleValue, LooksUpTheThrottleOnceAndIgnoresItsSourceAndArgument)
{
    NozzleNeedle nozzle;
    Module& mod = nozzle.mod();
    for (int i = 0; i < 5; ++i) nozzle.Call(8192.0);   // the line now holds 8192 throughout
    const uint64_t expected = Bits(50.0 / 9.0 * 3.0);

    mod.variables().setDouble(kThrottle, 8192.0);
    for (double sourceValue : {0.0, 16384.0, -1e9, std::nan("")}) {
        mod.variables().setDouble(1, sourceValue);
        mod.clearServiceLog();
        EXPECT_EQ(Ok(mod.callElementCallback(nozzle.needle())).st0Bits, expected) << "token 1 at " << sourceValue;
        ASSERT_EQ(mod.serviceLog().size(), 1u);
        EXPECT_EQ(mod.serviceLog()[0].offset, service::LookupVariable);
        EXPECT_EQ(Ok(mod.variable(mod.serviceLog()[0].args.at(0))).token, kThrottle);
    }
    for (uint32_t argument : {0u, 0xFFFFFFFFu, nozzle.needle().address}) {
        const std::array<uint32_t, 1> args = {argument};
        const CallResult r = Ok(mod.callFunction(nozzle.needle().callback, args, ReturnKind::Double));
        EXPECT_EQ(r.st0Bits, expected) << "argument 0x" << std::hex << argument;
    }
}

// A live panel calls the needle many times a second for hours: the log of the services it
// called keeps the most recent calls, a bounded number of them.
TEST(NozzleNeedleValue, ServiceLogKeepsTheMostRecentCallsOnly)
{
    NozzleNeedle nozzle;
    Module& mod = nozzle.mod();
    for (size_t i = 0; i < Module::kServiceLogLength + 10; ++i) nozzle.Call(8192.0 + static_cast<double>(i % 2));
    ASSERT_EQ(mod.serviceLog().size(), Module::kServiceLogLength);
    EXPECT_EQ(mod.serviceLog().back().offset, service::LookupVariable);
    mod.clearServiceLog();
    nozzle.Call(8192.0);
    EXPECT_EQ(mod.serviceLog().size(), 1u);
}

}  // namespace
}  // namespace modtest
