#include "plugin/ProcessorTestSupport.h"

#include "cloud/CloudErrors.h"
#include "engine/cloud/CaptureOwnershipFiles.h"
#include "engine/foundation/FileHelpers.h"
#include "support/CloudStandIn.h"
#include "support/TestEnvironment.h"
#include "support/TrustedHttps.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>

using namespace kestrove::rewrite;
using namespace kestrove::rewrite::testing;

namespace
{
// Port 1 on this machine is expected to have no listener, so a request sent here ends without an
// answer. It gives a sign-in a usable origin, and so a queued projects request, without a server.
constexpr const char* unreachableOrigin = "https://localhost:1";
// Expected for an answer that arrives with status 200 but is nested too deeply or is too large.
constexpr const char* unsupported = "The cloud returned an unsupported response. Existing recordings are preserved.";

/** Holds the library thread with one job so that what is queued behind it waits; on destruction lets it end
    and waits until it has. */
struct HeldLibrary
{
    // The flags are atomic because two threads use them: the job on the library thread sets
    // entered and finished, the test's thread sets released.
    std::atomic<bool> entered { false };
    std::atomic<bool> released { false };
    std::atomic<bool> finished { false };

    // Returns once the job is running, not merely queued. From then on the job no longer counts in
    // queuedJobCount, so tests can count what they add without allowing for this one.
    explicit HeldLibrary (CloudLibraryService& service)
    {
        EXPECT_TRUE (service.enqueue (
            [this] (const engine::CloudHttpTransport::WorkerTransport&)
            {
                entered = true;
                // The wait has a limit, so the library thread gets free in the end even if
                // released is never set. Its result is ignored: finished is set either way, or the
                // destructor would wait in vain.
                waitUntil ([this] { return released.load(); }, 20000);
                finished = true;
            }));
        EXPECT_TRUE (waitUntil ([this] { return entered.load(); }));
    }
    // The job reads these members through its captured this, so the object may not go away before
    // the job has set finished. Declare it after the processor that owns the service: locals are
    // destroyed in reverse order, so the thread is let go while the service still exists.
    ~HeldLibrary()
    {
        released = true;
        EXPECT_TRUE (waitUntil ([this] { return finished.load(); }));
    }
};

// Sets the origin first, so that the account change that follows already finds it and can queue
// its projects request. An empty origin gives a signed-in account whose commands are refused; an
// empty bearer gives an account marked as not signed in.
void accountSignIn (PluginProcessor& processor, const juce::String& origin, const juce::String& bearer,
                    const juce::String& identity)
{
    processor.getAccountCredentials().setCloudOrigin (origin);
    processor.getAccountCredentials().setAccount ({ bearer, identity, bearer.isNotEmpty() });
}

// True once no account command is queued or running, false if that takes too long. Jobs put
// straight into the library service are not in this count, as the test with 31 filler jobs shows:
// there it stays at 1.
bool accountSettled (PluginProcessor& processor)
{
    return waitUntil ([&] { return processor.getCloudAccountFlags().pendingCommands == 0; }, 30000);
}

juce::var parse (const juce::String& json)
{
    return juce::JSON::parse (json);
}

// Each row breaks one condition and keeps the other two, so each must be enough to refuse a
// command by itself.
TEST (ProcessorCloudAccount, ACommandWithoutOriginOrBearerOrDuringTeardownIsNeverQueued)
{
    struct Case
    {
        const char* name;
        const char* origin;
        const char* bearer;
        bool tornDown;
    };
    const Case cases[] = {
        { "no origin", "", "tok", false },
        { "no bearer", unreachableOrigin, "", false },
        { "teardown", unreachableOrigin, "tok", true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        PluginProcessor processor (false);
        // Torn down before the sign-in, so the sign-in's own projects request must be refused too;
        // otherwise the counts below would not be 0.
        if (c.tornDown)
            processor.teardownEngine();
        accountSignIn (processor, c.origin, c.bearer, "ann");

        bool called = false;
        processor.runCloudCommand (
            "GET", "/v1/projects", {}, [&] (const juce::var&) { called = true; },
            [&] (const juce::String&, int) { called = true; });

        // The refusal is told through the status sentence alone; neither callback runs, as the
        // last check of the loop shows.
        EXPECT_EQ (processor.getCloudSnapshot()->statusText, "Sign in to open your saved cloud audio.");
        EXPECT_EQ (processor.getCloudLibraryService().queuedJobCount(), 0);
        // The thread has not even been started, so nothing was queued and quickly finished before
        // the count was read.
        EXPECT_FALSE (processor.getCloudLibraryService().isThreadRunning());
        EXPECT_EQ (processor.getCloudAccountFlags().pendingCommands, 0);
        EXPECT_FALSE (processor.getCloudSnapshot()->busy);
        EXPECT_FALSE (called);
    }
}

// The queue takes 32 waiting jobs. The refused command must leave no trace in the queue or the
// pending count, and must not clear the busy state that belongs to the request still waiting.
TEST (ProcessorCloudAccount, TheThirtyThirdCommandIsRefusedWhileTheOthersKeepTheLibraryBusy)
{
    PluginProcessor processor (false);
    auto& library = processor.getCloudLibraryService();
    {
        HeldLibrary held (library);
        // The sign-in queues GET /v1/projects behind the held job; 31 more jobs fill the queue.
        accountSignIn (processor, unreachableOrigin, "tok", "ann");
        for (int i = 0; i < 31; ++i)
            ASSERT_TRUE (library.enqueue ([] (const engine::CloudHttpTransport::WorkerTransport&) {}));
        // The held job is running and not counted: 1 projects request + 31 fillers = 32.
        ASSERT_EQ (library.queuedJobCount(), 32);

        bool called = false;
        processor.runCloudCommand (
            "POST", "/v1/projects", juce::var (new juce::DynamicObject()), [&] (const juce::var&) { called = true; },
            [&] (const juce::String&, int) { called = true; });

        EXPECT_EQ (library.queuedJobCount(), 32);
        EXPECT_EQ (processor.getCloudSnapshot()->statusText, "The audio library is busy. Retry shortly.");
        EXPECT_TRUE (processor.getCloudSnapshot()->busy) << "the projects request still waits";
        // The 1 is the projects request. Had the refused command been counted and not taken back,
        // this would be 2 and accountSettled below would never see 0.
        EXPECT_EQ (processor.getCloudAccountFlags().pendingCommands, 1);
        EXPECT_FALSE (called);
    }

    // No answer at all: "http_0", retryable, counted as a failure of the projects request.
    ASSERT_TRUE (accountSettled (processor));
    const auto flags = processor.getCloudAccountFlags();
    EXPECT_TRUE (flags.projectsRetryable);
    EXPECT_EQ (flags.projectsFailureCount, 1);
    EXPECT_FALSE (processor.getCloudSnapshot()->busy);
    EXPECT_EQ (processor.getCloudSnapshot()->statusText,
               "The cloud is not answering right now. Your local recordings are preserved; retry in a minute.");
}

// Applies a full answer, then one without an account id, then one that names no account at all,
// and checks after each what was replaced and what was kept.
TEST (ProcessorCloudAccount, TheProjectsAnswerSetsTheAccountOrLeavesEverythingAsItWas)
{
    // Signed in without an origin: every command is refused, so only the handlers act.
    PluginProcessor processor (false);
    accountSignIn (processor, "", "tok", "ann");
    // The entries cover both spellings of the id, "projectId" and "id", and the states left and
    // tombstoned. The last one has nothing after "prj-" and is dropped, so 4 entries give 3
    // projects.
    const auto answer = parse (R"({"selfAccountId":"1001","capabilities":{"placementsV2":true,"placementWrites":true,
        "permissionGrantsV1":true,"uploadAttemptsV1":true,"uploadAttemptStorageOrigin":"https://s.test"},
        "projects":[{"projectId":"prj-own","title":"Song","role":"owner"},{"id":"prj-left","role":"member","leftMs":5},
                    {"id":"prj-ended","role":"owner","tombstonedMs":3},{"id":"prj-"}]})");
    processor.applyCloudProjectsAnswer (answer);

