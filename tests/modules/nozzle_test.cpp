// The nozzle needle: the throttle-to-nozzle law, the five-update delay line that holds it
// back, and what the callback ignores.
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <set>

#include "ModuleTesting.h"
#include "gaugebench/boundary.h"
#include "gaugebench/debug_hooks.h"

namespace modtest {
namespace {

// Token of the variable the callback looks up by itself; the needle record's own source names
// token 1 instead.
constexpr uint32_t kThrottle = 135;

// Each instance loads its own module, so its delay line starts empty. A test about history keeps
// one instance across calls; a test about the law alone takes a new one per reading.
class NozzleNeedle {
public:
    // mod_ must stay declared above needle_, because needle_ is initialised through it. Element 1
    // is the needle; element 0 is the background.
    NozzleNeedle() : mod_(Load(kNozzle)), needle_(Element(Ok(mod_->gauge(kNozzleGauge)), 1)) {}

    // One needle update with the host's throttle at `reading`; the callback's result bits.
    uint64_t Call(uint64_t readingBits)
    {
        // The reading travels as raw bits so that a signalling NaN or a minus zero reaches the
        // callback unaltered.
        mod_->variables().setRaw(kThrottle, RawBytes(readingBits));
        return Ok(mod_->callElementCallback(needle_)).st0Bits;
    }
    // Pass a double literal here: an int argument would be ambiguous between the two overloads.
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

// Both sides are held as bits, since comparing doubles would take -0.0 for 0.0 and find a NaN
// unequal to itself.
struct LawCase {
    uint64_t reading;
    uint64_t expected;
};
LawCase Row(double reading, double expected) { return {Bits(reading), Bits(expected)}; }

TEST(NozzlePositionFromThrottle, FollowsTheTwoSegmentLawBitForBit)
{
    // Percent is reading * 100 / 16384. Up to 90 the result is percent / 9 * 3, so 4096 gives 25
    // and then 8.33; above 90 it is (percent - 90) * 7 + 30, so 16383 gives about 99.957.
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
    // Both formulas give 30 at 90 percent. The tolerances follow the slopes: 0.001 of throttle
    // moves the result by about 0.000002 below the joint and 0.000043 above it.
    EXPECT_NEAR(Law(16384.0 * 0.9), 30.0, 1e-9);
    EXPECT_NEAR(Law(16384.0 * 0.9 - 0.001), 30.0, 1e-5);
    EXPECT_NEAR(Law(16384.0 * 0.9 + 0.001), 30.0, 1e-4);
    EXPECT_NEAR(Law(16384.0 * 0.95), 65.0, 1e-9);
    EXPECT_NEAR(Law(16384.0 * 0.75), 25.0, 1e-9);
}

TEST(NozzleDelayLine, ShowsTheCurrentReadingUntilFullThenTheOneFiveCallsEarlier)
{
    std::vector<double> readings;
    // The readings run from 1300 to 15600, all under the limit of 16384, so each has its own law
    // value and a wrong delay cannot match by chance.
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
    // The step comes with call 11, so call 16 is the first to show it.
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
    // Seven calls leave readings 3000 to 7000 waiting. Had close or open emptied the line, call 8
    // would show 100 for the current 16384.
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
        // Clearing the log first makes the size check below count this callback's services alone.
        mod.clearServiceLog();
        EXPECT_EQ(Ok(mod.callElementCallback(nozzle.needle())).st0Bits, expected) << "token 1 at " << sourceValue;
        ASSERT_EQ(mod.serviceLog().size(), 1u);
        EXPECT_EQ(mod.serviceLog()[0].offset, service::LookupVariable);
        EXPECT_EQ(Ok(mod.variable(mod.serviceLog()[0].args.at(0))).token, kThrottle);
    }
    // Null, an impossible address and the real element must all give the same result. Each call
    // also feeds in another 8192, which keeps the line uniform.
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

// The needle as the module computes it in 64-bit floats throughout (every operation of the
// law rounded to a double, the line moving readings bit for bit), written out here: the
// module's own common step runs on the x87 and must give the same bits on every input.
class ReferenceNozzle {
public:
    static uint64_t Law(uint64_t readingBits)
    {
        volatile double throttle = FromBits(readingBits);   // each step below rounds to a double
        volatile double percent = throttle * 100.0;
        percent = percent / 16384.0;
        volatile double position;
        if (percent >= 90.0) {
            position = percent - 90.0;
            position = position * 7.0;
            position = position + 30.0;
        } else {
            position = percent / 9.0;
            position = position * 3.0;
        }
        if (!(position >= 0.0)) position = 0.0;
        return Bits(position < 100.0 ? position : 100.0);
    }

    uint64_t Step(uint64_t readingBits)
    {
        const uint64_t shown = filled_ ? slots_[next_] : readingBits;
        slots_[next_] = readingBits;
        if (++next_ == 5) {
            next_ = 0;
            filled_ = 1;
        }
        return Law(shown);
    }

