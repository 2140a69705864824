#pragma once

#include <juce_core/juce_core.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kestrove::rewrite::engine
{

/** One public key a signed manifest may be checked against. */
struct TrustedKey
{
    static constexpr int kindRsa = 0;
    static constexpr int kindEd25519 = 1;

    int kind = kindRsa;
    /** "rsa-" or "ed25519-" and 16 lower-case hex digits; empty for an RSA entry without a usable modulus. */
    juce::String keyId;
    /** RSA: the exponent in hex, a comma, the modulus in hex. Ed25519: empty. */
    juce::String keyText;
    std::array<std::uint8_t, 32> ed25519Key {};
};

using TrustedKeyRing = std::vector<TrustedKey>;

struct EnvelopeVerification
{
    bool verified = false;
    /** The ring entry that verified the signature, when verified. */
    TrustedKey key;
};

/** The longest signed text (UTF-8 bytes) and the deepest nesting a check looks at. */
constexpr int maxSignedTextBytes = 65536;
constexpr int maxSignedTextDepth = 16;

/** The ring from the two key texts: the RSA entry first (always present), then the Ed25519 entry when its
    text is 64 hex digits naming a canonical key outside the small-order points. */
TrustedKeyRing buildTrustedKeyRing (const juce::String& ed25519Hex, const juce::String& rsaText);

/** The ring of this build's compiled-in keys, built once per process on first use. */
const TrustedKeyRing& compiledTrustedKeyRing();

/** Names an Ed25519 key (64 hex digits) that takes the compiled one's place for the update manifest: for a
    signing side that holds another key than the one this build was given, such as a test's stand-in service.
    The manifest it admits can only announce a version; nothing is downloaded on its word. */
constexpr const char* updateKeyVariable = "TAVORINE_UPDATE_ED25519_PUBLIC_KEY";

/** The ring the update check trusts: the compiled ring, or the compiled RSA key with the Ed25519 key the
    variable names when it is set (a text that names no usable key then admits no Ed25519 signature). */
TrustedKeyRing updateTrustedKeyRing();

/** Whether the signed text was signed by a ring key: the text's "keyId" picks the candidates (only RSA
    entries are tried without one). Pure: no lock, no I/O, no logging, never throws. */
EnvelopeVerification verifySignedEnvelope (const juce::String& signedText, const juce::String& signatureText,
                                           const TrustedKeyRing& ring) noexcept;

/** RSA PKCS#1 v1.5 with SHA-256 over the text's UTF-8 bytes; the signature is Base64 of the value written
    least significant byte first, without trailing zero bytes. */
bool verifyRsaPkcs1Sha256 (const juce::String& signedText, const juce::String& signatureText,
                           const juce::BigInteger& exponent, const juce::BigInteger& modulus) noexcept;

/** Ed25519 over raw bytes, with the encoding checks done here before the library is asked: a canonical key
    outside the small-order points, a canonical R and S below the group order. */
bool verifyEd25519 (const void* message, std::size_t size, const std::uint8_t* signature64,
                    const std::uint8_t* publicKey32) noexcept;

/** The Ed25519 key checks alone: canonical (below 2^255 - 19) and not one of the eight small-order points. */
bool isUsableEd25519Key (const std::uint8_t* publicKey32) noexcept;

/** "ed25519-"/"rsa-" plus the first 8 bytes of SHA-256 of the key bytes as 16 lower-case hex digits. */
juce::String makeKeyId (const juce::String& prefix, const void* keyBytes, std::size_t size);

/** Strict standard Base64: the RFC 4648 alphabet with "=" padding, no white space, canonical padding bits.
    False for anything else. */
bool decodeStrictBase64 (const juce::String& text, juce::MemoryBlock& out);

} // namespace kestrove::rewrite::engine