    auto snapshot = processor.getCloudSnapshot();
    EXPECT_EQ (snapshot->accountId, "1001");
    ASSERT_EQ (snapshot->projects.size(), 3u);
    EXPECT_TRUE (snapshot->placementsV2 && snapshot->placementWrites && snapshot->permissionGrantsV1 &&
                 snapshot->uploadAttemptsV1);
    EXPECT_EQ (snapshot->uploadAttemptStorageOrigin, "https://s.test");
    auto flags = processor.getCloudAccountFlags();
    EXPECT_TRUE (flags.known && flags.confirmed);
    EXPECT_EQ (flags.uploadAccountKey, "1001");
    EXPECT_TRUE (processor.isActiveCloudProject ("prj-own", true));
    // A left or ended project stays in the list of 3 but does not count as active, so being listed
    // is not enough to act on a project.
    EXPECT_FALSE (processor.isActiveCloudProject ("prj-left", false));
    EXPECT_FALSE (processor.isActiveCloudProject ("prj-ended", false));
    EXPECT_FALSE (processor.isActiveCloudProject ("prj-unknown", false));

    // Without an account id the identity makes the key; without either nothing changes but the sentence.
    processor.applyCloudProjectsAnswer (parse (R"({"projects":[{"id":"prj-solo"}]})"));
    EXPECT_EQ (processor.getCloudAccountFlags().uploadAccountKey, "identity:ann");
    EXPECT_EQ (processor.getCloudSnapshot()->projects.size(), 1u);
    // Capabilities are taken from each accepted answer afresh: this one has none, so the
    // placementsV2 set by the answer before is gone.
    EXPECT_FALSE (processor.getCloudSnapshot()->placementsV2);

    // Brings the full state back after the short answer. The account change on the next line
    // starts a new account, so the answer is applied once more after it to have something that
    // could be damaged.
    processor.applyCloudProjectsAnswer (answer);
    processor.getAccountCredentials().setAccount ({ "tok-2", "", true }); // no identity: another account
    processor.applyCloudProjectsAnswer (answer);
    const auto before = processor.getCloudSnapshot();
    const auto flagsBefore = processor.getCloudAccountFlags();
    // Differs from the kept state in each point checked below: 1 project instead of 3, no account
    // id instead of "1001", no placements instead of true. An answer applied in part would
    // therefore show.
    processor.applyCloudProjectsAnswer (parse (R"({"projects":[{"id":"prj-other"}],"capabilities":{}})"));
    snapshot = processor.getCloudSnapshot();
    EXPECT_EQ (snapshot->statusText, "The cloud did not confirm this account. Retry before uploading.");
    EXPECT_EQ (snapshot->projects.size(), before->projects.size());
    EXPECT_EQ (snapshot->accountId, before->accountId);
    EXPECT_EQ (snapshot->placementsV2, before->placementsV2);
    EXPECT_EQ (processor.getCloudAccountFlags().uploadAccountKey, flagsBefore.uploadAccountKey);
}

