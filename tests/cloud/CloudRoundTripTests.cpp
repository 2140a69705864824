// Chunk messages through the stand-in cloud and back, with the product's transports, request bodies and reply
// readers: the content-hash flow of a session, and the placement and upload-attempt flows of a project.

#include "engine/chunks/ChunkMessage.h"
#include "engine/cloud/CloudHttpTransport.h"
#include "engine/cloud/CloudIdentifiers.h"
#include "engine/cloud/CloudReplyReaders.h"
#include "engine/cloud/CloudRequestBodies.h"
#include "support/CloudStandIn.h"
#include "support/TestEnvironment.h"
#include "support/TrustedHttps.h"

#include <gtest/gtest.h>

#include <juce_cryptography/juce_cryptography.h>

namespace kestrove::rewrite::engine
{
namespace
{
using testing::CloudStandIn;
using testing::TrustedHttps::material;

constexpr const char* tripBearer = "ann-token";
const auto never = [] { return false; };

/** A real chunk message and the cloud row that announces it. */
struct Message
{
    juce::MemoryBlock bytes;
    CloudChunkEntry entry;
};

// Encodes the chunk as it is now, so change its key before calling. sizeBytes is the length of the
// whole encoded message, the same bytes that are later sent by PUT.
Message messageOf (const Chunk& chunk)
{
    Message m;
    m.bytes = encodeChunkMessage (chunk);
    m.entry.key = chunk.key;
    m.entry.contentHash = chunk.contentHash;
    m.entry.sizeBytes = (std::int64_t) m.bytes.getSize();
    return m;
}

// Keeps the bytes of the files instead of encoding the chunks again, so later comparisons are made
// against the golden data. Decoding serves to get the key and content hash. The checks are EXPECT
// because ASSERT cannot be used in a function that returns a value.
std::vector<Message> goldenMessages()
{
    std::vector<Message> messages;
    for (const auto* name : { "opus_chunk.bin", "lossless_chunk.bin", "midi_chunk.bin" })
    {
        Message m;
        EXPECT_TRUE (testing::testDataFile (juce::String ("chunks/") + name).loadFileAsData (m.bytes)) << name;
        Chunk chunk;
        EXPECT_TRUE (decodeChunkMessage (m.bytes.getData(), m.bytes.getSize(), chunk)) << name;
        m.entry.key = chunk.key;
        m.entry.contentHash = chunk.contentHash;
        m.entry.sizeBytes = (std::int64_t) m.bytes.getSize();
        messages.push_back (std::move (m));
    }
    return messages;
}

/** The client side: the product's three transports over one cancel predicate that never fires. */
struct Client
{
    CloudHttpTransport::WorkerTransport worker = CloudHttpTransport::makeWorkerTransport (never);
    CloudHttpTransport::PutTransport put = CloudHttpTransport::makePutTransport (never);
    CloudHttpTransport::GetTransport get = CloudHttpTransport::makeGetTransport (never);

