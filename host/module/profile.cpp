/*
 * Holds the host's built-in table of variables and answers lookups by token, name, key event and
 * help id with linear searches through a profile's lists. The add overloads replace what has the
 * same key, so later descriptions win. Lookups that return a pointer lead into those lists, and a
 * later add may move or overwrite what they point at.
 */
#include "gaugebench/profile.h"

#include <algorithm>
#include <cctype>

namespace gaugebench {
namespace {

// The host's own variables, which any module may read. What a module adds (the answers to
// its key events, the tooltips of its help ids, variables of its own) is in its variables
// file, the shipped modules' as every other's.
HostProfile makeBuiltIn()
{
    HostProfile p;
    p.tokens = {
        {.token = 61, .name = "airspeed", .label = "Airspeed (kt)", .min = 0, .max = 750, .step = 1},
        {.token = 626, .name = "engine-speed", .label = "Engine speed (%)", .min = 0, .max = 150, .step = 0.5},
        {.token = 351, .name = "g-load", .label = "G-load source", .min = 0, .max = 9000, .step = 10},
        {.token = 632, .name = "afterburner", .label = "Afterburner lamp", .min = 0, .max = 2, .step = 1},
        {.token = 307, .name = "fuel-selector", .label = "Fuel selector position", .min = 0, .max = 9, .step = 1,
         .integer = true},
        {.token = 135, .name = "throttle", .label = "Throttle (0 to 16384)", .min = 0, .max = 16384, .step = 64},
    };
    return p;
}

}  // namespace

// Fuel_Selector and "fuel selector" both become fuel-selector. Runs of separators are not merged,
// so two spaces give two hyphens. The cast to unsigned char is needed because tolower is undefined
// for negative values.
std::string normaliseTokenName(std::string_view name)
{
    std::string out;
    out.reserve(name.size());
    for (char c : name)
        out += (c == '_' || c == ' ') ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Built on the first call and shared from then on; a caller that wants to add entries needs a
// copy.
const HostProfile& HostProfile::builtIn()
{
    static const HostProfile p = makeBuiltIn();
    return p;
}

const TokenProfile* HostProfile::token(uint32_t token) const
{
    auto it = std::find_if(tokens.begin(), tokens.end(), [&](const TokenProfile& t) { return t.token == token; });
    return it == tokens.end() ? nullptr : &*it;
}

// Both sides are normalised, so entries whose names did not pass through add are found too.
const TokenProfile* HostProfile::tokenNamed(std::string_view name) const
{
    const std::string n = normaliseTokenName(name);
    auto it = std::find_if(tokens.begin(), tokens.end(), [&](const TokenProfile& t) { return normaliseTokenName(t.name) == n; });
    return it == tokens.end() ? nullptr : &*it;
}

// A token the profile does not know counts as not integer.
bool HostProfile::isInteger(uint32_t t) const
{
    const TokenProfile* p = token(t);
    return p && p->integer;
}

// Event and value must both match; null means the profile has no answer for that pair.
const KeyEventAnswer* HostProfile::answer(uint32_t eventId, uint32_t value) const
{
    auto it = std::find_if(keyEvents.begin(), keyEvents.end(),
                           [&](const KeyEventAnswer& a) { return a.eventId == eventId && a.value == value; });
    return it == keyEvents.end() ? nullptr : &*it;
}

// Id 0 and an id without a text both give an empty string.
std::string HostProfile::helpText(uint32_t helpId) const
{
    if (helpId == 0) return "";
    auto it = std::find_if(helpTexts.begin(), helpTexts.end(), [&](const HelpText& h) { return h.helpId == helpId; });
    return it == helpTexts.end() ? "" : it->text;
}

void HostProfile::add(TokenProfile entry)
{
    // A name names one token; a token keeps its place in the table when it is described again.
    entry.name = normaliseTokenName(entry.name);
    // Adding token 900 as Airspeed drops token 61, which held that name. The entry's own token is
    // spared here so that it can be overwritten in place below.
    std::erase_if(tokens, [&](const TokenProfile& t) { return t.token != entry.token && t.name == entry.name; });
    auto same = std::find_if(tokens.begin(), tokens.end(), [&](const TokenProfile& t) { return t.token == entry.token; });
    if (same != tokens.end()) *same = std::move(entry);
    else tokens.push_back(std::move(entry));
}

void HostProfile::add(KeyEventAnswer entry)
{
    // The value is part of the key, so answers to the same event with other values stay. A
    // replaced answer moves to the end.
    std::erase_if(keyEvents, [&](const KeyEventAnswer& a) { return a.eventId == entry.eventId && a.value == entry.value; });
    keyEvents.push_back(std::move(entry));
}

void HostProfile::add(HelpText entry)
{
    std::erase_if(helpTexts, [&](const HelpText& h) { return h.helpId == entry.helpId; });
    helpTexts.push_back(std::move(entry));
}

}  // namespace gaugebench