// An offer needs a well-formed id and no bound project; it does not need the project to be in the
// list, because a project just joined may not have been fetched yet. An empty title and a missing
// entry both give "Untitled project".
TEST (ProcessorCloudAccount, AJoinedProjectIsOfferedForBindingOnlyWhileNoneIsBound)
{
    struct Case
    {
        const char* name;
        const char* projectId;
        const char* boundId;
        const char* offeredId;
        const char* offeredTitle;
    };
    const Case cases[] = {
        { "listed with a title", "prj-song", "", "prj-song", "Song" },
        { "listed without a title", "prj-bare", "", "prj-bare", "Untitled project" },
        { "not listed yet", "prj-new", "", "prj-new", "Untitled project" },
        { "too short to be an id", "prj-", "", "", "" },
        { "a path in the id", "prj-a/b", "", "", "" },
        { "another project bound", "prj-song", "prj-mine", "", "" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        PluginProcessor processor (false);
        accountSignIn (processor, "", "tok", "ann");
        processor.applyCloudProjectsAnswer (parse (R"({"selfAccountId":"1001","projects":[
            {"projectId":"prj-song","title":"Song","role":"owner"},{"projectId":"prj-bare","title":""}]})"));
        // The binding is set before the offer because the offer is decided against it at once. The
        // rows with an empty boundId stand for a session without a bound project.
        processor.applyCloudBinding (c.boundId, "", "", false);

        processor.offerCloudProjectBinding (c.projectId);

        const auto snapshot = processor.getCloudSnapshot();
        // Where no offer is made, both fields must be empty. For "another project bound" that
        // means the listed "prj-song" with its title is not shown either.
        EXPECT_EQ (snapshot->bindingOfferProjectId, c.offeredId);
        EXPECT_EQ (snapshot->bindingOfferTitle, c.offeredTitle);
    }
}

