/*
 * Lets a test drive a cloud sync worker without a network by replacing its transports, clock and
 * jitter with scripted ones. A test stores chunks through the rig, assigns responders, moves the
 * clock and runs a pass. Each request that reaches the recording step is logged under a mutex and
 * then answered by the responder for its kind. The reply builders parse the logged request body,
 * so the hashes they hand back are the ones the worker sent. Log queries return copies or counts
 * taken under the same mutex.
 */
#pragma once

#include "engine/chunks/ChunkMessage.h"
#include "engine/chunks/ChunkStore.h"
#include "engine/cloud/CloudIdentifiers.h"
#include "engine/cloud/CloudSyncWorker.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace kestrove::rewrite::testing
{
/** One request a scripted transport received. */
struct ScriptedCall
{
    juce::String method, url, bearer, idempotencyKey, body;
    juce::MemoryBlock bytes; // PUT bodies

    // Drops the scheme, then everything before the first slash, which is kept: a URL ending in
    // example.test/o/ab gives /o/ab. A query string stays in the result, and a URL without a
    // scheme separator gives an empty string.
    juce::String path() const
    {
        return url.fromFirstOccurrenceOf ("://", false, false).fromFirstOccurrenceOf ("/", true, false);
    }
    // Parses afresh on each call and returns the owning value. Hold it in a variable while using
    // array pointers taken from it, or they dangle. Text that is not valid JSON gives a void
    // value.
    juce::var json() const { return juce::JSON::parse (body); }
};

inline engine::TransportResult scriptedReply (int status, const juce::String& body = {})
{
    engine::TransportResult result;
    result.status = status;
    // Derived from the status so the two cannot disagree: 204 is ok, 302 and 404 are not.
    result.ok = status >= 200 && status <= 299;
    result.body = body;
    // The same body as UTF-8 bytes, without a terminating zero, for code that reads bytes instead
    // of text.
    result.bodyBytes.append (body.toRawUTF8(), body.getNumBytesAsUTF8());
    return result;
}

inline engine::TransportResult scriptedBytes (int status, const juce::MemoryBlock& bytes)
{
    auto result = scriptedReply (status);
    // Replaces the empty bytes from scriptedReply; the text body stays empty, since binary content
    // need not be valid UTF-8.
    result.bodyBytes = bytes;
    return result;
}

/** A chunk with an Opus-style payload of one packet: its content hash is what the worker recomputes. */
inline engine::Chunk opusChunk (std::int32_t tickStart, int seed, std::uint16_t streamId = 0,
                                std::uint8_t streamType = 0)
{
    engine::Chunk chunk;
    chunk.key.peer = 0;
    chunk.key.tickStart = tickStart;
    chunk.key.tickEnd = tickStart + 960;
    chunk.key.streamId = streamId;
    chunk.key.streamType = streamType;
    // The seed fills two bytes, low byte first, so seed 300 becomes 44, 1. Seeds that differ by a
    // multiple of 65536 give identical payloads.
    const std::uint8_t packet[] = { 6, 0, (std::uint8_t) seed, (std::uint8_t) (seed >> 8), 3, 4, 5, 6 };
    chunk.payload.append (packet, sizeof (packet));
    chunk.frames = 1;
    // Hashed last, because the function takes the whole chunk; changing the payload afterwards
    // would leave a stale hash.
    chunk.contentHash = engine::computeChunkContentHash (chunk);
    return chunk;
}

/** A worker over its own store with a scripted transport, a clock the test moves and a fixed jitter draw. The
    thread is never started: tests run passes themselves. */
/** The whole body a PUT would send, as the transport would read it; false when its reader refused or came short. */
inline bool copyBody (const engine::HttpBodyBytes& body, juce::MemoryBlock& out)
{
    // Without a reader the body is already in memory, so data and size describe all of it.
    if (! body.read)
    {
        out.replaceAll (body.data, body.size);
        return true;
    }
    // Sized up front so the reader can write straight into place. After a false return the block
    // has full size but is partly filled, so callers must discard it.
    out.setSize (body.size);
    for (std::size_t offset = 0; offset < body.size;)
    {
        // A reader may return less than asked. For 10 bytes delivered at most 4 at a time, the
        // offsets are 0, 4 and 8 and the requested sizes 10, 6 and 2. Zero counts as failure too,
        // otherwise the loop would never end.
        const auto got = body.read (offset, static_cast<char*> (out.getData()) + offset, body.size - offset);
        if (got <= 0)
            return false;
        offset += (std::size_t) got;
    }
    return true;
}

struct WorkerRig
{
    using Responder = std::function<engine::TransportResult (const ScriptedCall&)>;

    engine::ChunkStore store;
    std::atomic<std::int64_t> nowMs { 1000000 };
    std::atomic<double> draw { 0.5 };
    std::unique_ptr<engine::CloudSyncWorker> worker;

    std::mutex callsMutex;
    std::vector<ScriptedCall> calls;
    // The transports look these members up at each request, so a test can assign a new responder
    // after construction. Until then JSON requests fail with 500, PUTs succeed and GETs find
    // nothing.
    Responder json = [] (const ScriptedCall&) { return scriptedReply (500); };
    Responder put = [] (const ScriptedCall&) { return scriptedReply (200); };
    Responder get = [] (const ScriptedCall&) { return scriptedReply (404); };

    std::vector<std::pair<engine::Chunk, juce::String>> downloaded;
    std::vector<juce::String> created;

    explicit WorkerRig (bool ready = true)
    {
        worker = std::make_unique<engine::CloudSyncWorker> (
            store, nullptr, [this] { return nowMs.load(); }, [this] { return draw.load(); });
        worker->setTransports (
            [this] (const juce::String& method, const juce::String& url, const juce::String& bearer,
                    const juce::String& key, const juce::String& body) {
                return record ({ method, url, bearer, key, body, {} }, json);
            },
            [this] (const juce::String& url, const engine::HttpBodyBytes& body)
            {
                juce::MemoryBlock bytes;
                // A body that cannot be read in full becomes a network error before recording, so
                // it neither appears in calls nor reaches the put responder.
                if (! copyBody (body, bytes))
                {
                    engine::TransportResult cut;
                    cut.error = engine::TransportResult::networkError;
                    return cut;
                }
                return record ({ "PUT", url, {}, {}, {}, bytes }, put);
            },
            [this] (const juce::String& url) {
                return record ({ "GET", url, {}, {}, {}, {} }, get);
            });
        worker->setDownloadHooks ([this] (engine::Chunk&& chunk, const juce::String& uploader)
                                  { downloaded.emplace_back (std::move (chunk), uploader); },
                                  {});
        worker->setProjectHooks ([this] (const juce::String& id) { created.push_back (id); }, {});
        worker->setConfig (sessionConfig());
        // Raised after the transports, hooks and config are in place. Passing false leaves both
        // flags down with everything else wired, so a test can raise them itself.
        worker->syncWanted = ready;
        worker->cloudReady = ready;
    }

    // The worker goes first: a running thread may still call the responders and sinks below it.
    ~WorkerRig() { worker.reset(); }

    WorkerRig (const WorkerRig&) = delete;
    WorkerRig& operator= (const WorkerRig&) = delete;

    static engine::CloudConfig sessionConfig()
    {
        engine::CloudConfig config;
        config.apiBase = "https://api.example.test";
        config.legacySessionId = "amber-birch-cedar-dune";
        config.bearer = "bearer-one";
        config.epochId = "0a1b2c3d-0000-4000-8000-000000000001";
        return config;
    }

    engine::TransportResult record (ScriptedCall call, const Responder& responder)
    {
        {
            const std::lock_guard<std::mutex> lock (callsMutex);
            calls.push_back (call);
        }
        // Called after the lock is released: the mutex is not recursive, so a responder that uses
        // callCount or callsTo would otherwise deadlock.
        return responder (call);
    }

    // The query is cut off before matching, so /commit also finds a URL ending in /commit?x=1.
    // Matches keep their request order.
    std::vector<ScriptedCall> callsTo (const juce::String& pathSuffix)
    {
        const std::lock_guard<std::mutex> lock (callsMutex);
        std::vector<ScriptedCall> out;
        for (const auto& call : calls)
            if (call.url.upToFirstOccurrenceOf ("?", false, false).endsWith (pathSuffix))
                out.push_back (call);
        return out;
    }

    /** GETs or PUTs of the presigned storage, the URLs the scripted replies here hand out. */
    std::size_t storageCalls (const juce::String& method)
    {
        const std::lock_guard<std::mutex> lock (callsMutex);
        return (std::size_t) std::count_if (calls.begin(), calls.end(),
                                            [&method] (const ScriptedCall& call) {
                                                return call.method == method &&
                                                       call.url.startsWith ("https://storage.example.test/");
                                            });
    }

    std::size_t callCount()
    {
        const std::lock_guard<std::mutex> lock (callsMutex);
        return calls.size();
    }

    // Empties the request log alone; the store, clock, downloaded and created keep their contents.
    void clearCalls()
    {
        const std::lock_guard<std::mutex> lock (callsMutex);
        calls.clear();
    }

    /** Stores a chunk as captured at the current time. */
    engine::Chunk capture (std::int32_t tickStart, int seed, std::uint16_t streamId = 0, std::uint8_t streamType = 0)
    {
        auto chunk = opusChunk (tickStart, seed, streamId, streamType);
        auto copy = chunk;
        // The store consumes the copy, leaving the returned chunk intact for comparing keys and
        // hashes.
        store.put (std::move (copy), false);
        return chunk;
    }

    void advance (std::int64_t ms) { nowMs += ms; }
    void pass() { worker->runPass(); }
};

/** The cloud's upload-urls answer for the batch: a presigned https URL per chunk. */
inline engine::TransportResult uploadUrlsFor (const ScriptedCall& call, bool alreadyPresent = false)
{
    juce::Array<juce::var> urls;
    const auto request = call.json(); // keeps the parsed arrays alive
    if (const auto* chunks = request["chunks"].getArray())
        for (const auto& chunk : *chunks)
        {
            auto* row = new juce::DynamicObject();
            row->setProperty ("contentHash", chunk["contentHash"]);
            // A chunk reported as present gets no putUrl, so its row offers nowhere to upload.
            if (alreadyPresent)
                row->setProperty ("alreadyPresent", true);
            else
                row->setProperty ("putUrl", "https://storage.example.test/o/" + chunk["contentHash"].toString());
            // The var takes a counted reference to the row, which is why the raw new needs no
            // delete.
            urls.add (juce::var (row));
        }
    auto* reply = new juce::DynamicObject();
    reply->setProperty ("urls", urls);
    return scriptedReply (200, juce::JSON::toString (juce::var (reply)));
}

/** The commit answer confirming the first `limit` hashes (all when negative). */
inline engine::TransportResult commitFor (const ScriptedCall& call, int limit = -1)
{
    juce::Array<juce::var> committed;
    const auto request = call.json(); // keeps the parsed arrays alive
    if (const auto* hashes = request["contentHashes"].getArray())
        for (const auto& hash : *hashes)
            if (limit < 0 || committed.size() < limit)
                committed.add (hash);
    auto* reply = new juce::DynamicObject();
    reply->setProperty ("committed", committed);
    return scriptedReply (200, juce::JSON::toString (juce::var (reply)));
}

/** A cloud that accepts every session upload. */
inline engine::TransportResult acceptingCloud (const ScriptedCall& call)
{
    if (call.url.endsWith ("/upload-urls"))
        return uploadUrlsFor (call);
    if (call.url.endsWith ("/commit"))
        return commitFor (call);
    return scriptedReply (404, R"({"error":{"code":"not_found"}})");
}
} // namespace kestrove::rewrite::testing
