// Which cloud project a DAW project records into, against the stand-in cloud: the user's binding, losing
// access when the project's owner revokes this account, and joining a session peer's project through its
// session enrollment capability.

#include "plugin/ProcessorTestSupport.h"

#include "support/CloudStandIn.h"
#include "support/TestEnvironment.h"
#include "support/TrustedHttps.h"

#include <gtest/gtest.h>

using namespace kestrove::rewrite;
using namespace kestrove::rewrite::testing;

namespace
{
constexpr const char* annBearer = "tok-projects-ann";
constexpr const char* bobBearer = "tok-projects-bob";
const auto never = [] { return false; };

juce::var object (std::initializer_list<std::pair<const char*, juce::var>> pairs)
{
    auto* made = new juce::DynamicObject();
    for (const auto& [name, value] : pairs)
        made->setProperty (name, value);
    return juce::var (made);
}

juce::String makeProject (CloudStandIn& standIn, juce::int64 ownerId, const juce::String& title)
{
    return standIn
        .command (object ({ { "cmd", "project" }, { "accountId", ownerId }, { "title", title } }))["projectId"]
        .toString();
}

void addMember (CloudStandIn& standIn, const juce::String& projectId, juce::int64 accountId, bool revoked = false)
{
    auto command = object ({ { "cmd", "member" }, { "projectId", projectId }, { "accountId", accountId } });
    if (revoked)
        command.getDynamicObject()->setProperty ("revokedMs", 1234);
    standIn.command (command);
}

/** A session enrollment capability of the project, minted as its owner's instance would. */
juce::String mintSessionToken (CloudStandIn& standIn, const juce::String& projectId)
{
    const auto worker = engine::CloudHttpTransport::makeWorkerTransport (never);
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

std::unique_ptr<PluginProcessor> signedIn (CloudStandIn& standIn, const char* bearer, const char* identity)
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
    const auto annId = standIn.account (annBearer);
    const auto bobId = standIn.account (bobBearer);
    const auto songOfBob = makeProject (standIn, bobId, "Bob's song");
    addMember (standIn, songOfBob, annId);

    auto processor = signedIn (standIn, annBearer, "ann");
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
    standIn.account (annBearer);
    const auto bobId = standIn.account (bobBearer);
    const auto session = makeProject (standIn, bobId, "Tonight");
    const auto token = mintSessionToken (standIn, session);
    ASSERT_GE (token.length(), 8);

    auto processor = signedIn (standIn, annBearer, "ann");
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

} // namespace
