// Which cloud project a DAW project records into, against the stand-in cloud: the user's binding, losing
// access when the project's owner revokes this account, and joining a session peer's project through its
// session enrollment capability.

#include "plugin/ProcessorTestSupport.h"

#include "engine/foundation/SettingsKeys.h"
#include "support/CloudStandIn.h"
#include "support/TestEnvironment.h"
#include "support/TrustedHttps.h"

#include <gtest/gtest.h>

using namespace kestrove::rewrite;
using namespace kestrove::rewrite::testing;

namespace
{
constexpr const char* projectsAnnBearer = "tok-projects-ann";
constexpr const char* bobBearer = "tok-projects-bob";
const auto projectsNever = [] { return false; };

juce::var projectsObject (std::initializer_list<std::pair<const char*, juce::var>> pairs)
{
    auto* made = new juce::DynamicObject();
    for (const auto& [name, value] : pairs)
        made->setProperty (name, value);
    return juce::var (made);
}

juce::String makeProject (CloudStandIn& standIn, juce::int64 ownerId, const juce::String& title)
{
    return standIn
        .command (projectsObject ({ { "cmd", "project" }, { "accountId", ownerId }, { "title", title } }))["projectId"]
        .toString();
}

void addMember (CloudStandIn& standIn, const juce::String& projectId, juce::int64 accountId, bool revoked = false)
{
    auto command = projectsObject ({ { "cmd", "member" }, { "projectId", projectId }, { "accountId", accountId } });
    if (revoked)
        command.getDynamicObject()->setProperty ("revokedMs", 1234);
    standIn.command (command);
}

/** A session enrollment capability of the project, minted as its owner's instance would. */
juce::String mintSessionToken (CloudStandIn& standIn, const juce::String& projectId)
{
    const auto worker = engine::CloudHttpTransport::makeWorkerTransport (projectsNever);
    const auto reply = worker ("POST", standIn.apiOrigin() + "/v1/projects/" + projectId + "/invites", bobBearer,
                               juce::Uuid().toString(), R"({"scope":"session"})");
    EXPECT_TRUE (reply.ok) << reply.body;
    return juce::JSON::parse (reply.body)["invite"].toString();
}

int joinRequests (CloudStandIn& standIn)
{
    int count = 0;
    for (const auto& request : standIn.requests())
        count += request.path() == "/v1/projects/join" ? 1 : 0;
    return count;
}

bool listed (PluginProcessor& processor, const juce::String& projectId)
{
    return processor.isActiveCloudProject (projectId, false);
}

std::unique_ptr<PluginProcessor> projectsSignedIn (CloudStandIn& standIn, const char* bearer, const char* identity)
{
    auto processor = std::make_unique<PluginProcessor> (false);
    processor->getAccountCredentials().setCloudOrigin (standIn.apiOrigin());
    processor->getAccountCredentials().setAccount ({ bearer, identity, true });
    EXPECT_TRUE (waitUntil ([&] { return processor->getCloudSyncWorker().cloudReady.load(); }, 30000));
    return processor;
}

TEST (ProcessorCloudProjects, TheUserBindsAListedProjectAndLosesItWhenTheOwnerRevokesTheAccount)
{
    TAVORINE_HTTPS_TEST();
    const LogWatch log;
    TempDir data;
    CloudStandIn standIn (TrustedHttps::material().trusted, data.path());
    ASSERT_TRUE (standIn.ready()) << standIn.startupOutput();
    const auto annId = standIn.account (projectsAnnBearer);
    const auto bobId = standIn.account (bobBearer);
    const auto songOfBob = makeProject (standIn, bobId, "Bob's song");
    addMember (standIn, songOfBob, annId);

    auto processor = projectsSignedIn (standIn, projectsAnnBearer, "ann");
    ASSERT_TRUE (waitUntil ([&] { return listed (*processor, songOfBob); }, 30000));

    // Nothing is bound by an id that is malformed or not among the account's projects.
    for (const auto* refused : { "prj-", "prj-a/b", "prj-notlisted" })
    {
        processor->bindCloudProject (refused);
        EXPECT_TRUE (processor->getCloudProjectId().isEmpty()) << refused;
    }

    processor->bindCloudProject (songOfBob);
    EXPECT_EQ (processor->getCloudProjectId(), songOfBob);
    EXPECT_EQ (processor->getCloudSyncWorker().getConfig().projectId, songOfBob);
    const auto epoch = processor->getCloudBinding().binding().epochId;

    // A second choice never replaces the binding.
    const auto songOfAnn = makeProject (standIn, annId, "Ann's song");
    processor->refreshCloudProjects();
    ASSERT_TRUE (waitUntil ([&] { return listed (*processor, songOfAnn); }, 30000));
    processor->bindCloudProject (songOfAnn);
    EXPECT_EQ (processor->getCloudProjectId(), songOfBob);

    // Bob revokes ann: the next pass is refused, the binding goes with a new epoch, and the user is told.
    addMember (standIn, songOfBob, annId, true);
    processor->openCaptureGate ("test");
    processor->getCloudSyncWorker().requestPass();
    ASSERT_TRUE (waitUntil (
        [&]
        {
            pumpMessages();
            return processor->getCloudProjectId().isEmpty();
        },
        30000));
    EXPECT_NE (processor->getCloudBinding().binding().epochId, epoch);
    EXPECT_TRUE (processor->getCloudEnrollment().isRefused (songOfBob));
    EXPECT_EQ (processor->getCloudSnapshot()->noticeText, "You are not a member of that project any more.");
    EXPECT_TRUE (log.waitForLine ("CLOUD: released the binding to cloud project " + songOfBob,
                                  std::chrono::milliseconds (10000)));

    // A peer sharing the refused project does not bind it again.
    processor->adoptSharedCloudProject (songOfBob, 2);
    EXPECT_TRUE (processor->getCloudProjectId().isEmpty());
    processor.reset();
}

TEST (ProcessorCloudProjects, ASessionPeersCapabilityJoinsThisAccountToItsProject)
{
    TAVORINE_HTTPS_TEST();
    const LogWatch log;
    TempDir data;
    CloudStandIn standIn (TrustedHttps::material().trusted, data.path());
    ASSERT_TRUE (standIn.ready()) << standIn.startupOutput();
    standIn.account (projectsAnnBearer);
    const auto bobId = standIn.account (bobBearer);
    const auto session = makeProject (standIn, bobId, "Tonight");
    const auto token = mintSessionToken (standIn, session);
    ASSERT_GE (token.length(), 8);

    auto processor = projectsSignedIn (standIn, projectsAnnBearer, "ann");
    standIn.clearLog();

    // Offers that are not usable capabilities are dropped before any request.
    for (const auto* bad : { "short77", "has space in it", "quote\"inside", "back\\slash-in" })
        processor->redeemCloudSessionEnrollment (session, bad);
    processor->redeemCloudSessionEnrollment ("prj-a/b", token);
    EXPECT_EQ (joinRequests (standIn), 0);

    // Bob's instance shared its project, then its capability: ann joins and the DAW project binds to it.
    processor->adoptSharedCloudProject (session, 3);
    processor->redeemCloudSessionEnrollment (session, token);
    ASSERT_TRUE (waitUntil (
        [&]
        {
            pumpMessages();
            return listed (*processor, session) && processor->getCloudProjectId() == session;
        },
        30000));
    EXPECT_TRUE (log.waitForLine ("CLOUD: enrolled this account in the session's cloud project " + session,
                                  std::chrono::milliseconds (10000)));
    const auto sent = joinRequests (standIn);
    EXPECT_EQ (sent, 1);

    // The same capability offered again is spent: no further request.
    processor->redeemCloudSessionEnrollment (session, token);
    EXPECT_EQ (joinRequests (standIn), sent);
    processor.reset();
}

/** How many requests went to a path. */
int requestsTo (CloudStandIn& standIn, const juce::String& path)
{
    int count = 0;
    for (const auto& request : standIn.requests())
        count += request.path() == path ? 1 : 0;
    return count;
}

CloudProject rowOf (PluginProcessor& processor, const juce::String& projectId)
{
    const auto snapshot = processor.getCloudSnapshot();
    for (const auto& project : snapshot->projects)
        if (project.projectId == projectId)
            return project;
    return {};
}

/** Waits, delivering posted work, until the condition holds. */
bool settle (const std::function<bool()>& condition)
{
    return waitUntil (
        [&]
        {
            pumpMessages();
            return condition();
        },
        30000);
}

TEST (ProcessorCloudProjects, StopResumeLeaveRejoinAndDeleteMyCopyMoveTheBindingAndSayWhatHappened)
{
    TAVORINE_HTTPS_TEST();
    TempDir data;
    CloudStandIn standIn (TrustedHttps::material().trusted, data.path());
    ASSERT_TRUE (standIn.ready()) << standIn.startupOutput();
    const auto annId = standIn.account (projectsAnnBearer);
    const auto bobId = standIn.account (bobBearer);
    const auto song = makeProject (standIn, bobId, "Shared song");
    addMember (standIn, song, annId);
    auto processor = projectsSignedIn (standIn, projectsAnnBearer, "ann");
    ASSERT_TRUE (settle ([&] { return listed (*processor, song); }));
    processor->bindCloudProject (song);
    ASSERT_EQ (processor->getCloudProjectId(), song);
    const auto notSyncedSetting = []
    { return engine::settingsFile().getString (engine::settings_keys::cloudProjectsNotSyncedHere, {}); };

    // Stopping the sync here is local: the binding is held, the setting names the song, no request is sent.
    standIn.clearLog();
    processor->setCloudProjectSyncedHere (song, false);
    EXPECT_TRUE (processor->getCloudProjectId().isEmpty());
    EXPECT_EQ (notSyncedSetting(), song);
    EXPECT_TRUE (processor->getCloudSnapshot()->noticeText.endsWith (
        "This DAW project no longer records into it, so new takes back up to a project of your own."));
    for (const auto& request : standIn.requests())
        for (const auto* action : { "/leave", "/rejoin", "/tombstone", "/join", "/invites" })
            EXPECT_FALSE (request.method == "POST" && request.path().endsWith (action)) << request.target;
    processor->setCloudProjectSyncedHere (song, true);
    EXPECT_EQ (processor->getCloudProjectId(), song);
    EXPECT_TRUE (notSyncedSetting().isEmpty());
    EXPECT_EQ (processor->getCloudSnapshot()->noticeText, "Tavorine is syncing that song on this computer again.");

    // Leaving releases the binding; Rejoin puts the account back and offers the song for binding.
    const auto epoch = processor->getCloudBinding().binding().epochId;
    processor->leaveCloudProject (song);
    ASSERT_TRUE (settle ([&] { return rowOf (*processor, song).left; }));
    EXPECT_TRUE (processor->getCloudProjectId().isEmpty());
    EXPECT_NE (processor->getCloudBinding().binding().epochId, epoch);
    processor->rejoinCloudProject (song);
    ASSERT_TRUE (settle ([&] { return listed (*processor, song); }));
    EXPECT_EQ (processor->getCloudSnapshot()->bindingOfferProjectId, song);
    processor->bindCloudProject (song);
    EXPECT_EQ (processor->getCloudProjectId(), song);

    // Leave and delete my copy while bob stays: the song carries on without ann.
    processor->leaveCloudProjectAndRemoveMyCopy (song);
    ASSERT_TRUE (settle ([&] { return processor->getCloudProjectId().isEmpty() && rowOf (*processor, song).left; }));
    EXPECT_TRUE (
        settle ([&] { return processor->getCloudSnapshot()->noticeText.startsWith ("You are out of that song"); }));

    // A song that ended cannot be rejoined: the row says so and the status explains.
    processor->rejoinCloudProject (song);
    ASSERT_TRUE (settle ([&] { return listed (*processor, song); }));
    standIn.command (
        projectsObject ({ { "cmd", "member" }, { "projectId", song }, { "accountId", bobId }, { "leftMs", 1 } }));
    processor->leaveCloudProjectAndRemoveMyCopy (song);
    ASSERT_TRUE (
        settle ([&] { return processor->getCloudSnapshot()->noticeText.startsWith ("You were the last one"); }));
    processor->rejoinCloudProject (song);
    EXPECT_TRUE (settle (
        [&]
        {
            return processor->getCloudSnapshot()->statusText.startsWith ("That cloud project was deleted") ||
                   rowOf (*processor, song).tombstoned;
        }));
    processor.reset();
}

TEST (ProcessorCloudProjects, InvitesAndCodesOfferTheProjectAndBadInputSendsNothing)
{
    TAVORINE_HTTPS_TEST();
    TempDir data;
    CloudStandIn standIn (TrustedHttps::material().trusted, data.path());
    ASSERT_TRUE (standIn.ready()) << standIn.startupOutput();
    const auto annId = standIn.account (projectsAnnBearer);
    const auto bobId = standIn.account (bobBearer);
    const auto invited = makeProject (standIn, bobId, "Invited");
    standIn.command (projectsObject ({ { "cmd", "invite" },
                                       { "inviteId", "inv-1" },
                                       { "projectId", invited },
                                       { "fromAccountId", bobId },
                                       { "toAccountId", annId } }));
    auto processor = projectsSignedIn (standIn, projectsAnnBearer, "ann");
    processor->refreshCloudInvites();
    ASSERT_TRUE (settle ([&] { return processor->getCloudSnapshot()->incomingInvites.size() == 1; }));

    standIn.clearLog();
    const auto longCode = juce::String::repeatedString ("c", 10000);
    processor->answerCloudProjectInvite (juce::String::repeatedString ("i", 65), true);
    processor->answerCloudProjectInvite ("inv/1", true);
    processor->joinCloudProject (longCode);
    processor->joinCloudProject ({});
    processor->leaveCloudProject ("prj-notmine");
    processor->rejoinCloudProject ("prj-notmine");
    processor->inviteFriendToCloudProject (invited, juce::String::repeatedString ("h", 129), {});
    processor->setCloudProjectSyncedHere ("prj-a/b", false);
    // The sync worker and the list refreshes keep talking to the cloud meanwhile: only the routes these commands
    // would have taken tell whether one of them went out. The answers of the invite that exists do not count.
    const auto refusedCommands = [&]
    {
        const juce::StringArray routes { "/v1/projects/join", "/v1/projects/prj-notmine/leave",
                                         "/v1/projects/prj-notmine/rejoin", "/v1/projects/" + invited + "/invites" };
        int count = 0;
        for (const auto& request : standIn.requests())
        {
            const auto path = request.path();
            const bool answer =
                path.startsWith ("/v1/projects/invites/") && path != "/v1/projects/invites/inv-1/answer";
            count += request.method == "POST" && (answer || routes.contains (path)) ? 1 : 0;
        }
        return count;
    };
    EXPECT_EQ (refusedCommands(), 0);

    processor->answerCloudProjectInvite ("inv-1", true);
    ASSERT_TRUE (settle ([&] { return listed (*processor, invited); }));
    // Commands go out in the order they were given: once the good answer was served, a refused command that had
    // been queued all the same would be in the log too.
    EXPECT_EQ (refusedCommands(), 0);
    EXPECT_EQ (requestsTo (standIn, "/v1/projects/invites/inv-1/answer"), 1);
    // The answered invite is offered no more; the refresh behind the answer may list it again as accepted.
    const auto answered = processor->getCloudSnapshot();
    for (const auto& row : answered->incomingInvites)
        EXPECT_NE (row.state, "pending") << row.inviteId;
    EXPECT_EQ (answered->bindingOfferProjectId, invited);

    // A code made by bob joins ann to another project; the project is offered, not bound.
    const auto coded = makeProject (standIn, bobId, "Coded");
    const auto worker = engine::CloudHttpTransport::makeWorkerTransport (projectsNever);
    const auto minted = worker ("POST", standIn.apiOrigin() + "/v1/projects/" + coded + "/invites", bobBearer,
                                juce::Uuid().toString(), "{}");
    ASSERT_TRUE (minted.ok) << minted.body;
    processor->bindCloudProject (invited);
    processor->joinCloudProject (juce::JSON::parse (minted.body)["invite"].toString());
    ASSERT_TRUE (settle ([&] { return listed (*processor, coded); }));
    EXPECT_EQ (processor->getCloudProjectId(), invited) << "a join never replaces the binding";
    EXPECT_EQ (requestsTo (standIn, "/v1/projects/join"), 1);
    processor.reset();
}

TEST (ProcessorCloudProjects, AMintDroppedWithASignOutLeavesTheNextSignInMinting)
{
    TAVORINE_HTTPS_TEST();
    TempDir data;
    CloudStandIn standIn (TrustedHttps::material().trusted, data.path());
    ASSERT_TRUE (standIn.ready()) << standIn.startupOutput();
    const auto annId = standIn.account (projectsAnnBearer);
    const auto song = makeProject (standIn, annId, "Tonight");
    auto processor = projectsSignedIn (standIn, projectsAnnBearer, "ann");
    ASSERT_TRUE (settle ([&] { return listed (*processor, song); }));
    processor->bindCloudProject (song);
    ASSERT_EQ (processor->getCloudProjectId(), song);
    // A session peer is connected: the capability is minted for it.
    ASSERT_EQ (processor->getPeerSlots().ensureSlot (1), 1);
    processor->getPeerSlots().withSlot (1, [] (engine::PeerSlot& slot) { slot.live = true; });

    // The mint waits behind an earlier command, and the user signs out before it runs: the command is dropped
    // with the rest of the account's, unanswered.
    std::atomic<bool> running { false }, release { false };
    ASSERT_TRUE (processor->getCloudLibraryService().enqueue (
        [&] (const engine::CloudHttpTransport::WorkerTransport&)
        {
            running = true;
            waitUntil ([&] { return release.load(); }, 30000);
        }));
    ASSERT_TRUE (waitUntil ([&] { return running.load(); }));
    processor->ensureCloudSessionEnrollment();
    ASSERT_TRUE (settle ([&] { return processor->getCloudEnrollment().capability().mintInFlight; }));
    processor->getAccountCredentials().setAccount ({});
    release = true;
    EXPECT_FALSE (processor->getCloudEnrollment().capability().mintInFlight) << "no answer will ever come";

    // Signed in again, the confirmed account mints for its bound project.
    standIn.clearLog();
    processor->getAccountCredentials().setAccount ({ projectsAnnBearer, "ann", true });
    EXPECT_TRUE (settle ([&] { return processor->getCloudEnrollment().capability().token.isNotEmpty(); }));
    EXPECT_EQ (requestsTo (standIn, "/v1/projects/" + song + "/invites"), 1);
    processor.reset();
}

} // namespace
