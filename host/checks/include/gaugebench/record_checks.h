#pragma once
// What the bench sees wrong in a module's records and resources without running a callback:
// pictures (a bitmap missing, an icon's images the .rc lacks), needle pivots, calibration
// points (off the gauge, on the needle's position, off the marks of the dial), mouse boxes
// (past the gauge, written as corners). `validate` shows them as its rows; every command that
// loads a module reports them at load: an error where the gauge cannot run, a warning where it
// still runs but not as its developer meant.
//
// Every finding names its record as the debug file does, by variable and the line of its
// definition ("gauge::warningLamp (oiltemp.cpp:80)"), and without one by gauge and part
// ("oiltemp.icon").

#include <gaugebench/module.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace gaugebench::checks {

// The names of a module's records, functions and parts, from its debug file when it has one.
class RecordNames {
public:
    explicit RecordNames(const Module& m);

    // The variable that holds a loaded address (rebasing undone), if the debug file names one.
    const DataSymbol* variableAt(uint32_t address) const;
    // "gauge::warningLamp (oiltemp.cpp:80)", or by gauge and part: "oiltemp.icon",
    // "oiltemp.image" (a static image), "oiltemp.image2".
    std::string element(const GaugeView& g, const ElementView& e) const;
    // The part's name alone, as panels and scenarios use it: "oiltemp.icon".
    std::string part(const GaugeView& g, const ElementView& e) const;
    // "gauge::gaugeMouse (oiltemp.cpp:197), child box 1", or "oiltemp's mouse list, child box 1".
    std::string mouseBox(const GaugeView& g, const MouseRectView& r, int child) const;
    // "LampIndex (oiltemp.cpp:94)", or the address.
    std::string function(uint32_t address) const;

private:
    const Module& m_;
    std::vector<DataSymbol> variables_;
    int64_t delta_ = 0;  // loaded base minus linked base
};

// How a finding weighs. At load, an error ends the command (the gauge cannot run), a warning
// is one line and the command goes on. In validate, `failsValidate` makes its row fail.
enum class Severity { Warning, Error };

struct Finding {
    Severity severity = Severity::Warning;
    bool failsValidate = false;
    std::string gauge;
    std::string check;   // the validate row it belongs to: "pictures", "calibration points", ...
    std::string rule;    // "missing bitmap", "calibration point off the dial's marks", ...
    std::string record;  // the record, named (RecordNames)
    std::string file;    // of the record's definition, as the compiler recorded it; "" without a debug file
    uint32_t line = 0;
    std::string message; // what is wrong and how to put it right, without the record's name

    // "icon gauge::warningLamp (oiltemp.cpp:80): its 2 images need ...; rule: missing bitmap"
    std::string text() const;
    // The finding as an Error (kind Record), its place in sourceFile and sourceLine.
    Error error() const;
};

// The rows of validate's record checks, in that order.
inline constexpr const char* kRecordChecks[] = {"pictures", "needle pivots", "calibration points", "mouse boxes"};

// Every finding of one gauge. `openForMouse`: a gauge whose header holds no mouse list is
// opened (its code runs) to see the list it registers; without it such a gauge's boxes are
// not looked at. `looked` counts, for each check, what was looked at (for validate's rows).
std::vector<Finding> recordFindings(Module& m, const GaugeView& g, const RecordNames& names, bool openForMouse,
                                    std::map<std::string, int>* looked = nullptr);

// Every finding of every gauge of the module, without running module code.
std::vector<Finding> recordFindings(Module& m);

// A mark of a dial: the nearest place, within the band of radii a calibration point's tick
// would be drawn in, where the dial shows a radial stroke of another colour than its face.
struct NearestMark {
    bool dialHasMarks = false;  // false: the dial shows no marks at all (nothing to judge by)
    double distance = 0;        // pixels from the point to the nearest mark, at the point's radius
    PixelPoint at{};            // the mark's pixel nearest the point
};
// Looks, on `dial`, for the nearest mark to `point` of the dial turned about `centre`.
NearestMark nearestMark(const Bitmap& dial, PixelPoint centre, PixelPoint point);

}  // namespace gaugebench::checks
