/*
 * Turns a TOML scenario file into a checked Scenario and judges whether a reading matches its
 * expected value. Loading runs in one pass: the root keys are checked, the panel is opened, then
 * each [[step]] is read against that panel, because gauge and token names can only be resolved
 * once it is known. The first error ends the load and is reported as a usage error with the file
 * name, the line and, inside a step, the step number. Values are range-checked before they are
 * narrowed, so the stored fields keep the bounds stated in the messages.
 */
#include "gaugebench/scenario.h"

#include "gaugebench/input_file.h"
#include "gaugebench/module.h"
#include "gaugebench/panel_file.h"
#include "gaugebench/suggest.h"
#include "toml_text.h"

#include <cairo.h>
#include <toml++/toml.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <sstream>
#include <tuple>

namespace fs = std::filesystem;

namespace gaugebench {

namespace {

// The bounds of one step's work: the updates it runs, the clicks it makes.
constexpr int64_t kMaxUpdates = 100000;
constexpr int64_t kMaxClicks = 1000;

Error at(const fs::path& file, const toml::node* node, const std::string& what)
{
    std::ostringstream s;
    s << file.filename().string();
    if (node && node->source().begin.line > 0)
        s << ':' << node->source().begin.line;
    s << ": " << what;
    return makeError(ErrorKind::Usage, s.str());
}

// A step's key read with a message that names the step: "s.toml:7: step 2: updates = ...".
class StepReader {
public:
    // Keeps a reference to `file`, so the path must outlive the reader; the step prefix is built
    // once here and put before each message.
    StepReader(const fs::path& file, int number) : file_(file), step_("step " + std::to_string(number) + ": ") {}

    // The qualified call is needed: inside the class the plain name `at` finds this member and
    // hides the namespace function.
    Error at(const toml::node* node, const std::string& what) const { return gaugebench::at(file_, node, step_ + what); }
    Error wrong(const toml::node& node, const std::string& key, const std::string& want) const
    {
        return at(&node, key + " = " + shown(node) + ": must be " + want);
    }
    // A whole number from `least` to `most`: one above it is told as over the bound, named
    // with its value ("the most updates one step runs"); anything else as what it must be.
    Result<int64_t> bounded(const toml::node& node, const std::string& key, int64_t least, int64_t most,
                            const std::string& bound, const std::string& want) const
    {
        // toml++ converts between kinds in value<int64_t>(), so a float such as 2.0 would yield 2;
        // the is_integer() tests insist on a number written as an integer. With bounds 0 to
        // 100000, 100001 gives the "over its bound" message, while -1 and 2.0 give the "must be"
        // one.
        const auto v = node.value<int64_t>();
        if (node.is_integer() && v && *v > most)
            return at(&node, key + " = " + shown(node) + ": over its bound of " + std::to_string(most) + " (" + bound + ")");
        if (!node.is_integer() || !v || *v < least)
            return wrong(node, key, want);
        return *v;
    }

