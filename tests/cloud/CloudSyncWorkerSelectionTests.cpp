// The recovery of take selections over a scripted cloud: one journalled intent against the placement index the
// cloud lists, and what each index makes of it (closed, given way, waited for, sent, refused).

#include "cloud/PlacementFixture.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

namespace kestrove::rewrite::testing
{
namespace
{
using engine::CloudSelectionIntents;
using engine::CloudSyncWorker;

// For each case a fresh worker and journal get one intent at revision 1, and the scripted cloud
// lists an index built around that intent's own id, key and hash. Two passes let the recovery
// compare the two, and the test then reads the outcome in three places: the journal row, the
// selection requests sent and the worker's status. The listed revisions 0, 1 and 2 lie below, at
// and above the intent's, which is what separates waiting, sending and giving way. This epoch goes
// into both the config and the rows, so they describe the same scope.
constexpr const char* epoch = "0a1b2c3d-0000-4000-8000-0000000000d4";

// Builds one index row as JSON text. The id goes in unescaped, so it must hold no quotes or
// backslashes, and the account 1001 has to match the config of the test.
juce::String listRow (const juce::String& placementId, const engine::Chunk::Key& key, std::uint64_t hash, bool selected,
                      int revision)
{
    return R"({"placementId":")" + placementId + R"(","contentHash":")" + engine::toHex64 (hash) + R"(","streamId":)" +
           juce::String (key.streamId) + R"(,"streamType":0,"tickStart":)" + juce::String (key.tickStart) +
           R"(,"tickEnd":)" + juce::String (key.tickEnd) + R"(,"sizeBytes":64,"accountId":"1001","epochId":")" + epoch +
           R"(","uploadedMs":1,"selected":)" + (selected ? "true" : "false") +
           R"(,"selectionRequired":false,"selectionRevision":)" + juce::String (revision) +
           R"(,"uploadAuthority":null})";
}

