/*
 * Checks that a signature over a manifest is accepted for a trusted Ed25519 or RSA key and refused
 * otherwise. The low-level tests pass raw bytes to verifyEd25519 and isUsableEd25519Key; the
 * others build a key ring from text, sign a manifest and hand both to verifySignedEnvelope, which
 * picks the candidate keys by the keyId inside the signed text. The RSA fixture has openssl make
 * one 4096-bit key for its tests to share, and skips them when that fails. The last test feeds in
 * seeded random text and expects neither success nor an exception.
 */
#include "housekeeping/SignedEnvelope.h"
#include "support/TestEnvironment.h"

#include "HousekeepingTestSupport.h"

#include <gtest/gtest.h>

#include <random>

namespace kestrove::rewrite::engine
{
namespace
{
using testing::Ed25519TestKey;

// Two digits make one byte, so "af82" gives a block of two bytes.
juce::MemoryBlock fromHex (const juce::String& hex)
{
    juce::MemoryBlock out;
    out.loadFromHexString (hex);
    return out;
}

// The pointer is borrowed from the block's own storage, so it holds just as long as the block
// lives and is not resized.
const std::uint8_t* envelopeBytes (const juce::MemoryBlock& block)
{
    return static_cast<const std::uint8_t*> (block.getData());
}

// All three fields are hex: a 32-byte public key in 64 digits, a message of any length, and a
// 64-byte signature in 128 digits, whose first half is R and second half S.
struct RfcVector
{
    const char* publicKey;
    const char* message;
    const char* signature;
};

// RFC 8032 section 7.1, tests 1 to 3.
const RfcVector rfcVectors[] = {
    { "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe"
      "24655141438e7a100b" },
    { "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
      "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302a"
      "eeb00d291612bb0c00" },
    { "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
      "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed2"
      "8dc027beceea1ec40a" },
};

// Reorders the arguments for verifyEd25519. Just the message travels with its length, so the
// signature and key blocks must hold their full 64 and 32 bytes.
bool verifyVector (juce::MemoryBlock key, juce::MemoryBlock message, juce::MemoryBlock signature)
{
    return verifyEd25519 (message.getData(), message.getSize(), envelopeBytes (signature), envelopeBytes (key));
}

// Bit 0 is the lowest, so flipBit (block, 5, 3) XORs byte 5 with 0x08. There is no range check:
// byte must lie below the block's size and bit between 0 and 7.
void flipBit (juce::MemoryBlock& block, size_t byte, int bit)
{
    static_cast<std::uint8_t*> (block.getData())[byte] ^= (std::uint8_t) (1u << bit);
}

TEST (SignedEnvelope, RfcVectorsVerifyAndAnyFlippedBitFails)
{
    for (const auto& vector : rfcVectors)
    {
        const auto key = fromHex (vector.publicKey);
        const auto message = fromHex (vector.message);
        const auto signature = fromHex (vector.signature);
        ASSERT_TRUE (verifyVector (key, message, signature)) << vector.publicKey;

        // Byte 5 lies in R, the first 32 bytes of the signature, and byte 40 in S, the last 32.
        // Each damaged copy starts from the good value, so a single flipped bit has to be enough
        // for a refusal.
        auto badR = signature;
        flipBit (badR, 5, 3);
        auto badS = signature;
        flipBit (badS, 40, 0);
        auto badKey = key;
        flipBit (badKey, 7, 6);
        EXPECT_FALSE (verifyVector (key, message, badR));
        EXPECT_FALSE (verifyVector (key, message, badS));
        EXPECT_FALSE (verifyVector (badKey, message, signature));
        // An empty message has no byte to flip.
        if (message.getSize() > 0)
        {
            auto badMessage = message;
            flipBit (badMessage, 0, 1);
            EXPECT_FALSE (verifyVector (key, badMessage, signature));
        }
    }
}

TEST (SignedEnvelope, NonCanonicalSignaturesAndSmallOrderKeysAreRefused)
{
    // A good key, message and signature are the starting point, so each refusal of a signature
    // below comes from the one half that was replaced.
    const auto key = fromHex (rfcVectors[0].publicKey);
    const auto message = fromHex (rfcVectors[0].message);
    const auto good = fromHex (rfcVectors[0].signature);

    // S = L, the group order itself.
    auto sIsL = good;
    // S fills bytes 32 to 63, hence offset 32 and length 32. The scalar is little-endian, so the
    // closing 10 is its top byte and puts the value just above 2^252. S has to stay below L,
    // because S and S + L satisfy the same equation and would give one message two valid
    // signatures.
    sIsL.copyFrom (fromHex ("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010").getData(), 32, 32);
    EXPECT_FALSE (verifyVector (key, message, sIsL));

    // R whose y is exactly p = 2^255 - 19 (sign bit clear and set).
    for (const char* r : { "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
                           "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff" })
    {
        // R is replaced in bytes 0 to 31 while S stays. The top bit of the last byte is the sign
        // of x, so 7f and ff carry the same y. That y equals 0 modulo p, and 0 already has an
        // encoding of its own; accepting p as well would give one point two spellings.
        auto rIsP = good;
        rIsP.copyFrom (fromHex (r).getData(), 0, 32);
        EXPECT_FALSE (verifyVector (key, message, rIsP)) << r;
    }

    // A small-order point generates a group of at most eight elements, so as a public key it does
    // not tie a signature to one message. Several entries are pairs that differ in just the sign
    // bit, the top bit of the last byte.
    const char* smallOrder[] = {
        "0100000000000000000000000000000000000000000000000000000000000000",
        "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
        "0000000000000000000000000000000000000000000000000000000000000000",
        "0000000000000000000000000000000000000000000000000000000000000080",
        "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
        "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",
        "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
        "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",
    };
    for (const char* hex : smallOrder)
    {
        const auto point = fromHex (hex);
        // The table really holds small-order points: multiplied by the cofactor they give the identity.
        unsigned char eightTimes[32] {};
        unsigned char eight[32] { 8 };
        ASSERT_NE (crypto_scalarmult_ed25519_noclamp (eightTimes, eight, envelopeBytes (point)), 0) << hex;
        EXPECT_FALSE (isUsableEd25519Key (envelopeBytes (point))) << hex;
        // The unusable Ed25519 text is dropped and the RSA entry stays, so one entry is left
        // rather than none.
        EXPECT_EQ (buildTrustedKeyRing (hex, "10001,ff").size(), 1u) << hex;
    }
}

TEST (SignedEnvelope, RingKeepsOnlyAUsableEd25519Constant)
{
    const Ed25519TestKey key;
    const auto hex = key.hex();
    const auto ring = buildTrustedKeyRing (hex, "10001,00c5");
    ASSERT_EQ (ring.size(), 2u);
    // The RSA entry comes first and the Ed25519 entry after it; the checks that use front() rely
    // on this order.
    EXPECT_EQ (ring[0].kind, TrustedKey::kindRsa);
    // The id is made from the modulus without its leading zero byte: 00c5 in the text counts as
    // the single byte c5.
    EXPECT_EQ (ring[0].keyId, makeKeyId ("rsa-", fromHex ("c5").getData(), 1));
    EXPECT_EQ (ring[1].keyId, key.keyId());
    EXPECT_TRUE (ring[1].keyId.fromFirstOccurrenceOf ("-", false, false).containsOnly ("0123456789abcdef"));

    // Three broken forms of a good key: 63 digits, 65 digits, and 64 with one that is not a hex
    // digit. Each time the Ed25519 entry is left out and the RSA entry remains.
    for (const auto& text : { hex.dropLastCharacters (1), hex + "0", hex.replaceSection (10, 1, "g") })
        EXPECT_EQ (buildTrustedKeyRing (text, "10001,00c5").size(), 1u) << text;
    // An RSA text with no comma, or with no exponent before it, still fills the first place in the
    // ring, but that entry has an empty id.
    EXPECT_TRUE (buildTrustedKeyRing (hex, "10001").front().keyId.isEmpty());
    EXPECT_TRUE (buildTrustedKeyRing (hex, ",ff").front().keyId.isEmpty());
}

// The variable puts its key in the compiled Ed25519 key's place for the update check; a text naming no usable
// key admits no Ed25519 signature rather than falling back.
TEST (SignedEnvelope, TheUpdateKeyVariableReplacesTheCompiledEd25519Key)
{
    const Ed25519TestKey key;
    const juce::String manifest ("{\"keyId\":\"" + key.keyId() + "\",\"latestVersion\":\"1.0.0\"}");
    // The ring is built anew on each call, so it follows the variable as it is set at that moment.
    // One ring built in advance would hide the changes between the blocks below.
    const auto verifies = [&]
    { return verifySignedEnvelope (manifest, key.sign (manifest), updateTrustedKeyRing()).verified; };
    {
        const testing::ScopedEnv unset (updateKeyVariable, {});
        EXPECT_EQ (updateTrustedKeyRing().size(), compiledTrustedKeyRing().size());
        EXPECT_FALSE (verifies());
    }
    {
        // Upper case and surrounding spaces are tolerated. The manifest still names key.keyId(),
        // so the id must not depend on how the key text was written.
        const testing::ScopedEnv named (updateKeyVariable, " " + key.hex().toUpperCase() + " ");
        EXPECT_TRUE (verifies());
        EXPECT_EQ (updateTrustedKeyRing().front().kind, TrustedKey::kindRsa);
    }
    {
        // Dropping two digits keeps their number even but leaves 31 bytes, so it is the length
        // that makes this text unusable.
        const testing::ScopedEnv broken (updateKeyVariable, key.hex().dropLastCharacters (2));
        EXPECT_FALSE (verifies());
        for (const auto& entry : updateTrustedKeyRing())
            EXPECT_EQ (entry.kind, TrustedKey::kindRsa);
    }
}

TEST (SignedEnvelope, KeyIdPicksTheCandidates)
{
    const Ed25519TestKey key;
    const auto ring = buildTrustedKeyRing (key.hex(), "");
    // The digits are kept apart from the prefix so that one case can put them in upper case and
    // leave the prefix alone.
    const auto idDigits = key.keyId().fromFirstOccurrenceOf ("ed25519-", false, false);

    struct Case
    {
        juce::String text;
        bool verified;
    };
    // The loop signs each text with the right key, so a refusal comes from the id or the shape of
    // the text, not from a bad signature. The upper-case id fails because ids are matched letter
    // for letter.
    const Case cases[] = {
        { "{\"keyId\":\"" + key.keyId() + "\",\"latestVersion\":\"1.0.0\"}", true },
        { "{\"keyId\":\"ed25519-" + idDigits.toUpperCase() + "\",\"latestVersion\":\"1.0.0\"}", false },
        { "{\"latestVersion\":\"1.0.0\"}", false },             // no id: only RSA keys are tried
        { "{\"keyId\":7,\"latestVersion\":\"1.0.0\"}", false }, // not a string
        { "{\"keyId\":\"ed25519-0011223344556677\"}", false },  // unknown id
        { "[\"" + key.keyId() + "\"]", false },                 // not an object
    };
    for (const auto& c : cases)
        EXPECT_EQ (verifySignedEnvelope (c.text, key.sign (c.text), ring).verified, c.verified) << c.text;

    // This manifest has no latestVersion and still verifies: the envelope check needs the id and
    // the signature, not a version.
    const juce::String good ("{\"keyId\":\"" + key.keyId() + "\"}");
    const auto result = verifySignedEnvelope (good, key.sign (good), ring);
    ASSERT_TRUE (result.verified);
    EXPECT_EQ (result.key.kind, TrustedKey::kindEd25519);
    // The signature text has to match as a whole. Four more base64 characters at the end, or one
    // space in front, are refused although the good signature is still in there.
    EXPECT_FALSE (verifySignedEnvelope (good, key.sign (good) + "AAAA", ring).verified);
    EXPECT_FALSE (verifySignedEnvelope (good, " " + key.sign (good), ring).verified);
}

TEST (SignedEnvelope, SizeAndDepthLimits)
{
    const Ed25519TestKey key;
    const auto ring = buildTrustedKeyRing (key.hex(), "");
    const juce::String head ("{\"keyId\":\"" + key.keyId() + "\",\"pad\":\"");
    const juce::String end ("\"}");

    // The pad takes what the head and the end leave over. The text is all ASCII, so the character
    // count from length() is also the byte count.
    auto textOfSize = [&] (int total)
    { return head + juce::String::repeatedString ("x", total - head.length() - end.length()) + end; };

    // 65536 bytes is the largest size accepted; one byte more is refused although its signature is
    // good.
    const auto atLimit = textOfSize (65536);
    ASSERT_EQ (atLimit.getNumBytesAsUTF8(), 65536u);
    EXPECT_TRUE (verifySignedEnvelope (atLimit, key.sign (atLimit), ring).verified);
    const auto over = textOfSize (65537);
    EXPECT_FALSE (verifySignedEnvelope (over, key.sign (over), ring).verified);

    // The object is one level and the arrays add depth - 1, so nested (16) is an object around 15
    // arrays, one inside the other.
    auto nested = [&] (int depth)
    {
        return "{\"keyId\":\"" + key.keyId() + "\",\"n\":" + juce::String::repeatedString ("[", depth - 1) +
               juce::String::repeatedString ("]", depth - 1) + "}";
    };
    // Sixteen levels are the deepest accepted. Both texts are properly signed, so the depth alone
    // decides.
    const auto sixteen = nested (16);
    EXPECT_TRUE (verifySignedEnvelope (sixteen, key.sign (sixteen), ring).verified);
    const auto seventeen = nested (17);
    EXPECT_FALSE (verifySignedEnvelope (seventeen, key.sign (seventeen), ring).verified);
}

//==============================================================================================================
// RSA-4096 with a key openssl makes for this run.

juce::String runOpenssl (const juce::StringArray& args, bool& ok)
{
    // The arguments travel as a list rather than one command line, so a path with spaces stays a
    // single argument.
    juce::ChildProcess process;
    juce::StringArray command ("openssl");
    command.addArray (args);
    // ok is overwritten whatever it held before. Standard output alone is captured, so openssl's
    // messages on standard error stay out of the returned text.
    ok = process.start (command, juce::ChildProcess::wantStdOut);
    // The output is read to its end before the wait. The other way round, a child that fills the
    // pipe would block on writing while this side waits for it to exit.
    const auto output = ok ? process.readAllProcessOutput() : juce::String();
    // Success needs a started process that ends within 60 seconds with exit code 0. Output can be
    // returned on failure too, so callers have to look at ok.
    ok = ok && process.waitForProcessToFinish (60000) && process.getExitCode() == 0;
    return output;
}

// Fixture around one RSA key pair: key() makes it, signBigEndian signs with it, and reversed and
// base64 bring the signature into the form verifySignedEnvelope reads.
class RsaEnvelope : public ::testing::Test
{
protected:
    struct Key
    {
        // Becomes true once both openssl calls have succeeded and the modulus has its full length;
        // the other fields are usable just then.
        bool ok = false;
        juce::String keyText;
        juce::File pem;
    };