// Changes one condition at a time: account id, generation, open view, placements and a projects
// request in flight. The last argument decides whether the generation and the open view count; the
// other conditions hold in both cases.
TEST (ProcessorCloudAccount, ADialogsContextIsCurrentOnlyForTheSameAccountAndReferenceGeneration)
{
    PluginProcessor processor (false);
    std::optional<HeldLibrary> held;
    // Optional so that the library can be let go in the middle of the test with reset(), while the
    // processor lives on.
    held.emplace (processor.getCloudLibraryService());
    // Without an origin this sign-in queues no request, so the snapshot is not busy and the first
    // checks depend on account and generation alone.
    accountSignIn (processor, "", "tok-1", "ann");
    const auto answerFor = [] (const char* accountId, bool placements)
    {
        return parse (juce::String (R"({"selfAccountId":")") + accountId + R"(","capabilities":{"placementsV2":)" +
                      (placements ? "true" : "false") + R"(},"projects":[{"projectId":"prj-a","role":"owner"}]})");
    };
    processor.applyCloudProjectsAnswer (answerFor ("1001", true));
    // Opens the view on "prj-a". The same call with the third argument false closes it further
    // down.
    processor.applyCloudReferenceState ("prj-a", false, true, "", true);
    const auto generation = processor.getReferenceGeneration();
    ASSERT_GT (generation, 0u) << "the sign-in moved it on";

    EXPECT_TRUE (processor.isCloudProjectContextCurrent ("1001", generation, true));
    // A wrong generation passes here because the last argument is false; the next line asks the
    // same with true and must fail.
    EXPECT_TRUE (processor.isCloudProjectContextCurrent ("1001", generation + 1, false));
    EXPECT_FALSE (processor.isCloudProjectContextCurrent ("1001", generation + 1, true));
    EXPECT_FALSE (processor.isCloudProjectContextCurrent ("1002", generation, true));
    EXPECT_FALSE (processor.isCloudProjectContextCurrent ("", generation, false));

    processor.applyCloudReferenceState ("prj-a", false, false, "", true);
    EXPECT_FALSE (processor.isCloudProjectContextCurrent ("1001", generation, true)) << "reference view closed";
    EXPECT_TRUE (processor.isCloudProjectContextCurrent ("1001", generation, false));

    processor.applyCloudProjectsAnswer (answerFor ("1001", false));
    // Even a dialog that does not depend on the reference view needs placements, so this fails
    // with the last argument false. The answer on the next line turns them on again for the steps
    // that follow.
    EXPECT_FALSE (processor.isCloudProjectContextCurrent ("1001", generation, false)) << "no placements";
    processor.applyCloudProjectsAnswer (answerFor ("1001", true));

    // Another account listing the same project, with the view open on it again. Its projects request waits
    // behind the held library: while it is in flight its answer may still change what a dialog shows.
    processor.getAccountCredentials().setCloudOrigin (unreachableOrigin);
    processor.getAccountCredentials().setAccount ({ "tok-2", "bob", true });
    // Applied by hand while the real request waits. Account, placements and view are then right
    // for "1002", so only the busy state is left to make the check below fail.
    processor.applyCloudProjectsAnswer (answerFor ("1002", true));
    processor.applyCloudReferenceState ("prj-a", false, true, "", true);
    const auto nextGeneration = processor.getReferenceGeneration();
    ASSERT_TRUE (processor.getCloudSnapshot()->busy);
    EXPECT_FALSE (processor.isCloudProjectContextCurrent ("1002", nextGeneration, true)) << "busy";

    // Lets the projects request run against the origin that does not answer. That is a retryable
    // failure and does not forget the account, so "1002" is current as soon as the request is
    // over.
    held.reset();
    ASSERT_TRUE (accountSettled (processor));
    EXPECT_TRUE (processor.isCloudProjectContextCurrent ("1002", nextGeneration, true));
    EXPECT_FALSE (processor.isCloudProjectContextCurrent ("1001", generation, false));
    EXPECT_FALSE (processor.isCloudProjectContextCurrent ("1001", nextGeneration, true));
}

// Sorts error codes into four results: retryable, permanent, refused account, and a server without
// a projects API. Each needs another state afterwards, so a code moved from one group to another
// changes what the user keeps.
TEST (ProcessorCloudAccount, ProjectsErrorsCountRetriesFallBackToLegacyOrForgetTheAccount)
{
    const LogWatch log;
    PluginProcessor processor (false);
    accountSignIn (processor, "", "tok", "ann");
    const auto answer = parse (R"({"selfAccountId":"1001","projects":[{"projectId":"prj-a","role":"owner"}]})");

    // Retryable codes count up to 8; a non-retryable one resets the count.
    for (int i = 1; i <= 10; ++i)
    {
        // Odd rounds send "rate_limited", even ones "http_503", so the count must run on across
        // different codes. Rounds 9 and 10 show the limit: std::min (9, 8) and std::min (10, 8)
        // are both 8.
        processor.applyCloudProjectsError (i % 2 == 0 ? "http_503" : "rate_limited", 503);
        EXPECT_EQ (processor.getCloudAccountFlags().projectsFailureCount, std::min (i, 8));
    }
    EXPECT_TRUE (processor.getCloudAccountFlags().projectsRetryable);
    processor.applyCloudProjectsError ("http_400", 400);
    EXPECT_EQ (processor.getCloudAccountFlags().projectsFailureCount, 0);
    EXPECT_FALSE (processor.getCloudAccountFlags().projectsRetryable);

    // The refusal codes forget the account; other permanent codes do not.
    for (const auto* code : { "token_invalid", "token_expired", "unauthorized", "http_401", "http_403",
                              "project_forbidden", "session_forbidden", "placement_forbidden", "http_400" })
    {
        SCOPED_TRACE (code);
        // Applied in each round, because a refusal in the round before has cleared known and
        // confirmed.
        processor.applyCloudProjectsAnswer (answer);
        // The status is 403 for each code, so only the code can decide. "http_400" with status 403
        // shows that the number alone does not forget the account.
        processor.applyCloudProjectsError (code, 403);
        const auto flags = processor.getCloudAccountFlags();
        // The expectation comes from isCloudAuthError itself: the test checks that the handler
        // agrees with that function, so a code added there changes what is expected here.
        const bool refused = isCloudAuthError (code);
        EXPECT_EQ (flags.known, ! refused);
        EXPECT_EQ (flags.confirmed, ! refused);
    }

    // 404 or "not_found": legacy mode, logged once per rate-limit window however often it comes.
    processor.applyCloudProjectsAnswer (answer);
    processor.applyCloudProjectsError ("http_404", 404);
    processor.applyCloudProjectsError ("not_found", 404);
    const auto snapshot = processor.getCloudSnapshot();
    const auto flags = processor.getCloudAccountFlags();
    EXPECT_TRUE (snapshot->projects.empty());
    EXPECT_TRUE (snapshot->accountId.isEmpty());
    EXPECT_FALSE (snapshot->placementsV2);
    EXPECT_TRUE (flags.known && flags.confirmed && flags.rejoinUnavailable);
    // With the account id gone the key falls back to the identity, as it does for an answer that
    // has no "selfAccountId".
    EXPECT_EQ (flags.uploadAccountKey, "identity:ann");
    EXPECT_EQ (log.countLinesContaining ("CLOUD-LIB: GET /v1/projects answered http_404"), 1);
    // The line above finds the entry for the first code; this wider search shows that "not_found"
    // added none of its own.
    EXPECT_EQ (log.countLinesContaining ("CLOUD-LIB: GET /v1/projects answered"), 1);

    // A legacy answer without an identity cannot name the account.
    processor.getAccountCredentials().setAccount ({ "tok-2", "", true });
    processor.applyCloudProjectsError ("http_404", 404);
    EXPECT_EQ (processor.getCloudSnapshot()->statusText,
               "The cloud did not confirm this account. Retry before uploading.");
    EXPECT_FALSE (processor.getCloudAccountFlags().known);
}

// The identity tells a refreshed bearer from another account: "ann" with "tok-2" is the same
// account, "bob" is not. The library is held throughout, so the queue shows exactly what each
// change adds or drops.
TEST (ProcessorCloudAccount, AnotherAccountStartsAfreshWhileARefreshedBearerKeepsEverything)
{
    PluginProcessor processor (false);
    HeldLibrary held (processor.getCloudLibraryService());
    accountSignIn (processor, unreachableOrigin, "tok-1", "ann");
    processor.applyCloudProjectsAnswer (parse (R"({"selfAccountId":"1001","projects":[{"projectId":"prj-a"}]})"));
    // Queued: the sign-in's projects request and the answer's invites request.
    ASSERT_EQ (processor.getCloudLibraryService().queuedJobCount(), 2);
    const auto commandGeneration = processor.getCloudCommandGeneration();
    const auto referenceGeneration = processor.getReferenceGeneration();

    processor.getAccountCredentials().setAccount ({ "tok-2", "ann", true });
    EXPECT_EQ (processor.getCloudCommandGeneration(), commandGeneration);
    EXPECT_EQ (processor.getReferenceGeneration(), referenceGeneration);
    EXPECT_EQ (processor.getCloudSnapshot()->projects.size(), 1u);
    // The 2 requests already waiting stay valid for the same account, and the new bearer asks for
    // the projects once more: 2 + 1 = 3.
    EXPECT_EQ (processor.getCloudLibraryService().queuedJobCount(), 3) << "kept, and one more projects request";
    EXPECT_EQ (processor.getCloudAccountFlags().pendingCommands, 3);

    processor.getAccountCredentials().setAccount ({ "tok-3", "bob", true });
    // Moving the command generation on is how answers to the former account's requests can be told
    // as stale; the reference generation does the same for open dialogs.
    EXPECT_EQ (processor.getCloudCommandGeneration(), commandGeneration + 1);
    EXPECT_EQ (processor.getReferenceGeneration(), referenceGeneration + 1);
    EXPECT_TRUE (processor.getCloudSnapshot()->projects.empty());
    EXPECT_TRUE (processor.getCloudSnapshot()->accountId.isEmpty());
    EXPECT_EQ (processor.getCloudLibraryService().queuedJobCount(), 1) << "only the new projects request";
    const auto flags = processor.getCloudAccountFlags();
    EXPECT_FALSE (flags.known || flags.confirmed);
    EXPECT_TRUE (flags.uploadAccountKey.isEmpty());
    // The 3 dropped commands must leave the pending count as well as the queue. If they did not,
    // it would be 4 and the account would never settle.
    EXPECT_EQ (flags.pendingCommands, 1);
}

TEST (ProcessorCloudAccount, ASignInAppliesTheCloudSyncSettingToTheSessionWorkerAtOnce)
{
    // The project list never answers here: the worker learns of the sign-in from the account change alone.
    for (const bool syncOn : { true, false })
    {
        SCOPED_TRACE (syncOn ? "cloud sync on" : "cloud sync off");
        // Declared before the processor, so the setting is in place when the processor is made and
        // outlives it.
        const ScopedSetting setting ("cloudSyncEnabled", syncOn ? 1 : 0);
        PluginProcessor processor (false);
        HeldLibrary held (processor.getCloudLibraryService());
        auto& worker = processor.getCloudSyncWorker();
        // Even with the setting on, nothing is wanted before a sign-in, so the true seen below can
        // only come from the account change.
        ASSERT_FALSE (worker.syncWanted.load());

        accountSignIn (processor, unreachableOrigin, "tok-1", "ann");
        EXPECT_EQ (worker.syncWanted.load(), syncOn);
        EXPECT_EQ (worker.isPassRequested(), syncOn);
        // The projects request is stuck behind the held job, so no answer has confirmed the
        // account. Wanting to sync and being allowed to upload are separate steps.
        EXPECT_FALSE (worker.cloudReady.load()) << "nothing uploads before the account is confirmed";
    }
}

TEST (ProcessorCloudAccount, InvitesMembersAndCodesAskOnlyForActiveProjects)
{
    // Set before the processor exists. It marks "prj-elsewhere" as not synced on this machine
    // while the account still owns it, which is the case where members and codes differ.
    const ScopedSetting notHere ("cloudProjectsNotSyncedHere", "prj-elsewhere");
    PluginProcessor processor (false);
    auto& library = processor.getCloudLibraryService();
    HeldLibrary held (library);
    accountSignIn (processor, unreachableOrigin, "tok", "ann");

    // Account unknown: no invites request.
    int queued = library.queuedJobCount();
    processor.refreshCloudInvites();
    EXPECT_EQ (library.queuedJobCount(), queued);

    processor.applyCloudProjectsAnswer (parse (R"({"selfAccountId":"1001","projects":[
        {"projectId":"prj-a","role":"member"},{"projectId":"prj-left","leftMs":1},
        {"projectId":"prj-elsewhere","role":"owner"}]})"));
    struct Case
    {
        const char* name;
        std::function<void()> call;
        // By how many jobs the call makes the queue grow; 0 means it was refused before queuing.
        int sent;
    };
    // Members are asked for only when the project is both active and synced here. A code needs the
    // project to be active but not synced here, hence 0 and 1 for the two "prj-elsewhere" rows.
    // Left projects get neither.
    const Case cases[] = {
        { "invites of a known account", [&] { processor.refreshCloudInvites(); }, 1 },
        { "members of an active project", [&] { processor.refreshCloudMembers ("prj-a"); }, 1 },
        { "members of a project not synced here", [&] { processor.refreshCloudMembers ("prj-elsewhere"); }, 0 },
        { "members of a left project", [&] { processor.refreshCloudMembers ("prj-left"); }, 0 },
        { "members of an unknown project", [&] { processor.refreshCloudMembers ("prj-zz"); }, 0 },
        { "a code for an active project", [&] { processor.createCloudProjectInvite ("prj-a"); }, 1 },
        { "a code for a project not synced here", [&] { processor.createCloudProjectInvite ("prj-elsewhere"); }, 1 },
        { "a code for a left project", [&] { processor.createCloudProjectInvite ("prj-left"); }, 0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        queued = library.queuedJobCount();
        c.call();
        EXPECT_EQ (library.queuedJobCount(), queued + c.sent);
    }

    // The answers land in the state; the lists are replaced whole.
    processor.applyCloudInvitesAnswer (parse (R"({"incoming":[{"inviteId":"i1","projectId":"prj-b"}],
        "outgoing":[{"inviteId":"o1","projectId":"prj-a","state":"sent"}]})"));
    // Two members are sent and one is kept. The second entry carries "revokedMs", though null, and
    // has neither handle nor role.
    processor.applyCloudMembersAnswer ("prj-a", parse (R"({"members":[{"accountId":"1001","handle":"ann",
        "role":"member"},{"accountId":"1002","revokedMs":null}]})"));
    processor.applyCloudInviteCode ("prj-a", parse (R"({"token":"t1","expiresMs":77})"));
    const auto snapshot = processor.getCloudSnapshot();
    ASSERT_EQ (snapshot->incomingInvites.size(), 1u);
    EXPECT_EQ (snapshot->incomingInvites[0].state, "pending");
    ASSERT_EQ (snapshot->outgoingInvites.size(), 1u);
    EXPECT_EQ (snapshot->outgoingInvites[0].state, "sent");
    ASSERT_EQ (snapshot->members.size(), 1u);
    EXPECT_EQ (snapshot->membersProjectId, "prj-a");
    EXPECT_EQ (snapshot->inviteCode, "t1");
    EXPECT_EQ (snapshot->inviteProjectId, "prj-a");
    EXPECT_EQ (snapshot->inviteExpiresMs, 77);
    // Only the project named in the setting is marked as not synced here. A left project keeps
    // syncedHere, since the two facts are independent.
    for (const auto& project : snapshot->projects)
        EXPECT_EQ (project.syncedHere, project.projectId != "prj-elsewhere") << project.projectId;
}

