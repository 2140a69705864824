// Bulk SHA-256 through libcrypto gives the standard digests, byte for byte the ones the portable paths it
// replaced give (juce::SHA256 and libsodium), whole, in pieces and from streams, empty and large inputs included.

#include "engine/foundation/Sha256.h"

#include "support/TestEnvironment.h"

#include <gtest/gtest.h>
#include <juce_cryptography/juce_cryptography.h>
#include <sodium.h>

#include <vector>

namespace kestrove::rewrite::testing
{
namespace
{
using engine::Sha256;

std::vector<std::uint8_t> randomBytes (std::size_t size, std::int64_t seed)
{
    juce::Random random (seed);
    std::vector<std::uint8_t> bytes (size);
    for (auto& byte : bytes)
        byte = (std::uint8_t) random.nextInt (256);
    return bytes;
}

juce::String sodiumHex (const std::vector<std::uint8_t>& bytes)
{
    EXPECT_GE (sodium_init(), 0);
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256 (digest, bytes.data(), (unsigned long long) bytes.size());
    return juce::String::toHexString (digest, (int) sizeof (digest), 0);
}

TEST (Sha256, GivesThePublishedDigests)
{
    struct Vector
    {
        std::string message;
        const char* digest;
    };
    const std::vector<Vector> vectors {
        { "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855" },
        { "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad" },
        { "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
          "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1" },
        { std::string (1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0" },
    };
    for (const auto& v : vectors)
    {
        EXPECT_EQ (Sha256::hexOf (v.message.data(), v.message.size()), v.digest) << v.message.size() << " bytes";

        // In uneven pieces, as a message built from a header and a payload is hashed.
        Sha256 sha;
        for (std::size_t at = 0, step = 1; at < v.message.size(); at += step, step = step * 3 + 1)
            sha.update (v.message.data() + at, std::min (step, v.message.size() - at));
        EXPECT_EQ (sha.finishHex(), v.digest) << v.message.size() << " bytes in pieces";
    }
}

TEST (Sha256, MatchesTheFormerPathsOnTheSameBytes)
{
    // Around the 64-byte block and its 56-byte padding limit, and up to a take's wire message of several MiB.
    const std::size_t sizes[] = {
        0, 1, 55, 56, 63, 64, 65, 119, 120, 1000, 65536 + 3, (1u << 20) + 7, 3 * (1u << 20) + 33
    };
    for (const auto size : sizes)
    {
        const auto bytes = randomBytes (size, (std::int64_t) size + 11);
        const auto hex = Sha256::hexOf (bytes.data(), bytes.size());
        EXPECT_EQ (hex, juce::SHA256 (bytes.data(), bytes.size()).toHexString()) << size;
        EXPECT_EQ (hex, sodiumHex (bytes)) << size;
        EXPECT_EQ (hex.length(), 64);
        EXPECT_TRUE (hex.containsOnly ("0123456789abcdef")) << hex;
    }
}

TEST (Sha256, HashesAStreamToItsEndOrTheLengthAsked)
{
    TempDir dir ("tavorine-sha256");
    const auto bytes = randomBytes (2 * (1u << 20) + 17, 5);
    const auto file = dir / "take.bin";
    ASSERT_TRUE (file.replaceWithData (bytes.data(), bytes.size()));

    juce::FileInputStream whole (file);
    juce::String hex;
    ASSERT_TRUE (Sha256::hexOfStream (whole, whole.getTotalLength(), hex));
    EXPECT_EQ (hex, juce::SHA256 (file).toHexString());
    EXPECT_EQ (whole.getPosition(), (juce::int64) bytes.size());

    // Asked for more than the stream holds: the digest of what it holds, and the position says how much.
    juce::MemoryInputStream shorter (bytes.data(), 1000, false);
    ASSERT_TRUE (Sha256::hexOfStream (shorter, 5000, hex));
    EXPECT_EQ (hex, juce::SHA256 (bytes.data(), 1000).toHexString());
    EXPECT_EQ (shorter.getPosition(), 1000);

    juce::MemoryInputStream empty (nullptr, 0, false);
    ASSERT_TRUE (Sha256::hexOfStream (empty, 0, hex));
    EXPECT_EQ (hex, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}
} // namespace
} // namespace kestrove::rewrite::testing
