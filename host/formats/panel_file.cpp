/*
 * Builds a Panel from a TOML panel file, from the embedded built-in panel or from a bare module,
 * with openPanelArgument choosing between them. For TOML text, parsePanel resolves the modules
 * first, then fills the panel's token table, and only then reads gauges and variables, because
 * gauges refer to module ids and variables to token names. A bare module skips that parser: its
 * gauges are placed by panelForModule, and scales are borrowed from the built-in panel. Bad input
 * ends the work at the first error, which for TOML content carries the file name and, where known,
 * the line.
 */
#include "gaugebench/panel_file.h"
#include "gaugebench/suggest.h"

#include "gaugebench/embedded.h"
#include "gaugebench/input_file.h"
#include "gaugebench/module.h"
#include "toml_text.h"

#include <toml++/toml.h>

#include <algorithm>
#include <charconv>
#include <cctype>
#include <cmath>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

namespace fs = std::filesystem;

namespace gaugebench {

namespace {

// Keeps every message to one line: "jet.toml:12: gauge 'knots': x must be an integer".
class Reader {
public:
    // Text that came from no file is called "panel" in messages. Otherwise only the file name is
    // kept, without its folders.
    explicit Reader(const fs::path& file) : name_(file.empty() ? "panel" : file.filename().string()) {}

