// Bounded fuzzing of every reply the sync worker reads, and a stress of its reconfiguration calls against
// running passes (meant for the ThreadSanitizer build as much as for the address sanitizer one).

#include "cloud/CloudSyncWorkerFixture.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace kestrove::rewrite::testing
{
namespace
{
using engine::CloudSyncWorker;

constexpr int mutationsPerReply = 150;
constexpr int reconfigurations = 400;
constexpr int exchangeWaitMs = 2000;
constexpr int recorderSteps = 2000000;
constexpr int stepsPerTake = 5000;

/** The reply shapes the worker reads, in their valid form. */
struct ReplyKind
{
    const char* name;
    juce::String suffix;
    int cap;
};

juce::String nested (int depth)
{
    return juce::String::repeatedString ("[", depth) + juce::String::repeatedString ("]", depth);
}

juce::String mutate (const juce::String& text, juce::Random& random)
{
    auto bytes = text.toStdString();
    if (bytes.empty())
        return "{";
    const auto edits = 1 + random.nextInt (4);
    for (int i = 0; i < edits; ++i)
    {
        const auto at = (size_t) random.nextInt ((int) bytes.size());
        switch (random.nextInt (3))
        {
            case 0:
                bytes[at] = (char) random.nextInt (128);
                break;
            case 1:
                bytes.erase (at, 1 + (size_t) random.nextInt (3));
                break;
            default:
                bytes.insert (at, 1, "{}[]\",:0a"[random.nextInt (9)]);
                break;
        }
        if (bytes.empty())
            break;
    }
    return juce::String::fromUTF8 (bytes.data(), (int) bytes.size());
}

/** Every way a reply of this kind is broken: mutated, one byte over its cap, 17 deep, a doubled key. */
std::vector<juce::String> brokenForms (const juce::String& valid, int cap, juce::Random& random)
{
    std::vector<juce::String> forms;
    for (int i = 0; i < mutationsPerReply; ++i)
        forms.push_back (mutate (valid, random));
    forms.push_back (valid.substring (0, valid.length() - 1) + "," + "\"pad\":\"" +
                     juce::String::repeatedString ("x", cap + 1 - valid.length() - 9) + "\"}");
    forms.push_back ("{\"a\":" + nested (16) + "}");
    forms.push_back (valid.replaceFirstOccurrenceOf ("{", "{\"urls\":[],\"chunks\":[],\"committed\":[],"));
    return forms;
}

TEST (CloudSyncWorkerFuzz, BrokenRepliesRetryOrFailAndStoreNothingUnverified)
{
    juce::Random random (20261214);
    const juce::StringArray acceptedCodes {
        "malformed upload-urls response",
        "malformed index response",
        "malformed download-urls response",
        "malformed adopt response",
        "malformed create response",
        "incomplete_upload_confirmation",
        "invalid_download_response",
        "unsafe_upload_url",
        "http_200",
        "http_0",
        "",
    };

    // Each broken reply replaces the valid one of a single exchange; the others answer as a healthy cloud.
    const juce::StringArray exchanges { "/v1/projects/adopt", "/v1/projects", "/upload-urls", "/commit", "/chunks",
                                        "/download-urls",     "storage" };
    const auto take = opusChunk (0, 7);
    const auto remote = opusChunk (960, 8);
    const auto remoteHash = engine::toHex64 (remote.contentHash);
    const auto index = R"({"chunks":[{"peerId":0,"streamId":0,"streamType":0,"tickStart":960,"tickEnd":1920,)"
                       R"("contentHash":")" +
                       remoteHash + R"(","sizeBytes":43,"uploaderId":"u"}]})";
    const auto urls = R"({"urls":[{"contentHash":")" + remoteHash +
                      R"(","found":true,"getUrl":"https://storage.example.test/o/)" + remoteHash + R"("}]})";
    const auto wire = engine::encodeChunkMessage (remote);

    for (const auto& exchange : exchanges)
    {
        juce::String valid;
        if (exchange == "/chunks")
            valid = index;
        else if (exchange == "/download-urls")
            valid = urls;
        else if (exchange == "storage")
            valid = juce::String::fromUTF8 ((const char*) wire.getData(), (int) wire.getSize());
        else if (exchange == "/commit")
            valid = R"({"committed":[")" + engine::toHex64 (take.contentHash) + R"("]})";
        else if (exchange == "/upload-urls")
            valid = R"({"urls":[{"contentHash":")" + engine::toHex64 (take.contentHash) +
                    R"(","putUrl":"https://storage.example.test/o/x"}]})";
        else
            valid = R"({"projectId":"prj-fuzz"})";

        for (const auto& broken : brokenForms (valid, CloudSyncWorker::maxReplyBytes, random))
        {
            WorkerRig rig;
            auto config = WorkerRig::sessionConfig();
            config.uploads = exchange.startsWith ("/v1/projects");
            rig.worker->setConfig (config);
            // The take settles, is queued, and its batch is due at the pass that meets the broken reply.
            rig.capture (0, 7);
            rig.pass();
            rig.advance (CloudSyncWorker::settleDelayMs);
            rig.pass();
            rig.advance (CloudSyncWorker::batchWaitMs);

            const auto answer = [&] (const ScriptedCall& call, const juce::String& healthy)
            {
                const bool target =
                    call.url.endsWith (exchange) || (exchange == "/v1/projects" && call.path() == exchange);
                return scriptedReply (200, target ? broken : healthy);
            };
            rig.json = [&] (const ScriptedCall& call)
            {
                if (call.path() == "/v1/projects/adopt")
                    return exchange == "/v1/projects" ? scriptedReply (404) : answer (call, valid);
                if (call.path() == "/v1/projects")
                    return answer (call, R"({"projectId":"prj-fuzz"})");
                if (call.url.endsWith ("/chunks"))
                    return answer (call, index);
                if (call.url.endsWith ("/download-urls"))
                    return answer (call, urls);
                if (call.url.endsWith ("/upload-urls"))
                    return answer (call, uploadUrlsFor (call).body);
                return answer (call, commitFor (call).body);
            };
            rig.get = [&] (const ScriptedCall&)
            {
                if (exchange != "storage")
                    return scriptedBytes (200, wire);
                return scriptedBytes (200, juce::MemoryBlock (broken.toRawUTF8(), broken.getNumBytesAsUTF8()));
            };
            rig.worker->requestPass();
            rig.pass();

            const auto code = rig.worker->getStatus().lastErrorCode;
            EXPECT_TRUE (acceptedCodes.contains (code)) << exchange << ": " << code;
            for (const auto& [chunk, uploader] : rig.downloaded)
            {
                EXPECT_EQ (chunk.contentHash, remote.contentHash) << exchange;
                EXPECT_EQ (engine::computeChunkContentHash (chunk), remote.contentHash) << exchange;
            }
        }
    }
}

