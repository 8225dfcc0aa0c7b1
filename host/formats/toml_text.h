#pragma once
// A TOML value as written in the file, for one-line error messages: 1e-09, "fast", [1, 2].

#include "gaugebench/result.h"

#include <toml++/toml.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <string_view>

namespace gaugebench {

inline std::string shown(const toml::node& node)
{
    std::ostringstream s;
    if (auto str = node.value<std::string>(); str && node.is_string()) {
        // Quoted and escaped as TOML writes a basic string, so that it stays on one line.
        s << '"';
        for (unsigned char c : *str) {
            if (c == '"' || c == '\\')
                s << '\\' << c;
            else if (c == '\n')
                s << "\\n";
            else if (c == '\t')
                s << "\\t";
            else if (c < 0x20 || c == 0x7F) {
                char esc[8];
                std::snprintf(esc, sizeof esc, "\\u%04X", c);
                s << esc;
            } else
                s << c;
        }
        s << '"';
    } else {
        node.visit([&](const auto& v) { s << v; });
    }
    std::string text = s.str();
    if (text.size() > 40)
        text = text.substr(0, 37) + "...";
    for (char& c : text)   // an array or table printed over several lines
        if (c == '\n' || c == '\r')
            c = ' ';
    return text;
}

// TEXT parsed as TOML, or the parser's complaint as one line "NAME:LINE: what" (a usage error:
// the file is the user's). SOURCE is the path toml++ keeps in its nodes' source regions.
inline Result<toml::table> parseToml(std::string_view text, const std::string& source, const std::string& name)
{
    try {
        return toml::parse(text, source);
    } catch (const toml::parse_error& e) {
        std::ostringstream s;
        s << name << ':' << e.source().begin.line << ": " << e.description();
        return makeError(ErrorKind::Usage, s.str());
    }
}

}  // namespace gaugebench
