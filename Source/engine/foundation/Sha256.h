#pragma once

#include <juce_core/juce_core.h>

#include <array>
#include <cstddef>
#include <cstdint>

// libcrypto's digest context, kept opaque so that its headers stay inside this seam.
struct evp_md_ctx_st;

namespace kestrove::rewrite::engine
{

/** SHA-256 of bulk bytes (wire messages, uploads, files) through OpenSSL's libcrypto, the one place it is used:
    libcrypto hashes with the processor's SHA instructions where it has them, some four times as fast as a
    portable implementation, which matters for takes of several MiB. The digests are the standard ones, the same
    byte for byte as juce::SHA256's, which keeps hashing short texts (ids, keys, lock names).

    One object hashes one message: update it any number of times, then finish it once. Objects are independent,
    so any thread may hash with its own. A failure inside libcrypto (it can only run out of memory) makes finish
    report false rather than a wrong digest. */
class Sha256 final
{
public:
    static constexpr std::size_t digestBytes = 32;
    using Digest = std::array<std::uint8_t, digestBytes>;

    Sha256();
    ~Sha256();

    Sha256 (const Sha256&) = delete;
    Sha256& operator= (const Sha256&) = delete;

    /** Adds bytes to the message; nothing after finish. */
    void update (const void* data, std::size_t size);

    /** The digest of everything added; false when libcrypto failed. Ends the message. */
    bool finish (Digest& digest);

    /** The digest as 64 lower-case hex digits; empty when libcrypto failed. Ends the message. */
    juce::String finishHex();

    /** The digest of one block of bytes as 64 lower-case hex digits. */
    static juce::String hexOf (const void* data, std::size_t size);

    /** The digest of the next numBytes of a stream (fewer when it ends first), read in blocks, as 64 lower-case hex
        digits; false when the stream failed or hashing did. The stream's position tells how much was read. */
    static bool hexOfStream (juce::InputStream& input, juce::int64 numBytes, juce::String& hex);

    static juce::String toHex (const Digest& digest);

private:
    evp_md_ctx_st* context = nullptr;
    bool failed = false;
};

} // namespace kestrove::rewrite::engine