    Error at(const toml::node* node, const std::string& what) const
    {
        return makeError(ErrorKind::Usage, where(node) + ": " + what);
    }
    // "jet.toml:12": the file and the node's line, for an error found once the panel is open.
    std::string where(const toml::node* node) const
    {
        std::ostringstream s;
        s << name_;
        // A null node, used when a whole table is absent, or a node without a source position
        // leaves just the file name.
        if (node && node->source().begin.line > 0)
            s << ':' << node->source().begin.line;
        return s.str();
    }

private:
    std::string name_;
};

std::optional<int> asInt(const toml::node* node)
{
    if (!node)
        return std::nullopt;
    // toml++ converts losslessly between types, so value<int64_t>() alone would accept 3.0;
    // is_integer() refuses it. The bound keeps the cast to int in range, and callers apply their
    // own narrower limits. A missing node, a wrong type and a number out of bounds all give
    // nullopt.
    if (auto v = node->value<int64_t>(); v && node->is_integer() && *v >= -100000 && *v <= 100000)
        return static_cast<int>(*v);
    return std::nullopt;
}

std::optional<double> asNumber(const toml::node* node)
{
    // Integers and floats both count, but strings and booleans do not. TOML's nan and inf are
    // floats and pass here, so callers test std::isfinite themselves.
    if (!node || !(node->is_integer() || node->is_floating_point()))
        return std::nullopt;
    return node->value<double>();
}

bool isIdentifier(const std::string& s)
{
    // The cast matters because std::isalnum is undefined for negative char values, which bytes
    // above 0x7F can be.
    return !s.empty() && s.size() <= 64 && std::all_of(s.begin(), s.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
    });
}

// The host profile's own entries, as a panel file or a module's variables file holds them:
// [tokens], [[token]], [[key-event]] and [help-texts].
Result<void> readHostEntries(const toml::table& root, const Reader& r, TokenNames& tokens)
{
    // Entries go into `tokens` as they are read, so an error further down leaves the earlier ones
    // in place. The order counts as well: [tokens] and [[token]] come before [[key-event]], whose
    // values are checked against the entries known by then.
    if (auto* node = root.get("tokens")) {
        auto* t = node->as_table();
        if (!t)
            return r.at(node, "[tokens] must be a table of name = number");
        for (const auto& [key, value] : *t) {
            auto v = value.value<int64_t>();
            // The number is read as 64-bit signed so that -1 or 4294967296 is seen as out of range
            // instead of wrapping into a valid token.
            if (!value.is_integer() || !v || *v < 0 || *v > 0xFFFFFFFFll)
                return r.at(&value, "token '" + std::string(key.str()) + "' must be a number from 0 to 4294967295");
            // TokenNames::parse also accepts decimal numbers, so a name such as "61" could be
            // mistaken for token 61.
            if (key.str().empty() || std::isdigit(static_cast<unsigned char>(key.str().front())))
                return r.at(&value, "token name '" + std::string(key.str()) + "' must start with a letter");
            const uint32_t token = static_cast<uint32_t>(*v);
            // Starting from the entry already known keeps its other fields, so this section only
            // renames a token. An unknown token starts as a plain entry.
            TokenInfo info = tokens.info(token);
            info.name = std::string(key.str());
            tokens.add(std::move(info));
        }
    }

    // The host profile's own entries: what the panel's modules read, the answers to their key
    // events, and the texts of their help ids, added to the built-in table.
    auto u32 = [](const toml::node* n) -> std::optional<uint32_t> {
        auto v = n ? n->value<int64_t>() : std::nullopt;
        if (!n || !n->is_integer() || !v || *v < 0 || *v > 0xFFFFFFFFll)
            return std::nullopt;
        return static_cast<uint32_t>(*v);
    };
    auto tableList = [&](const char* key, const toml::array*& out) -> Result<void> {
        // `entries` is used for both lists. Without this reset, a file with [[token]] but no
        // [[key-event]] would run the second loop over the token tables. Null means the key is
        // absent, which is no error.
        out = nullptr;
        if (auto* node = root.get(key)) {
            out = node->as_array();
            if (!out || !out->is_array_of_tables())
                return r.at(node, std::string(key) + " must be written [[" + key + "]]");
        }
        return {};
    };
    const toml::array* entries = nullptr;
    GB_TRY(tableList("token", entries));
    for (size_t i = 0; entries && i < entries->size(); ++i) {
        const toml::table& t = *entries->get(i)->as_table();
        for (const auto& [key, value] : t)
            if (static const std::set<std::string> keys{"token", "name", "label", "min", "max", "step", "integer"};
                !keys.contains(std::string(key.str())))
                return r.at(&value, "unknown key '" + std::string(key.str()) + "' in [[token]]" +
                                        didYouMean(key.str(), {keys.begin(), keys.end()}));
        // Unlike [tokens], this starts from a fresh entry: limits left out take the defaults of
        // TokenProfile, not those of an entry already known for the same number.
        TokenProfile e;
        auto token = u32(t.get("token"));
        if (!token)
            return r.at(&t, "[[token]] needs token = a number from 0 to 4294967295");
        e.token = *token;
        auto name = t["name"].value<std::string>();
        if (!name || name->empty() || std::isdigit(static_cast<unsigned char>(name->front())))
            return r.at(&t, "[[token]] needs name = \"...\" starting with a letter");
        e.name = *name;
        // A label that is absent or not text falls back to the name.
        e.label = t["label"].value_or(*name);
        for (auto [k, field] : {std::pair{"min", &e.min}, {"max", &e.max}, {"step", &e.step}})
            if (const toml::node* n = t.get(k)) {
                auto v = asNumber(n);
                if (!v || !std::isfinite(*v))
                    return r.at(n, std::string("[[token]] ") + k + " must be a finite number");
                *field = *v;
            }
        // Tested after the defaults are in, so a lone min is compared with the default max. Equal
        // limits are refused too.
        if (!(e.min < e.max) || !(e.step > 0))
            return r.at(&t, "[[token]] " + e.name + ": min must be below max and step above 0");
        if (const toml::node* n = t.get("integer")) {
            if (!n->is_boolean())
                return r.at(n, "[[token]] integer must be true or false");
            e.integer = *n->value<bool>();
        }
        tokens.add(std::move(e));
    }
    GB_TRY(tableList("key-event", entries));
    for (size_t i = 0; entries && i < entries->size(); ++i) {
        const toml::table& t = *entries->get(i)->as_table();
        for (const auto& [key, value] : t)
            if (static const std::set<std::string> keys{"event", "value", "token", "set", "meaning"};
                !keys.contains(std::string(key.str())))
                return r.at(&value, "unknown key '" + std::string(key.str()) + "' in [[key-event]]" +
                                        didYouMean(key.str(), {keys.begin(), keys.end()}));
        auto event = u32(t.get("event")), value = u32(t.get("value")), token = u32(t.get("token"));
        auto set = asNumber(t.get("set"));
        if (!event || !value || !token || !set || !std::isfinite(*set))
            return r.at(&t, "[[key-event]] needs event, value and token (numbers from 0 to 4294967295) and set (a number)");
        // An integer token refuses a fraction here, so set = 0.5 fails when the file is loaded and
        // not when the key event is answered.
        GB_TRY(checkValue(tokens, *token, *set));
        tokens.profile().add(KeyEventAnswer{*event, *value, *token, *set, t["meaning"].value_or(std::string())});
    }
    if (auto* node = root.get("help-texts")) {
        auto* t = node->as_table();
        if (!t)
            return r.at(node, "[help-texts] must be a table of \"0xID\" = \"text\"");
        for (const auto& [key, value] : *t) {
            uint32_t id = 0;
            const std::string k(key.str());
            // std::from_chars does not take a 0x prefix, so it is skipped by hand. "0x1A" is
            // parsed from "1A" and gives 26. A bare "0x" or more than eight hex digits is treated
            // as decimal instead, where parsing stops at the x and the end check below refuses it.
            const bool hexId = k.size() > 2 && k.size() <= 10 && k[0] == '0' && (k[1] == 'x' || k[1] == 'X');
            auto [end, ec] = hexId ? std::from_chars(k.data() + 2, k.data() + k.size(), id, 16)
                                   : std::from_chars(k.data(), k.data() + k.size(), id);
            auto text = value.value<std::string>();
            // The end check refuses trailing characters, as in "12ab", and the error code covers
            // numbers beyond 32 bits.
            if (ec != std::errc{} || end != k.data() + k.size() || id == 0)
                return r.at(&value, "help id '" + k + "' must be a number from 1 to 0xFFFFFFFF");
            if (!text)
                return r.at(&value, "help text for " + k + " must be text in quotes");
            tokens.profile().add(HelpText{id, *text});
        }
    }
    return {};
}

}  // namespace

