#pragma once
// Readable names for the host variables that the shipped gauges follow. Any token number
// stays usable wherever a name is accepted; a panel file may add names of its own.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace gaugebench::commands {

struct TokenInfo {
    uint32_t token;
    std::string name;    // the name typed on the command line and in panel files
    std::string label;   // the text beside the control on the page
    double min;          // range offered by the page's slider
    double max;
    double step;
};

// The bench's own table: airspeed 61, engine-speed 626, g-load 351, afterburner 632,
// fuel-selector 307, throttle 135, nozzle-source 1.
std::span<const TokenInfo> knownTokens();

// Names are compared ignoring case, with '_' and ' ' taken as '-': "G_Load" is "g-load".
std::string normaliseTokenName(std::string_view name);

class TokenNames {
public:
    TokenNames();   // starts with knownTokens()

    // Adds or renames an entry (panel files may name tokens of their own).
    void add(TokenInfo info);

    // A decimal number (0 to 2^32-1) or a known name; nullopt for anything else.
    std::optional<uint32_t> parse(std::string_view text) const;

    // The entry for a token: the known one, or a plain entry named by its number.
    TokenInfo info(uint32_t token) const;

    // "airspeed (61)" or "token 4711".
    std::string describe(uint32_t token) const;

    const std::vector<TokenInfo>& entries() const { return entries_; }

private:
    std::vector<TokenInfo> entries_;
};

}  // namespace gaugebench::commands
