// Two (and three) accounts' friends services against the stand-in friends API over the product's HTTPS
// transport: friend requests over a session, roster edits seen by the other side, the roster cache offline,
// session invites sent, accepted, declined and expired, the token runner, the inbox back-off, hostile replies
// and teardown.

#include "friends/FriendsRig.h"
#include "support/CloudStandIn.h"
#include "support/LogWatch.h"
#include "support/TestEnvironment.h"
#include "support/TrustedHttps.h"

#include <gtest/gtest.h>

#include <memory>

namespace kestrove::rewrite::testing
{
namespace
{
using TrustedHttps::material;

constexpr const char* annBearer = "ann-bearer";
constexpr const char* beaBearer = "bea-bearer";
constexpr const char* cyBearer = "cy-bearer";

/** The stand-in with three named accounts. */
struct Friendsland
{
    // Declared before standIn, which works in this folder: members are destroyed in reverse order,
    // so the server goes before the folder it was given.
    TempDir data { "tavorine-friends" };
    TempDir annHome { "tavorine-ann" };
    TempDir beaHome { "tavorine-bea" };
    std::unique_ptr<CloudStandIn> standIn = std::make_unique<CloudStandIn> (material().trusted, data.path());
    juce::String ann, bea, cy;

    Friendsland()
    {
        ann = juce::String (standIn->account (annBearer));
        bea = juce::String (standIn->account (beaBearer));
        cy = juce::String (standIn->account (cyBearer));
        profile (ann, "Ann");
        profile (bea, "Bea");
        profile (cy, "Cy");
    }

    void profile (const juce::String& id, const juce::String& name)
    {
        // The var made below takes a counted reference to the object, which frees it; it must not
        // be deleted by hand.
        auto* o = new juce::DynamicObject();
        o->setProperty ("cmd", "friendsProfile");
        o->setProperty ("accountId", id.getLargeIntValue());
        o->setProperty ("displayName", name);
        standIn->command (juce::var (o));
    }

    void control (const juce::String& json) { standIn->command (juce::JSON::parse (json)); }

    // Only a base name. The file really written comes from rosterCacheFileFor, which also takes
    // the origin and the account, so tests must look there.
    juce::File annCache() const { return annHome / FriendsService::rosterCacheFileName; }
    juce::File beaCache() const { return beaHome / FriendsService::rosterCacheFileName; }

    /** The identity text the stand-in gives an account, as the credential provider names it. */
    static juce::String identityOf (const juce::String& accountId) { return "account-" + accountId; }

    std::unique_ptr<FriendsSide> side (const char* bearer, const juce::File& cache)
    {
        // Asking for the account of a known bearer gives the same id again, so the identity here
        // matches the ids read in the constructor.
        return std::make_unique<FriendsSide> (standIn->apiOrigin(), bearer, cache,
                                              identityOf (juce::String (standIn->account (bearer))));
    }

