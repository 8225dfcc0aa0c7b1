/*
 * Turns the block counts a module gathered while running into lcov records and totals, and judges
 * the totals against a minimum. minimumCoverage checks the options and stores the file patterns in
 * one process-wide selection, which countsForCoverage reads, so it has to run before records are
 * made. CoverageOutput::begin then opens a temporary file, appendCoverage adds one module's
 * records to it per call, and commit puts it in place. appendCoverage takes functions and rows
 * from the line tables, or from a generated listing when the module has none.
 */
#include "coverage_report.h"

#include "shared.h"

#include <CLI/CLI.hpp>
#include <gaugebench/symbols.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include <fcntl.h>
#include <fnmatch.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace gaugebench::commands {
namespace {

// What the tracefile is written from: functions and line-table rows, each in a source file.
struct SourceFunction {
    uint32_t address = 0;
    std::string name;
    std::string file;
    int line = 0;
};
// One source line can own several rows, as when a loop's condition sits apart from its setup;
// appendCoverage folds them into one count per line.
struct SourceRow {
    uint32_t address = 0, end = 0;  // [address, end): the line's instructions there
    std::string file;
    int line = 0;
};
// lineTables and functionListing both fill this shape, so appendCoverage treats them alike except
// when it filters files and collects branches.
struct SourceTables {
    std::vector<SourceFunction> functions;
    std::vector<SourceRow> rows;
};

// Without line tables: the module's own functions, one a line in a listing beside the
// tracefile; each listed line counts as its function's first instruction.
Result<SourceTables> functionListing(const fs::path& tracefile, const fs::path& moduleFile, const Module& module)
{
    std::error_code ec;
    // The path is made absolute because it becomes the source file name in the tracefile, which
    // must resolve whatever directory the reader of the tracefile starts in.
    const fs::path listing = fs::absolute(tracefile.parent_path() / (moduleFile.filename().string() + ".functions"), ec);
    if (ec) return makeError(ErrorKind::Io, "cannot place " + listing.string() + ": " + ec.message());
    std::ostringstream text;
    text << "# " << moduleFile.filename().string()
         << ": functions of module code as the module names them (no line tables); address and name\n";
    SourceTables t;
    int line = 1;
    for (const auto& f : module.functions()) {
        char address[16];
        std::snprintf(address, sizeof address, "0x%08X", f.address);
        text << address << "  " << f.name << '\n';
        ++line;
        t.functions.push_back({f.address, f.name, listing.string(), line});
        // A one-byte row gives the line the count of the function's first byte, so a function that
        // was entered but left early still shows as run.
        t.rows.push_back({f.address, f.address + 1, listing.string(), line});
    }
    GB_TRY(writeOutputFile(listing.string(), text.str()));
    return t;
}

// With line tables (the module's debug file, beside it or given with --symbols): every row of code with a line, and
// every function with code, in the source files the debug information names. Addresses are
// moved from the base the module was linked for to the one it runs at.
Result<std::optional<SourceTables>> lineTables(const fs::path& moduleFile, const Module& module)
{
    (void)moduleFile;
    const ModuleSymbols* symbols = module.symbols();
    if (!symbols) return std::optional<SourceTables>();
    // Unsigned wraparound makes this work for a move downwards too: linked for 0x10000000 and
    // loaded at 0x00400000, the shift is 0xF0400000, and 0x10001000 plus that wraps to 0x00401000.
    const uint32_t shift = module.imageBase() - module.preferredImageBase();
    const auto& files = symbols->files();
    auto fileOf = [&](uint32_t index) {
        // An index past the table gives an empty name, which the code below treats as having no
        // source file.
        return index < files.size() ? fs::path(files[index]).lexically_normal().string() : std::string();
    };
    SourceTables t;
    const auto& rows = symbols->lineRows();
    for (size_t i = 0; i < rows.size(); ++i) {
        const LineRow& r = rows[i];
        // An end-of-sequence row has no code of its own, but it still serves as rows[i + 1] to
        // bound the row before it.
        if (r.endSequence || r.line == 0 || fileOf(r.fileIndex).empty()) continue;
        // A row runs up to the next one, or covers a single byte when the next does not lie
        // higher. Rows at 0x1000, 0x1000 and 0x1004 give [0x1000, 0x1001) for the first and
        // [0x1000, 0x1004) for the second.
        const uint32_t end = i + 1 < rows.size() && rows[i + 1].address > r.address ? rows[i + 1].address : r.address + 1;
        t.rows.push_back({r.address + shift, end + shift, fileOf(r.fileIndex), static_cast<int>(r.line)});
    }
    // lcov keys functions by name within a file: a name seen twice there (one template's
    // instances) gets its address.
    std::map<std::pair<std::string, std::string>, int> seen;
    // Names are counted in a pass of their own because the next loop must know at the first
    // instance whether another follows; otherwise that one would go without its address.
    for (const auto& f : symbols->functions())
        ++seen[{fileOf(f.fileIndex), f.name.empty() ? f.linkageName : f.name}];
    for (const auto& f : symbols->functions()) {
        std::string file = fileOf(f.fileIndex), name = f.name.empty() ? f.linkageName : f.name;
        int line = static_cast<int>(f.line);
        // A function with no file or line of its own takes them from the place its low address
        // maps to, and is dropped if that fails too, since its record needs both.
        if (file.empty() || line == 0) {
            const auto where = symbols->locate(f.low);
            if (!where || where->file.empty() || where->line == 0) continue;
            file = fs::path(where->file).lexically_normal().string();
            line = static_cast<int>(where->line);
        }
        // The key uses the function's original file and name, as the counting pass did, not the
        // file that locate may have supplied. The suffix shows the linked address f.low, not the
        // shifted one, so the name stays the same wherever the module is loaded.
        if (seen[{fileOf(f.fileIndex), f.name.empty() ? f.linkageName : f.name}] > 1) {
            char at[16];
            std::snprintf(at, sizeof at, " (0x%08X)", f.low);
            name += at;
        }
        t.functions.push_back({f.low + shift, name, file, line});
    }
    return std::optional<SourceTables>(std::move(t));
}

CoverageSelection& selection()
{
    // Both lists are empty until minimumCoverage assigns them, and empty lists mean the default
    // rule in countsForCoverage.
    static CoverageSelection s;
    return s;
}

// The kit's own files, as it installs them beside every project's build.
bool kitFile(const fs::path& file)
{
    static const char* const kit[] = {"GaugeKit.h", "GaugeFrame.h", "GaugeCompiler.h", "EntryPoint.cpp"};
    const std::string name = file.filename().string();
    // The folder has to match as well as the file name, so a project's own src/EntryPoint.cpp
    // still counts.
    return file.parent_path().filename() == "frame" &&
           std::any_of(std::begin(kit), std::end(kit), [&](const char* k) { return name == k; });
}

// lcov takes a test name of letters, digits and underscores.
std::string testNameFor(const std::string& name)
{
    std::string out;
    // The loop variable is unsigned char because isalnum is undefined for negative values.
    // "oil-temp.gau" becomes "oil_temp_gau".
    for (unsigned char c : name) out += std::isalnum(c) ? static_cast<char>(c) : '_';
    return out.empty() ? "gaugebench" : out;
}

// A function name on an FN line ends at a comma or the line's end.
std::string functionNameFor(const std::string& name)
{
    std::string out;
    // "map<int,int>" becomes "map<int;int>". FN and FNDA lines both take their names from here, so
    // the two still pair up.
    for (unsigned char c : name) out += c == ',' ? ';' : c < 0x20 ? ' ' : static_cast<char>(c);
    return out;
}

}  // namespace

