/*
 * Derives the text identifiers of cloud chunks and lanes, builds scope URLs, and checks ids and
 * attempt records against the configuration. Digests are SHA-256 over fields joined by line feeds,
 * so field order and number format are part of every id. The attempt check recomputes a placement
 * id with chunkIdentityDigest and compares it, which means both sides must use the same scope, the
 * epoch id. The functions keep no state and report bad input through their return value.
 */
#include "engine/cloud/CloudIdentifiers.h"

#include "engine/cloud/CloudJsonValues.h"

#include <juce_cryptography/juce_cryptography.h>

#include <cstring>

namespace kestrove::rewrite::engine
{
namespace
{
constexpr const char* lowerHexDigits = "0123456789abcdef";
constexpr int hex64Digits = 16;
constexpr int sha256HexDigits = 64;
constexpr int maxAccountIdDigits = 16;

constexpr const char* projectPrefix = "prj-";
// The four characters of the prefix plus at least one more.
constexpr int minUploadProjectIdLength = 5;
constexpr int maxUploadProjectIdLength = 128;
constexpr const char* uploadProjectIdCharacters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-";

constexpr int maxEpochIdLength = 64;
constexpr const char* epochIdCharacters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_~.-";

constexpr std::int64_t minWireMessageBytes = 36;
// 64 MiB, the same number as CloudHttpTransport::maxBodyBytes.
constexpr std::int64_t maxWireMessageBytes = 67108864;

constexpr const char* scopeKeptCharacters = "_-.~()";

juce::String sha256Hex (const juce::String& text)
{
    // Hashes the UTF-8 bytes; the hex comes out in lower case, the only form isSha256Hex accepts.
    return juce::SHA256 (text.toUTF8()).toHexString();
}

/** Percent-encodes every UTF-8 byte that is not an ASCII letter, digit or one of "_-.~()". */
juce::String escapeScopeSegment (const juce::String& segment)
{
    static constexpr const char* upperHexDigits = "0123456789ABCDEF";
    juce::String escaped;
    for (auto* p = segment.toRawUTF8(); *p != 0; ++p)
    {
        // Unsigned, because bytes from 0x80 up may be negative as char and would give a wrong
        // table index below. The bytes C3 A9 become "%C3%A9".
        const auto byte = (juce::uint8) *p;
        const bool asciiLetterOrDigit =
            (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9');
        // The zero test is there because strchr also finds the terminator of the kept characters.
        if (asciiLetterOrDigit || (byte != 0 && std::strchr (scopeKeptCharacters, (char) byte) != nullptr))
            escaped << (char) byte;
        else
            escaped << '%' << upperHexDigits[byte >> 4] << upperHexDigits[byte & 0x0f];
    }
    return escaped;
}

bool isUploadProjectId (const juce::String& projectId)
{
    const auto length = projectId.length();
    return projectId.startsWith (projectPrefix) && length >= minUploadProjectIdLength &&
           length <= maxUploadProjectIdLength && projectId.containsOnly (uploadProjectIdCharacters);
}

bool isValidEpochId (const juce::String& epochId)
{
    const auto length = epochId.length();
    // "." and ".." consist of allowed characters but mean a directory step in paths, so they are
    // refused by name.
    return length >= 1 && length <= maxEpochIdLength && epochId.containsOnly (epochIdCharacters) && epochId != "." &&
           epochId != "..";
}

/** The account, project and attempt rules an attempt identity and an upload context share. */
bool isConfiguredForAttempts (const CloudConfig& config)
{
    // The "library" scope of library mode has no "prj-" prefix and therefore never passes.
    return config.apiBase.isNotEmpty() && config.accountIdentity.isNotEmpty() &&
           isCanonicalAccountId (config.accountId) && isUploadProjectId (config.projectId);
}

bool isConsistentProgress (const CloudUploadAttemptProtocol::Progress& progress)
{
    using namespace CloudUploadAttemptProtocol;
    // Without a stage the expiry must be 0; reserved, sealed and committed attempts need a
    // non-zero one; an invalidated attempt may have either.
    if (progress.expiresMs > maxSafeJsonInteger || progress.stage < stageNone || progress.stage > stageInvalidated)
        return false;
    if (progress.stage == stageNone)
        return progress.expiresMs == 0;
    if (progress.stage == stageInvalidated)
        return true;
    return progress.expiresMs != 0;
}
} // namespace

juce::String toHex64 (std::uint64_t value)
{
    juce::String text;
    // Sixteen steps from the top four bits down, so leading zeros are kept: 255 gives fourteen
    // zeros and "ff".
    for (int shift = 60; shift >= 0; shift -= 4)
        text << lowerHexDigits[(value >> shift) & 0x0f];
    return text;
}

std::uint64_t parseHex64 (const juce::String& text)
{
    auto digits = text;
    if (digits.startsWith ("0x") || digits.startsWith ("0X"))
        digits = digits.substring (2);

    std::uint64_t value = 0;
    auto p = digits.getCharPointer();
    // Sixteen digits fill 64 bits exactly, so the shift never pushes a digit out. "0x1f" gives 1,
    // then 1 * 16 + 15 = 31.
    for (int read = 0; read < hex64Digits && ! p.isEmpty(); ++read)
    {
        const auto digit = juce::CharacterFunctions::getHexDigitValue (p.getAndAdvance());
        // An empty text and a real zero also give 0, so the result alone does not reveal bad
        // input.
        if (digit < 0)
            return 0;
        value = (value << 4) | (std::uint64_t) digit;
    }
    return value;
}

bool isLowerHex (const juce::String& text, int length)
{
    // Checked once per row of every listing: a plain scan of the UTF-8 bytes, no character search per digit.
    const auto* bytes = text.toRawUTF8();
    int count = 0;
    for (; bytes[count] != 0; ++count)
    {
        const auto c = bytes[count];
        // Testing the count first ends the scan at the first surplus byte, however long the text
        // is.
        if (count >= length || ! ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return count == length;
}

bool isSha256Hex (const juce::String& text)
{
    return isLowerHex (text, sha256HexDigits);
}

bool isCanonicalAccountId (const juce::String& text)
{
    if (text.isEmpty() || text.length() > maxAccountIdDigits || ! text.containsOnly ("0123456789"))
        return false;
    // Sixteen digits cannot overflow 64 bits but can exceed 2^53 - 1, so the range is still
    // tested. Writing the number back refuses leading zeros: "007" reads as 7 and returns as "7".
    const auto value = text.getLargeIntValue();
    return value >= 1 && value <= maxSafeJsonInteger && juce::String (value) == text;
}

juce::String chunkIdentityDigest (const juce::String& scope, const Chunk::Key& key, std::uint64_t contentHash)
{
    juce::String text;
    // The line feeds keep neighbouring numbers apart: stream 1 of type 23 and stream 12 of type 3
    // would otherwise join to the same text. Any change to order or format changes every placement
    // id.
    text << scope << "\n"
         << (int) key.streamId << "\n"
         << (int) key.streamType << "\n"
         << key.tickStart << "\n"
         << key.tickEnd << "\n"
         << toHex64 (contentHash);
    return sha256Hex (text);
}

juce::String cloudLaneIdentity (const juce::String& fallbackScope, const CloudChunkEntry& entry)
{
    juce::String text;
    // Ticks and content hash are left out, so all chunks of one stream in one epoch share a lane.
    text << (entry.projectId.isNotEmpty() ? entry.projectId : fallbackScope) << "\n"
         << entry.accountId << "\n"
         << entry.epochId << "\n"
         << (int) entry.key.streamId << "\n"
         << (int) entry.key.streamType;
    return sha256Hex (text);
}

juce::String cloudScopeUrl (const CloudConfig& config)
{
    // A bound project wins over the session id. Escaping keeps an id within one path segment:
    // "a/b" becomes "a%2Fb".
    if (config.projectId.isNotEmpty())
        return config.apiBase + "/v1/projects/" + escapeScopeSegment (config.projectId);
    return config.apiBase + "/v1/sessions/" + escapeScopeSegment (config.legacySessionId);
}

juce::String libraryRowKey (const CloudChunkEntry& entry)
{
    // The prefix keeps a session apart from a project whose id has the same text.
    return entry.projectId.isNotEmpty() ? entry.projectId : "legacy:" + entry.legacySessionId;
}

juce::var uploadAuthorityToVar (const CloudChunkEntry& entry)
{
    if (entry.grantId.isEmpty())
        return {};

    // The returned var takes shared ownership of the object, so it is not deleted here.
    auto* authority = new juce::DynamicObject();
    authority->setProperty ("kind", "permission-grant-v1");
    authority->setProperty ("grantId", entry.grantId);
    // An empty var is written as null, which keeps the key present in the JSON.
    authority->setProperty ("originalContributor", juce::var());
    authority->setProperty ("assertedBy", entry.assertedBy);
    return juce::var (authority);
}

bool matchesUploadContext (const juce::var& object, const CloudConfig& config)
{
    if (! object.isObject() || ! isConfiguredForAttempts (config))
        return false;

    const auto& version = object["uploadAttemptVersion"];
    // The type is tested before the conversion, because a var holding the text "1" would convert
    // to 1 as well. A missing property is no integer and fails here too.
    if (! isJsonInteger (version) || (juce::int64) version != 1)
        return false;

    const auto& accountId = object["accountId"];
    // The configured id was already found canonical above, so its conversion to a number is exact.
    if (! isJsonInteger (accountId) || (juce::int64) accountId < 1 || (juce::int64) accountId > maxSafeJsonInteger ||
        (juce::int64) accountId != config.accountId.getLargeIntValue())
        return false;

    const auto& projectId = object["projectId"];
    return projectId.isString() && projectId.toString() == config.projectId;
}

bool isValidAttemptIdentity (const CloudConfig& config, const CloudUploadAttemptProtocol::Identity& identity)
{
    const auto& progress = identity.progress;
    const auto& key = identity.key;
    // The tests run left to right and stop at the first failure, which leaves the digest, the
    // costliest one, for last. The revision limit is one below the largest safe integer, so the
    // revision that follows still fits. The digest ignores the peer, so the peer needs its own
    // test.
    return isConfiguredForAttempts (config) && isValidEpochId (config.epochId) && isSha256Hex (progress.attemptId) &&
           isSha256Hex (progress.generation) && isConsistentProgress (progress) && isSha256Hex (identity.wireSha256) &&
           key.peer == 0 && key.tickStart >= 0 && key.tickStart < key.tickEnd &&
           identity.contentHash != silenceMarkerHash && key.streamType != streamTypeByte (StreamType::file) &&
           identity.sizeBytes >= minWireMessageBytes && identity.sizeBytes <= maxWireMessageBytes &&
           identity.expectedRevision <= maxSafeJsonInteger - 1 &&
           identity.placementId == chunkIdentityDigest (config.epochId, key, identity.contentHash);
}

} // namespace kestrove::rewrite::engine
