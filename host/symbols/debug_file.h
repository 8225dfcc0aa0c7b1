// What is checked of a debug file before any of it reaches LLVM's readers: its section table
// (read here, bounded), its seal (the .gaugeid section: the module's SHA-256 and the file's own
// checksum, written by the build's post-link step), and the headers LLVM's DWARF readers
// take on trust (line-table headers, unit headers, abbreviation tables). Private to the layer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace gaugebench::debugfile {

// The identifier section: 64 lower-case hex digits of the module file's SHA-256, then 64 of
// the debug file's own SHA-256, taken over the whole file without those last 64 bytes.
constexpr const char* kSealSection = ".gaugeid";
constexpr size_t kDigestChars = 64;
constexpr size_t kSealSize = 2 * kDigestChars;

struct SectionBytes {
    std::string name;
    uint64_t offset = 0;  // in the file
    uint64_t size = 0;    // what LLVM reads: the smaller of the virtual and raw sizes
};

struct Layout {
    std::vector<SectionBytes> sections;
    const SectionBytes* find(const std::string& name) const;
};

// The section table of a PE debug file; an error (one line, without the file's name) when
// the headers or a section lie outside the file.
std::optional<std::string> readLayout(const std::vector<uint8_t>& file, Layout& out);

struct Seal {
    std::string moduleDigest;  // hex, as stored
    std::string fileDigest;    // hex, as stored
    uint64_t fileDigestOffset = 0;
};
// The seal, or an error naming what is missing.
std::optional<std::string> readSeal(const std::vector<uint8_t>& file, const Layout& layout, Seal& out);
// The checksum the seal must hold: SHA-256 of the file without the 64 bytes at `fieldOffset`.
std::string fileDigest(const std::vector<uint8_t>& file, uint64_t fieldOffset);
std::string sha256Hex(const uint8_t* bytes, size_t size);

// The whole of a file, read in one piece (and what it grew by meanwhile); false if it cannot
// be opened or read.
bool readWholeFile(const std::filesystem::path& path, std::vector<uint8_t>& out);

// Offsets of the line tables and abbreviation sets whose headers passed.
struct CheckedDwarf {
    std::set<uint64_t> lineTables;
    std::set<uint64_t> abbreviationSets;
};
// Checks every header LLVM's readers trust before they read on: each line table's header
// (version, lengths, address size, opcode lengths, the entry formats' content types and form
// codes, every directory and file entry inside the header and every string it names inside
// its string section), each compile unit's header (length, version, unit type, address size,
// abbreviation offset), and every abbreviation (tags, child flags, attribute form codes).
// An error is one line.
std::optional<std::string> checkDwarf(const std::vector<uint8_t>& file, const Layout& layout, CheckedDwarf& out);

}  // namespace gaugebench::debugfile
