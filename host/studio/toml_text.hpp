#pragma once
// A TOML value as written in the file, for one-line error messages: 1e-09, "fast", [1, 2].

#include <toml++/toml.h>

#include <sstream>
#include <string>

namespace studio {

inline std::string shown(const toml::node& node)
{
    std::ostringstream s;
    node.visit([&](const auto& v) { s << v; });
    std::string text = s.str();
    if (text.size() > 40)
        text = text.substr(0, 37) + "...";
    for (char& c : text)
        if (c == '\n' || c == '\r')
            c = ' ';
    return text;
}

}  // namespace studio