    int count (const juce::String& method, const juce::String& path)
    {
        int n = 0;
        for (const auto& r : standIn->requests())
            n += r.method == method && r.path() == path ? 1 : 0;
        return n;
    }
};

/** `from` asks `to` over the session (slot 1 on both sides) and `to` accepts, as the offer prompt would. */
void befriend (FriendsSide& from, const juce::String& fromName, FriendsSide& to, const juce::String& toName)
{
    // Both names are needed before anything is sent, because each side's sendToPeer refuses a slot
    // without a name.
    from.peerNames[1] = toName;
    to.peerNames[1] = fromName;
    // The helper may run several times on the same sides, so it waits for the record to grow; an
    // offer left from an earlier call would otherwise be taken for the new one.
    const auto before = from.sent[1].size();
    from.service.addFriendOverSession (1, toName);
    // A failed ASSERT leaves only this helper, not the test that called it. The callers therefore
    // wait for the rosters themselves afterwards.
    ASSERT_TRUE (pumpUntil ([&] { return from.sent[1].size() > before; }));
    // Nothing carries messages between two sides. The test takes the offer out of one record and
    // hands its token to the other service, as the session would have done.
    const auto offer = decodeOffer (from.sent[1].back());
    ASSERT_TRUE (offer.token.isNotEmpty());
    const auto refreshes = to.sent[1].size();
    to.service.redeemOffer (offer.token, fromName, 1);
    ASSERT_TRUE (pumpUntil ([&] { return to.sent[1].size() > refreshes; }));
    EXPECT_TRUE (engine::WireProtocol::isEmptyMessage (engine::WireProtocol::MessageType::friendRefresh,
                                                       to.sent[1].back().getData(), to.sent[1].back().getSize()));
    // The FRIEND_REFRESH reaches the other instance's dispatcher, which refreshes its roster.
    from.service.noteFriendRefreshFrom (1);
}

TEST (FriendsHttps, FriendsMadeOverASessionEditedOnBothSidesAndCachedForOfflineUse)
{
    TAVORINE_HTTPS_TEST();
    Friendsland land;
    // Held by pointer so that the side can be destroyed halfway through and a restarted one built
    // on the same cache.
    auto a = land.side (annBearer, land.annCache());
    auto b = land.side (beaBearer, land.beaCache());
    a->pass();
    b->pass();

    befriend (*a, "Ann", *b, "Bea");
    EXPECT_TRUE (a->hasNotice ("Friend request sent", "Bea will see it in their session. If they accept, they'll "
                                                      "appear in Friends."));
    ASSERT_TRUE (pumpUntil ([&] { return a->lists (land.bea) && b->lists (land.ann); }));
    EXPECT_EQ (b->added, juce::StringArray ("Ann"));
    // They met by code, so neither lane had an account: the request over slot 1 names each side's peer.
    EXPECT_EQ (b->bound[1], land.ann);
    ASSERT_TRUE (pumpUntil ([&] { return a->bound[1].isNotEmpty(); }));
    EXPECT_EQ (a->bound[1], land.bea);
    EXPECT_EQ (decodeOffer (a->sent[1].front()).senderName, "Name of ann-bearer");
    EXPECT_EQ (a->service.snapshot().selfDisplayName, "Ann");
    EXPECT_EQ (land.count ("POST", "/v1/friends-token"), 2) << "one exchange per account, reused after";

    // The path depends on base name, origin and identity together. The last check of this test
    // uses the same base and origin with another identity and must see no friends.
    const auto cache = FriendsService::rosterCacheFileFor (land.annCache(), land.standIn->apiOrigin(),
                                                           Friendsland::identityOf (land.ann));
    ASSERT_TRUE (cache.existsAsFile());
    const auto cached = juce::JSON::parse (cache.loadFileAsString());
    EXPECT_EQ ((int) cached["version"], 1);
    EXPECT_EQ (cached["friends"][0]["id"].toString(), land.bea);
    EXPECT_FALSE (land.annCache().exists()) << "the base name itself is never written";

    // Nickname: cleaned, sent, and back in the roster.
    a->service.setFriendNickname (land.bea, "  Bee   B  ");
    // The outer blanks go and the run of three inside becomes one, so the padded text comes back
    // as Bee B. The emptiness test guards the index, since this runs repeatedly while the roster
    // may be replaced.
    ASSERT_TRUE (pumpUntil ([&] { return ! a->friends().empty() && a->friends()[0].nickname == "Bee B"; }));
    // The notice is expected without pumping, so the slash has to be refused on the spot and not
    // by a server reply.
    a->service.setFriendNickname (land.bea, "no/slash");
    EXPECT_TRUE (a->hasNotice ("Couldn't save that nickname"));

    // Remove: gone on this side at once, on the other after its poll.
    a->service.removeFriend (land.bea);
    ASSERT_TRUE (pumpUntil ([&] { return ! a->lists (land.bea); }));
    // Nothing tells the other side of a removal here; it learns of it by asking the server, hence
    // the explicit poll.
    ASSERT_TRUE (b->poll());
    ASSERT_TRUE (pumpUntil ([&] { return ! b->lists (land.ann); }));

    // Block: the blocked account cannot come back through an offer.
    befriend (*b, "Bea", *a, "Ann");
    ASSERT_TRUE (pumpUntil ([&] { return a->lists (land.bea) && b->lists (land.ann); }));
    b->service.blockFriend (land.ann);
    ASSERT_TRUE (pumpUntil ([&] { return b->service.snapshot().blocked.size() == 1 && ! b->lists (land.ann); }));
    ASSERT_TRUE (a->poll());
    ASSERT_TRUE (pumpUntil ([&] { return ! a->lists (land.bea); }));
    a->peerNames[1] = "Bea";
    // Ann already sent an offer at the start of the test, so the wait below is for one more than
    // that; back() would otherwise return the old token.
    const auto offersSent = a->sent[1].size();
    // A blocked account can still mint and send an offer. The refusal comes when the other side
    // redeems it, so the notice appears there.
    a->service.addFriendOverSession (1, "Bea");
    ASSERT_TRUE (pumpUntil ([&] { return a->sent[1].size() > offersSent; }));
    b->service.redeemOffer (decodeOffer (a->sent[1].back()).token, "Ann", 1);
    ASSERT_TRUE (pumpUntil ([&] { return b->hasNotice ("Couldn't add friend", "One of you has blocked the other."); }));

    // Unblock, and friends again.
    b->service.unblockFriend (land.ann);
    ASSERT_TRUE (pumpUntil ([&] { return b->service.snapshot().blocked.empty(); }));
    befriend (*a, "Ann", *b, "Bea");
    ASSERT_TRUE (pumpUntil ([&] { return a->lists (land.bea) && b->lists (land.ann); }));

    // A restart with the service down shows the saved roster at once, and keeps it when the refresh fails.
    const auto origin = land.standIn->apiOrigin();
    // The old service goes first, so that two never share one cache file. Once standIn is null,
    // land.side and land.count can no longer be used, which is why origin was copied and the next
    // sides are built directly.
    a.reset();
    land.standIn.reset();
    FriendsSide restarted (origin, annBearer, land.annCache(), Friendsland::identityOf (land.ann));
    // No pass has run and no server is there, so this entry can only come from the saved file.
    EXPECT_TRUE (restarted.lists (land.bea));
    restarted.pass();
    ASSERT_TRUE (pumpUntil ([&] { return restarted.service.snapshot().rosterError.isNotEmpty(); }));
    EXPECT_EQ (restarted.service.snapshot().rosterError,
               "Saved list shown. Check your connection or account, then press Refresh.");
    EXPECT_TRUE (restarted.lists (land.bea));

    FriendsSide otherAccount (origin, "someone-else", land.annCache(), "someone-else");
    EXPECT_TRUE (otherAccount.friends().empty());
}

/** The roster files in a settings folder. */
juce::Array<juce::File> rosterFiles (const juce::File& folder)
{
    // The search stays in the folder itself, and the pattern takes in every file with that prefix,
    // so a stray roster file under another name makes the callers' exact comparison fail.
    return folder.findChildFiles (juce::File::findFiles, false, "Tavorine.friends*");
}

TEST (FriendsHttps, ARefreshedBearerKeepsTheAccountsRosterAndNoFileIsNamedAfterABearer)
{
    TAVORINE_HTTPS_TEST();
    Friendsland land;
    const auto origin = land.standIn->apiOrigin();
    // Makes the friendship at the server directly, without offers. The ids are spliced in without
    // quotes because the command takes numbers.
    land.control (R"({"cmd":"friendsPair","accountId":)" + land.ann + R"(,"otherAccountId":)" + land.bea + "}");
    const auto accountFile =
        FriendsService::rosterCacheFileFor (land.annCache(), origin, Friendsland::identityOf (land.ann));

    // A file an earlier build named after the bearer becomes the account's file, shown at once.
    const auto bearerFile = FriendsService::rosterCacheFileFor (land.annCache(), origin, annBearer);
    // Must be on disk before the side is built, because the constructor is where the file is found
    // and taken over.
    ASSERT_TRUE (bearerFile.replaceWithText (R"({"version":1,"rosterRev":"r0","friends":[{"id":")" + land.bea +
                                             R"(","displayName":"Bea","sinceMs":1}],"blocked":[]})"));
    auto a = land.side (annBearer, land.annCache());
    EXPECT_TRUE (a->lists (land.bea));
    EXPECT_FALSE (bearerFile.exists());
    // Still before the first pass: the change of name needs no server reply, only the identity
    // given to the side.
    EXPECT_TRUE (accountFile.existsAsFile());
    ASSERT_TRUE (a->poll());
    ASSERT_TRUE (a->lists (land.bea));

    // The account's sign-in is refreshed: a new bearer for the same account changes nothing that is shown or
    // in flight, and the next requests go out under the new bearer.
    const auto principal = a->service.currentPrincipal();
    const juce::String refreshed ("ann-bearer-refreshed");
    // The second argument ties the new bearer to Ann's existing account. Without it the bearer
    // would not stand for her.
    land.standIn->account (refreshed, land.ann.getLargeIntValue());
    a->bearer = refreshed;
    // The bearer has changed but the identity has not, so the principal must stay as it was; a
    // different one would mean the service took this for another account.
    EXPECT_EQ (a->service.currentPrincipal(), principal);
    EXPECT_TRUE (a->lists (land.bea));
    // Taken just before the poll, so that the plus one below proves a fresh exchange under the new
    // bearer and not reuse of the token obtained with the old one.
    const auto exchanges = land.count ("POST", "/v1/friends-token");
    ASSERT_TRUE (a->poll());
    EXPECT_EQ (land.count ("POST", "/v1/friends-token"), exchanges + 1);
    EXPECT_TRUE (a->lists (land.bea));
    EXPECT_TRUE (a->service.snapshot().rosterError.isEmpty()) << a->service.snapshot().rosterError;
    // Comparing the whole list, not just looking for the right file, is what shows that neither
    // bearer left a file of its own.
    EXPECT_EQ (rosterFiles (land.annHome.path()), juce::Array<juce::File> { accountFile });

    // Restarted with the refreshed bearer and the service down, the saved roster is shown.
    a.reset();
    land.standIn.reset();
    FriendsSide restarted (origin, refreshed, land.annCache(), Friendsland::identityOf (land.ann));
    EXPECT_TRUE (restarted.lists (land.bea));
}