    // The line's 48 bytes as the module lays them out: five slots, the index, the flag.
    std::vector<uint8_t> Bytes() const
    {
        std::vector<uint8_t> bytes(48);
        std::memcpy(bytes.data(), slots_, 40);
        std::memcpy(bytes.data() + 40, &next_, 4);
        std::memcpy(bytes.data() + 44, &filled_, 4);
        return bytes;
    }

private:
    uint64_t slots_[5] = {};
    int32_t next_ = 0, filled_ = 0;
};

// Where the loaded module keeps NozzleDelayLine, from its debug file.
uint32_t DelayLineAddress(const Module& mod)
{
    std::ifstream in(kNozzle, std::ios::binary);
    const std::vector<uint8_t> image{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (!mod.symbols()) throw std::runtime_error("the nozzle module has no debug file");
    for (const DataSymbol& d : dataSymbols(*mod.symbols(), image.data(), image.size()))
        if (d.name == "nozzle::NozzleDelayLine")
            return d.address - mod.preferredImageBase() + mod.imageBase();
    throw std::runtime_error("the nozzle module's debug file names no NozzleDelayLine");
}

// ST0 as NozzleNeedleValue leaves it for the host, all 80 bits: a debugger attached to the
// module's machine stops at each `ret 4` of the function, where the result is final, and
// reads it there (the host's own reading of a result rounds it to a double).
class ReturnedExtended : public DebugHooks {
public:
    explicit ReturnedExtended(Module& mod)
    {
        const ModuleSymbols* symbols = mod.symbols();
        if (!symbols) throw std::runtime_error("the nozzle module has no debug file");
        const uint32_t shift = mod.imageBase() - mod.preferredImageBase();
        for (const FunctionSymbol& f : symbols->functions()) {
            if (f.name != "NozzleNeedleValue") continue;
            const std::vector<uint8_t> code = Ok(mod.readBytes(f.low + shift, f.high - f.low));
            for (size_t i = 0; i + 3 <= code.size(); ++i)
                if (code[i] == 0xC2 && code[i + 1] == 0x04 && code[i + 2] == 0x00) returns_.insert(f.low + shift + uint32_t(i));
        }
        if (returns_.empty()) throw std::runtime_error("no ret 4 found in NozzleNeedleValue");
    }
    std::array<uint8_t, 10> last{};   // ST0 at the last return
    size_t returns = 0;               // returns seen

    bool breakpointAt(uint32_t address) const override { return returns_.count(address) != 0; }
    bool watched(uint32_t, uint32_t, bool) const override { return false; }
    bool watchedHostWrite(uint32_t, uint32_t) override { return false; }
    DebugResume stopped(const DebugStop& stop, Machine& machine) override
    {
        if (stop.event == DebugEvent::Breakpoint) {
            std::memcpy(last.data(), machine.debugRegisters().st[0], 10);
            ++returns;
        }
        return DebugResume::Continue;
    }
    void released(Machine&) override {}

private:
    std::set<uint32_t> returns_;
};

// A double as `fld qword` puts it on the x87: the same value, 80 bits wide.
std::array<uint8_t, 10> Extended(uint64_t bits)
{
    static_assert(std::numeric_limits<long double>::digits == 64, "the host's long double is the x87's");
    const long double wide = FromBits(bits);
    std::array<uint8_t, 10> bytes{};
    std::memcpy(bytes.data(), &wide, 10);
    return bytes;
}

// `count` readings on each side of `centre`, one unit in the last place apart, through zero
// into the other sign where the walk reaches it.
void AddNeighbours(std::vector<uint64_t>& readings, double centre, int count)
{
    uint64_t up = Bits(centre), down = Bits(centre);
    readings.push_back(up);
    for (int i = 0; i < count; ++i) {
        up = Bits(std::nextafter(FromBits(up), INFINITY));
        down = Bits(std::nextafter(FromBits(down), -INFINITY));
        readings.push_back(up);
        readings.push_back(down);
    }
}

// The readings whose law the module must give bit for bit: 64 units in the last place
// around every edge the law or its common step has (zero, the smallest normal, the common
// step's range 2^-1000 to 14745, 90 percent, 100 percent, the largest double), every power
// of two and its 1.5 and its nearest neighbours in both signs (subnormals included), NaNs
// of both signs and kinds with assorted payloads, and the infinities.
std::vector<uint64_t> EdgeReadings()
{
    std::vector<uint64_t> readings;
    const double edges[] = {0.0, 0x1p-1022, 0x1p-1000, 14745.0, 16384.0 * 0.9, 14745.6, 16384.0,
                            std::numeric_limits<double>::max()};
    for (double e : edges) {
        AddNeighbours(readings, e, 64);
        AddNeighbours(readings, -e, 64);
    }
    for (int exponent = -1074; exponent <= 1023; ++exponent)
        for (double m : {1.0, 1.5}) {
            const double v = std::ldexp(m, exponent);
            if (std::isinf(v)) continue;
            for (double x : {v, std::nextafter(v, 0.0), std::nextafter(v, INFINITY)}) {
                readings.push_back(Bits(x));
                readings.push_back(Bits(-x));
            }
        }
    for (uint64_t payload : {1ull, 2ull, 0x12345ull, 0x7FFFFFFFFFFFFull, 0x8000000000000ull, 0x8000000000001ull,
                             0xFFFFFFFFFFFFFull, 0xDEADBEEFCAFEull})
        for (uint64_t sign : {0ull, 1ull << 63}) readings.push_back(sign | 0x7FF0000000000000ull | payload);
    readings.push_back(kPlusInfinity);
    readings.push_back(kMinusInfinity);
    return readings;
}

// Every edge reading goes through the line of one module, so each is shown five updates
// after it went in, from a slot at every index in turn; ST0's 80 bits and the line's bytes
// match at each step.
TEST(NozzleNeedleValue, GivesTheBitsOfTheLawInDoublesOnEveryEdgeReading)
{
    NozzleNeedle nozzle;
    const uint32_t line = DelayLineAddress(nozzle.mod());
    const auto returned = std::make_shared<ReturnedExtended>(nozzle.mod());
    nozzle.mod().boundary().machine().attachDebugger(returned);
    ReferenceNozzle reference;
    const std::vector<uint64_t> readings = EdgeReadings();
    size_t mismatches = 0;
    for (size_t step = 0; step < readings.size() + 5; ++step) {
        const uint64_t reading = readings[step % readings.size()];
        const uint64_t shown = step < 5 ? reading : readings[(step - 5) % readings.size()];
        const uint64_t expected = reference.Step(reading);
        const uint64_t got = nozzle.Call(reading);
        const std::string at = "step " + std::to_string(step + 1) + ", showing " + Describe(shown);
        if (got != expected && ++mismatches <= 10)
            ADD_FAILURE() << at << ": gave " << Describe(got) << ", expected " << Describe(expected);
        if (returned->last != Extended(expected) && ++mismatches <= 10)
            ADD_FAILURE() << at << ": ST0 is not the double " << Describe(expected) << " exactly";
        if (Ok(nozzle.mod().readBytes(line, 48)) != reference.Bytes() && ++mismatches <= 10)
            ADD_FAILURE() << at << ": the delay line's bytes differ";
    }
    EXPECT_EQ(mismatches, 0u) << "of " << readings.size() + 5 << " steps";
    EXPECT_EQ(returned->returns, readings.size() + 5) << "ST0 read at every return";
}

// From a freshly loaded module (the line empty): sequences that mix readings the common step
// takes with every other kind, across the first fill and several wraps of the index.
TEST(NozzleNeedleValue, GivesTheBitsOfTheLawInDoublesFromAFreshLoad)
{
    const std::vector<uint64_t> kinds = {
        Bits(8192.0), Bits(0.0), kMinusZero, Bits(14744.99), Bits(14745.0), Bits(16000.0), Bits(16384.0),
        Bits(1e6), Bits(-5.0), Bits(0x1p-1000), Bits(0x1p-1001), Bits(4.9e-324), kQuietNaN, kSignallingNaN,
        0xFFF0000000000123ull, kPlusInfinity, kMinusInfinity, Bits(1.0), Bits(12288.0),
    };
    uint32_t seed = 12345;
    for (int sequence = 0; sequence < 40; ++sequence) {
        NozzleNeedle nozzle;
        const uint32_t line = DelayLineAddress(nozzle.mod());
        const auto returned = std::make_shared<ReturnedExtended>(nozzle.mod());
        nozzle.mod().boundary().machine().attachDebugger(returned);
        ReferenceNozzle reference;
        for (int call = 1; call <= 17; ++call) {
            seed = seed * 1103515245u + 12345u;
            // The first sequences hold one kind throughout; the rest draw at random.
            const uint64_t reading = kinds[sequence < static_cast<int>(kinds.size()) ? sequence : (seed >> 16) % kinds.size()];
            const uint64_t expected = reference.Step(reading);
            ASSERT_EQ(nozzle.Call(reading), expected) << "sequence " << sequence << ", call " << call << ", reading "
                                                      << Describe(reading);
            ASSERT_EQ(returned->last, Extended(expected)) << "sequence " << sequence << ", call " << call
                                                          << ": ST0 is not the double exactly";
            ASSERT_EQ(Ok(nozzle.mod().readBytes(line, 48)), reference.Bytes())
                << "sequence " << sequence << ", call " << call << ": the delay line's bytes differ";
        }
    }
}

}  // namespace
}  // namespace modtest
