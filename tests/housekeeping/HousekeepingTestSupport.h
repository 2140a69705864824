/*
 * Makes signed update manifests for the tests: a throwaway key signs the manifest text, and the
 * envelope carries that text and its Base64 signature as two strings.
 */
#pragma once

#include "housekeeping/SignedEnvelope.h"

#include <juce_core/juce_core.h>

#include <sodium.h>

#include <array>

namespace kestrove::rewrite::testing
{
/** An Ed25519 key pair made with libsodium for one test run, and its ring entry. */
struct Ed25519TestKey
{
    std::array<unsigned char, 32> publicKey {};
    std::array<unsigned char, 64> secretKey {};

    Ed25519TestKey()
    {
        // sodium_init returns 1 when the library is already set up, so a second key in the same
        // process is generated as well.
        if (sodium_init() >= 0)
            crypto_sign_ed25519_keypair (publicKey.data(), secretKey.data());
    }

    juce::String hex() const { return juce::String::toHexString (publicKey.data(), (int) publicKey.size(), 0); }
    juce::String keyId() const { return engine::makeKeyId ("ed25519-", publicKey.data(), publicKey.size()); }

    std::array<unsigned char, 64> signRaw (const juce::String& text) const
    {
        std::array<unsigned char, 64> signature {};
        // Signs the UTF-8 bytes without the terminating zero; the manifest placed in the envelope
        // must be this same text for the signature to hold.
        const auto* bytes = text.toRawUTF8();
        crypto_sign_ed25519_detached (signature.data(), nullptr, reinterpret_cast<const unsigned char*> (bytes),
                                      std::strlen (bytes), secretKey.data());
        return signature;
    }

    juce::String sign (const juce::String& text) const
    {
        const auto signature = signRaw (text);
        return juce::Base64::toBase64 (signature.data(), signature.size());
    }
};

/** The envelope {"manifest": text, "signature": signature} as a server sends it. */
inline juce::String envelopeJson (const juce::String& manifest, const juce::String& signature)
{
    // The juce::var below takes a reference-counted hold on the object and frees it.
    auto* object = new juce::DynamicObject();
    object->setProperty ("manifest", manifest);
    object->setProperty ("signature", signature);
    return juce::JSON::toString (juce::var (object), true);
}
} // namespace kestrove::rewrite::testing