//==============================================================================================================
// Against the stand-in cloud.

/** A processor signed in against the stand-in; the projects answer has arrived. */
struct SignedInRig
{
    TempDir data;
    CloudStandIn standIn { TrustedHttps::material().trusted, data.path() };
    std::unique_ptr<PluginProcessor> processor;

    // Returns false if the server did not start or the sign-in did not finish in time, so callers
    // wrap it in ASSERT_TRUE; processor may still be null after a failure.
    bool start (const juce::String& bearer, const juce::String& identity)
    {
        if (! standIn.ready())
        {
            ADD_FAILURE() << standIn.startupOutput();
            return false;
        }
        processor = std::make_unique<PluginProcessor> (false);
        // A trailing "/" on the origin still gives one "/" before the path.
        accountSignIn (*processor, standIn.apiOrigin() + "/", bearer, identity);
        // Both waits are needed. known turns true when the projects answer is applied, and that
        // answer queues an invites request of its own; without the second wait that request could
        // still run when the test begins.
        return waitUntil ([this] { return processor->getCloudAccountFlags().known; }, 30000) &&
               accountSettled (*processor);
    }

    /** Runs one command and waits for it; what the callbacks saw. */
    struct Outcome
    {
        // These defaults are also an expected result: for an unsupported answer neither callback
        // leaves a mark, so succeeded stays false, code empty and status -1.
        bool succeeded = false;
        juce::var reply;
        juce::String code;
        int status = -1;
    };
    Outcome run (const juce::String& method, const juce::String& path, const juce::var& body = {})
    {
        // Shared with both callbacks, so that one that runs after the wait below has given up
        // still writes into a living object. The caller gets a copy.
        auto outcome = std::make_shared<Outcome>();
        processor->runCloudCommand (
            method, path, body,
            [outcome] (const juce::var& reply)
            {
                outcome->succeeded = true;
                outcome->reply = reply;
            },
            [outcome] (const juce::String& code, int status)
            {
                outcome->code = code;
                outcome->status = status;
            });
        EXPECT_TRUE (accountSettled (*processor));
        return *outcome;
    }
};

