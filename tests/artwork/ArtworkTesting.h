// Shared ground of the artwork tests: the bitmaps as the built modules ship them, read
// through gaugebench's PE reader, and small pixel helpers.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "gaugebench/pe.h"

namespace artwork_test {

enum class Gau { Lorvic, Nozzle };

inline std::filesystem::path ModulePath(Gau gau) {
    return std::filesystem::path(GAU_DIR) / (gau == Gau::Lorvic ? "lorvic.gau" : "QVX_ZK8.nozzle.1.gau");
}

inline const char* Name(Gau gau) { return gau == Gau::Lorvic ? "lorvic" : "nozzle"; }

// The module file, read once per test program.
inline const gaugebench::PeFile& ModuleFile(Gau gau) {
    static std::map<Gau, gaugebench::PeFile> files;
    auto it = files.find(gau);
    if (it == files.end()) {
        auto file = gaugebench::PeFile::load(ModulePath(gau));
        if (!file) throw std::runtime_error(file.error().message);
        it = files.emplace(gau, std::move(*file)).first;
    }
    return it->second;
}

// A bitmap resource as the module ships it, decoded.
inline const gaugebench::Bitmap& Shipped(Gau gau, uint32_t id) {
    static std::map<std::pair<Gau, uint32_t>, gaugebench::Bitmap> bitmaps;
    auto it = bitmaps.find({gau, id});
    if (it == bitmaps.end()) {
        auto bitmap = ModuleFile(gau).bitmap(id);
        if (!bitmap) throw std::runtime_error(bitmap.error().message);
        it = bitmaps.emplace(std::pair{gau, id}, std::move(*bitmap)).first;
    }
    return it->second;
}

// The committed resource file: resources/bitmaps/<module>/<hex id>.bmp.
inline std::filesystem::path CommittedPath(const std::filesystem::path& root, Gau gau, uint32_t id) {
    char name[16];
    std::snprintf(name, sizeof name, "%x.bmp", id);
    return root / Name(gau) / name;
}

inline std::vector<uint8_t> ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline constexpr uint32_t kPureBlack = 0x000000;

// 0xRRGGBB parts.
inline int Red(uint32_t c) { return (c >> 16) & 0xFF; }
inline int Green(uint32_t c) { return (c >> 8) & 0xFF; }
inline int Blue(uint32_t c) { return c & 0xFF; }
inline int Luma(uint32_t c) { return (299 * Red(c) + 587 * Green(c) + 114 * Blue(c)) / 1000; }

// Inclusive columns and rows.
struct Box {
    int left, top, right, bottom;
    bool contains(int x, int y) const { return x >= left && x <= right && y >= top && y <= bottom; }
    Box grown(int by) const { return {left - by, top - by, right + by, bottom + by}; }
    friend bool operator==(const Box&, const Box&) = default;
};

inline std::ostream& operator<<(std::ostream& os, const Box& b) {
    return os << "columns " << b.left << "-" << b.right << ", rows " << b.top << "-" << b.bottom;
}

// The smallest box holding every pixel of `colour` inside `within`.
inline Box InkBox(const gaugebench::Bitmap& bitmap, uint32_t colour, Box within) {
    Box ink{within.right + 1, within.bottom + 1, within.left - 1, within.top - 1};
    for (int y = std::max(0, within.top); y <= std::min(bitmap.height - 1, within.bottom); ++y)
        for (int x = std::max(0, within.left); x <= std::min(bitmap.width - 1, within.right); ++x)
            if (bitmap.rgb(x, y) == colour) {
                ink.left = std::min(ink.left, x);
                ink.top = std::min(ink.top, y);
                ink.right = std::max(ink.right, x);
                ink.bottom = std::max(ink.bottom, y);
            }
    return ink;
}

// A direction on a dial, degrees clockwise from 12 o'clock, and points along it.
struct Ray {
    double cx, cy, degrees;
    double x(double r) const { return cx + r * std::sin(degrees * M_PI / 180.0); }
    double y(double r) const { return cy - r * std::cos(degrees * M_PI / 180.0); }
    double along(double px, double py) const { return (px - cx) * std::sin(degrees * M_PI / 180.0) - (py - cy) * std::cos(degrees * M_PI / 180.0); }
    double across(double px, double py) const { return (px - cx) * std::cos(degrees * M_PI / 180.0) + (py - cy) * std::sin(degrees * M_PI / 180.0); }
};

// Radial strokes measured on pixels: a dial's marks and a drawn needle.
struct Point {
    double x, y;
};

inline double Wrap(double degrees) {
    while (degrees > 180) degrees -= 360;
    while (degrees <= -180) degrees += 360;
    return degrees;
}

inline double AngleOf(Point from, double x, double y) { return std::atan2(x - from.x, from.y - y) * 180.0 / M_PI; }

// A radial stroke found among pixels that pass `inked`, near `approxDegrees` from `centre`
// and between `inner` and `outer` pixels out: its mean direction and its outer end, the
// point on that direction as far out as its farthest pixel reaches.
struct Stroke {
    bool found = false;
    double degrees = 0;
    double reach = 0;
    Point end{};
};

template <class Inked>
Stroke MeasureStroke(int width, int height, Point centre, double approxDegrees, double inner, double outer, Inked inked) {
    double sum = 0;
    int n = 0;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const double r = std::hypot(x - centre.x, y - centre.y);
            if (r < inner || r > outer || !inked(x, y)) continue;
            const double d = Wrap(AngleOf(centre, x, y) - approxDegrees);
            if (std::abs(d) > 2.5) continue;
            sum += d;
            ++n;
        }
    Stroke s;
    if (n == 0) return s;
    s.found = true;
    s.degrees = approxDegrees + sum / n;
    const Ray axis{centre.x, centre.y, s.degrees};
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const double r = std::hypot(x - centre.x, y - centre.y);
            if (r < inner || r > outer || !inked(x, y)) continue;
            if (std::abs(Wrap(AngleOf(centre, x, y) - approxDegrees)) > 2.5) continue;
            s.reach = std::max(s.reach, axis.along(x, y));
        }
    s.end = {axis.x(s.reach), axis.y(s.reach)};
    return s;
}

}  // namespace artwork_test