    // Shared by `fail` and `repair`. An empty list is accepted and gives no keys, and duplicates
    // are kept in the order written. One bad item rejects the whole list, with the error placed on
    // that item and not on the list.
    Result<std::vector<uint32_t>> failureKeys(const toml::node& node, const std::string& key) const
    {
        std::vector<uint32_t> keys;
        const auto* a = node.as_array();
        if (!a)
            return wrong(node, key, "a list of failure keys like [20]");
        for (const auto& item : *a) {
            auto v = item.value<int64_t>();
            // Zero is refused, and the upper limit is the largest uint32_t, so the cast below
            // cannot change the value.
            if (!item.is_integer() || !v || *v <= 0 || *v > 0xFFFFFFFFll)
                return at(&item, key + ": failure key " + shown(item) + " must be a number from 1 to 4294967295");
            keys.push_back(static_cast<uint32_t>(*v));
        }
        return keys;
    }

private:
    const fs::path& file_;
    std::string step_;
};

// The bytes are taken as unsigned char because, where char is signed, UTF-8 bytes from 0x80 up
// would be negative and count as control characters. An empty string passes.
bool isOneLineText(const std::string& s, size_t most)
{
    return s.size() <= most &&
           std::none_of(s.begin(), s.end(), [](unsigned char c) { return c < 0x20 || c == 0x7F; });
}

// The caller supplies `wrong`, so the scenario-wide tolerance and the one of a single expect obey
// the same rule while each error names its own key. Zero is allowed and demands an exact match;
// nan and inf are refused, since a comparison with nan never holds and one with inf always would.
Result<double> tolerance(const toml::node& node, const std::function<Error(const std::string&)>& wrong)
{
    auto v = node.value<double>();
    if (!(node.is_integer() || node.is_floating_point()) || !v || !std::isfinite(*v) || *v < 0)
        return wrong("a number from 0 up (the largest difference that still holds)");
    return *v;
}

}  // namespace

// A missing, NaN or infinite reading never holds, whatever the tolerance. A given tolerance is an
// absolute difference: with want 100 and tolerance 0.5, a reading of 99.5 holds and 99.4 does not.
// Without one the allowance is relative.
bool readingHolds(std::optional<double> reading, double want, std::optional<double> tolerance)
{
    if (!reading || !std::isfinite(*reading))
        return false;
    const double difference = std::fabs(*reading - want);
    if (tolerance)
        return difference <= *tolerance;
    // Scaling by the larger magnitude makes the test symmetric in the two values: 100 against 200
    // is allowed 200 times the constant, whichever of them was expected. When both are 0 the
    // allowance is 0 and the difference is 0, so the reading still holds.
    return difference <= kDefaultRelativeTolerance * std::max(std::fabs(want), std::fabs(*reading));
}

namespace {

// Whether `name` can be read on the panel: a gauge, or a gauge and a part name ("vsi.icon").
// Whether the part exists is known once the modules run.
bool readable(const Panel& panel, const std::string& name)
{
    // The whole name is tried as a gauge first, so a gauge whose id contains a dot wins over a
    // split into gauge and part.
    if (panel.findGauge(name))
        return true;
    // Splits at the last dot because the gauge id may contain dots: "a.b.icon" is looked up as
    // gauge "a.b" with part "icon".
    const size_t dot = name.rfind('.');
    return dot != std::string::npos && panel.findGauge(name.substr(0, dot)) &&
           isMovingPartName(std::string_view(name).substr(dot + 1));
}

// The expects of one step. A TOML dotted key (`vsi.icon = 1`) arrives as nested tables, and a
// gauge id may hold dots itself, so tables are walked down to each reading and the path read
// back as one name; a table of value and tolerance is one reading with its own tolerance.
Result<void> readExpects(const StepReader& r, const Panel& panel, const std::string& prefix, const toml::table& table,
                         std::vector<ScenarioExpect>& out)
{
    for (const auto& [key, value] : table) {
        const std::string name = prefix + std::string(key.str());
        const auto* detailed = value.as_table();
        // Either key marks the table as one reading, so a table holding only `tolerance` reaches
        // the message that asks for `value` and is not walked as a nested name.
        const bool isDetailed = detailed && (detailed->contains("value") || detailed->contains("tolerance"));
        if (detailed && !isDetailed) {
            // With `vsi.icon = 1` the first call sees key "vsi" holding a table and recurses with
            // prefix "vsi.", where key "icon" completes the name "vsi.icon". An empty table adds
            // nothing.
            GB_TRY(readExpects(r, panel, name + ".", *detailed, out));
            continue;
        }
        // A name that is no gauge may be a variable: its value is what is expected.
        std::optional<uint32_t> token;
        // Tokens are tried only for names the panel cannot read, so a gauge or part hides a
        // variable of the same name. When `token` stays empty, the expect refers to a gauge.
        if (!readable(panel, name))
            token = panel.tokens.parse(name);
        if (!readable(panel, name) && !token) {
            // Reached when the name is neither readable nor a token. If the text before the last
            // dot is a gauge, the part name is at fault, and the message says so instead of
            // denying that the gauge exists.
            const size_t dot = name.rfind('.');
            if (dot != std::string::npos && panel.findGauge(name.substr(0, dot)))
                return r.at(&value, "expect: " + name + ": '" + name.substr(dot + 1) +
                                        "' is not a part name (needle, icon, needle2, ...) nor value or tolerance");
            return r.at(&value, "expect: no gauge '" + name + "' on the panel");
        }
        // The 0 is a placeholder until the reading has been checked; the tolerance stays empty
        // unless the table gives one.
        ScenarioExpect want{static_cast<int>(value.source().begin.line), name, 0, std::nullopt, token};
        // Points at the plain value or at the table's `value` entry, so that both spellings go
        // through the same numeric check below.
        const toml::node* reading = &value;
        if (detailed) {
            for (const auto& [k, v] : *detailed)
                if (k.str() != "value" && k.str() != "tolerance")
                    return r.at(&v, "unknown key '" + std::string(k.str()) + "' in expect: " + name +
                                        " (expected value, tolerance)");
            reading = detailed->get("value");
            if (!reading)
                return r.at(&value, "expect: " + name + " needs value = the expected reading");
            if (auto* t = detailed->get("tolerance")) {
                GB_ASSIGN(want.tolerance, tolerance(*t, [&](const std::string& what) {
                              return r.wrong(*t, "expect: " + name + " tolerance", what);
                          }));
            }
        }
        // Integers and floats are both accepted. A nan or infinite expectation is refused because
        // readingHolds never accepts such a reading.
        auto v = reading->value<double>();
        if (!(reading->is_integer() || reading->is_floating_point()) || !v || !std::isfinite(*v))
            return r.wrong(*reading, "expect: " + name,
                           "a finite number (the expected reading) or { value = ..., tolerance = ... }");
        want.value = *v;
        out.push_back(std::move(want));
    }
    return {};
}

// Reads one image check of a step. Only `file` is required; without `gauge` the image's gauge
// keeps its default, and without tolerance or pixels both are 0, so no difference is allowed for.
Result<ScenarioImage> readImage(const StepReader& r, const Panel& panel, const toml::node& node)
{
    const auto* t = node.as_table();
    if (!t)
        return r.wrong(node, "image", "a table { file = \"golden.png\", gauge = ..., tolerance = ..., pixels = ..., "
                                      "ignore = [[x, y, width, height], ...] }");
    ScenarioImage image;
    image.line = static_cast<int>(node.source().begin.line);
    for (const auto& [key, value] : *t) {
        const std::string k(key.str());
        if (k != "file" && k != "gauge" && k != "tolerance" && k != "pixels" && k != "ignore")
            return r.at(&value, "unknown key '" + k + "' in image (expected file, gauge, tolerance, pixels, ignore)");
    }
    const auto* file = t->get("file");
    if (!file)
        return r.at(&node, "image needs file = \"golden.png\", a PNG beside the scenario");
    auto name = file->value<std::string>();
    // The path is built before the checks, so a value that is not a string falls back to an empty
    // path here; the is_string() test comes first in the condition and keeps `name` from being
    // dereferenced.
    const fs::path path = name.value_or("");
    // Holds the name to a relative path without ".." parts: "golden/knots.png" passes,
    // "../knots.png" and "knots.PNG" do not, as the extension is compared with case.
    if (!file->is_string() || name->empty() || name->find('\0') != std::string::npos || path.is_absolute() ||
        path.extension() != ".png" ||
        std::any_of(path.begin(), path.end(), [](const fs::path& part) { return part == ".."; }))
        return r.wrong(*file, "image file", "a relative .png path inside the scenario's folder, like \"golden/knots.png\"");
    image.file = *name;
    if (const auto* g = t->get("gauge")) {
        auto id = g->value<std::string>();
        // is_string() is tested before `*id` is read, and again to choose between the message for
        // an unknown gauge and the one for a value of the wrong kind.
        if (!g->is_string() || !panel.findGauge(*id))
            return g->is_string() ? r.at(g, "image: no gauge '" + *id + "' on the panel")
                                  : r.wrong(*g, "image gauge", "a gauge id or name in quotes");
        image.gauge = *id;
    }
    // Reads an optional whole number of the image table; an absent key counts as 0, and `most` is
    // itself allowed.
    const auto whole = [&](const char* key, int64_t most, const std::string& what) -> Result<int64_t> {
        const auto* n = t->get(key);
        if (!n)
            return int64_t{0};
        auto v = n->value<int64_t>();
        if (!n->is_integer() || !v || *v < 0 || *v > most)
            return r.wrong(*n, std::string("image ") + key, what);
        return *v;
    };
    GB_ASSIGN(const int64_t tolerance, whole("tolerance", 255, "a whole number from 0 to 255 (difference per channel)"));
    // The limit is 2 to the power of 32, 4294967296, which needs the 64-bit shift and the 64-bit
    // field.
    GB_ASSIGN(const int64_t pixels, whole("pixels", 1ll << 32, "a whole number from 0 up (pixels allowed to differ)"));
    image.rule.tolerance = static_cast<int>(tolerance);
    image.rule.pixels = static_cast<uint64_t>(pixels);
    if (const auto* ig = t->get("ignore")) {
        const auto* list = ig->as_array();
        const std::string want = "a list of rectangles [[x, y, width, height], ...] in whole pixels";
        if (!list)
            return r.wrong(*ig, "image ignore", want);
        for (const auto& item : *list) {
            const auto* rect = item.as_array();
            if (!rect || rect->size() != 4)
                return r.wrong(item, "image ignore", want);
            // Four whole numbers in the order x, y, width, height. The index test makes 0 legal
            // for the position only: [0, 0, 10, 1] is accepted, [0, 0, 10, 0] is refused because
            // it covers no pixels.
            std::array<int32_t, 4> v{};
            for (size_t i = 0; i < 4; ++i) {
                auto n = (*rect)[i].value<int64_t>();
                if (!(*rect)[i].is_integer() || !n || *n < 0 || *n > 65535 || (i >= 2 && *n == 0))
                    return r.wrong(item, "image ignore",
                                   want + " (x and y from 0, width and height from 1, each at most 65535)");
                v[i] = static_cast<int32_t>(*n);
            }
            image.rule.ignore.push_back({v[0], v[1], v[2], v[3]});
        }
    }
    return image;
}

}  // namespace


// Loads the whole scenario or returns the first error; no partial scenario is handed out. Nothing
// is run here, so a part that the modules turn out not to have is not noticed at this point.
Result<Scenario> loadScenario(const fs::path& file, const PanelPaths& paths)
{
    GB_ASSIGN(const std::string text, gaugebench::readInputFile(file, "scenario", kMaxTextFile));
    GB_ASSIGN(const toml::table root, parseToml(text, file.string(), file.filename().string()));

    Scenario sc;
    sc.file = file;
    // Unknown keys are refused before anything is read, so a misspelt optional key such as
    // "tolerence" becomes an error and does not silently leave the default in force.
    for (const auto& [key, node] : root)
        if (key.str() != "panel" && key.str() != "tolerance" && key.str() != "step")
            return at(file, &node,
                      "unknown key '" + std::string(key.str()) + "'" +
                          didYouMean(key.str(), {"panel", "tolerance", "step"}) + " (expected panel, tolerance and [[step]])");
    if (auto* t = root.get("tolerance")) {
        GB_ASSIGN(sc.tolerance, tolerance(*t, [&](const std::string& want) {
                      return at(file, t, "tolerance = " + shown(*t) + ": must be " + want);
                  }));
    }
    if (auto* p = root.get("panel")) {
        auto written = p->value<std::string>();
        if (!p->is_string() || written->empty())
            return at(file, p, "panel must name a panel file or a module file");
        fs::path panelFile(*written);
        // A relative panel path counts from the scenario's own folder, not from the working
        // directory: "p.gau" in "tests/s.toml" means "tests/p.gau". An absolute path is used as
        // written.
        if (panelFile.is_relative())
            panelFile = fs::absolute(file).parent_path() / panelFile;
        // A panel file, or a module file: a panel of all its gauges, named by its variables file.
        auto panel = panelFile.extension() == ".gau" ? openPanelArgument(panelFile.lexically_normal(), paths)
                                                     : loadPanel(panelFile.lexically_normal(), paths);
        // The loader's message is wrapped again so that it points at the `panel` line of the
        // scenario. The built-in panel below has no such line, so its error is passed on
        // unchanged.
        if (!panel)
            return at(file, p, panel.error().message);
        sc.panel = std::move(*panel);
    } else {
        auto panel = builtInPanel(paths);
        if (!panel)
            return panel.error();
        sc.panel = std::move(*panel);
    }

    auto* steps = root.get("step");
    if (!steps)
        return at(file, nullptr, "no [[step]] entries");
    auto* list = steps->as_array();
    // Checking that every element is a table is what allows as_table() to be dereferenced without
    // a test in the loop below.
    if (!list || !list->is_array_of_tables())
        return at(file, steps, "steps must be written as [[step]] tables");
    static const std::set<std::string> stepKeys = {"name", "set", "fail", "repair", "click", "clicks",
                                                   "updates", "frame", "expect", "image"};
    for (const auto& entry : *list) {
        const auto& t = *entry.as_table();
        ScenarioStep step;
        step.line = static_cast<int>(entry.source().begin.line);
        // The number counts from 1 and relies on each finished step being appended at the end of
        // the loop body: with two steps stored, this reader reports "step 3".
        const StepReader r(file, static_cast<int>(sc.steps.size()) + 1);
        for (const auto& [key, value] : t)
            if (!stepKeys.contains(std::string(key.str())))
                return r.at(&value, "unknown key '" + std::string(key.str()) + "' in [[step]]" +
                                        didYouMean(key.str(), {stepKeys.begin(), stepKeys.end()}));
        if (auto* n = t.get("name")) {
            auto v = n->value<std::string>();
            if (!n->is_string() || !isOneLineText(*v, 200))
                return r.wrong(*n, "name", "text on one line of up to 200 characters");
            step.name = *v;
        }
        if (auto* s = t.get("set")) {
            if (!s->is_table())
                return r.wrong(*s, "set", "a table of token = value");
            for (const auto& [key, value] : *s->as_table()) {
                // The key may be a token's name or its number. These are different TOML keys, so
                // if both spellings of one token appear, both entries are kept.
                auto token = sc.panel.tokens.parse(key.str());
                if (!token)
                    return r.at(&value, "set: unknown token name '" + std::string(key.str()) + "'" +
                                            didYouMean(key.str(), sc.panel.tokens.names()));
                // nan, inf and -inf are TOML's own numbers: a deliberate test input.
                auto v = value.value<double>();
                if (!(value.is_integer() || value.is_floating_point()) || !v)
                    return r.wrong(value, "set: " + std::string(key.str()), "a number (nan, inf and -inf included)");
                // Applies the token's own kind: 1.5 or nan passes for a float token but is refused
                // for an integer one.
                if (auto fits = checkValue(sc.panel.tokens, *token, *v); !fits)
                    return r.at(&value, "set: " + fits.error().message);
                step.set.push_back({*token, *v});
            }
        }
        if (auto* f = t.get("fail")) {
            GB_ASSIGN(step.fail, r.failureKeys(*f, "fail"));
        }
        if (auto* f = t.get("repair")) {
            GB_ASSIGN(step.repair, r.failureKeys(*f, "repair"));
        }
        if (auto* c = t.get("click")) {
            auto* ct = c->as_table();
            if (!ct)
                return r.wrong(*c, "click", "{ gauge = \"...\", x = ..., y = ... }");
            for (const auto& [key, value] : *ct)
                if (key.str() != "gauge" && key.str() != "x" && key.str() != "y")
                    return r.at(&value, "unknown key '" + std::string(key.str()) + "' in click (expected gauge, x, y)");
            auto* gauge = ct->get("gauge");
            if (!gauge || !gauge->is_string())
                return gauge ? r.wrong(*gauge, "click gauge", "a gauge id or name in quotes")
                             : r.at(c, "click needs gauge = \"name\" and whole-number pixel x and y");
            // Starts at position 0, 0, which the loop below replaces, and at one click, which
            // stays unless `clicks` gives another count.
            ScenarioClick click{*gauge->value<std::string>(), 0, 0, 1};
            if (!sc.panel.findGauge(click.gauge))
                return r.at(c, "no gauge '" + click.gauge + "' on the panel" + gaugeSuggestion(sc.panel, click.gauge));
            // Both coordinates are required and share one check; the first letter of the key
            // selects the field that receives the value.
            for (const char* k : {"x", "y"}) {
                auto* n = ct->get(k);
                if (!n)
                    return r.at(c, "click needs gauge = \"name\" and whole-number pixel x and y");
                auto v = n->value<int64_t>();
                if (!n->is_integer() || !v || *v < 0 || *v > 65535)
                    return r.wrong(*n, std::string("click ") + k, "a whole-number pixel x and y from 0 to 65535");
                (k[0] == 'x' ? click.x : click.y) = static_cast<int32_t>(*v);
            }
            step.click = click;
        }
        // Must come after `click` has been read, since it tests step.click and writes the count
        // into it. The order of the two keys in the file does not matter.
        if (auto* n = t.get("clicks")) {
            if (!step.click)
                return r.at(n, "clicks needs a click in the same step");
            GB_ASSIGN(const int64_t clicks, r.bounded(*n, "clicks", 1, kMaxClicks, "the most clicks one step makes",
                                                      "a whole number from 1 to " + std::to_string(kMaxClicks) +
                                                          " (clicks needs a click and a count)"));
            step.click->times = static_cast<int>(clicks);
        }
        if (auto* n = t.get("updates")) {
            // Unlike `clicks`, 0 is allowed here, so a step may ask for no updates at all.
            GB_ASSIGN(const int64_t updates, r.bounded(*n, "updates", 0, kMaxUpdates, "the most updates one step runs",
                                                       "a whole number from 0 to " + std::to_string(kMaxUpdates)));
            step.updates = static_cast<int>(updates);
        }
        if (auto* f = t.get("frame")) {
            auto v = f->value<std::string>();
            // Only a bare file name is accepted: "out/after.png" has a parent path and is refused.
            // "." and ".." have none, so they need their own tests.
            if (!f->is_string() || v->empty() || v->find('\0') != std::string::npos || fs::path(*v).has_parent_path() ||
                *v == "." || *v == "..")
                return r.wrong(*f, "frame", "a plain file name like \"after.png\"");
            step.frame = *v;
        }
        if (auto* e = t.get("expect")) {
            if (!e->is_table())
                return r.wrong(*e, "expect", "a table of gauge = reading");
            // The top level starts with an empty prefix, and the nested calls append to the same
            // list, step.expect.
            GB_TRY(readExpects(r, sc.panel, "", *e->as_table(), step.expect));
        }
        if (auto* i = t.get("image")) {
            const auto one = [&](const toml::node& n) -> Result<void> {
                GB_ASSIGN(auto image, readImage(r, sc.panel, n));
                step.images.push_back(std::move(image));
                return {};
            };
            // One table and a list of tables go through the same reader, and a list keeps its
            // written order. An empty list is refused, as it would ask for an image check and
            // compare nothing.
            if (const auto* list = i->as_array()) {
                if (list->empty())
                    return r.wrong(*i, "image", "a table { file = \"golden.png\", gauge = ... } or a list of them");
                for (const auto& n : *list)
                    GB_TRY(one(n));
            } else {
                GB_TRY(one(*i));
            }
        }
        sc.steps.push_back(std::move(step));
    }
    if (sc.steps.empty())
        return at(file, steps, "the scenario has no steps");
    return sc;
}

}  // namespace gaugebench