const PanelGauge* Panel::findGauge(std::string_view idOrName) const
{
    // Ids are searched through to the end before any gauge name is tried, so an id wins over
    // another gauge's name that is spelled the same. Ids are unique in a parsed panel, so the
    // first match is the only one.
    for (const auto& g : gauges)
        if (g.id == idOrName)
            return &g;
    const PanelGauge* byName = nullptr;
    for (const auto& g : gauges) {
        if (g.gauge == idOrName) {
            if (byName)
                return nullptr;   // ambiguous: the same gauge twice on the panel
            byName = &g;
        }
    }
    return byName;
}

const PanelModule* Panel::findModule(std::string_view id) const
{
    for (const auto& m : modules)
        if (m.id == id)
            return &m;
    return nullptr;
}

Result<fs::path> resolveModulePath(const std::string& written, const fs::path& panelDir,
                                     const PanelPaths& paths)
{
    // Comes before the text is used as a path, so the file system is never asked about a name with
    // a NUL in it.
    GB_TRY(gaugebench::checkPathText(written, "module"));
    const fs::path p(written);
    if (p.is_absolute()) {
        GB_TRY(gaugebench::checkInputFile(p, "module"));
        return p;
    }
    std::vector<fs::path> tried;
    // A given gauDir replaces both other places: a module lying beside the panel is then not
    // looked at. Without it, the panel's folder comes before the default one.
    if (paths.gauDir) {
        tried.push_back(*paths.gauDir / p);
    } else {
        tried.push_back(panelDir / p);
        if (!paths.defaultGauDir.empty())
            tried.push_back(paths.defaultGauDir / p);
    }
    std::error_code ec;
    for (const auto& candidate : tried)
        if (fs::exists(candidate, ec)) {
            // The first candidate that exists decides. If it turns out to be a folder, for
            // example, that is the error reported, and the next candidate is not tried.
            GB_TRY(gaugebench::checkInputFile(candidate.lexically_normal(), "module"));
            return candidate.lexically_normal();
        }
    std::string where;
    for (const auto& t : tried)
        where += (where.empty() ? "" : " or ") + t.lexically_normal().string();
    return makeError(ErrorKind::Io, "module file not found: " + where);
}