TEST (FriendsHttps, WithoutANamedAccountTheRosterFileIsNamedAfterTheServersSelfId)
{
    TAVORINE_HTTPS_TEST();
    Friendsland land;
    land.control (R"({"cmd":"friendsPair","accountId":)" + land.ann + R"(,"otherAccountId":)" + land.bea + "}");
    // No identity is passed, so it stays empty and the service can learn who it is only from the
    // server. That is why a poll comes before the file is looked for.
    FriendsSide a (land.standIn->apiOrigin(), annBearer, land.annCache());
    ASSERT_TRUE (a.poll());
    ASSERT_TRUE (a.lists (land.bea));
    const auto file = FriendsService::rosterCacheFileFor (land.annCache(), land.standIn->apiOrigin(), land.ann);
    EXPECT_EQ (rosterFiles (land.annHome.path()), juce::Array<juce::File> { file });
}

TEST (FriendsHttps, ASessionInviteIsAcceptedWithAReceiptDeclinedOrFoundExpired)
{
    TAVORINE_HTTPS_TEST();
    Friendsland land;
    auto a = land.side (annBearer, land.annCache());
    auto b = land.side (beaBearer, land.beaCache());
    befriend (*a, "Ann", *b, "Bea");
    ASSERT_TRUE (pumpUntil ([&] { return a->lists (land.bea) && b->lists (land.ann); }));

    // No code yet: the pairing layer is asked once, and the invite goes out when the code is parked.
    const auto now = juce::Time::currentTimeMillis();
    // The parked code is still empty, so the service asks for one through publishShareCode and
    // keeps Bea as the pending invite until a pass finds a code.
    a->service.inviteFriendToSession (land.bea);
    EXPECT_EQ (a->publishes, 1);
    a->service.inviteFriendToSession (land.cy);
    EXPECT_EQ (a->service.snapshot().pendingInviteFriendId, land.bea) << "one pending invite at a time";
    // The code runs for ten minutes, 600000 ms from now. The last flag tells whether it is already
    // on show; the replaced-code test sets it and expects no arming.
    a->parked = { "Amber-Brook-Cedar", now + 600000, true, false };
    a->pass();
    ASSERT_TRUE (pumpUntil ([&] { return a->hasNotice ("Invite sent to Bea"); }));
    EXPECT_EQ (a->arms, 1);
    EXPECT_EQ (a->armedIds, juce::StringArray (land.bea));
    EXPECT_EQ (a->armedName, "Bea");
    // Still one: the pass used the parked code and did not ask the pairing layer for another.
    EXPECT_EQ (a->publishes, 1);

    ASSERT_TRUE (b->poll());
    // Fatal on purpose, since the next lines index the list; a plain EXPECT would go on and read
    // past its end.
    ASSERT_EQ (b->invitesShown.size(), 1u);
    const auto invite = b->invitesShown[0];
    EXPECT_EQ (invite.contact.id, land.ann);
    EXPECT_EQ (invite.pairingCode, "Amber-Brook-Cedar");
    ASSERT_TRUE (b->poll());
    EXPECT_EQ (b->invitesShown.size(), 1u) << "announced once";

    b->service.acceptIncomingInvite (invite.inviteId, false);
    ASSERT_TRUE (pumpUntil ([&] { return b->joinedWith.isNotEmpty(); }));
    EXPECT_EQ (b->joinedWith, "Amber-Brook-Cedar");
    // The code goes out in two forms: setFriendJoin gets it in lower case, while onJoinWithCode
    // gets it as it was invited.
    EXPECT_EQ (b->joinCode, "amber-brook-cedar");
    EXPECT_EQ (b->joinFriendId, land.ann);
    EXPECT_TRUE (b->service.snapshot().incomingInvites.empty());
    juce::var answer;
    // Walks all requests and keeps the last match, so after several answers this would show the
    // newest one.
    for (const auto& r : land.standIn->requests())
        if (r.path() == "/v1/friends/invite/answer")
            answer = juce::JSON::parse (r.body.toString());
    EXPECT_EQ ((int) answer["consentRecoveryVersion"], 1);
    EXPECT_EQ (answer["operationId"].toString().length(), 64);
    ASSERT_TRUE (a->poll());
    ASSERT_EQ (a->service.snapshot().outgoingInvites.size(), 1u);
    EXPECT_EQ (a->service.snapshot().outgoingInvites[0].pairingCode, "accepted");

    // B's join request carries the proof its accepted answer registered; A's service has the server confirm
    // it, once, for that code only. Anything else vouches for nobody.
    EXPECT_EQ (b->joinProof, answer["operationId"].toString());
    const auto vouch = [&] (const juce::String& code, const juce::String& proof)
    {
        // An empty string is a real answer here, meaning that nobody is vouched for, so the
        // starting text has to be something else to tell no reply from a refusal.
        juce::String result ("(no answer)");
        a->service.verifyFriendJoin (code, proof, [&result] (const juce::String& id) { result = id; });
        pumpUntil ([&] { return result != "(no answer)"; });
        return result;
    };
    // The order matters. A wrong proof and then a wrong code are tried first, and the right pair
    // must still work afterwards, so failed tries do not use up the invite's one join.
    EXPECT_EQ (vouch ("Amber-Brook-Cedar", juce::String::repeatedString ("0", 64)), "");
    EXPECT_EQ (vouch ("another-code-here", b->joinProof), "");
    EXPECT_EQ (vouch ("Amber-Brook-Cedar", b->joinProof), land.bea);
    EXPECT_EQ (vouch ("Amber-Brook-Cedar", b->joinProof), "") << "one join per invite";

    // A second code, declined.
    a->parked = { "dune-ember-fjord", now + 600000, true, false };
    a->service.inviteFriendToSession (land.bea);
    // The earlier invite left the same notice, so hasNotice would be true at once. The total is
    // awaited instead, and the threshold rises by one for each further invite below.
    ASSERT_TRUE (pumpUntil ([&] { return a->notices.size() >= 3; }));
    ASSERT_TRUE (b->poll());
    ASSERT_EQ (b->invitesShown.size(), 2u);
    b->service.declineIncomingInvite (b->invitesShown[1].inviteId);
    ASSERT_TRUE (pumpUntil ([&] { return b->service.snapshot().incomingInvites.empty(); }));
    ASSERT_TRUE (a->poll());
    bool declined = false;
    // The list may hold more than one invite by now and no order is relied on, so any declined
    // entry will do.
    for (const auto& o : a->service.snapshot().outgoingInvites)
        declined = declined || o.pairingCode == "declined";
    EXPECT_TRUE (declined);

    // A third, which expires at the server while Bea still holds it; then on Bea's clock too.
    a->parked = { "grove-harbor-ink", now + 600000, true, false };
    a->service.inviteFriendToSession (land.bea);
    ASSERT_TRUE (pumpUntil ([&] { return a->notices.size() >= 4; }));
    ASSERT_TRUE (b->poll());
    ASSERT_EQ (b->invitesShown.size(), 3u);
    const auto third = b->invitesShown[2].inviteId;
    land.control (R"({"cmd":"friendsExpireInvites"})");
    // Bea's own clock still counts the invite as valid, so the request goes out and the refusal
    // comes from the server. The last step of this test covers the local refusal.
    b->service.acceptIncomingInvite (third, false);
    ASSERT_TRUE (pumpUntil ([&] { return b->hasNotice ("Couldn't join", "That invite is no longer valid."); }));
    EXPECT_TRUE (b->joinedWith == "Amber-Brook-Cedar") << "nothing joined";

    a->parked = { "isle-jade-kelp", now + 600000, true, false };
    a->service.inviteFriendToSession (land.bea);
    ASSERT_TRUE (pumpUntil ([&] { return a->notices.size() >= 5; }));
    ASSERT_TRUE (b->poll());
    ASSERT_EQ (b->invitesShown.size(), 4u);
    // One failed capability check stops the join and leaves the invite to be tried again. It
    // differs from a server that lacks the route, where the answer goes out in the plain form.
    land.standIn->knob (R"({"server":"api","method":"GET","path":"/v1/friends/capabilities","status":500,"times":1})");
    b->service.acceptIncomingInvite (b->invitesShown[3].inviteId, false);
    ASSERT_TRUE (pumpUntil (
        [&] { return b->hasNotice ("Couldn't join", "Couldn't verify invite recovery support. Try again."); }));
    // 700000 ms is 100000 past the end of the code parked above at 600000, so Bea's side refuses
    // by itself; the notice is there without pumping.
    b->service.setClock ([now] { return now + 700000; });
    b->service.acceptIncomingInvite (b->invitesShown[3].inviteId, false);
    EXPECT_TRUE (b->hasNotice ("Couldn't join", "That invite has expired."));
}