    // Making a 4096-bit key is slow, so a static local does it on the first call. Later calls get
    // the same object, even if the attempt failed.
    static const Key& key()
    {
        // Static because signBigEndian reads the pem file long after the first call has returned.
        // Declared before made, so the folder exists when the key is written into it.
        static testing::TempDir folder ("rsa-key");
        static const Key made = []
        {
            Key k;
            k.pem = folder / "key.pem";
            bool ok = false;
            runOpenssl (
                { "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:4096", "-out", k.pem.getFullPathName() },
                ok);
            if (! ok)
                return k;
            // openssl prints Modulus= and then the digits; the part after the prefix is kept
            // without its line break. The call sets ok again, so the result below covers this step
            // as well.
            const auto modulus = runOpenssl ({ "rsa", "-in", k.pem.getFullPathName(), "-noout", "-modulus" }, ok)
                                     .fromFirstOccurrenceOf ("Modulus=", false, false)
                                     .trim()
                                     .toLowerCase();
            // Exponent and modulus in hex with a comma between them, the form buildTrustedKeyRing
            // takes. Hex 10001 is 65537, openssl's default exponent, which the genpkey call leaves
            // unchanged.
            k.keyText = "10001," + modulus;
            // 4096 bits are 512 bytes, or 1024 hex digits.
            k.ok = ok && modulus.length() == 1024;
            return k;
        }();
        return made;
    }

