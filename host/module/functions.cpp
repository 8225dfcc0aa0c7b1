// The functions of module code as the module names them itself: its entry point, its Linkage
// routines, its gauges' routines and what its elements and mouse areas point at.
#include "gaugebench/module.h"

#include <map>

namespace gaugebench {
namespace {

// "knots'" or "cn1's".
std::string possessive(const std::string& name)
{
    return name + (!name.empty() && name.back() == 's' ? "'" : "'s");
}

const char* kindName(const ElementView& e)
{
    switch (e.kind) {
    case ElementKind::Needle: return "needle";
    case ElementKind::Icon: return "icon";
    case ElementKind::StaticImage: return "static image";
    }
    return "element";
}

}  // namespace

std::vector<ModuleFunction> Module::functions() const
{
    std::map<uint32_t, std::string> names;
    auto add = [&](uint32_t address, const std::string& name) {
        if (address == 0) return;
        std::string& known = names[address];
        if (known.find(name) == std::string::npos) known += (known.empty() ? "" : " / ") + name;
    };
    if (file().entryPointRva() != 0) add(imageBase() + file().entryPointRva(), "entry point");
    if (auto link = linkage()) {
        add(link->initRoutine, "ModuleInit");
        add(link->deinitRoutine, "ModuleDeinit");
    }
    if (auto gauges = this->gauges()) {
        // A routine several gauges share is one function: "update routine of every gauge" or
        // "update routine of knots / cn1".
        std::map<std::pair<uint32_t, int>, std::vector<std::string>> routines;
        for (const auto& g : *gauges)
            for (int r = 0; r < kRoutineCount; ++r)
                if (g.routines[r]) routines[{g.routines[r], r}].push_back(g.name);
        for (const auto& [key, users] : routines) {
            std::string who;
            if (users.size() > 1 && users.size() == gauges->size())
                who = "every gauge";
            else
                for (const auto& u : users) who += (who.empty() ? "" : " / ") + u;
            add(key.first, std::string(routineName(static_cast<Routine>(key.second))) + " routine of " + who);
        }
        for (const auto& g : *gauges) {
            // Elements of one kind are numbered when the gauge has more than one with a callback.
            std::map<std::string, int> ofKind, seen;
            for (const auto& e : g.elements)
                if (e.callback) ++ofKind[kindName(e)];
            for (const auto& e : g.elements) {
                if (!e.callback) continue;
                const std::string kind = kindName(e);
                const int n = ++seen[kind];
                add(e.callback, "callback of gauge " + possessive(g.name) + " " + kind +
                                    (ofKind[kind] > 1 ? " " + std::to_string(n) : ""));
            }
            auto areas = mouseAreas(g.name);
            if (!areas) continue;
            int area = 0;
            for (const auto& r : *areas) {
                if (r.kind != MouseKind::Child) continue;
                ++area;
                add(r.click, "click function of " + possessive(g.name) + " area " + std::to_string(area));
            }
        }
    }
    std::vector<ModuleFunction> out;
    for (auto& [address, name] : names) out.push_back({address, std::move(name)});
    return out;
}

}  // namespace gaugebench