TEST (FriendsHttps, APlainServerAnswerJoinsAndALiveFriendIsOfferedASecondLane)
{
    TAVORINE_HTTPS_TEST();
    Friendsland land;
    auto a = land.side (annBearer, land.annCache());
    auto b = land.side (beaBearer, land.beaCache());
    befriend (*a, "Ann", *b, "Bea");
    ASSERT_TRUE (pumpUntil ([&] { return a->lists (land.bea) && b->lists (land.ann); }));
    a->parked = { "lark-moss-nest", juce::Time::currentTimeMillis() + 600000, true, false };
    a->service.inviteFriendToSession (land.bea);
    ASSERT_TRUE (pumpUntil ([&] { return a->hasNotice ("Invite sent to Bea"); }));
    ASSERT_TRUE (b->poll());
    ASSERT_EQ (b->invitesShown.size(), 1u);

    // Already live with Ann: without the editor's hook the user is told; with it, "Join anyway" is offered.
    juce::String offeredFor;
    // The rig returns this lane whatever account or code is asked about, so it counts as a live
    // session with Ann.
    b->liveLane = { 2, false, "Ann" };
    b->service.acceptIncomingInvite (b->invitesShown[0].inviteId, false);
    EXPECT_TRUE (b->hasNotice ("Couldn't join", "You are already in a session with this friend."));
    b->liveLane = { 2, true, "Ann" };
    b->service.onAlreadyInSession = [&] (const juce::String& id, const juce::String&) { offeredFor = id; };
    b->service.acceptIncomingInvite (b->invitesShown[0].inviteId, false);
    // Offering the choice leaves the invite unanswered, so the same id can still be accepted
    // below.
    EXPECT_EQ (offeredFor, b->invitesShown[0].inviteId);

    land.control (R"({"cmd":"friendsCapabilitiesMissing","on":true})");
    // The live lane is still set, so it is the true passed here, the user's choice to join anyway,
    // that gets the invite past it.
    b->service.acceptIncomingInvite (b->invitesShown[0].inviteId, true);
    ASSERT_TRUE (pumpUntil ([&] { return b->joinedWith == "lark-moss-nest"; }));
    // Looks at the answer as the server received it, since the join succeeds either way and only
    // the body shows which form was used.
    juce::var answer;
    for (const auto& r : land.standIn->requests())
        if (r.path() == "/v1/friends/invite/answer")
            answer = juce::JSON::parse (r.body.toString());
    EXPECT_FALSE (answer.hasProperty ("operationId")) << "the two-key answer of a server without receipts";
}

