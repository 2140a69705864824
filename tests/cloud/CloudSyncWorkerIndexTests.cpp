// The placement index and the personal library listing over a scripted cloud: paging and its cursor, the row
// checks, what an unreadable or foreign row does, and what the worker learns from a clean listing.

#include "cloud/CloudSyncWorkerFixture.h"
#include "engine/cloud/CloudSelectionIntents.h"
#include "support/LogWatch.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

namespace kestrove::rewrite::testing
{
namespace
{
using engine::CloudSyncWorker;

// Scripted listing replies are fed to the worker, and the tests check which rows it learns,
// whether it confirms the index and which error it reports. Rows are built as JSON text, wrapped
// into pages and handed out by the rig's reply function as the worker follows the cursor. Two
// scopes are covered, a personal library and a single project, each with its own configuration.
// The configuration and the replies must be in place before the pass runs. What was learnt is read
// back through the selection revision, where 0 stands for a row that is not known.
constexpr const char* indexEpoch = "0a1b2c3d-0000-4000-8000-0000000000c3";

// The extra text is spliced in before the closing brace, so it must start with a comma. Tests also
// damage rows by replacing exact text such as the streamId field, so the spelling and order here
// matter to them.
juce::String indexRow (int tick, const juce::String& account, const juce::String& extra = {}, int revision = 1)
{
    engine::Chunk::Key key;
    key.tickStart = tick;
    key.tickEnd = tick + 960;
    // Adding 1 keeps the hash of tick 0 from being zero, and the odd multiplier gives different
    // ticks different hashes even where the product wraps. The placement id is computed from the
    // same epoch, key and hash that the row states, so the two agree.
    const auto hash = (std::uint64_t) (tick + 1) * 0x9E3779B97F4A7C15ULL;
    return R"({"placementId":")" + engine::chunkIdentityDigest (indexEpoch, key, hash) + R"(","contentHash":")" +
           engine::toHex64 (hash) + R"(","streamId":0,"streamType":0,"tickStart":)" + juce::String (tick) +
           R"(,"tickEnd":)" + juce::String (tick + 960) + R"(,"sizeBytes":64,"accountId":")" + account +
           R"(","epochId":")" + indexEpoch + R"(","uploadedMs":1,"selected":true,"selectionRequired":false,)" +
           R"("selectionRevision":)" + juce::String (revision) + R"(,"uploadAuthority":null)" + extra + "}";
}

juce::String page (const juce::StringArray& rows, const juce::String& cursor = {}, const juce::String& extra = {})
{
    auto text = R"({"placementVersion":2)" + extra + R"(,"chunks":[)" + rows.joinIntoString (",") + "]";
    // The cursor goes through the JSON writer so that a line feed or quote in it is escaped. The
    // page then still parses, and a bad cursor is refused for its content. With no cursor the
    // field is left out, which ends the listing.
    if (cursor.isNotEmpty())
        text << R"(,"nextCursor":)" << juce::JSON::toString (juce::var (cursor));
    return text + "}";
}

// The account matches the "1001" the tests give their own rows; a row of any other account is
// foreign to this library.
engine::CloudConfig libraryConfig()
{
    auto config = WorkerRig::sessionConfig();
    config.libraryMode = true;
    config.placements = true;
    config.projectId = "library";
    config.accountId = "1001";
    config.epochId = indexEpoch;
    return config;
}

engine::CloudConfig projectConfig()
{
    auto config = WorkerRig::sessionConfig();
    config.placements = true;
    config.projectId = "prj-index";
    config.accountId = "1001";
    config.epochId = indexEpoch;
    return config;
}

/** A rig whose listing answers the pages in order, the last one again after the end. */
void servePages (WorkerRig& rig, const std::vector<juce::String>& pages)
{
    // The counter is shared because the reply function outlives this call and may be copied; every
    // copy must advance the same position.
    auto next = std::make_shared<std::size_t> (0);
    rig.json = [pages, next] (const ScriptedCall& call)
    {
        // The listing path carries a query, so it is cut at the question mark before its ending is
        // compared.
        if (! call.path().upToFirstOccurrenceOf ("?", false, false).endsWith ("/chunks"))
            return scriptedReply (200, R"({"urls":[]})");
        // With two pages the indexes run 0, 1, 1, 1. At least one page is required, as an empty
        // list would still be indexed.
        return scriptedReply (200, pages[std::min (pages.size() - 1, (*next)++)]);
    };
}

