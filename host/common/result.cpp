#include "gaugebench/result.h"

#include <cstdio>
#include <cstdlib>

namespace gaugebench {

const char* violationName(Violation v)
{
    switch (v) {
    case Violation::None: return "none";
#define GAUGEBENCH_RULE_NAME(enumerator, name, doc) \
    case Violation::enumerator: return name;
        GAUGEBENCH_AUDIT_RULES(GAUGEBENCH_RULE_NAME)
#undef GAUGEBENCH_RULE_NAME
    }
    return "?";
}

void uncheckedResultAccess(const Error& error)
{
    std::fflush(stdout);
    std::fprintf(stderr, "gaugebench: internal error: a failed result was used as a value: %s\n",
                 error.message.c_str());
    std::fflush(stderr);
    std::_Exit(70);
}

}  // namespace gaugebench