Result<Panel> parsePanel(std::string_view text, const fs::path& file, const PanelPaths& paths)
{
    Reader r(file);
    GB_ASSIGN(const toml::table root,
              parseToml(text, file.string(), file.empty() ? "panel" : file.filename().string()));

    Panel panel;
    panel.file = file;
    // Base folder for relative module paths. Text without a file uses the current folder.
    const fs::path dir = file.empty() ? fs::current_path() : fs::absolute(file).parent_path();

    static const std::set<std::string> topKeys = {"panel",     "modules",   "gauge",     "tokens",
                                                  "variables", "failures",  "token",     "key-event",
                                                  "help-texts"};
    // Done before any section is read, since the code below looks keys up by name and would pass
    // over a misspelled one in silence. readHostEntries relies on its callers for this check.
    for (const auto& [key, node] : root)
        if (!topKeys.contains(std::string(key.str())))
            return r.at(&node, "unknown key '" + std::string(key.str()) + "'" +
                                   didYouMean(key.str(), {topKeys.begin(), topKeys.end()}));

    if (auto* node = root.get("panel")) {
        auto* t = node->as_table();
        if (!t)
            return r.at(node, "[panel] must be a table");
        for (const auto& [key, value] : *t) {
            const std::string k(key.str());
            if (k == "title") {
                if (!value.is_string())
                    return r.at(&value, "panel title must be a string");
                panel.title = *value.value<std::string>();
            } else if (k == "width" || k == "height") {
                auto v = asInt(&value);
                if (!v || *v < 1 || *v > 8192)
                    return r.at(&value, "panel " + k + " must be an integer from 1 to 8192");
                (k == "width" ? panel.width : panel.height) = *v;
            } else if (k == "background") {
                auto v = value.value<std::string>();
                // parseColour serves only as a test here; the colour is stored as written, with or
                // without its '#'.
                if (!v || !parseColour(*v))
                    return r.at(&value, "panel background must be a colour like \"#2b2f33\" or \"2b2f33\"");
                panel.background = *v;
            } else {
                return r.at(&value, "unknown key '" + k + "' in [panel]" +
                                        didYouMean(k, {"title", "width", "height", "background"}));
            }
        }
    }

    auto* modules = root.get("modules");
    if (!modules)
        return r.at(nullptr, "no [modules] table");
    if (!modules->is_table())
        return r.at(modules, "[modules] must be a table of id = \"file.gau\"");
    // toml++ keeps a table's keys sorted, so panel.modules is in order of id, not in file order.
    // The modules' variables files are later loaded in that same order.
    for (const auto& [key, value] : *modules->as_table()) {
        const std::string id(key.str());
        if (!isIdentifier(id))
            return r.at(&value, "module id '" + id + "' may hold only letters, digits, '_', '-' and '.'");
        auto written = value.value<std::string>();
        // `written` is empty for anything but a string, so is_string() has to come first to guard
        // the dereference.
        if (!value.is_string() || written->empty())
            return r.at(&value, "module '" + id + "' must name a file");
        auto path = resolveModulePath(*written, dir, paths);
        // Rewrapped so that the message carries the panel file's line and the module id. The
        // result is always a usage error here, whatever kind resolveModulePath gave.
        if (!path)
            return r.at(&value, "module '" + id + "': " + path.error().message);
        panel.modules.push_back({id, *path});
    }
    if (panel.modules.empty())
        return r.at(modules, "[modules] names no module");

    // The host entries: the host's own, then each module's variables file, --variables, the
    // panel's own.
    GB_TRY(loadModuleVariables(panel));
    if (paths.variables)
        GB_TRY(loadVariablesFile(*paths.variables, panel.tokens));
    // Has to come before [variables] below, which looks its keys up in panel.tokens; a panel can
    // so set a variable by a name it defines itself.
    GB_TRY(readHostEntries(root, r, panel.tokens));

    auto* gauges = root.get("gauge");
    if (!gauges)
        return r.at(nullptr, "no [[gauge]] entries");
    auto* list = gauges->as_array();
    if (!list || !list->is_array_of_tables())
        return r.at(gauges, "gauge must be written as [[gauge]] tables");
    std::set<std::string> ids;
    for (const auto& entry : *list) {
        const auto& t = *entry.as_table();
        PanelGauge g;
        // Kept as text because the TOML nodes are gone once this function returns, while later
        // errors may still need to point at the gauge.
        g.where = r.where(&entry);
        static const std::set<std::string> gaugeKeys = {"id", "module", "gauge", "x", "y", "width", "scale"};
        for (const auto& [key, value] : t)
            if (!gaugeKeys.contains(std::string(key.str())))
                return r.at(&value, "unknown key '" + std::string(key.str()) + "' in [[gauge]]" +
                                        didYouMean(key.str(), {gaugeKeys.begin(), gaugeKeys.end()}));
        // Checked up front because value_or below would treat id = 5 like a missing id and quietly
        // use the gauge's name.
        for (const char* k : {"gauge", "module", "id"})
            if (auto* n = t.get(k); n && !n->is_string())
                return r.at(n, std::string("[[gauge]] ") + k + " = " + shown(*n) + ": must be text in quotes");
        auto name = t["gauge"].value<std::string>();
        if (!name || name->empty())
            return r.at(&entry, "[[gauge]] needs gauge = \"name in the module\"");
        g.gauge = *name;
        g.id = t["id"].value_or(g.gauge);
        if (!isIdentifier(g.id))
            return r.at(&entry, "gauge id '" + g.id + "' may hold only letters, digits, '_', '-' and '.'");
        // A gauge placed twice without ids gets its name as id both times and is refused here; at
        // least one of the two needs an id of its own.
        if (!ids.insert(g.id).second)
            return r.at(&entry, "gauge id '" + g.id + "' used twice");
        auto module = t["module"].value<std::string>();
        if (!module)
            return r.at(&entry, "gauge '" + g.id + "' needs module = \"<id from [modules]>\"");
        if (!panel.findModule(*module))
            return r.at(t.get("module"), "gauge '" + g.id + "': no module '" + *module + "' in [modules]");
        g.module = *module;
        // Both coordinates are required: asInt gives nullopt for a missing key, and the error then
        // points at the [[gauge]] entry because there is no node of its own.
        for (const char* k : {"x", "y"}) {
            auto v = asInt(t.get(k));
            if (!v || *v < 0 || *v > 8192)
                return r.at(t.get(k) ? t.get(k) : &entry,
                            "gauge '" + g.id + "': " + k + " must be an integer from 0 to 8192" +
                                (t.get(k) ? ", not " + shown(*t.get(k)) : std::string()));
            (k[0] == 'x' ? g.x : g.y) = *v;
        }
        // Optional: without the key g.width keeps its default. A key of the wrong type is still an
        // error.
        if (t.contains("width")) {
            auto v = asInt(t.get("width"));
            if (!v || *v < 4 || *v > 4096)
                return r.at(t.get("width"), "gauge '" + g.id + "': width must be an integer from 4 to 4096");
            g.width = *v;
        }
        if (auto* node = t.get("scale")) {
            g.scaleWhere = r.where(node);
            auto* st = node->as_table();
            if (!st)
                return r.at(node, "gauge '" + g.id + "': scale must be { major = ..., minor = ..., label = \"...\" }");
            PrintedScale ps;
            const std::string scaleOf = "gauge '" + g.id + "': scale ";
            for (const auto& [key, value] : *st) {
                const std::string k(key.str());
                if (k == "major" || k == "minor") {
                    auto v = asNumber(&value);
                    if (!v || !std::isfinite(*v) || *v <= 0)
                        return r.at(&value, scaleOf + k + " = " + shown(value) + ": must be a finite number above 0");
                    (k == "major" ? ps.major : ps.minor) = *v;
                } else if (k == "label") {
                    auto v = value.value<std::string>();
                    // The lambda takes unsigned char so that UTF-8 bytes from 0x80 up are not seen
                    // as negative and taken for control characters.
                    if (!value.is_string() || v->size() > 32 ||
                        std::any_of(v->begin(), v->end(), [](unsigned char c) { return c < 0x20 || c == 0x7F; }))
                        return r.at(&value, scaleOf + "label = " + shown(value) +
                                                ": must be text of up to 32 characters, no control characters");
                    ps.label = *v;
                } else {
                    return r.at(&value, "unknown key '" + k + "' in the scale of gauge '" + g.id + "'" +
                                            didYouMean(k, {"major", "minor", "label"}));
                }
            }
            // A scale needs both steps; only the label may be left out. Checking this first also
            // means the comparison below never uses a default value.
            for (const char* k : {"major", "minor"})
                if (!st->contains(k))
                    return r.at(node, scaleOf + "needs " + k + " = <number above 0>");
            // Equal steps are allowed. major = 50 with minor = 10 passes, while major = 10 with
            // minor = 50 is refused.
            if (ps.minor > ps.major)
                return r.at(st->get("minor"), scaleOf + "minor = " + shown(*st->get("minor")) +
                                                  ": must be from above 0 to major = " + shown(*st->get("major")) +
                                                  " (minor no larger than major)");
            g.scale = ps;
        }
        panel.gauges.push_back(std::move(g));
    }
    if (panel.gauges.empty())
        return r.at(gauges, "the panel has no gauges");

    if (auto* node = root.get("variables")) {
        auto* t = node->as_table();
        if (!t)
            return r.at(node, "[variables] must be a table of token = value");
        for (const auto& [key, value] : *t) {
            const std::string k(key.str());
            auto token = panel.tokens.parse(k);
            if (!token)
                return r.at(&value, "unknown token name '" + k + "'" + didYouMean(k, panel.tokens.names()));
            auto v = asNumber(&value);
            if (!v)
                return r.at(&value, "variable '" + k + "' must be a number, not " + shown(value));
            // Stricter than checkValue, which lets NaN and the infinities through as test inputs:
            // a panel's starting values must be finite.
            if (!std::isfinite(*v))
                return r.at(&value, "variable '" + k + "' must be a finite number, not " + numberName(*v));
            // One token can be written both as a number and as a name, which TOML sees as two
            // keys. The later one in key order wins: if airspeed is token 61, `61 = 100` and
            // `airspeed = 200` leave one entry with 200, since digits sort before letters.
            std::erase_if(panel.variables, [&](const PanelVariable& pv) { return pv.token == *token; });
            panel.variables.push_back({*token, *v});
        }
    }

    if (auto* node = root.get("failures")) {
        auto* a = node->as_array();
        if (!a)
            return r.at(node, "failures must be a list of failure keys");
        for (const auto& item : *a) {
            auto v = item.value<int64_t>();
            // Zero is no valid failure key. Repeated keys are kept as they are, in file order.
            if (!item.is_integer() || !v || *v <= 0 || *v > 0xFFFFFFFFll)
                return r.at(&item, "failure keys must be numbers from 1 to 4294967295");
            panel.failures.push_back(static_cast<uint32_t>(*v));
        }
    }
    return panel;
}