TEST (CloudSyncWorkerIndex, TheLibraryIsPagedByItsCursorAndItsRowsChecked)
{
    WorkerRig rig;
    rig.worker->setConfig (libraryConfig());
    LogWatch log;
    // The first cursor holds a space and a slash to show that it is percent-encoded in the next
    // request. The unreadable row sits on the middle page, so the last page also shows that paging
    // continues past it.
    servePages (rig, { page ({ indexRow (0, "1001", R"(,"projectId":"prj-one")") }, "a b/c"),
                       page ({ indexRow (960, "1001", R"(,"legacySessionId":"abc")"),
                               indexRow (1920, "1001", R"(,"legacySessionId":"a/b")") },
                             "2"),
                       page ({ indexRow (2880, "1001", R"(,"projectId":"prj-two")") }) });
    rig.worker->requestPass();
    rig.pass();

    const auto calls = rig.callsTo ("/chunks");
    ASSERT_EQ (calls.size(), 3u);
    EXPECT_EQ (calls[0].path(), "/v1/library/chunks?limit=2000");
    EXPECT_EQ (calls[1].path(), "/v1/library/chunks?limit=2000&cursor=a%20b%2Fc");
    EXPECT_EQ (calls[2].path(), "/v1/library/chunks?limit=2000&cursor=2");
    for (const auto& call : calls)
        EXPECT_TRUE (call.idempotencyKey.isEmpty());
    // The legacy row with a "/" is unreadable: counted and logged once, the others are learnt.
    EXPECT_EQ (rig.worker->getStatus().lastUnreadableRowCount, 1);
    EXPECT_EQ (log.countOccurrences ("CLOUD: skipped 1 unreadable index row(s) for the personal library"), 1);
    // This row is on the page after the unreadable one; its revision of 1 is the default from
    // indexRow.
    engine::Chunk::Key key;
    key.tickStart = 2880;
    key.tickEnd = 3840;
    EXPECT_EQ (rig.worker->knownSelectionRevision (key), 1);
    // A skipped row does not leave the pass requested, so the listing is not read again straight
    // away.
    EXPECT_FALSE (rig.worker->isPassRequested());

    // The same count again is not logged again.
    rig.worker->requestPass();
    rig.pass();
    EXPECT_EQ (log.countOccurrences ("CLOUD: skipped 1 unreadable index row(s)"), 1);
}

TEST (CloudSyncWorkerIndex, ListingsItCannotTrustAreRefusedWhole)
{
    struct Case
    {
        const char* name;
        engine::CloudConfig config;
        std::vector<juce::String> pages;
        const char* code;
    };
    // A valid row. In the first case it shares a page with a foreign one, which shows that the
    // good row is dropped too.
    const auto own = indexRow (0, "1001", R"(,"projectId":"prj-one")");
    // Rows that are foreign or repeated give the attribution code, while faults in the reply
    // around them give the index code.
    const Case cases[] = {
        { "a library row of another account",
          libraryConfig(),
          { page ({ own, indexRow (960, "2002", R"(,"projectId":"prj-one")") }) },
          "invalid_placement_attribution" },
        { "the same placement twice", libraryConfig(), { page ({ own, own }) }, "invalid_placement_attribution" },
        { "a project row of another project",
          projectConfig(),
          { page ({ indexRow (0, "1001", R"(,"projectId":"prj-else")") }) },
          "invalid_placement_attribution" },
        { "a reply of another project",
          projectConfig(),
          { page ({ indexRow (0, "1001") }, {}, R"(,"projectId":"prj-else")") },
          "invalid_placement_index" },
        { "another placement version",
          projectConfig(),
          { page ({ indexRow (0, "1001") }).replace (R"("placementVersion":2)", R"("placementVersion":1)") },
          "invalid_placement_index" },
        { "a cursor with a line feed",
          projectConfig(),
          { page ({ indexRow (0, "1001") }, "a\nb") },
          "invalid_placement_index" },
        { "a cursor of 513 characters",
          projectConfig(),
          { page ({ indexRow (0, "1001") }, juce::String::repeatedString ("c", 513)) },
          "invalid_placement_index" },
        { "chunks that are no list",
          projectConfig(),
          { R"({"placementVersion":2,"chunks":{}})" },
          "invalid_placement_index" },
    };
    for (const auto& c : cases)
    {
        // A fresh rig for each case, so no rows, errors or confirmation carry over from the one
        // before.
        WorkerRig rig;
        rig.worker->setConfig (c.config);
        servePages (rig, c.pages);
        rig.worker->requestPass();
        rig.pass();
        const auto status = rig.worker->getStatus();
        EXPECT_EQ (status.status, CloudSyncWorker::statusNeedsAttention) << c.name;
        EXPECT_EQ (status.lastErrorCode, c.code) << c.name;
        EXPECT_FALSE (rig.worker->isPlacementIndexConfirmed()) << c.name;
        // The key is ticks 0 to 960, the row that all but the last case list. Had it been learnt,
        // the answer would be 1.
        EXPECT_EQ (rig.worker->knownSelectionRevision (engine::Chunk::Key { 0, 0, 960, 0, 0 }), 0) << c.name;
    }
}