TEST (ProcessorCloudAccount, CommandsReachTheCloudWithKeysOnlyOnPostsAndLeaveOneLineEach)
{
    TAVORINE_HTTPS_TEST();
    const LogWatch log;
    SignedInRig rig;
    ASSERT_TRUE (rig.start ("tok-secret-ann", "ann"));
    const auto accountId = rig.standIn.account ("tok-secret-ann");
    const auto projectId = rig.standIn
                               .command (juce::JSON::parse (
                                   "{\"cmd\":\"project\",\"accountId\":" + juce::String (accountId) + "}"))["projectId"]
                               .toString();
    // The project was created on the server after the sign-in had fetched the list. A code can be
    // asked for only once the project is known as active here.
    rig.processor->refreshCloudProjects();
    ASSERT_TRUE (accountSettled (*rig.processor));
    ASSERT_TRUE (rig.processor->isActiveCloudProject (projectId, true));

    rig.processor->createCloudProjectInvite (projectId);
    ASSERT_TRUE (accountSettled (*rig.processor));
    const auto firstCode = rig.processor->getCloudSnapshot()->inviteCode;
    rig.processor->createCloudProjectInvite (projectId);
    ASSERT_TRUE (accountSettled (*rig.processor));
    EXPECT_TRUE (firstCode.isNotEmpty());
    // Two equal calls must give two codes. A reused idempotency key would let the server take the
    // second POST for a repeat of the first.
    EXPECT_NE (rig.processor->getCloudSnapshot()->inviteCode, firstCode);
    EXPECT_EQ (rig.processor->getCloudSnapshot()->inviteProjectId, projectId);

    juce::StringArray keys;
    int requests = 0;
    for (const auto& request : rig.standIn.requests())
    {
        // The session sync worker reads the session's chunks on its own; only the commands count here.
        if (request.server != "api" || request.path().startsWith ("/v1/sessions/"))
            continue;
        ++requests;
        SCOPED_TRACE (request.method + " " + request.target);
        EXPECT_TRUE (request.target.startsWith ("/v1/"));
        EXPECT_EQ (request.header ("Authorization"), "Bearer tok-secret-ann");
        if (request.method == "POST")
        {
            const auto key = request.header ("Idempotency-Key");
            // 32 lowercase hex digits, and a new key for each POST, which the keys list checks.
            EXPECT_EQ (key.length(), 32);
            EXPECT_TRUE (key.containsOnly ("0123456789abcdef"));
            EXPECT_FALSE (keys.contains (key));
            keys.add (key);
            const auto body = juce::JSON::parse (request.body.toString());
            ASSERT_TRUE (body.isObject());
            // A POST without arguments still sends a JSON object, the empty one, and not an empty
            // body.
            EXPECT_EQ (body.getDynamicObject()->getProperties().size(), 0);
        }
        else
        {
            EXPECT_EQ (request.headerCount ("Idempotency-Key"), 0);
            EXPECT_EQ (request.bodySize, 0);
        }
    }
    EXPECT_EQ (keys.size(), 2);

    // One line per request; no path, credential or body in any of them.
    EXPECT_EQ (log.countLinesContaining ("CLOUD-LIB: "), requests);
    EXPECT_EQ (log.countLinesContaining ("CLOUD-LIB: POST projects status=201 elapsedMs="), 2);
    // The log names the request by a short label: the invites requests that follow each projects
    // answer are counted as "GET projects" too. All requests but the 2 POSTs must be in this
    // count.
    EXPECT_EQ (log.countLinesContaining ("CLOUD-LIB: GET projects status=200 elapsedMs="), requests - 2);
    for (const auto& line : log.lines())
        if (line.contains ("CLOUD-LIB: "))
        {
            EXPECT_FALSE (line.contains ("/v1/")) << line;
            EXPECT_FALSE (line.contains ("tok-secret")) << line;
            EXPECT_FALSE (line.contains (projectId)) << line;
            // The account did not change during the test, so no answer may be marked as belonging
            // to a former one.
            EXPECT_TRUE (line.endsWith ("stale=0")) << line;
        }
}

