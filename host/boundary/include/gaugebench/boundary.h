// The one boundary between host and module. Every host function module code can call is
// declared once: its library and name, its convention (who removes the arguments), its
// parameters by type (their stack slots follow from the types: a double takes two), its
// result (EAX, EDX:EAX or ST0) and its behaviour. A Boundary registers the declarations of
// every provider (the panel services are one), gives each a stub in the machine, decodes
// its arguments, runs it, and shows each crossing to its observers. A function declared
// without a behaviour is a trap that names itself; a behaviour declared but never written
// does not link.
#pragma once

#include <bit>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "gaugebench/machine.h"

namespace gaugebench {

// A pointer into module memory, as module code passes it: an address the host checks
// before it reads or writes there.
template <typename T = void>
struct Guest {
    uint32_t address = 0;
};

namespace boundary_detail {
template <typename T>
struct HostTypeOf {
    using type = T;
};
template <typename T>
struct HostTypeOf<T*> {
    using type = Guest<std::remove_cv_t<T>>;
};
template <typename T>
inline constexpr bool kIsGuest = false;
template <typename T>
inline constexpr bool kIsGuest<Guest<T>> = true;
}  // namespace boundary_detail

// What the host receives for a parameter (or gives for a result) that module code declares
// as T: the same type, but a pointer is a Guest address.
template <typename T>
using HostType = typename boundary_detail::HostTypeOf<std::remove_cv_t<T>>::type;

// The 4-byte stack slots a parameter of host type T takes.
template <typename T>
inline constexpr uint32_t kStackSlots = boundary_detail::kIsGuest<T> ? 1 : (sizeof(T) + 3) / 4;

// Where a function leaves its result.
enum class ResultIn : uint8_t { Nothing, Eax, EdxEax, St0 };
template <typename T>
constexpr ResultIn resultIn()
{
    if constexpr (std::is_void_v<T>) return ResultIn::Nothing;
    else if constexpr (std::is_floating_point_v<T>) return ResultIn::St0;
    else if constexpr (!boundary_detail::kIsGuest<T> && sizeof(T) == 8) return ResultIn::EdxEax;
    else return ResultIn::Eax;
}

class Boundary;
struct HostFunction;

// What a behaviour gets besides its arguments: the function called, where, and a way to
// call module code back.
struct HostCall {
    Boundary& boundary;
    const HostFunction& function;
    uint32_t stub = 0;           // the function's stub address
    uint32_t esp = 0;            // the return address; the arguments above it
    uint32_t returnAddress = 0;  // in the caller's code
    Machine& machine() const;
    // Calls module code from inside the function (one declared to call back): the call is
    // audited as every other, and a failure names this function in its chain.
    Result<CallResult> callModule(uint32_t address, std::span<const uint32_t> args, ReturnKind kind,
                                  Convention convention = Convention::CalleeCleans) const;
};

// A behaviour: the argument slots in, the result out (argument bytes are the boundary's).
using Behaviour = std::function<Result<HostReturn>(HostCall&, std::span<const uint32_t> slots)>;

struct HostFunction {
    std::string library;  // "PanelServices", "KERNEL32.dll"...
    std::string name;
    uint32_t ordinal = 0;  // its offset in a table (PanelServices), or its export ordinal
    Convention convention = Convention::CalleeCleans;
    uint32_t stackSlots = 0;  // of its parameters
    ResultIn result = ResultIn::Eax;
    bool callsBack = false;  // may call module code (it then runs with the emulator stopped)
    Behaviour behaviour;     // empty: a trap, a call of which breaks `trap`
    Violation trap = Violation::UnusedService;
    std::string trapMessage;  // what the trap's fault says
};

// One call of a host function, as observers see it when it starts.
struct Crossing {
    uint32_t index = 0;  // the function's place on the boundary (stub index)
    const HostFunction& function;
    uint32_t returnAddress = 0;
    std::span<const uint32_t> slots;
};

class Boundary final : public HostCalls {
public:
    // Answers the machine's stubs from here on.
    explicit Boundary(Machine& machine);
    ~Boundary() override;
    Boundary(const Boundary&) = delete;
    Boundary& operator=(const Boundary&) = delete;

