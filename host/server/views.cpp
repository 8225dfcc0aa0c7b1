/*
 * Builds two JSON documents from the bench: the panel's layout with its controls, and what its
 * gauges show after the last update. Both link their entries by the same names: gauge id,
 * "gauge.part", token and failure key, so a reader can match a state to the panel it belongs to.
 * Nothing is cached here, and each call walks the bench's own containers by reference, so the
 * bench must not change until the call returns.
 */
#include "server_impl.h"
#include "gaugebench/checked_heap.h"

#include "gaugebench/scenario_run.h"
#include "gaugebench/tokens.h"

#include <algorithm>
#include <cmath>

namespace gaugebench {

using nlohmann::json;

namespace {

// Worded to follow a list of names in a failure's label. An action outside the two known ones
// still gets a label: 7 gives "action 7".
std::string actionText(uint32_t action)
{
    switch (action) {
    case 1:  return "holds its reading";
    case 2:  return "reads zero";
    default: return "action " + std::to_string(action);
    }
}

// JSON cannot write NaN or infinity, so these become null just like a missing value.
json number(const std::optional<double>& v)
{
    if (!v || !std::isfinite(*v))
        return nullptr;
    return *v;
}

// The tokens a gauge's needles and icons read: the controls that move it.
json sourceTokens(const PanelBench::Gauge& g)
{
    // Made an array up front, so a gauge with no tokens gives [] and not null. Parts sharing a
    // token list it once, in order of first use: tokens 5, 5, 9 give [5, 9].
    json out = json::array();
    for (const auto& p : g.partSources)
        if (p.token && std::find(out.begin(), out.end(), *p.token) == out.end())
            out.push_back(*p.token);
    return out;
}

// Each moving part by name and the token its callback is handed (null: none).
json partNames(const PanelBench::Gauge& g)
{
    // Keeps the order of partSources, which is that of state.parts, and does not merge parts that
    // share a token.
    json out = json::array();
    for (const auto& p : g.partSources)
        out.push_back({{"part", g.placed.id + "." + p.name}, {"name", p.name},
                       {"token", p.token ? json(*p.token) : json(nullptr)}});
    return out;
}

std::string joined(const std::vector<std::string>& names)
{
    // The separator goes in front of a name once something is already there, so "a" and "b" give
    // "a, b" and an empty list gives an empty string.
    std::string out;
    for (const auto& n : names)
        out += (out.empty() ? "" : ", ") + n;
    return out;
}

}  // namespace

json PanelServer::Impl::panelJson()
{
    const Panel& p = bench->panel();
    json gauges = json::array();
    for (const auto& g : bench->gauges()) {
        json areas = json::array();
        // The cursor is text in every case: a value other than the hand or none is sent as its
        // number in digits.
        for (const auto& a : g.areas)
            areas.push_back({{"kind", a.child ? "child" : "parent"},
                             {"x", a.x}, {"y", a.y}, {"w", a.width}, {"h", a.height},
                             {"cursor", a.cursor == frame::CursorHand ? "hand" : a.cursor == frame::CursorNone ? "none" : std::to_string(a.cursor)},
                             {"clickable", a.clickable},
                             {"helpId", a.helpId},
                             {"tooltip", bench->panel().tokens.profile().helpText(a.helpId)}});
        gauges.push_back({{"id", g.placed.id}, {"gauge", g.placed.gauge}, {"module", g.placed.module},
                          {"x", g.placed.x}, {"y", g.placed.y}, {"width", g.width}, {"height", g.height},
                          {"pixelWidth", g.pixels.x}, {"pixelHeight", g.pixels.y},
                          {"helpId", g.helpId}, {"tooltip", bench->panel().tokens.profile().helpText(g.helpId)},
                          {"underlay", !g.underlayPng.empty()},
                          {"sources", sourceTokens(g)}, {"parts", partNames(g)},
                          {"broken", !g.module},
                          {"areas", areas}});
    }
    json tokens = json::array();
    for (uint32_t t : bench->tokens()) {
        const TokenInfo info = p.tokens.info(t);
        tokens.push_back({{"token", t}, {"name", info.name}, {"label", info.label},
                          {"min", info.min}, {"max", info.max}, {"step", info.step},
                          {"value", bench->value(t)}, {"readers", bench->readersOf(t)}});
    }
    json failures = json::array();
    // A failure with no parts falls back to its gauges. Parts oiltemp.needle and oiltemp.icon with
    // action 2 give "oiltemp.needle, oiltemp.icon reads zero".
    for (const auto& f : bench->failures()) {
        // Named by the parts it acts on: a failure of a lamp alone is the lamp's.
        failures.push_back({{"key", f.key}, {"label", joined(f.parts.empty() ? f.gauges : f.parts) + " " + actionText(f.action)},
                            {"action", f.action}, {"gauges", f.gauges}, {"parts", f.parts},
                            {"active", bench->failureActive(f.key)}});
    }
    return {{"title", p.title.empty() ? "gaugebench" : p.title},
            {"width", bench->panelWidth()}, {"height", bench->panelHeight()},
            {"background", p.background}, {"mouseAreas", options.mouseAreas},
            {"gauges", gauges}, {"tokens", tokens}, {"failures", failures}};
}

// A key event as the page lists it: the raw id and value, and what the host made of it.
json PanelServer::Impl::eventJson(const KeyEvent& e)
{
    // The answer may be null, for an event the profile has none for; its text is then empty and
    // the raw id and value still go out.
    const KeyEventAnswer* a = bench->panel().tokens.profile().answer(e.id, e.value);
    return {{"seq", e.seq}, {"id", e.id}, {"value", e.value}, {"text", a ? a->meaning : std::string()}};
}

json PanelServer::Impl::stateJson()
{
    json gauges = json::object();
    for (const auto& g : bench->gauges()) {
        json s = {{"serial", g.state.serial}, {"reading", number(g.state.reading)},
                  {"angle", number(g.state.angle)}, {"moving", g.state.moving}};
        // Both arms are wrapped in json because a number and nullptr have no common type for the
        // conditional.
        s["icon"] = g.state.icon ? json(*g.state.icon) : json(nullptr);
        s["error"] = g.state.error.empty() ? json(nullptr) : json(g.state.error);
        s["fault"] = g.state.fault ? json(faultJson(*g.state.fault)) : json(nullptr);
        s["headline"] = g.state.fault ? json(faultHeadline(*g.state.fault)) : json(nullptr);
        // Prefixed with the gauge id to match the "part" names below; null when no single part is
        // to blame.
        s["faultedPart"] = g.state.faultedPart.empty() ? json(nullptr) : json(g.placed.id + "." + g.state.faultedPart);
        json parts = json::array();
        for (const PartState& p : g.state.parts) {
            json part = {{"part", g.placed.id + "." + p.name}, {"name", p.name}, {"reading", number(p.reading)},
                         {"angle", number(p.angle)}, {"moving", p.moving}};
            part["icon"] = p.icon ? json(*p.icon) : json(nullptr);
            parts.push_back(std::move(part));
        }
        s["parts"] = std::move(parts);
        gauges[g.placed.id] = s;
    }
    json values = json::object();
    // Object keys in JSON are strings, so token 42 is found under "42", while panelJson sends it
    // as a number.
    for (uint32_t t : bench->tokens())
        values[std::to_string(t)] = bench->value(t);
    json failures = json::array();
    for (const auto& f : bench->failures())
        failures.push_back({{"key", f.key}, {"active", bench->failureActive(f.key)}});
    json events = json::array();
    for (const auto& e : bench->events())
        events.push_back(eventJson(e));
    // Each module's checked heap, live: its blocks, their bytes and the findings so far.
    json heaps = json::object();
    // Gauges can share a module, so one already entered is skipped. A gauge without a module, or a
    // module without a checked heap, adds no entry.
    for (const auto& g : bench->gauges())
        if (g.module && !heaps.contains(g.placed.module))
            if (const CheckedHeap* h = g.module->checkedHeap())
                heaps[g.placed.module] = {{"blocks", h->liveBlocks()}, {"bytes", h->liveBytes()},
                                          {"findings", g.module->heapFindings().size()}};
    // How many lines each module has written: the page fetches /api/log when one grows.
    json log = json::array();
    // Counts are told apart by position alone, and modules that did not load have no place in the
    // list.
    for (const auto& m : bench->moduleFiles())
        log.push_back(m.module->outputWritten());
    // A new bench counts its reloads from zero, so reloadBase keeps the total from falling back: 3
    // on earlier benches and 2 on this one give 5. A panel file error takes the place of a
    // module's in watchError, and is also sent by itself.
    return {{"gauges", gauges}, {"values", values}, {"failures", failures}, {"events", events}, {"heap", heaps}, {"log", log},
            {"reload", reloadBase + bench->reloads()},
            {"watchError", panelError.empty() ? watchError : panelError},
            {"panelError", panelError}};
}

}  // namespace gaugebench
