/*
 * Hashes bytes fed in pieces: update cuts them into 64-byte blocks for compress, which picks one
 * of two block functions, and finalHex sends the padding through update before printing the state.
 * Both block functions take and leave the eight state words in the same order, so either can
 * continue the other's work. Their round constants are worked out at compile time from a list of
 * primes.
 */
#include "sha256.h"

#include <cpuid.h>
#include <immintrin.h>

#include <array>
#include <cstring>

namespace gaugebench::debugfile {
namespace {

// The round constants and the initial state, worked out as the standard defines them: the
// first 32 bits of the fractional parts of the cube roots of the first 64 primes, and of the
// square roots of the first 8, in integers (no floating point to round).
constexpr uint32_t root(uint32_t prime, int degree)
{
    // floor(prime^(1/degree) * 2^32), by bisection on the integer root of prime * 2^(32*degree).
    const unsigned __int128 target = static_cast<unsigned __int128>(prime) << (32 * degree);
    // The answer stays in [low, high). The largest prime used is 311, whose cube root is below 7,
    // so 2^36 is above every root, and mid cubed stays under 2^108, inside 128 bits.
    uint64_t low = 0, high = uint64_t{1} << 36;
    while (low + 1 < high) {
        const uint64_t mid = (low + high) / 2;
        unsigned __int128 power = 1;
        for (int i = 0; i < degree; ++i) power *= mid;
        (power <= target ? low : high) = mid;
    }
    // The cast drops the whole part of the root: for the square root of 2, low is 0x16A09E667 and
    // 0x6A09E667 remains.
    return static_cast<uint32_t>(low);
}

constexpr std::array<uint32_t, 64> kPrimes = [] {
    std::array<uint32_t, 64> p{};
    uint32_t n = 2;
    for (size_t found = 0; found < p.size(); ++n) {
        bool prime = true;
        for (uint32_t d = 2; d * d <= n; ++d) prime = prime && n % d != 0;
        if (prime) p[found++] = n;
    }
    return p;
}();

constexpr std::array<uint32_t, 64> kRound = [] {
    std::array<uint32_t, 64> k{};
    for (size_t i = 0; i < k.size(); ++i) k[i] = root(kPrimes[i], 3);
    return k;
}();

constexpr std::array<uint32_t, 8> kInitial = [] {
    std::array<uint32_t, 8> h{};
    for (size_t i = 0; i < h.size(); ++i) h[i] = root(kPrimes[i], 2);
    return h;
}();

// Checks the ends of both tables, so a mistake in the bisection or the prime list stops the build.
static_assert(kRound[0] == 0x428A2F98 && kRound[63] == 0xC67178F2 && kInitial[0] == 0x6A09E667 && kInitial[7] == 0x5BE0CD19);

// n must be 1 to 31, since a shift by 32 is undefined; the callers here pass 2 to 25.
constexpr uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

void compressPlain(uint32_t state[8], const uint8_t* data, size_t blocks)
{
    for (; blocks > 0; --blocks, data += 64) {
        uint32_t w[64];
        for (int t = 0; t < 16; ++t)
            w[t] = uint32_t{data[4 * t]} << 24 | uint32_t{data[4 * t + 1]} << 16 | uint32_t{data[4 * t + 2]} << 8 | data[4 * t + 3];
        for (int t = 16; t < 64; ++t) {
            const uint32_t s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
            const uint32_t s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
            w[t] = w[t - 16] + s0 + w[t - 7] + s1;
        }
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4], f = state[5], g = state[6], h = state[7];
        for (int t = 0; t < 64; ++t) {
            const uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRound[t] + w[t];
            const uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            // The order matters: each variable is read before it is overwritten, so e takes the
            // old d and b the old a.
            h = g, g = f, f = e, e = d + t1, d = c, c = b, b = a, a = t1 + t2;
        }
        state[0] += a, state[1] += b, state[2] += c, state[3] += d, state[4] += e, state[5] += f, state[6] += g, state[7] += h;
    }
}

// The same with the SHA extensions: two rounds an instruction, the message schedule four
// words at a time. The state is kept as the instructions take it (ABEF and CDGH).
[[gnu::target("sha,sse4.1,ssse3")]] void compressSha(uint32_t state[8], const uint8_t* data, size_t blocks)
{
    // Reverses the bytes within each 32-bit word, because the message is big-endian and the loads
    // are little-endian.
    const __m128i swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    __m128i tmp = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[0])), 0xB1);  // CDAB
    __m128i state1 = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4])), 0x1B);  // EFGH
    __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);  // ABEF
    state1 = _mm_blend_epi16(state1, tmp, 0xF0);       // CDGH
    for (; blocks > 0; --blocks, data += 64) {
        const __m128i abef = state0, cdgh = state1;
        __m128i w[4];
        // Each pass does four rounds. w is a ring: at i = 4, w[0] still holds W[0..3], the oldest
        // words, and is replaced by W[16..19].
        for (int i = 0; i < 16; ++i) {
            __m128i& wi = w[i % 4];
            if (i < 4) {
                wi = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)), swap);
            } else {
                // W[t] = s1(W[t-2]) + W[t-7] + s0(W[t-15]) + W[t-16], for t = 4i .. 4i+3.
                __m128i next = _mm_sha256msg1_epu32(w[i % 4], w[(i + 1) % 4]);
                // Picks W[t-7] across two vectors: at i = 4, words 9 to 12 out of W[8..11] and
                // W[12..15].
                next = _mm_add_epi32(next, _mm_alignr_epi8(w[(i + 3) % 4], w[(i + 2) % 4], 4));
                wi = _mm_sha256msg2_epu32(next, w[(i + 3) % 4]);
            }
            __m128i message = _mm_add_epi32(wi, _mm_loadu_si128(reinterpret_cast<const __m128i*>(&kRound[4 * i])));
            // The instruction returns the new ABEF, and the old ABEF serves as the new CDGH. So
            // the two variables swap roles here and swap back in the second call.
            state1 = _mm_sha256rnds2_epu32(state1, state0, message);
            // Brings the upper two words down, as the instruction reads only the low two.
            message = _mm_shuffle_epi32(message, 0x0E);
            state0 = _mm_sha256rnds2_epu32(state0, state1, message);
        }
        state0 = _mm_add_epi32(state0, abef);
        state1 = _mm_add_epi32(state1, cdgh);
    }
    tmp = _mm_shuffle_epi32(state0, 0x1B);          // FEBA
    state1 = _mm_shuffle_epi32(state1, 0xB1);       // DCHG
    state0 = _mm_blend_epi16(tmp, state1, 0xF0);    // DCBA
    state1 = _mm_alignr_epi8(state1, tmp, 8);       // HGFE
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[0]), state0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[4]), state1);
}

