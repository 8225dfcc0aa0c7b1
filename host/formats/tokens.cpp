/*
 * Translates between token numbers and their names, and checks values against a token's kind,
 * using a host profile that starts from the built-in one. Text from outside becomes a number
 * through parse(); info() and describe() go the other way and still answer for numbers the profile
 * lacks.
 */
#include "gaugebench/tokens.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace gaugebench {

TokenNames::TokenNames() : profile_(HostProfile::builtIn()) {}

void TokenNames::add(TokenInfo info) { profile_.add(std::move(info)); }

std::optional<uint32_t> TokenNames::parse(std::string_view text) const
{
    if (text.empty())
        return std::nullopt;
    // A leading digit commits to the number form: "12abc" and 4294967296 are refused, not looked
    // up as names. A number need not be in the profile.
    if (std::isdigit(static_cast<unsigned char>(text.front()))) {
        uint32_t value = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (ec != std::errc{} || end != text.data() + text.size())
            return std::nullopt;
        return value;
    }
    if (const TokenProfile* t = profile_.tokenNamed(text))
        return t->token;
    return std::nullopt;
}

TokenInfo TokenNames::info(uint32_t token) const
{
    if (const TokenProfile* t = profile_.token(token))
        return *t;
    const std::string number = std::to_string(token);
    return {.token = token, .name = number, .label = "Token " + number, .min = 0, .max = 100, .step = 1};
}

std::vector<std::string> TokenNames::names() const
{
    std::vector<std::string> out;
    for (const auto& t : profile_.tokens) out.push_back(t.name);
    return out;
}

std::string TokenNames::describe(uint32_t token) const
{
    if (const TokenProfile* t = profile_.token(token))
        return t->name + " (" + std::to_string(token) + ")";
    return "token " + std::to_string(token);
}

std::string numberName(double value)
{
    if (std::isnan(value))
        return "NaN";
    if (std::isinf(value))
        return value > 0 ? "infinity" : "-infinity";
    char b[32];
    // Seventeen significant digits are enough to read the same double back.
    std::snprintf(b, sizeof b, "%.17g", value);
    return b;
}

Result<void> checkValue(const TokenNames& names, uint32_t token, double value)
{
    // NaN and the infinities are deliberate test inputs for a 64-bit float token (a reading
    // that broke can be played again); an integer token holds none of them.
    if (names.profile().isInteger(token) &&
        (!std::isfinite(value) || value < 0 || value > 4294967295.0 || value != std::floor(value)))
        return makeError(ErrorKind::Usage, names.describe(token) + " takes a whole number from 0 to 4294967295");
    return {};
}

}  // namespace gaugebench