void CoverageTotals::add(const CoverageTotals& o)
{
    lines += o.lines;
    linesHit += o.linesHit;
    functions += o.functions;
    functionsHit += o.functionsHit;
    branches += o.branches;
    branchesHit += o.branchesHit;
    // The three fields describe one file and move together. They keep the worst single file rather
    // than a sum, and on a tie the earlier one stays.
    if (o.missedLines > missedLines) {
        missedFile = o.missedFile;
        missedLine = o.missedLine;
        missedLines = o.missedLines;
    }
}

const CoverageSelection& coverageSelection() { return selection(); }

bool countsForCoverage(const std::string& file) { return countsForCoverage(file, true); }

bool countsForCoverage(const std::string& file, bool projectHere)
{
    std::error_code ec;
    const fs::path path = fs::path(file).lexically_normal();
    const fs::path here = fs::current_path(ec);
    fs::path relative;
    if (!ec && path.is_absolute()) {
        relative = path.lexically_relative(here);
        // For a file outside the working directory the relative path begins with "..", as
        // /usr/include/math.h seen from /work/panel does. Clearing it makes an empty `relative`
        // the mark of an outside file, which the default rule below tests.
        if (relative.empty() || *relative.begin() == "..") relative.clear();
    } else if (!path.is_absolute()) {
        relative = path;
    }
    const auto matches = [&](const std::vector<std::string>& patterns) {
        for (const auto& p : patterns)
            for (const fs::path& form : {relative, path, path.filename()})
                if (!form.empty() && fnmatch(p.c_str(), form.generic_string().c_str(), 0) == 0) return true;
        return false;
    };
    const CoverageSelection& s = selection();
    // Include patterns replace the default rule altogether, so a pattern can bring in a kit file.
    // Exclusions are applied after either rule and win over it.
    const bool in = s.include.empty() ? (!projectHere || !relative.empty()) && !kitFile(path) : matches(s.include);
    return in && !matches(s.exclude);
}