bool processorHasSha()
{
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    const bool ssse3 = (c & (1u << 9)) != 0, sse41 = (c & (1u << 19)) != 0;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    return ssse3 && sse41 && (b & (1u << 29)) != 0;
}

// Until this is initialised it reads false, so a hash made by an earlier static initialiser takes
// the plain path, with the same digest.
const bool gHasSha = processorHasSha();
bool gForcePlain = false;

void compress(uint32_t state[8], const uint8_t* data, size_t blocks)
{
    if (gHasSha && !gForcePlain) compressSha(state, data, blocks);
    else compressPlain(state, data, blocks);
}

}  // namespace

Sha256::Sha256() { std::memcpy(state_, kInitial.data(), sizeof state_); }

void Sha256::update(const uint8_t* bytes, size_t size)
{
    total_ += size;
    if (pendingSize_ > 0) {
        // pendingSize_ is below 64 between calls, so there is always room for at least one byte.
        const size_t take = std::min(size, sizeof pending_ - pendingSize_);
        std::memcpy(pending_ + pendingSize_, bytes, take);
        pendingSize_ += take, bytes += take, size -= take;
        if (pendingSize_ < sizeof pending_) return;
        compress(state_, pending_, 1);
        pendingSize_ = 0;
    }
    // Whole blocks are hashed straight from the caller's buffer, without a copy through pending_.
    if (size >= 64) {
        compress(state_, bytes, size / 64);
        bytes += size / 64 * 64;
        size %= 64;
    }
    std::memcpy(pending_, bytes, size);
    pendingSize_ = size;
}

std::string Sha256::finalHex()
{
    // Taken before the padding goes through update, which adds to total_ as well.
    const uint64_t bits = total_ * 8;
    uint8_t tail[72] = {0x80};
    // Padding plus the 8 length bytes must end on a block. With 3 bytes pending it is 53, and 3 +
    // 53 + 8 = 64; with 56 pending the length no longer fits, so it is 64, which fills tail's 72
    // bytes.
    const size_t padding = (pendingSize_ < 56 ? 56 : 120) - pendingSize_;
    for (int i = 0; i < 8; ++i) tail[padding + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
    update(tail, padding + 8);
    std::string hex(64, '0');
    for (int i = 0; i < 32; ++i) {
        const uint8_t byte = static_cast<uint8_t>(state_[i / 4] >> (24 - 8 * (i % 4)));
        hex[2 * i] = "0123456789abcdef"[byte >> 4];
        hex[2 * i + 1] = "0123456789abcdef"[byte & 15];
    }
    return hex;
}

bool Sha256::usesShaInstructions() { return gHasSha && !gForcePlain; }
// Applies to the whole process from the next compress call on, even in the middle of a message.
void Sha256::forcePlain(bool plain) { gForcePlain = plain; }

}  // namespace gaugebench::debugfile
