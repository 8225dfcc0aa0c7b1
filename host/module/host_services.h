// The host's side of the gauge protocol, one provider on the boundary: the PanelServices
// table and the state behind it (variable store, failures, installed element trees with
// their bitmaps and image records, mouse lists handed over by generation-610 gauges) and
// the call log.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "gaugebench/boundary.h"
#include "gaugebench/machine.h"
#include "gaugebench/module.h"

namespace gaugebench {
namespace panel {
// The services' parameter types as the frame spells them in GAUGE_PANEL_SERVICES.
using namespace frame;

// The behaviour of each service of the frame's list, a member function of the same name
// whose parameters and result follow from the declaration there.
#define GAUGEBENCH_SERVICE_BEHAVIOUR(name, result, ...) Declared<result(__VA_ARGS__)>::Behaviour name;
#define GAUGEBENCH_NO_GAP(name, bytes)

class Services {
public:
    // Registers every service of the frame's list on `boundary` and fills the PanelServices
    // table in host memory: each slot with its service's stub, every other slot with a trap
    // that names it.
    Services(Boundary& boundary, const PeFile& file, uint32_t moduleHandle, std::shared_ptr<const HostProfile> profile);
    Result<void> install();

    GAUGE_PANEL_SERVICES(GAUGEBENCH_SERVICE_BEHAVIOUR, GAUGEBENCH_NO_GAP)

    VariableStore& variables() { return variables_; }
    std::set<uint32_t>& failures() { return failures_; }
    void setKeyEventHandler(KeyEventHandler h) { keyHandler_ = std::move(h); }
    std::deque<ServiceCall>& log() { return log_; }
    const std::vector<uint32_t>& lookedUpTokens() const { return lookedUp_; }

    // Decoded bitmaps of the module, cached.
    Result<const Bitmap*> bitmap(uint32_t id);

    // Element trees. A tree stays installed while ElementListInstall holds it or a host
    // gauge that owns it as its own tree is open.
    Result<void> installTree(uint32_t root);
    void holdTree(uint32_t root, uint32_t gaugeHeader);
    void releaseTree(uint32_t root, uint32_t gaugeHeader);
    bool treeInstalled(uint32_t root) const { return trees_.count(root) != 0; }
    size_t bitmapsLoaded() const;
    size_t imageRecordsLive() const;

    struct MouseRegistration {
        uint32_t list = 0;
        std::optional<PixelPoint> size;
        bool registered = false;
    };
    const MouseRegistration* mouseRegistration(uint32_t header) const;

private:
    struct Tree {
        bool serviceHeld = false;
        std::set<uint32_t> holders;          // gauge headers whose own tree this is
        std::vector<uint32_t> bitmapIds;     // bitmaps loaded for this tree
        std::vector<uint32_t> imageRecords;  // host image records allocated
        std::vector<uint32_t> imageSlots;    // generation-610 slots filled
    };
    Result<void> checkRoot(const char* service, uint32_t root) const;
    Result<uint32_t> allocateImageRecord(const Bitmap& bm);
    void freeImageRecord(uint32_t address);
    void dropIfUnheld(uint32_t root);
    // Writes the variable's current value into it; returns its token.
    Result<uint32_t> refreshVariable(uint32_t address, const char* service);

    Boundary& boundary_;
    uint32_t firstStub_ = 0, endStub_ = 0;  // the stubs of the table's slots, [first, end)
    Machine& machine_;
    const PeFile& file_;
    uint32_t moduleHandle_;
    VariableStore variables_;
    std::set<uint32_t> failures_;
    KeyEventHandler keyHandler_;
    std::deque<ServiceCall> log_;  // the most recent Module::kServiceLogLength calls
    std::vector<uint32_t> lookedUp_;  // tokens of stand-alone variables looked up, first seen first
    std::map<uint32_t, Bitmap> bitmaps_;
    std::map<uint32_t, Tree> trees_;
    std::vector<bool> heapUsed_;
    std::map<uint32_t, MouseRegistration> mouse_;
};
#undef GAUGEBENCH_SERVICE_BEHAVIOUR
#undef GAUGEBENCH_NO_GAP

}  // namespace panel
using HostServices = panel::Services;

}  // namespace gaugebench
