// ModuleSymbols: the debug file of a module through LLVM's object and DWARF readers. Before
// LLVM sees a byte, debug_file.cpp reads the section table, the seal (the module's hash and
// the file's own checksum) and every DWARF header LLVM would take on trust; this file then
// passes LLVM the bytes, copies out functions and line rows once, and answers address
// look-ups, using a line answer only when it agrees with the function at that address.
#include "gaugebench/symbols.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>

#include <llvm/ADT/StringExtras.h>
#include <llvm/DebugInfo/DIContext.h>
#include <llvm/DebugInfo/DWARF/DWARFContext.h>
#include <llvm/DebugInfo/DWARF/DWARFDebugLine.h>
#include <llvm/DebugInfo/DWARF/DWARFDie.h>
#include <llvm/DebugInfo/DWARF/DWARFUnit.h>
#include <llvm/Object/COFF.h>
#include <llvm/Object/ObjectFile.h>
#include <llvm/Support/Error.h>
#include <llvm/Support/MemoryBuffer.h>

#include "debug_file.h"
#include "gaugebench/bytes.h"

namespace gaugebench {
namespace {

constexpr uint64_t kMaxDebugFileSize = 256u << 20;
using FileKind = llvm::DILineInfoSpecifier::FileLineInfoKind;

// One line of text from an LLVM message: line breaks and control bytes become spaces.
std::string oneLine(std::string text)
{
    // The cast matters where char is signed: bytes of UTF-8 text from 0x80 up would be negative
    // and would be taken for control characters.
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

// Accepts both separators, since recorded paths may use either: "src\a/knots.cpp" gives
// "knots.cpp". A path without one is returned whole.
std::string lastComponent(const std::string& path)
{
    size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// While a debug file is read, a fatal signal in the reading thread first says which file it
// was (one line on stderr, which validate passes on from a child that died), then takes the
// action it had before. The handlers are in place only while some thread is reading.
thread_local const char* readingNow = nullptr;
std::mutex readersLock;
int readers = 0;
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
struct sigaction previous[std::size(kFatalSignals)];

void sayWhatWasRead(int signal, siginfo_t* info, void*)
{
    // A signal another process sent (kill, a supervisor's SIGABRT) is not the reader's crash:
    // it takes its own action at once. The reader's own fault, or its abort, names the file.
    const bool sent = info && info->si_code == SI_USER && signal != SIGABRT;
    if (const char* path = readingNow; path && !sent) {
        const char* words[] = {"gaugebench: the debug file ", path, " made the reader crash\n"};
        for (const char* w : words) {
            ssize_t unused = ::write(2, w, std::strlen(w));
            (void)unused;
        }
        readingNow = nullptr;
    }
    for (size_t i = 0; i < std::size(kFatalSignals); ++i)
        if (kFatalSignals[i] == signal) ::sigaction(signal, &previous[i], nullptr);
    // Returning runs the faulting instruction again (or abort's own raise) under that action;
    // a signal that was sent has no instruction to run again, so it is sent anew.
    if (sent) ::raise(signal);
}

class ReadingGuard {
public:
    explicit ReadingGuard(const std::string& path) : path_(path)
    {
        std::lock_guard lock(readersLock);
        if (readers++ == 0) {
            struct sigaction say {};
            say.sa_sigaction = sayWhatWasRead;
            sigemptyset(&say.sa_mask);
            say.sa_flags = SA_SIGINFO | SA_RESETHAND | SA_NODEFER;
            for (size_t i = 0; i < std::size(kFatalSignals); ++i) ::sigaction(kFatalSignals[i], &say, &previous[i]);
        }
        readingNow = path_.c_str();
    }
    ~ReadingGuard()
    {
        readingNow = nullptr;
        std::lock_guard lock(readersLock);
        if (--readers == 0)
            for (size_t i = 0; i < std::size(kFatalSignals); ++i) ::sigaction(kFatalSignals[i], &previous[i], nullptr);
    }
    ReadingGuard(const ReadingGuard&) = delete;
    ReadingGuard& operator=(const ReadingGuard&) = delete;

private:
    std::string path_;
};

}  // namespace

std::string SourceLine::fileName() const { return lastComponent(file); }

std::string SourceLine::describe() const
{
    std::string where = line != 0 && !file.empty() ? fileName() + ":" + std::to_string(line) : "";
    if (function.empty()) return where;
    std::string out = function;
    // For inlined code the result reads like "Inner (inlined into Outer) (knots.cpp:26)".
    if (!inlinedInto.empty()) out += " (inlined into " + inlinedInto + ")";
    if (!where.empty()) out += " (" + where + ")";
    return out;
}

struct ModuleSymbols::Impl {
    std::string path;
    std::vector<uint8_t> bytes;
    std::unique_ptr<llvm::object::ObjectFile> object;
    std::unique_ptr<llvm::DWARFContext> dwarf;
    std::vector<FunctionSymbol> functions;
    std::vector<LineRow> rows;
    std::vector<CallSite> callSites;
    std::vector<std::string> files;
    std::string firstProblem;  // the first error LLVM reported while reading
    std::vector<std::pair<uint64_t, uint64_t>> code;  // [start, end) of each code section
    std::map<std::string, llvm::DWARFDie> structures;  // complete structure types by name
    debugfile::CheckedDwarf checked;  // the line tables whose headers passed
    std::string disorder;             // the first row of a sequence below the one before it
    // Declaration lines of the functions defined in each file: a function's lines run from
    // its own to the next one declared in the same file.
    std::map<uint32_t, std::vector<uint32_t>> declarations;
    std::mutex lookup;         // the DWARF context reads lazily

    // Code the linker kept: a function it dropped still has rows and ranges, at 0.
    bool inCode(uint64_t low, uint64_t high) const
    {
        for (auto [start, end] : code)
            if (low >= start && high <= end && low < high) return true;
        return false;
    }
    uint32_t fileIndex(const std::string& name)
    {
        auto it = std::find(files.begin(), files.end(), name);
        if (it != files.end()) return static_cast<uint32_t>(it - files.begin());
        files.push_back(name);
        return static_cast<uint32_t>(files.size() - 1);
    }
    void problem(llvm::Error e)
    {
        std::string text = llvm::toString(std::move(e));
        if (firstProblem.empty()) firstProblem = oneLine(text);
    }
    void readLineTables();
    void readFunctions();
    std::optional<std::string> lineTableMisfit();
    bool answerFits(const llvm::DIInliningInfo& frames, const LineRow& row, const FunctionSymbol& f) const;
    uint32_t extentEnd(uint32_t file, uint32_t declLine, uint32_t codeBytes) const;
    uint32_t declFile(const llvm::DWARFDie& die);
    const LineRow* rowAt(uint32_t address) const;
    bool lineInFunction(uint32_t fileIndex, uint32_t declLine, uint32_t line) const;
};

// The file a function's declaration names, spelt as the line rows spell it (through the
// unit's own line table, whose header was checked).
uint32_t ModuleSymbols::Impl::declFile(const llvm::DWARFDie& die)
{
    llvm::DWARFUnit* unit = die.getDwarfUnit();
    auto index = llvm::dwarf::toUnsigned(die.findRecursively(llvm::dwarf::DW_AT_decl_file));
    auto statements = llvm::dwarf::toSectionOffset(unit->getUnitDIE().find(llvm::dwarf::DW_AT_stmt_list));
    if (!index || !statements || !checked.lineTables.count(*statements)) return fileIndex("");
    const llvm::DWARFDebugLine::LineTable* table = dwarf->getLineTableForUnit(unit);
    std::string name;
    if (!table || !table->getFileNameByIndex(*index, unit->getCompilationDir() ? unit->getCompilationDir() : "",
                                             FileKind::AbsoluteFilePath, name))
        return fileIndex("");
    return fileIndex(name);
}

// The row whose code holds `address`: the last row at or below it in a sequence that
// continues past it.
const LineRow* ModuleSymbols::Impl::rowAt(uint32_t address) const
{
    auto it = std::upper_bound(rows.begin(), rows.end(), address,
                               [](uint32_t a, const LineRow& r) { return a < r.address; });
    if (it == rows.begin() || it == rows.end()) return nullptr;
    const LineRow* row = &*(it - 1);
    // The next row must belong to the same sequence: `row` is no sequence's end.
    if (row->endSequence) return nullptr;
    return row;
}

// The first line after the source of the function declared at `declLine` of `file`: the next
// declaration in that file, or for the file's last function a bound from its size (no
// function has more lines with code than kLinesPerCodeByte for each byte of its code).
uint32_t ModuleSymbols::Impl::extentEnd(uint32_t file, uint32_t declLine, uint32_t codeBytes) const
{
    constexpr uint32_t kLinesPerCodeByte = 4, kLastFunctionLines = 64;
    auto found = declarations.find(file);
    if (found != declarations.end()) {
        auto next = std::upper_bound(found->second.begin(), found->second.end(), declLine);
        if (next != found->second.end()) return *next;
    }
    const uint64_t end = uint64_t{declLine} + std::max<uint64_t>(kLastFunctionLines, uint64_t{kLinesPerCodeByte} * codeBytes);
    return static_cast<uint32_t>(std::min<uint64_t>(end, UINT32_MAX));
}

bool ModuleSymbols::Impl::lineInFunction(uint32_t file, uint32_t declLine, uint32_t line) const
{
    if (declLine == 0 || line < declLine) return false;
    auto found = declarations.find(file);
    if (found == declarations.end()) return false;
    const auto& lines = found->second;
    if (!std::binary_search(lines.begin(), lines.end(), declLine)) return false;
    uint32_t bytes = 0;
    for (const FunctionSymbol& f : functions)
        if (f.fileIndex == file && f.line == declLine) bytes = std::max(bytes, f.high - f.low);
    return line < extentEnd(file, declLine, std::max<uint32_t>(bytes, 1));
}

// Whether the line LLVM answers for an address in `f` is one of the function's own: LLVM
// names `f` (the outermost frame), the answer is the row holding the address, that row starts
// inside f's code, and its line lies between the declaration of the innermost function (f,
// or the function inlined there) and the end of that function's source in its file.
bool ModuleSymbols::Impl::answerFits(const llvm::DIInliningInfo& frames, const LineRow& row, const FunctionSymbol& f) const
{
    const uint32_t count = frames.getNumberOfFrames();
    if (count == 0) return false;
    const llvm::DILineInfo& inner = frames.getFrame(0);
    const llvm::DILineInfo& outer = frames.getFrame(count - 1);
    if (outer.FunctionName != f.name) return false;
    if (row.address < f.low || row.address >= f.high) return false;
    if (row.line != inner.Line || row.fileIndex >= files.size() || files[row.fileIndex] != inner.FileName) return false;
    if (count == 1 && row.fileIndex != f.fileIndex) return false;
    return lineInFunction(row.fileIndex, count == 1 ? f.line : inner.StartLine, row.line);
}

// A line table is taken only when each function's first row lies in its own lines (its
// declarator, brace or first statement, which a comment or a block left out by the
// preprocessor may put well below the opening): a table that names other lines than its
// functions' own is wrong, and none of it is used. The first row that does not fit, or none.
std::optional<std::string> ModuleSymbols::Impl::lineTableMisfit()
{
    const llvm::DILineInfoSpecifier wanted(FileKind::AbsoluteFilePath, llvm::DINameKind::ShortName);
    auto framesAt = [&](uint32_t address) {
        return dwarf->getInliningInfoForAddress({address, llvm::object::SectionedAddress::UndefSection}, wanted);
    };
    auto name = [&](uint32_t file) { return lastComponent(file < files.size() ? files[file] : ""); };
    if (!disorder.empty()) return disorder;
    // A sequence is the code of whole functions: a compiler starts one at a function's low
    // address and ends it at a function's end, never inside one.
    // (Functions are by low address; reach[i] is the one of functions[0..i] ending last.)
    std::vector<size_t> reach(functions.size());
    for (size_t i = 0; i < functions.size(); ++i)
        reach[i] = i > 0 && functions[reach[i - 1]].high > functions[i].high ? reach[i - 1] : i;
    auto inside = [&](uint32_t address) -> const FunctionSymbol* {
        auto below = std::lower_bound(functions.begin(), functions.end(), address,
                                      [](const FunctionSymbol& f, uint32_t a) { return f.low < a; });
        if (below == functions.begin()) return nullptr;
        const FunctionSymbol& f = functions[reach[static_cast<size_t>(below - functions.begin()) - 1]];
        return address < f.high ? &f : nullptr;
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        const bool starts = i == 0 || rows[i - 1].endSequence;
        if (!starts && !rows[i].endSequence) continue;
        if (const FunctionSymbol* f = inside(rows[i].address))
            return std::string("a sequence of rows ") + (starts ? "starts" : "ends") + " at " + hex(rows[i].address) +
                   ", inside " + f->name;
    }
    for (const FunctionSymbol& f : functions) {
        const LineRow* first = rowAt(f.low);
        // A function the compiler made (an exit handler's stub, say) has no declaration to hold
        // its rows to.
        if (f.line == 0 || !first || first->address != f.low) continue;
        // One declared in a header and defined in another file (a runtime's math function):
        // its rows are its definition's, nothing to hold them to either.
        if (first->fileIndex != f.fileIndex) continue;
        if (first->line >= f.line && lineInFunction(f.fileIndex, f.line, first->line)) continue;
        // Code inlined at the function's first address is held to the inlined function's
        // lines, not these (asked only here: LLVM's answer costs more than the rest together).
        if (framesAt(f.low).getNumberOfFrames() != 1) continue;
        return "the first row of " + f.name + " names " + name(first->fileIndex) + ":" + std::to_string(first->line) +
                   ", not the function's opening at " + name(f.fileIndex) + ":" + std::to_string(f.line);
    }
    // A row inside a function that names lines outside it (code of a runtime's object, inlined
    // from elsewhere in its file, say) leaves the rest of the table standing: locate never
    // answers with such a row (answerFits).
    return std::nullopt;
}

void ModuleSymbols::Impl::readLineTables()
{
    for (const auto& unit : dwarf->compile_units()) {
        // A unit's line table is read only where a checked header starts.
        auto statements = llvm::dwarf::toSectionOffset(unit->getUnitDIE().find(llvm::dwarf::DW_AT_stmt_list));
        if (!statements) continue;
        if (!checked.lineTables.count(*statements)) {
            if (firstProblem.empty()) firstProblem = "a unit names a line table at " + std::to_string(*statements) + " where none starts";
            return;
        }
        const llvm::DWARFDebugLine::LineTable* table = dwarf->getLineTableForUnit(unit.get());
        if (!table) continue;
        std::vector<uint32_t> indexOf(table->Prologue.FileNames.size() + 1, UINT32_MAX);
        auto file = [&](uint64_t i) -> uint32_t {
            if (i >= indexOf.size()) return fileIndex("");
            if (indexOf[i] == UINT32_MAX) {
                std::string name;
                table->getFileNameByIndex(i, unit->getCompilationDir() ? unit->getCompilationDir() : "",
                                          FileKind::AbsoluteFilePath, name);
                indexOf[i] = fileIndex(name);
            }
            return indexOf[i];
        };
        for (const auto& sequence : table->Sequences) {
            if (!inCode(sequence.LowPC, sequence.HighPC)) continue;
            for (uint32_t i = sequence.FirstRowIndex; i < sequence.LastRowIndex && i < table->Rows.size(); ++i) {
                const auto& row = table->Rows[i];
                // The rows of a sequence go up in address (LLVM's look-up searches them so).
                if (i > sequence.FirstRowIndex && row.Address.Address < table->Rows[i - 1].Address.Address &&
                    disorder.empty())
                    disorder = "a row at " + hex(row.Address.Address) + " follows one at " +
                               hex(table->Rows[i - 1].Address.Address) + " in its sequence";
                LineRow r;
                r.address = static_cast<uint32_t>(row.Address.Address);
                r.fileIndex = file(row.File);
                r.line = row.Line;
                r.isStatement = row.IsStmt;
                r.endSequence = row.EndSequence;
                rows.push_back(r);
            }
        }
    }
    // Sequences by address, each keeping its own order.
    std::vector<std::pair<uint32_t, std::vector<LineRow>>> sequences;
    for (const LineRow& r : rows) {
        if (sequences.empty() || sequences.back().second.back().endSequence) sequences.push_back({r.address, {}});
        sequences.back().second.push_back(r);
    }
    std::stable_sort(sequences.begin(), sequences.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    rows.clear();
    for (auto& s : sequences) rows.insert(rows.end(), s.second.begin(), s.second.end());
}

void ModuleSymbols::Impl::readFunctions()
{
    for (const auto& unit : dwarf->compile_units()) {
        for (const llvm::DWARFDebugInfoEntry& entry : unit->dies()) {
            llvm::DWARFDie die(unit.get(), &entry);
            if (die.getTag() == llvm::dwarf::DW_TAG_structure_type || die.getTag() == llvm::dwarf::DW_TAG_class_type) {
                const char* name = die.getShortName();
                if (name && !die.find(llvm::dwarf::DW_AT_declaration)) structures.emplace(name, die);
                continue;
            }
            if (die.getTag() == llvm::dwarf::DW_TAG_call_site || die.getTag() == llvm::dwarf::DW_TAG_GNU_call_site) {
                auto at = llvm::dwarf::toAddress(die.find({llvm::dwarf::DW_AT_call_return_pc, llvm::dwarf::DW_AT_low_pc}));
                if (at && inCode(*at, *at + 1)) {
                    CallSite site;
                    site.returnAddress = static_cast<uint32_t>(*at);
                    site.tailCall = die.find({llvm::dwarf::DW_AT_call_tail_call, llvm::dwarf::DW_AT_GNU_tail_call}).hasValue();
                    callSites.push_back(site);
                }
                continue;
            }
            if (die.getTag() != llvm::dwarf::DW_TAG_subprogram) continue;
            if (!die.find(llvm::dwarf::DW_AT_declaration)) {
                if (uint32_t line = static_cast<uint32_t>(die.getDeclLine()))
                    declarations[declFile(die)].push_back(line);
            }
            auto ranges = die.getAddressRanges();
            if (!ranges) {
                problem(ranges.takeError());
                continue;
            }
            const char* name = die.getName(llvm::DINameKind::ShortName);
            const char* linkage = die.getName(llvm::DINameKind::LinkageName);
            for (const auto& range : *ranges) {
                if (!inCode(range.LowPC, range.HighPC)) continue;
                FunctionSymbol f;
                f.name = name ? name : "";
                f.linkageName = linkage ? linkage : f.name;
                f.low = static_cast<uint32_t>(range.LowPC);
                f.high = static_cast<uint32_t>(range.HighPC);
                f.fileIndex = declFile(die);
                f.line = static_cast<uint32_t>(die.getDeclLine());
                functions.push_back(std::move(f));
            }
        }
    }
    std::sort(functions.begin(), functions.end(), [](const auto& a, const auto& b) { return a.low < b.low; });
    // By address, each once (a crafted file's thousand copies of one are one to check).
    std::sort(callSites.begin(), callSites.end(), [](const auto& a, const auto& b) {
        return a.returnAddress != b.returnAddress ? a.returnAddress < b.returnAddress : a.tailCall < b.tailCall;
    });
    callSites.erase(std::unique(callSites.begin(), callSites.end(),
                                [](const auto& a, const auto& b) { return a.returnAddress == b.returnAddress && a.tailCall == b.tailCall; }),
                    callSites.end());
    for (auto& [file, lines] : declarations) {
        std::sort(lines.begin(), lines.end());
        lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
    }
}

bool sealDebugFile(std::vector<uint8_t>& debugBytes, const uint8_t* moduleBytes, size_t moduleSize)
{
    debugfile::Layout layout;
    if (debugfile::readLayout(debugBytes, layout)) return false;
    const debugfile::SectionBytes* seal = layout.find(debugfile::kSealSection);
    if (!seal || seal->size < debugfile::kSealSize) return false;
    const std::string module = debugfile::sha256Hex(moduleBytes, moduleSize);
    std::copy(module.begin(), module.end(), debugBytes.begin() + static_cast<std::ptrdiff_t>(seal->offset));
    const uint64_t field = seal->offset + debugfile::kDigestChars;
    const std::string own = debugfile::fileDigest(debugBytes, field);
    std::copy(own.begin(), own.end(), debugBytes.begin() + static_cast<std::ptrdiff_t>(field));
    return true;
}

ModuleSymbols::ModuleSymbols() : impl_(std::make_unique<Impl>()) {}
ModuleSymbols::~ModuleSymbols() = default;

// Appends to the whole file name and does not replace the extension: lorvic.gau becomes
// lorvic.gau.debug.
std::filesystem::path ModuleSymbols::besideModule(const std::filesystem::path& module)
{
    std::filesystem::path p = module;
    p += ".debug";
    return p;
}

Result<std::shared_ptr<const ModuleSymbols>> ModuleSymbols::load(const std::filesystem::path& debugFile,
                                                                 const uint8_t* moduleBytes, size_t moduleSize)
{
    std::error_code ec;
    auto status = std::filesystem::status(debugFile, ec);
    if (ec || !std::filesystem::exists(status))
        return makeError(ErrorKind::Io, "debug file " + debugFile.string() + " does not exist");
    if (!std::filesystem::is_regular_file(status))
        return makeError(ErrorKind::Io, "debug file " + debugFile.string() + " is not a regular file");
    uintmax_t size = std::filesystem::file_size(debugFile, ec);
    if (ec || size > kMaxDebugFileSize)
        return makeError(ErrorKind::Format, "debug file " + debugFile.string() + " is larger than " +
                                                std::to_string(kMaxDebugFileSize >> 20) + " MiB");
    std::vector<uint8_t> bytes;
    if (!debugfile::readWholeFile(debugFile, bytes)) return makeError(ErrorKind::Io, "cannot read debug file " + debugFile.string());
    return parse(std::move(bytes), moduleBytes, moduleSize, debugFile.string());
}

Result<std::shared_ptr<const ModuleSymbols>> ModuleSymbols::parse(std::vector<uint8_t> debugBytes,
                                                                  const uint8_t* moduleBytes, size_t moduleSize,
                                                                  const std::string& name)
{
    std::shared_ptr<ModuleSymbols> symbols(new ModuleSymbols());
    Impl& s = *symbols->impl_;
    s.path = name;
    s.bytes = std::move(debugBytes);
    const std::string what = "debug file " + name;
    const ReadingGuard reading(name);

    // Nothing reaches LLVM before the file's own section table, its seal and its DWARF
    // headers have been read here.
    debugfile::Layout layout;
    if (auto e = debugfile::readLayout(s.bytes, layout)) return makeError(ErrorKind::Format, what + " is not a debug file: " + *e);
#ifndef GAUGEBENCH_UNSEALED_DEBUG_FILES
    // (The symbols fuzzer's build leaves the seal unchecked, so that its mutations reach the
    // readers below.)
    debugfile::Seal seal;
    if (auto e = debugfile::readSeal(s.bytes, layout, seal))
        return makeError(ErrorKind::Format, what + " names no module (" + *e + "): it was not written by add_gauge_module");
    if (debugfile::fileDigest(s.bytes, seal.fileDigestOffset) != seal.fileDigest)
        return makeError(ErrorKind::Format, what + " is damaged (its checksum does not match its contents): refused");
    const std::string expected = debugfile::sha256Hex(moduleBytes, moduleSize);
    if (seal.moduleDigest != expected)
        return makeError(ErrorKind::Format, what + " belongs to another module (it names a module with SHA-256 " +
                                                seal.moduleDigest.substr(0, 16) + "..., this one is " +
                                                expected.substr(0, 16) + "...): refused");
#else
    (void)moduleBytes;
    (void)moduleSize;
#endif
    if (auto e = debugfile::checkDwarf(s.bytes, layout, s.checked))
        return makeError(ErrorKind::Format, what + ": malformed debug information: " + oneLine(*e));

    llvm::MemoryBufferRef buffer(
        llvm::StringRef(reinterpret_cast<const char*>(s.bytes.data()), s.bytes.size()), name);
    auto object = llvm::object::ObjectFile::createObjectFile(buffer);
    if (!object) return makeError(ErrorKind::Format, what + " is not a debug file: " + oneLine(llvm::toString(object.takeError())));
    s.object = std::move(*object);
    if (!s.object->isCOFF() || s.object->getBytesInAddress() != 4)
        return makeError(ErrorKind::Format, what + " is not the debug file of a 32-bit module");

    // Everything is read now, once: a malformed file is refused here, not at a later look-up.
    auto handler = [&s](llvm::Error e) { s.problem(std::move(e)); };
    s.dwarf = llvm::DWARFContext::create(*s.object, llvm::DWARFContext::ProcessDebugRelocations::Process, nullptr, "",
                                         handler, handler);
    for (const llvm::object::SectionRef& section : s.object->sections())
        if (section.isText() && section.getSize() > 0 && section.getAddress() + section.getSize() <= UINT32_MAX)
            s.code.emplace_back(section.getAddress(), section.getAddress() + section.getSize());
    if (s.dwarf->getNumCompileUnits() == 0 && s.firstProblem.empty())
        return makeError(ErrorKind::Format, what + " holds no debug information");
    s.readLineTables();
    if (s.firstProblem.empty()) s.readFunctions();
    if (!s.firstProblem.empty())
        return makeError(ErrorKind::Format, what + ": malformed debug information: " + s.firstProblem);
    if (auto misfit = s.lineTableMisfit())
        return makeError(ErrorKind::Format, what + ": its line table does not fit its functions (" + *misfit + "): refused");
    return std::shared_ptr<const ModuleSymbols>(std::move(symbols));
}

const std::string& ModuleSymbols::path() const { return impl_->path; }
const std::vector<FunctionSymbol>& ModuleSymbols::functions() const { return impl_->functions; }
const std::vector<LineRow>& ModuleSymbols::lineRows() const { return impl_->rows; }
const std::vector<std::string>& ModuleSymbols::files() const { return impl_->files; }
const std::vector<ModuleSymbols::CallSite>& ModuleSymbols::callSites() const { return impl_->callSites; }

// Needs no lock, since the list does not change after parse(); locate() can therefore call it
// while holding lookup. The pointer stays valid as long as this object.
const FunctionSymbol* ModuleSymbols::functionAt(uint32_t address) const
{
    const auto& fs = impl_->functions;
    // Finds the first function starting beyond the address, so the candidate is the one before it.
    // With [0x1000, 0x1040) and [0x1040, 0x1080), address 0x1040 belongs to the second, because
    // high is exclusive.
    auto it = std::upper_bound(fs.begin(), fs.end(), address, [](uint32_t a, const FunctionSymbol& f) { return a < f.low; });
    while (it != fs.begin()) {
        --it;
        if (address >= it->low && address < it->high) return &*it;
        // Earlier entries are still tried in case a longer range encloses the address; the walk
        // ends at one that has finished and began more than 1 MiB below.
        if (it->high <= address && it->low + 0x100000 < address) break;
    }
    return nullptr;
}

namespace {

// The structure a type names, through typedefs and qualifiers; an invalid die for any other.
llvm::DWARFDie structureOf(llvm::DWARFDie type)
{
    // Each pass peels one layer: a typedef of a const structure is resolved on the third. The
    // limit ends a chain of types that refers back to itself. Pointers, arrays and unions are not
    // followed.
    for (int hops = 0; type.isValid() && hops < 8; ++hops) {
        auto tag = type.getTag();
        if (tag == llvm::dwarf::DW_TAG_structure_type || tag == llvm::dwarf::DW_TAG_class_type) return type;
        if (tag != llvm::dwarf::DW_TAG_typedef && tag != llvm::dwarf::DW_TAG_const_type &&
            tag != llvm::dwarf::DW_TAG_volatile_type)
            break;
        type = type.getAttributeValueAsReferencedDie(llvm::dwarf::DW_AT_type);
    }
    return {};
}

// The member path of `structure` holding byte `offset`.
std::string memberAt(llvm::DWARFDie structure, uint64_t offset, int depth)
{
    // Five levels at most, which also bounds the recursion on damaged type information.
    if (depth > 4) return {};
    struct Member {
        uint64_t at;
        llvm::DWARFDie die;
    };
    std::vector<Member> members;
    for (llvm::DWARFDie child : structure.children()) {
        if (child.getTag() != llvm::dwarf::DW_TAG_member) continue;
        auto location = child.find(llvm::dwarf::DW_AT_data_member_location);
        // Members without a constant offset, static ones for instance, cannot be placed and are
        // skipped.
        if (!location) continue;
        if (auto at = location->getAsUnsignedConstant()) members.push_back({*at, child});
    }
    std::stable_sort(members.begin(), members.end(), [](const Member& a, const Member& b) { return a.at < b.at; });
    // Closes the last member's range; if the type states no size, the last member extends without
    // limit.
    uint64_t size = UINT64_MAX;
    if (auto byteSize = structure.find(llvm::dwarf::DW_AT_byte_size))
        if (auto v = byteSize->getAsUnsignedConstant()) size = *v;
    for (size_t i = 0; i < members.size(); ++i) {
        // A member reaches to the start of the next, so padding counts to the one before it. With
        // members at 0, 4 and 16 and size 24, offset 6 is in the second, 20 in the third and 24 in
        // none. Of several at the same offset, the last is chosen, as the others get an empty
        // range.
        uint64_t end = i + 1 < members.size() ? members[i + 1].at : size;
        if (offset < members[i].at || offset >= end) continue;
        const char* name = members[i].die.getShortName();
        std::string path = name ? name : "";
        llvm::DWARFDie inner = structureOf(members[i].die.getAttributeValueAsReferencedDie(llvm::dwarf::DW_AT_type));
        if (inner.isValid()) {
            // The offset is made relative to the inner structure. When nothing is found there, the
            // outer member's name alone is the answer.
            std::string rest = memberAt(inner, offset - members[i].at, depth + 1);
            if (!rest.empty()) path += "." + rest;
        }
        return path;
    }
    return {};
}

}  // namespace

std::optional<std::string> ModuleSymbols::fieldAt(const std::string& typeName, uint32_t offset) const
{
    // Walking the members reads from the DWARF context, which is not to be used by two threads at
    // once, even though this method is const.
    std::lock_guard lock(impl_->lookup);
    auto it = impl_->structures.find(typeName);
    if (it == impl_->structures.end()) return std::nullopt;
    std::string path = memberAt(it->second, offset, 0);
    if (path.empty()) return std::nullopt;
    return path;
}

std::optional<SourceLine> ModuleSymbols::locate(uint32_t address) const
{
    std::lock_guard lock(impl_->lookup);
    const llvm::DILineInfoSpecifier wanted(FileKind::AbsoluteFilePath, llvm::DINameKind::ShortName);
    const llvm::object::SectionedAddress at{address, llvm::object::SectionedAddress::UndefSection};
    llvm::DIInliningInfo frames = impl_->dwarf->getInliningInfoForAddress(at, wanted);
    auto known = [](const std::string& s) { return s != llvm::DILineInfo::BadString ? s : std::string(); };
    // The function the symbol table gives is the judge: without one nothing is said, and
    // LLVM's answer is used only when it names that function and its line is one of the
    // function's own (the row holding the address starts inside the function's code, and
    // the line lies between the function's declaration and the next one in that file). A
    // debug file whose line table disagrees gives the function alone, never a wrong line.
    const FunctionSymbol* f = functionAt(address);
    if (!f) return std::nullopt;
    SourceLine out;
    out.function = f->name;
    const LineRow* row = impl_->rowAt(address);
    if (!row || !impl_->answerFits(frames, *row, *f)) return out;
    const uint32_t count = frames.getNumberOfFrames();
    const llvm::DILineInfo& inner = frames.getFrame(0);
    out.function = known(inner.FunctionName);
    out.file = known(inner.FileName);
    out.line = inner.Line;
    out.column = inner.Column;
    if (count > 1) out.inlinedInto = known(frames.getFrame(count - 1).FunctionName);
    if (out.function.empty() && out.line == 0) return std::nullopt;
    return out;
}

}  // namespace gaugebench
