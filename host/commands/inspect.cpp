// gaugebench inspect FILE: the module's image, exports, records, resources, and the
// instruction counts of a sample call of each callback.
#include <cinttypes>
#include <cmath>
#include <map>
#include <cstdio>
#include <iostream>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "gaugebench/input_file.h"
#include "gaugebench/needle.h"
#include "gaugebench/text.h"
#include "shared.h"
#include "gaugebench/record_checks.h"


namespace gaugebench::commands {
namespace {

// Prints what a module file holds, as text or as one JSON document. The command callback reads the
// file twice: as a PeFile, which must succeed, and as a Module, which may be refused and is then
// passed on as null with the reason. inspect and inspectJson walk the file and its records in the
// same order and share the helpers for names, kinds and dials. Without a Module both go straight
// to the resources and return; with one they read the linkage and import table, call the entry
// point, then go through the gauges and run element callbacks.
std::string hx(uint64_t v)
{
    // Room for the widest value: "0x", sixteen digits and the terminator take 19 bytes.
    char b[24];
    std::snprintf(b, sizeof b, "0x%" PRIx64, v);
    return b;
}

std::string pt(PixelPoint p) { return "(" + std::to_string(p.x) + ", " + std::to_string(p.y) + ")"; }

std::string num(double d)
{
    // Seventeen significant digits let a double be read back exactly, at the price of longer text:
    // 0.1 prints as 0.10000000000000001. The longest result, with sign and a three-digit exponent,
    // is 24 characters.
    char b[40];
    std::snprintf(b, sizeof b, "%.17g", d);
    return b;
}

const char* kindName(ElementKind k)
{
    switch (k) {
    case ElementKind::StaticImage: return "static image";
    case ElementKind::Needle: return "needle";
    case ElementKind::Icon: return "icon";
    }
    // Reached when the value matches no case above, so an odd kind still prints something.
    return "?";
}

const char* mouseKind(MouseKind k)
{
    switch (k) {
    case MouseKind::EndOfList: return "end of list";
    case MouseKind::Parent: return "parent";
    case MouseKind::Child: return "child";
    case MouseKind::EndOfParent: return "end of parent";
    }
    return "?";
}

// The name each moving element reads under (`knots.needle`), by element address.
std::map<uint32_t, std::string> partNamesOf(const GaugeView& g)
{
    // Two parallel lists: static images are left out of both, so the name made for kinds[i]
    // belongs to addresses[i]. Push to both or to neither.
    std::vector<ElementKind> kinds;
    std::vector<uint32_t> addresses;
    for (const auto& e : g.elements)
        if (e.kind != ElementKind::StaticImage) {
            kinds.push_back(e.kind);
            addresses.push_back(e.address);
        }
    const auto names = movingPartNames(kinds);
    std::map<uint32_t, std::string> out;
    // emplace keeps the first name if an address turns up twice. The loop runs over the names, so
    // it relies on there being no more names than addresses.
    for (size_t i = 0; i < names.size(); ++i)
        out.emplace(addresses[i], names[i]);
    return out;
}

// "NeedleValue (oiltemp.cpp:40) at 0x10001000" from the debug file, else the address.
std::string callbackName(const checks::RecordNames& names, uint32_t address)
{
    // Where the debug file has no name for the address, the lookup gives the bare address as text.
    // Comparing with hx detects that and avoids "0x10001000 at 0x10001000"; it works only while
    // both write addresses in the same form.
    const std::string named = names.function(address);
    return named == hx(address) ? named : named + " at " + hx(address);
}

// The bitmap a needle turns over (its parent's), when the module has it.
std::optional<Bitmap> dialOf(const Module& m, const GaugeView& g, const ElementView& needle)
{
    // Looks for an element that lists the needle among its children. A parent whose bitmap can't
    // be read is passed over and the search goes on, so the result is empty both for a needle
    // without a parent and for one whose parents have no readable bitmap.
    for (const auto& e : g.elements)
        if (std::find(e.childAddresses.begin(), e.childAddresses.end(), needle.address) != e.childAddresses.end())
            if (auto b = m.bitmap(e.resource)) return std::move(*b);
    return std::nullopt;
}

// ", on a mark of the dial" or ", 12.9 px from the nearest mark of the dial", or nothing for a
// dial with no marks to judge by.
std::string markText(const std::optional<Bitmap>& dial, const ElementView& needle, PixelPoint point)
{
    // Empty text lets the caller append the result to its line without a test.
    if (!dial) return "";
    const auto mark = checks::nearestMark(*dial, needle.position, point);
    if (!mark.dialHasMarks) return "";
    char b[96];
    // Below 0.05 the other format would round to "0.0 px", so those distances read as on the mark:
    // 0.04 is on a mark, 0.06 prints as 0.1 px.
    if (mark.distance < 0.05) std::snprintf(b, sizeof b, ", on a mark of the dial");
    else std::snprintf(b, sizeof b, ", %.1f px from the nearest mark of the dial", mark.distance);
    return b;
}

// What the file says it imports, delay-loads and keeps per thread: any module's, listed
// whether or not the bench would run it. Addresses at `base`.
// `bound`: the module's imports as the loader bound them (none for a module it did not load).
void printImports(const PeFile& pe, uint32_t base, const std::vector<BoundImport>& bound = {})
{
    // What the loader made of one import: the bench's function, a trap, or a DLL's export.
    auto boundAs = [&](const std::string& dll, const std::string& function) -> std::string {
        // The first entry's image stands for the module itself, and entries of other images are
        // skipped, so the same import made by another image can't answer for this one. front() is
        // reached only inside the loop, hence never on an empty list. A trap is tested before the
        // other outcomes.
        for (const BoundImport& b : bound)
            if (b.dll == dll && b.function == function && b.image == bound.front().image)
                return b.trap ? "  trap (the bench does not provide it)" : b.provided ? "  provided" : "  from " + printable(b.from);
        // No match, or an empty list for a module that was not loaded, adds nothing to the line.
        return "";
    };
    // One routine serves both tables; the delayed flag of each DLL decides whether a module handle
    // is shown and whether bindings are looked up.
    auto listDlls = [&](const std::vector<ImportedDll>& dlls, const char* title) {
        std::printf("%s%s\n", title, dlls.empty() ? ": none" : "");
        for (const auto& d : dlls) {
            // The file gives offsets from the image start (RVAs); adding base turns them into the
            // addresses that the rest of the listing uses.
            std::printf("  %s: %zu function(s), address table %s", printable(d.dll).c_str(), d.functions.size(),
                        hx(base + d.addressTableRva).c_str());
            // A zero RVA means there is no handle slot; without this test the image base itself
            // would be printed as one.
            if (d.delayed && d.moduleHandleRva) std::printf(", module handle at %s", hx(base + d.moduleHandleRva).c_str());
            std::printf("\n");
            for (const auto& f : d.functions) {
                // Delay-loaded functions get no binding text. For the others the match is on the
                // text of describe(), which has to equal the function text held in the bound list,
                // for imports by name and by ordinal alike.
                const std::string as = d.delayed ? "" : boundAs(d.dll, f.describe());
                if (f.byOrdinal)
                    std::printf("    %-28s by ordinal   slot %s%s\n", f.describe().c_str(), hx(base + f.slotRva).c_str(), as.c_str());
                else
                    std::printf("    %-28s hint %-6u  slot %s%s\n", printable(f.name).c_str(), f.hint, hx(base + f.slotRva).c_str(),
                                as.c_str());
            }
        }
    };
    listDlls(pe.imports(), "imports");
    listDlls(pe.delayImports(), "delay imports");
    // The addresses in this directory are printed as PeFile gives them, with no base added, unlike
    // the import slots above.
    if (const auto& tls = pe.tls()) {
        std::printf("TLS directory: template data %s-%s, zero fill %u, index at %s, callback list at %s\n",
                    hx(tls->templateStart).c_str(), hx(tls->templateEnd).c_str(), tls->zeroFillSize,
                    hx(tls->indexAddress).c_str(), hx(tls->callbackList).c_str());
        for (uint32_t c : tls->callbacks) std::printf("  callback %s\n", hx(c).c_str());
    } else {
        std::printf("TLS directory: none\n");
    }
}

void printResources(const PeFile& pe)
{
    std::printf("\nbitmaps\n");
    // Type 2 is the bitmap type of Windows resources. A bitmap that can't be decoded prints its
    // error in place of its size, and the listing goes on to the next one.
    for (uint32_t id : pe.resourceIds(2)) {
        auto b = pe.bitmap(id);
        if (!b) std::printf("  %s: %s\n", hx(id).c_str(), printable(errorText(b.error())).c_str());
        else std::printf("  %s: %d x %d, %u bits\n", hx(id).c_str(), b->width, b->height, b->bitsPerPixel);
    }
    // A missing or unreadable version resource is reported as a line of output; it does not fail
    // the command.
    auto v = pe.versionInfo();
    if (v) {
        std::printf("version %u.%u.%u.%u (product %u.%u.%u.%u), os %s, type %u\n", v->fileVersion[0], v->fileVersion[1],
                    v->fileVersion[2], v->fileVersion[3], v->productVersion[0], v->productVersion[1],
                    v->productVersion[2], v->productVersion[3], hx(v->fileOs).c_str(), v->fileType);
        for (const auto& [k, val] : v->strings) std::printf("  %s: %s\n", printable(k).c_str(), printable(val).c_str());
    } else {
        std::printf("version resource: %s\n", printable(errorText(v.error())).c_str());
    }
}

// `m` is null for a module the bench does not run (`why`): its file is shown, its records and
// sample calls are not.
void inspect(const PeFile& pe, Module* mod, const std::string& why, const std::string& file)
{
    // A loaded module may sit at another address than the file prefers, so addresses below are
    // worked out from where it really is. Without a module the preferred base is the only one
    // there is.
    const uint32_t base = mod ? mod->imageBase() : pe.imageBase();
    std::printf("module %s\n", printable(file).c_str());
    std::printf("  export name     %s\n", printable(pe.exportName()).c_str());
    std::printf("  image base      %s (preferred %s), %s bytes\n", hx(base).c_str(),
                hx(pe.imageBase()).c_str(), hx(pe.sizeOfImage()).c_str());
    // An entry point RVA of zero means none, and is tested before base is added, since the sum
    // would look like a real address.
    std::printf("  entry point     %s\n", pe.entryPointRva() ? hx(base + pe.entryPointRva()).c_str() : "none");
    std::printf("  relocations     %zu\n", pe.relocations().size());
    std::printf("sections\n");
    for (const auto& s : pe.sections())
        std::printf("  %-8s rva %-8s size %-8s %s%s\n", printable(s.name).c_str(), hx(s.virtualAddress).c_str(),
                    hx(s.virtualSize).c_str(), s.executable() ? "code " : "", s.writable() ? "writable" : "");
    std::printf("exports\n");
    for (const auto& e : pe.exports()) {
        if (e.forwarded)
            std::printf("  @%-3u %-12s forwarded to %s\n", e.ordinal, printable(e.name).c_str(), printable(e.forwarder).c_str());
        else
            std::printf("  @%-3u %-12s %s\n", e.ordinal, printable(e.name).c_str(), hx(base + e.rva).c_str());
    }
    // With no module the bound list is empty, and the imports are listed without saying what each
    // was bound to.
    printImports(pe, base, mod ? mod->boundImports() : std::vector<BoundImport>{});
    if (mod)
        for (const LoadedDll& dll : mod->loadedDlls())
            std::printf("DLL %s %s from %s at %s\n", printable(dll.name).c_str(), dll.delayed ? "delay-loaded" : "loaded",
                        printable(dll.path.string()).c_str(), hx(dll.base).c_str());
    // Everything after this block dereferences the module, so this return has to stay ahead of it.
    // The resources come from the file alone and can still be shown.
    if (!mod) {
        std::printf("records and sample calls: not read, the bench does not run this module: %s\n", printable(why).c_str());
        printResources(pe);
        return;
    }
    Module& m = *mod;
    const checks::RecordNames names(m);

    auto link = m.linkage();
    // The lines after each such test use the result directly, so they rely on fail not returning.
    // Lines printed before a failure stay in the output.
    if (!link) fail("inspect", prefixed(file, link.error()));
    std::printf("Linkage at %s: module id %s, init %s, deinit %s, %zu gauge(s)\n", hx(link->address).c_str(),
                hx(link->moduleId).c_str(), hx(link->initRoutine).c_str(), hx(link->deinitRoutine).c_str(),
                link->gaugeHeaders.size());
    auto imports = m.importTable();
    if (!imports) fail("inspect", prefixed(file, imports.error()));
    std::printf("ImportTable\n");
    for (const auto& e : *imports)
        std::printf("  id %-4s pointer %s%s\n", hx(e.identifier).c_str(), hx(e.pointer).c_str(),
                    e.identifier == frame::PanelServicesEntry ? "  (panel services)" : "");

    // The reason is 2 in the call and again in the printed text; change both together. r stays in
    // scope in the else branch, which is where its error is read.
    if (auto r = m.callEntryPoint(2); r)
        std::printf("entry point, reason 2: returns %u, %" PRIu64 " instructions\n", r->eax, r->instructions);
    else
        fail("inspect", prefixed(file, r.error()));

    auto gauges = m.gauges();
    if (!gauges) fail("inspect", prefixed(file, gauges.error()));
    for (const auto& g : *gauges) {
        std::printf("\ngauge \"%s\" at %s: version %u, default size %u\n", printable(g.name).c_str(), hx(g.address).c_str(),
                    g.version, g.defaultSize);
        std::printf("  routines");
        // Relies on the Routine values running from 0 to kRoutineCount - 1 in the order in which
        // g.routines holds them.
        for (int i = 0; i < kRoutineCount; ++i)
            std::printf(" %s=%s", routineName(static_cast<Routine>(i)), hx(g.routines[i]).c_str());
        std::printf("\n  element list %s: %zu root(s)\n", hx(g.elementList).c_str(), g.elementListEntries.size());
        // Built once for each gauge, because the names depend on all of its moving elements
        // together; static images are not in the map and print no "reads as" line.
        const auto parts = partNamesOf(g);
        for (const auto& e : g.elements) {
            const DataSymbol* defined = names.variableAt(e.address);
            std::printf("  element %s: %s, resource %s, position %s, pivot %s, flags %s, %u bytes%s\n",
                        hx(e.address).c_str(), kindName(e.kind), hx(e.resource).c_str(), pt(e.position).c_str(),
                        pt(e.pivot).c_str(), hx(e.imageFlags).c_str(), e.length,
                        e.hostStretchesZero() ? "" : "  (host stretches not zero)");
            if (defined) std::printf("    defined as %s\n", printable(defined->describe()).c_str());
            // Actions 1 and 2 have names; another value prints "?" so that the key is still seen.
            for (const auto& f : e.failureList)
                std::printf("    failure key %u: %s\n", f.key, f.action == 1 ? "freeze" : f.action == 2 ? "zero" : "?");
            if (auto part = parts.find(e.address); part != parts.end())
                std::printf("    reads as %s.%s\n", g.name.c_str(), part->second.c_str());
            if (e.source)
                std::printf("    source token %u, callback %s\n", e.source->token, callbackName(names, e.callback).c_str());
            if (e.kind == ElementKind::Needle) {
                std::printf("    rate limit %d, %u calibration point(s)\n", e.rateLimit, e.calibrationCount);
                // The scale takes its angles about the needle's position. directions[i] is used as
                // the angle of calibration[i], so points must not be skipped or reordered between
                // here and the loop.
                NeedleScale scale = NeedleScale::fromPoints(e.position, e.calibration);
                // Fetched before the loop so that the bitmap is decoded once for the needle, not
                // once for each calibration point.
                const auto dial = dialOf(m, g, e);
                for (size_t i = 0; i < e.calibration.size(); ++i)
                    std::printf("      %s value %s at %.2f deg%s\n", pt(e.calibration[i].point).c_str(),
                                num(e.calibration[i].value).c_str(), scale.directions[i],
                                markText(dial, e, e.calibration[i].point).c_str());
                std::printf("      sweep %.2f deg clockwise\n", scale.totalSweep);
            }
            if (e.kind == ElementKind::Icon)
                std::printf("    %u image(s), mode word %u\n", e.iconCount, e.modeWord);
            // Runs module code, so both a source and a nonzero callback address are needed. An
            // error in the call ends the whole command, and later elements and gauges are not
            // shown.
            if (e.source && e.callback) {
                auto r = m.callElementCallback(e);
                if (!r) fail("inspect", prefixed(file, r.error()));
                std::printf("    sample callback (source 0): %s, %" PRIu64 " instructions, %zu service call(s)\n",
                            num(r->st0).c_str(), r->instructions, r->serviceCalls);
            }
        }
        // The click text and the function name both hang on r.click; a rectangle without a click
        // routine ends after its help id.
        for (const auto& r : g.mouseRects)
            std::printf("  mouse %s: box (%d, %d, %d, %d) cursor %d help %s%s%s\n", mouseKind(r.kind), r.box.x, r.box.y,
                        r.box.width, r.box.height, r.cursor, hx(r.helpId).c_str(), r.click ? " click " : "",
                        r.click ? callbackName(names, r.click).c_str() : "");
        // Findings of both severities are printed, but only warnings are added to the shared
        // warning count. inspectJson does the same, so the count does not depend on the output
        // form.
        for (const auto& f : checks::recordFindings(m, g, names, false)) {
            std::printf("  %s: %s\n", f.severity == checks::Severity::Error ? "error" : "warning", printable(f.text()).c_str());
            if (f.severity == checks::Severity::Warning) countWarnings(1);
        }
    }

    printResources(pe);
}

// The same facts as one JSON document; addresses and sizes as numbers.
using json = nlohmann::ordered_json;

// The base is added here as in the text listing, so slots and tables come out as addresses, not
// RVAs.
json importsJson(const std::vector<ImportedDll>& dlls, uint32_t base)
{
    json out = json::array();
    for (const auto& d : dlls) {
        json functions = json::array();
        for (const auto& f : d.functions) {
            // An import has either an ordinal or a name with its hint, never both, so a reader can
            // tell the two apart by which key is there.
            json fn = f.byOrdinal ? json{{"ordinal", f.ordinal}} : json{{"name", f.name}, {"hint", f.hint}};
            fn["slot"] = base + f.slotRva;
            functions.push_back(std::move(fn));
        }
        json dll = {{"dll", d.dll}, {"address_table", base + d.addressTableRva}};
        // The key appears only for delay-loaded DLLs; null then says that the DLL has no handle
        // slot.
        if (d.delayed) dll["module_handle"] = d.moduleHandleRva ? json(base + d.moduleHandleRva) : json(nullptr);
        dll["functions"] = std::move(functions);
        out.push_back(std::move(dll));
    }
    return out;
}

void resourcesJson(const PeFile& pe, json& doc)
{
    // This reference points into doc. ordered_json keeps its members in a vector, so adding
    // another key to doc may move them; the loop has to finish before "version" is added.
    json& bitmaps = doc["bitmaps"] = json::array();
    for (uint32_t id : pe.resourceIds(2)) {
        auto b = pe.bitmap(id);
        // An undecodable bitmap keeps its id and carries "error" where the others carry width,
        // height and bits.
        if (!b)
            bitmaps.push_back({{"id", id}, {"error", errorText(b.error())}});
        else
            bitmaps.push_back({{"id", id}, {"width", b->width}, {"height", b->height}, {"bits", b->bitsPerPixel}});
    }
    if (auto v = pe.versionInfo()) {
        json strings;
        for (const auto& [k, val] : v->strings)
            strings[k] = val;
        auto four = [](const auto& a) { return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." +
                                               std::to_string(a[2]) + "." + std::to_string(a[3]); };
        doc["version"] = {{"file", four(v->fileVersion)},
                          {"product", four(v->productVersion)},
                          {"os", v->fileOs},
                          {"type", v->fileType},
                          {"strings", std::move(strings)}};
    } else {
        doc["version"] = {{"error", errorText(v.error())}};
    }
}

// Names and strings taken from a module need not be valid UTF-8, on which dump throws by default.
// The replace handler puts the replacement character there, so the document still gets written.
void print(const json& doc) { std::cout << doc.dump(2, ' ', false, json::error_handler_t::replace) << std::endl; }

void inspectJson(const PeFile& pe, Module* mod, const std::string& why, const std::string& file)
{
    // Replaces the test after each module call. The callers dereference the result on the next
    // line, so this too relies on fail not returning.
    auto orFail = [&](const auto& r) {
        if (!r) fail("inspect", prefixed(file, r.error()));
    };
    auto point = [](PixelPoint p) { return json{{"x", p.x}, {"y", p.y}}; };
    const uint32_t base = mod ? mod->imageBase() : pe.imageBase();
    // Filled step by step and printed only at the end of a path, so a failure halfway leaves no
    // partial document on standard output, where the text form has already printed its first
    // lines.
    json doc;
    doc["module"] = file;
    doc["export_name"] = std::string(pe.exportName());
    doc["image_base"] = base;
    doc["preferred_image_base"] = pe.imageBase();
    doc["size_of_image"] = pe.sizeOfImage();
    doc["entry_point"] = pe.entryPointRva() ? json(base + pe.entryPointRva()) : json(nullptr);
    doc["relocations"] = pe.relocations().size();
    // Use this reference only until the next key is added to doc, which may move the members; the
    // same goes for exports, table and gaugeList below.
    json& sections = doc["sections"] = json::array();
    for (const auto& s : pe.sections())
        sections.push_back({{"name", s.name},
                            {"rva", s.virtualAddress},
                            {"size", s.virtualSize},
                            {"code", s.executable()},
                            {"writable", s.writable()}});
    json& exports = doc["exports"] = json::array();
    for (const auto& e : pe.exports()) {
        if (e.forwarded)
            exports.push_back({{"ordinal", e.ordinal}, {"name", e.name}, {"forwarded_to", e.forwarder}});
        else
            exports.push_back({{"ordinal", e.ordinal}, {"name", e.name}, {"address", base + e.rva}});
    }
    doc["imports"] = importsJson(pe.imports(), base);
    doc["delay_imports"] = importsJson(pe.delayImports(), base);
    // "tls" is present either way and null when the file has no such directory. A zero callback
    // list becomes null too, where the text form prints 0x0.
    if (const auto& tls = pe.tls())
        doc["tls"] = {{"template_start", tls->templateStart},
                      {"template_end", tls->templateEnd},
                      {"zero_fill", tls->zeroFillSize},
                      {"index_address", tls->indexAddress},
                      {"callback_list", tls->callbackList ? json(tls->callbackList) : json(nullptr)},
                      {"callbacks", tls->callbacks}};
    else
        doc["tls"] = nullptr;
    // "not_run" is set on this path only, so its presence tells a reader that the linkage, import
    // table and gauges are absent because the module was not run.
    if (!mod) {
        doc["not_run"] = why;  // records and sample calls are not read
        resourcesJson(pe, doc);
        print(doc);
        return;
    }
    Module& m = *mod;
    const checks::RecordNames names(m);
    // The return type is spelled out because one path returns null and the other a braced object.
    // Null means that no variable is known at the address.
    auto definedAt = [&](uint32_t address) -> json {
        const DataSymbol* s = names.variableAt(address);
        if (!s) return nullptr;
        return {{"name", s->name}, {"file", s->file}, {"line", s->line}};
    };
    // Uses the same comparison as callbackName, but gives null for an unnamed function, as the
    // address has a key of its own.
    auto functionName = [&](uint32_t address) -> json {
        const std::string named = names.function(address);
        return named == hx(address) ? json(nullptr) : json(named);
    };

    auto link = m.linkage();
    orFail(link);
    doc["linkage"] = {{"address", link->address},
                      {"module_id", link->moduleId},
                      {"init", link->initRoutine},
                      {"deinit", link->deinitRoutine},
                      {"gauges", link->gaugeHeaders.size()}};
    auto imports = m.importTable();
    orFail(imports);
    json& table = doc["import_table"] = json::array();
    for (const auto& e : *imports)
        table.push_back({{"id", e.identifier}, {"pointer", e.pointer}, {"panel_services", e.identifier == frame::PanelServicesEntry}});
    // The reason passed here is repeated by hand in the object below; keep the two equal.
    auto entry = m.callEntryPoint(2);
    orFail(entry);
    doc["entry_point_call"] = {{"reason", 2}, {"returns", entry->eax}, {"instructions", entry->instructions}};

    auto gauges = m.gauges();
    orFail(gauges);
    // Stays valid through the loop because nothing in it adds a key to doc; "bitmaps" and
    // "version" come after the last use.
    json& gaugeList = doc["gauges"] = json::array();
    for (const auto& g : *gauges) {
        json gauge = {{"name", g.name}, {"address", g.address}, {"version", g.version}, {"default_size", g.defaultSize}};
        json routines;
        // The keys are the routine names and the values raw addresses, so a routine address of
        // zero shows as 0, not null.
        for (int i = 0; i < kRoutineCount; ++i)
            routines[routineName(static_cast<Routine>(i))] = g.routines[i];
        gauge["routines"] = std::move(routines);
        gauge["element_list"] = {{"address", g.elementList}, {"roots", g.elementListEntries.size()}};
        json elements = json::array();
        const auto parts = partNamesOf(g);
        for (const auto& e : g.elements) {
            json el = {{"address", e.address},
                       {"kind", kindName(e.kind)},
                       {"resource", e.resource},
                       {"position", point(e.position)},
                       {"pivot", point(e.pivot)},
                       {"flags", e.imageFlags},
                       {"bytes", e.length},
                       {"host_stretches_zero", e.hostStretchesZero()}};
            json failures = json::array();
            for (const auto& f : e.failureList)
                failures.push_back({{"key", f.key}, {"action", f.action == 1 ? "freeze" : f.action == 2 ? "zero" : "?"}});
            el["failures"] = std::move(failures);
            // The callback address is given whenever there is a source, even if it is zero;
            // "sample_callback" further down needs both to be set.
            el["source"] = e.source ? json{{"token", e.source->token}, {"callback", e.callback},
                                           {"callback_function", functionName(e.callback)}}
                                     : json(nullptr);
            el["defined"] = definedAt(e.address);
            if (auto part = parts.find(e.address); part != parts.end())
                el["part"] = g.name + "." + part->second;
            if (e.kind == ElementKind::Needle) {
                NeedleScale scale = NeedleScale::fromPoints(e.position, e.calibration);
                json points = json::array();
                const auto dial = dialOf(m, g, e);
                for (size_t i = 0; i < e.calibration.size(); ++i) {
                    // Null stands for no dial bitmap or a dial without marks, which differs from
                    // 0, a point right on a mark. The distance is given unrounded, without the
                    // 0.05 limit that markText applies.
                    json distance = nullptr;
                    if (dial)
                        if (auto mark = checks::nearestMark(*dial, e.position, e.calibration[i].point); mark.dialHasMarks)
                            distance = mark.distance;
                    points.push_back({{"point", point(e.calibration[i].point)},
                                      {"value", e.calibration[i].value},
                                      {"degrees", scale.directions[i]},
                                      {"mark_distance", distance}});
                }
                el["needle"] = {{"rate_limit", e.rateLimit},
                                {"calibration_points", e.calibrationCount},
                                {"calibration", std::move(points)},
                                {"sweep_degrees", scale.totalSweep}};
            }
            if (e.kind == ElementKind::Icon)
                el["icon"] = {{"images", e.iconCount}, {"mode_word", e.modeWord}};
            if (e.source && e.callback) {
                auto r = m.callElementCallback(e);
                orFail(r);
                el["sample_callback"] = {{"source", 0},
                                         {"returns", r->st0},
                                         {"instructions", r->instructions},
                                         {"service_calls", r->serviceCalls}};
            }
            elements.push_back(std::move(el));
        }
        gauge["elements"] = std::move(elements);
        json mouse = json::array();
        for (const auto& r : g.mouseRects)
            mouse.push_back({{"kind", mouseKind(r.kind)},
                             {"box", {r.box.x, r.box.y, r.box.width, r.box.height}},
                             {"cursor", r.cursor},
                             {"help_id", r.helpId},
                             {"click_function", r.click ? json(r.click) : json(nullptr)},
                             {"click_function_name", r.click ? functionName(r.click) : json(nullptr)}});
        gauge["mouse"] = std::move(mouse);
        json findings = json::array();
        // The warnings are counted here as well, so --json leaves the same count as the text form.
        for (const auto& f : checks::recordFindings(m, g, names, false)) {
            if (f.severity == checks::Severity::Warning) countWarnings(1);
            findings.push_back({{"severity", f.severity == checks::Severity::Error ? "error" : "warning"},
                                {"check", f.check},
                                {"rule", f.rule},
                                {"record", f.record},
                                {"file", f.file.empty() ? json(nullptr) : json(f.file)},
                                {"line", f.line ? json(f.line) : json(nullptr)},
                                {"message", f.message}});
        }
        gauge["findings"] = std::move(findings);
        gaugeList.push_back(std::move(gauge));
    }

    resourcesJson(pe, doc);
    print(doc);
}

}  // namespace

void addInspectCommand(CLI::App& app)
{
    // The parser writes into these after this function has returned, and the callback reads them
    // then. Shared ownership, with the callback holding copies of the pointers, keeps them alive
    // for as long as the command exists.
    auto file = std::make_shared<std::string>();
    auto asJson = std::make_shared<bool>(false);
    CLI::App* cmd = app.add_subcommand("inspect", "List a module's gauges, records, exports and resources");
    cmd->add_option("FILE", *file, "Module file (.gau)")->required();
    cmd->add_flag("--json", *asJson, "Print the same facts as one JSON document");
    addSymbolsOption(cmd);
    cmd->callback([file, asJson] {
        // The file first: any module that reads as one is shown, imports and all. Its records
        // and sample calls need the module as the bench runs it; a module it refuses for what
        // it imports is shown without them (exit 0), one refused for anything else fails after.
        if (auto ok = checkInputFile(*file, "module"); !ok) fail("inspect", errorText(ok.error()));
        // The module and the symbol files are all declared before check, and check comes before
        // anything is loaded.
        CommandFiles files;
        files.readsModule(*file);
        for (const auto& f : givenSymbols()) files.reads(f, "--symbols");
        files.readsGiven("");
        files.check("inspect");
        // Read separately from the Module below, so the file's own contents can be shown even if
        // the bench refuses to load it. A file that fails here shows nothing at all.
        auto pe = PeFile::load(*file);
        if (!pe) fail("inspect", *file + ": " + errorText(pe.error()));
        LoadOptions options;
        options.symbols = givenSymbols();
        options.dllPath = givenLoadPlaces().dllPath;
        options.moduleWrites = givenLoadPlaces().moduleWrites;
        options.heapCheck = givenLoadPlaces().heapCheck;
        auto mod = Module::load(*file, options);
        // Goes to standard error so that it can't end up inside the JSON document. Missing symbols
        // do not stop the command.
        if (mod && !(*mod)->symbolsNote().empty())
            std::cerr << "gaugebench inspect: warning: " << (*mod)->symbolsNote() << "; reports name addresses only" << std::endl;
        const std::string why = mod ? "" : errorText(mod.error());
        // Borrowed from mod, which has to outlive the calls below; null tells them that the module
        // was refused, and why then holds the reason.
        Module* m = mod ? mod->get() : nullptr;
        if (*asJson)
            inspectJson(*pe, m, why, *file);
        else
            inspect(*pe, m, why, *file);
        // Comes after the output, so even a refused module has been shown by now. With imports,
        // delay imports or a TLS directory in the file the command still ends well; a refused file
        // with none of these fails here with the reason.
        const bool importing = !pe->imports().empty() || !pe->delayImports().empty() || pe->tls();
        if (!mod && !importing) fail("inspect", *file + ": " + why);
    });
}

}  // namespace gaugebench::commands
