/*
 * Builds the JSON bodies of cloud requests as text: chunk lists, hash and placement-id lists, and
 * the identity of an upload attempt. Each builder fills an object held by a var and then
 * serialises it, and the chunk lists share one writer for their common fields. The placement
 * upload body starts from the plain chunk list, parsed back and extended chunk by chunk. That
 * builder and the attempt builder can return empty text instead of a body, so their callers have
 * to test for it.
 */
#include "engine/cloud/CloudRequestBodies.h"

#include "engine/cloud/CloudIdentifiers.h"

namespace kestrove::rewrite::engine
{
namespace
{
constexpr int placementVersion = 2;
// parsePlacementUrls compares the reply's "uploadPermissionVersion" with its own literal 1, so the
// two have to be changed together.
constexpr int uploadPermissionVersion = 1;
constexpr int uploadAttemptVersion = 1;
constexpr int maxIntegerAccountIdDigits = 16;

using Object = juce::DynamicObject;

// The var holds a counted reference, and copies of it share the same object. A raw pointer taken
// from it stays valid as long as one of those copies lives.
juce::var makeObject()
{
    return juce::var (new Object());
}

juce::String write (const juce::var& root)
{
    return juce::JSON::toString (root);
}

/** The key fields and the hash and size every chunk list shares, from streamId on. */
void addChunkFields (Object& chunk, const CloudChunkEntry& entry)
{
    chunk.setProperty ("streamId", (int) entry.key.streamId);
    chunk.setProperty ("streamType", (int) entry.key.streamType);
    chunk.setProperty ("tickStart", entry.key.tickStart);
    chunk.setProperty ("tickEnd", entry.key.tickEnd);
    // Sent as hex text, because a JSON number read as a double would lose the low bits of a large
    // 64-bit hash.
    chunk.setProperty ("contentHash", toHex64 (entry.contentHash));
    // A double holds whole numbers exactly up to 9007199254740992 (2^53), far beyond the range of
    // int.
    chunk.setProperty ("sizeBytes", (double) entry.sizeBytes);
}

juce::var grantAuthority (const CloudChunkEntry& entry)
{
    auto authority = makeObject();
    auto* object = authority.getDynamicObject();
    object->setProperty ("kind", "permission-grant-v1");
    object->setProperty ("grantId", entry.grantId);
    // A void value is written as null. The member has to be present and null, the same form the
    // reply readers demand of a grant.
    object->setProperty ("originalContributor", juce::var());
    return authority;
}

bool isLiveProgress (const CloudUploadAttemptProtocol::Progress& progress)
{
    using namespace CloudUploadAttemptProtocol;
    if (! isSha256Hex (progress.attemptId) || ! isSha256Hex (progress.generation) ||
        progress.expiresMs > maxSafeJsonInteger || progress.stage < stageNone || progress.stage > stageCommitted)
        return false;
    // An expiry must be absent exactly while there is no stage: stageNone with an expiry of 5000
    // fails, and so does a reserved attempt with 0.
    return (progress.stage == stageNone) == (progress.expiresMs == 0);
}
} // namespace

juce::String sessionUploadUrlsBody (const std::vector<CloudChunkEntry>& entries)
{
    juce::Array<juce::var> chunks;
    for (const auto& entry : entries)
    {
        auto chunk = makeObject();
        auto* object = chunk.getDynamicObject();
        // Widened to 64 bits because a peer id can reach 4294967295, which an int cannot hold.
        object->setProperty ("peerId", (juce::int64) entry.key.peer);
        addChunkFields (*object, entry);
        if (entry.uploaderId.isNotEmpty())
            object->setProperty ("uploaderId", entry.uploaderId);
        chunks.add (chunk);
    }

    auto root = makeObject();
    root.getDynamicObject()->setProperty ("chunks", chunks);
    return write (root);
}

juce::String chunkListBody (const juce::String& epochId, const std::vector<CloudChunkEntry>& entries)
{
    juce::Array<juce::var> chunks;
    for (const auto& entry : entries)
    {
        auto chunk = makeObject();
        addChunkFields (*chunk.getDynamicObject(), entry);
        chunks.add (chunk);
    }

    auto root = makeObject();
    root.getDynamicObject()->setProperty ("epochId", epochId);
    root.getDynamicObject()->setProperty ("chunks", chunks);
    return write (root);
}

juce::String placementUploadUrlsBody (const juce::String& epochId, const std::vector<CloudChunkEntry>& entries)
{
    juce::var root;
    if (juce::JSON::parse (chunkListBody (epochId, entries), root).failed())
        return {};

    auto* chunks = root["chunks"].getArray();
    // The loop pairs chunk i with entries[i], so the lengths must agree before anything is
    // indexed.
    if (chunks == nullptr || chunks->size() != (int) entries.size())
        return {};

    bool anyGrant = false;
    for (int i = 0; i < chunks->size(); ++i)
    {
        auto* chunk = chunks->getReference (i).getDynamicObject();
        if (chunk == nullptr)
            return {};
        const auto& entry = entries[(size_t) i];
        chunk->setProperty ("placementId", entry.placementId);
        if (entry.grantId.isNotEmpty())
        {
            chunk->setProperty ("uploadAuthority", grantAuthority (entry));
            anyGrant = true;
        }
    }

    root.getDynamicObject()->setProperty ("placementVersion", placementVersion);
    // The version goes along only when a grant does. With one granted entry among three, that
    // chunk alone gets an "uploadAuthority" and the root gets the version; with none, both are
    // left out.
    if (anyGrant)
        root.getDynamicObject()->setProperty ("uploadPermissionVersion", uploadPermissionVersion);
    return write (root);
}

juce::String contentHashesBody (const std::vector<std::uint64_t>& contentHashes)
{
    juce::Array<juce::var> hashes;
    for (const auto hash : contentHashes)
        hashes.add (toHex64 (hash));

    auto root = makeObject();
    root.getDynamicObject()->setProperty ("contentHashes", hashes);
    return write (root);
}

juce::String placementIdsBody (const juce::StringArray& placementIds, const juce::String& accountId)
{
    juce::Array<juce::var> ids;
    for (const auto& id : placementIds)
        ids.add (id);

    auto root = makeObject();
    auto* object = root.getDynamicObject();
    object->setProperty ("placementVersion", placementVersion);
    object->setProperty ("placementIds", ids);

    if (accountId.isNotEmpty())
    {
        // "42" is sent as the number 42, "acct-7" as text. The length test comes first: 16 digits
        // fit a 64-bit integer, so the conversion cannot overflow before its result is compared
        // with the limit.
        const bool integral = accountId.length() <= maxIntegerAccountIdDigits &&
                              accountId.containsOnly ("0123456789") &&
                              accountId.getLargeIntValue() <= maxSafeJsonInteger;
        object->setProperty ("accountId", integral ? juce::var (accountId.getLargeIntValue()) : juce::var (accountId));
    }
    return write (root);
}

juce::String attemptIdentityBody (const CloudUploadAttemptProtocol::Progress& progress)
{
    // Stage and expiry are not sent but still count: if they contradict each other, the result is
    // empty text even with two valid ids.
    if (! isLiveProgress (progress))
        return {};

    auto root = makeObject();
    auto* object = root.getDynamicObject();
    object->setProperty ("placementVersion", placementVersion);
    object->setProperty ("uploadAttemptVersion", uploadAttemptVersion);
    object->setProperty ("attemptId", progress.attemptId);
    object->setProperty ("generation", progress.generation);
    return write (root);
}

} // namespace kestrove::rewrite::engine
