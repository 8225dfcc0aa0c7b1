#include "gaugebench/suggest.h"

#include <algorithm>
#include <cctype>

namespace gaugebench {

namespace {

std::string folded(std::string_view text)
{
    std::string out;
    for (char c : text)
        out += c == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Edits (insert, delete, replace, swap of neighbours) between two names.
size_t distance(const std::string& a, const std::string& b)
{
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i)
        for (size_t j = 1; j <= b.size(); ++j) {
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] != b[j - 1])});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[a.size()][b.size()];
}

}  // namespace

std::string closestName(std::string_view typed, const std::vector<std::string>& known)
{
    const std::string t = folded(typed);
    if (t.empty() || t.size() > 256)
        return "";
    std::string best;
    size_t bestDistance = 0;
    for (const auto& name : known) {
        const std::string k = folded(name);
        if (k.size() > 256)
            continue;
        // A close spelling: at most a third of the longer name changed (and at least one
        // edit allowed), or the typed text the start of exactly this name.
        const size_t allowed = std::max<size_t>(1, std::max(t.size(), k.size()) / 3);
        size_t dist = distance(t, k);
        if (dist > allowed && !(t.size() >= 3 && k.rfind(t, 0) == 0))
            continue;
        if (k.rfind(t, 0) == 0)
            dist = std::min(dist, size_t{1});
        if (best.empty() || dist < bestDistance)
            best = name, bestDistance = dist;
    }
    return best;
}

std::string didYouMean(std::string_view typed, const std::vector<std::string>& known)
{
    const std::string best = closestName(typed, known);
    return best.empty() ? "" : "; did you mean '" + best + "'?";
}

}  // namespace gaugebench
