/*
 * Maps between token numbers and readable names, starting from a built-in table that each
 * TokenNames copies and may then extend. Names being added or looked up are first normalised to
 * the spelling the table uses, so the comparison itself is a plain string match. Lookups by number
 * walk the entries in order and fall back on the bare number when a token is unknown, so an
 * unlisted token still works.
 */
#include "tokens.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace gaugebench::commands {

namespace {

const TokenInfo kTokens[] = {
    {61,  "airspeed",      "Airspeed (kt)",            0, 750,   1},
    {626, "engine-speed",  "Engine speed (%)",         0, 150,   0.5},
    {351, "g-load",        "G-load source",            0, 9000,  10},
    {632, "afterburner",   "Afterburner lamp",         0, 2,     1},
    {307, "fuel-selector", "Fuel selector position",   0, 9,     1},
    {135, "throttle",      "Throttle (0 to 16384)",    0, 16384, 64},
    {1,   "nozzle-source", "Nozzle needle source",     0, 100,   1},
};

}  // namespace

std::span<const TokenInfo> knownTokens() { return kTokens; }

std::string normaliseTokenName(std::string_view name)
{
    std::string out;
    out.reserve(name.size());
    for (char c : name) {
        if (c == '_' || c == ' ')
            out += '-';
        else
            out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

TokenNames::TokenNames() : entries_(std::begin(kTokens), std::end(kTokens)) {}

void TokenNames::add(TokenInfo info)
{
    info.name = normaliseTokenName(info.name);
    // Entries with the new name go first, then an entry with the same token is replaced in place,
    // so neither is left twice. Adding 'airspeed' for token 700 drops the entry of token 61 and
    // appends a new one.
    std::erase_if(entries_, [&](const TokenInfo& e) { return e.name == info.name; });
    auto same = std::find_if(entries_.begin(), entries_.end(),
                             [&](const TokenInfo& e) { return e.token == info.token; });
    if (same != entries_.end())
        *same = std::move(info);
    else
        entries_.push_back(std::move(info));
}

std::optional<uint32_t> TokenNames::parse(std::string_view text) const
{
    if (text.empty())
        return std::nullopt;
    // A leading digit decides that the text is a number: '12abc' is refused and never tried as a
    // name.
    if (std::isdigit(static_cast<unsigned char>(text.front()))) {
        uint32_t value = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (ec != std::errc{} || end != text.data() + text.size())
            return std::nullopt;
        return value;
    }
    const std::string wanted = normaliseTokenName(text);
    for (const auto& e : entries_)
        if (e.name == wanted)
            return e.token;
    return std::nullopt;
}

TokenInfo TokenNames::info(uint32_t token) const
{
    for (const auto& e : entries_)
        if (e.token == token)
            return e;
    const std::string number = std::to_string(token);
    return {token, number, "Token " + number, 0, 100, 1};
}

std::string TokenNames::describe(uint32_t token) const
{
    for (const auto& e : entries_)
        if (e.token == token)
            return e.name + " (" + std::to_string(token) + ")";
    return "token " + std::to_string(token);
}

}  // namespace gaugebench::commands