    /** PKCS#1 v1.5 SHA-256 signature bytes, most significant first, as openssl writes them. */
    static juce::MemoryBlock signBigEndian (const juce::String& text)
    {
        // Message and signature pass through files in a folder of this call's own. The text has to
        // be a single line: replaceWithText can rewrite line breaks, and the signature would then
        // cover other bytes than the caller's.
        testing::TempDir folder ("rsa-sign");
        const auto message = folder / "message";
        const auto signature = folder / "signature";
        message.replaceWithText (text);
        bool ok = false;
        runOpenssl ({ "dgst", "-sha256", "-sign", key().pem.getFullPathName(), "-out", signature.getFullPathName(),
                      message.getFullPathName() },
                    ok);
        // Stays empty when openssl fails, which the caller's size check turns into a test failure.
        juce::MemoryBlock out;
        if (ok)
            signature.loadFileAsData (out);
        return out;
    }

    // The verifier takes the signature as a little-endian number, the byte order juce::BigInteger
    // uses for memory blocks, so openssl's bytes have to be turned round.
    static juce::MemoryBlock reversed (const juce::MemoryBlock& block)
    {
        juce::MemoryBlock out (block.getSize());
        for (size_t i = 0; i < block.getSize(); ++i)
            out[i] = block[block.getSize() - 1 - i];
        return out;
    }

