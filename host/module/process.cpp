/*
 * Tracks which images of a 32-bit process are loaded, answers lookups over them by name, handle
 * and address, and loads or frees delayed DLLs while module code runs. A load goes from the layout
 * entry to bringIn, which writes, binds and attaches the image and first recurses into the delayed
 * DLLs it needs; a release counts down and ends in detachImage. Both sides share the present flag,
 * the load count and the attach order held in the layout, and rewrite the module list in process
 * memory when these change. The platform has to be set first: without it imports fail to resolve,
 * while thread-local data and the module list are skipped without an error.
 */
#include "process.h"

#include <algorithm>

#include "gaugebench/bytes.h"
#include "gaugebench/text.h"

namespace gaugebench {
namespace {

constexpr uint32_t kProcessDetach = 0, kProcessAttach = 1;
constexpr uint32_t kPebLdr = 0x0C;  // the process block's pointer to the loader's data

// The loader's data as the platform lays it out for 32-bit code.
constexpr uint32_t kLdrDataSize = 0x30;        // PEB_LDR_DATA
constexpr uint32_t kLdrLoadOrder = 0x0C, kLdrMemoryOrder = 0x14, kLdrInitOrder = 0x1C;
constexpr uint32_t kEntrySize = 0x50;          // LDR_DATA_TABLE_ENTRY
constexpr uint32_t kEntryLoadOrder = 0x00, kEntryMemoryOrder = 0x08, kEntryInitOrder = 0x10, kEntryDllBase = 0x18,
                   kEntryEntryPoint = 0x1C, kEntrySizeOfImage = 0x20, kEntryFullName = 0x24, kEntryBaseName = 0x2C,
                   kEntryFlags = 0x34, kEntryLoadCount = 0x38, kEntryHashLinks = 0x3C;
constexpr uint32_t kImageDll = 0x4;            // the entry's flags: an image that is a DLL
// Keeps a name's byte length within the 16 bits the list gives it: the 10 characters of the
// directory and 260 of the name make 540 bytes.
constexpr size_t kMaxNameLength = 260;

}  // namespace

// A handle is an image's exact base, so an address further inside an image does not match. The
// pointer leads into the layout's own list, whose elements must stay where they are: the
// thread-local data and the set of bound DLLs are keyed by the same addresses.
const ProcessImage* ModuleProcess::image(uint32_t handle) const
{
    for (const auto& im : layout_.images)
        if (im.present && im.base == handle) return &im;
    return nullptr;
}

std::optional<uint32_t> ModuleProcess::handleOf(std::string_view name) const
{
    for (const auto& im : layout_.images)
        if (im.present && dllKey(im.name) == dllKey(name)) return im.base;
    return std::nullopt;
}

std::optional<std::string> ModuleProcess::nameOf(uint32_t handle) const
{
    if (const ProcessImage* im = image(handle)) return im->name;
    return std::nullopt;
}

// The offset is compared with the span, not the address with base + span, which could wrap at the
// top of the address space. An image at 0x10000000 with span 0x5000 holds 0x10004FFF but not
// 0x10005000.
std::optional<uint32_t> ModuleProcess::imageAt(uint32_t address) const
{
    for (const auto& im : layout_.images)
        if (im.present && address >= im.base && address - im.base < im.span) return im.base;
    return std::nullopt;
}

// Follows forwarders from DLL to DLL until an export with an address of its own is found. The
// depth starts at 0 and a forwarder met at depth 17 is given up, so a circle of forwarders ends in
// no result instead of endless recursion.
std::optional<uint32_t> ModuleProcess::exportOf(const ProcessImage& im, const ImportedFunction& f, size_t depth)
{
    const Export* e = exportNamed(im.file, f);
    if (!e) return std::nullopt;
    if (!e->forwarded) return im.base + e->rva;
    auto forward = forwardedTo(*e);
    if (!forward || depth > 16) return std::nullopt;
    const auto& [dll, to] = *forward;
    // An image present in the process goes before a platform DLL of the same name. A delayed DLL
    // that is not present is not loaded by this lookup.
    if (auto h = handleOf(dll)) return exportOf(*image(*h), to, depth + 1);
    if (Platform::provides(dll)) {
        auto r = resolve(dll, to);
        return r ? std::optional<uint32_t>(*r) : std::nullopt;
    }
    return std::nullopt;
}

std::optional<uint32_t> ModuleProcess::exportByName(uint32_t handle, std::string_view name)
{
    const ProcessImage* im = image(handle);
    if (!im) return std::nullopt;
    ImportedFunction f;
    f.name = std::string(name);
    return exportOf(*im, f, 0);
}

std::optional<uint32_t> ModuleProcess::exportByOrdinal(uint32_t handle, uint32_t ordinal)
{
    const ProcessImage* im = image(handle);
    if (!im) return std::nullopt;
    ImportedFunction f;
    f.byOrdinal = true;
    f.ordinal = static_cast<uint16_t>(ordinal);
    return exportOf(*im, f, 0);
}

// An empty optional means the layout has no image of that name, which is not an error; an error
// means the DLL was found but could not be brought in.
Result<std::optional<uint32_t>> ModuleProcess::load(std::string_view name, HostCall& call)
{
    // The module and the DLLs it imports are attached at load; a DLL its delay imports name
    // is laid out now, the first time it is asked for.
    for (size_t i = 0; i < layout_.images.size(); ++i) {
        ProcessImage& im = layout_.images[i];
        if (dllKey(im.name) != dllKey(name)) continue;
        if (im.present) {
            // Images present from the start are not counted, as release never unloads them.
            if (im.delayed) ++im.loadCount;
            return std::optional<uint32_t>(im.base);
        }
        // Counted before bringIn runs module code, so a DllMain that loads its own DLL takes the
        // count from 1 to 2.
        im.loadCount = 1;
        GB_TRY(bringIn(i, call));
        return std::optional<uint32_t>(im.base);
    }
    return std::optional<uint32_t>();
}

// Works in two stages, each with its own undoing: first the image is written, its needs brought
// in, its imports bound and its thread-local data given; then it is listed and its code is called.
// Module code of this image runs only in the second stage.
Result<void> ModuleProcess::bringIn(size_t index, HostCall& call)
{
    ProcessImage& im = layout_.images[index];
    const std::string name = "DLL " + printable(im.name);
    // Present from here on: a DLL of a circle that needs this one back finds it, and binds to
    // its exports, without loading it again.
    im.present = true;
    const std::vector<uint8_t> bytes = placedImage(im);
    auto laidOut = [&]() -> Result<void> {
        GB_TRY(machine_.write(im.base, bytes.data(), static_cast<uint32_t>(bytes.size())));
        for (size_t n : im.needs) {
            ProcessImage& need = layout_.images[n];
            if (!need.delayed) continue;  // present from the start
            if (need.present) {
                ++need.loadCount;
                continue;
            }
            need.loadCount = 1;
            GB_TRY(bringIn(n, call));
        }
        // Binding waits until the needed DLLs are present, since their exports are looked up among
        // the images present.
        GB_TRY(bindImage(machine_, layout_, index, this));
        // The insertion succeeds once per image, so a DLL freed and loaded again is not reported a
        // second time.
        if (bound_.insert(&im).second && onFirstBound_) onFirstBound_(im);
        return giveThreadLocalData(im);
    }();
    if (!laidOut) {
        im.present = false;
        im.loadCount = 0;
        return laidOut.error();
    }
    // Added after the needs were brought in, which gives the initialisation order: if A needs a
    // delayed B not yet present, B is appended first, then A.
    layout_.attached.push_back(index);
    // Published before the callbacks run, so that they already find their own DLL on the lists.
    GB_TRY(publishModuleList());
    // Attached as at process attach: its TLS callbacks, then its entry point.
    const uint32_t args[] = {im.base, kProcessAttach, 0};
    auto attach = [&]() -> Result<void> {
        for (uint32_t callback : tlsCallbacks(im))
            if (auto r = call.callModule(callback, args, ReturnKind::Int32); !r)
                return prefixed(name + ": TLS callback at " + hex(callback) + " (process attach): ", r.error());
        // An entry point of 0 means the DLL has no DllMain, and the attach has succeeded once the
        // TLS callbacks are done.
        if (im.file.entryPointRva() == 0) return {};
        auto r = call.callModule(im.base + im.file.entryPointRva(), args, ReturnKind::Int32);
        if (!r) return prefixed(name + ": DllMain (its entry point, process attach): ", r.error());
        if (r->eax != 0) return {};
        // A refusal of the call that loaded it, at its caller's line, as the DLL's faults are.
        Error e = makeError(ErrorKind::Abi, call.function.library + "!" + call.function.name + ": " + name +
                                                "'s DllMain refused process attach (it returned FALSE): the DLL is not loaded");
        e.hint = "a DllMain returns FALSE when what it needs to start is missing: the DLL's own output may say what";
        return e;
    }();
    // The image comes off the lists again. A failure to republish is dropped here so that the
    // caller gets the reason the attach failed.
    if (!attach) {
        im.present = false;
        im.loadCount = 0;
        std::erase(layout_.attached, index);
        (void)publishModuleList();
        return attach.error();
    }
    return {};
}

// Returns false when no present image has this handle. After two loads of a delayed DLL, the first
// release takes the count from 2 to 1 and the second to 0, which detaches it.
Result<bool> ModuleProcess::release(uint32_t handle, HostCall& call)
{
    for (size_t i = 0; i < layout_.images.size(); ++i) {
        ProcessImage& im = layout_.images[i];
        if (!im.present || im.base != handle) continue;
        // The module and what it imports stay until the module is unloaded; a DLL whose
        // detach is running (its DllMain freeing itself) is counted out already.
        if (!im.delayed || im.loadCount == 0) return true;
        if (--im.loadCount == 0) GB_TRY(detachImage(i, call));
        return true;
    }
    return false;
}

Result<void> ModuleProcess::detachImage(size_t index, HostCall& call)
{
    ProcessImage& im = layout_.images[index];
    const std::string name = "DLL " + printable(im.name);
    // Detached while still loaded (its DllMain may ask for itself), then taken off the lists.
    const uint32_t args[] = {im.base, kProcessDetach, 0};
    // The outcome is held back, not returned at once, so that the image leaves the lists even when
    // its detach code faults.
    auto detached = [&]() -> Result<void> {
        if (im.file.entryPointRva() != 0)
            if (auto r = call.callModule(im.base + im.file.entryPointRva(), args, ReturnKind::Int32); !r)
                return prefixed(name + ": DllMain (its entry point, process detach): ", r.error());
        for (uint32_t callback : tlsCallbacks(im))
            if (auto r = call.callModule(callback, args, ReturnKind::Int32); !r)
                return prefixed(name + ": TLS callback at " + hex(callback) + " (process detach): ", r.error());
        return {};
    }();
    im.present = false;
    im.loadCount = 0;
    std::erase(layout_.attached, index);
    GB_TRY(publishModuleList());
    // A detach fault is reported from here, before the needs are counted down.
    GB_TRY(detached);
    // Gives back the count bringIn took on each delayed need. If A and B both brought in C, its
    // count is 2, and freeing A leaves C loaded with 1.
    for (size_t n : im.needs) {
        ProcessImage& need = layout_.images[n];
        if (need.delayed && need.present && --need.loadCount == 0) GB_TRY(detachImage(n, call));
    }
    return {};
}

// Looks up by numeric ids; a type or name given as a string finds nothing. The result is the
// data's address in the process and its size.
std::optional<std::pair<uint32_t, uint32_t>> ModuleProcess::findResource(uint32_t handle, const ResourceName& type,
                                                                         const ResourceName& name) const
{
    const ProcessImage* im = image(handle);
    if (!im || !type.name.empty() || !name.name.empty()) return std::nullopt;
    auto at = im->file.resourcePlace(type.id, name.id);
    if (!at) return std::nullopt;
    return std::pair{im->base + at->rva, at->size};
}

// Serves the imports bindImage binds and the forwarders exportOf follows into platform DLLs.
Result<uint32_t> ModuleProcess::resolve(std::string_view dll, const ImportedFunction& function)
{
    if (!platform_) return makeError(ErrorKind::Format, "nothing provides " + std::string(dll) + "!" + function.describe());
    return function.byOrdinal ? platform_->resolveOrdinal(dll, function.ordinal) : platform_->resolve(dll, function.name);
}

Result<void> ModuleProcess::giveThreadLocalData(const ProcessImage& image)
{
    constexpr uint32_t kThreadLocalStoragePointer = 0x2C, kMaxImages = 64;
    const auto& tls = image.file.tls();
    if (!tls || !platform_) return {};
    // The TLS directory's addresses assume the preferred base. With an image base of 0x10000000
    // and the image placed at 0x20000000, 0x10003000 becomes 0x20003000.
    const auto at = [&](uint32_t va) { return va - image.file.imageBase() + image.base; };
    if (tlsArray_ == 0) {
        tlsArray_ = platform_->heap().allocate(4 * kMaxImages, BlockKind::Heap, 0, true);
        if (tlsArray_ == 0) return makeError(ErrorKind::Io, "no memory for the thread's TLS array");
        GB_TRY(machine_.write32(platform_->threadBlock() + kThreadLocalStoragePointer, tlsArray_));
    }
    const uint32_t templateSize = tls->templateEnd > tls->templateStart ? tls->templateEnd - tls->templateStart : 0;
    // Both sizes are limited before they are added, so the sums below stay near 2 MiB and cannot
    // wrap.
    if (templateSize > (1u << 20) || tls->zeroFillSize > (1u << 20))
        return makeError(ErrorKind::Format, printable(image.name) + "'s thread-local data is larger than 1 MiB");
    // A DLL loaded again after its last free takes the index and block it had, the block
    // filled afresh.
    auto given = threadData_.find(&image);
    if (given == threadData_.end()) {
        if (tlsNext_ >= kMaxImages) return makeError(ErrorKind::Format, "more than 64 images hold thread-local data");
        const uint32_t block = platform_->heap().allocate(templateSize + tls->zeroFillSize + 4, BlockKind::Heap, 0, true);
        if (block == 0) return makeError(ErrorKind::Io, "no memory for " + printable(image.name) + "'s thread-local data");
        given = threadData_.emplace(&image, std::pair{tlsNext_++, block}).first;
    }
    const auto [index, block] = given->second;
    std::vector<uint8_t> bytes(templateSize + tls->zeroFillSize, 0);
    if (templateSize > 0) {
        // The template is read from process memory, not from the file, so the image must be
        // written there before this runs.
        GB_ASSIGN(auto data, machine_.read(at(tls->templateStart), templateSize));
        std::copy(data.begin(), data.end(), bytes.begin());
    }
    if (!bytes.empty()) GB_TRY(machine_.write(block, bytes.data(), static_cast<uint32_t>(bytes.size())));
    GB_TRY(machine_.write32(tlsArray_ + 4 * index, block));
    if (tls->indexAddress != 0) GB_TRY(machine_.write32(at(tls->indexAddress), index));
    return {};
}

Result<void> ModuleProcess::publishModuleList()
{
    if (!platform_) return {};
    // Mapped on the first call, just below the process block. Later calls rewrite the same region,
    // so the Ldr pointer stays valid while entries may move within it.
    if (!moduleList_) {
        moduleListAddress_ = platform_->processBlock() - kModuleListSize;
        GB_ASSIGN(moduleList_, machine_.mapRegion(moduleListAddress_, kModuleListSize, false, "the loader's module list"));
        GB_TRY(machine_.write32(platform_->processBlock() + kPebLdr, moduleListAddress_));
    }
    // Clears the previous entries and also supplies the zero that ends each name, which is not
    // written separately.
    std::fill(moduleList_, moduleList_ + kModuleListSize, 0);
    const auto at = [&](uint32_t offset, uint32_t value) { put32(moduleList_ + offset, value); };
    // The entries: in load order (the module first, then each DLL as the loader found it),
    // which is also their order in memory; the initialisation order is the attach order.
    std::vector<size_t> loadOrder;
    for (size_t i = 0; i < layout_.images.size(); ++i)
        if (layout_.images[i].present) loadOrder.push_back(i);
    std::vector<size_t> initOrder;
    // An image still being laid out is present but not yet attached, so it can be on the load list
    // and missing here.
    for (size_t i : layout_.attached)
        if (layout_.images[i].present) initOrder.push_back(i);
    std::vector<uint32_t> entryOf(layout_.images.size(), 0);
    uint32_t next = kLdrDataSize;
    for (size_t i : loadOrder) {
        const ProcessImage& im = layout_.images[i];
        const std::string base = im.name.substr(0, kMaxNameLength);
        const std::string full = "C:\\gauges\\" + base;
        const uint32_t entry = next;
        const uint32_t fullText = entry + kEntrySize, baseText = fullText + 2 * static_cast<uint32_t>(full.size() + 1);
        // Rounds up to 16 bytes. For the name A.dll in the first entry, at 0x30, the full name
        // starts at 0x80, the base name at 0xA0 and ends at 0xAC, so the next entry starts at
        // 0xB0. The size check comes before the entry is written.
        next = (baseText + 2 * static_cast<uint32_t>(base.size() + 1) + 15) / 16 * 16;
        if (next > kModuleListSize) return makeError(ErrorKind::Format, "the loader's module list is full");
        entryOf[i] = entry;
        at(entry + kEntryDllBase, im.base);
        at(entry + kEntryEntryPoint, im.file.entryPointRva() ? im.base + im.file.entryPointRva() : 0);
        at(entry + kEntrySizeOfImage, im.file.sizeOfImage());
        const auto text = [&](uint32_t field, uint32_t where, const std::string& s) {
            // UNICODE_STRING: its length and room in bytes, then its buffer; the names as
            // the platform's ANSI code page maps them (one unit a byte).
            const uint32_t length = 2 * static_cast<uint32_t>(s.size());
            // Length in the low half, room with the terminator in the high half: five characters
            // give 0x000C000A.
            at(entry + field, length | (length + 2) << 16);
            at(entry + field + 4, moduleListAddress_ + where);
            for (size_t k = 0; k < s.size(); ++k) moduleList_[where + 2 * k] = static_cast<uint8_t>(s[k]);
        };
        text(kEntryFullName, fullText, full);
        text(kEntryBaseName, baseText, base);
        at(entry + kEntryFlags, kImageDll);
        // 0xFFFF marks images that are never unloaded, so a counted DLL stops at 0xFFFE.
        at(entry + kEntryLoadCount, im.delayed ? std::min<uint32_t>(im.loadCount, 0xFFFE) : 0xFFFF);
        at(entry + kEntryHashLinks, moduleListAddress_ + entry + kEntryHashLinks);  // an empty list
        at(entry + kEntryHashLinks + 4, moduleListAddress_ + entry + kEntryHashLinks);
    }
    // Each list circular through its head in PEB_LDR_DATA, its links at the entry's offset.
    const auto link = [&](uint32_t head, uint32_t inEntry, const std::vector<size_t>& order) {
        uint32_t previous = head;
        for (size_t i : order) {
            const uint32_t here = entryOf[i] + inEntry;
            at(previous, moduleListAddress_ + here);        // Flink
            at(here + 4, moduleListAddress_ + previous);    // Blink
            previous = here;
        }
        at(previous, moduleListAddress_ + head);
        at(head + 4, moduleListAddress_ + previous);
    };
    at(0x00, kLdrDataSize);  // Length
    moduleList_[0x04] = 1;   // Initialized
    link(kLdrLoadOrder, kEntryLoadOrder, loadOrder);
    link(kLdrMemoryOrder, kEntryMemoryOrder, loadOrder);
    link(kLdrInitOrder, kEntryInitOrder, initOrder);
    return {};
}

}  // namespace gaugebench
