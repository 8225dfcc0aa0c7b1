/*
 * Answers the calls module code makes through a table of function pointers in host memory, and
 * keeps the state those calls leave behind. install() has to run before module code uses the
 * table; it also records the range of stub indices by which the constructor's observer picks the
 * calls to log. Installing an element tree walks it in module memory, decodes its bitmaps into a
 * shared cache and allots one host image record per element. The tree is dropped once neither the
 * install service nor a gauge header holds it. Arguments that fail a check come back as errors
 * naming the service.
 */
#include "host_services.h"

#include <algorithm>

#include "GaugeFrame.h"
#include "gaugebench/bytes.h"
#include "walker.h"

namespace gaugebench {
namespace {

struct ServiceInfo {
    uint32_t offset;
    const char* name;
};
// Every service the frame declares: its offset and name.
static_assert(sizeof(frame::PanelServices) <= hostmem::kServiceTableSize, "the machine maps too small a table");
// Built from the same list as the stubs, so names and offsets cannot drift apart from the table.
// The gap macro expands to nothing, so an offset between services has no entry here.
constexpr ServiceInfo kServices[] = {
#define GAUGEBENCH_SERVICE_INFO(name, result, ...) {offsetof(frame::PanelServices, name), #name},
#define GAUGEBENCH_NO_GAP(name, bytes)
    GAUGE_PANEL_SERVICES(GAUGEBENCH_SERVICE_INFO, GAUGEBENCH_NO_GAP)
#undef GAUGEBENCH_SERVICE_INFO
#undef GAUGEBENCH_NO_GAP
};

// Matches a service's exact offset; null for a gap, for an offset past the last service and for
// one that points into the middle of a slot.
const ServiceInfo* findService(uint32_t offset)
{
    for (const auto& s : kServices)
        if (s.offset == offset) return &s;
    return nullptr;
}

Error argumentError(const char* service, std::string message)
{
    return makeError(ErrorKind::Abi, std::string(service) + ": " + message, Violation::ServiceArgument);
}

constexpr const char* kLibrary = "PanelServices";

}  // namespace

// Falls back to the same word the call log uses for a trapped slot, so callers never get null.
const char* serviceName(uint32_t offset)
{
    const ServiceInfo* s = findService(offset);
    return s ? s->name : "unused";
}

namespace panel {

// Works from the declarations alone, so it needs no Services object and no installed table.
// Argument slots and result kind are derived from each signature.
std::vector<HostFunctionInfo> declarations()
{
    std::vector<HostFunctionInfo> out;
#define GAUGEBENCH_SERVICE_DECLARATION(name, result, ...)                                                    \
    out.push_back({kLibrary, #name, offsetof(frame::PanelServices, name), Convention::CalleeCleans,            \
                   Declared<result(__VA_ARGS__)>::kSlots, Declared<result(__VA_ARGS__)>::kResult,            \
                   #result "(" #__VA_ARGS__ ")"});
#define GAUGEBENCH_NO_GAP(name, bytes)
    GAUGE_PANEL_SERVICES(GAUGEBENCH_SERVICE_DECLARATION, GAUGEBENCH_NO_GAP)
#undef GAUGEBENCH_SERVICE_DECLARATION
#undef GAUGEBENCH_NO_GAP
    return out;
}

// The observer captures this object, so it must stay at its address for as long as the boundary
// can report calls. The number of image records is fixed here: as many whole records as fit into
// the host heap.
Services::Services(Boundary& boundary, const PeFile& file, uint32_t moduleHandle, std::shared_ptr<const HostProfile> profile)
    : boundary_(boundary), machine_(boundary.machine()), file_(file), moduleHandle_(moduleHandle), variables_(std::move(profile)),
      keyHandler_(answerKeyEvent), heapUsed_(hostmem::kHeapSize / sizeof(frame::HostImage), false)
{
    // The log: every call of a slot of the table, the traps' included, as it starts.
    boundary_.observe([this](const Crossing& c) {
        // Crossings of other providers on the boundary are skipped. Until install() has finished,
        // endStub_ is 0 and nothing is logged.
        if (c.index < firstStub_ || c.index >= endStub_) return;
        // Dropping the oldest entry first keeps the log at its maximum length after the push.
        if (log_.size() >= Module::kServiceLogLength) log_.pop_front();
        // For a slot of this table the ordinal is its byte offset, for services and traps alike. A
        // trap has no behaviour, which is how it is told apart here.
        log_.push_back(ServiceCall{c.function.ordinal, c.function.behaviour ? c.function.name : "unused",
                                   std::vector<uint32_t>(c.slots.begin(), c.slots.end()), c.returnAddress});
    });
}

Result<void> Services::install()
{
    // Every slot of the table the machine maps, each pointing at a stub of its own: the
    // services at theirs, every other slot at a trap that names its offset.
    std::vector<uint32_t> slots(hostmem::kServiceTableSize / 4, 0);
    // The boundary numbers functions in the order they are added, so the current count is the
    // index of the first stub added below. Nothing else may be added until endStub_ is taken.
    firstStub_ = static_cast<uint32_t>(boundary_.functions().size());
// A slot's index is its byte offset divided by 4: the service at offset 12 fills slots[3]. Gaps
// expand to nothing and keep their 0.
#define GAUGEBENCH_SERVICE_STUB(name, result, ...)                                                                   \
    if (auto stub = boundary_.add(Declared<result(__VA_ARGS__)>::declare<&Services::name>(                            \
            *this, kLibrary, #name, Convention::CalleeCleans, offsetof(frame::PanelServices, name))))                  \
        slots[offsetof(frame::PanelServices, name) / 4] = *stub;                                                      \
    else                                                                                                              \
        return stub.error();
#define GAUGEBENCH_NO_GAP(name, bytes)
    GAUGE_PANEL_SERVICES(GAUGEBENCH_SERVICE_STUB, GAUGEBENCH_NO_GAP)
#undef GAUGEBENCH_SERVICE_STUB
#undef GAUGEBENCH_NO_GAP
    for (uint32_t i = 0; i < slots.size(); ++i) {
        // Zero still means that no service claimed the slot; slot 5, for example, then gets a trap
        // with ordinal 20.
        if (slots[i] != 0) continue;
        HostFunction trap;
        trap.library = kLibrary;
        trap.name = "unused service " + hex(4 * i);
        trap.ordinal = 4 * i;
        trap.trap = Violation::UnusedService;
        trap.trapMessage = "module called unused service " + hex(4 * i);
        GB_ASSIGN(slots[i], boundary_.add(std::move(trap)));
    }
    endStub_ = static_cast<uint32_t>(boundary_.functions().size());
    std::vector<uint8_t> table(slots.size() * 4);
    for (size_t i = 0; i < slots.size(); ++i) put32(table.data() + 4 * i, slots[i]);
    return machine_.write(hostmem::kServiceTable, table.data(), static_cast<uint32_t>(table.size()));
}

// Decodes on first use and serves later requests from the cache. The returned pointer stays valid
// as other bitmaps are added, because map nodes do not move. A failed decode is not cached.
Result<const Bitmap*> Services::bitmap(uint32_t id)
{
    auto it = bitmaps_.find(id);
    if (it == bitmaps_.end()) {
        GB_ASSIGN(auto bm, file_.bitmap(id));
        it = bitmaps_.emplace(id, std::move(bm)).first;
    }
    return &it->second;
}

// Takes the lowest free record, so freed addresses are reused. Record i lies i record sizes past
// the start of the heap; running out is an error, as the heap does not grow.
Result<uint32_t> Services::allocateImageRecord(const Bitmap& bm)
{
    for (size_t i = 0; i < heapUsed_.size(); ++i)
        if (!heapUsed_[i]) {
            heapUsed_[i] = true;
            const uint32_t at = hostmem::kHeap + static_cast<uint32_t>(i) * sizeof(frame::HostImage);
            const frame::HostImage record{bm.id, {bm.width, bm.height}, bm.bitsPerPixel};
            GB_TRY(machine_.write(at, &record, sizeof record));
            return at;
        }
    return makeError(ErrorKind::Abi, "host image records exhausted", Violation::ServiceArgument);
}

// Clears the record's bytes as well, so module code still holding the address reads zeros rather
// than stale image data.
void Services::freeImageRecord(uint32_t address)
{
    size_t i = (address - hostmem::kHeap) / sizeof(frame::HostImage);
    if (i < heapUsed_.size()) heapUsed_[i] = false;
    const frame::HostImage zero{};
    (void)machine_.write(address, &zero, sizeof zero);
}

// Loads a tree without holding it: the caller has to mark it held, through serviceHeld or
// holdTree. It is entered in trees_ only after the whole walk has succeeded.
Result<void> Services::installTree(uint32_t root)
{
    if (trees_.count(root)) return {};  // installing twice loads nothing twice
    const char* svc = "ElementListInstall";
    if (!machine_.inImage(root, sizeof(frame::ElementHeader)))
        return argumentError(svc, "root element " + hex(root) + " is not in the module");
    GB_ASSIGN(uint32_t gaugeHeader, machine_.read32(root + offsetof(frame::ElementHeader, gauge)));
    if (!machine_.inImage(gaugeHeader, 4)) return argumentError(svc, "root element " + hex(root) + " names no gauge header");
    // The version in the root's gauge header decides the layout by which every element of the tree
    // is read.
    GB_ASSIGN(uint32_t version, machine_.read32(gaugeHeader));
    if (version != kGeneration610 && version != kGeneration700)
        return argumentError(svc, "root element " + hex(root) + " belongs to a header of version " + std::to_string(version));

    Tree tree;
    std::vector<std::pair<uint32_t, int>> stack{{root, 0}};
    std::set<uint32_t> seen;
    // Returns the records allotted so far when the walk fails. Bitmaps already decoded stay in the
    // cache.
    auto undo = [&] {
        for (uint32_t r : tree.imageRecords) freeImageRecord(r);
    };
    while (!stack.empty()) {
        auto [at, depth] = stack.back();
        stack.pop_back();
        // The root has depth 0, so five levels are accepted. An element reached a second time is
        // refused even without a cycle, for example when two parents share a child.
        if (!seen.insert(at).second || depth > 4 || seen.size() > kMaxListEntries) {
            undo();
            return argumentError(svc, "element tree at " + hex(root) + " is cyclic or too large");
        }
        auto e = readElement(machine_, at, version);
        if (!e) {
            undo();
            return argumentError(svc, e.error().message);
        }
        // An icon's bitmaps have consecutive ids: resource 100 with three icons loads 100, 101 and
        // 102. Other kinds load one.
        uint32_t images = e->kind == ElementKind::Icon ? e->iconCount : 1;
        for (uint32_t i = 0; i < images; ++i) {
            auto bm = bitmap(e->resource + i);
            if (!bm) {
                undo();
                return argumentError(svc, "element " + hex(at) + ": " + bm.error().message);
            }
            tree.bitmapIds.push_back(e->resource + i);
        }
        // Usually a cache hit, since the loop has just loaded it; an icon with a count of 0 is
        // decoded here. The element's single record describes this first bitmap.
        auto first = bitmap(e->resource);
        if (!first) {
            undo();
            return argumentError(svc, "element " + hex(at) + ": " + first.error().message);
        }
        auto rec = allocateImageRecord(**first);
        if (!rec) {
            undo();
            return rec.error();
        }
        tree.imageRecords.push_back(*rec);
        // Only this layout has a slot in module memory for the record's address. The slot is
        // remembered so that dropping the tree can zero it.
        if (version == kGeneration610 && e->kind == ElementKind::StaticImage) {
            GB_TRY(machine_.write32(at + offsetof(frame::StaticImageElement610, image), *rec));
            tree.imageSlots.push_back(at + offsetof(frame::StaticImageElement610, image));
        }
        // Pushed in reverse so that the first child is popped first, which visits elements and
        // allots records in list order.
        for (auto c = e->childAddresses.rbegin(); c != e->childAddresses.rend(); ++c) stack.emplace_back(*c, depth + 1);
    }
    trees_.emplace(root, std::move(tree));
    return {};
}

// Drops the tree only when both kinds of holder are gone; an unknown root is ignored. The module's
// slots are zeroed so that they do not point at freed records.
void Services::dropIfUnheld(uint32_t root)
{
    auto it = trees_.find(root);
    if (it == trees_.end() || it->second.serviceHeld || !it->second.holders.empty()) return;
    for (uint32_t r : it->second.imageRecords) freeImageRecord(r);
    for (uint32_t slot : it->second.imageSlots) (void)machine_.write32(slot, 0);
    trees_.erase(it);
}

// Has no effect unless the tree is installed. Holders form a set, so the same header holding twice
// is undone by one release.
void Services::holdTree(uint32_t root, uint32_t gaugeHeader)
{
    auto it = trees_.find(root);
    if (it != trees_.end()) it->second.holders.insert(gaugeHeader);
}

void Services::releaseTree(uint32_t root, uint32_t gaugeHeader)
{
    auto it = trees_.find(root);
    if (it == trees_.end()) return;
    it->second.holders.erase(gaugeHeader);
    dropIfUnheld(root);
}

// Counts per tree, not per cached bitmap: an id used by two trees, or by two elements of one tree,
// counts twice.
size_t Services::bitmapsLoaded() const
{
    size_t n = 0;
    for (const auto& [root, t] : trees_) n += t.bitmapIds.size();
    return n;
}

size_t Services::imageRecordsLive() const
{
    size_t n = 0;
    for (bool used : heapUsed_) n += used ? 1 : 0;
    return n;
}

const Services::MouseRegistration* Services::mouseRegistration(uint32_t header) const
{
    auto it = mouse_.find(header);
    return it == mouse_.end() ? nullptr : &it->second;
}

// The token is read from the start of the variable and its current value written as 8 bytes at the
// value field.
Result<uint32_t> Services::refreshVariable(uint32_t address, const char* svc)
{
    if (!machine_.inImage(address, sizeof(frame::ModuleVariable)))
        return argumentError(svc, "variable " + hex(address) + " is not in the module");
    GB_ASSIGN(uint32_t token, machine_.read32(address));
    auto value = variables_.raw(token);
    GB_TRY(machine_.write(address + offsetof(frame::ModuleVariable, value), value.data(), 8));
    GB_TRY(machine_.protect(address, sizeof(frame::ModuleVariable), "a ModuleVariable"));
    return token;
}

// --- the services ------------------------------------------------------------------------
// Every service returns 1.

Result<void> Services::checkRoot(const char* service, uint32_t root) const
{
    // Checks only that a whole header fits in the module image; the tree need not be installed.
    if (!machine_.inImage(root, sizeof(frame::ElementHeader)))
        return argumentError(service, "root element " + hex(root) + " is not in the module");
    return {};
}

Result<uint32_t> Services::ElementListQuery(HostCall&, Guest<ElementHeader> root)
{
    GB_TRY(checkRoot("ElementListQuery", root.address));
    return 1;
}

Result<uint32_t> Services::ElementListInstall(HostCall&, Guest<ElementHeader> root, uint32_t)
{
    GB_TRY(installTree(root.address));
    // A flag, not a count: after repeated installs a single ElementListKill lets go. The entry
    // exists because installTree succeeded.
    trees_[root.address].serviceHeld = true;
    return 1;
}

Result<uint32_t> Services::ElementListInitialize(HostCall&, Guest<ElementHeader> root)
{
    GB_TRY(checkRoot("ElementListInitialize", root.address));
    return 1;
}

Result<uint32_t> Services::ElementListUpdate(HostCall&, Guest<ElementHeader> root)
{
    GB_TRY(checkRoot("ElementListUpdate", root.address));
    return 1;
}

Result<uint32_t> Services::ElementListGenerate(HostCall&, Guest<ElementHeader> root, uint32_t)
{
    GB_TRY(checkRoot("ElementListGenerate", root.address));
    return 1;
}

Result<uint32_t> Services::ElementListPlot(HostCall&, Guest<ElementHeader> root)
{
    GB_TRY(checkRoot("ElementListPlot", root.address));
    return 1;
}

// A root that is not installed is accepted silently. A tree still held by a gauge header survives
// this call.
Result<uint32_t> Services::ElementListKill(HostCall&, Guest<ElementHeader> root)
{
    auto it = trees_.find(root.address);
    if (it != trees_.end()) {
        it->second.serviceHeld = false;
        dropIfUnheld(root.address);
    }
    return 1;
}

// Everything is read before mouse_ is touched, so an unreadable list or size leaves an earlier
// registration as it was. The size is two signed 32-bit values, and registered is left alone.
Result<uint32_t> Services::MouseListInstall(HostCall&, Guest<MouseRect> list, Guest<GaugeHeader> gauge, Guest<void> imageSize)
{
    const char* svc = "MouseListInstall";
    auto rects = readMouseList(machine_, list.address);
    if (!rects) return argumentError(svc, rects.error().message);
    auto size = machine_.read(imageSize.address, 8);
    if (!size) return argumentError(svc, "size pointer " + hex(imageSize.address) + " is unreadable");
    auto& reg = mouse_[gauge.address];
    reg.list = list.address;
    reg.size = PixelPoint{getS32(size->data()), getS32(size->data() + 4)};
    GB_TRY(machine_.protect(list.address, sizeof(frame::MouseRect) * static_cast<uint32_t>(rects->size()), "a mouse list"));
    return 1;
}

// Replaces the list but keeps a size stored by MouseListInstall; without one the size stays empty.
Result<uint32_t> Services::MouseListRegister(HostCall&, Guest<MouseRect> list, Guest<GaugeHeader> gauge)
{
    auto rects = readMouseList(machine_, list.address);
    if (!rects) return argumentError("MouseListRegister", rects.error().message);
    auto& reg = mouse_[gauge.address];
    reg.list = list.address;
    reg.registered = true;
    return 1;
}

// Keeps the list and size, clearing only the flag; a header never seen is ignored.
Result<uint32_t> Services::MouseListUnregister(HostCall&, Guest<MouseRect>, Guest<GaugeHeader> gauge)
{
    auto it = mouse_.find(gauge.address);
    if (it != mouse_.end()) it->second.registered = false;
    return 1;
}

Result<uint32_t> Services::TriggerKeyEvent(HostCall&, uint32_t eventId, uint32_t value)
{
    // The handler gets the variable store itself, so it can change values that later lookups
    // return. An empty handler drops the event.
    if (keyHandler_) keyHandler_(eventId, value, variables_);
    return 1;
}

Result<uint32_t> Services::InitializeVariable(HostCall&, Guest<ModuleVariable> variable)
{
    GB_TRY(refreshVariable(variable.address, "InitializeVariable"));
    return 1;
}

Result<uint32_t> Services::LookupVariable(HostCall&, Guest<ModuleVariable> variable)
{
    GB_ASSIGN(const uint32_t token, refreshVariable(variable.address, "LookupVariable"));
    // Repeated lookups of a token are recorded once. InitializeVariable refreshes the value too
    // but leaves no entry here.
    if (std::find(lookedUp_.begin(), lookedUp_.end(), token) == lookedUp_.end()) lookedUp_.push_back(token);
    return 1;
}

}  // namespace panel

std::vector<HostFunctionInfo> declaredHostFunctions() { return panel::declarations(); }
}  // namespace gaugebench
