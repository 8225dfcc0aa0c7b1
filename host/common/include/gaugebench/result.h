// Errors as values: every layer of gaugebench returns Result<T>, and the command line turns
// an Error into one line on stderr.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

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
    GAUGEBENCH_AUDIT_RULES(GAUGEBENCH_RULE_ENUMERATOR)
#undef GAUGEBENCH_RULE_ENUMERATOR
};

const char* violationName(Violation v);   // "stack cleanup"; "none" for None
const char* violationDoc(Violation v);    // what breaks the rule; "" for None
const char* violationHint(Violation v);   // the usual cure; "" for None
// The hint of a breach: the rule's cure, with what the detection site alone knows after it.
std::string violationHint(Violation v, const std::string& specifics);

struct Error {
    ErrorKind kind = ErrorKind::Usage;
    std::string message;             // one line, no trailing newline
    Violation violation = Violation::None;
    // For an Abi error: the module instruction that broke the contract (the last one that
    // ran: a write, a jump, the `ret` of a call that left the wrong state), and the address
    // written by a refused write; 0 when not known.
    uint32_t instruction = 0;
    uint32_t written = 0;
    std::string hint;  // the common cause of this breach and its cure, "" for none
    // Where the faulting instruction is in the module's source, when its debug file says
    // (Module fills these in): the function, the file as the compiler recorded it, the line.
    std::string function;
    std::string sourceFile;
    uint32_t sourceLine = 0;
};

// The error with `prefix` in front of its message, everything else kept.
inline Error prefixed(const std::string& prefix, Error e)
{
    e.message = prefix + e.message;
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