TEST (ProcessorCloudAccount, FailedAndOddAnswersGiveTheirSentences)
{
    TAVORINE_HTTPS_TEST();
    SignedInRig rig;
    ASSERT_TRUE (rig.start ("tok-ann", "ann"));
    // Arrays nested 17 and 16 deep, one on each side of the accepted depth.
    const auto deep = juce::String::repeatedString ("[", 17) + juce::String::repeatedString ("]", 17);
    const auto deep16 = juce::String::repeatedString ("[", 16) + juce::String::repeatedString ("]", 16);

    struct Case
    {
        const char* name;
        juce::String knob;
        bool succeeded;
        const char* code;
        int status;
        const char* sentence;
    };
    // An error code in the body wins over the status: "invite_expired" is reported, not
    // "http_400". Without a readable code it is made from the status, as in "http_503". The size
    // rows sit on both sides of 8 * 1024 * 1024 = 8388608 bytes, which is still accepted.
    const Case cases[] = {
        { "503 without a body", R"({"status":503,"body":""})", false, "http_503", 503,
          "The cloud is not answering right now. Your local recordings are preserved; retry in a minute." },
        { "an expired invite", R"({"status":400,"body":"{\"error\":{\"code\":\"invite_expired\"}}"})", false,
          "invite_expired", 400, "That invite has expired. Ask them for a new one." },
        { "404", R"({"status":404,"body":"nothing"})", false, "http_404", 404,
          "That project or recording is no longer available. Your personal library may still contain your "
          "audio." },
        { "17 levels deep", "{\"status\":200,\"body\":" + juce::JSON::toString (deep) + "}", false, "", -1,
          unsupported },
        { "16 levels deep", "{\"status\":200,\"body\":" + juce::JSON::toString (deep16) + "}", true, "", -1, "" },
        { "8388609 bytes", R"({"bodySize":8388609})", false, "", -1, unsupported },
        { "8388608 bytes", R"({"bodySize":8388608})", true, "", -1, "" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto knob = juce::JSON::parse (c.knob);
        // Limits the prepared answer to one request for this path. The session sync worker's own
        // reads cannot use it up, and nothing is left over for the next row.
        knob.getDynamicObject()->setProperty ("server", "api");
        knob.getDynamicObject()->setProperty ("path", "/v1/probe");
        knob.getDynamicObject()->setProperty ("times", 1);
        rig.standIn.knob (juce::JSON::toString (knob, true));

        const auto outcome = rig.run ("GET", "/v1/probe");
        EXPECT_EQ (outcome.succeeded, c.succeeded);
        EXPECT_EQ (outcome.code, c.code);
        EXPECT_EQ (outcome.status, c.status);
        // Success must also clear the sentence of the row before: both accepted rows follow an
        // unsupported one, so an old sentence would be seen here.
        EXPECT_EQ (rig.processor->getCloudSnapshot()->statusText, c.sentence);
    }
}

// Switches accounts while a projects request is on its way and checks that the late answer is
// logged as stale and otherwise dropped.
TEST (ProcessorCloudAccount, AnAnswerForThePreviousAccountChangesNothing)
{
    TAVORINE_HTTPS_TEST();
    const LogWatch log;
    SignedInRig rig;
    ASSERT_TRUE (rig.start ("tok-ann", "ann"));
    const auto bob = rig.standIn.account ("tok-bob");
    rig.standIn.command (juce::JSON::parse ("{\"cmd\":\"project\",\"accountId\":" + juce::String (bob) + "}"));

    // Ann's next projects answer is held back until after the switch to Bob.
    rig.standIn.knob (R"({"server":"api","method":"GET","path":"/v1/projects","times":1,"delayMs":1500})");
    rig.standIn.clearLog();
    rig.processor->refreshCloudProjects();
    // The session sync worker's own reads may arrive first: wait for Ann's projects request itself.
    ASSERT_TRUE (waitUntil (
        [&]
        {
            for (const auto& request : rig.standIn.requests())
                if (request.path() == "/v1/projects")
                    return true;
            return false;
        }));
    // Cleared again so that the count at the end covers only requests made after the switch.
    rig.standIn.clearLog();
    rig.processor->getAccountCredentials().setAccount ({ "tok-bob", "bob", true });

    // Waits until Ann's late answer has been handled; checking the snapshot earlier would prove
    // nothing about it.
    ASSERT_TRUE (log.waitForLine ("stale=1", std::chrono::milliseconds (20000)));
    ASSERT_TRUE (waitUntil ([&] { return rig.processor->getCloudSnapshot()->accountId == juce::String (bob); }, 20000));
    ASSERT_TRUE (accountSettled (*rig.processor));
    const auto snapshot = rig.processor->getCloudSnapshot();
    EXPECT_EQ (snapshot->projects.size(), 1u) << "Bob's project";
    // The dropped answer must not leave a sentence either, since the user has done nothing that
    // failed.
    EXPECT_TRUE (snapshot->statusText.isEmpty());

    int projectRequests = 0;
    for (const auto& request : rig.standIn.requests())
        if (request.path() == "/v1/projects")
        {
            ++projectRequests;
            EXPECT_EQ (request.header ("Authorization"), "Bearer tok-bob");
        }
    EXPECT_EQ (projectRequests, 1) << "the account change sends one GET /v1/projects";
}

