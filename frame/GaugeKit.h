// The module side's shared patterns: the service-table accessor, the lifecycle routines
// that forward a gauge's element tree to the host, the module's Linkage record and the
// shape of a mouse list. Module build only; the host reads the same records through
// GaugeFrame.h.
//
// A module defines the exported ImportTable, whose entry 0 is the PanelServicesEntry the
// host fills, and Linkage (LinkageOf); each gauge header names the seven routines of a
// LifecycleRoutines<Parts> instance (LifecycleRoutines<Parts>::Header fills them in).
#pragma once

#include "GaugeFrame.h"

static_assert(GAUGE_MODULE_BUILD, "GaugeKit.h is for the 32-bit module build");

extern "C" frame::ImportEntry ImportTable[];   // defined, with its length, by each module

namespace frame {

// The host's service table, or null while the host has not filled ImportTable yet.
inline const PanelServices* Host()
{
    return ImportTable[0].services;
}

// The seven routines of a gauge header. Parts names what the routines hand over:
//
//   static ElementHeader* Root();   the root element, fetched at every call
//
// and, for a gauge that registers a mouse list and sets up variables of its own:
//
//   static constexpr GaugeHeader*           gauge;       the header the list belongs to
//   static constexpr StaticImageElement610* background;  whose image gives the list its size
//   static constexpr MouseRect*             mouseList;
//   static constexpr ModuleVariable*        variable;    initialised before the tree
//
// Until the host has stored its service table there is nobody to forward to: every
// routine then returns 0 without calling anything. Otherwise a routine returns what its
// last service call returned.
template <typename Parts>
struct LifecycleRoutines {
    static std::uint32_t GAUGE_CALL Query()
    {
        const PanelServices* host = Host();
        return host ? host->ElementListQuery(Parts::Root()) : 0;
    }

    // The image slot is filled by the element install, so it is read only after that
    // call returns; the size of the image lies four bytes into the host's image record.
    // Should the slot still be empty there is no size to hand over: the gauge then goes
    // without its mouse list. (The kill routine's unregister of a list the host never saw
    // is harmless.)
    static std::uint32_t GAUGE_CALL Install(std::uint32_t resourceHandle)
    {
        const PanelServices* host = Host();
        if (!host) return 0;
        const std::uint32_t installed = host->ElementListInstall(Parts::Root(), resourceHandle);
        if constexpr (requires { Parts::mouseList; }) {
            const std::uint8_t* image = Parts::background->image;
            if (!image) return installed;
            host->MouseListInstall(Parts::mouseList, Parts::gauge, image + 4);
            return host->MouseListRegister(Parts::mouseList, Parts::gauge);
        }
        return installed;
    }

    static std::uint32_t GAUGE_CALL Initialize()
    {
        const PanelServices* host = Host();
        if (!host) return 0;
        if constexpr (requires { Parts::variable; }) host->InitializeVariable(Parts::variable);
        return host->ElementListInitialize(Parts::Root());
    }

    static std::uint32_t GAUGE_CALL Update()
    {
        const PanelServices* host = Host();
        return host ? host->ElementListUpdate(Parts::Root()) : 0;
    }

    static std::uint32_t GAUGE_CALL Generate(std::uint32_t phase)
    {
        const PanelServices* host = Host();
        return host ? host->ElementListGenerate(Parts::Root(), phase) : 0;
    }

    static std::uint32_t GAUGE_CALL Draw()
    {
        const PanelServices* host = Host();
        return host ? host->ElementListPlot(Parts::Root()) : 0;
    }

    // The mouse list leaves the host before the element tree is released.
    static std::uint32_t GAUGE_CALL Kill()
    {
        const PanelServices* host = Host();
        if (!host) return 0;
        if constexpr (requires { Parts::mouseList; }) host->MouseListUnregister(Parts::mouseList, Parts::gauge);
        return host->ElementListKill(Parts::Root());
    }

    // A gauge header naming these seven routines; `head` gives every other field.
    static constexpr GaugeHeader Header(GaugeHeader head)
    {
        head.query      = Query;
        head.install    = Install;
        head.initialize = Initialize;
        head.update     = Update;
        head.generate   = Generate;
        head.draw       = Draw;
        head.kill       = Kill;
        return head;
    }
};

// Parts for a module whose gauges all share one element tree: the first gauge's root,
// read from the module's Linkage at every call, whichever gauge the host calls for.
template <auto& linkage>
struct FirstGaugeTree {
    static ElementHeader* Root() { return linkage.gauges[0]->elements[0]; }
};

// The module's own init and deinit: a gauge module has nothing to set up or tear down.
inline void GAUGE_CALL ModuleInit() {}
inline void GAUGE_CALL ModuleDeinit() {}

// The exported Linkage record of a module with these gauges, in the host's order.
template <typename... Header>
constexpr ModuleLinkage<sizeof...(Header)> LinkageOf(Header*... gauges)
{
    return {
        .moduleId     = ModuleIdentifier,
        .moduleInit   = ModuleInit,
        .moduleDeinit = ModuleDeinit,
        .gauges       = {gauges..., nullptr},
    };
}

// A mouse list in its one shape: the parent area, its child areas, the end of the parent
// and the end of the list, one after another as the host walks them. `parent` is
// written out in full (kind Parent); the two end entries are always the same.
inline constexpr MouseRect EndOfParentArea = {.kind = MouseKind::EndOfParent, .cursor = CursorNone};
inline constexpr MouseRect EndOfMouseList  = {.kind = MouseKind::EndOfList, .cursor = CursorNone};

template <std::size_t ChildCount = 0>
struct MouseList {
    MouseRect parent;
    MouseRect children[ChildCount];
    MouseRect endOfParent = EndOfParentArea;
    MouseRect endOfList   = EndOfMouseList;

    constexpr MouseRect* rects() { return &parent; }
};

template <>
struct MouseList<0> {
    MouseRect parent;
    MouseRect endOfParent = EndOfParentArea;
    MouseRect endOfList   = EndOfMouseList;

    constexpr MouseRect* rects() { return &parent; }
};

static_assert(sizeof(MouseList<0>) == 3 * sizeof(MouseRect));
static_assert(sizeof(MouseList<1>) == 4 * sizeof(MouseRect));

}  // namespace frame
