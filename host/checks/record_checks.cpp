// What the bench sees wrong in a module's records and resources (gaugebench/record_checks.h).
#include "gaugebench/record_checks.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "figures.h"

namespace gaugebench::checks {
namespace {


// One decimal is enough for the pixel distances in the messages: 3.14159 becomes "3.1". snprintf
// is given the buffer size, so a huge value is cut short rather than written past the 32 bytes.
std::string fixed1(double d)
{
    char b[32];
    std::snprintf(b, sizeof b, "%.1f", d);
    return b;
}

// The order is x, y, width, height, not two corners; the mouse box messages rely on that when they
// show a box as written beside its corner reading.
std::string box(int32_t x, int32_t y, int32_t w, int32_t h)
{
    return "(" + std::to_string(x) + ", " + std::to_string(y) + ", " + std::to_string(w) + ", " + std::to_string(h) + ")";
}

std::string pixels(PixelPoint p) { return "(" + std::to_string(p.x) + ", " + std::to_string(p.y) + ")"; }

// Accepts both slash kinds, since paths from debug information may use either: "a\b/c.cpp" gives
// "c.cpp". A path without a slash comes back whole, and one that ends in a slash gives an empty
// string.
std::string lastComponent(const std::string& path)
{
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

const char* kindWord(ElementKind k)
{
    switch (k) {
    case ElementKind::Needle: return "needle";
    case ElementKind::Icon: return "icon";
    case ElementKind::StaticImage: return "static image";
    default: return "element";
    }
}

// "0x1000, 0x1100, 0x1201–0x1202": ids, runs of consecutive ones as a range.
std::string idRanges(std::vector<uint32_t> ids)
{
    // The runs below are found by comparing neighbours, so the ids must be in ascending order. The
    // list is taken by value, so the caller's order is untouched.
    std::sort(ids.begin(), ids.end());
    std::string out;
    // i is the first id of a run and j its last. For 0x1100, 0x1201, 0x1202 the first pass writes
    // 0x1100 alone, the second starts at 0x1201, moves j on to 0x1202 and writes the pair as a
    // range. A repeated id is not a successor, so it starts a run of its own.
    for (size_t i = 0; i < ids.size();) {
        size_t j = i;
        while (j + 1 < ids.size() && ids[j + 1] == ids[j] + 1) ++j;
        out += (out.empty() ? "" : ", ") + hex(ids[i]) + (j > i ? "\u2013" + hex(ids[j]) : "");
        i = j + 1;
    }
    return out.empty() ? "none" : out;
}

// The resource script beside the record's source file, when there is exactly one there.
std::string resourceScript(const std::string& sourceFile)
{
    std::error_code ec;
    if (sourceFile.empty()) return "the module's .rc";
    // Any doubt ends in the general wording: no source file known, a folder that cannot be listed,
    // no script in it, or more than one.
    const std::filesystem::path folder = std::filesystem::path(sourceFile).parent_path();
    std::string found;
    int count = 0;
    // The error_code forms keep an unreadable or vanished folder from throwing, so a hint in a
    // message cannot stop the checks. Only the first match is kept, but counting goes on, because
    // a second script makes the name ambiguous. The extension is compared exactly, so ".RC" does
    // not count.
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().extension() == ".rc" && ++count == 1) found = it->path().filename().string();
    return count == 1 ? found : "the module's .rc";
}

// 64-bit fields keep x + w and y + h from overflowing when the sizes come from 32-bit values in a
// module.
struct Rect {
    int64_t x = 0, y = 0, w = 0, h = 0;
    // The left and top edges belong to the rectangle, the right and bottom ones do not: in a 10 x
    // 20 picture pixel (9, 19) is inside and (10, 19) is outside.
    bool holds(PixelPoint p) const { return p.x >= x && p.y >= y && p.x < x + w && p.y < y + h; }
};

// The gauge's element whose children hold `child`: the needle's dial.
const ElementView* parentOf(const GaugeView& g, uint32_t child)
{
    // The first element that lists the child wins. The result points into g.elements, so it is
    // valid only while that vector is unchanged; null means no element claims the child.
    for (const auto& e : g.elements)
        if (std::find(e.childAddresses.begin(), e.childAddresses.end(), child) != e.childAddresses.end()) return &e;
    return nullptr;
}

// A calibration point further than this from every mark of its dial is off the dial's marks:
// a point on its tick's outer end is within a pixel of it (the ticks of a drawn dial are
// drawn towards the whole pixel their point names).
constexpr double kOffMarkPixels = 2.0;
// The points of a needle judged against its dial's marks (each a scan of the dial all round):
// a table longer than any scale is the walker's to bound, not a reason for every command to
// take seconds at load.
constexpr int kMostPointsJudged = 64;

}  // namespace

// --- names ---------------------------------------------------------------------------------

RecordNames::RecordNames(const Module& m) : m_(m)
{
    // Without symbols variables_ stays empty, so variableAt finds nothing and the names fall back
    // to gauge parts and hex addresses.
    if (const ModuleSymbols* s = m.symbols()) {
        const std::vector<uint8_t> bytes = m.file().fileBytes();
        variables_ = dataSymbols(*s, bytes.data(), bytes.size());
    }
    // How far the module sits from the base it was linked for. Records hold loaded addresses and
    // symbols hold linked ones, so lookups subtract this. It is signed because the module may load
    // below its preferred base: loaded at 0x20000000 but linked for 0x10000000 gives 0x10000000,
    // the other way round gives the negative.
    delta_ = int64_t(m.imageBase()) - int64_t(m.preferredImageBase());
}

// Finds the variable whose bytes contain the address, so a record inside an array or a struct
// resolves to the variable around it. The pointer refers to variables_ and lives no longer than
// this object.
const DataSymbol* RecordNames::variableAt(uint32_t address) const
{
    const int64_t linked = int64_t(address) - delta_;
    // upper_bound gives the first variable that starts after the address, so the one before it is
    // the only candidate. This needs variables_ sorted by address.
    auto it = std::upper_bound(variables_.begin(), variables_.end(), linked,
                               [](int64_t a, const DataSymbol& s) { return a < int64_t(s.address); });
    if (it == variables_.begin()) return nullptr;
    --it;
    // A symbol of size 0 still covers its own first byte. A variable at 0x1000 of size 16 matches
    // up to 0x100F; 0x1010 is past its end and gives null.
    const int64_t end = int64_t(it->address) + std::max<uint32_t>(it->size, 1);
    return linked < end ? &*it : nullptr;
}

// Names an element by its place among its kind, so the name depends on the elements before it in
// g.elements. Static images are numbered separately: the first is "image", the second "image2". An
// address that is not in the gauge gives its hex value instead.
std::string RecordNames::part(const GaugeView& g, const ElementView& e) const
{
    std::vector<ElementKind> moving, still;
    std::string name;
    for (const auto& x : g.elements) {
        auto& list = x.kind == ElementKind::StaticImage ? still : moving;
        list.push_back(x.kind);
        if (x.address != e.address) continue;
        if (x.kind == ElementKind::StaticImage)
            name = still.size() == 1 ? "image" : "image" + std::to_string(still.size());
        else
            name = movingPartNames(moving).back();
        break;
    }
    return g.name + "." + (name.empty() ? hex(e.address) : name);
}

// The developer's variable name is preferred; the name by position is used only when no symbol
// covers the record.
std::string RecordNames::element(const GaugeView& g, const ElementView& e) const
{
    if (const DataSymbol* s = variableAt(e.address)) return s->describe();
    return part(g, e);
}

// child 0 means the parent box, and children count from 1, the same numbering that the loop in
// recordFindings keeps.
std::string RecordNames::mouseBox(const GaugeView& g, const MouseRectView& r, int child) const
{
    const std::string which = child == 0 ? "parent box" : "child box " + std::to_string(child);
    if (const DataSymbol* s = variableAt(r.address)) return s->describe() + ", " + which;
    return g.name + "'s mouse list, " + which;
}

std::string RecordNames::function(uint32_t address) const
{
    // Symbols know linked addresses, so delta_ comes off before the lookup. The fallback prints
    // the address as it was passed in, which is the loaded one.
    if (const ModuleSymbols* s = m_.symbols())
        if (const FunctionSymbol* f = s->functionAt(static_cast<uint32_t>(int64_t(address) - delta_))) {
            // The file index is checked against the table before use; an index out of range or a
            // line of 0 leaves out the "(file:line)" part and keeps the function name.
            const std::string file = f->fileIndex < s->files().size() ? lastComponent(s->files()[f->fileIndex]) : "";
            return f->name + (f->line != 0 && !file.empty() ? " (" + file + ":" + std::to_string(f->line) + ")" : "");
        }
    return hex(address);
}

// --- findings ------------------------------------------------------------------------------

std::string Finding::text() const
{
    return record + ": " + message + "; rule: " + rule;
}

// The source place travels in its own fields and is not repeated in the text, so a finding without
// a known variable passes on whatever file and line it holds.
Error Finding::error() const
{
    Error e = makeError(ErrorKind::Record, text());
    e.sourceFile = file;
    e.sourceLine = line;
    return e;
}

// --- the checks ----------------------------------------------------------------------------

std::vector<Finding> recordFindings(Module& m, const GaugeView& g, const RecordNames& names, bool openForMouse,
                                    std::map<std::string, int>* looked)
{
    std::vector<Finding> out;
    std::map<std::string, int> seen;
    // Appends one finding and takes its source place from the element's variable when there is
    // one. Pass null for e when the place is not an element's, and fill it in afterwards. The
    // returned pointer goes into out, so it must be used before the next add, which may move the
    // vector's contents.
    auto add = [&](const ElementView* e, std::string what, std::string check, std::string rule, std::string message,
                   Severity severity, bool failsValidate) {
        Finding f;
        f.severity = severity;
        f.failsValidate = failsValidate;
        f.gauge = g.name;
        f.check = std::move(check);
        f.rule = std::move(rule);
        f.record = std::move(what);
        f.message = std::move(message);
        if (e)
            if (const DataSymbol* s = names.variableAt(e->address)) {
                f.file = s->file;
                f.line = s->line;
            }
        out.push_back(std::move(f));
        return &out.back();
    };
    // Used to tell a bitmap that is absent from one that is present but cannot be drawn, because
    // the two need different repairs.
    const std::vector<uint32_t> ids = m.file().resourceIds(2);
    auto fileOf = [&](const ElementView& e) {
        const DataSymbol* s = names.variableAt(e.address);
        return s ? s->file : std::string();
    };

    // Pictures: every bitmap an element names is in the module and drawable.
    for (const auto& e : g.elements) {
        const std::string what = std::string(kindWord(e.kind)) + " " + names.element(g, e);
        if (e.kind == ElementKind::Icon) {
            ++seen["pictures"];
            // Handled apart and left early, since the range arithmetic below subtracts 1 from the
            // count. The bitmap is still requested so that its error can be added as a further
            // hint.
            if (e.iconCount == 0) {
                auto b = m.bitmap(e.resource);
                add(&e, what, "pictures", "icon without images",
                    "has no images (iconCount is 0)" + (b ? std::string() : " (" + errorText(b.error()) + ")") +
                        ": give it as many images as the callback's indices, each a bitmap of the .rc",
                    Severity::Error, true);
                continue;
            }
            // Each absent id is collected so one finding can list them all; of the undrawable
            // images only the first is described. One icon can yield both findings.
            std::vector<uint32_t> missing;
            std::string undrawable;
            // The count comes from the module, so the cap of 4096 keeps a nonsense value from
            // turning into billions of lookups.
            for (uint32_t i = 0; i < e.iconCount && i < 4096; ++i)
                if (auto b = m.bitmap(e.resource + i); !b) {
                    if (std::find(ids.begin(), ids.end(), e.resource + i) == ids.end()) missing.push_back(e.resource + i);
                    else if (undrawable.empty())
                        undrawable = "of " + std::to_string(e.iconCount) + " images: image " + std::to_string(i) + ": " +
                                     errorText(b.error());
                }
            // Last id of the range looked at: resource 0x1200 with 3 images ends at 0x1202. A
            // count of at least 1 is assured by the early exit above.
            const uint32_t last = e.resource + std::min<uint32_t>(e.iconCount, 4096) - 1;
            if (!missing.empty())
                add(&e, what, "pictures", "missing bitmap",
                    "its " + std::to_string(e.iconCount) + " images need resources " + hex(e.resource) +
                        (e.iconCount > 1 ? "\u2013" + hex(last) : "") + "; the module has " + idRanges(ids) + ": add " +
                        idRanges(missing) + " to " + resourceScript(fileOf(e)) + ", or set iconCount to the images there are",
                    Severity::Error, true);
            if (!undrawable.empty())
                add(&e, what, "pictures", "bitmap not drawable", undrawable, Severity::Error, true);
        } else if (e.resource != 0 || e.kind != ElementKind::StaticImage) {
            // A static image with resource 0 does not get here and is not counted as looked at;
            // the other kinds are checked even with resource 0.
            ++seen["pictures"];
            if (auto b = m.bitmap(e.resource); !b) {
                if (std::find(ids.begin(), ids.end(), e.resource) == ids.end())
                    add(&e, what, "pictures", "missing bitmap",
                        "its picture needs resource " + hex(e.resource) + "; the module has " + idRanges(ids) + ": add " +
                            hex(e.resource) + " to " + resourceScript(fileOf(e)) + ", or name one of those",
                        Severity::Error, true);
                else
                    add(&e, what, "pictures", "bitmap not drawable", errorText(b.error()), Severity::Error, true);
            }
        }
    }

    // Needle pivots: the host turns the picture about a pixel of its own.
    for (const auto& e : g.elements) {
        if (e.kind != ElementKind::Needle) continue;
        ++seen["needle pivots"];
        auto b = m.bitmap(e.resource);
        // A needle whose picture failed to load is passed over here, because the picture check has
        // already reported it.
        if (b && !Rect{0, 0, b->width, b->height}.holds(e.pivot))
            add(&e, "needle " + names.element(g, e), "needle pivots", "pivot outside the needle",
                "pivot " + pixels(e.pivot) + " lies outside its " + std::to_string(b->width) + " x " +
                    std::to_string(b->height) + " picture " + hex(e.resource) +
                    " (the pivot is a pixel of the needle picture, counted from its top left)",
                Severity::Warning, true);
    }

    // Calibration points: on the drawn dial, off the needle's position, on a mark of the dial.
    const auto size = m.gaugePixelSize(g.name);
    for (const auto& e : g.elements) {
        if (e.kind != ElementKind::Needle) continue;
        const ElementView* parent = parentOf(g, e.address);
        std::optional<Bitmap> dial;
        // The dial is loaded once per needle, not once per point. With no parent or no loadable
        // picture, dial stays empty and only the comparison with the marks is left out.
        if (parent)
            if (auto b = m.bitmap(parent->resource)) dial = std::move(*b);
        // A point is the developer's line in the table, when the debug file names it.
        const DataSymbol* table = names.variableAt(e.calibrationTable);
        // Counts from 1 for the message and also serves the limit on judged points: those past the
        // limit still get the cheaper tests, just not the scan for marks.
        int index = 0;
        for (const auto& c : e.calibration) {
            ++seen["calibration points"];
            ++index;
            const std::string what = table ? "needle " + names.element(g, e) + ", point " + std::to_string(index) +
                                                 " of its calibration table " + table->describe()
                                           : "needle " + names.element(g, e);
            const std::string point = "point " + pixels(c.point) + " (value " + num(c.value) + ")";
            // The branches run from the most basic problem to the finest, and a point gets at most
            // one finding. The size comes first because the bounds test needs it; when it is
            // unavailable, its error is reported for each point.
            if (!size) {
                add(&e, what, "calibration points", "calibration point off the dial", point + ": " + errorText(size.error()),
                    Severity::Warning, true);
            } else if (c.point == e.position) {
                add(&e, what, "calibration points", "calibration point on the needle's position",
                    point + " lies on the needle's position, so it gives no direction", Severity::Warning, true);
            } else if (c.point.x < 0 || c.point.y < 0 || c.point.x > size->x || c.point.y > size->y) {
                // The far edge still counts as on the dial: with a gauge 200 pixels wide, x = 200
                // passes and x = 201 is reported.
                add(&e, what, "calibration points", "calibration point off the dial",
                    point + " lies off the dial, outside the gauge's " + std::to_string(size->x) + " x " +
                        std::to_string(size->y) + " pixels",
                    Severity::Warning, true);
            } else if (dial && index <= kMostPointsJudged) {
                const NearestMark mark = nearestMark(*dial, e.position, c.point);
                // A dial without recognisable marks gives no ground for judgement. A distance of
                // exactly 2.0 passes and 2.1 is reported. This is the one finding raised with
                // failsValidate false, so it does not count against validation.
                if (mark.dialHasMarks && mark.distance > kOffMarkPixels)
                    add(&e, what, "calibration points", "calibration point off the dial's marks",
                        "the point for reading " + num(c.value) + ", " + pixels(c.point) + ", lies " + fixed1(mark.distance) +
                            " pixels from the nearest mark of its dial " + hex(parent->resource) + " (at " + pixels(mark.at) +
                            "): at that reading the needle points between the marks; put the point on the tick that "
                            "shows the reading, or give the point the reading its tick shows",
                        Severity::Warning, false);
            }
        }
    }

    // add has filled in the place of the needle's own variable, but a calibration point is edited
    // in its table. This pass puts the table's file and line there instead; without a symbol for
    // the table the needle's place stays. It relies on the record text starting with "needle " and
    // the element's name, so keep the two wordings in step.
    for (auto& f : out)
        if (f.check == "calibration points")
            for (const auto& e : g.elements)
                if (e.kind == ElementKind::Needle && f.record.find("needle " + names.element(g, e)) == 0)
                    if (const DataSymbol* table = names.variableAt(e.calibrationTable)) {
                        f.file = table->file;
                        f.line = table->line;
                    }

    // Mouse boxes: inside the gauge, with an area. A box past the gauge that fits read as
    // corners (x1, y1, x2, y2) says so.
    std::vector<MouseRectView> areas = g.mouseRects;
    // A gauge without a mouse list in its records may still have areas once it is open, so it is
    // opened for them only if the caller allows that. If opening or reading fails, the mouse check
    // is skipped without a finding.
    bool haveAreas = g.mouseList != 0;
    if (!haveAreas && openForMouse) {
        auto opened = m.open(g.name);
        if (opened) {
            if (auto a = m.mouseAreas(g.name)) {
                // Copied out before the gauge is closed, so the checks below do not depend on it
                // staying open.
                areas = *a;
                haveAreas = true;
            }
            (void)m.close(g.name);
        }
    }
    if (haveAreas && size) {
        // 64-bit sizes go with the widened sums below, so x + width cannot wrap round and appear
        // to fit.
        const int64_t W = size->x, H = size->y;
        int child = 0;
        for (const auto& r : areas) {
            if (r.kind != MouseKind::Parent && r.kind != MouseKind::Child) continue;
            const bool parent = r.kind == MouseKind::Parent;
            // Counted before any test can skip the box, so the number in a message matches the
            // box's place among the children of the list.
            if (!parent) ++child;
            ++seen["mouse boxes"];
            const frame::MouseBox& b = r.box;
            // This must come before the area test, which would otherwise report the allowed
            // all-zero parent box.
            if (parent && b.x == 0 && b.y == 0 && b.width == 0 && b.height == 0) continue;  // the whole gauge
            // True when the last two numbers also make sense as a far corner inside the gauge. In
            // a 200 x 200 gauge, (150, 150, 190, 190) reaches 340 and so is past the edge, but as
            // corners it fits and is suggested as (150, 150, 40, 40). It matters only for a box
            // that reaches past the gauge.
            const bool corners = b.width > b.x && b.height > b.y && b.width <= W && b.height <= H;
            const std::string what = std::string(parent ? "parent" : "child") + " box " + box(b.x, b.y, b.width, b.height);
            std::string message;
            std::string rule = "mouse box past the gauge";
            if (b.width <= 0 || b.height <= 0) {
                message = what + " has no area (width and height must be above 0)";
                rule = "mouse box without area";
            } else if (b.x < 0 || b.y < 0 || int64_t(b.x) + b.width > W || int64_t(b.y) + b.height > H) {
                message = what + " reaches past the gauge's " + std::to_string(W) + " x " + std::to_string(H) + " pixels";
                if (corners) {
                    message += "; it reads like corners: as x, y, width, height it would be " +
                               box(b.x, b.y, b.width - b.x, b.height - b.y) + "; as written it takes clicks outside the area meant";
                    rule = "mouse box written as corners";
                }
            }
            if (message.empty()) continue;
            Finding* f = add(nullptr, "mouse " + names.mouseBox(g, r, parent ? 0 : child), "mouse boxes", rule, message,
                             Severity::Warning, true);
            // No element was passed to add, so the source place comes from the mouse record's own
            // variable. f is still valid because nothing has been added since.
            if (const DataSymbol* s = names.variableAt(r.address)) {
                f->file = s->file;
                f->line = s->line;
            }
        }
    }
    // Added to the caller's totals rather than assigned, so one map can gather the counts over
    // several gauges.
    if (looked)
        for (const auto& [k, v] : seen) (*looked)[k] += v;
    return out;
}

// Checks every gauge without opening any, so mouse areas that exist only in an open gauge are not
// looked at here.
std::vector<Finding> recordFindings(Module& m)
{
    std::vector<Finding> out;
    auto gauges = m.gauges();
    if (!gauges) return out;   // the command's own use of the records says what is wrong
    // Built once for all gauges, because the constructor reads the whole module file and its data
    // symbols.
    const RecordNames names(m);
    for (const auto& g : *gauges) {
        auto f = recordFindings(m, g, names, false);
        out.insert(out.end(), f.begin(), f.end());
    }
    return out;
}

}  // namespace gaugebench::checks
