// Shared helpers for the module tests: every test loads the built .gau files into
// gaugebench and looks at them from the host's side.
#pragma once

#include <bit>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "gaugebench/bench.h"
#include "gaugebench/panel_file.h"

namespace modtest {

using namespace gaugebench;

inline const std::string kLorvic = GAU_DIR "/lorvic.gau";
inline const std::string kNozzle = GAU_DIR "/QVX_ZK8.nozzle.1.gau";
inline constexpr const char* kNozzleGauge = "QVX_ZK8.nozzle.1";

// The value of a Result, or a test failure carrying the host's one-line message.
template <typename T>
T Ok(Result<T> result)
{
    if (!result) throw std::runtime_error(result.error().message);
    return std::move(result).value();
}

inline void Ok(Result<void> result)
{
    if (!result) throw std::runtime_error(result.error().message);
}

// The module's host profile as every command takes it: the host's own variables, then the
// module's variables file beside it (the shipped modules' key-event answers and tooltips).
inline std::shared_ptr<const HostProfile> ProfileOf(const std::string& path)
{
    TokenNames names;
    if (const auto file = variablesFileOf(path)) Ok(loadVariablesFile(*file, names));
    return std::make_shared<const HostProfile>(names.profile());
}

// The module, loaded with its own profile unless the options name one.
inline std::unique_ptr<Module> Load(const std::string& path, LoadOptions options = {})
{
    if (!options.profile) options.profile = ProfileOf(path);
    return Ok(Module::load(path, options));
}

inline uint64_t Bits(double value) { return std::bit_cast<uint64_t>(value); }
inline double FromBits(uint64_t bits) { return std::bit_cast<double>(bits); }

inline constexpr uint64_t kQuietNaN = 0x7FF8000000000000ull;
inline constexpr uint64_t kNegativeQuietNaN = 0xFFF8000000000000ull;
inline constexpr uint64_t kSignallingNaN = 0x7FF0000000000001ull;
inline constexpr uint64_t kPlusInfinity = 0x7FF0000000000000ull;
inline constexpr uint64_t kMinusInfinity = 0xFFF0000000000000ull;
inline constexpr uint64_t kMinusZero = 0x8000000000000000ull;

inline std::array<uint8_t, 8> RawBytes(uint64_t bits)
{
    std::array<uint8_t, 8> bytes{};
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(bits >> (8 * i));
    return bytes;
}

// Shows a bit pattern as the double it holds and its hex, for failure messages.
inline std::string Describe(uint64_t bits)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.17g (0x%016llx)", FromBits(bits),
                  static_cast<unsigned long long>(bits));
    return text;
}

// The element of a gauge's tree: 0 the root (background), 1 its one child.
inline const ElementView& Element(const GaugeView& gauge, size_t index)
{
    if (gauge.elements.size() <= index) throw std::runtime_error("gauge " + gauge.name + " has no element " + std::to_string(index));
    return gauge.elements[index];
}

}  // namespace modtest