TEST (CloudSyncWorkerSelection, EachIndexDecidesAnOpenIntentAsItShould)
{
    // Ids for competing takes. Their rows reuse the intent's key with another hash, so they cover
    // the same range with different content.
    const auto other = juce::String::repeatedString ("5", 64);
    const auto third = juce::String::repeatedString ("6", 64);
    struct Case
    {
        const char* name;
        /** The index rows, given the intent's placement id, key and hash. */
        std::function<juce::StringArray (const juce::String&, const engine::Chunk::Key&, std::uint64_t)> index;
        int selectionStatus; // the reply to a selection request, 0 for none expected
        std::int32_t state;  // the row afterwards
        // Empty when the recovery has nothing to report.
        const char* issue;
        // True for the two cases whose index contradicts the intent's identity or itself; a plain
        // wait or a conflict does not count as retrying.
        bool retrying;
    };
    // The outcome turns on the highest listed revision against the intent's 1. Selected at 1
    // closes the intent without a request, and a range that only reaches 0 is too old to judge, so
    // the intent stays open.
    const Case cases[] = {
        { "selected at the highest revision",
          [] (auto id, auto key, auto hash) { return juce::StringArray { listRow (id, key, hash, true, 1) }; }, 0,
          CloudSelectionIntents::confirmed, "", false },
        { "a later choice elsewhere",
          [&] (auto id, auto key, auto hash) {
              // Revision 2 is above the intent's 1, so the other take was chosen later and the
              // intent yields without asking the cloud.
              return juce::StringArray { listRow (id, key, hash, false, 0), listRow (other, key, hash + 1, true, 2) };
          },
          0, CloudSelectionIntents::superseded, "selection_remote_choice_preserved", false },
        { "an index older than the intent",
          [] (auto id, auto key, auto hash) { return juce::StringArray { listRow (id, key, hash, false, 0) }; }, 0,
          CloudSelectionIntents::open, "selection_recovery_pending", false },
        { "the range at the intent's revision",
          [&] (auto id, auto key, auto hash) {
              // The other take is selected, but at revision 1 and not beyond it, so the intent may
              // still be sent; a 200 then confirms it.
              return juce::StringArray { listRow (id, key, hash, false, 1), listRow (other, key, hash + 1, true, 1) };
          },
          200, CloudSelectionIntents::confirmed, "", false },
        { "a conflict answered",
          [&] (auto id, auto key, auto hash) {
              // The same index as the case before. The 409 alone makes the difference: the intent
              // stays open for a later index to decide.
              return juce::StringArray { listRow (id, key, hash, false, 1), listRow (other, key, hash + 1, true, 1) };
          },
          409, CloudSelectionIntents::open, "selection_recovery_pending", false },
        { "missing from the index",
          [&] (auto, auto key, auto hash) { return juce::StringArray { listRow (other, key, hash + 1, true, 1) }; }, 0,
          CloudSelectionIntents::open, "selection_target_unresolved", false },
        { "another chunk under its id",
          [] (auto id, auto key, auto hash) { return juce::StringArray { listRow (id, key, hash + 9, false, 1) }; }, 0,
          CloudSelectionIntents::open, "selection_index_identity_mismatch", true },
        { "two takes selected at one revision",
          [&] (auto id, auto key, auto hash)
          {
              // Two selected rows share the highest revision, so neither can be taken as the
              // current choice and nothing is sent.
              return juce::StringArray { listRow (id, key, hash, false, 1), listRow (other, key, hash + 1, true, 1),
                                         listRow (third, key, hash + 2, true, 1) };
          },
          0, CloudSelectionIntents::open, "selection_index_ambiguous", true },
    };

    for (const auto& c : cases)
    {
        // Declared before the rig and the journal, so the folder is removed after both are gone.
        TempDir folder ("tavorine-selection");
        WorkerRig rig;
        auto config =
            placementConfig ("https://api.example.test", "prj-select", epoch, "1001", "https://storage.example.test");
        config.uploadAttempts = false;
        rig.worker->setConfig (config);
        auto journal = std::make_shared<CloudSelectionIntents> (folder.path());
        rig.worker->setJournal (journal);

        // One intent, journalled at revision 1 and never selected.
        const auto chunk = rig.capture (0, 3);
        ASSERT_TRUE (writeOwnChunkFile (folder.path(), chunk));
        auto entry = placementEntry (config, chunk);
        // This revision is the one the cases are built around, and it comes back as
        // expectedRevision in the requests checked below.
        entry.selectionRevision = 1;
        const auto admission = journal->admitImpl (config, { { entry, chunk } }, nullptr);
        ASSERT_TRUE (admission.error.isEmpty()) << admission.error;
        const auto id = entry.placementId;

        // The rows can be built only now, because the id, key and hash exist once the chunk has
        // been captured.
        const auto rows = c.index (id, chunk.key, chunk.contentHash);
        const auto status = c.selectionStatus;
        // Captured by value: the rig is declared before these locals and outlives them, and it
        // keeps this function.
        rig.json = [rows, status, id] (const ScriptedCall& call)
        {
            if (call.path().contains ("/chunks"))
                return scriptedReply (200, R"({"placementVersion":2,"chunks":[)" + rows.joinIntoString (",") + "]}");
            // The accepted selection moves the revision from the expected 1 to 2.
            if (call.path().endsWith ("/selection") && status == 200)
                return scriptedReply (200, R"({"placementId":")" + id + R"(","selectionRevision":2})");
            if (call.path().endsWith ("/selection"))
                return scriptedReply (status);
            return scriptedReply (500);
        };
        // The chunk is still settling: no upload gets in the way of what the recovery decides.
        rig.pass();
        rig.advance (1000);
        rig.pass();

        std::vector<CloudSelectionIntents::Row> journalled;
        juce::String error;
        ASSERT_TRUE (journal->load (config, journalled, error)) << error;
        // Closed intents stay in the journal with their final state, so a row is found in all
        // cases.
        ASSERT_EQ (journalled.size(), 1u);
        EXPECT_EQ (journalled[0].state, c.state) << c.name;
        const auto selections = rig.callsTo ("/selection");
        EXPECT_EQ (selections.empty(), c.selectionStatus == 0) << c.name;
        // The number of requests is left open, but a repeated one must name the same revision and
        // placement.
        for (const auto& call : selections)
        {
            EXPECT_EQ ((int) call.json()["expectedRevision"], 1) << c.name;
            EXPECT_EQ (call.json()["placementId"].toString(), id) << c.name;
        }
        const auto worker = rig.worker->getStatus();
        EXPECT_EQ (worker.selectionIssue, c.issue) << c.name;
        EXPECT_EQ (worker.status == CloudSyncWorker::statusRetrying, c.retrying) << c.name;
    }
}
} // namespace
} // namespace kestrove::rewrite::testing