TEST (ProcessorCloudAccount, ASignInThroughTheEnvironmentShowsTheAccountsProjectsInvitesAndMembers)
{
    TAVORINE_HTTPS_TEST();
    TempDir data;
    CloudStandIn standIn (TrustedHttps::material().trusted, data.path());
    ASSERT_TRUE (standIn.ready()) << standIn.startupOutput();
    const auto ann = standIn.account ("tok-env-ann");
    const auto bob = standIn.account ("tok-env-bob");
    const auto command = [&] (const juce::String& json) { return standIn.command (juce::JSON::parse (json)); };
    // Sets up the cases before the processor exists: Ann owns "prj-song", has left Bob's
    // "prj-bobs" and is invited back to it; "prj-song" also has Bob as a member and a revoked
    // account 4242.
    command ("{\"cmd\":\"project\",\"accountId\":" + juce::String (ann) +
             ",\"projectId\":\"prj-song\",\"title\":\"Song\"}");
    command ("{\"cmd\":\"project\",\"accountId\":" + juce::String (bob) + ",\"projectId\":\"prj-bobs\"}");
    command ("{\"cmd\":\"member\",\"projectId\":\"prj-bobs\",\"accountId\":" + juce::String (ann) + ",\"leftMs\":9}");
    command ("{\"cmd\":\"member\",\"projectId\":\"prj-song\",\"accountId\":" + juce::String (bob) + "}");
    command ("{\"cmd\":\"member\",\"projectId\":\"prj-song\",\"accountId\":4242,\"revokedMs\":5}");
    command ("{\"cmd\":\"invite\",\"inviteId\":\"inv-1\",\"projectId\":\"prj-bobs\",\"fromAccountId\":" +
             juce::String (bob) + ",\"toAccountId\":" + juce::String (ann) + "}");

    // The variables must be set before the processor is constructed: nothing here calls
    // accountSignIn, so construction alone has to pick up the account. Being declared first, they
    // also outlive it.
    const ScopedEnv origin ("TAVORINE_CLOUD_API_BASE", standIn.apiOrigin());
    const ScopedEnv bearer ("TAVORINE_ACCOUNT_BEARER", "tok-env-ann");
    const ScopedEnv identity ("TAVORINE_ACCOUNT_IDENTITY", "ann");
    PluginProcessor processor (false);

    // The invites request is queued by the projects answer, so once the invite is here the account
    // and the projects are in place as well.
    ASSERT_TRUE (waitUntil ([&] { return processor.getCloudSnapshot()->incomingInvites.size() == 1; }, 30000));
    auto snapshot = processor.getCloudSnapshot();
    EXPECT_EQ (snapshot->accountId, juce::String (ann));
    ASSERT_EQ (snapshot->projects.size(), 2u);
    EXPECT_EQ (snapshot->projects[0].projectId, "prj-song");
    EXPECT_EQ (snapshot->projects[0].title, "Song");
    EXPECT_EQ (snapshot->projects[0].role, "owner");
    EXPECT_TRUE (snapshot->projects[1].left);
    EXPECT_TRUE (snapshot->placementsV2 && snapshot->placementWrites);
    EXPECT_EQ (snapshot->incomingInvites[0].projectId, "prj-bobs");
    EXPECT_EQ (snapshot->incomingInvites[0].state, "pending");

    processor.refreshCloudMembers ("prj-song");
    // Three accounts belong to the project on the server; the revoked 4242 is left out, which
    // gives 2.
    ASSERT_TRUE (waitUntil ([&] { return processor.getCloudSnapshot()->members.size() == 2; }, 30000));
    snapshot = processor.getCloudSnapshot();
    EXPECT_EQ (snapshot->membersProjectId, "prj-song");
    EXPECT_EQ (snapshot->members[0].accountId, juce::String (ann));
    EXPECT_EQ (snapshot->members[1].accountId, juce::String (bob));

    // A server without a projects API: legacy mode on the next refresh.
    command (R"({"cmd":"legacyProjects","on":true})");
    // Forgets the account first, so the refresh has to establish it anew from the legacy answer
    // and cannot lean on what was known before.
    processor.applyCloudProjectsError ("token_expired", 401);
    processor.refreshCloudProjects();
    ASSERT_TRUE (waitUntil ([&] { return processor.getCloudAccountFlags().rejoinUnavailable; }, 30000));
    EXPECT_EQ (processor.getCloudAccountFlags().uploadAccountKey, "identity:ann");
}

// Builds a source session by hand, with an ownership file and a marker, and resumes it under a new
// name. The fork must record that attribution was known and that its evidence is damaged, without
// taking over the ownership itself.
TEST (ProcessorCloudAccount, AResumedSessionForksWithTheSourcesProvenance)
{
    PluginProcessor processor (false);
    const auto root = processor.getProjectCache().cacheRoot();
    const auto sourceId = juce::Uuid().toDashedString().toLowerCase();
    const auto source = root.getChildFile (sourceId);
    // The processor's cache probe may be creating the cache root at this moment: a plain mkdir of a missing
    // parent would then fail on the folder the probe just made.
    ASSERT_TRUE (engine::createDirectoryTree (source.getChildFile ("self")));
    const auto owner = "{\"accountId\":\"7\",\"captures\":[{\"streamId\":0,\"streamType\":0,\"tickStart\":0,"
                       "\"tickEnd\":960,\"hash\":\"00000000000000ab\"}]}";
    ASSERT_TRUE (
        source.getChildFile (engine::ownership_files::ownershipFileName ("7")).replaceWithText (owner, false, false));
    // Valid JSON but without an account, so the marker contradicts the ownership file for account
    // "7" beside it. This is what makes the evidence count as corrupt.
    ASSERT_TRUE (source.getChildFile (engine::ownership_files::markerName).replaceWithText ("{}", false, false));

    engine::RecentSessionEntry row;
    row.sessionId = "river-song-blue-note";
    // The row's projectId is the name of the source folder under the cache root, which is how the
    // processor finds the files written above.
    row.projectId = sourceId;
    ASSERT_TRUE (processor.applySessionIdentity (row));

    // Asked for after applySessionIdentity, which decides the folder the session now works in.
    const auto target = processor.getProjectCache().projectFolder();
    // A missing or unreadable inventory parses to an empty var whose fields convert to false, so
    // the two checks below fail and do not pass by accident.
    const auto inventory = juce::JSON::parse (target.getChildFile ("capture-source-inventory.json"));
    EXPECT_TRUE ((bool) inventory["knownAttribution"]);
    EXPECT_TRUE ((bool) inventory["sourceEvidenceCorrupt"]) << "the source's marker names no account";
    // The fork gets a record of where its audio came from, not the ownership file of account "7",
    // which stays with the source.
    EXPECT_FALSE (target.getChildFile (engine::ownership_files::ownershipFileName ("7")).exists());
    // Reads the target through the engine's own reader, to show that the written inventory is
    // understood there with the same result.
    const auto summary = engine::readCaptureProvenance (target);
    EXPECT_TRUE (summary.copiedSource && summary.attributionEvidence && summary.evidenceCorrupt);
}

} // namespace