TEST (CloudSyncWorkerStress, ReconfigurationRacesRunningPasses)
{
    WorkerRig rig;
    for (int i = 0; i < 20; ++i)
        rig.capture (i * 960, i + 1);
    // A cloud that accepts uploads, makes projects and serves a remote take, so that every pass the calls race
    // really uploads, creates, downloads and stores.
    const auto remote = opusChunk (40 * 960, 99);
    const auto remoteHash = engine::toHex64 (remote.contentHash);
    const juce::String index = R"({"chunks":[{"peerId":1,"streamId":0,"streamType":0,"tickStart":38400,)"
                               R"("tickEnd":39360,"contentHash":")" +
                               remoteHash + R"(","sizeBytes":43,"uploaderId":"u"}]})";
    const juce::String urls = R"({"urls":[{"contentHash":")" + remoteHash +
                              R"(","found":true,"getUrl":"https://storage.example.test/o/)" + remoteHash + R"("}]})";
    const auto wire = engine::encodeChunkMessage (remote);
    rig.json = [&] (const ScriptedCall& call)
    {
        if (call.path().startsWith ("/v1/projects") && ! call.url.contains ("/prj-"))
            return scriptedReply (201, R"({"projectId":"prj-made"})");
        if (call.url.endsWith ("/chunks"))
            return scriptedReply (200, index);
        if (call.url.endsWith ("/download-urls"))
            return scriptedReply (200, urls);
        return acceptingCloud (call);
    };
    rig.get = [&] (const ScriptedCall&) { return scriptedBytes (200, wire); };
    rig.advance (CloudSyncWorker::settleDelayMs);
    rig.worker->startThread();

    // The clock runs on and new takes arrive while the calls below land between the worker's exchanges: each
    // reconfiguration waits (bounded) for the worker to have made another request since the last one.
    std::atomic<bool> stop { false };
    std::thread recorder (
        [&]
        {
            for (int i = 0; i < recorderSteps && ! stop.load(); ++i)
            {
                rig.advance (50);
                if (i % stepsPerTake == 0)
                    rig.capture ((100 + i / stepsPerTake) * 960, 1000 + i / stepsPerTake);
                std::this_thread::yield();
            }
        });
    const auto exchangeKinds = { "/upload-urls", "/commit", "/adopt", "/chunks", "/download-urls" };
    const auto everyKindSeen = [&]
    {
        return std::all_of (exchangeKinds.begin(), exchangeKinds.end(),
                            [&] (const char* suffix) { return ! rig.callsTo (suffix).empty(); });
    };
    // On a starved machine the worker may not reach every exchange within the usual number of reconfigurations:
    // the race goes on (bounded) until it has, rather than the check depending on the scheduler.
    std::size_t requestsSeen = 0;
    for (int i = 0; i < reconfigurations || (i < reconfigurations * 10 && ! everyKindSeen()); ++i)
    {
        waitUntil ([&] { return rig.callCount() > requestsSeen; }, exchangeWaitMs);
        requestsSeen = rig.callCount();
        if (i % 5 == 0)
        {
            auto config = WorkerRig::sessionConfig();
            config.projectId = i % 3 == 0 ? juce::String() : "prj-stress" + juce::String (i % 2);
            config.uploads = i % 4 != 0;
            rig.worker->setConfig (config);
        }
        rig.worker->cloudReady = i % 11 != 0;
        rig.worker->kickAndWake();
        if (i % 3 == 0)
            rig.worker->setCredentials ("bearer-" + juce::String (i % 4), i % 9 == 0 ? "someone" : "");
        rig.worker->requestPass();
        (void) rig.worker->getStatus();
        (void) rig.worker->queuedHashes();
    }
    stop = true;
    recorder.join();
    rig.worker->stopThread (10000);
    EXPECT_FALSE (rig.worker->isThreadRunning());
    // Every kind of exchange took place while the calls raced them.
    for (const auto* suffix : exchangeKinds)
        EXPECT_FALSE (rig.callsTo (suffix).empty()) << suffix;
    EXPECT_FALSE (rig.downloaded.empty());
    for (const auto& [chunk, uploader] : rig.downloaded)
        EXPECT_EQ (engine::computeChunkContentHash (chunk), remote.contentHash);
}

} // namespace
} // namespace kestrove::rewrite::testing
