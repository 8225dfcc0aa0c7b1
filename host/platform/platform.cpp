// The tables registered on the boundary (a stub per function, a trap per name outside them,
// data exports in the process's blocks), the process's blocks laid out, the call log, and
// Platform's face.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "gaugebench/bytes.h"
#include "provider.h"

namespace gaugebench {
namespace platform {
namespace {

std::string lower(std::string_view s)
{
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

struct Library {
    const char* name;
    uint32_t handle;
};
constexpr Library kLibraries[] = {
#define GAUGEBENCH_LIBRARY(id, name, handle) {name, handle},
    GAUGEBENCH_PLATFORM_LIBRARIES(GAUGEBENCH_LIBRARY)
#undef GAUGEBENCH_LIBRARY
};

const Library* libraryOf(std::string_view name)
{
    std::string n = lower(name);
    if (n.find('.') == std::string::npos) n += ".dll";
    for (const Library& l : kLibraries)
        if (lower(l.name) == n) return &l;
    return nullptr;
}

// The parameters' names, from the table's text ("DWORD flags, const char* name").
std::vector<std::string> parameterNames(const char* params)
{
    std::vector<std::string> names;
    std::string_view s(params);
    while (!s.empty()) {
        const size_t comma = s.find(',');
        std::string_view part = s.substr(0, comma);
        size_t end = part.size();
        while (end > 0 && !(std::isalnum(static_cast<unsigned char>(part[end - 1])) || part[end - 1] == '_')) --end;
        size_t start = end;
        while (start > 0 && (std::isalnum(static_cast<unsigned char>(part[start - 1])) || part[start - 1] == '_')) --start;
        names.emplace_back(part.substr(start, end - start));
        if (comma == std::string_view::npos) break;
        s.remove_prefix(comma + 1);
    }
    return names;
}

}  // namespace

Provider::Provider(Boundary& boundary, ProcessImages& images, PlatformSettings settings)
    : settings_(std::move(settings)), boundary_(boundary), images_(images)
{
}

Provider::~Provider()
{
    for (auto& [h, f] : handles_)
        if (f.fd >= 0) ::close(f.fd);
    for (auto& [d, f] : descriptors_)
        if (f.fd >= 0) ::close(f.fd);
    for (auto& [a, f] : streams_)
        if (f.fd >= 0) ::close(f.fd);
}

Error Provider::fault(HostCall& call, std::string message) const
{
    return makeError(ErrorKind::Abi, call.function.library + "!" + call.function.name + ": " + message,
                     Violation::ServiceArgument);
}

namespace {
// The call instruction module code called the host function with, found from its return
// address: a call through the import slot (FF 15, 6 bytes) or a call of a thunk (E8, 5).
uint32_t callInstruction(const Machine& m, uint32_t returnAddress)
{
    if (auto b = m.read(returnAddress - 6, 6)) {
        if ((*b)[0] == 0xFF && (*b)[1] == 0x15) return returnAddress - 6;
        if ((*b)[1] == 0xE8) return returnAddress - 5;
    }
    return returnAddress - 1;
}
}  // namespace

Error Provider::heapFault(HostCall& call, const Error& e) const
{
    if (!isHeapRule(e.violation)) return fault(call, e.message);
    // Found at the call, not in the import's thunk the last instruction ran in.
    Error at = e;
    at.instruction = callInstruction(boundary_.machine(), call.returnAddress);
    return at;
}

HeapSite Provider::siteOf(HostCall& call) const
{
    HeapSite site{call.returnAddress, {}};
    if (!heap_->checked()) return site;
    const Machine& m = boundary_.machine();
    uint32_t frame = m.framePointer();
    // A caller without a frame of its own (a runtime's operator new over malloc) leaves its
    // caller's return address on the stack below EBP's frame: the words there that lie in an
    // image just past a call instruction.
    const uint32_t below = std::min<uint32_t>(frame > call.esp ? frame : call.esp + 64, call.esp + 64);
    if (auto words = m.read(call.esp + 4, below > call.esp + 4 ? below - call.esp - 4 : 0); words && !words->empty())
        for (size_t i = 0; i + 4 <= words->size() && site.chain.size() < 2; i += 4) {
            const uint32_t w = gaugebench::get32(words->data() + i);
            if (m.inImage(w) && callInstruction(m, w) != w - 1) site.chain.push_back(w);
        }
    // Then each frame: the caller's EBP at [EBP], its return address at [EBP + 4].
    for (size_t i = 0; site.chain.size() < 8 && i < 8; ++i) {
        if (frame < call.esp || frame % 4 != 0 || frame < settings_.stackLimit || frame > settings_.stackBase - 8) break;
        auto words = m.read(frame, 8);
        if (!words) break;
        const uint32_t next = gaugebench::get32(words->data()), back = gaugebench::get32(words->data() + 4);
        if (!m.inImage(back)) break;
        site.chain.push_back(back);
        if (next <= frame) break;
        frame = next;
    }
    return site;
}

Result<void> Provider::heapRange(HostCall& call, uint32_t at, uint64_t length, bool write) const
{
    CheckedHeap* checked = heap_->checked();
    if (!checked || length == 0) return {};
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(length, 0x100000000ull - at));
    auto r = checked->checkRange(at, n, write, HeapSite{call.returnAddress, {}}, call.function.name);
    if (!r) return heapFault(call, r.error());
    return r;
}

template <auto Method, typename Signature>
Result<void> Provider::add(const char* library, const char* name, Convention convention, bool callsBack, const char* params)
{
    HostFunction f = Declared<Signature>::template declare<Method>(*this, library, name, convention, 0, callsBack);
    const size_t shape = shapes_.size();
    shapes_.push_back({Shape<Signature>::params(), parameterNames(params), Shape<Signature>::result(), f.result});
    // The call log costs one test of a flag per call unless it is asked for.
    f.behaviour = [this, inner = std::move(f.behaviour)](HostCall& call, std::span<const uint32_t> slots) {
        Result<HostReturn> r = inner(call, slots);
        if (settings_.logCalls) logCall(call, slots, r);
        return r;
    };
    GB_ASSIGN(uint32_t stub, boundary_.add(std::move(f)));
    shapeOfStub_[stub] = shape;
    exports_[lower(library)][name] = stub;
    return {};
}

Result<void> Provider::addTrap(const char* library, std::string name, uint32_t slots, const char* params)
{
    HostFunction f;
    f.library = library;
    f.name = name;
    f.stackSlots = slots;
    f.convention = Convention::CallerCleans;
    f.trap = Violation::UnusedService;
    f.trapMessage = "module code called " + std::string(library) + "!" + name +
                    ", a function the bench does not provide" + (params ? " (it is declared, without a behaviour)" : "");
    GB_ASSIGN(uint32_t stub, boundary_.add(std::move(f)));
    exports_[lower(library)][name] = stub;
    traps_.insert(stub);
    return {};
}

Result<void> Provider::install()
{
    Machine& m = machine();
    const uint32_t base = settings_.processBase;
    GB_ASSIGN(process_, m.mapRegion(base, layout::kSize, true, "the process's blocks"));
    GB_ASSIGN(uint8_t* arena, m.mapRegion(settings_.heapBase, settings_.heapSize, true, "the heap"));
    heap_ = std::make_unique<GuestHeap>(arena, settings_.heapBase, settings_.heapSize, settings_.checkedHeap);
    // Module code's every access to the arena is checked through one hook bounded to it.
    if (CheckedHeap* checked = heap_->checked()) GB_TRY(checked->watch(m));
    peb_ = base + layout::kProcessBlock;
    teb_ = base + layout::kThreadBlock;

    // The thread's block: what the runtimes read through FS.
    uint8_t* teb = process_ + layout::kThreadBlock;
    gaugebench::put32(teb + 0x00, 0xFFFFFFFF);  // no exception handler registered
    gaugebench::put32(teb + 0x04, settings_.stackBase);
    gaugebench::put32(teb + 0x08, settings_.stackLimit);
    gaugebench::put32(teb + 0x18, teb_);  // its own address
    gaugebench::put32(teb + 0x20, kProcessId);
    gaugebench::put32(teb + 0x24, kThreadId);
    gaugebench::put32(teb + 0x30, peb_);
    gaugebench::put32(teb + layout::kTebTlsExpansion, base + layout::kTlsExpansion);
    // The process's block: the module's base, the process heap, one processor.
    uint8_t* peb = process_ + layout::kProcessBlock;
    gaugebench::put32(peb + 0x08, images_.moduleHandle());
    gaugebench::put32(peb + 0x18, kProcessHeap);
    gaugebench::put32(peb + 0x64, 1);
    gaugebench::put32(peb + 0xA4, 6);  // the version GetVersion gives
    gaugebench::put32(peb + 0xA8, 1);
    gaugebench::put32(peb + 0xAC, 7601);
    gaugebench::put32(peb + 0xB0, 2);  // VER_PLATFORM_WIN32_NT
    GB_TRY(m.setThreadBlock(teb_));

    // The runtime's data: each data export at its place, the FILE records of the standard
    // streams first.
    uint32_t at = base + layout::kData;
#define GAUGEBENCH_NOTHING(...)
#define GAUGEBENCH_DATA(name, bytes) \
    data_[#name] = at;               \
    at += (bytes + 15) / 16 * 16;
    GAUGEBENCH_MSVCRT(GAUGEBENCH_NOTHING, GAUGEBENCH_NOTHING, GAUGEBENCH_NOTHING, GAUGEBENCH_NOTHING, GAUGEBENCH_DATA)
#undef GAUGEBENCH_DATA
    errnoAddress_ = at;
    at += 16;
    lconv_ = at;
    at += 64;
    environ_ = at;  // an environment of no variables: one null pointer
    at += 16;
    argv_ = at;  // argv: the module's path, then null
    at += 16;
    auto local = [&](uint32_t address) { return process_ + (address - base); };
    gaugebench::put32(local(data_["__mb_cur_max"]), 1);
    gaugebench::put32(local(data_["_environ"]), environ_);
    gaugebench::put32(local(data_["__argc"]), 1);
    gaugebench::put32(local(data_["__argv"]), argv_);
    const uint32_t path = stringAt(moduleFilePath());
    gaugebench::put32(local(argv_), path);
    gaugebench::put32(local(data_["_acmdln"]), stringAt("\"" + moduleFilePath() + "\""));
    // localeconv's answer in the "C" locale: "." and empty strings, CHAR_MAX for the numbers.
    const uint32_t dot = stringAt("."), empty = stringAt("");
    gaugebench::put32(local(lconv_), dot);
    for (int i = 1; i < 10; ++i) gaugebench::put32(local(lconv_ + 4 * i), empty);
    std::memset(local(lconv_ + 40), 127, 8);
    for (int i = 0; i < 3; ++i) {
        OpenFile f;
        f.stream = i;
        f.write = i != 0;
        streams_[data_["_iob"] + layout::kFileRecord * i] = f;
    }

    // The functions, table by table.
#define GAUGEBENCH_ADD(name, convention, result, ...) \
    GB_TRY((add<&Provider::name, result(__VA_ARGS__)>(library, #name, convention, false, #__VA_ARGS__)));
#define GAUGEBENCH_ADD_CB(name, convention, result, ...) \
    GB_TRY((add<&Provider::name, result(__VA_ARGS__)>(library, #name, convention, true, #__VA_ARGS__)));
#define GAUGEBENCH_ADD_VA(name, result, ...) \
    GB_TRY((add<&Provider::name, result(__VA_ARGS__)>(library, #name, Cdecl, false, #__VA_ARGS__)));
#define GAUGEBENCH_ADD_NO(name, convention, result, ...) \
    GB_TRY(addTrap(library, #name, Declared<result(__VA_ARGS__)>::kSlots, #__VA_ARGS__));
    {
        const char* library = "KERNEL32.dll";
        GAUGEBENCH_KERNEL32(GAUGEBENCH_ADD, GAUGEBENCH_ADD_CB, GAUGEBENCH_ADD_VA, GAUGEBENCH_ADD_NO, GAUGEBENCH_NOTHING)
    }
    {
        const char* library = "msvcrt.dll";
        GAUGEBENCH_MSVCRT(GAUGEBENCH_ADD, GAUGEBENCH_ADD_CB, GAUGEBENCH_ADD_VA, GAUGEBENCH_ADD_NO, GAUGEBENCH_NOTHING)
    }
    {
        const char* library = "USER32.dll";
        GAUGEBENCH_USER32(GAUGEBENCH_ADD, GAUGEBENCH_ADD_CB, GAUGEBENCH_ADD_VA, GAUGEBENCH_ADD_NO, GAUGEBENCH_NOTHING)
    }
    {
        const char* library = "WINMM.dll";
        GAUGEBENCH_WINMM(GAUGEBENCH_ADD, GAUGEBENCH_ADD_CB, GAUGEBENCH_ADD_VA, GAUGEBENCH_ADD_NO, GAUGEBENCH_NOTHING)
    }
#undef GAUGEBENCH_ADD
#undef GAUGEBENCH_ADD_CB
#undef GAUGEBENCH_ADD_VA
#undef GAUGEBENCH_ADD_NO
#undef GAUGEBENCH_NOTHING
#define GAUGEBENCH_ALIAS(dll, exported, declared)                                \
    exports_[lower(dll)][exported] = exports_[lower(dll)][#declared];            \
    exports_[lower(dll)].erase(#declared);
    GAUGEBENCH_PLATFORM_ALIASES(GAUGEBENCH_ALIAS)
#undef GAUGEBENCH_ALIAS
    return {};
}

uint32_t Provider::stringAt(std::string_view text)
{
    const uint32_t room = layout::kSize - layout::kStrings;
    if (stringsUsed_ + text.size() + 1 > room) return 0;
    const uint32_t at = settings_.processBase + layout::kStrings + stringsUsed_;
    std::memcpy(process_ + layout::kStrings + stringsUsed_, text.data(), text.size());
    process_[layout::kStrings + stringsUsed_ + text.size()] = 0;
    stringsUsed_ += static_cast<uint32_t>(text.size() + 1 + 3) / 4 * 4;
    return at;
}

Result<uint32_t> Provider::dataAddress(std::string_view name) const
{
    auto it = data_.find(std::string(name));
    if (it == data_.end()) return makeError(ErrorKind::Usage, "msvcrt.dll has no data export " + std::string(name));
    return it->second;
}

Result<uint32_t> Provider::resolve(std::string_view library, std::string_view name)
{
    const Library* l = libraryOf(library);
    if (!l) return makeError(ErrorKind::Usage, std::string(library) + " is not a DLL of the platform's tables");
    if (lower(l->name) == "msvcrt.dll")
        if (auto it = data_.find(std::string(name)); it != data_.end()) return it->second;
    auto& table = exports_[lower(l->name)];
    if (auto it = table.find(std::string(name)); it != table.end()) return it->second;
    // A name outside the table: a trap of its own, so the module loads and a call names it.
    GB_TRY(addTrap(l->name, std::string(name), 0, nullptr));
    return table[std::string(name)];
}

Result<uint32_t> Provider::resolveOrdinal(std::string_view library, uint32_t ordinal)
{
    // The system DLLs' ordinals differ between versions of the platform: an import by ordinal
    // is a function the bench cannot name, so a trap that names the ordinal.
    return resolve(library, "#" + std::to_string(ordinal));
}

uint32_t Provider::lastError() const { return get32(process_ + layout::kThreadBlock + layout::kTebLastError); }
void Provider::setLastError(uint32_t error) { gaugebench::put32(process_ + layout::kThreadBlock + layout::kTebLastError, error); }
void Provider::setErrno(int value) { gaugebench::put32(process_ + (errnoAddress_ - settings_.processBase), static_cast<uint32_t>(value)); }

void Provider::note(HostCall& call, std::string function, std::string text)
{
    machine().debugOutput(text);  // every line, kept or not, on an attached debugger's console
    if (output_.size() >= settings_.outputLogLength) {
        ++outputDropped_;
        return;
    }
    output_.push_back({std::move(function), std::move(text), call.returnAddress});
}

void Provider::finding(HostCall& call, Error e, bool warning)
{
    if (findings_.size() < 256) findings_.push_back({std::move(e), warning, call.returnAddress});
}

Result<void> Provider::runExitHandlers()
{
    while (!exitHandlers_.empty()) {
        const uint32_t handler = exitHandlers_.back();
        exitHandlers_.pop_back();
        ++runtimeCounts_.exitHandlersRun;
        auto r = machine().call(handler, {}, ReturnKind::Int32, Convention::CallerCleans);
        if (!r) return prefixed("exit handler at " + hex(handler) + ": ", r.error());
    }
    return {};
}

// --- the call log -------------------------------------------------------------------------

void Provider::logCall(HostCall& call, std::span<const uint32_t> slots, const Result<HostReturn>& r)
{
    auto it = shapeOfStub_.find(call.stub);
    if (it == shapeOfStub_.end()) return;
    const LogShape& shape = shapes_[it->second];
    std::string line = call.function.name + "(";
    size_t slot = 0;
    auto quoted = [&](std::string s, bool cut) {
        std::string out = "\"";
        for (unsigned char c : s) {
            if (c == '"' || c == '\\') out += '\\', out += static_cast<char>(c);
            else if (c >= 0x20 && c < 0x7F) out += static_cast<char>(c);
            else out += "\\x" + hex(c).substr(2);
        }
        return out + (cut ? "\"..." : "\"");
    };
    for (size_t i = 0; i < shape.params.size() && slot < slots.size(); ++i) {
        if (i) line += ", ";
        if (i < shape.names.size()) line += shape.names[i] + "=";
        const uint32_t v = slots[slot];
        switch (shape.params[i]) {
        case ParamKind::Signed: line += std::to_string(static_cast<int32_t>(v)); break;
        case ParamKind::Unsigned: line += v < 0x10000 ? std::to_string(v) : hex(v); break;
        case ParamKind::Pointer: line += hex(v); break;
        case ParamKind::Int64:
            line += std::to_string(static_cast<int64_t>(v | uint64_t{slot + 1 < slots.size() ? slots[slot + 1] : 0} << 32));
            ++slot;
            break;
        case ParamKind::Double: {
            const uint64_t bits = v | uint64_t{slot + 1 < slots.size() ? slots[slot + 1] : 0} << 32;
            line += std::to_string(std::bit_cast<double>(bits));
            ++slot;
            break;
        }
        case ParamKind::NarrowString:
        case ParamKind::WideString: {
            if (v == 0) {
                line += "NULL";
                break;
            }
            std::string s;
            bool cut = false, ok = true;
            const bool wideText = shape.params[i] == ParamKind::WideString;
            for (uint32_t k = 0; k < 64; ++k) {
                auto c = wideText ? machine().read(v + 2 * k, 2) : machine().read(v + k, 1);
                if (!c) {
                    ok = false;
                    break;
                }
                const uint32_t ch = wideText ? ((*c)[0] | (*c)[1] << 8) : (*c)[0];
                if (ch == 0) break;
                s += ch < 0x100 ? static_cast<char>(ch) : '?';
                cut = k == 63;
            }
            line += ok ? quoted(s, cut) : hex(v);
            break;
        }
        }
        ++slot;
    }
    line += ")";
    if (!r) {
        line += " faults";
    } else if (shape.resultIn == ResultIn::St0) {
        line += " = " + std::to_string(r->st0);
    } else if (shape.resultIn == ResultIn::EdxEax) {
        line += " = " + std::to_string(static_cast<int64_t>(r->eax | uint64_t{r->edx} << 32));
    } else if (shape.resultIn == ResultIn::Eax) {
        line += " = ";
        line += shape.result == ParamKind::Signed ? std::to_string(static_cast<int32_t>(r->eax))
                : shape.result == ParamKind::Unsigned && r->eax < 0x10000 ? std::to_string(r->eax)
                                                                        : hex(r->eax);
    }
    if (callLog_.size() >= settings_.callLogLength) callLog_.pop_front();
    callLog_.push_back(std::move(line));
}

}  // namespace platform

// --- the listing ----------------------------------------------------------------------------

std::vector<PlatformFunctionInfo> platformFunctions()
{
    using namespace platform;
    std::vector<PlatformFunctionInfo> out;
#define GAUGEBENCH_LIST_FN(name, convention, result, ...)                                                          \
    out.push_back({library, #name, convention, Declared<result(__VA_ARGS__)>::kSlots,                             \
                   Declared<result(__VA_ARGS__)>::kResult, true, false, false, #result "(" #__VA_ARGS__ ")"});
#define GAUGEBENCH_LIST_VA(name, result, ...)                                                                      \
    out.push_back({library, #name, Cdecl, Declared<result(__VA_ARGS__)>::kSlots,                                  \
                   Declared<result(__VA_ARGS__)>::kResult, true, false, true, #result "(" #__VA_ARGS__ ", ...)"});
#define GAUGEBENCH_LIST_NO(name, convention, result, ...)                                                          \
    out.push_back({library, #name, convention, Declared<result(__VA_ARGS__)>::kSlots,                             \
                   Declared<result(__VA_ARGS__)>::kResult, false, false, false, #result "(" #__VA_ARGS__ ")"});
#define GAUGEBENCH_LIST_DATA(name, bytes) \
    out.push_back({library, #name, Cdecl, 0, ResultIn::Nothing, true, true, false, std::to_string(bytes) + " bytes"});
#define GAUGEBENCH_LIST(table, name)                                                                               \
    {                                                                                                              \
        const char* library = name;                                                                                \
        table(GAUGEBENCH_LIST_FN, GAUGEBENCH_LIST_FN, GAUGEBENCH_LIST_VA, GAUGEBENCH_LIST_NO, GAUGEBENCH_LIST_DATA) \
    }
    GAUGEBENCH_LIST(GAUGEBENCH_KERNEL32, "KERNEL32.dll")
    GAUGEBENCH_LIST(GAUGEBENCH_MSVCRT, "msvcrt.dll")
    GAUGEBENCH_LIST(GAUGEBENCH_USER32, "USER32.dll")
    GAUGEBENCH_LIST(GAUGEBENCH_WINMM, "WINMM.dll")
#undef GAUGEBENCH_LIST
#undef GAUGEBENCH_LIST_FN
#undef GAUGEBENCH_LIST_VA
#undef GAUGEBENCH_LIST_NO
#undef GAUGEBENCH_LIST_DATA
    // The C++ operators by their exported names (the names they are declared by are no export).
#define GAUGEBENCH_ALIAS(dll, exported, declared)                \
    for (PlatformFunctionInfo& f : out)                          \
        if (f.library == dll && f.name == #declared) f.name = exported;
    GAUGEBENCH_PLATFORM_ALIASES(GAUGEBENCH_ALIAS)
#undef GAUGEBENCH_ALIAS
    return out;
}

std::vector<std::string> platformLibraries()
{
    std::vector<std::string> out;
    for (const auto& l : platform::kLibraries) out.push_back(l.name);
    return out;
}

// --- Platform -------------------------------------------------------------------------------

Result<std::unique_ptr<Platform>> Platform::create(Boundary& boundary, ProcessImages& images, PlatformSettings settings)
{
    std::unique_ptr<Platform> p(new Platform());
    p->provider_ = std::make_unique<platform::Provider>(boundary, images, std::move(settings));
    GB_TRY(p->provider_->install());
    return p;
}

Platform::~Platform() = default;
bool Platform::provides(std::string_view library) { return platform::libraryOf(library) != nullptr; }
std::optional<uint32_t> Platform::systemHandle(std::string_view library)
{
    const auto* l = platform::libraryOf(library);
    return l ? std::optional<uint32_t>(l->handle) : std::nullopt;
}
Result<uint32_t> Platform::resolve(std::string_view library, std::string_view name) { return provider_->resolve(library, name); }
Result<uint32_t> Platform::resolveOrdinal(std::string_view library, uint32_t ordinal)
{
    return provider_->resolveOrdinal(library, ordinal);
}
bool Platform::isTrap(uint32_t address) const { return provider_->isTrap(address); }
void Platform::advanceClock(uint32_t milliseconds) { provider_->advanceClock(milliseconds); }
void Platform::setInCallback(bool inCallback) { provider_->setInCallback(inCallback); }
Result<void> Platform::runExitHandlers() { return provider_->runExitHandlers(); }
const RuntimeCounts& Platform::runtimeCounts() const { return provider_->runtimeCounts_; }
const std::deque<ModuleOutput>& Platform::output() const { return provider_->output_; }
size_t Platform::outputDropped() const { return provider_->outputDropped_; }
const std::vector<RefusedPath>& Platform::refusedPaths() const { return provider_->refused_; }
const std::vector<PlatformFinding>& Platform::findings() const { return provider_->findings_; }
const std::deque<std::string>& Platform::callLog() const { return provider_->callLog_; }
GuestHeap& Platform::heap() { return *provider_->heap_; }
uint32_t Platform::threadBlock() const { return provider_->teb_; }
uint32_t Platform::processBlock() const { return provider_->peb_; }
uint32_t Platform::processHeap() const { return platform::kProcessHeap; }
uint32_t Platform::lastError() const { return provider_->lastError(); }

}  // namespace gaugebench
