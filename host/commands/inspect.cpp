// gaugebench inspect FILE: the module's image, exports, records, resources, and the
// instruction counts of a sample call of each callback.
#include <cinttypes>
#include <cmath>
#include <cstdio>

#include "commands/command_line.h"
#include "gaugebench/needle.h"

namespace gaugebench::commands {
namespace {

std::string hx(uint64_t v)
{
    char b[24];
    std::snprintf(b, sizeof b, "0x%" PRIx64, v);
    return b;
}

std::string pt(PixelPoint p) { return "(" + std::to_string(p.x) + ", " + std::to_string(p.y) + ")"; }

std::string num(double d)
{
    char b[40];
    std::snprintf(b, sizeof b, "%.17g", d);
    return b;
}

const char* kindName(uint32_t k)
{
    switch (k) {
    case 0: return "static image";
    case 1: return "needle";
    case 4: return "icon";
    default: return "?";
    }
}

const char* mouseKind(uint32_t k)
{
    static const char* names[] = {"end of list", "parent", "child", "end of parent"};
    return k < 4 ? names[k] : "?";
}

int inspect(Module& m, const std::string& file)
{
    const PeFile& pe = m.file();
    std::printf("module %s\n", file.c_str());
    std::printf("  export name     %s\n", std::string(pe.exportName()).c_str());
    std::printf("  image base      %s (preferred %s), %s bytes\n", hx(m.imageBase()).c_str(),
                hx(m.preferredImageBase()).c_str(), hx(pe.sizeOfImage()).c_str());
    std::printf("  entry point     %s\n", pe.entryPointRva() ? hx(m.imageBase() + pe.entryPointRva()).c_str() : "none");
    std::printf("  relocations     %zu\n", pe.relocations().size());
    std::printf("sections\n");
    for (const auto& s : pe.sections())
        std::printf("  %-8s rva %-8s size %-8s %s%s\n", s.name.c_str(), hx(s.virtualAddress).c_str(),
                    hx(s.virtualSize).c_str(), s.executable() ? "code " : "", s.writable() ? "writable" : "");
    std::printf("exports\n");
    for (const auto& e : pe.exports())
        std::printf("  @%-3u %-12s %s\n", e.ordinal, e.name.c_str(), hx(m.imageBase() + e.rva).c_str());

    auto link = m.linkage();
    if (!link) return reportError(file, link.error());
    std::printf("Linkage at %s: module id %s, init %s, deinit %s, %zu gauge(s)\n", hx(link->address).c_str(),
                hx(link->moduleId).c_str(), hx(link->initRoutine).c_str(), hx(link->deinitRoutine).c_str(),
                link->gaugeHeaders.size());
    auto imports = m.importTable();
    if (!imports) return reportError(file, imports.error());
    std::printf("ImportTable\n");
    for (const auto& e : *imports)
        std::printf("  id %-4s pointer %s%s\n", hx(e.identifier).c_str(), hx(e.pointer).c_str(),
                    e.identifier == 0x0F ? "  (panel services)" : "");

    if (auto r = m.callEntryPoint(2); r)
        std::printf("entry point, reason 2: returns %u, %" PRIu64 " instructions\n", r->eax, r->instructions);
    else
        return reportError(file, r.error());

    auto gauges = m.gauges();
    if (!gauges) return reportError(file, gauges.error());
    for (const auto& g : *gauges) {
        std::printf("\ngauge \"%s\" at %s: version %u, default size %u\n", g.name.c_str(), hx(g.address).c_str(),
                    g.version, g.defaultSize);
        std::printf("  routines");
        for (int i = 0; i < kRoutineCount; ++i)
            std::printf(" %s=%s", routineName(static_cast<Routine>(i)), hx(g.routines[i]).c_str());
        std::printf("\n  element list %s: %zu root(s)\n", hx(g.elementList).c_str(), g.elementListEntries.size());
        for (const auto& e : g.elements) {
            std::printf("  element %s: %s, resource %s, position %s, pivot %s, flags %s, %u bytes%s\n",
                        hx(e.address).c_str(), kindName(e.kind), hx(e.resourceId).c_str(), pt(e.position).c_str(),
                        pt(e.pivot).c_str(), hx(e.imageFlags).c_str(), e.length,
                        e.hostStretchesZero() ? "" : "  (host stretches not zero)");
            for (const auto& f : e.failureList)
                std::printf("    failure key %u: %s\n", f.key, f.action == 1 ? "freeze" : f.action == 2 ? "zero" : "?");
            if (e.source)
                std::printf("    source token %u, callback %s\n", e.source->token, hx(e.callback).c_str());
            if (e.elementKind() == ElementKind::Needle) {
                std::printf("    rate limit %d, %u calibration point(s)\n", e.rateLimit, e.calibrationCount);
                NeedleScale scale = NeedleScale::fromPoints(e.position, e.calibration);
                for (size_t i = 0; i < e.calibration.size(); ++i)
                    std::printf("      %s value %s at %.2f deg\n", pt(e.calibration[i].point).c_str(),
                                num(e.calibration[i].value).c_str(), scale.directions[i]);
                std::printf("      sweep %.2f deg clockwise\n", scale.totalSweep);
            }
            if (e.elementKind() == ElementKind::Icon)
                std::printf("    %u image(s), mode word %u\n", e.iconCount, e.modeWord);
            if (e.source && e.callback) {
                auto r = m.callElementCallback(e);
                if (!r) return reportError(file, r.error());
                std::printf("    sample callback (source 0): %s, %" PRIu64 " instructions, %zu service call(s)\n",
                            num(r->st0).c_str(), r->instructions, r->serviceCalls);
            }
        }
        for (const auto& r : g.mouseRects)
            std::printf("  mouse %s: box (%d, %d, %d, %d) cursor %d help %s%s%s\n", mouseKind(r.kind), r.x, r.y, r.width,
                        r.height, r.cursor, hx(r.helpId).c_str(), r.clickFunction ? " click " : "",
                        r.clickFunction ? hx(r.clickFunction).c_str() : "");
    }

    std::printf("\nbitmaps\n");
    for (uint32_t id : pe.resourceIds(2)) {
        auto b = m.bitmap(id);
        if (!b) std::printf("  %s: %s\n", hx(id).c_str(), b.error().message.c_str());
        else std::printf("  %s: %d x %d, %u bits\n", hx(id).c_str(), b->width, b->height, b->bitsPerPixel);
    }
    auto v = m.versionInfo();
    if (v) {
        std::printf("version %u.%u.%u.%u (product %u.%u.%u.%u), os %s, type %u\n", v->fileVersion[0], v->fileVersion[1],
                    v->fileVersion[2], v->fileVersion[3], v->productVersion[0], v->productVersion[1],
                    v->productVersion[2], v->productVersion[3], hx(v->fileOs).c_str(), v->fileType);
        for (const auto& [k, val] : v->strings) std::printf("  %s: %s\n", k.c_str(), val.c_str());
    } else {
        std::printf("version resource: %s\n", v.error().message.c_str());
    }
    return 0;
}

}  // namespace

void addInspectCommand(CLI::App& app, Context& ctx)
{
    auto file = std::make_shared<std::string>();
    CLI::App* cmd = app.add_subcommand("inspect", "List a module's gauges, records, exports and resources");
    cmd->add_option("FILE", *file, "Module file (.gau)")->required();
    cmd->callback([file, &ctx] {
        auto mod = loadOrReport(*file, ctx);
        if (!mod) return;
        ctx.exitCode = inspect(*mod, *file);
    });
}

}  // namespace gaugebench::commands
