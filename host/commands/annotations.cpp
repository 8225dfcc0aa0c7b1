#include "annotations.h"

#include <CLI/CLI.hpp>

#include <cstdlib>
#include <filesystem>

namespace gaugebench::commands {
namespace {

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

void Annotations::error(const SourcePlace& place, const std::string& message)
{
    if (!on()) return;
    if (++seen_ > kMaxAnnotations) return;
    std::string properties;
    if (!place.file.empty()) {
        properties = " file=" + escapeAnnotationProperty(place.file);
        if (place.line > 0) properties += ",line=" + std::to_string(place.line);
    }
    *out_ << "::error" << properties << "::" << escapeAnnotationMessage(message) << std::endl;
}

void Annotations::error(const Error& e)
{
    if (e.sourceLine == 0) return error(context_, errorText(e));
    const std::string from = context_.line > 0 ? context_.file + ":" + std::to_string(context_.line) + ": " : "";
    error(sourcePlace(e.sourceFile, static_cast<int>(e.sourceLine)), from + errorText(e));
}

void Annotations::finish()
{
    if (!on() || finished_) return;
    finished_ = true;
    if (seen_ > kMaxAnnotations)
        *out_ << "::error::" << seen_ - kMaxAnnotations << " more failure(s) not annotated (at most "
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
    if (value == "github") return AnnotationStyle::Github;
    if (value == "none") return AnnotationStyle::None;
    if (!value.empty()) return std::nullopt;
    const char* ci = std::getenv("GITHUB_ACTIONS");
    return ci && std::string(ci) == "true" ? AnnotationStyle::Github : AnnotationStyle::None;
}

}  // namespace gaugebench::commands
