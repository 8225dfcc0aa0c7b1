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
    uint32_t argumentCount;
};
// Every service the frame declares: its offset, name and parameter count.
static_assert(sizeof(frame::PanelServices) <= hostmem::kServiceTableSize, "the machine maps too small a table");
constexpr ServiceInfo kServices[] = {
#define GAUGEBENCH_SERVICE_INFO(name, result, ...)                                       \
    {offsetof(frame::PanelServices, name), #name, frame::ServiceArguments::name},
#define GAUGEBENCH_NO_GAP(name, bytes)
    GAUGE_PANEL_SERVICES(GAUGEBENCH_SERVICE_INFO, GAUGEBENCH_NO_GAP)
#undef GAUGEBENCH_SERVICE_INFO
#undef GAUGEBENCH_NO_GAP
};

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

}  // namespace

const char* serviceName(uint32_t offset)
{
    const ServiceInfo* s = findService(offset);
    return s ? s->name : "unused";
}

HostServices::HostServices(Machine& machine, const PeFile& file, uint32_t moduleHandle, std::shared_ptr<const HostProfile> profile)
    : machine_(machine), file_(file), moduleHandle_(moduleHandle), variables_(std::move(profile)), keyHandler_(answerKeyEvent),
      heapUsed_(hostmem::kHeapSize / sizeof(frame::HostImage), false)
{
}

Result<const Bitmap*> HostServices::bitmap(uint32_t id)
{
    auto it = bitmaps_.find(id);
    if (it == bitmaps_.end()) {
        GB_ASSIGN(auto bm, file_.bitmap(id));
        it = bitmaps_.emplace(id, std::move(bm)).first;
    }
    return &it->second;
}

Result<uint32_t> HostServices::allocateImageRecord(const Bitmap& bm)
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

void HostServices::freeImageRecord(uint32_t address)
{
    size_t i = (address - hostmem::kHeap) / sizeof(frame::HostImage);
    if (i < heapUsed_.size()) heapUsed_[i] = false;
    const frame::HostImage zero{};
    (void)machine_.write(address, &zero, sizeof zero);
}

Result<void> HostServices::installTree(uint32_t root)
{
    if (trees_.count(root)) return {};  // installing twice loads nothing twice
    const char* svc = "ElementListInstall";
    if (!machine_.inImage(root, sizeof(frame::ElementHeader)))
        return argumentError(svc, "root element " + hex(root) + " is not in the module");
    GB_ASSIGN(uint32_t gaugeHeader, machine_.read32(root + offsetof(frame::ElementHeader, gauge)));
    if (!machine_.inImage(gaugeHeader, 4)) return argumentError(svc, "root element " + hex(root) + " names no gauge header");
    GB_ASSIGN(uint32_t version, machine_.read32(gaugeHeader));
    if (version != 610 && version != 700)
        return argumentError(svc, "root element " + hex(root) + " belongs to a header of version " + std::to_string(version));

    Tree tree;
    std::vector<std::pair<uint32_t, int>> stack{{root, 0}};
    std::set<uint32_t> seen;
    auto undo = [&] {
        for (uint32_t r : tree.imageRecords) freeImageRecord(r);
    };
    while (!stack.empty()) {
        auto [at, depth] = stack.back();
        stack.pop_back();
        if (!seen.insert(at).second || depth > 4 || seen.size() > kMaxListEntries) {
            undo();
            return argumentError(svc, "element tree at " + hex(root) + " is cyclic or too large");
        }
        auto e = readElement(machine_, at, version);
        if (!e) {
            undo();
            return argumentError(svc, e.error().message);
        }
        uint32_t images = e->kind == ElementKind::Icon ? e->iconCount : 1;
        for (uint32_t i = 0; i < images; ++i) {
            auto bm = bitmap(e->resource + i);
            if (!bm) {
                undo();
                return argumentError(svc, "element " + hex(at) + ": " + bm.error().message);
            }
            tree.bitmapIds.push_back(e->resource + i);
        }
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
        if (version == 610 && e->kind == ElementKind::StaticImage) {
            GB_TRY(machine_.write32(at + offsetof(frame::StaticImageElement610, image), *rec));
            tree.imageSlots.push_back(at + offsetof(frame::StaticImageElement610, image));
        }
        for (auto c = e->childAddresses.rbegin(); c != e->childAddresses.rend(); ++c) stack.emplace_back(*c, depth + 1);
    }
    trees_.emplace(root, std::move(tree));
    return {};
}

void HostServices::dropIfUnheld(uint32_t root)
{
    auto it = trees_.find(root);
    if (it == trees_.end() || it->second.serviceHeld || !it->second.holders.empty()) return;
    for (uint32_t r : it->second.imageRecords) freeImageRecord(r);
    for (uint32_t slot : it->second.imageSlots) (void)machine_.write32(slot, 0);
    trees_.erase(it);
}