    // Registers a function and returns its stub's address, which module code calls.
    Result<uint32_t> add(HostFunction function);
    // The function whose stub is at `address`, or null.
    const HostFunction* functionAt(uint32_t address) const;
    const std::vector<HostFunction>& functions() const { return functions_; }
    using Observer = std::function<void(const Crossing&)>;
    void observe(Observer observer) { observers_.push_back(std::move(observer)); }
    // Told of each call's outcome once its behaviour has run (a trap's too): the result the
    // host gives module code, or why the call failed.
    using ReturnObserver = std::function<void(const Crossing&, const Result<HostReturn>&)>;
    void observeReturns(ReturnObserver observer) { returnObservers_.push_back(std::move(observer)); }
    Machine& machine() const { return machine_; }

    Result<HostReturn> run(uint32_t index, uint32_t esp, uint32_t returnAddress) override;
    std::string nameOf(uint32_t index) const override;

private:
    Machine& machine_;
    std::vector<HostFunction> functions_;
    std::vector<Observer> observers_;
    std::vector<ReturnObserver> returnObservers_;
};

// --- declaring a function from its signature ---------------------------------------------

namespace boundary_detail {
template <typename T>
T decode(const uint32_t*& slot)
{
    if constexpr (kIsGuest<T>) {
        return T{*slot++};
    } else if constexpr (sizeof(T) == 8) {
        const uint64_t v = slot[0] | static_cast<uint64_t>(slot[1]) << 32;
        slot += 2;
        return std::bit_cast<T>(v);
    } else if constexpr (std::is_same_v<T, float>) {
        return std::bit_cast<float>(*slot++);
    } else {
        return static_cast<T>(*slot++);
    }
}
template <typename T>
HostReturn encode(const T& value)
{
    HostReturn r;
    if constexpr (kIsGuest<T>) {
        r.eax = value.address;
    } else if constexpr (std::is_floating_point_v<T>) {
        r.pushesDouble = true;
        r.st0 = static_cast<double>(value);
    } else if constexpr (sizeof(T) == 8) {
        const uint64_t v = std::bit_cast<uint64_t>(value);
        r.eax = static_cast<uint32_t>(v);
        r.edx = static_cast<uint32_t>(v >> 32);
        r.setsEdx = true;
    } else {
        r.eax = static_cast<uint32_t>(value);
    }
    return r;
}
}  // namespace boundary_detail

// A function type as module code declares it (`uint32_t(ElementHeader* root, double v)`),
// seen from the host: its stack slots, where its result goes, and the behaviour a provider
// writes for it, `Result<R> name(HostCall&, P...)` with pointers as Guest addresses.
template <typename Signature>
struct Declared;
template <typename R, typename... P>
struct Declared<R(P...)> {
    using HostResult = std::conditional_t<std::is_void_v<R>, void, HostType<R>>;
    static constexpr uint32_t kSlots = (0u + ... + kStackSlots<HostType<P>>);
    static constexpr ResultIn kResult = resultIn<HostResult>();
    using Behaviour = Result<HostResult>(HostCall&, HostType<P>...);

    // The declaration of `name`, its behaviour `Method` of `provider`.
    template <auto Method, typename Provider>
    static HostFunction declare(Provider& provider, std::string library, std::string name, Convention convention,
                                uint32_t ordinal = 0, bool callsBack = false)
    {
        static_assert(std::is_same_v<decltype(Method), Behaviour Provider::*>,
                      "the behaviour's parameters and result are not those its declaration gives");
        HostFunction f;
        f.library = std::move(library);
        f.name = std::move(name);
        f.ordinal = ordinal;
        f.convention = convention;
        f.stackSlots = kSlots;
        f.result = kResult;
        f.callsBack = callsBack;
        f.behaviour = [&provider](HostCall& call, std::span<const uint32_t> slots) -> Result<HostReturn> {
            [[maybe_unused]] const uint32_t* at = slots.data();  // unused by a function of no parameters
            // A braced list runs its parts in order: the arguments are read first to last.
            std::tuple<HostCall&, HostType<P>...> args{call, boundary_detail::decode<HostType<P>>(at)...};
            if constexpr (std::is_void_v<HostResult>) {
                GB_TRY(std::apply([&](auto&&... a) { return (provider.*Method)(a...); }, args));
                return HostReturn{};
            } else {
                GB_ASSIGN(HostResult value, std::apply([&](auto&&... a) { return (provider.*Method)(a...); }, args));
                return boundary_detail::encode(value);
            }
        };
        return f;
    }
};

}  // namespace gaugebench
