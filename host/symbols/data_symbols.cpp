// The module's variables with an address of their own (its records and tables), read from its
// debug file through LLVM's DWARF reader: each with the name it is declared by, namespaces
// included, and the file and line of its definition. The file is read again, apart from the
// functions and line tables symbols.cpp keeps, and only when a caller names a record.
#include "gaugebench/symbols.h"

#include <algorithm>
#include <fstream>
#include <iterator>

#include <llvm/DebugInfo/DWARF/DWARFContext.h>
#include <llvm/DebugInfo/DWARF/DWARFDie.h>
#include <llvm/DebugInfo/DWARF/DWARFExpression.h>
#include <llvm/DebugInfo/DWARF/DWARFUnit.h>
#include <llvm/Object/ObjectFile.h>
#include <llvm/Support/Error.h>
#include <llvm/Support/MemoryBuffer.h>

#include "debug_file.h"

namespace gaugebench {
namespace {

// DWARF's attribute that leads from a definition outside its class or namespace to the
// declaration inside it (0x47).
constexpr auto kDeclarationOfDefinition = static_cast<llvm::dwarf::Attribute>(0x47);

constexpr uintmax_t kMaxDebugFileSize = 256u << 20;
using FileKind = llvm::DILineInfoSpecifier::FileLineInfoKind;

std::string lastComponent(const std::string& path)
{
    size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "gauge::warningLamp": the die's name within the namespaces and types that hold it.
std::string qualifiedName(llvm::DWARFDie die)
{
    const char* own = die.getShortName();
    std::string name = own ? own : "";
    for (llvm::DWARFDie up = die.getParent(); up.isValid() && name.size() < 512; up = up.getParent()) {
        const auto tag = up.getTag();
        if (tag != llvm::dwarf::DW_TAG_namespace && tag != llvm::dwarf::DW_TAG_structure_type &&
            tag != llvm::dwarf::DW_TAG_class_type)
            break;
        const char* outer = up.getShortName();
        name = std::string(outer ? outer : "(anonymous namespace)") + "::" + name;
    }
    return name;
}

// The fixed address a variable's location names (DW_OP_addr alone), if it has one.
std::optional<uint64_t> fixedAddress(llvm::DWARFDie die, llvm::DWARFUnit& unit)
{
    auto location = die.find(llvm::dwarf::DW_AT_location);
    if (!location) return std::nullopt;
    auto block = location->getAsBlock();
    if (!block || block->empty()) return std::nullopt;
    llvm::DataExtractor data(llvm::StringRef(reinterpret_cast<const char*>(block->data()), block->size()),
                             unit.getContext().isLittleEndian(), unit.getAddressByteSize());
    llvm::DWARFExpression expression(data, unit.getAddressByteSize(), unit.getFormParams().Format);
    auto op = expression.begin();
    if (op == expression.end() || op->isError() || op->getCode() != llvm::dwarf::DW_OP_addr) return std::nullopt;
    const uint64_t address = op->getRawOperand(0);
    if (++op != expression.end()) return std::nullopt;  // an address with arithmetic after it
    return address;
}

// The size of a variable's type in bytes, through typedefs, qualifiers and arrays; 0 when
// not known.
uint64_t typeSize(llvm::DWARFDie type)
{
    uint64_t count = 1;
    for (int hops = 0; type.isValid() && hops < 16; ++hops) {
        if (auto size = type.find(llvm::dwarf::DW_AT_byte_size))
            if (auto v = size->getAsUnsignedConstant()) return count * *v;
        if (type.getTag() == llvm::dwarf::DW_TAG_array_type) {
            uint64_t elements = 0;
            for (llvm::DWARFDie sub : type.children()) {
                if (sub.getTag() != llvm::dwarf::DW_TAG_subrange_type) continue;
                if (auto n = sub.find(llvm::dwarf::DW_AT_count)) elements = n->getAsUnsignedConstant().getValueOr(0);
                else if (auto up = sub.find(llvm::dwarf::DW_AT_upper_bound))
                    elements = up->getAsUnsignedConstant().getValueOr(0) + 1;
                count *= std::max<uint64_t>(elements, 1);
            }
        }
        type = type.getAttributeValueAsReferencedDie(llvm::dwarf::DW_AT_type);
    }
    return 0;
}

// The unit's own source file, for a variable whose file the reader cannot resolve (it is
// declared in the unit's source: one from a header names the header).
std::string unitFile(llvm::DWARFUnit& unit)
{
    llvm::DWARFDie top = unit.getUnitDIE();
    const char* name = top.getShortName();
    if (!name) return "";
    std::string file = name;
    if (!file.empty() && file[0] != '/' && unit.getCompilationDir()) file = std::string(unit.getCompilationDir()) + "/" + file;
    return file;
}

}  // namespace

std::string DataSymbol::describe() const
{
    if (line == 0 || file.empty()) return name;
    return name + " (" + lastComponent(file) + ":" + std::to_string(line) + ")";
}

std::vector<DataSymbol> dataSymbols(const ModuleSymbols& symbols, const uint8_t* moduleBytes, size_t moduleSize)
{
    std::error_code ec;
    const std::filesystem::path file = symbols.path();
    if (!std::filesystem::is_regular_file(file, ec) || std::filesystem::file_size(file, ec) > kMaxDebugFileSize || ec)
        return {};
    std::vector<uint8_t> bytes;
    if (!debugfile::readWholeFile(file, bytes)) return {};
    return dataSymbolsOf(bytes, moduleBytes, moduleSize);
}

std::vector<DataSymbol> dataSymbolsOf(const std::vector<uint8_t>& bytes, const uint8_t* moduleBytes, size_t moduleSize)
{
    auto object = llvm::object::ObjectFile::createObjectFile(
        llvm::MemoryBufferRef(llvm::StringRef(reinterpret_cast<const char*>(bytes.data()), bytes.size()), "debug file"));
    if (!object) {
        llvm::consumeError(object.takeError());
        return {};
    }
    if (!(*object)->isCOFF() || (*object)->getBytesInAddress() != 4) return {};
    auto ignore = [](llvm::Error e) { llvm::consumeError(std::move(e)); };
    auto dwarf = llvm::DWARFContext::create(**object, llvm::DWARFContext::ProcessDebugRelocations::Process, nullptr, "",
                                            ignore, ignore);
    std::vector<DataSymbol> out;
    for (const auto& unit : dwarf->compile_units()) {
        for (const llvm::DWARFDebugInfoEntry& entry : unit->dies()) {
            llvm::DWARFDie die(unit.get(), &entry);
            if (die.getTag() != llvm::dwarf::DW_TAG_variable) continue;
            auto address = fixedAddress(die, *unit);
            if (!address || *address == 0 || *address > UINT32_MAX) continue;
            // A definition outside its class or namespace names its declaration.
            llvm::DWARFDie declared = die;
            if (auto declaration = die.getAttributeValueAsReferencedDie(kDeclarationOfDefinition); declaration.isValid())
                declared = declaration;
            DataSymbol s;
            s.name = qualifiedName(declared);
            if (s.name.empty()) continue;
            s.address = static_cast<uint32_t>(*address);
            llvm::DWARFDie type = die.getAttributeValueAsReferencedDie(llvm::dwarf::DW_AT_type);
            if (!type.isValid()) type = declared.getAttributeValueAsReferencedDie(llvm::dwarf::DW_AT_type);
            s.size = static_cast<uint32_t>(std::min<uint64_t>(typeSize(type), UINT32_MAX));
            // The definition's own line when it has one, else the declaration's.
            const llvm::DWARFDie place = die.find(llvm::dwarf::DW_AT_decl_line) ? die : declared;
            s.file = place.getDeclFile(FileKind::AbsoluteFilePath);
            if (s.file.empty()) s.file = (place == die ? declared : die).getDeclFile(FileKind::AbsoluteFilePath);
            if (s.file.empty()) s.file = unitFile(*unit);
            s.line = static_cast<uint32_t>(place.getDeclLine());
            out.push_back(std::move(s));
        }
    }
    // The file must name this module (one read again from disk may have been replaced by a
    // build since); checked last, so that every input reaches the readers.
    const std::string expected = debugfile::sha256Hex(moduleBytes, moduleSize);
    bool ours = false;
    for (const llvm::object::SectionRef& section : (*object)->sections()) {
        auto name = section.getName();
        if (!name) {
            llvm::consumeError(name.takeError());
            continue;
        }
        if (*name != ".gaugeid") continue;
        auto contents = section.getContents();
        if (!contents) {
            llvm::consumeError(contents.takeError());
            continue;
        }
        ours = contents->substr(0, 64) == expected;
    }
    if (!ours) return {};
    std::sort(out.begin(), out.end(), [](const DataSymbol& a, const DataSymbol& b) { return a.address < b.address; });
    out.erase(std::unique(out.begin(), out.end(), [](const DataSymbol& a, const DataSymbol& b) { return a.address == b.address; }),
              out.end());
    return out;
}

}  // namespace gaugebench
