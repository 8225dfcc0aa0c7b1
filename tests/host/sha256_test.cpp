// The digest a debug file's seal is checked with (host/symbols/sha256.h, private to the
// layer): the standard's own examples, and the processor's SHA instructions against the plain
// rounds on every length around the block edges, fed whole and in pieces.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "sha256.h"

using gaugebench::debugfile::Sha256;

namespace {

// Hashes the text in one update, or in updates of `piece` bytes with a shorter last one: 1000000
// bytes by 7 make 142857 full pieces and one of 1 byte. Empty text makes no update at all.
std::string digest(const std::string& text, size_t piece = 0)
{
    Sha256 hash;
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    // A step of 0 would never advance the loop; one past the size takes the whole text in a single
    // step.
    if (piece == 0) piece = text.size() + 1;
    for (size_t at = 0; at < text.size(); at += piece) hash.update(bytes + at, std::min(piece, text.size() - at));
    return hash.finalHex();
}

// The switch is static, so it holds for every Sha256 until this goes out of scope. The destructor
// sets it to false rather than to its former value, so an inner Plain would end an outer one's
// effect.
struct Plain {
    explicit Plain(bool on) { Sha256::forcePlain(on); }
    ~Plain() { Sha256::forcePlain(false); }
};

}  // namespace

TEST(Sha256, GivesTheStandardsExamples)
{
    struct Case {
        std::string text;
        const char* hex;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (bool plain : {false, true}) {
        const Plain mode(plain);
        for (const Case& c : cases) {
            EXPECT_EQ(digest(c.text), c.hex) << c.text.size() << " bytes, plain " << plain;
            EXPECT_EQ(digest(c.text, 7), c.hex) << c.text.size() << " bytes in pieces of 7, plain " << plain;
        }
    }
}

TEST(Sha256, TheProcessorsInstructionsAgreeWithThePlainRoundsOnEveryLength)
{
    // Without them both sides would run the plain rounds and agree trivially.
    if (!Sha256::usesShaInstructions()) GTEST_SKIP() << "this processor has no SHA instructions";
    std::mt19937 random(256);
    for (size_t size = 0; size <= 300; ++size) {
        std::string text(size, '\0');
        for (char& c : text) c = static_cast<char>(random());
        // From 1 to 70 bytes, so pieces fall short of, match or overrun a 64-byte block.
        const size_t piece = 1 + random() % 70;
        std::string plain;
        {
            // Must end before the digests below, or they would be plain too.
            const Plain mode(true);
            plain = digest(text);
        }
        EXPECT_EQ(digest(text), plain) << size << " bytes";
        EXPECT_EQ(digest(text, piece), plain) << size << " bytes in pieces of " << piece;
    }
}