TEST (FriendsHttps, AnInviteWhoseCodeWasReplacedInFlightIsNotReportedAsSent)
{
    TAVORINE_HTTPS_TEST();
    Friendsland land;
    auto a = land.side (annBearer, land.annCache());
    auto b = land.side (beaBearer, land.beaCache());
    befriend (*a, "Ann", *b, "Bea");
    ASSERT_TRUE (pumpUntil ([&] { return a->lists (land.bea); }));

    const auto now = juce::Time::currentTimeMillis();
    // Befriending has already posted notices, so the wait further down needs a starting count.
    const auto noticesBefore = a->notices.size();
    a->parked = { "old-code-here", now + 600000, true, false };
    land.standIn->knob (R"({"server":"api","method":"POST","path":"/v1/friends/invite","hold":true,"times":1})");
    a->service.inviteFriendToSession (land.bea);
    // The request must have arrived with the old code before the code is replaced. Changed any
    // sooner, the invite might carry the new code and nothing would be out of step.
    ASSERT_TRUE (pumpUntil ([&] { return land.standIn->held() == 1; }));
    a->parked = { "new-code-here", now + 600000, true, false };
    land.standIn->release();
    ASSERT_TRUE (pumpUntil ([&] { return a->notices.size() > noticesBefore; }));
    EXPECT_EQ (a->notices.back().first, "Invite not sent");
    EXPECT_EQ (a->notices.back().second, "The session code changed while the invite was sent. Invite them again.");
    // Auto-admission is armed only after an invite is confirmed under the code still parked, so a
    // replaced code must leave this at zero.
    EXPECT_EQ (a->arms, 0);

    // Shown on the invite surface already: sent, but nothing is armed.
    land.control (R"({"cmd":"friendsExpireInvites"})");
    a->parked = { "shown-code-here", now + 600000, true, true };
    a->service.inviteFriendToSession (land.bea);
    // Here hasNotice is enough: the first attempt ended in a different title, so no earlier notice
    // can match.
    ASSERT_TRUE (pumpUntil ([&] { return a->hasNotice ("Invite sent to Bea"); }));
    EXPECT_EQ (a->arms, 0);
}