Result<Panel> loadPanel(const fs::path& file, const PanelPaths& paths)
{
    GB_ASSIGN(const std::string text, gaugebench::readInputFile(file, "panel", kMaxTextFile));
    // The path goes along with the text because relative module paths start from its folder and
    // messages use its name.
    return parsePanel(text, file, paths);
}

std::optional<fs::path> variablesFileOf(const fs::path& module)
{
    fs::path file = module;
    // Swaps the module's extension, so "Fuel.gau" leads to "Fuel.variables.toml" in the same
    // folder. Having no such file is normal and gives nullopt.
    file.replace_extension(".variables.toml");
    std::error_code ec;
    if (fs::exists(file, ec))
        return file;
    return std::nullopt;
}

Result<void> loadVariablesFile(const fs::path& file, TokenNames& names)
{
    GB_ASSIGN(const std::string text, gaugebench::readInputFile(file, "variables", kMaxTextFile));
    const Reader r(file);
    GB_ASSIGN(const toml::table root, parseToml(text, file.string(), file.filename().string()));
    static const std::set<std::string> keys = {"tokens", "token", "key-event", "help-texts"};
    // Refuses panel sections such as [modules] or [[gauge]], which would otherwise be ignored
    // here.
    for (const auto& [key, node] : root)
        if (!keys.contains(std::string(key.str())))
            return r.at(&node, "unknown key '" + std::string(key.str()) + "'" +
                                   didYouMean(key.str(), {keys.begin(), keys.end()}) +
                                   " (a variables file holds [tokens], [[token]], [[key-event]] and [help-texts])");
    return readHostEntries(root, r, names);
}

