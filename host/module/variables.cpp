/*
 * Stores simulation variables as eight raw bytes per token, answers key events from the host
 * profile and decides when a gauge has settled. Every setter ends in put, which chooses between a
 * table for low tokens and a map for the rest. Reads reinterpret the same bytes as a double or a
 * 32-bit integer, so the reader has to know which form was written.
 */
#include <cmath>
#include <cstring>

#include "gaugebench/bytes.h"
#include "gaugebench/module.h"

namespace gaugebench {

// A null profile falls back to the built-in one, whose deleter does nothing because the store does
// not own it.
VariableStore::VariableStore(std::shared_ptr<const HostProfile> profile)
    : profile_(profile ? std::move(profile)
                       : std::shared_ptr<const HostProfile>(&HostProfile::builtIn(), [](const HostProfile*) {}))
{
}

void VariableStore::setDouble(uint32_t token, double v)
{
    std::array<uint8_t, 8> b{};
    std::memcpy(b.data(), &v, 8);
    put(token, b);
}

void VariableStore::setU32(uint32_t token, uint32_t v)
{
    std::array<uint8_t, 8> b{};
    put32(b.data(), v);
    put(token, b);
}

void VariableStore::setRaw(uint32_t token, const std::array<uint8_t, 8>& bytes) { put(token, bytes); }

void VariableStore::put(uint32_t token, const std::array<uint8_t, 8>& bytes)
{
    if (token < kTableTokens) table_[token] = bytes;
    else values_[token] = bytes;
}

void VariableStore::set(uint32_t token, double v)
{
    if (!isIntegerToken(token)) {
        setDouble(token, v);
        return;
    }
    double t = std::trunc(v);
    // Writing the test as !(t >= 0) sends NaN to 0 along with negatives. So 3.9 stores 3, -2
    // stores 0 and 5e9 stores 0xFFFFFFFF; the cast never sees an out-of-range value.
    uint32_t u = !(t >= 0) ? 0 : t >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(t);
    setU32(token, u);
}

// Looks only in the map, so tokens below kTableTokens are not found here.
std::array<uint8_t, 8> VariableStore::rawElsewhere(uint32_t token) const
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

void answerKeyEvent(uint32_t eventId, uint32_t value, VariableStore& store)
{
    const KeyEventAnswer* a = store.profile().answer(eventId, value);
    if (!a) return;
    if (store.isIntegerToken(a->token)) store.set(a->token, a->setTo);
    else store.setDouble(a->token, a->setTo);
}

KeyEventHandler defaultKeyEventHandler() { return answerKeyEvent; }

// An update is quiet when elements and callback bits match the previous one in order and every
// needle has reached its target. One unquiet update restarts the count.
bool SettleWatch::observe(const std::vector<ElementUpdate>& elements)
{
    bool quiet = elements.size() == last_.size();
    for (size_t k = 0; quiet && k < elements.size(); ++k) {
        const ElementUpdate& a = elements[k];
        if (a.element != last_[k].element || a.callbackBits != last_[k].callbackBits) quiet = false;
        if (a.kind == ElementKind::Needle && a.sweep != a.targetSweep) quiet = false;
    }
    last_ = elements;
    quiet_ = quiet ? quiet_ + 1 : 0;
    return quiet_ >= kQuietUpdates;
}

}  // namespace gaugebench