TEST (CloudSyncWorkerIndex, OneUnreadableRowLeavesTheIndexUnconfirmedButTheOthersKnown)
{
    WorkerRig rig;
    rig.worker->setConfig (projectConfig());
    juce::StringArray rows;
    // Revision 3 differs both from the default of 1 and from the 0 of an unknown row, so the check
    // below can only pass on a row learnt from this page.
    for (int i = 0; i < 1000; ++i)
        rows.add (indexRow (i * 960, "1001", {}, 3));
    // Row 500 covers ticks 480000 to 480960. Its stream id of 70000 is more than 16 bits can hold,
    // which makes it the one unreadable row in the thousand.
    rows.set (500, rows[500].replace (R"("streamId":0)", R"("streamId":70000)"));
    servePages (rig, { page (rows) });
    rig.worker->requestPass();
    rig.pass();
    EXPECT_EQ (rig.callsTo ("/chunks").front().path(), "/v1/projects/prj-index/chunks?placementVersion=2&limit=2000");
    EXPECT_FALSE (rig.worker->isPlacementIndexConfirmed());
    EXPECT_EQ (rig.worker->knownSelectionRevision (engine::Chunk::Key { 0, 960, 1920, 0, 0 }), 3);
    EXPECT_EQ (rig.worker->getStatus().lastUnreadableRowCount, 1);

    // Read whole, it is confirmed.
    rows.set (500, indexRow (500 * 960, "1001", {}, 3));
    // Installs a new reply function with its own counter, so the repaired page is served from the
    // start.
    servePages (rig, { page (rows) });
    rig.worker->requestPass();
    rig.pass();
    EXPECT_TRUE (rig.worker->isPlacementIndexConfirmed());
}

TEST (CloudSyncWorkerIndex, AnIndexReadInPartForTheUploadSideIsReadAgainOnlyAfterABackOff)
{
    // The upload side waits for an index read whole. One read in part is a failure retried later, also while the
    // error of an earlier failed read is still shown.
    TempDir folder ("tavorine-index");
    WorkerRig rig;
    auto config = projectConfig();
    config.placementWrites = true;
    rig.worker->setConfig (config);
    rig.worker->setJournal (std::make_shared<engine::CloudSelectionIntents> (folder.path()));
    const juce::StringArray rows { indexRow (0, "1001"),
                                   indexRow (960, "1001").replace (R"("streamId":0)", R"("streamId":70000)") };
    int reads = 0;
    rig.json = [&] (const ScriptedCall& call)
    {
        if (! call.path().upToFirstOccurrenceOf ("?", false, false).endsWith ("/chunks"))
            return scriptedReply (200, R"({"urls":[]})");
        // The first read fails outright, and every later one succeeds but contains the unreadable
        // row.
        return ++reads == 1 ? scriptedReply (503) : scriptedReply (200, page (rows));
    };

    // No pass is requested in this test: the listing is read because the upload side needs it.
    rig.pass();
    EXPECT_EQ (rig.worker->getStatus().lastErrorCode, "http_503");
    // The longest back-off is waited out, so the retry is due whatever shorter delay was chosen.
    rig.advance (CloudSyncWorker::maxRetryMs);
    rig.pass();
    EXPECT_EQ (reads, 2);
    EXPECT_FALSE (rig.worker->isPlacementIndexConfirmed());
    EXPECT_EQ (rig.worker->getStatus().selectionIssue, "selection_index_unconfirmed");
    // The code has to move on from http_503: the partial read is recorded as a failure of its own,
    // with its own back-off.
    EXPECT_EQ (rig.worker->getStatus().lastErrorCode, "selection_index_unconfirmed");

    // The clock stands still for these two passes, so the back-off has not run out and neither may
    // read the listing.
    rig.pass();
    rig.pass();
    EXPECT_EQ (reads, 2) << "read again at once, every pass";
}
} // namespace
} // namespace kestrove::rewrite::testing