Result<void> loadModuleVariables(Panel& panel)
{
    // All modules share the panel's one token table, so names from one module's file can be used
    // for every gauge on the panel.
    for (const auto& m : panel.modules)
        if (auto own = variablesFileOf(m.path))
            GB_TRY(loadVariablesFile(*own, panel.tokens));
    return {};
}

Panel panelForModule(const fs::path& module, const std::vector<std::string>& gauges)
{
    Panel panel;
    panel.title = module.filename().string();
    panel.modules.push_back({"module", module});
    // The values are given by position and must follow the member order of PanelGauge. Each gauge
    // sits at 0, 0 with its own name as id. The names are neither compared with the module nor
    // checked for repeats.
    for (const auto& name : gauges)
        panel.gauges.push_back({name, "module", name, 0, 0, std::nullopt, std::nullopt, {}, {}});
    return panel;
}

std::optional<uint32_t> parseColour(std::string_view text)
{
    if (!text.empty() && text.front() == '#') text.remove_prefix(1);
    // Exactly six digits are accepted, so the value fits in 24 bits and the loop cannot overflow.
    if (text.size() != 6) return std::nullopt;
    uint32_t v = 0;
    for (char c : text) {
        int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
        if (d < 0) return std::nullopt;
        // Each digit moves the earlier ones up four bits: "2b" gives 2, then 2 * 16 + 11 = 43. The
        // first pair of digits ends up in the highest of the three bytes.
        v = v * 16 + static_cast<uint32_t>(d);
    }
    return v;
}

