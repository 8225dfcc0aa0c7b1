// SHA-256, as the seal of a debug file needs it: the module's bytes and the debug file's own
// are hashed at every load. The processor's SHA instructions do it where it has them (about
// ten times the speed of a plain implementation on a debug file of half a megabyte); the
// plain one elsewhere. Private to the layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace gaugebench::debugfile {

class Sha256 {
public:
    Sha256();
    void update(const uint8_t* bytes, size_t size);
    // The digest as 64 lower-case hex digits; the object is spent afterwards.
    std::string finalHex();

    // Whether this processor's SHA instructions are used, and a switch for the tests that
    // compare both ways.
    static bool usesShaInstructions();
    static void forcePlain(bool plain);

private:
    uint32_t state_[8];
    uint8_t pending_[64];
    size_t pendingSize_ = 0;
    uint64_t total_ = 0;
};

}  // namespace gaugebench::debugfile