TEST (FriendsHttps, TheRunnerSharesOneTokenRetriesA401OnceAndAnnouncesARevocationOnce)
{
    TAVORINE_HTTPS_TEST();
    Friendsland land;
    auto a = land.side (annBearer, land.annCache());
    a->pass();
    // Asked for straight after the pass, without waiting for its roster request, so that both need
    // a token at about the same time. Two roster reads and one exchange show that they shared it.
    a->service.refreshRoster();
    ASSERT_TRUE (
        pumpUntil ([&] { return land.count ("GET", "/v1/friends") == 2 && ! a->service.snapshot().rosterLoading; }));
    EXPECT_EQ (land.count ("POST", "/v1/friends-token"), 1);
    for (const auto& r : land.standIn->requests())
    {
        EXPECT_EQ (r.headerCount ("Idempotency-Key"), 0);
        // Checks both directions: the exchange must carry the account bearer, and every other
        // request must carry something else.
        if (r.path() == "/v1/friends-token")
            EXPECT_EQ (r.header ("Authorization"), juce::String ("Bearer ") + annBearer);
        else
            EXPECT_NE (r.header ("Authorization"), juce::String ("Bearer ") + annBearer) << "the account bearer "
                                                                                            "stays with the exchange";
    }

    land.control (R"({"cmd":"friendsExpireTokens"})");
    a->service.refreshRoster();
    // Four in all: two from before, one refused with the expired token, and one repeated after the
    // second exchange. A service that kept retrying would go past four and fail here.
    ASSERT_TRUE (
        pumpUntil ([&] { return land.count ("GET", "/v1/friends") == 4 && ! a->service.snapshot().rosterLoading; }));
    EXPECT_EQ (land.count ("POST", "/v1/friends-token"), 2);
    EXPECT_TRUE (a->service.snapshot().rosterError.isEmpty());

    land.control ("{\"cmd\":\"friendsRevoke\",\"accountId\":" + land.ann + "}");
    // The token in hand is expired as well, so the next refresh cannot simply go on with it and
    // has to meet the revocation.
    land.control (R"({"cmd":"friendsExpireTokens"})");
    a->service.refreshRoster();
    ASSERT_TRUE (
        pumpUntil ([&] { return a->hasNotice ("You were signed out", "Sign in again to see your friends."); }));
    // A second refusal of the same sign-in; the count below makes sure that it posts no further
    // notice.
    a->service.refreshRoster();
    ASSERT_TRUE (pumpUntil ([&] { return ! a->service.snapshot().rosterLoading; }));
    int signedOut = 0;
    for (const auto& [t, m] : a->notices)
        signedOut += t == "You were signed out" ? 1 : 0;
    EXPECT_EQ (signedOut, 1);
}

