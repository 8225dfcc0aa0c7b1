// Text that comes from outside the bench (a module's gauge names and strings, a file name, a
// request) made safe for where it is shown. One helper for every report and terminal line.
#pragma once

#include <string>
#include <string_view>

namespace gaugebench {

// Valid UTF-8 without control characters: every byte that is not part of a valid UTF-8
// sequence, every C0 and C1 control character, DEL, U+FFFE and U+FFFF becomes a visible escape, "\xNN"
// (one per byte). Printable text, other scripts included, is left as it is.
std::string printable(std::string_view text);

// printable(text) with &, <, >, " and ' as entities: valid in XML 1.0 text and attributes.
std::string xmlText(std::string_view text);

}  // namespace gaugebench
