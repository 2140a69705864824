#include "engine/foundation/Sha256.h"

#include <juce_cryptography/juce_cryptography.h>

#include <openssl/evp.h>

#include <algorithm>
#include <vector>

namespace kestrove::rewrite::engine
{
namespace
{
/** How much of a stream is read and hashed at a time: large enough that the reads cost little beside the
    hashing, small enough to stay in the processor's caches. */
constexpr std::size_t streamBlockBytes = 1 << 20;
} // namespace

Sha256::Sha256() : context (EVP_MD_CTX_new())
{
    failed = context == nullptr || EVP_DigestInit_ex (context, EVP_sha256(), nullptr) != 1;
}

Sha256::~Sha256()
{
    EVP_MD_CTX_free (context);
}

void Sha256::update (const void* data, std::size_t size)
{
    if (! failed && size > 0)
        failed = EVP_DigestUpdate (context, data, size) != 1;
}

bool Sha256::finish (Digest& digest)
{
    unsigned int length = 0;
    const bool ok = ! failed && EVP_DigestFinal_ex (context, digest.data(), &length) == 1 && length == digestBytes;
    failed = true;
    return ok;
}

juce::String Sha256::finishHex()
{
    Digest digest {};
    return finish (digest) ? toHex (digest) : juce::String();
}

juce::String Sha256::hexOf (const void* data, std::size_t size)
{
    Sha256 sha;
    sha.update (data, size);
    const auto hex = sha.finishHex();
    // libcrypto only fails for want of memory; the portable digest is the same one, only slower.
    return hex.isNotEmpty() ? hex : juce::SHA256 (data, size).toHexString();
}

bool Sha256::hexOfStream (juce::InputStream& input, juce::int64 numBytes, juce::String& hex)
{
    Sha256 sha;
    std::vector<char> block (streamBlockBytes);
    for (juce::int64 left = std::max<juce::int64> (numBytes, 0); left > 0;)
    {
        const auto wanted = (int) std::min<juce::int64> (left, (juce::int64) block.size());
        const auto got = input.read (block.data(), wanted);
        if (got < 0)
            return false;
        if (got == 0)
            break;
        sha.update (block.data(), (std::size_t) got);
        left -= got;
    }
    hex = sha.finishHex();
    return hex.isNotEmpty();
}

juce::String Sha256::toHex (const Digest& digest)
{
    return juce::String::toHexString (digest.data(), (int) digest.size(), 0);
}

} // namespace kestrove::rewrite::engine
