/*
 * Keeps simulation variables in one map from token to eight raw bytes, and supplies the default
 * key-event response and tooltip texts. Integers and doubles share the same storage without a type
 * mark, so a token must be read in the form it was written.
 */
#include <cmath>
#include <cstring>

#include "common/bytes.h"
#include "gaugebench/module.h"

namespace gaugebench {

void VariableStore::setDouble(uint32_t token, double v)
{
    std::array<uint8_t, 8> b{};
    std::memcpy(b.data(), &v, 8);
    values_[token] = b;
}

void VariableStore::setU32(uint32_t token, uint32_t v)
{
    std::array<uint8_t, 8> b{};
    put32(b.data(), v);
    values_[token] = b;
}

void VariableStore::setRaw(uint32_t token, const std::array<uint8_t, 8>& bytes) { values_[token] = bytes; }

void VariableStore::set(uint32_t token, double v)
{
    if (!isIntegerToken(token)) {
        setDouble(token, v);
        return;
    }
    double t = std::trunc(v);
    // Clamps before casting, as converting an out-of-range double is undefined: NaN and negatives
    // become 0, 5e9 becomes 0xFFFFFFFF.
    uint32_t u = !(t >= 0) ? 0 : t >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(t);
    setU32(token, u);
}

// A token never set reads as eight zero bytes, and looking it up adds no entry.
std::array<uint8_t, 8> VariableStore::raw(uint32_t token) const
{
    auto it = values_.find(token);
    return it == values_.end() ? std::array<uint8_t, 8>{} : it->second;
}

double VariableStore::getDouble(uint32_t token) const
{
    auto b = raw(token);
    return gaugebench::getDouble(b.data());
}

uint32_t VariableStore::getU32(uint32_t token) const
{
    auto b = raw(token);
    return get32(b.data());
}

KeyEventHandler defaultKeyEventHandler()
{
    return [](uint32_t eventId, uint32_t value, VariableStore& store) {
        // The event's distance from the start of the range is stored, so 0x101A5 with value 0 puts
        // 2 in token 307. Other combinations change nothing.
        if (eventId >= 0x101A3 && eventId <= 0x101A9 && value == 0) store.setU32(307, eventId - 0x101A3);
        else if (eventId == 0x101AA && value == 7) store.setU32(307, 7);
    };
}

// An id not in the table gives an empty string, not an error.
std::string tooltipText(uint32_t helpId)
{
    struct Tip {
        uint32_t id;
        const char* text;
    };
    static const Tip tips[] = {
        {0xAB02, "Airspeed"},
        {0xAB21, "Engine speed"},
        {0xAA00, "G-load"},
        {0xAA2B, "Afterburner"},
        {0xAB2D, "Fuel selector"},
    };
    for (const auto& t : tips)
        if (t.id == helpId) return t.text;
    return "";
}

}  // namespace gaugebench
