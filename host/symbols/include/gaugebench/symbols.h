// A module's symbols: functions and DWARF line tables from the debug file the kit writes
// beside every module (lorvic.gau -> lorvic.gau.debug). The file is read with LLVM's DWARF
// libraries; a debug file is trusted only for the module whose bytes it names and only while
// its own bytes are as the build wrote them (its .gaugeid section holds the SHA-256 of the
// module file and a checksum of the debug file itself); a damaged or malformed one is refused
// in one line. Nothing of the file is parsed before both pass, and the DWARF headers LLVM's
// readers take on trust are checked first by the bench's own bounded reads.
//
//   auto s = ModuleSymbols::load("build/gau/lorvic.gau.debug", moduleFileBytes);
//   if (auto where = (*s)->locate(0x10001004))    // an address at the module's linked base
//       printf("%s %s:%u\n", where->function.c_str(), where->file.c_str(), where->line);
//
// Addresses are virtual addresses at the base the module was linked for (PeFile::imageBase);
// a module loaded elsewhere subtracts its displacement first (Module::sourceAt does).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "gaugebench/result.h"

namespace gaugebench {

// A place in the module's source.
struct SourceLine {
    std::string function;   // as declared ("AirspeedNeedleValue"); "" when no function covers it
    std::string file;       // the path the compiler recorded (absolute for the kit's builds)
    uint32_t line = 0;      // 0: no line row covers the address
    uint32_t column = 0;
    std::string inlinedInto;  // the function the code was inlined into, "" when not inlined

    std::string fileName() const;  // the file's last path component
    // "AirspeedNeedleValue (knots.cpp:26)", "AirspeedNeedleValue" or "knots.cpp:26".
    std::string describe() const;
};

// One row of a line table: the instruction at `address` starts code of `file`:`line`.
struct LineRow {
    uint32_t address = 0;
    uint32_t fileIndex = 0;   // into ModuleSymbols::files()
    uint32_t line = 0;
    bool isStatement = true;  // a place a debugger would stop for the line
    bool endSequence = false; // first address after a contiguous run of code; no line of its own
};

// A function with code of its own (inlined-only functions have none).
struct FunctionSymbol {
    std::string name;         // as declared
    std::string linkageName;  // as linked (mangled, stdcall-decorated names undecorated)
    uint32_t low = 0;         // [low, high)
    uint32_t high = 0;
    uint32_t fileIndex = 0;   // file and line of the declaration
    uint32_t line = 0;
};

// Writes into `debugBytes` the seal the build's post-link step writes: the SHA-256 of the
// module's bytes and the debug file's own checksum, in its .gaugeid section. For tests and
// tools that make or change debug files; false when the file has no 128-byte .gaugeid section.
bool sealDebugFile(std::vector<uint8_t>& debugBytes, const uint8_t* moduleBytes, size_t moduleSize);

class ModuleSymbols {
public:
    // The debug file the kit writes beside a module: <module path>.debug.
    static std::filesystem::path besideModule(const std::filesystem::path& module);

    // Reads `debugFile` and checks that it belongs to the module whose file holds `moduleBytes`.
    // Errors (ErrorKind::Format, one line): not a debug file, malformed debug information, no
    // identifier, the identifier of another module; ErrorKind::Io when the file cannot be read.
    static Result<std::shared_ptr<const ModuleSymbols>> load(const std::filesystem::path& debugFile,
                                                             const uint8_t* moduleBytes, size_t moduleSize);
    // The same from bytes; `name` names the file in messages.
    static Result<std::shared_ptr<const ModuleSymbols>> parse(std::vector<uint8_t> debugBytes,
                                                              const uint8_t* moduleBytes, size_t moduleSize,
                                                              const std::string& name);
#if __cplusplus >= 202002L
    // symbols.cpp itself is C++17 (see host/CMakeLists.txt); its callers pass spans.
    static Result<std::shared_ptr<const ModuleSymbols>> load(const std::filesystem::path& debugFile,
                                                             std::span<const uint8_t> moduleBytes)
    {
        return load(debugFile, moduleBytes.data(), moduleBytes.size());
    }
    static Result<std::shared_ptr<const ModuleSymbols>> parse(std::vector<uint8_t> debugBytes,
                                                              std::span<const uint8_t> moduleBytes,
                                                              const std::string& name)
    {
        return parse(std::move(debugBytes), moduleBytes.data(), moduleBytes.size(), name);
    }
#endif
    ~ModuleSymbols();

    const std::string& path() const;
    // The function, file and line of the instruction at `address`; empty when the debug
    // information says nothing about it.
    std::optional<SourceLine> locate(uint32_t address) const;
    // The function whose code holds `address`.
    const FunctionSymbol* functionAt(uint32_t address) const;
    // The member of the structure type `typeName` (its name as declared, without namespace:
    // "NeedleElement700") that holds byte `offset`, through nested structures:
    // "hostReserved58", "source.value"; empty when the type or offset is unknown.
    std::optional<std::string> fieldAt(const std::string& typeName, uint32_t offset) const;

    // For coverage and the like: every function with code (by address), every line-table
    // row (each sequence in address order, sequences by address), and the files rows name.
    const std::vector<FunctionSymbol>& functions() const;
    const std::vector<LineRow>& lineRows() const;
    const std::vector<std::string>& files() const;
    // The call sites the compiler described (DW_TAG_call_site), by return address: the first
    // address after the call, or after the jump of a tail call.
    struct CallSite {
        uint32_t returnAddress = 0;
        bool tailCall = false;
    };
    const std::vector<CallSite>& callSites() const;

private:
    ModuleSymbols();
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A variable with an address of its own (a record, a table), as the debug file declares it.
struct DataSymbol {
    std::string name;        // with its namespaces: "gauge::warningLamp"
    std::string file;        // of its definition, as the compiler recorded it
    uint32_t line = 0;       // of its definition; 0 when not known
    uint32_t address = 0;    // at the module's linked base
    uint32_t size = 0;       // in bytes; 0 when not known
    std::string describe() const;  // "gauge::warningLamp (oiltemp.cpp:80)"
};
// Every such variable of the module whose bytes are given, by address (data_symbols.cpp):
// read again from the debug file `symbols` was read from; empty when that file is gone or
// no longer names the module.
std::vector<DataSymbol> dataSymbols(const ModuleSymbols& symbols, const uint8_t* moduleBytes, size_t moduleSize);
// The same from a debug file's bytes.
std::vector<DataSymbol> dataSymbolsOf(const std::vector<uint8_t>& debugBytes, const uint8_t* moduleBytes, size_t moduleSize);

}  // namespace gaugebench
