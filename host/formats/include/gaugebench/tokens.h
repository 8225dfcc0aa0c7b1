#pragma once
// Readable names for host variables: the tokens of the host profile (HostProfile::builtIn(),
// the host's own; `gaugebench help variables` lists them). Any token number stays usable
// wherever a name is accepted; a module's variables file and a panel file may add names and
// whole profile entries of their own.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gaugebench/profile.h"
#include "gaugebench/result.h"

namespace gaugebench {

using TokenInfo = TokenProfile;

class TokenNames {
public:
    TokenNames();   // starts with the built-in host profile

    // Adds or renames an entry (panel files may name tokens of their own).
    void add(TokenInfo info);

    // A decimal number (0 to 2^32-1) or a known name; nullopt for anything else.
    std::optional<uint32_t> parse(std::string_view text) const;

    // The entry for a token: the known one, or a plain entry named by its number.
    TokenInfo info(uint32_t token) const;

    // "airspeed (61)" or "token 4711".
    std::string describe(uint32_t token) const;

    const std::vector<TokenInfo>& entries() const { return profile_.tokens; }

    // Every name, in the profile's order (for "did you mean" and the completion).
    std::vector<std::string> names() const;

    // The whole host profile these names belong to: what modules loaded for the panel use.
    HostProfile& profile() { return profile_; }
    const HostProfile& profile() const { return profile_; }

private:
    HostProfile profile_;
};

// A number as messages name it: "NaN", "infinity", "-infinity", or its digits.
std::string numberName(double value);

// A value the host can hold for `token`: any number for a 64-bit float token (NaN and the
// infinities included, as deliberate test inputs), and for an integer token a whole number
// from 0 to 4294967295 (a fraction is refused, never truncated).
Result<void> checkValue(const TokenNames& names, uint32_t token, double value);

}  // namespace gaugebench