    // Sends a POST with the test's bearer. The optional key is the idempotency key; calls that
    // only ask for something, such as download-urls, leave it empty.
    TransportResult post (const juce::String& url, const juce::String& body, const juce::String& key = {}) const
    {
        return worker ("POST", url, tripBearer, key, body);
    }
};

// Hashes in message order, in the hex form that the replies use; hashValues gives the same list as
// numbers for the request bodies.
juce::StringArray hashesOf (const std::vector<Message>& messages)
{
    juce::StringArray hashes;
    for (const auto& m : messages)
        hashes.add (toHex64 (m.entry.contentHash));
    return hashes;
}

std::vector<std::uint64_t> hashValues (const std::vector<Message>& messages)
{
    std::vector<std::uint64_t> hashes;
    for (const auto& m : messages)
        hashes.push_back (m.entry.contentHash);
    return hashes;
}

/** The strict index of the scope, then every chunk fetched through download URLs: byte-identical. */
void expectServedBack (const Client& client, const juce::String& scope, const std::vector<Message>& messages)
{
    // The ASSERTs from here on leave only this function, so the calling test continues after a
    // failure.
    const auto index = client.worker ("GET", scope + "/chunks", tripBearer, "", "");
    ASSERT_TRUE (index.ok) << index.status << " " << index.body;
    std::vector<CloudChunkEntry> rows;
    std::int64_t bad = 0;
    ASSERT_TRUE (parseCloudChunkIndex (index.body, rows, false, bad)) << index.body;
    ASSERT_EQ (rows.size(), messages.size());
    juce::StringArray listed;
    for (const auto& row : rows)
        listed.add (toHex64 (row.contentHash));
    // Both lists are sorted, so the order of the index rows does not matter, while a missing,
    // extra or repeated hash still does.
    listed.sort (false);
    auto expected = hashesOf (messages);
    expected.sort (false);
    EXPECT_EQ (listed, expected);

    // The hashes go out in message order, and the loop below compares urls[i] with messages[i], so
    // the reply has to keep the order of the request.
    const auto reply = client.post (scope + "/download-urls", contentHashesBody (hashValues (messages)));
    std::vector<DownloadUrl> urls;
    ASSERT_TRUE (parseDownloadUrls (reply.body, urls)) << reply.body;
    ASSERT_EQ (urls.size(), messages.size());
    for (size_t i = 0; i < urls.size(); ++i)
    {
        // An ASSERT, because without a found item there is no URL to fetch.
        ASSERT_TRUE (urls[i].found);
        EXPECT_EQ (urls[i].contentHash, messages[i].entry.contentHash);
        const auto fetched = client.get (urls[i].getUrl);
        ASSERT_TRUE (fetched.ok) << fetched.error << " " << fetched.status;
        // Compares length and content, so a shortened or re-encoded body fails even if it still
        // decodes.
        EXPECT_TRUE (fetched.bodyBytes == messages[i].bytes) << "message " << (int) i;
        Chunk chunk;
        EXPECT_TRUE (decodeChunkMessage (fetched.bodyBytes.getData(), fetched.bodyBytes.getSize(), chunk));
    }
}

TEST (CloudRoundTripHttps, ChunkMessagesComeBackByteIdenticalAlsoAfterARestart)
{
    TAVORINE_HTTPS_TEST();
    testing::TempDir data ("tavorine-cloud");
    const auto messages = goldenMessages();
    const Client client;
    juce::String scope;

    {
        CloudStandIn standIn (material().trusted, data.path());
        ASSERT_TRUE (standIn.ready()) << standIn.startupOutput();
        CloudConfig config;
        config.apiBase = standIn.apiOrigin();
        config.legacySessionId = "amber-brook-cedar-dune";
        scope = cloudScopeUrl (config);

        // Same order as messages, since the offered URLs are matched to them by position below.
        std::vector<CloudChunkEntry> entries;
        for (const auto& m : messages)
            entries.push_back (m.entry);
        // Kept in a variable so that the replay sends exactly the same body under the same key.
        const auto body = sessionUploadUrlsBody (entries);
        const auto offered = client.post (scope + "/upload-urls", body, "batch-1");
        ASSERT_TRUE (offered.ok) << offered.status << " " << offered.body;
        EXPECT_EQ (client.post (scope + "/upload-urls", body, "batch-1").body, offered.body)
            << "a replayed idempotency key gives the first answer";

        const auto urls = juce::JSON::parse (offered.body)["urls"];
        ASSERT_EQ (urls.size(), (int) messages.size());
        for (int i = 0; i < urls.size(); ++i)
        {
            const auto& m = messages[(size_t) i];
            // Confirms that URL i belongs to message i before the bytes of that message are sent
            // to it.
            EXPECT_EQ (urls[i]["contentHash"].toString(), toHex64 (m.entry.contentHash));
            const auto stored = client.put (urls[i]["putUrl"].toString(), { m.bytes.getData(), m.bytes.getSize(), {} });
            EXPECT_TRUE (stored.ok) << stored.error << " " << stored.status;
        }

        // Comes after the PUTs, since it commits the hashes whose bytes have just been stored, and
        // has a key of its own because it is a different request from batch-1.
        const auto committed = client.post (scope + "/commit", contentHashesBody (hashValues (messages)), "commit-1");
        ASSERT_TRUE (committed.ok) << committed.body;
        EXPECT_EQ (juce::JSON::parse (committed.body)["committed"].size(), (int) messages.size());

        expectServedBack (client, scope, messages);
    }

    // The same rows and files under a new pair of ports.
    CloudStandIn restarted (material().trusted, data.path());
    ASSERT_TRUE (restarted.ready()) << restarted.startupOutput();
    // The session id is the same as before but the origin is new, so the scope URL is built again
    // and the download URLs are requested afresh.
    CloudConfig config;
    config.apiBase = restarted.apiOrigin();
    config.legacySessionId = "amber-brook-cedar-dune";
    expectServedBack (client, cloudScopeUrl (config), messages);
}

TEST (CloudRoundTripHttps, PlacementsAndUploadAttemptsPassTheStrictReaders)
{
    TAVORINE_HTTPS_TEST();
    testing::TempDir data ("tavorine-cloud");
    CloudStandIn standIn (material().trusted, data.path());
    ASSERT_TRUE (standIn.ready()) << standIn.startupOutput();
    const Client client;

    // This computer's own chunks, on the timeline from tick 0: the golden messages moved there.
    const auto golden = goldenMessages();
    // Ends up as the lossless message at tick 0, the MIDI message at 1920 and the Opus message at
    // 3840. The first two go through placements, and the last, messages[2], through the upload
    // attempt.
    std::vector<Message> messages;
    for (const auto& [index, start] : { std::pair<size_t, std::int32_t> { 1, 0 }, { 2, 1920 }, { 0, 3840 } })
    {
        Chunk chunk;
        const auto& bytes = golden[index].bytes;
        ASSERT_TRUE (decodeChunkMessage (bytes.getData(), bytes.getSize(), chunk));
        chunk.key.peer = 0;
        // The end must be set while tickStart still has its old value. A chunk from 960 to 2880
        // moved to 3840 ends at 3840 + 1920 = 5760; with the two lines swapped the length would be
        // lost and the end would stay at 2880.
        chunk.key.tickEnd = start + (chunk.key.tickEnd - chunk.key.tickStart);
        chunk.key.tickStart = start;
        // The golden bytes still hold the old key, so the moved chunk is encoded anew, and these
        // new bytes are what the downloads are compared with.
        messages.push_back (messageOf (chunk));
    }

    CloudConfig config;
    config.apiBase = standIn.apiOrigin();
    config.accountIdentity = "ann";
    // 9007199254740991 is 2^53 - 1, the end of the range in which a double holds each integer
    // exactly. The id is kept as text and compared with the account ids in the replies.
    config.accountId = juce::String (standIn.account (tripBearer, 9007199254740991));
    config.epochId = "ep-1";
    // The service chooses the project id, so the project is created at the API base, before the
    // scope can be built from the config.
    config.projectId = juce::JSON::parse (client.post (config.apiBase + "/v1/projects", "{}").body)["projectId"];
    ASSERT_TRUE (config.projectId.startsWith ("prj-"));
    const auto scope = cloudScopeUrl (config);

    // Placements of the first two messages: upload URLs, PUT, commit, index and download.
    std::vector<CloudChunkEntry> entries;
    juce::StringArray ids;
    for (size_t i = 0; i < 2; ++i)
    {
        auto entry = messages[i].entry;
        // Derived from the epoch and the moved key. It must be set before the entry is copied into
        // the request, and the same id is used again for commit and download.
        entry.placementId = chunkIdentityDigest (config.epochId, entry.key, entry.contentHash);
        entries.push_back (entry);
        ids.add (entry.placementId);
    }
    std::vector<PlacementUrl> offered;
    // The reader is called with upload set to true, so it reads this reply as an upload offer; the
    // download reply further down is read with false.
    const auto offer = client.post (scope + "/upload-urls", placementUploadUrlsBody (config.epochId, entries), "p-1");
    ASSERT_TRUE (parsePlacementUrls (offer.body, true, offered)) << offer.body;
    ASSERT_EQ (offered.size(), 2u);
    for (size_t i = 0; i < 2; ++i)
    {
        EXPECT_EQ (offered[i].accountId, config.accountId);
        // The bytes must go to the storage origin, which differs from the API origin that issued
        // the URL.
        EXPECT_TRUE (isSameOriginServiceUrl (standIn.storageOrigin(), offered[i].url)) << offered[i].url;
        EXPECT_TRUE (client.put (offered[i].url, { messages[i].bytes.getData(), messages[i].bytes.getSize(), {} }).ok);
    }
    juce::StringArray committed;
    ASSERT_TRUE (parseCommittedPlacementIds (
        client.post (scope + "/commit", placementIdsBody (ids, config.accountId), "p-2").body, committed));
    // Compares the lists element by element, so the ids must come back in the order in which they
    // were sent.
    EXPECT_EQ (committed, ids);

    std::vector<PlacementUrl> downloads;
    ASSERT_TRUE (parsePlacementUrls (
        client.post (scope + "/download-urls", placementIdsBody (ids, config.accountId)).body, false, downloads));
    ASSERT_EQ (downloads.size(), 2u);
    for (size_t i = 0; i < 2; ++i)
        EXPECT_TRUE (client.get (downloads[i].url).bodyBytes == messages[i].bytes) << (int) i;

    // The third message through an upload attempt: context, begin, PUT, status, commit.
    juce::String generation;
    // The generation returned here goes into the attempt's identity, so this request has to come
    // before attempt-begin.
    ASSERT_TRUE (parseUploadContextReply (client
                                              .worker ("POST", scope + "/upload-context", tripBearer, "",
                                                       R"({"placementVersion":2,"uploadAttemptVersion":1})")
                                              .body,
                                          config, generation));

    const auto& third = messages[2];
    // Holds what the client expects of the attempt. Each receipt is read against it, so the fields
    // must describe exactly the message that is sent.
    CloudUploadAttemptProtocol::Identity identity;
    identity.key = third.entry.key;
    identity.contentHash = third.entry.contentHash;
    identity.placementId = chunkIdentityDigest (config.epochId, identity.key, identity.contentHash);
    // Taken over the whole encoded message as it goes over the wire, unlike contentHash, which
    // comes from the chunk.
    identity.wireSha256 = juce::SHA256 (third.bytes).toHexString();
    identity.sizeBytes = (std::int64_t) third.bytes.getSize();
    // The digest of a fixed text serves as the attempt id, which gives it 64 hex digits and the
    // same value on each run.
    identity.progress.attemptId = juce::SHA256 (juce::String ("attempt").toUTF8()).toHexString();
    identity.progress.generation = generation;

    // Starts from the body that status and commit also use, parsed back into an object so that the
    // fields needed only by begin can be added. The ASSERT below guards the getDynamicObject
    // calls, which would give null for anything but an object.
    auto begin = juce::JSON::parse (attemptIdentityBody (identity.progress));
    ASSERT_TRUE (begin.isObject());
    begin.getDynamicObject()->setProperty ("epochId", config.epochId);
    begin.getDynamicObject()->setProperty ("wireSha256", identity.wireSha256);
    begin.getDynamicObject()->setProperty ("expectedRevision", 0);
    // A DynamicObject is reference counted, and the var made from it below takes over ownership.
    // Until then nothing owns it, so no early return belongs in between.
    auto* chunk = new juce::DynamicObject();
    chunk->setProperty ("placementId", identity.placementId);
    chunk->setProperty ("streamId", (int) identity.key.streamId);
    chunk->setProperty ("streamType", (int) identity.key.streamType);
    chunk->setProperty ("tickStart", identity.key.tickStart);
    chunk->setProperty ("tickEnd", identity.key.tickEnd);
    chunk->setProperty ("contentHash", toHex64 (identity.contentHash));
    // The cast picks the 64-bit constructor of var. On platforms where std::int64_t is long and
    // juce::int64 is long long, the call would be ambiguous without it.
    chunk->setProperty ("sizeBytes", (juce::int64) identity.sizeBytes);
    begin.getDynamicObject()->setProperty ("chunk", juce::var (chunk));

    const auto onStorage = [&standIn] (const juce::String& url)
    { return isSameOriginServiceUrl (standIn.storageOrigin(), url); };
    // Posts one operation, reads the receipt against identity and then stores the receipt's
    // progress there for the next call. The steps therefore depend on their order, and each body
    // must be built from identity.progress just before its call. The attempt id is the idempotency
    // key of all three operations.
    const auto step = [&] (const char* operation, const juce::String& body)
    {
        AttemptReceipt receipt;
        const auto reply = client.post (scope + "/" + operation, body, identity.progress.attemptId);
        // An EXPECT, since the lambda returns a value. If the reply is refused, the receipt's
        // default values go into progress, so the steps that follow can be expected to fail too.
        EXPECT_TRUE (parseAttemptReply (reply.body, config, identity, onStorage, receipt))
            << operation << " " << reply.body;
        identity.progress = { receipt.attemptId, receipt.generation, receipt.expiresMs, receipt.stage };
        return receipt;
    };

    const auto reserved = step ("attempt-begin", juce::JSON::toString (begin));
    EXPECT_EQ (reserved.stage, CloudUploadAttemptProtocol::stageReserved);
    // Without an upload URL the remaining steps have nothing to work on, so the test stops here.
    ASSERT_TRUE (reserved.putUrl.isNotEmpty());
    // The PUT has to precede the status request: the stage goes from reserved to sealed once the
    // bytes are in storage, and the commit then follows from sealed.
    EXPECT_TRUE (client.put (reserved.putUrl, { third.bytes.getData(), third.bytes.getSize(), {} }).ok);
    EXPECT_EQ (step ("attempt-status", attemptIdentityBody (identity.progress)).stage,
               CloudUploadAttemptProtocol::stageSealed);
    EXPECT_EQ (step ("attempt-commit", attemptIdentityBody (identity.progress)).stage,
               CloudUploadAttemptProtocol::stageCommitted);

    // The placement index now lists all three as valid placements of this account.
    const auto page = client.worker ("GET", scope + "/chunks?placementVersion=2&limit=2000", tripBearer, "", "");
    std::vector<CloudChunkEntry> rows;
    std::int64_t bad = 0;
    ASSERT_TRUE (parseCloudChunkIndex (page.body, rows, true, bad)) << page.body;
    // This call passes true for the flag that the first test leaves false, so unusable rows may be
    // counted instead of failing the read. The count must therefore be zero as well.
    EXPECT_EQ (bad, 0);
    // Two rows come from the placement commit and one from the upload attempt, so both ways end in
    // the same index.
    ASSERT_EQ (rows.size(), 3u);
    for (const auto& row : rows)
    {
        EXPECT_TRUE (row.isValidPlacement()) << row.placementId;
        EXPECT_EQ (row.accountId, config.accountId);
        EXPECT_EQ (row.projectId, config.projectId);
    }
}

} // namespace
} // namespace kestrove::rewrite::engine
