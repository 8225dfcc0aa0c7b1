#pragma once
// Failures as CI annotations: with `--annotations github` (the default when GITHUB_ACTIONS is
// "true"), each failure is also printed as a workflow command the CI shows on the source line:
//   ::error file=panels/demo.toml,line=12::step 3: expected knots 350, it reads 0
// One annotation per distinct finding (the same rule at the same line, whichever check or
// step met it), with how many times it was met; printed when the command finishes. A place
// is a path relative to the working directory (the checkout) and never one outside it: a
// fault in a header of the installed kit is annotated at the developer's function the host
// called, or at the file being checked (inWorkspace). At most kMaxAnnotations a run; the rest are counted
// in one closing line.

#include <gaugebench/result.h>

#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace gaugebench::commands {

enum class AnnotationStyle { None, Github };

// Where a failure is: a file (empty: none known) and a line in it (0: none known).
struct SourcePlace {
    std::string file;
    int line = 0;
};

// A place in a module's source as its debug file records it: a path under the working
// directory made relative to it, as a CI job's annotations name files of the checkout.
SourcePlace sourcePlace(const std::string& file, int line);
// Whether a place is one to annotate: not a file of the installed kit, and in the checkout
// (a relative path that does not climb out of it; an absolute one under GITHUB_WORKSPACE,
// when that is set).
bool inWorkspace(const SourcePlace& place);

class Annotations {
public:
    static constexpr size_t kMaxAnnotations = 10;

    Annotations() = default;
    Annotations(AnnotationStyle style, std::ostream& out) : style_(style), out_(&out) {}
    Annotations(const Annotations&) = delete;
    Annotations& operator=(const Annotations&) = delete;
    ~Annotations() { finish(); }
    bool on() const { return style_ != AnnotationStyle::None && out_; }

    // One failure, kept until finish(); `key` tells findings apart (default: the message).
    void error(const SourcePlace& place, const std::string& message, const std::string& key = {});
    // One warning (a finding that does not fail the command): `::warning`, kept the same way.
    void warning(const SourcePlace& place, const std::string& message);
    // A failure that is an Error, in its terminal words (errorText): on its faulting source
    // line when the module's debug file gives one (the message then begins with the context's
    // place, when that has a line), else at the context.
    void error(const Error& e);
    // The place later failures fall back to when they know none of their own (the step a
    // scenario is playing).
    void setContext(SourcePlace place) { context_ = std::move(place); }
    const SourcePlace& context() const { return context_; }
    // Prints each distinct finding once, with its count, and the closing line for those not
    // printed, if any; once.
    void finish();

private:
    struct Finding {
        SourcePlace place;
        std::string message, key;
        size_t times = 0;
        bool warning = false;
    };
    void add(const SourcePlace& place, const std::string& message, const std::string& key, bool warning);
    AnnotationStyle style_ = AnnotationStyle::None;
    std::ostream* out_ = nullptr;
    bool finished_ = false;
    SourcePlace context_;
    std::vector<Finding> findings_;
};

// The --annotations option: adds it to `cmd`, keeping the text in `value`.
void addAnnotationsOption(CLI::App* cmd, std::string& value);
// "github" or "none"; empty: github when GITHUB_ACTIONS is "true", else none. Anything else
// is a usage error (nullopt).
std::optional<AnnotationStyle> annotationStyle(const std::string& value);

// A workflow command's text with its special characters escaped: the message part, and a
// property value (which also escapes ':' and ',').
std::string escapeAnnotationMessage(const std::string& text);
std::string escapeAnnotationProperty(const std::string& text);

}  // namespace gaugebench::commands