Result<Panel> builtInPanel(const PanelPaths& paths)
{
    for (const auto& a : builtInPanelFiles())
        if (a.path == "/jet.toml") {
            // Module paths of the built-in panel are taken from the gau folder.
            const fs::path dir = paths.gauDir.value_or(paths.defaultGauDir);
            // The file name is made up: the text is embedded, and the path only supplies the
            // folder for modules and the name for messages.
            return parsePanel(a.body, dir / "jet.toml", paths);
        }
    return makeError(ErrorKind::Usage, "no built-in panel");
}

std::optional<PrintedScale> builtInScale(const fs::path& moduleFile, std::string_view gauge, const fs::path& gauDir)
{
    // Each call parses the built-in panel again. If that fails, for instance because its modules
    // are not in gauDir, the gauge just has no scale and the caller sees no error.
    auto panel = builtInPanel(PanelPaths{std::nullopt, gauDir});
    if (!panel)
        return std::nullopt;
    for (const auto& g : panel->gauges) {
        const PanelModule* m = panel->findModule(g.module);
        // Modules are matched by file name alone, so a copy in another folder still gets the
        // printed scale.
        if (g.scale && g.gauge == gauge && m && m->path.filename() == moduleFile.filename())
            return g.scale;
    }
    return std::nullopt;
}

Result<Panel> openPanelArgument(const fs::path& file, const PanelPaths& paths, const std::vector<std::string>& gauges)
{
    if (file.empty())
        return builtInPanel(paths);
    // The comparison is exact: a file ending in ".TOML" is treated as a module. `gauges` has no
    // effect on panel files or the built-in panel.
    if (file.extension() == ".toml")
        return loadPanel(file, paths);
    GB_TRY(checkInputFile(file, "module"));
    std::vector<std::string> names = gauges;
    // The module is loaded only to list its gauges. Names passed in are used as they are, without
    // loading it here.
    if (names.empty()) {
        auto m = Module::load(file);
        if (!m)
            return m.error();
        auto all = (*m)->gauges();
        if (!all)
            return all.error();
        for (const auto& g : *all)
            names.push_back(g.name);
    }
    Panel panel = panelForModule(file, names);
    for (auto& g : panel.gauges)
        g.scale = builtInScale(file, g.gauge, paths.defaultGauDir);
    // This panel did not go through parsePanel, so its variables files are loaded here in the same
    // order: the module's own first, then the one given in paths.
    if (auto own = variablesFileOf(file))
        GB_TRY(loadVariablesFile(*own, panel.tokens));
    if (paths.variables)
        GB_TRY(loadVariablesFile(*paths.variables, panel.tokens));
    return panel;
}

std::string gaugeSuggestion(const Panel& panel, const std::string& typed)
{
    std::vector<std::string> names;
    for (const auto& g : panel.gauges) {
        names.push_back(g.id);
        // Both spellings are offered because findGauge accepts either; a gauge whose id is its
        // name is listed once.
        if (g.gauge != g.id) names.push_back(g.gauge);
    }
    return didYouMean(typed, names);
}

}  // namespace gaugebench
