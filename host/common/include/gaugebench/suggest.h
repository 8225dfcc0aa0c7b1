#pragma once
// "did you mean ...": the closest of the names a place takes to a name that was mistyped.

#include <string>
#include <string_view>
#include <vector>

namespace gaugebench {

// The known name closest to `typed` (case and '_'/'-' ignored) within a few edits, or "".
std::string closestName(std::string_view typed, const std::vector<std::string>& known);

// "; did you mean 'airspeed'?" for the closest name, or "" when none is close.
std::string didYouMean(std::string_view typed, const std::vector<std::string>& known);

}  // namespace gaugebench
