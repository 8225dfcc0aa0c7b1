// What the host knows of the modules it runs, in one table: the variables they read (names,
// units, ranges, which are integers), its answers to their key events, and the texts of their
// help ids. The bench's built-in table holds the host's own variables only; each module's
// variables file (MODULE.variables.toml beside it, the shipped modules' too) and a panel file
// add entries of their own (see the README's panel keys).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gaugebench {

struct TokenProfile {
    uint32_t token = 0;
    std::string name;       // typed on the command line and in panel files: "airspeed"
    std::string label;      // shown beside the control on the page: "Airspeed (kt)"
    double min = 0;         // the range the page's control offers
    double max = 100;
    double step = 1;
    bool integer = false;   // the host keeps an unsigned 32-bit integer in the value's first four bytes
};

// The host's answer to TriggerKeyEvent(eventId, value): it sets a variable.
struct KeyEventAnswer {
    uint32_t eventId = 0;
    uint32_t value = 0;
    uint32_t token = 0;
    double setTo = 0;
    std::string meaning;    // "fuel selector to position 3"
};

struct HelpText {
    uint32_t helpId = 0;
    std::string text;
};

struct HostProfile {
    std::vector<TokenProfile> tokens;
    std::vector<KeyEventAnswer> keyEvents;
    std::vector<HelpText> helpTexts;

    // The host's own variables: no key-event answers and no help texts.
    static const HostProfile& builtIn();

    const TokenProfile* token(uint32_t token) const;
    // Names compare ignoring case, with '_' and ' ' taken as '-'.
    const TokenProfile* tokenNamed(std::string_view name) const;
    bool isInteger(uint32_t token) const;
    const KeyEventAnswer* answer(uint32_t eventId, uint32_t value) const;
    std::string helpText(uint32_t helpId) const;  // "" for 0 or an id without text

    // Adds an entry, or replaces the one with the same token, event and value, or help id.
    void add(TokenProfile entry);
    void add(KeyEventAnswer entry);
    void add(HelpText entry);
};

std::string normaliseTokenName(std::string_view name);

// How long the host runs updates when it lets gauges settle: until every needle stands at
// its target and no reading has changed for kQuietUpdates updates in a row (more than the
// nozzle's five-update delay line), or maxUpdates have run.
inline constexpr int kQuietUpdates = 6;

}  // namespace gaugebench
