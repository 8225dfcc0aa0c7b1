// A debug file's section table, seal and DWARF headers, read with bounds of our own before
// LLVM's readers see any of it (they take form codes and lengths on trust: one changed byte
// of a line table's header made them jump through a wild pointer).
#include "debug_file.h"

#include <fstream>
#include <map>

#include <llvm/BinaryFormat/Dwarf.h>

#include "gaugebench/bytes.h"
#include "sha256.h"

namespace gaugebench::debugfile {

using namespace llvm::dwarf;  // the DW_FORM_ names of the forms checked here
namespace {

constexpr uint32_t kMaxSections = 96;
constexpr uint32_t kDwarf64 = 0xFFFFFFF0u;  // unit lengths from here on: 64-bit DWARF, or reserved

// Reads forward through [at, end) of a buffer; any read past `end` sets `failed` and returns 0.
struct Cursor {
    const std::vector<uint8_t>& bytes;
    uint64_t at;
    uint64_t end;
    bool failed = false;

    bool has(uint64_t n) const { return !failed && at <= end && n <= end - at; }
    uint64_t take(unsigned n)
    {
        if (!has(n)) {
            failed = true;
            return 0;
        }
        uint64_t v = 0;
        for (unsigned i = 0; i < n; ++i) v |= static_cast<uint64_t>(bytes[at + i]) << (8 * i);
        at += n;
        return v;
    }
    uint8_t u8() { return static_cast<uint8_t>(take(1)); }
    uint16_t u16() { return static_cast<uint16_t>(take(2)); }
    uint32_t u32() { return static_cast<uint32_t>(take(4)); }
    uint64_t uleb()
    {
        uint64_t v = 0;
        for (unsigned shift = 0;; shift += 7) {
            uint8_t b = u8();
            if (failed) return 0;
            if (shift >= 64 || (shift == 63 && (b & 0x7E) != 0)) {
                failed = true;  // more than 64 bits
                return 0;
            }
            v |= static_cast<uint64_t>(b & 0x7F) << shift;
            if ((b & 0x80) == 0) return v;
        }
    }
    void skip(uint64_t n)
    {
        if (!has(n)) failed = true;
        else at += n;
    }
    // A NUL-terminated string inside the bounds; false when it runs past them.
    bool cstring(std::string* out = nullptr)
    {
        for (uint64_t i = at; !failed && i < end; ++i)
            if (bytes[i] == 0) {
                if (out) out->assign(reinterpret_cast<const char*>(bytes.data() + at), i - at);
                at = i + 1;
                return true;
            }
        failed = true;
        return false;
    }
};

std::string hexOffset(uint64_t v) { return hex(v); }

// A string `offset` into a string section: the start of a string (the section's first byte or
// one after a terminator) that is terminated inside it.
bool stringIn(const std::vector<uint8_t>& file, const SectionBytes* section, uint64_t offset)
{
    if (!section || offset >= section->size) return false;
    if (offset > 0 && file[section->offset + offset - 1] != 0) return false;
    Cursor c{file, section->offset + offset, section->offset + section->size};
    return c.cstring();
}

}  // namespace

const SectionBytes* Layout::find(const std::string& name) const
{
    for (const auto& s : sections)
        if (s.name == name) return &s;
    return nullptr;
}

std::optional<std::string> readLayout(const std::vector<uint8_t>& file, Layout& out)
{
    out.sections.clear();
    Cursor dos{file, 0, file.size()};
    if (dos.u16() != 0x5A4D) return "not a PE file (no MZ signature)";
    dos.at = 0x3C;
    const uint64_t pe = dos.u32();
    Cursor h{file, pe, file.size()};
    if (h.u32() != 0x00004550u || h.failed) return "not a PE file (no PE signature)";
    h.u16();  // machine: judged by the object reader
    const uint16_t count = h.u16();
    h.u32();  // time stamp
    const uint64_t symbols = h.u32();
    const uint64_t symbolCount = h.u32();
    const uint16_t optionalSize = h.u16();
    h.u16();
    if (h.failed) return "truncated file header";
    if (count == 0 || count > kMaxSections) return "implausible section count " + std::to_string(count);
    h.skip(optionalSize);
    if (!h.has(40ull * count)) return "section table lies past the end of the file";
    const uint64_t strings = symbols + 18 * symbolCount;
    for (unsigned i = 0; i < count; ++i) {
        Cursor s{file, h.at + 40ull * i, file.size()};
        std::string name;
        for (unsigned k = 0; k < 8; ++k) {
            char ch = static_cast<char>(file[s.at + k]);
            if (ch == 0) break;
            name += ch;
        }
        s.skip(8);
        const uint32_t virtualSize = s.u32();
        s.u32();
        const uint32_t rawSize = s.u32();
        const uint32_t rawOffset = s.u32();
        if (name.size() > 1 && name[0] == '/') {
            // A long name: "/N", N a decimal offset into the string table after the symbols.
            uint64_t n = 0;
            for (size_t k = 1; k < name.size(); ++k) {
                if (name[k] < '0' || name[k] > '9') return "section " + std::to_string(i) + " has a malformed long name";
                n = n * 10 + static_cast<uint64_t>(name[k] - '0');
            }
            Cursor longName{file, strings + n, file.size()};
            if (symbols == 0 || strings + n < strings || !longName.cstring(&name))
                return "section " + std::to_string(i) + "'s name lies outside the file";
        }
        // As LLVM reads it: no data at offset 0 (a section the file only describes), else the
        // smaller of the virtual and raw sizes.
        SectionBytes section{name, rawOffset, virtualSize != 0 ? std::min(virtualSize, rawSize) : rawSize};
        if (rawOffset == 0) section.size = 0;
        if (section.size > 0 && !fits(file.size(), section.offset, section.size))
            return "section " + name + " lies past the end of the file";
        out.sections.push_back(std::move(section));
    }
    return std::nullopt;
}

std::string sha256Hex(const uint8_t* bytes, size_t size)
{
    Sha256 hash;
    hash.update(bytes, size);
    return hash.finalHex();
}

std::string fileDigest(const std::vector<uint8_t>& file, uint64_t fieldOffset)
{
    Sha256 hash;
    const uint64_t after = std::min<uint64_t>(file.size(), fieldOffset + kDigestChars);
    hash.update(file.data(), std::min<uint64_t>(fieldOffset, file.size()));
    hash.update(file.data() + after, file.size() - after);
    return hash.finalHex();
}

bool readWholeFile(const std::filesystem::path& path, std::vector<uint8_t>& out)
{
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return false;
    const std::streamoff size = in.tellg();
    in.seekg(0);
    out.assign(size > 0 ? static_cast<size_t>(size) : 0, 0);
    in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
    out.resize(static_cast<size_t>(in.gcount()));
    if (in.good())
        for (char more[65536]; in.read(more, sizeof more) || in.gcount() > 0;) out.insert(out.end(), more, more + in.gcount());
    return !in.bad();
}

std::optional<std::string> readSeal(const std::vector<uint8_t>& file, const Layout& layout, Seal& out)
{
    const SectionBytes* s = layout.find(kSealSection);
    if (!s) return std::string("no ") + kSealSection + " section";
    if (s->size < kSealSize) return std::string("its ") + kSealSection + " section holds no checksum";
    auto text = [&](uint64_t at) {
        std::string t(reinterpret_cast<const char*>(file.data() + at), kDigestChars);
        for (char c : t)
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::string();
        return t;
    };
    out.moduleDigest = text(s->offset);
    out.fileDigestOffset = s->offset + kDigestChars;
    out.fileDigest = text(out.fileDigestOffset);
    if (out.moduleDigest.empty() || out.fileDigest.empty())
        return std::string("its ") + kSealSection + " section is not two SHA-256 digests";
    return std::nullopt;
}

namespace {

// DW_FORM codes of DWARF 5 that LLVM 14 reads (DW_FORM_indirect left out: it takes the form
// from the data itself).
bool knownForm(uint64_t form)
{
    return form == 0x01 || (form >= 0x03 && form <= 0x15) || (form >= 0x17 && form <= 0x2C);
}

// A string `offset` into a string section, as read by stringIn.
std::string stringAt(const std::vector<uint8_t>& file, const SectionBytes& section, uint64_t offset)
{
    Cursor c{file, section.offset + offset, section.offset + section.size};
    std::string out;
    c.cstring(&out);
    return out;
}

// A value of `form` in a line-table entry, read past; a number or a string kept for the
// caller. False for a form the entry formats may not use, or a value outside its bounds.
bool readEntryValue(Cursor& c, uint64_t form, const std::vector<uint8_t>& file, const Layout& layout,
                    uint64_t& number, std::string& text)
{
    number = 0;
    text.clear();
    switch (form) {
    case DW_FORM_string: return c.cstring(&text);                                   // string
    case DW_FORM_line_strp: case DW_FORM_strp: {                                               // line_strp, strp
        const SectionBytes* strings = layout.find(form == DW_FORM_line_strp ? ".debug_line_str" : ".debug_str");
        const uint32_t offset = c.u32();
        if (c.failed || !stringIn(file, strings, offset)) return false;
        text = stringAt(file, *strings, offset);
        return true;
    }
    case DW_FORM_data1: number = c.take(1); return !c.failed;                      // data1
    case DW_FORM_data2: number = c.take(2); return !c.failed;                      // data2
    case DW_FORM_data4: c.skip(4); return !c.failed;                               // data4
    case DW_FORM_data8: c.skip(8); return !c.failed;                               // data8
    case DW_FORM_data16: c.skip(16); return !c.failed;                              // data16
    case DW_FORM_udata: number = c.uleb(); return !c.failed;                       // udata
    case DW_FORM_block: c.skip(c.uleb()); return !c.failed;                        // block
    default: return false;
    }
}

// The forms each content type may take (DW_LNCT_path, directory_index, timestamp, size, MD5).
bool formFits(uint64_t content, uint64_t form)
{
    switch (content) {
    case 1: return form == DW_FORM_string || form == DW_FORM_line_strp || form == DW_FORM_strp;
    case 2: return form == DW_FORM_data1 || form == DW_FORM_data2 || form == DW_FORM_udata;
    case 3: return form == DW_FORM_udata || form == DW_FORM_data4 || form == DW_FORM_data8 || form == DW_FORM_block;
    case 4: return form == DW_FORM_udata || form == DW_FORM_data1 || form == DW_FORM_data2 || form == DW_FORM_data4 || form == DW_FORM_data8;
    case 5: return form == DW_FORM_data16;
    default: return false;
    }
}

// One directory or file entry of a version 5 header: its path and directory index.
struct Entry {
    std::string path;
    uint64_t directory = 0;
};

// Directory or file entries of a version 5 header: their format, count and values.
std::optional<std::string> checkEntries(Cursor& c, const char* what, const std::vector<uint8_t>& file,
                                        const Layout& layout, std::vector<Entry>& entries)
{
    const uint8_t formats = c.u8();
    std::vector<std::pair<uint64_t, uint64_t>> format;
    bool path = false;
    for (unsigned i = 0; i < formats; ++i) {
        const uint64_t content = c.uleb();
        const uint64_t form = c.uleb();
        if (c.failed) return std::string(what) + " entry format runs past the header";
        if (!formFits(content, form))
            return std::string(what) + " entry format: content type " + hexOffset(content) + " with form " +
                   hexOffset(form) + " is not one the reader takes";
        path |= content == 1;
        format.emplace_back(content, form);
    }
    const uint64_t count = c.uleb();
    if (c.failed) return std::string(what) + " count runs past the header";
    if (count > 0 && !path) return std::string(what) + " entries have no path";
    if (count > c.end - c.at) return std::string(what) + " count " + std::to_string(count) + " exceeds the header";
    for (uint64_t i = 0; i < count; ++i) {
        Entry entry;
        for (auto [content, form] : format) {
            uint64_t number = 0;
            std::string text;
            if (!readEntryValue(c, form, file, layout, number, text))
                return std::string(what) + " entry " + std::to_string(i) + " runs past the header or names a string outside its section";
            if (content == 1) entry.path = text;
            if (content == 2) entry.directory = number;
        }
        if (entry.path.empty()) return std::string(what) + " entry " + std::to_string(i) + " has an empty path";
        entries.push_back(std::move(entry));
    }
    return std::nullopt;
}

// One line table's header at `start` of .debug_line; `next` is set to the following table.
std::optional<std::string> checkLineTable(const std::vector<uint8_t>& file, const Layout& layout,
                                          const SectionBytes& line, uint64_t start, uint64_t& next)
{
    Cursor c{file, line.offset + start, line.offset + line.size};
    const uint32_t length = c.u32();
    if (c.failed) return std::string("truncated unit length");
    if (length >= kDwarf64) return "unit length " + hexOffset(length) + " (64-bit DWARF is not read)";
    if (!c.has(length)) return "unit length " + hexOffset(length) + " runs past the section";
    c.end = c.at + length;
    next = c.end - line.offset;
    const uint16_t version = c.u16();
    if (version < 2 || version > 5) return "version " + std::to_string(version);
    if (version >= 5) {
        const uint8_t addressSize = c.u8();
        const uint8_t selectorSize = c.u8();
        if (!c.failed && addressSize != 4) return "address size " + std::to_string(addressSize) + " (a 32-bit module has 4)";
        if (!c.failed && selectorSize != 0) return "segment selector size " + std::to_string(selectorSize);
    }
    const uint32_t headerLength = c.u32();
    if (c.failed) return std::string("truncated header");
    if (!c.has(headerLength)) return "header length " + hexOffset(headerLength) + " runs past the table";
    Cursor h{file, c.at, c.at + headerLength, false};
    const uint8_t minLength = h.u8();
    const uint8_t maxOps = version >= 4 ? h.u8() : 1;
    h.u8();  // default_is_stmt
    const int8_t lineBase = static_cast<int8_t>(h.u8());
    const uint8_t lineRange = h.u8();
    const uint8_t opcodeBase = h.u8();
    if (h.failed) return std::string("header too short");
    if (minLength != 1) return "minimum instruction length " + std::to_string(minLength) + " (x86 instructions start at any byte)";
    if (maxOps != 1) return "maximum operations per instruction " + std::to_string(maxOps) + " (x86 has 1)";
    // The special opcodes as GCC and clang define them (line base -5, line range 14, opcode
    // base 13, or 10 before DWARF 3): other values decode the same program to other lines,
    // so a table with them is not one the bench's compilers wrote.
    if (lineBase != -5 || lineRange != 14 || (opcodeBase != 13 && !(version == 2 && opcodeBase == 10)))
        return "special opcodes with line base " + std::to_string(lineBase) + ", line range " + std::to_string(lineRange) +
               " and opcode base " + std::to_string(opcodeBase) + " (the compilers write -5, 14 and 13)";
    // The standard opcodes' operand counts: those of DWARF's own opcodes are fixed.
    static const uint8_t standard[] = {0, 1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 1};
    for (unsigned op = 1; op < opcodeBase; ++op) {
        const uint8_t n = h.u8();
        if (h.failed) return std::string("standard opcode lengths run past the header");
        if (op <= sizeof standard && n != standard[op - 1])
            return "standard opcode " + std::to_string(op) + " given " + std::to_string(n) + " operands";
    }
    if (version >= 5) {
        std::vector<Entry> directories, files;
        if (auto e = checkEntries(h, "directory", file, layout, directories)) return e;
        if (directories.empty()) return std::string("no directories");
        if (auto e = checkEntries(h, "file name", file, layout, files)) return e;
        // Each file once (entry 0, the unit's own file, is named again among the others), in
        // a directory the table has, and none of them one of those directories.
        std::set<std::pair<uint64_t, std::string>> seen;
        std::set<std::string> directoryPaths;
        for (const Entry& d : directories) directoryPaths.insert(d.path);
        for (size_t i = 0; i < files.size(); ++i) {
            if (directoryPaths.count(files[i].path))
                return "file name entry " + std::to_string(i) + " names the directory " + files[i].path;
            if (files[i].directory >= directories.size())
                return "file name entry " + std::to_string(i) + " names directory " + std::to_string(files[i].directory);
            if (i > 0 && !seen.insert({files[i].directory, files[i].path}).second)
                return "file " + files[i].path + " is named twice";
        }
    } else {
        uint64_t directories = 0;
        for (;;) {
            if (!h.has(1)) return std::string("include directories run past the header");
            if (file[h.at] == 0) {
                h.skip(1);
                break;
            }
            if (!h.cstring()) return std::string("include directory runs past the header");
            ++directories;
        }
        for (;;) {
            if (!h.has(1)) return std::string("file names run past the header");
            if (file[h.at] == 0) {
                h.skip(1);
                break;
            }
            h.cstring();
            const uint64_t directory = h.uleb();
            h.uleb();
            h.uleb();
            if (h.failed) return std::string("file name entry runs past the header");
            if (directory > directories) return "file name entry names directory " + std::to_string(directory);
        }
    }
    return std::nullopt;
}

struct Abbreviation {
    bool children = false;
    std::vector<uint64_t> forms;
};
using AbbreviationSets = std::map<uint64_t, std::map<uint64_t, Abbreviation>>;  // by offset, then code

// Every abbreviation set of .debug_abbrev, from its start.
std::optional<std::string> checkAbbreviations(const std::vector<uint8_t>& file, const SectionBytes& abbrev,
                                              AbbreviationSets& sets)
{
    Cursor c{file, abbrev.offset, abbrev.offset + abbrev.size};
    while (c.at < c.end) {
        auto& codes = sets[c.at - abbrev.offset];
        for (;;) {
            const uint64_t at = c.at - abbrev.offset;
            const uint64_t code = c.uleb();
            if (c.failed) return "abbreviation at " + hexOffset(at) + " runs past the section";
            if (code == 0) break;
            const uint64_t tag = c.uleb();
            const uint8_t children = c.u8();
            if (c.failed) return "abbreviation at " + hexOffset(at) + " runs past the section";
            if (tag == 0 || tag > 0xFFFF) return "abbreviation at " + hexOffset(at) + " has tag " + hexOffset(tag);
            if (children > 1) return "abbreviation at " + hexOffset(at) + " has child flag " + std::to_string(children);
            if (codes.count(code)) return "abbreviation code " + std::to_string(code) + " defined twice";
            Abbreviation& a = codes[code];
            a.children = children == 1;
            for (unsigned k = 0;; ++k) {
                const uint64_t attribute = c.uleb();
                const uint64_t form = c.uleb();
                if (c.failed) return "abbreviation at " + hexOffset(at) + " runs past the section";
                if (attribute == 0 && form == 0) break;
                if (attribute == 0 || attribute > 0xFFFF || k > 256)
                    return "abbreviation at " + hexOffset(at) + " has attribute " + hexOffset(attribute);
                if (!knownForm(form))
                    return "abbreviation at " + hexOffset(at) + " has form code " + hexOffset(form);
                a.forms.push_back(form);
                if (form == 0x21) {  // implicit_const: a signed LEB128 value follows
                    while (c.has(1) && (file[c.at] & 0x80)) c.skip(1);
                    c.skip(1);
                }
            }
        }
    }
    return std::nullopt;
}

// Past one attribute value of `form` in a unit (32-bit DWARF, 4-byte addresses); false when
// it runs past the unit.
bool skipValue(Cursor& c, uint64_t form)
{
    switch (form) {
    case DW_FORM_addr: c.skip(4); break;                                   // addr
    case DW_FORM_block2: c.skip(c.u16()); break;                             // block2
    case DW_FORM_block4: c.skip(c.u32()); break;                             // block4
    case DW_FORM_data2: c.skip(2); break;                                   // data2
    case DW_FORM_data4: c.skip(4); break;                                   // data4
    case DW_FORM_data8: c.skip(8); break;                                   // data8
    case DW_FORM_string: c.cstring(); break;                                 // string
    case DW_FORM_block: case DW_FORM_exprloc: c.skip(c.uleb()); break;                 // block, exprloc
    case DW_FORM_block1: c.skip(c.u8()); break;                              // block1
    case DW_FORM_data1: case DW_FORM_flag: case DW_FORM_ref1: c.skip(1); break;             // data1, flag, ref1
    case DW_FORM_sdata: case DW_FORM_udata: case DW_FORM_ref_udata: case DW_FORM_strx: case DW_FORM_addrx:         // sdata, udata, ref_udata, strx, addrx
    case DW_FORM_loclistx: case DW_FORM_rnglistx: c.uleb(); break;                         // loclistx, rnglistx
    case DW_FORM_strp: case DW_FORM_sec_offset: case DW_FORM_ref_sup4: case DW_FORM_strp_sup: case DW_FORM_line_strp:         // strp, sec_offset, ref_sup4, strp_sup, line_strp
    case DW_FORM_ref4: c.skip(4); break;                                   // ref4
    case DW_FORM_ref_addr: c.skip(4); break;                                   // ref_addr (4-byte addresses, 32-bit DWARF)
    case DW_FORM_ref2: c.skip(2); break;                                   // ref2
    case DW_FORM_ref8: case DW_FORM_ref_sig8: case DW_FORM_ref_sup8: c.skip(8); break;             // ref8, ref_sig8, ref_sup8
    case DW_FORM_flag_present: case DW_FORM_implicit_const: break;                                   // flag_present, implicit_const
    case DW_FORM_data16: c.skip(16); break;                                  // data16
    case DW_FORM_strx1: case DW_FORM_addrx1: c.skip(1); break;                        // strx1, addrx1
    case DW_FORM_strx2: case DW_FORM_addrx2: c.skip(2); break;                        // strx2, addrx2
    case DW_FORM_strx3: case DW_FORM_addrx3: c.skip(3); break;                        // strx3, addrx3
    case DW_FORM_strx4: case DW_FORM_addrx4: c.skip(4); break;                        // strx4, addrx4
    default: return false;
    }
    return !c.failed;
}

// Every unit header of .debug_info, and every entry of each unit: its abbreviation known and
// every value inside the unit (LLVM skips a value by its length without checking it).
std::optional<std::string> checkUnits(const std::vector<uint8_t>& file, const SectionBytes& info,
                                      const AbbreviationSets& sets)
{
    Cursor c{file, info.offset, info.offset + info.size};
    while (c.at < c.end) {
        const uint64_t start = c.at - info.offset;
        const std::string where = "unit at " + hexOffset(start) + ": ";
        const uint32_t length = c.u32();
        if (c.failed) return where + "truncated length";
        if (length >= kDwarf64) return where + "length " + hexOffset(length) + " (64-bit DWARF is not read)";
        if (!c.has(length)) return where + "length " + hexOffset(length) + " runs past the section";
        Cursor u{file, c.at, c.at + length};
        c.skip(length);
        const uint16_t version = u.u16();
        uint8_t addressSize = 0;
        uint64_t abbrevOffset = 0;
        if (version < 2 || version > 5) return where + "version " + std::to_string(version);
        if (version == 5) {
            const uint8_t type = u.u8();
            addressSize = u.u8();
            abbrevOffset = u.u32();
            if (type != 1 && type != 3) return where + "unit type " + hexOffset(type) + " (a compile unit is read)";
        } else {
            abbrevOffset = u.u32();
            addressSize = u.u8();
        }
        if (u.failed) return where + "truncated header";
        if (addressSize != 4) return where + "address size " + std::to_string(addressSize) + " (a 32-bit module has 4)";
        auto set = sets.find(abbrevOffset);
        if (set == sets.end()) return where + "abbreviation offset " + hexOffset(abbrevOffset) + " starts no set";
        if (!u.has(1)) return where + "no entries";
        while (u.at < u.end) {
            const uint64_t entry = u.at - info.offset;
            const uint64_t code = u.uleb();
            if (u.failed) return where + "entry at " + hexOffset(entry) + " runs past the unit";
            if (code == 0) continue;  // the end of a list of children
            auto abbreviation = set->second.find(code);
            if (abbreviation == set->second.end())
                return where + "entry at " + hexOffset(entry) + " names abbreviation " + std::to_string(code) + ", which its set lacks";
            for (uint64_t form : abbreviation->second.forms)
                if (!skipValue(u, form))
                    return where + "entry at " + hexOffset(entry) + " has a value running past the unit";
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> checkDwarf(const std::vector<uint8_t>& file, const Layout& layout, CheckedDwarf& out)
{
    // A 64-bit or otherwise unread unit would be parsed by LLVM alone; none of these sections
    // may be shorter than a unit header either.
    const SectionBytes* abbrev = layout.find(".debug_abbrev");
    const SectionBytes* info = layout.find(".debug_info");
    if (info && info->size > 0) {
        if (!abbrev || abbrev->size == 0) return std::string(".debug_info without .debug_abbrev");
        AbbreviationSets sets;
        if (auto e = checkAbbreviations(file, *abbrev, sets)) return ".debug_abbrev: " + *e;
        for (const auto& [offset, set] : sets) out.abbreviationSets.insert(offset);
        if (auto e = checkUnits(file, *info, sets)) return ".debug_info: " + *e;
    }
    if (const SectionBytes* line = layout.find(".debug_line"))
        for (uint64_t at = 0; at < line->size;) {
            uint64_t next = line->size;
            if (auto e = checkLineTable(file, layout, *line, at, next))
                return ".debug_line: line table at " + hexOffset(at) + ": " + *e;
            out.lineTables.insert(at);
            at = next;
        }
    return std::nullopt;
}

}  // namespace gaugebench::debugfile
