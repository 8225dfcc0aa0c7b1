// Errors as values: every layer of gaugebench returns Result<T>, and the command line turns
// an Error into one line on stderr (errorText).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gaugebench/audit_rules.h"

namespace gaugebench {

// What went wrong, coarsely, so callers and tests can branch without parsing text.
enum class ErrorKind {
    Io,        // the file cannot be read
    Format,    // the file is not a well-formed PE32 module of the kind we load
    Record,    // a gauge record in module memory is malformed (bad pointer, unterminated list...)
    Abi,       // module code broke the calling contract while the host ran it (see Violation)
    Usage,     // the caller asked for something that does not exist (unknown gauge, export...)
};

// The contract breaches that the host detects around every call into module code: the
// rules of gaugebench/audit_rules.h.
enum class Violation {
    None,
#define GAUGEBENCH_RULE_ENUMERATOR(enumerator, name, doc, hint) enumerator,
    GAUGEBENCH_RULES(GAUGEBENCH_RULE_ENUMERATOR)
#undef GAUGEBENCH_RULE_ENUMERATOR
};

const char* violationName(Violation v);   // "stack cleanup"; "none" for None
const char* violationDoc(Violation v);    // what breaks the rule; "" for None
const char* violationHint(Violation v);   // the usual cure; "" for None
// The hint of a breach: the rule's cure, with what the detection site alone knows after it.
std::string violationHint(Violation v, const std::string& specifics);

// The record a refused write hit, as the host and the module's debug file name it.
struct ErrorRecord {
    std::string label;              // "the needle element of gauge knots", "the host's PanelServices"
    std::string type;               // its frame type ("NeedleElement700"); "" when not known
    uint32_t offset = 0;            // of the write from the record's start (its entry's, in a list)
    std::optional<uint32_t> entry;  // the entry written, in a record that is a list
    std::optional<uint32_t> slot;   // the slot written, in a table of the host's (its offset)
    std::string field;              // the field (or the slot's service) written; "" when not known
};

// An error as a value: what went wrong and where, each in a field of its own. Nothing of it
// is glued into the message: the layers an error passes through push their context, and the
// edge formats it once for its audience (errorText: the terminal's line and the CI
// annotations; errorJson in gaugebench/error_json.h: every JSON report).
struct Error {
    ErrorKind kind = ErrorKind::Usage;
    std::string message;             // what the detection site saw, one line, no trailing newline
    Violation violation = Violation::None;
    // For an Abi error: the module instruction that broke the contract (the last one that
    // ran: a write, a jump, the `ret` of a call that left the wrong state), and the address
    // written by a refused write; 0 when not known.
    uint32_t instruction = 0;
    uint32_t written = 0;
    std::string hint;  // the common cause of this breach and its cure, "" for none
    // Where the faulting instruction is in the module's source, when its debug file says
    // (Module fills these in): the function, the file as the compiler recorded it, the line,
    // and the function its code was inlined into ("" when not inlined).
    std::string function;
    std::string sourceFile;
    uint32_t sourceLine = 0;
    std::string inlinedInto;
    // The module function the host called (0: not a call into module code) and, when the
    // debug file declares it, its name, file and line.
    uint32_t called = 0;
    std::string calledFunction;
    std::string calledFile;
    uint32_t calledLine = 0;
    std::optional<ErrorRecord> record;  // the record a refused write hit
    // What the error happened within, outermost first: the file, the gauge, the call
    // ("lorvic.gau", "gauge knots", "callback of needle 0x10003000").
    std::vector<std::string> context;
    // The call never ran: the emulator gave up on the module's code in an earlier call (whose
    // error says why) and runs none of it again, so this error only repeats that one.
    bool emulatorGaveUp = false;
};

// The error within `context`, everything else kept: `context` becomes the outermost of its
// chain. A trailing ": " (the separator the line puts between context and message) is dropped.
inline Error prefixed(std::string context, Error e)
{
    if (context.size() >= 2 && context.compare(context.size() - 2, 2, ": ") == 0) context.resize(context.size() - 2);
    e.context.insert(e.context.begin(), std::move(context));
    return e;
}

inline Error makeError(ErrorKind kind, std::string message, Violation v = Violation::None)
{
    Error e;
    e.kind = kind;
    e.message = std::move(message);
    e.violation = v;
    return e;
}

// The error as one line, for the terminal and the CI annotations: its context, the message,
// then what the host knows of it, each part named:
//   gauge knots: callback of needle 0x10003000: ESP is 4 bytes off; rule: stack cleanup;
//   at knots.cpp:26 in AirspeedNeedleValue, called as AirspeedNeedleValue (knots.cpp:20); hint: ...
std::string errorText(const Error& e);
const char* errorKindName(ErrorKind kind);  // "io", "format", "record", "abi", "usage"

// Reading the value of a Result that holds an error is a bug in the caller: it ends the
// process with one line naming the error instead of an exception nobody catches.
[[noreturn]] void uncheckedResultAccess(const Error& error);

// A minimal expected<T, Error>. The error lives apart, made only on failure: a successful
// result moves as cheaply as its value (calls into module code hand one up several layers).
template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : value_(std::move(value)) {}
    Result(Error error) : error_(std::make_unique<Error>(std::move(error))) {}
    Result(const Result& other) : value_(other.value_), error_(other.error_ ? std::make_unique<Error>(*other.error_) : nullptr) {}
    Result(Result&&) noexcept = default;
    Result& operator=(const Result& other)
    {
        if (this != &other) *this = Result(other);
        return *this;
    }
    Result& operator=(Result&&) noexcept = default;

    bool ok() const { return !error_; }
    explicit operator bool() const { return ok(); }

    T& value() &
    {
        if (!ok()) uncheckedResultAccess(error());
        return *value_;
    }
    const T& value() const&
    {
        if (!ok()) uncheckedResultAccess(error());
        return *value_;
    }
    T&& value() &&
    {
        if (!ok()) uncheckedResultAccess(error());
        return std::move(*value_);
    }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    // The error of a failed Result; asking a successful one is the same bug as above.
    const Error& error() const
    {
        if (ok()) uncheckedResultAccess(makeError(ErrorKind::Usage, "error() asked of a successful result"));
        return *error_;
    }

private:
    std::optional<T> value_;        // engaged on success
    std::unique_ptr<Error> error_;  // null on success
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : error_(std::move(error)) {}

    bool ok() const { return !error_; }
    explicit operator bool() const { return ok(); }
    const Error& error() const
    {
        static const Error none;
        return error_ ? *error_ : none;
    }

private:
    // Empty on success: a successful result builds no Error (the host's checks make several a call).
    std::optional<Error> error_;
};

// Propagate an error from an expression returning Result<...>.
#define GB_TRY(expr)                                     \
    do {                                                 \
        auto gbTryResult_ = (expr);                      \
        if (!gbTryResult_.ok()) return gbTryResult_.error(); \
    } while (0)

#define GB_CONCAT_INNER(a, b) a##b
#define GB_CONCAT(a, b) GB_CONCAT_INNER(a, b)
// Assign the value of a Result<T> expression to `lhs`, or return its error.
#define GB_ASSIGN(lhs, expr) GB_ASSIGN_IMPL(GB_CONCAT(gbAssign_, __LINE__), lhs, expr)
#define GB_ASSIGN_IMPL(tmp, lhs, expr)         \
    auto tmp = (expr);                         \
    if (!tmp.ok()) return tmp.error();         \
    lhs = std::move(tmp).value()

}  // namespace gaugebench
