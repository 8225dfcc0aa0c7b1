#include "gaugebench/tokens.h"

#include <cctype>
#include <charconv>
#include <cmath>

namespace gaugebench::commands {

TokenNames::TokenNames() : profile_(HostProfile::builtIn()) {}

void TokenNames::add(TokenInfo info) { profile_.add(std::move(info)); }

std::optional<uint32_t> TokenNames::parse(std::string_view text) const
{
    if (text.empty())
        return std::nullopt;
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

std::string TokenNames::describe(uint32_t token) const
{
    if (const TokenProfile* t = profile_.token(token))
        return t->name + " (" + std::to_string(token) + ")";
    return "token " + std::to_string(token);
}

Result<void> checkValue(const TokenNames& names, uint32_t token, double value)
{
    if (!std::isfinite(value))
        return makeError(ErrorKind::Usage, "value for " + names.describe(token) + " must be a finite number");
    if (names.profile().isInteger(token) && (value < 0 || value > 4294967295.0 || value != std::floor(value)))
        return makeError(ErrorKind::Usage, names.describe(token) + " takes a whole number from 0 to 4294967295");
    return {};
}

}  // namespace gaugebench::commands
