/*
 * Gathers a command's failures and warnings while it runs and prints them at the end as workflow
 * commands. Every report, whether it comes with a place or as an Error, ends in add, which moves a
 * place outside the checkout to the context and folds repeats into a count. finish writes the kept
 * findings once, failures ahead of warnings; the destructor calls it too, so the output stream
 * must outlive the object. With style None or no stream, nothing is kept or printed.
 */
#include "annotations.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

namespace gaugebench::commands {
namespace {

// Works in a single pass, so the '%' that an escape brings in is not escaped again. As a property,
// "a:b,50%" becomes "a%3Ab%2C50%25"; as a message it becomes "a:b,50%25".
std::string escape(const std::string& text, bool property)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '%': out += "%25"; break;
        case '\r': out += "%0D"; break;
        case '\n': out += "%0A"; break;
        case ':': out += property ? "%3A" : ":"; break;
        case ',': out += property ? "%2C" : ","; break;
        default: out += c;
        }
    }
    return out;
}

}  // namespace

std::string escapeAnnotationMessage(const std::string& text) { return escape(text, false); }
std::string escapeAnnotationProperty(const std::string& text) { return escape(text, true); }

// Compares the paths as text, so the file need not exist. With /w/repo as working directory,
// /w/repo/src/a.cpp becomes src/a.cpp; /w/other/a.cpp would start with ".." and comes back
// unchanged, as does any path when the working directory can't be read.
SourcePlace sourcePlace(const std::string& file, int line)
{
    std::error_code ec;
    const std::filesystem::path path(file), here = std::filesystem::current_path(ec);
    if (!ec && path.is_absolute()) {
        const std::filesystem::path relative = path.lexically_relative(here);
        if (!relative.empty() && *relative.begin() != "..") return {relative.generic_string(), line};
    }
    return {file, line};
}

bool inWorkspace(const SourcePlace& place)
{
    namespace fs = std::filesystem;
    if (place.file.empty()) return false;
    // Normalized first so that a climb in the middle shows at the front: src/../../a.cpp becomes
    // ../a.cpp, which the test on the first part refuses.
    const fs::path path = fs::path(place.file).lexically_normal();
    // The installed kit's own files are never the developer's line.
    static const char* const kit[] = {"GaugeKit.h", "GaugeFrame.h", "GaugeCompiler.h", "EntryPoint.cpp"};
    if (path.parent_path().filename() == "frame")
        for (const char* k : kit)
            if (path.filename() == k) return false;
    if (path.is_relative()) return path.empty() || *path.begin() != "..";
    // In a CI job, the checkout; elsewhere any file the developer named.
    const char* root = std::getenv("GITHUB_WORKSPACE");
    if (!root || !*root) return true;
    const fs::path inside = path.lexically_relative(fs::path(root).lexically_normal());
    return !inside.empty() && *inside.begin() != "..";
}

void Annotations::error(const SourcePlace& place, const std::string& message, const std::string& key)
{
    add(place, message, key, false);
}

void Annotations::warning(const SourcePlace& place, const std::string& message) { add(place, message, {}, true); }

void Annotations::add(const SourcePlace& given, const std::string& message, const std::string& key, bool warning)
{
    if (!on() || finished_) return;
    // Never a place outside the checkout: the file being checked stands in for it.
    SourcePlace place = sourcePlace(given.file, given.line);
    // The context may lie outside the checkout too; the finding is then kept with no place rather
    // than lost.
    if (!place.file.empty() && !inWorkspace(place))
        place = inWorkspace(sourcePlace(context_.file, context_.line)) ? sourcePlace(context_.file, context_.line)
                                                                     : SourcePlace{};
    const std::string k = key.empty() ? message : key;
    // A repeat must match in file, line, key and severity. The first message stays; a later
    // wording under the same key only raises the count.
    for (Finding& f : findings_)
        if (f.place.file == place.file && f.place.line == place.line && f.key == k && f.warning == warning) {
            ++f.times;
            return;
        }
    findings_.push_back({place, message, k, 1, warning});
}

void Annotations::error(const Error& e)
{
    // The same fault met by several checks or steps is one finding: its words without the
    // context each put before it.
    Error bare = e;
    bare.context.clear();
    const std::string key = errorText(bare);
    // Used only when the annotation lands on a source line, as in "panels/demo.toml:12: "; at the
    // context itself it would say the place twice.
    const std::string from = context_.line > 0 ? context_.file + ":" + std::to_string(context_.line) + ": " : "";
    // The faulting line when it is the developer's; else the function the host called (a
    // fault in the installed kit's header); else the context.
    for (const auto& [file, line] : {std::pair{e.sourceFile, e.sourceLine}, std::pair{e.calledFile, e.calledLine}}) {
        const SourcePlace place = sourcePlace(file, static_cast<int>(line));
        if (line != 0 && inWorkspace(place)) return error(place, from + errorText(e), key);
    }
    error(context_, errorText(e), key);
}

void Annotations::finish()
{
    if (!on() || finished_) return;
    // Failures first: a run of warnings must not crowd them out of the ones printed.
    std::stable_partition(findings_.begin(), findings_.end(), [](const Finding& f) { return !f.warning; });
    size_t printed = 0;
    for (const Finding& f : findings_) {
        // With 12 findings, ten are printed, the eleventh ends the loop, and the closing line
        // counts 2.
        if (++printed > kMaxAnnotations) break;
        std::string properties;
        if (!f.place.file.empty()) {
            properties = " file=" + escapeAnnotationProperty(f.place.file);
            if (f.place.line > 0) properties += ",line=" + std::to_string(f.place.line);
        }
        const std::string times = f.times > 1 ? " (" + std::to_string(f.times) + " times)" : "";
        *out_ << (f.warning ? "::warning" : "::error") << properties << "::" << escapeAnnotationMessage(f.message + times)
              << std::endl;
    }
    // From here on add ignores new findings and a second finish, such as the destructor's, prints
    // nothing.
    finished_ = true;
    if (findings_.size() > kMaxAnnotations)
        *out_ << "::error::" << findings_.size() - kMaxAnnotations << " more failure(s) not annotated (at most "
              << kMaxAnnotations << " a run); the log lists every one" << std::endl;
}

void addAnnotationsOption(CLI::App* cmd, std::string& value)
{
    cmd->add_option("--annotations", value,
                    "Also print failures as CI annotations: github or none (default: github when "
                    "GITHUB_ACTIONS=true)")
        ->type_name("STYLE");
}

std::optional<AnnotationStyle> annotationStyle(const std::string& value)
{
    // An explicit choice wins over the environment, so "none" silences annotations even in a CI
    // job.
    if (value == "github") return AnnotationStyle::Github;
    if (value == "none") return AnnotationStyle::None;
    if (!value.empty()) return std::nullopt;
    const char* ci = std::getenv("GITHUB_ACTIONS");
    return ci && std::string(ci) == "true" ? AnnotationStyle::Github : AnnotationStyle::None;
}

}  // namespace gaugebench::commands
