/*
 * Checks text compiled into the program: update keys, tested only when configured, and labels
 * whose bytes must decode as UTF-8.
 */
#include "engine/foundation/ProcessStatics.h"

#include <gtest/gtest.h>

#include <cstring>

namespace kestrove::rewrite::engine
{
namespace
{
// Empty text passes as well, so callers check length or emptiness themselves.
bool isLowerHex (const juce::String& text)
{
    return text.containsOnly ("0123456789abcdef");
}

// The keys come from the build configuration; whatever was configured must have the form the update check reads.
TEST (ProcessStatics, ConfiguredUpdateKeysHaveTheirFixedForm)
{
    const juce::String ed25519 (updateManifestEd25519PublicKey);
    if (ed25519.isNotEmpty())
    {
        // 64 hex digits hold 32 bytes.
        EXPECT_EQ (ed25519.length(), 64);
        EXPECT_TRUE (isLowerHex (ed25519));
    }

    const juce::String rsa (updateManifestRsaPublicKey);
    if (rsa.isNotEmpty())
    {
        const auto exponent = rsa.upToFirstOccurrenceOf (",", false, false);
        // With no comma this half comes back empty, and the length check below fails.
        const auto modulus = rsa.fromFirstOccurrenceOf (",", false, false);
        EXPECT_TRUE (exponent.isNotEmpty() && isLowerHex (exponent)) << exponent;
        // 1024 hex digits are 512 bytes, a modulus of 4096 bits.
        EXPECT_EQ (modulus.length(), 1024);
        EXPECT_TRUE (isLowerHex (modulus));
    }
}

TEST (ProcessStatics, TextsAreUtf8)
{
    EXPECT_STREQ (productName, "Tavorine");
    EXPECT_EQ (juce::String::fromUTF8 (annotationDrawLabel), juce::String::charToString (0x270E) + " Draw");
    EXPECT_EQ (juce::String::fromUTF8 (annotationEraseMineLabel), juce::String::charToString (0x232B) + " Erase mine");
}

} // namespace
} // namespace kestrove::rewrite::engine
