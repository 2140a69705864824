// Older session audio imported into cloud projects, and recordings removed from the personal library, against the
// stand-in cloud: the import asks batch by batch until nothing remains (never more than 1024 batches), one project
// after another for the personal library, and the library forgets a recording only once the cloud deleted it.

#include "plugin/ProcessorTestSupport.h"

#include "engine/chunks/ChunkMessage.h"
#include "engine/cloud/CloudIdentifiers.h"
#include "engine/cloud/CloudSyncWorker.h"
#include "support/CloudStandIn.h"
#include "support/TestEnvironment.h"
#include "support/TrustedHttps.h"

#include <gtest/gtest.h>

using namespace kestrove::rewrite;
using namespace kestrove::rewrite::testing;

namespace
{
constexpr const char* annBearer = "tok-legacy-ann";
// Both sentences are compared verbatim with the snapshot's status text, so rewording the product's
// sentence has to be matched here.
constexpr const char* batchLimitText = "More older audio remains to import. Open the library again to continue.";
constexpr const char* nothingImportedText =
    "Some older audio could not be imported. Existing recordings are preserved; open the library again to retry.";

juce::var importObject (std::initializer_list<std::pair<const char*, juce::var>> pairs)
{
    // The raw object needs no delete: DynamicObject is reference counted, and the returned var
    // keeps it alive.
    auto* made = new juce::DynamicObject();
    for (const auto& [name, value] : pairs)
        made->setProperty (name, value);
    return juce::var (made);
}

/** A one-beat audio take of the master stream, its one packet's bytes following from the beat. */
engine::Chunk legacyTake (int beat)
{
    engine::Chunk chunk;
    // Beats lie end to end without overlap: beat 0 covers ticks 0 to 960, beat 2 covers 1920 to
    // 2880.
    chunk.key.tickStart = beat * 960;
    chunk.key.tickEnd = chunk.key.tickStart + 960;
    // The beat is the third byte, which gives takes of different beats different bytes. The cast
    // repeats after 255, far above the counts used here.
    const std::uint8_t packet[] = { 4, 0, (std::uint8_t) beat, 0x5a, 7, 9 };
    chunk.payload.append (packet, sizeof (packet));
    chunk.frames = 1;
    // Hashed last, once key, payload and frame count are filled in; a field changed afterwards
    // could leave the hash out of step with the chunk.
    chunk.contentHash = engine::computeChunkContentHash (chunk);
    return chunk;
}

struct LegacyCloud
{
    TempDir data;
    CloudStandIn standIn { TrustedHttps::material().trusted, data.path() };
    juce::int64 annId = standIn.account (annBearer);

    /** A project of ann's adopted from a legacy session that holds `uploads` of ann's older uploads. */
    juce::String projectWithUploads (const juce::String& sessionId, int uploads)
    {
        // The project and its uploads are tied together by the session id alone; the upload
        // commands below never name the project. With zero uploads this returns a project that has
        // nothing to import.
        const auto projectId = standIn
                                   .command (importObject ({ { "cmd", "project" },
                                                             { "accountId", annId },
                                                             { "title", "Song " + sessionId },
                                                             { "sessionId", sessionId } }))["projectId"]
                                   .toString();
        // Take i is built the same way for each session, so two projects with uploads both hold an
        // identical beat 0. The personal library test still expects three entries for 2 + 1
        // uploads, so equal audio in two projects has to count twice.
        for (int i = 0; i < uploads; ++i)
        {
            // A take as the product uploads it, which the library can fetch and read back.
            const auto take = legacyTake (i);
            const auto bytes = engine::encodeChunkMessage (take);
            standIn.command (importObject ({ { "cmd", "legacyChunk" },
                                             { "sessionId", sessionId },
                                             { "accountId", annId },
                                             { "contentHash", engine::toHex64 (take.contentHash) },
                                             { "streamId", 0 },
                                             { "streamType", 0 },
                                             { "tickStart", take.key.tickStart },
                                             { "tickEnd", take.key.tickEnd },
                                             { "bytes", juce::Base64::toBase64 (bytes.getData(), bytes.getSize()) } }));
        }
        return projectId;
    }

    // Matches the whole path exactly. The result covers the test so far, not what came since the
    // last call, so expected counts add up: three batches and one more request make 4.
    std::vector<CloudStandIn::Request> posts (const juce::String& path)
    {
        std::vector<CloudStandIn::Request> found;
        for (auto& request : standIn.requests())
            if (request.method == "POST" && request.path() == path)
                found.push_back (std::move (request));
        return found;
    }

