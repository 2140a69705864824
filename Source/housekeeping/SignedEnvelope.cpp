/*
 * Checks a detached signature over a JSON text against a ring of public keys. verifySignedEnvelope
 * limits the text, reads the key id it names, picks the matching keys and hands each to the
 * Ed25519 or RSA check. Ed25519 uses libsodium after extra tests on the encodings, while RSA
 * rebuilds the expected padded block and compares it whole. Rings come from buildTrustedKeyRing,
 * fed with the compiled key texts or with an Ed25519 key from the environment. A failure of any
 * kind gives a plain negative result without a reason.
 */
#include "housekeeping/SignedEnvelope.h"

#include "engine/foundation/FileHelpers.h"
#include "engine/foundation/ProcessStatics.h"

#include <juce_cryptography/juce_cryptography.h>

#include <sodium.h>

#include <cstring>

namespace kestrove::rewrite::engine
{

namespace
{
constexpr const char* ed25519Prefix = "ed25519-";
constexpr const char* rsaPrefix = "rsa-";
constexpr int keyIdHexDigits = 16;
constexpr int ed25519KeyHexDigits = 64;
constexpr int ed25519SignatureBytes = 64;
// A 64-byte signature takes 88 Base64 characters, so this bounds the decoding work with room to
// spare.
constexpr int maxEd25519SignatureChars = 128;
/** 00 01, at least eight FF, 00, the DigestInfo and the 32-byte digest. */
constexpr int minRsaModulusBytes = 62;

/** 2^255 - 19, least significant byte first. */
constexpr std::uint8_t fieldPrime[32] = { 0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                          0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                          0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f };

/** The group order L = 2^252 + 27742317777372353535851937790883648493, least significant byte first. */
constexpr std::uint8_t groupOrder[32] = { 0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                          0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10 };

/** The canonical encodings of the eight points of the small-order subgroup. */
constexpr const char* smallOrderKeys[8] = {
    "0100000000000000000000000000000000000000000000000000000000000000",
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "0000000000000000000000000000000000000000000000000000000000000000",
    "0000000000000000000000000000000000000000000000000000000000000080",
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",
};

// Goes straight before the digest in the expected RSA block; 19 + 32 bytes plus the zero in front
// make the 52 used there.
constexpr std::uint8_t sha256DigestInfo[19] = { 0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                                0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20 };

/** a < b for two 32-byte little-endian numbers, a's top bit optionally cleared. */
bool lessThan (const std::uint8_t* a, const std::uint8_t* b, bool clearTopBit) noexcept
{
    // Starts at the most significant byte, so the first difference decides. Equal numbers give
    // false, which means a value equal to the limit is refused.
    for (int i = 31; i >= 0; --i)
    {
        const std::uint8_t byte = (i == 31 && clearTopBit) ? (std::uint8_t) (a[i] & 0x7f) : a[i];
        if (byte != b[i])
            return byte < b[i];
    }
    return false;
}

int hexDigitValue (juce::juce_wchar c) noexcept
{
    if (c >= '0' && c <= '9')
        return (int) (c - '0');
    if (c >= 'a' && c <= 'f')
        return (int) (c - 'a' + 10);
    if (c >= 'A' && c <= 'F')
        return (int) (c - 'A' + 10);
    return -1;
}

// Stricter than hexDigitValue because makeKeyId produces lower-case digits and ids are compared as
// text.
bool isLowerHex (juce::juce_wchar c) noexcept
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

bool isUtf8WithinLimit (const juce::String& text) noexcept
{
    return text.getNumBytesAsUTF8() <= (size_t) maxSignedTextBytes;
}

/** The big-endian bytes of n without leading zeros. */
juce::MemoryBlock bigEndianBytes (const juce::BigInteger& n)
{
    const auto littleEndian = n.toMemoryBlock();
    const auto* bytes = static_cast<const std::uint8_t*> (littleEndian.getData());
    size_t size = littleEndian.getSize();
    // Zero ends up as an empty block. For 0x0102 the little-endian bytes 02 01 come out as 01 02.
    while (size > 0 && bytes[size - 1] == 0)
        --size;

    juce::MemoryBlock out (size);
    auto* dest = static_cast<std::uint8_t*> (out.getData());
    for (size_t i = 0; i < size; ++i)
        dest[i] = bytes[size - 1 - i];
    return out;
}

// The text is the exponent, a comma and the modulus, both in hex. Without a comma both numbers
// keep their values, which are zero in tryRsa, and the RSA check then refuses them.
void splitRsaKeyText (const juce::String& keyText, juce::BigInteger& exponent, juce::BigInteger& modulus)
{
    const int comma = keyText.indexOfChar (',');
    if (comma < 0)
        return;
    exponent.parseString (keyText.substring (0, comma), 16);
    modulus.parseString (keyText.substring (comma + 1), 16);
}

/** Reads the text's "keyId": present tells whether the text is a JSON object holding one; false when it is
    there but not a well-formed id (upper-case digits included). */
bool readRequestedKeyId (const juce::String& signedText, bool& present, juce::String& keyId)
{
    present = false;
    juce::var parsed;
    // A text that is not JSON names no key, so this is not an error here; the caller then tries
    // RSA keys only.
    if (juce::JSON::parse (signedText, parsed).failed())
        return true;
    const auto* object = parsed.getDynamicObject();
    if (object == nullptr || ! object->hasProperty ("keyId"))
        return true;

    // Set before the id is checked, so a malformed id is not mistaken for a missing one, which
    // would let RSA keys be tried.
    present = true;
    const auto& value = object->getProperty ("keyId");
    // A value that is not a string becomes empty and fails the prefix test below.
    keyId = value.isString() ? value.toString() : juce::String();

    juce::String rest;
    if (keyId.startsWith (ed25519Prefix))
        rest = keyId.substring ((int) std::strlen (ed25519Prefix));
    else if (keyId.startsWith (rsaPrefix))
        rest = keyId.substring ((int) std::strlen (rsaPrefix));
    else
        return false;

    if (rest.length() != keyIdHexDigits)
        return false;
    for (auto p = rest.getCharPointer(); ! p.isEmpty(); ++p)
        if (! isLowerHex (*p))
            return false;
    return true;
}

bool tryEd25519 (const juce::String& signedText, const juce::String& signatureText, const TrustedKey& key)
{
    // Tested before decoding, so an overlong text costs nothing more.
    if (signatureText.length() > maxEd25519SignatureChars)
        return false;
    juce::MemoryBlock signature;
    if (! decodeStrictBase64 (signatureText, signature) || signature.getSize() != (size_t) ed25519SignatureBytes)
        return false;

    const auto* text = signedText.toRawUTF8();
    return verifyEd25519 (text, std::strlen (text), static_cast<const std::uint8_t*> (signature.getData()),
                          key.ed25519Key.data());
}

bool tryRsa (const juce::String& signedText, const juce::String& signatureText, const TrustedKey& key)
{
    juce::BigInteger exponent, modulus;
    splitRsaKeyText (key.keyText, exponent, modulus);
    return verifyRsaPkcs1Sha256 (signedText, signatureText, exponent, modulus);
}

TrustedKeyRing ringOfCompiledKeys()
{
    return buildTrustedKeyRing (updateManifestEd25519PublicKey, updateManifestRsaPublicKey);
}
} // namespace

bool decodeStrictBase64 (const juce::String& text, juce::MemoryBlock& out)
{
    if (text.isEmpty() || text.length() % 4 != 0)
        return false;
    juce::MemoryOutputStream stream;
    if (! juce::Base64::convertFromBase64 (stream, text))
        return false;
    // out is filled before the last test, so its contents count only when the function returns
    // true.
    out = stream.getMemoryBlock();
    // The decoder tolerates padding inside the text and stray bits before it; only the one canonical spelling
    // of the bytes is accepted.
    return juce::Base64::toBase64 (out.getData(), out.getSize()) == text;
}

// The id is the prefix and the first 16 hex digits of the key's SHA-256, which is 8 of its 32
// bytes.
juce::String makeKeyId (const juce::String& prefix, const void* keyBytes, std::size_t size)
{
    const juce::SHA256 digest (keyBytes, size);
    return prefix + digest.toHexString().substring (0, keyIdHexDigits);
}

// Accepts a key only if its coordinate is below the field prime and it is not a small-order point.
// With a small-order key a signature can hold for messages that no key owner signed. The top bit
// is left out of the range test because it carries the sign of x.
bool isUsableEd25519Key (const std::uint8_t* publicKey32) noexcept
{
    if (! lessThan (publicKey32, fieldPrime, true))
        return false;

    char hex[ed25519KeyHexDigits + 1];
    static constexpr char digits[] = "0123456789abcdef";
    for (int i = 0; i < 32; ++i)
    {
        // The high half of each byte comes first and digits are lower-case, as in smallOrderKeys;
        // otherwise strcmp would not find a match.
        hex[2 * i] = digits[publicKey32[i] >> 4];
        hex[2 * i + 1] = digits[publicKey32[i] & 0x0f];
    }
    hex[ed25519KeyHexDigits] = 0;

    for (const auto* blocked : smallOrderKeys)
        if (std::strcmp (hex, blocked) == 0)
            return false;
    return true;
}

// The first 32 signature bytes are R and the last 32 are S. Both are range-checked before
// libsodium is called, so a second spelling of the same values is refused whatever the library
// accepts.
bool verifyEd25519 (const void* message, std::size_t size, const std::uint8_t* signature64,
                    const std::uint8_t* publicKey32) noexcept
{
    if (! isUsableEd25519Key (publicKey32))
        return false;
    if (! lessThan (signature64, fieldPrime, true))
        return false; // R not canonical
    // Adding L to S leaves the verification equation unchanged, so without this test one signature
    // could be written in more than one way.
    if (! lessThan (signature64 + 32, groupOrder, false))
        return false; // S not reduced

    // sodium_init returns 0 the first time, 1 when already done and -1 on failure. The static runs
    // it once, even with several threads.
    static const bool libraryReady = sodium_init() >= 0;
    if (! libraryReady)
        return false;
    return crypto_sign_ed25519_verify_detached (signature64, static_cast<const unsigned char*> (message), size,
                                                publicKey32) == 0;
}

// Recovers the padded block from the signature and compares it with one built from the text. The
// try block is needed because allocations can throw while the function is noexcept.
bool verifyRsaPkcs1Sha256 (const juce::String& signedText, const juce::String& signatureText,
                           const juce::BigInteger& exponent, const juce::BigInteger& modulus) noexcept
{
    try
    {
        if (modulus.isZero())
            return false;
        // The modulus length in bytes: a highest bit of 2047 gives 2055 / 8 = 256.
        const int k = (modulus.getHighestBit() + 8) / 8;

        // For k = 256 the Base64 text needs 344 characters, so anything above 408 is refused
        // before decoding.
        if (signatureText.length() > 4 * ((k + 2) / 3) + 64)
            return false;
        juce::MemoryBlock signature;
        if (! decodeStrictBase64 (signatureText, signature))
            return false;
        const auto size = signature.getSize();
        // The signature bytes are little-endian, as loadFromMemoryBlock expects, so the last one
        // is the most significant. A zero there would be a longer spelling of the same number; a
        // signature shorter than k is allowed.
        if (size < 1 || size > (size_t) k || static_cast<const std::uint8_t*> (signature.getData())[size - 1] == 0)
            return false;

        juce::BigInteger s;
        s.loadFromMemoryBlock (signature);
        // Values at or above the modulus are refused because they would reduce to the same result
        // as a smaller one.
        if (s.isZero() || s.compareAbsolute (modulus) >= 0 || exponent.isZero())
            return false;

        // At 62 bytes the layout below has exactly eight FF bytes (2 + 8 + 1 + 19 + 32); a smaller
        // k would leave too few, and below 52 zeroAt would wrap around.
        if (k < minRsaModulusBytes)
            return false;

        juce::BigInteger m (s);
        // Replaces m with s to the power of the exponent, modulo the modulus.
        m.exponentModulo (exponent, modulus);

        const auto* text = signedText.toRawUTF8();
        const juce::SHA256 digest (text, std::strlen (text));
        const auto hash = digest.getRawData();

        // Filled with FF first, so only the other parts need writing. For k = 256 the zero is at
        // 204, FF fills 2 to 203, the DigestInfo 205 to 223 and the digest 224 to 255.
        std::vector<std::uint8_t> expected ((size_t) k, 0xff);
        expected[0] = 0x00;
        expected[1] = 0x01;
        const size_t zeroAt = (size_t) k - 52;
        expected[zeroAt] = 0x00;
        std::memcpy (expected.data() + zeroAt + 1, sha256DigestInfo, sizeof (sha256DigestInfo));
        std::memcpy (expected.data() + zeroAt + 1 + sizeof (sha256DigestInfo), hash.getData(), 32);

        const auto actual = bigEndianBytes (m);
        if (actual.getSize() > (size_t) k)
            return false;
        std::vector<std::uint8_t> padded ((size_t) k, 0);
        // The number has lost its leading zeros, and the expected block begins with one, so the
        // bytes are aligned to the right before comparing.
        std::memcpy (padded.data() + (size_t) k - actual.getSize(), actual.getData(), actual.getSize());
        // Comparing every byte leaves no room for extra data or short padding, which parsing the
        // block could let through.
        return padded == expected;
    }
    catch (...)
    {
        return false;
    }
}

// The RSA entry is always first, even if its text is unreadable; its keyId then stays empty. The
// Ed25519 entry is added only when its hex is complete and the key usable, so the ring holds one
// or two keys.
TrustedKeyRing buildTrustedKeyRing (const juce::String& ed25519Hex, const juce::String& rsaText)
{
    TrustedKeyRing ring;

    TrustedKey rsa;
    rsa.kind = TrustedKey::kindRsa;
    rsa.keyText = rsaText;
    const int comma = rsaText.indexOfChar (',');
    if (comma >= 1)
    {
        juce::BigInteger modulus;
        modulus.parseString (rsaText.substring (comma + 1), 16);
        // The id is taken over the modulus without leading zeros, so zeros in front in the key
        // text do not change it.
        const auto bytes = bigEndianBytes (modulus);
        if (bytes.getSize() > 0)
            rsa.keyId = makeKeyId (rsaPrefix, bytes.getData(), bytes.getSize());
    }
    ring.push_back (rsa);

    if (ed25519Hex.length() != ed25519KeyHexDigits)
        return ring;

    TrustedKey ed;
    ed.kind = TrustedKey::kindEd25519;
    for (int i = 0; i < 32; ++i)
    {
        const int high = hexDigitValue (ed25519Hex[2 * i]);
        const int low = hexDigitValue (ed25519Hex[2 * i + 1]);
        // One bad digit drops the Ed25519 key and leaves a ring with RSA alone.
        if (high < 0 || low < 0)
            return ring;
        ed.ed25519Key[(size_t) i] = (std::uint8_t) (high * 16 + low);
    }
    if (! isUsableEd25519Key (ed.ed25519Key.data()))
        return ring;

    ed.keyId = makeKeyId (ed25519Prefix, ed.ed25519Key.data(), ed.ed25519Key.size());
    ring.push_back (ed);
    return ring;
}

const TrustedKeyRing& compiledTrustedKeyRing()
{
    // Built on first use and then shared, so the returned reference stays valid for later callers.
    static const TrustedKeyRing ring = ringOfCompiledKeys();
    return ring;
}

// The environment variable replaces only the Ed25519 key. If its text is not usable the ring has
// just the RSA entry; the compiled Ed25519 key does not come back in.
TrustedKeyRing updateTrustedKeyRing()
{
    const auto named = juce::SystemStats::getEnvironmentVariable (updateKeyVariable, {}).trim();
    if (named.isEmpty())
        return compiledTrustedKeyRing();
    return buildTrustedKeyRing (named, updateManifestRsaPublicKey);
}

// Returns the key that verified along with the result, or a default result if none did or
// something threw.
EnvelopeVerification verifySignedEnvelope (const juce::String& signedText, const juce::String& signatureText,
                                           const TrustedKeyRing& ring) noexcept
{
    try
    {
        // Size and nesting are limited before the JSON parser sees the text.
        if (! isUtf8WithinLimit (signedText) || ! jsonDepthWithin (signedText, maxSignedTextDepth))
            return {};

        bool keyIdPresent = false;
        juce::String keyId;
        const bool keyIdWellFormed = readRequestedKeyId (signedText, keyIdPresent, keyId);

        for (const auto& key : ring)
        {
            if (keyIdPresent)
            {
                // An id in the text restricts the search to keys with that exact id, and a
                // malformed one rules out the whole ring.
                if (! keyIdWellFormed || key.keyId != keyId)
                    continue;
            }
            else if (key.kind != TrustedKey::kindRsa)
            {
                continue; // an Ed25519 key is never tried without an id naming it
            }

            const bool verified = key.kind == TrustedKey::kindEd25519 ? tryEd25519 (signedText, signatureText, key)
                                                                      : tryRsa (signedText, signatureText, key);
            if (verified)
                return { true, key };
        }
    }
    catch (...)
    {
    }
    return {};
}

} // namespace kestrove::rewrite::engine