// The zero case avoids dividing by zero and lets a module without counted lines meet every
// minimum.
double CoverageTotals::percent() const { return lines == 0 ? 100.0 : 100.0 * static_cast<double>(linesHit) / lines; }

void addCoverageOptions(CLI::App* cmd, CoverageOptions& options)
{
    cmd->add_option("--coverage", options.file,
                    "Write which module code ran as an lcov tracefile (replacing one that is there)")
        ->type_name("FILE");
    cmd->add_flag("--coverage-append", options.append,
                  "Add the records to those of the --coverage tracefile instead of replacing it");
    cmd->add_option("--min-coverage", options.minimum, "Fail when less than PERCENT of the module code's lines ran")
        ->type_name("PERCENT");
    cmd->add_option("--coverage-include", options.include,
                    "Count the source files PATTERN matches (repeatable; default: the files under the working "
                    "directory, not the kit's)")
        ->type_name("PATTERN");
    cmd->add_option("--coverage-exclude", options.exclude, "Leave out the source files PATTERN matches (repeatable)")
        ->type_name("PATTERN");
}

std::optional<double> minimumCoverage(const std::string& command, const CoverageOptions& options)
{
    if (options.append && !options.on())
        fail(command, makeError(ErrorKind::Usage, "--coverage-append needs --coverage FILE"));
    if ((!options.include.empty() || !options.exclude.empty()) && !options.on())
        fail(command, makeError(ErrorKind::Usage, std::string(options.include.empty() ? "--coverage-exclude" : "--coverage-include") +
                                                      " needs --coverage FILE"));
    // This comes before the early return so that the patterns are in force when no minimum was
    // given.
    selection() = {options.include, options.exclude};
    if (options.minimum.empty()) return std::nullopt;
    char* end = nullptr;
    const double v = std::strtod(options.minimum.c_str(), &end);
    // strtod also accepts "nan", and NaN would pass both range tests because comparisons with it
    // are false; isfinite catches it. The test on *end turns down trailing text, as in "80%".
    if (*end != '\0' || !std::isfinite(v) || v < 0 || v > 100)
        fail(command, makeError(ErrorKind::Usage, "--min-coverage must be a percentage from 0 to 100, not '" +
                                                      options.minimum + "'"));
    if (!options.on()) fail(command, makeError(ErrorKind::Usage, "--min-coverage needs --coverage FILE"));
    return v;
}

Result<CoverageOutput> CoverageOutput::begin(const CoverageOptions& options)
{
    const std::string& path = options.file;
    const std::string name = "--coverage " + path;
    GB_TRY(checkOutputPath(path, "--coverage"));
    std::string kept;
    const PathFacts facts = examinePath(path);
    if (facts.kind == PathKind::Regular) {
        GB_ASSIGN(const std::string old, readRegularFile(path, name, kMaxTracefile));
        // An lcov tracefile starts with a test name or a source file (genhtml reads nothing else first).
        const size_t first = old.find_first_not_of(" \t\r\n");
        // The npos test must come first: compare throws when its start lies past the end of the
        // string. A file that is empty or all whitespace is therefore accepted.
        const bool tracefile = first == std::string::npos || old.compare(first, 3, "TN:") == 0 ||
                               old.compare(first, 3, "SF:") == 0;
        // A zero byte marks a binary file, which is refused even if it happens to start with one
        // of the two tags.
        if (!tracefile || old.find('\0') != std::string::npos)
            return makeError(ErrorKind::Usage, name + " is there and is not an lcov tracefile; it is left as it is");
        if (options.append) kept = old;
    }
    GB_ASSIGN(OutputFile file, OutputFile::create(path));
    // `kept` is empty unless the records are to be added to, so the temporary file starts either
    // blank or with the old records, and what appendCoverage writes lands after them.
    GB_TRY(file.write(kept));
    return CoverageOutput(std::move(file));
}