    // Uses juce::Base64 for standard base64; MemoryBlock::toBase64Encoding writes a format of
    // JUCE's own.
    static juce::String base64 (const juce::MemoryBlock& block)
    {
        return juce::Base64::toBase64 (block.getData(), block.getSize());
    }

    // A skip in SetUp keeps the test body from running, so the tests can take key() as good.
    void SetUp() override
    {
        if (! key().ok)
            GTEST_SKIP() << "openssl could not make an RSA key";
    }
};

TEST_F (RsaEnvelope, LittleEndianSignatureVerifiesAndOtherFormsAreRefused)
{
    const auto ring = buildTrustedKeyRing ({}, key().keyText);
    ASSERT_EQ (ring.size(), 1u);
    const juce::String text ("{\"latestVersion\":\"0.99.13\"}");
    auto bigEndian = signBigEndian (text);
    ASSERT_EQ (bigEndian.getSize(), 512u);
    auto littleEndian = reversed (bigEndian);
    // In little-endian order the number's leading zeros stand at the end, and the accepted form
    // has none. About one signature in 256 has a zero top byte and would make the test fail now
    // and then if it were not cut.
    auto trimmed = littleEndian;
    while (trimmed.getSize() > 0 && trimmed[trimmed.getSize() - 1] == 0)
        trimmed.setSize (trimmed.getSize() - 1);

    const auto result = verifySignedEnvelope (text, base64 (trimmed), ring);
    EXPECT_TRUE (result.verified);
    EXPECT_EQ (result.key.keyText, key().keyText);

    // With the ring's own id the RSA entry is the candidate; an Ed25519 key is not needed for it.
    const auto withId = "{\"keyId\":\"" + ring[0].keyId + "\",\"latestVersion\":\"0.99.13\"}";
    // The id is part of the signed text, so this text needs a signature of its own.
    EXPECT_TRUE (verifySignedEnvelope (withId, base64 (reversed (signBigEndian (withId))), ring).verified);

    auto withTrailingZero = trimmed;
    withTrailingZero.append ("\0", 1);
    auto tooLong = trimmed;
    // Grown to 513 bytes, one more than the modulus has. The added bytes are not zero, so the
    // length is at fault and not a trailing zero.
    while (tooLong.getSize() <= 512)
        tooLong.append ("\x01", 1);
    // The first three change the signature: its byte order, a trailing zero, its length. The last
    // keeps a good signature and adds one space to the text.
    EXPECT_FALSE (verifySignedEnvelope (text, base64 (bigEndian), ring).verified);
    EXPECT_FALSE (verifySignedEnvelope (text, base64 (withTrailingZero), ring).verified);
    EXPECT_FALSE (verifySignedEnvelope (text, base64 (tooLong), ring).verified);
    EXPECT_FALSE (verifySignedEnvelope (text + " ", base64 (trimmed), ring).verified);

    // A modulus under 62 bytes leaves no room for the padding: refused, whatever the signature.
    juce::BigInteger small;
    // 122 hex digits are 61 bytes. The smallest padded block for SHA-256 takes 62: 2 bytes of
    // header, 8 of ff, a zero, 19 of digest prefix and 32 of hash.
    small.parseString (key().keyText.fromFirstOccurrenceOf (",", false, false).substring (0, 122), 16);
    juce::BigInteger two (2), e (0x10001);
    EXPECT_FALSE (verifyRsaPkcs1Sha256 (text, base64 (two.toMemoryBlock()), e, small));
}

//==============================================================================================================
// Hostile input.

TEST (SignedEnvelope, HostileInputNeverVerifiesNorThrows)
{
    const Ed25519TestKey key;
    auto ring = buildTrustedKeyRing (key.hex(), "10001,c5b3");
    // The fixed seed gives the same inputs in each run, so a failure can be repeated.
    std::mt19937 random (20261214);

    auto randomText = [&] (int length, const char* alphabet)
    {
        juce::String text;
        const int size = (int) std::strlen (alphabet);
        for (int i = 0; i < length; ++i)
            text +=
                juce::String::charToString ((juce::juce_wchar) (unsigned char) alphabet[random() % (unsigned) size]);
        return text;
    };

    const char* jsonish = "{}[]\":,\\ keyIded25519-rsa-0123456789abcdefABCDEF\x01\n";
    const char* base64ish = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/= -_";
    for (int i = 0; i < 3000; ++i)
    {
        juce::String text = randomText ((int) (random() % 200), jsonish);
        // One text in three is built around the real key's id, so the check gets past the id
        // lookup whenever the filler leaves the JSON readable. Purely random text would hardly get
        // that far.
        if (i % 3 == 0)
            text = "{\"keyId\":\"" + key.keyId() + "\",\"x\":\"" + randomText ((int) (random() % 50), jsonish) + "\"}";
        const auto signature = randomText ((int) (random() % 180), base64ish);
        EXPECT_FALSE (verifySignedEnvelope (text, signature, ring).verified);
    }

    std::vector<char> raw (512);
    for (int i = 0; i < 500; ++i)
    {
        // Values run from 1 to 255, since a zero would end the string early. The bytes need not be
        // valid UTF-8, and the length taken below runs from 0 to 511.
        for (auto& c : raw)
            c = (char) (1 + random() % 255);
        const auto text = juce::String::fromUTF8 (raw.data(), (int) (random() % raw.size()));
        EXPECT_FALSE (verifySignedEnvelope (text, text, ring).verified);
    }
}
} // namespace
} // namespace kestrove::rewrite::engine