    int placementsOf (const juce::String& projectId)
    {
        int count = 0;
        const auto rows = standIn.command (importObject ({ { "cmd", "rows" } }))["placements"];
        for (int i = 0; i < rows.size(); ++i)
            count += rows[i]["projectId"].toString() == projectId ? 1 : 0;
        return count;
    }
};

// Returns a processor signed in as ann once each listed project is active and the sync worker
// reports the cloud ready. The check is an EXPECT because ASSERT needs a void function; after a
// timeout the test is marked failed but still receives the processor and goes on.
std::unique_ptr<PluginProcessor> importSignedIn (CloudStandIn& standIn, const juce::StringArray& projects)
{
    auto processor = std::make_unique<PluginProcessor> (false);
    processor->getAccountCredentials().setCloudOrigin (standIn.apiOrigin());
    processor->getAccountCredentials().setAccount ({ annBearer, "ann", true });
    EXPECT_TRUE (waitUntil (
        [&]
        {
            // Waiting for the cloud alone would not do: an import passes over projects that are
            // not synced here, so one started too early could skip them.
            for (const auto& id : projects)
                if (! processor->isActiveCloudProject (id, false))
                    return false;
            return processor->getCloudSyncWorker().cloudReady.load();
        },
        30000));
    return processor;
}

// Takes the library's mutex, as the entries are filled in while the test runs. Do not call it with
// that mutex held; it is not recursive.
int libraryEntries (PluginProcessor& processor)
{
    auto& library = processor.getReferenceLibrary();
    const std::lock_guard<std::mutex> lock (library.getMutex());
    return (int) library.entries.size();
}

// Also true before a command has begun, so the waits pair it with an effect they expect, such as a
// placement or request count, and read that effect first. It is used after deletions and a project
// list refresh too, not just imports.
bool importIdle (PluginProcessor& processor)
{
    return processor.getCloudAccountFlags().pendingCommands == 0;
}

TEST (ProcessorLegacyImport, AProjectImportsItsOlderAudioBatchByBatchAndTheLibraryFetchesIt)
{
    TAVORINE_HTTPS_TEST();
    LegacyCloud cloud;
    ASSERT_TRUE (cloud.standIn.ready()) << cloud.standIn.startupOutput();
    const auto song = cloud.projectWithUploads ("sess-one", 3);
    // Three uploads now need three requests, leaving 2, 1 and then 0. The personal library test
    // keeps the default size, under which two uploads go in one request.
    cloud.standIn.command (importObject ({ { "cmd", "importBatch" }, { "size", 1 } }));
    auto processor = importSignedIn (cloud.standIn, { song });
    const auto path = "/v1/projects/" + song + "/import-legacy";

    processor->importLegacyAudioIntoProject (song);
    // Read without waiting: the view has to be open by the time the import call returns, before
    // any batch is answered.
    const auto snapshot = processor->getCloudSnapshot();
    EXPECT_TRUE (snapshot->referenceOpen);
    EXPECT_FALSE (snapshot->referencePersonal);
    EXPECT_EQ (snapshot->referenceProjectId, song);

    // One upload per batch: three batches, the last answering that nothing remains, and no fourth.
    ASSERT_TRUE (waitUntil ([&] { return cloud.placementsOf (song) == 3 && importIdle (*processor); }, 60000));
    const auto batches = cloud.posts (path);
    ASSERT_EQ (batches.size(), 3u);
    // Parsing and writing the body again on one line evens out its spacing, so the comparison is
    // about content alone.
    for (const auto& batch : batches)
        EXPECT_EQ (juce::JSON::toString (juce::JSON::parse (batch.body.toString()), true),
                   R"({"placementVersion": 2})");
    // The reference worker fetches the imported recordings into the open view.
    ASSERT_TRUE (waitUntil ([&] { return libraryEntries (*processor) == 3; }, 60000));
    EXPECT_NE (processor->getCloudSnapshot()->statusText, batchLimitText);

    // An answer that imports nothing while more remains ends the project with its sentence.
    cloud.standIn.knob (R"({"server":"api","method":"POST","path":"/v1/projects/*/import-legacy","times":1,)"
                        R"("status":200,"body":"{\"importedPlacementIds\":[],\"remaining\":3}"})");
    processor->importLegacyAudioIntoProject (song);
    ASSERT_TRUE (waitUntil ([&] { return processor->getCloudSnapshot()->statusText == nothingImportedText; }, 60000))
        << "the status reads \"" << processor->getCloudSnapshot()->statusText << "\"";
    // Three earlier batches plus the one forged answer. A fifth request would mean the chain kept
    // asking after an answer that imported nothing.
    EXPECT_EQ (cloud.posts (path).size(), 4u);

    // Opening the view again clears it.
    processor->importLegacyAudioIntoProject (song);
    EXPECT_NE (processor->getCloudSnapshot()->statusText, nothingImportedText);
    ASSERT_TRUE (waitUntil ([&] { return importIdle (*processor); }, 60000));
    processor.reset();
}

TEST (ProcessorLegacyImport, AnImportThatNeverEndsStopsAfter1024Batches)
{
    TAVORINE_HTTPS_TEST();
    LegacyCloud cloud;
    ASSERT_TRUE (cloud.standIn.ready()) << cloud.standIn.startupOutput();
    const auto song = cloud.projectWithUploads ("sess-endless", 0);
    auto processor = importSignedIn (cloud.standIn, { song });
    // Without a "times" entry the answer keeps applying. It names one imported id and leaves 5
    // remaining, so the chain meets neither of its other ends, nothing remaining or nothing
    // imported, and stops at the batch limit alone.
    cloud.standIn.knob (R"({"server":"api","method":"POST","path":"/v1/projects/*/import-legacy","status":200,)"
                        R"("body":"{\"importedPlacementIds\":[\"x\"],\"remaining\":5}"})");

    processor->importLegacyAudioIntoProject (song);
    // The long limit allows for over a thousand round trips; on a timeout the message gives the
    // number of requests reached.
    ASSERT_TRUE (waitUntil ([&] { return processor->getCloudSnapshot()->statusText == batchLimitText; }, 300000))
        << cloud.posts ("/v1/projects/" + song + "/import-legacy").size();
    ASSERT_TRUE (waitUntil ([&] { return importIdle (*processor); }, 30000));
    // Counted after the processor is idle, so a request beyond the limit would show up here.
    EXPECT_EQ (cloud.posts ("/v1/projects/" + song + "/import-legacy").size(),
               (size_t) PluginProcessor::maxLegacyImportBatches);
    processor.reset();
}

TEST (ProcessorLegacyImport, ThePersonalLibraryImportsEveryProjectInTurnAndDeletesOnlyWhatTheCloudDeleted)
{
    TAVORINE_HTTPS_TEST();
    LegacyCloud cloud;
    ASSERT_TRUE (cloud.standIn.ready()) << cloud.standIn.startupOutput();
    const auto first = cloud.projectWithUploads ("sess-first", 2);
    const auto second = cloud.projectWithUploads ("sess-second", 1);
    auto processor = importSignedIn (cloud.standIn, { first, second });

    processor->importAllPersonalLegacyAudio();
    EXPECT_TRUE (processor->getCloudSnapshot()->referencePersonal);
    ASSERT_TRUE (
        waitUntil ([&] { return cloud.placementsOf (first) == 2 && cloud.placementsOf (second) == 1; }, 60000));
    // Each project to its end, in the order of the project list.
    std::vector<juce::String> order;
    for (const auto& request : cloud.standIn.requests())
        if (request.path().endsWith ("/import-legacy"))
            order.push_back (request.path());
    // One request per project: the first project's two uploads fit in one batch, and a project
    // that is finished is not asked again.
    ASSERT_EQ (order.size(), 2u);
    EXPECT_EQ (order[0], "/v1/projects/" + first + "/import-legacy");
    EXPECT_EQ (order[1], "/v1/projects/" + second + "/import-legacy");
    ASSERT_TRUE (waitUntil ([&] { return libraryEntries (*processor) == 3; }, 60000));

    auto& library = processor->getReferenceLibrary();
    juce::String digest, placementId;
    {
        // Either of the first project's two entries will do. Key and placement id are copied out
        // because the entry may change or go once the lock is released.
        const std::lock_guard<std::mutex> lock (library.getMutex());
        for (const auto& [key, entry] : library.entries)
            if (entry.projectId == first)
            {
                digest = key;
                placementId = entry.placementId;
                break;
            }
    }
    ASSERT_TRUE (digest.isNotEmpty());
    // Locks for itself, so it must be called outside the locked blocks of this test.
    const auto holds = [&] (const juce::String& key)
    {
        const std::lock_guard<std::mutex> lock (library.getMutex());
        return library.entries.count (key) != 0;
    };
    // With the imports finished, the idle checks that follow speak of the deletion alone.
    ASSERT_TRUE (waitUntil ([&] { return importIdle (*processor); }, 30000));

    // A reply that does not list the placement changes nothing here.
    cloud.standIn.knob (R"({"server":"api","method":"POST","path":"/v1/library/delete","times":1,"status":200,)"
                        R"("body":"{\"deletedPlacementIds\":[\")" +
                        juce::String::repeatedString ("0", 64) + R"(\"]}"})");
    processor->deletePersonalAudio (digest);
    ASSERT_TRUE (
        waitUntil ([&] { return cloud.posts ("/v1/library/delete").size() == 1 && importIdle (*processor); }, 30000));
    EXPECT_TRUE (holds (digest));

    // Listed as deleted, it leaves the library and is remembered as deleted.
    processor->deletePersonalAudio (digest);
    ASSERT_TRUE (waitUntil ([&] { return ! holds (digest); }, 30000));
    const auto requests = cloud.posts ("/v1/library/delete");
    ASSERT_EQ (requests.size(), 2u);
    const auto body = juce::JSON::parse (requests[1].body.toString());
    EXPECT_EQ ((int) body["placementVersion"], 2);
    EXPECT_EQ (body["placementIds"][0].toString(), placementId);
    EXPECT_EQ (body["projectId"].toString(), first);
    // The project had two placements and one was deleted, so the cloud removed that recording and
    // left the other.
    EXPECT_EQ (cloud.placementsOf (first), 1);
    {
        const std::lock_guard<std::mutex> lock (library.getMutex());
        EXPECT_EQ (library.suppressedKeys.count (digest), 1u) << "the index keeps the deletion";
    }

    // Another account's recording is never asked for.
    ASSERT_TRUE (waitUntil ([&] { return importIdle (*processor); }, 30000));
    const auto foreign = juce::String::repeatedString ("f", 64);
    {
        const std::lock_guard<std::mutex> lock (library.getMutex());
        // A copy, so the entry it is taken from keeps its account. Two of the three recordings are
        // left at this point, so begin() is valid.
        auto entry = library.entries.begin()->second;
        entry.accountId = "1999";
        library.entries[foreign] = entry;
    }
    processor->deletePersonalAudio (foreign);
    // Checked without a wait: a deletion that had been sent would be pending now or would raise
    // the request count above 2.
    EXPECT_TRUE (importIdle (*processor));
    EXPECT_EQ (cloud.posts ("/v1/library/delete").size(), 2u);
    processor.reset();
}

TEST (ProcessorLegacyImport, ProjectsNotSyncedHereAreSkippedAndANewViewEndsARunningChainQuietly)
{
    TAVORINE_HTTPS_TEST();
    LegacyCloud cloud;
    ASSERT_TRUE (cloud.standIn.ready()) << cloud.standIn.startupOutput();
    const auto stopped = cloud.projectWithUploads ("sess-stopped", 1);
    const auto synced = cloud.projectWithUploads ("sess-synced", 1);
    auto processor = importSignedIn (cloud.standIn, { stopped, synced });
    // Must follow the sign-in helper, which waits for both projects to be active and would time
    // out if this one were already switched off.
    processor->setCloudProjectSyncedHere (stopped, false);

    // The project this computer stopped syncing is skipped at once, and the chain goes on to the next.
    processor->importAllPersonalLegacyAudio();
    ASSERT_TRUE (waitUntil ([&] { return cloud.placementsOf (synced) == 1 && importIdle (*processor); }, 60000));
    EXPECT_TRUE (cloud.posts ("/v1/projects/" + stopped + "/import-legacy").empty());
    EXPECT_EQ (cloud.placementsOf (stopped), 0);

    // A chain whose answer arrives after the user opened another view ends there, without a sentence.
    const auto held = cloud.projectWithUploads ("sess-held", 2);
    // The project was made after sign-in, so the processor has to fetch the list again before it
    // can import into it.
    processor->refreshCloudProjects();
    ASSERT_TRUE (
        waitUntil ([&] { return processor->isActiveCloudProject (held, false) && importIdle (*processor); }, 30000));
    // The held answer imported nothing while more remains: in its own view it would have said so.
    cloud.standIn.knob (R"({"server":"api","method":"POST","path":"/v1/projects/*/import-legacy","times":1,)"
                        R"("hold":true,"status":200,"body":"{\"importedPlacementIds\":[],\"remaining\":1}"})");
    processor->importLegacyAudioIntoProject (held);
    ASSERT_TRUE (waitUntil ([&] { return cloud.standIn.held() == 1; }, 30000));
    processor->importLegacyAudioIntoProject (synced);
    // Released only after the second view is open, so the answer comes back to a view that is no
    // longer its own.
    cloud.standIn.release();
    ASSERT_TRUE (waitUntil (
        [&]
        { return importIdle (*processor) && cloud.posts ("/v1/projects/" + synced + "/import-legacy").size() == 2; },
        60000));
    // The held answer said one upload remained, yet no second request follows, which shows that
    // the old chain ended. The other project's count of 2 is one from the personal import and one
    // from its own view.
    EXPECT_EQ (cloud.posts ("/v1/projects/" + held + "/import-legacy").size(), 1u);
    EXPECT_NE (processor->getCloudSnapshot()->statusText, nothingImportedText);
    processor.reset();
}

} // namespace