fs::path tracefileOf(const fs::path& records)
{
    const std::string name = records.filename().string();
    const size_t part = name.rfind(".part-");
    // The 12 is ".part-" plus six characters. In ".cov.info.part-a1B2c3" the marker is at 9 and
    // the length is 21, so 21 - 9 = 12 holds and substr(1, 8) gives "cov.info". Requiring `part`
    // to be at least 2 leaves a name of one character or more.
    if (name.size() < 2 || name[0] != '.' || part == std::string::npos || part < 2 || name.size() - part != 12)
        return records;
    return records.parent_path() / name.substr(1, part - 1);
}

Result<CoverageTotals> appendCoverage(const fs::path& tracefile, const std::string& testName, const fs::path& moduleFile,
                                      const Module& module)
{
    GB_ASSIGN(auto fromLines, lineTables(moduleFile, module));
    SourceTables tables;
    if (fromLines) {
        tables = std::move(*fromLines);
    } else {
        GB_ASSIGN(tables, functionListing(tracefile, moduleFile, module));
    }

    // Times each byte of the image ran: the sum over the blocks holding it.
    const uint32_t base = module.imageBase();
    std::vector<uint64_t> ran(module.imageSize(), 0);
    // The end is computed in 64 bits, since a block at the top of the address space would wrap in
    // 32 and the loop would not run. Bytes outside the image are dropped. Where a block run 3
    // times overlaps one run 2 times, the shared bytes get 5.
    for (const auto& r : module.coverage())
        for (uint64_t a = r.address; a < static_cast<uint64_t>(r.address) + r.size; ++a)
            if (a >= base && a - base < ran.size()) ran[a - base] += r.count;
    // Takes the highest byte count in the range, not the sum: 12 bytes that ran 3 times count 3,
    // not 36. A range that ran only in part still counts as run.
    auto timesRan = [&](uint32_t from, uint32_t to) {
        uint64_t most = 0;
        for (uint64_t a = from; a < to; ++a)
            if (a >= base && a - base < ran.size()) most = std::max(most, ran[a - base]);
        return most;
    };

    struct Branch {
        uint64_t taken = 0, notTaken = 0;
    };
    struct FileRecord {
        // These pointers lead into tables.functions, so that vector must not grow or move while
        // `files` is in use.
        std::vector<std::pair<const SourceFunction*, uint64_t>> functions;
        std::map<int, uint64_t> lines;
        std::map<int, std::map<uint32_t, Branch>> branches;   // line -> jump address -> counts
    };
    // Only the files that count (with line tables: the project's own by default). A module
    // none of whose sources is under the working directory (checked from elsewhere) counts
    // all of them but the kit's.
    bool projectHere = false;
    // The mode is settled over all rows before the first file is filtered: one row that counts
    // under the project rule is enough to narrow the whole module to the project's files.
    for (const auto& r : tables.rows) projectHere = projectHere || countsForCoverage(r.file, true);
    projectHere = projectHere || !coverageSelection().include.empty();
    const auto counts = [&](const std::string& file) { return !fromLines || countsForCoverage(file, projectHere); };
    std::map<std::string, FileRecord> files;
    // Only the first byte of the function is looked up, so a loop further inside the body does not
    // raise its call count.
    for (const auto& f : tables.functions)
        if (counts(f.file)) files[f.file].functions.push_back({&f, timesRan(f.address, f.address + 1)});
    for (const auto& r : tables.rows) {
        if (!counts(r.file)) continue;
        // A line spread over several rows takes the largest count: rows that ran 1, 11 and 10
        // times give 11, not 22.
        uint64_t& count = files[r.file].lines[r.line];
        count = std::max(count, timesRan(r.address, r.end));
    }
    // Each conditional jump at the line of the row holding it; blocks split by a jump into
    // their middle end at the same jump and count its ways once.
    if (fromLines) {
        // With rows at 0x1000 and 0x1008 and a jump at 0x1006, upper_bound finds 0x1008 and one
        // step back gives 0x1000. The test against row->end then drops a jump that lies in a gap
        // between rows. Where two rows share a start address, the later one is kept.
        std::map<uint32_t, const SourceRow*> rowAt;
        for (const auto& r : tables.rows) rowAt[r.address] = &r;
        for (const auto& run : module.coverage()) {
            if (!run.branch) continue;
            auto it = rowAt.upper_bound(run.branch);
            if (it == rowAt.begin()) continue;
            const SourceRow* row = std::prev(it)->second;
            if (run.branch >= row->end || !counts(row->file)) continue;
            Branch& b = files[row->file].branches[row->line][run.branch];
            b.taken = std::max(b.taken, run.taken);
            b.notTaken = std::max(b.notTaken, run.notTaken);
        }
    }

    std::ostringstream text;
    CoverageTotals totals;
    // The maps are ordered, so files come out by path and lines by number, and the same counts
    // give the same text.
    for (const auto& [file, record] : files) {
        text << "TN:" << testNameFor(testName) << "\nSF:" << file << '\n';
        size_t hit = 0;
        for (const auto& [f, count] : record.functions) text << "FN:" << f->line << ',' << functionNameFor(f->name) << '\n';
        for (const auto& [f, count] : record.functions) {
            text << "FNDA:" << count << ',' << functionNameFor(f->name) << '\n';
            hit += count > 0;
        }
        text << "FNF:" << record.functions.size() << "\nFNH:" << hit << '\n';
        totals.functions += record.functions.size();
        totals.functionsHit += hit;
        size_t found = 0;
        hit = 0;
        for (const auto& [line, jumps] : record.branches) {
            int block = 0;
            for (const auto& [address, b] : jumps) {
                text << "BRDA:" << line << ',' << block << ",0," << b.taken << '\n';
                text << "BRDA:" << line << ',' << block << ",1," << b.notTaken << '\n';
                found += 2;
                hit += (b.taken > 0) + (b.notTaken > 0);
                ++block;
            }
        }
        if (found) text << "BRF:" << found << "\nBRH:" << hit << '\n';
        totals.branches += found;
        totals.branchesHit += hit;
        hit = 0;
        size_t missed = 0;
        int firstMissed = 0;
        for (const auto& [line, count] : record.lines) {
            text << "DA:" << line << ',' << count << '\n';
            hit += count > 0;
            // `missed` is still zero only at the first line that did not run, and lines come in
            // rising order, so firstMissed is the lowest of them.
            if (count == 0 && !missed++) firstMissed = line;
        }
        text << "LF:" << record.lines.size() << "\nLH:" << hit << "\nend_of_record\n";
        totals.lines += record.lines.size();
        totals.linesHit += hit;
        if (missed > totals.missedLines) {
            totals.missedFile = file;
            totals.missedLine = firstMissed;
            totals.missedLines = missed;
        }
    }
    // One write in append mode: validate's children, checking modules at once, append to one
    // records file and their records must not interleave. A write cut short is tried on once
    // for the reason; the command then leaves the tracefile as it was.
    const std::string records = text.str();
    // Messages name the tracefile the user asked for, not the temporary file being written.
    const std::string shown = tracefileOf(tracefile).string();
    const int fd = ::open(tracefile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return makeError(ErrorKind::Io, "cannot write " + shown + ": " + std::strerror(errno));
    ssize_t written = ::write(fd, records.data(), records.size());
    if (written >= 0 && written < static_cast<ssize_t>(records.size())) {
        const ssize_t more = ::write(fd, records.data() + written, records.size() - size_t(written));
        written = more < 0 ? -1 : written + more;
    }
    // errno is saved before close, which may change it.
    const int error = errno;
    ::close(fd);
    if (written != static_cast<ssize_t>(records.size()))
        return makeError(ErrorKind::Io, "cannot write " + shown + ": " + (written < 0 ? std::strerror(error) : "short write"));
    return totals;
}

std::string describeCoverage(const CoverageTotals& t, const std::string& tracefile)
{
    char percent[32];
    std::snprintf(percent, sizeof percent, "%.1f%%", t.percent());
    // The branch part is left out when there are none, as for a module without line tables.
    const std::string branches = t.branches ? std::to_string(t.branchesHit) + " of " + std::to_string(t.branches) +
                                                  " branches, " : "";
    return "coverage: " + std::to_string(t.linesHit) + " of " + std::to_string(t.lines) + " lines (" + percent + "), " +
           std::to_string(t.functionsHit) + " of " + std::to_string(t.functions) + " functions, " + branches +
           "written to " + tracefileOf(tracefile).string();
}

std::string coverageShortfall(const CoverageTotals& totals, std::optional<double> minimum)
{
    // The unrounded percentage is compared, and one equal to the minimum passes. The empty string
    // is what checkMinimumCoverage takes as success.
    if (!minimum || totals.percent() >= *minimum) return "";
    char text[96];
    std::snprintf(text, sizeof text, "coverage %.1f%% of lines is below --min-coverage %g", totals.percent(), *minimum);
    std::string out = text;
    if (totals.missedLines)
        out += "; most lines not run in " + fs::path(totals.missedFile).filename().string() + " (" +
               std::to_string(totals.missedLines) + "), from line " + std::to_string(totals.missedLine);
    return out;
}

void checkMinimumCoverage(const std::string& command, const CoverageTotals& totals, std::optional<double> minimum)
{
    if (const std::string why = coverageShortfall(totals, minimum); !why.empty()) fail(command, why);
}

}  // namespace gaugebench::commands
