/*
 * Expands the audit rule list into one switch per text column, so a rule added to the list gets
 * its name, doc and hint here without further edits. The lookups return string literals that
 * callers need not free, and the two-argument hint builds on the plain one.
 */
#include "gaugebench/result.h"

#include <cstdio>
#include <cstdlib>

namespace gaugebench {

const char* violationName(Violation v)
{
    switch (v) {
    case Violation::None: return "none";
#define GAUGEBENCH_RULE_NAME(enumerator, name, doc, hint) \
    case Violation::enumerator: return name;
        GAUGEBENCH_AUDIT_RULES(GAUGEBENCH_RULE_NAME)
#undef GAUGEBENCH_RULE_NAME
    }
    // Reached only by a value that is no enumerator.
    return "?";
}

const char* violationDoc(Violation v)
{
    switch (v) {
    case Violation::None: return "";
#define GAUGEBENCH_RULE_DOC(enumerator, name, doc, hint) \
    case Violation::enumerator: return doc;
        GAUGEBENCH_AUDIT_RULES(GAUGEBENCH_RULE_DOC)
#undef GAUGEBENCH_RULE_DOC
    }
    return "";
}

const char* violationHint(Violation v)
{
    switch (v) {
    case Violation::None: return "";
#define GAUGEBENCH_RULE_HINT(enumerator, name, doc, hint) \
    case Violation::enumerator: return hint;
        GAUGEBENCH_AUDIT_RULES(GAUGEBENCH_RULE_HINT)
#undef GAUGEBENCH_RULE_HINT
    }
    return "";
}

std::string violationHint(Violation v, const std::string& specifics)
{
    std::string hint = violationHint(v);
    if (specifics.empty()) return hint;
    // A cure "A" with specifics "B" gives "A (B)"; for None the specifics stand alone.
    return hint.empty() ? specifics : hint + " (" + specifics + ")";
}

void uncheckedResultAccess(const Error& error)
{
    // _Exit need not flush stdio buffers, so pending output is written first.
    std::fflush(stdout);
    std::fprintf(stderr, "gaugebench: internal error: a failed result was used as a value: %s\n",
                 error.message.c_str());
    std::fflush(stderr);
    std::_Exit(70);
}

}  // namespace gaugebench