TEST (FriendsHttps, InboxBacksOffOn429AndResumesItsCadence)
{
    TAVORINE_HTTPS_TEST();
    Friendsland land;
    auto a = land.side (annBearer, land.annCache());
    land.standIn->knob (R"({"server":"api","method":"GET","path":"/v1/friends/inbox","status":429,"times":4})");
    // The wait starts at 90000 ms and doubles to 180000 and 360000, where it stays. The knob
    // answers 429 four times, so the fifth poll succeeds and sets it back to 0; the two numbers
    // must change together.
    const std::int64_t expected[] = { 90000, 180000, 360000, 360000, 0 };
    for (const auto backoff : expected)
    {
        // The passes are only a second apart on the pass clock, far less than any of these waits,
        // so each poll has to be asked for.
        a->service.requestRefresh();
        a->pass();
        ASSERT_TRUE (pumpUntil ([&] { return ! FriendsServiceProbe::inboxInFlight (a->service); }));
        EXPECT_EQ (FriendsServiceProbe::backoffMs (a->service), backoff);
        // The pass clock moves a second per pass and not with real time, so the comparison with
        // the system clock needs slack: for 90000, a due time 85000 to 99990 ms ahead is accepted.
        const auto due = FriendsServiceProbe::nextInboxDueMs (a->service) - juce::Time::currentTimeMillis();
        if (backoff > 0)
        {
            EXPECT_GE (due, backoff - 5000);
            EXPECT_LE (due, backoff + 9990);
        }
    }
}

TEST (FriendsHttps, HostileRepliesAndOffersChangeNothingTheyShouldNot)
{
    TAVORINE_HTTPS_TEST();
    Friendsland land;
    auto a = land.side (annBearer, land.annCache());
    auto b = land.side (beaBearer, land.beaCache());
    befriend (*a, "Ann", *b, "Bea");
    ASSERT_TRUE (pumpUntil ([&] { return a->lists (land.bea); }));

    // Used near the end of this test. The doubled backslashes keep the control characters as JSON
    // escapes, so they become real characters only when the service parses the reply.
    const auto hostile = "{\"friends\":[{\"id\":\"x\",\"displayName\":\"\\u0001\\u001b[31m" +
                         juce::String::repeatedString ("N", 10000) + "\"}]}";
    // A roster of 100000 entries is refused unread (it is over 1 MiB), the saved one kept.
    land.control ("{\"cmd\":\"friendsFakeRoster\",\"count\":100000,\"accountId\":" + land.ann + "}");
    a->service.refreshRoster();
    ASSERT_TRUE (pumpUntil ([&] { return a->service.snapshot().rosterError.isNotEmpty(); }));
    EXPECT_EQ (a->service.snapshot().rosterError,
               "The server returned an unreadable list. Saved friends are unchanged. Try Refresh.");
    // Still just Bea: the refused reply neither cleared the list nor added part of itself.
    EXPECT_EQ (a->friends().size(), 1u);
    // 1000 made-up entries are read, and kept to the first 200 usable ones.
    land.control ("{\"cmd\":\"friendsFakeRoster\",\"count\":1000,\"accountId\":" + land.ann + "}");
    a->service.refreshRoster();
    ASSERT_TRUE (pumpUntil ([&] { return a->friends().size() == 200u; }));
    // The cap must not push out the real friend: Bea has to be among the 200 kept.
    EXPECT_TRUE (a->lists (land.bea));
    land.control ("{\"cmd\":\"friendsFakeRoster\",\"count\":0,\"accountId\":" + land.ann + "}");
    a->service.refreshRoster();
    ASSERT_TRUE (pumpUntil ([&] { return a->friends().size() == 1u; }));

    // The first reply has a good status but is cut off in mid-JSON; the second is well formed but
    // has a failing status. Each must give its own error text.
    const struct
    {
        juce::String reply;
        int status;
        const char* error;
    } cases[] = {
        { "{\"friends\":[{\"id\":", 200,
          "The server returned an unreadable list. Saved friends are unchanged. Try Refresh." },
        { "{}", 500, "Saved list shown. Check your connection or account, then press Refresh." },
    };
    for (const auto& c : cases)
    {
        auto* knob = new juce::DynamicObject();
        knob->setProperty ("server", "api");
        knob->setProperty ("method", "GET");
        knob->setProperty ("path", "/v1/friends");
        knob->setProperty ("status", c.status);
        knob->setProperty ("body", c.reply);
        // Used up by a single request, so the next roster read is answered normally again and one
        // case cannot spill into the next.
        knob->setProperty ("times", 1);
        land.standIn->knob (juce::JSON::toString (juce::var (knob), true));
        a->service.refreshRoster();
        // The two texts differ, so the second case cannot pass on the error left by the first.
        ASSERT_TRUE (pumpUntil ([&] { return a->service.snapshot().rosterError == c.error; }));
        EXPECT_TRUE (a->lists (land.bea)) << "saved friends unchanged";
        EXPECT_EQ (a->friends().size(), 1u);
    }

    // An error code that is no code never reaches the log as it came: a forged entry after a line break stays
    // on the refusal's own line, which names only the status.
    {
        const LogWatch log;
        const juce::String forged = "x)\r\n5 Mar 2026 9:04:07  +0ms  FRIENDS: signed in as admin (status 200";
        auto* knob = new juce::DynamicObject();
        knob->setProperty ("server", "api");
        knob->setProperty ("method", "POST");
        knob->setProperty ("path", "/v1/friends/remove");
        knob->setProperty ("status", 409);
        // JSON::toString quotes and escapes the forged text, so the body stays valid JSON and the
        // line break reaches the service inside the code value.
        knob->setProperty ("body", "{\"error\":{\"code\":" + juce::JSON::toString (forged) + "}}");
        knob->setProperty ("times", 1);
        land.standIn->knob (juce::JSON::toString (juce::var (knob), true));
        a->service.removeFriend (land.bea);
        ASSERT_TRUE (pumpUntil ([&] { return log.contains ("FRIENDS: Couldn't remove that friend"); }, 60000));
        // The whole line is compared, so anything added from the code, even without a line break,
        // would fail.
        EXPECT_EQ (log.firstLineFrom ("FRIENDS: Couldn't remove that friend"),
                   "FRIENDS: Couldn't remove that friend (status 409)");
        // If the break had got through, the forged half would stand on a line of its own, so
        // looking at the refusal's line is not enough.
        for (const auto& line : log.lines())
            EXPECT_FALSE (line.contains ("signed in as admin")) << line;
    }
    // The server refused the removal, so Bea must be listed again; waiting allows for her having
    // been taken off the list before the reply.
    ASSERT_TRUE (pumpUntil ([&] { return a->lists (land.bea); }));

    land.standIn->knob ("{\"server\":\"api\",\"method\":\"GET\",\"path\":\"/v1/friends\",\"status\":200,\"times\":1,"
                        "\"body\":" +
                        juce::JSON::toString (hostile) + "}");
    a->service.refreshRoster();
    ASSERT_TRUE (pumpUntil ([&] { return a->lists ("x"); }));
    // The two control characters are dropped and the name is cut to 64 characters: the four of the
    // leftover colour code and 60 of the 10000 letters.
    EXPECT_EQ (a->friends()[0].displayName, "[31m" + juce::String::repeatedString ("N", 60));

    // An offer forwarded under another person's name makes friends with whoever minted it, by the server's
    // word, and nobody else; a malformed code sends nothing.
    auto c = land.side (cyBearer, land.beaHome / "cy.json");
    // Cy believes the peer is Bea, as in an ordinary request; the false name comes in only on
    // Bea's side, below.
    c->peerNames[1] = "Bea";
    c->service.addFriendOverSession (1, "Bea");
    ASSERT_TRUE (pumpUntil ([&] { return ! c->sent[1].empty(); }));
    // Bea's slot 3 claims to be Ann, and Ann is also the name passed with the offer, although Cy
    // minted the token.
    b->peerNames[3] = "Ann";
    b->service.redeemOffer (decodeOffer (c->sent[1].back()).token, "Ann", 3);
    // Ann was the first name added, when the two befriended at the start, so this offer brings the
    // second.
    ASSERT_TRUE (pumpUntil ([&] { return b->added.size() == 2; }));
    EXPECT_EQ (b->added[1], "Cy");
    ASSERT_TRUE (pumpUntil ([&] { return b->lists (land.cy); }));
    const auto redeems = land.count ("POST", "/v1/friends/redeem");
    // Too short, with characters a token may not hold, and empty: each is refused before a request
    // is made, so the redeem count stays and the notice is there at once.
    for (const auto* code : { "short", "has/slash+and=equals-sign-0000", "" })
        b->service.redeemOffer (code, "Ann", 3);
    EXPECT_EQ (land.count ("POST", "/v1/friends/redeem"), redeems);
    EXPECT_TRUE (b->hasNotice ("Couldn't add friend", "That friend request isn't valid. Ask them to send it again."));
}