void HostServices::holdTree(uint32_t root, uint32_t gaugeHeader)
{
    auto it = trees_.find(root);
    if (it != trees_.end()) it->second.holders.insert(gaugeHeader);
}

void HostServices::releaseTree(uint32_t root, uint32_t gaugeHeader)
{
    auto it = trees_.find(root);
    if (it == trees_.end()) return;
    it->second.holders.erase(gaugeHeader);
    dropIfUnheld(root);
}

size_t HostServices::bitmapsLoaded() const
{
    size_t n = 0;
    for (const auto& [root, t] : trees_) n += t.bitmapIds.size();
    return n;
}

size_t HostServices::imageRecordsLive() const
{
    size_t n = 0;
    for (bool used : heapUsed_) n += used ? 1 : 0;
    return n;
}

const HostServices::MouseRegistration* HostServices::mouseRegistration(uint32_t header) const
{
    auto it = mouse_.find(header);
    return it == mouse_.end() ? nullptr : &it->second;
}

Result<uint32_t> HostServices::refreshVariable(uint32_t address, const char* svc)
{
    if (!machine_.inImage(address, sizeof(frame::ModuleVariable)))
        return argumentError(svc, "variable " + hex(address) + " is not in the module");
    GB_ASSIGN(uint32_t token, machine_.read32(address));
    auto value = variables_.raw(token);
    GB_TRY(machine_.write(address + offsetof(frame::ModuleVariable, value), value.data(), 8));
    machine_.protect(address, sizeof(frame::ModuleVariable), "a ModuleVariable");
    return token;
}

Result<ServiceReturn> HostServices::dispatch(uint32_t offset, uint32_t esp)
{
    const ServiceInfo* info = findService(offset);
    if (log_.size() >= Module::kServiceLogLength) log_.pop_front();
    ServiceCall call;
    call.offset = offset;
    call.name = info ? info->name : "unused";
    GB_ASSIGN(call.returnAddress, machine_.read32(esp));
    if (!info) {
        log_.push_back(call);
        return makeError(ErrorKind::Abi, "module called unused service " + hex(offset), Violation::UnusedService);
    }
    call.args.reserve(info->argumentCount);
    for (uint32_t i = 0; i < info->argumentCount; ++i) {
        GB_ASSIGN(uint32_t a, machine_.read32(esp + 4 + 4 * i));
        call.args.push_back(a);
    }
    log_.push_back(std::move(call));
    const auto& a = log_.back().args;   // nothing below adds to the log
    ServiceReturn ret{info->argumentCount, 1};

    switch (offset) {
    case service::ElementListInstall:
        GB_TRY(installTree(a[0]));
        trees_[a[0]].serviceHeld = true;
        break;
    case service::ElementListKill: {
        auto it = trees_.find(a[0]);
        if (it != trees_.end()) {
            it->second.serviceHeld = false;
            dropIfUnheld(a[0]);
        }
        break;
    }
    case service::ElementListQuery:
    case service::ElementListInitialize:
    case service::ElementListUpdate:
    case service::ElementListGenerate:
    case service::ElementListPlot:
        if (!machine_.inImage(a[0], sizeof(frame::ElementHeader)))
            return argumentError(info->name, "root element " + hex(a[0]) + " is not in the module");
        break;
    case service::MouseListInstall: {
        auto list = readMouseList(machine_, a[0]);
        if (!list) return argumentError(info->name, list.error().message);
        auto size = machine_.read(a[2], 8);
        if (!size) return argumentError(info->name, "size pointer " + hex(a[2]) + " is unreadable");
        auto& reg = mouse_[a[1]];
        reg.list = a[0];
        reg.size = PixelPoint{getS32(size->data()), getS32(size->data() + 4)};
        machine_.protect(a[0], sizeof(frame::MouseRect) * static_cast<uint32_t>(list->size()), "a mouse list");
        break;
    }
    case service::MouseListRegister: {
        auto list = readMouseList(machine_, a[0]);
        if (!list) return argumentError(info->name, list.error().message);
        auto& reg = mouse_[a[1]];
        reg.list = a[0];
        reg.registered = true;
        break;
    }
    case service::MouseListUnregister: {
        auto it = mouse_.find(a[1]);
        if (it != mouse_.end()) it->second.registered = false;
        break;
    }
    case service::TriggerKeyEvent:
        if (keyHandler_) keyHandler_(a[0], a[1], variables_);
        break;
    case service::InitializeVariable:
        GB_TRY(refreshVariable(a[0], info->name));
        break;
    case service::LookupVariable: {
        GB_ASSIGN(const uint32_t token, refreshVariable(a[0], info->name));
        if (std::find(lookedUp_.begin(), lookedUp_.end(), token) == lookedUp_.end()) lookedUp_.push_back(token);
        break;
    }
    }
    return ret;
}

}  // namespace gaugebench