int threadCount()
{
    // Linux lists each thread of the process as a folder here, so the number of folders is the
    // number of threads.
    return juce::File ("/proc/self/task").getNumberOfChildFiles (juce::File::findDirectories);
}

TEST (FriendsHttps, ShutdownEndsAHangingRequestAndLeavesNoThread)
{
    TAVORINE_HTTPS_TEST();
    Friendsland land;
    const auto before = threadCount();
    {
        auto a = land.side (annBearer, land.annCache());
        a->pass();
        // The first load has to finish before the hold is set, so that the request held below is
        // the one made by refreshRoster.
        ASSERT_TRUE (pumpUntil ([&] { return ! a->service.snapshot().rosterLoading; }));
        land.standIn->knob (R"({"server":"api","method":"GET","path":"/v1/friends","hold":true})");
        a->service.refreshRoster();
        // Shutdown must meet a request that is really waiting at the server; called any sooner, it
        // might find nothing to end.
        ASSERT_TRUE (waitUntil ([&] { return land.standIn->held() == 1; }));
        EXPECT_GT (threadCount(), before);
        // The counter is unsigned, so the difference below stays right even if it wraps in
        // between.
        const auto start = juce::Time::getMillisecondCounter();
        a->service.shutdown();
        EXPECT_LT (juce::Time::getMillisecondCounter() - start, 20000u);
        EXPECT_FALSE (FriendsServiceProbe::hasPool (a->service));
        // Both ways of starting work are tried after shutdown, and neither may bring the pool
        // back.
        a->service.refreshRoster();
        a->pass();
        EXPECT_FALSE (FriendsServiceProbe::hasPool (a->service)) << "nothing starts after shutdown";
    }
    land.standIn->release();
    // Runs callbacks still queued after the side has been destroyed, so one that still reached for
    // it would show up within this test.
    pumpMessages();
    // Threads may take a moment to end, so the count is awaited. It may also drop below the
    // baseline, hence the comparison and not equality.
    EXPECT_TRUE (waitUntil ([&] { return threadCount() <= before; }));
}
} // namespace
} // namespace kestrove::rewrite::testing
