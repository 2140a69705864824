// Pairing by share code: the host's decisions on join requests, withdrawing the invite and revoking its code.
// Message thread, except the revoke's job body.

#include "connectivity/ConnectivityService.h"

#include "engine/foundation/DiagnosticsLog.h"
#include "engine/foundation/FileHelpers.h"
#include "plugin/PluginProcessor.h"

namespace kestrove::rewrite
{

namespace
{
// Used for both drains in withdrawInvite, one after the other. The pool's drain blocks the calling
// thread while it waits, so raising this lengthens the stall when an invite is withdrawn.
constexpr int withdrawDrainMs = 200;
// Applied twice in revokeAtTeardown: as the transport's own timeout, and as the limit on time
// elapsed since the revoke started.
constexpr int teardownRevokeTimeoutMs = 3000;
} // namespace

// Returns the name to show and the identity. An empty identity means nobody vouched for this
// request. A vouched friend can still appear under the announced name, when vouchedFriendName was
// left blank.
std::pair<juce::String, juce::String> ConnectivityService::shownJoiner (const juce::String& requestId,
                                                                     const juce::String& joinerName) const
{
    // Cleaned first and cut second, so the length limit counts only characters that survive the
    // cleaning.
    const auto announced = engine::sanitiseText (joinerName).substring (0, engine::Broker::shownNameChars);
    // Anyone holding the code can announce any name: a friend's name and identity are given only to the request
    // the friends service vouched for.
    if (requestId.isNotEmpty() && requestId == vouchedRequestId && vouchedFriendId.isNotEmpty())
        return { vouchedFriendName.isNotEmpty() ? vouchedFriendName : announced, vouchedFriendId };
    return { announced, {} };
}

void ConnectivityService::armFriendInvite (const juce::String& friendName, const juce::StringArray& identities)
{
    // The name belongs to the invite as a whole, not to any one identity in the list, which
    // matters when finishFriendJoinCheck picks a name. withdrawInvite clears all three fields.
    friendInviteArmed = true;
    friendInviteName = friendName;
    friendInviteIdentities = identities;
}

void ConnectivityService::setFriendJoin (const juce::String& code, const juce::String& identity,
                                         const juce::String& proof)
{
    // Only the code is normalised: " AB12 " is kept as "ab12". Identity and proof are stored
    // exactly as given.
    friendJoinCode = code.trim().toLowerCase();
    friendJoinIdentity = identity;
    friendJoinProof = proof;
}

//==============================================================================================================
// Join requests.

void ConnectivityService::onBrokerJoinRequest (unsigned slot, std::uint64_t generation,
                                               const engine::BrokerApprovalRequest& request,
                                               std::shared_ptr<engine::BrokerApprovalDecision> decision)
{
    // Throughout, -1 refuses and 1 admits. The decision is shared because two paths answer after
    // this call has returned: the friend check and the held join.
    auto refuse = [&decision] { decision->value.store (-1); };
    // withdrawInvite raises brokerGeneration, so a request raised under generation 4 is refused
    // once the counter reads 5. A deadline equal to the current time already counts as expired.
    if (shuttingDown.load() || generation != brokerGeneration.load() || ! inviteLatch.load() ||
        request.expiresAtMs <= now() || ! isUsableAnswerSlot (slot))
    {
        refuse();
        return;
    }

    // Under a code sent in a friend invite, a joiner that brings a proof is checked with the friends service
    // first: only the invited friend's own proof lets it skip the approval question.
    const auto& settings = owner.getSettingsMirror();
    // Without a proof, without the hook or in streamer mode the check is skipped, and the request
    // goes on as an unvouched one.
    if (friendInviteArmed && request.joinerProof.isNotEmpty() && peerSessionHooks.verifyFriendJoin &&
        ! settings.streamerMode)
    {
        // The callback holds a bare this and may run after the service is gone, so it must lock
        // this token before touching any member. The request is captured by copy for the same
        // reason: the caller's reference need not outlive this call.
        std::weak_ptr<int> alive = lifeToken;
        peerSessionHooks.verifyFriendJoin (
            inviteCode, request.joinerProof,
            [this, alive, slot, generation, request, decision] (const juce::String& friendId)
            {
                if (alive.lock() != nullptr)
                    finishFriendJoinCheck (slot, generation, request, decision, friendId);
            });
        return;
    }
    decideJoinRequest (slot, generation, request, decision, false);
}

void ConnectivityService::finishFriendJoinCheck (unsigned slot, std::uint64_t generation,
                                                 const engine::BrokerApprovalRequest& request,
                                                 std::shared_ptr<engine::BrokerApprovalDecision> decision,
                                                 const juce::String& friendId)
{
    // Checked again because time may have passed during verification: the invite may have been
    // withdrawn, the deadline reached or the slot taken out of use since the request arrived.
    if (shuttingDown.load() || generation != brokerGeneration.load() || request.expiresAtMs <= now() ||
        ! isUsableAnswerSlot (slot))
    {
        decision->value.store (-1);
        return;
    }
    // A valid proof is not enough by itself. The identity it yields must be on this invite's list,
    // so another friend who got hold of the code is treated like any stranger.
    const bool vouched = friendInviteArmed && friendId.isNotEmpty() && friendInviteIdentities.contains (friendId);
    if (vouched)
    {
        // Must be recorded before decideJoinRequest runs, because shownJoiner compares the request
        // id with this one to choose the name and identity.
        vouchedRequestId = request.requestId;
        vouchedFriendId = friendId;
        // With one identity on the list, the invite's name must be that friend's. With two or more
        // it could be the wrong one, so it stays blank and shownJoiner falls back to the announced
        // name.
        vouchedFriendName = friendInviteIdentities.size() == 1 ? friendInviteName : juce::String();
    }
    engine::logToDiagnostics (vouched ? juce::String ("PAIR: join request proved to be the invited friend's - "
                                                      "admitted without the approval question")
                                      : juce::String ("PAIR: join request under a friend invite's code did not prove "
                                                      "to be the invited friend's - it is treated as anyone's"));
    decideJoinRequest (slot, generation, request, decision, vouched);
}

void ConnectivityService::decideJoinRequest (unsigned slot, std::uint64_t generation,
                                             const engine::BrokerApprovalRequest& request,
                                             std::shared_ptr<engine::BrokerApprovalDecision> decision,
                                             bool vouchedFriend)
{
    // Ends in one of three ways: refused as a duplicate, held for the host, or admitted at once.
    const auto [name, identity] = shownJoiner (request.requestId, request.joinerName);
    // A non-zero slot means this joiner already has a live lane. Testing this first keeps a
    // duplicate from displacing a request that is already held.
    if (findLiveLaneFor (admitRouteBrokerHost, slot, identity, name, false).slot != 0)
    {
        decision->value.store (-1);
        if (owner.onDuplicateJoinRefused)
            owner.onDuplicateJoinRefused (name);
        return;
    }

    const auto& settings = owner.getSettingsMirror();
    // Streamer mode asks even about a vouched friend, which can happen if it was switched on while
    // the proof was being checked. Otherwise a vouched friend skips the question, and with both
    // settings off anyone is admitted.
    if (settings.streamerMode || (settings.requireJoinApproval && ! vouchedFriend))
    {
        // Only one request is held at a time. The newer one takes the place of the older, which is
        // refused here because nothing would refer to it afterwards.
        if (heldJoin.active && heldJoin.decision != nullptr)
            heldJoin.decision->value.store (-1);
        heldJoin = {};
        heldJoin.active = true;
        heldJoin.slot = (int) slot;
        heldJoin.code = inviteCode;
        heldJoin.joinerName = name;
        heldJoin.joinerIdentity = identity;
        heldJoin.requestId = request.requestId;
        // Kept with the deadline so that decideHeldJoin can tell whether the invite or the request
        // lapsed while the host was thinking.
        heldJoin.inviteGeneration = generation;
        heldJoin.decision = decision;
        heldJoin.deadlineMs = request.expiresAtMs;
        // Called after every field is filled in, since the handler may read or decide the held
        // join straight away.
        if (owner.onJoinApprovalNeeded)
            owner.onJoinApprovalNeeded();
        return;
    }
    // Noted before the answer is stored: once the 1 is visible, the waiting side may go ahead.
    noteAdmittedJoin (slot, name);
    decision->value.store (1);
}

void ConnectivityService::noteAdmittedJoin (unsigned slot, const juce::String& name)
{
    // The link generation ties the name to this use of the slot. If the slot is reused, the
    // numbers differ and the name no longer applies.
    admittedJoin = { true, slot, getLinkGeneration (slot), name };
}

std::optional<juce::String> ConnectivityService::getAdmittedJoinName()
{
    // Gives a name only between admission and connection. Noted at link generation 3 and read at
    // 4, it yields nothing; the same goes once the peer is connected or the link is gone.
    const auto& admitted = admittedJoin;
    if (! admitted.active || getLinkGeneration (admitted.slot) != admitted.linkGeneration ||
        ! hasLink (admitted.slot) || isPeerConnected (admitted.slot))
        return std::nullopt;
    return admitted.name;
}

void ConnectivityService::decideHeldJoin()
{
    if (! heldJoin.active)
        return;
    // Swapped out before any callback runs, so a second click or a nested call finds nothing held
    // and cannot answer twice.
    HeldAdmit held;
    std::swap (held, heldJoin);
    if (held.inviteGeneration != brokerGeneration.load() || held.decision == nullptr)
        return;

    const auto slot = (unsigned) held.slot;
    // The lane check is repeated because the same joiner may have connected by another route while
    // this request was waiting.
    const bool live = findLiveLaneFor (admitRouteHeldJoin, slot, held.joinerIdentity, held.joinerName, false).slot != 0;
    if (live && owner.onDuplicateJoinRefused)
        owner.onDuplicateJoinRefused (held.joinerName);
    // The host's yes is not final: a duplicate, a passed deadline or an unusable slot still turns
    // it into -1.
    const bool admit = ! live && held.deadlineMs > now() && isUsableAnswerSlot (slot);
    if (admit)
        noteAdmittedJoin (slot, held.joinerName);
    engine::logToDiagnostics ("PAIR: the host " + juce::String (admit ? "ADMITTED" : "could not admit") +
                              " the held join on slot " + juce::String (slot));
    held.decision->value.store (admit ? 1 : -1);
}

void ConnectivityService::declineHeldJoin()
{
    if (! heldJoin.active)
        return;
    HeldAdmit held;
    std::swap (held, heldJoin);
    if (held.inviteGeneration == brokerGeneration.load() && held.decision != nullptr)
        held.decision->value.store (-1);
}

//==============================================================================================================
// Withdrawing.

void ConnectivityService::withdrawInvite()
{
    {
        // The lock covers only the intent and is released before the drains below, which can
        // block.
        auto& authority = owner.getSessionAuthority();
        const std::lock_guard<std::mutex> lock (authority.mutex);
        authority.pendingIntent = Intent::none;
    }
    negotiationToken->fetch_add (1);

    // Must be worked out before inviteWithdrawn is set just below; afterwards this test would
    // always come out empty and no revoke would be sent.
    const auto liveCode =
        inviteCode.isNotEmpty() && ! inviteConsumed && ! inviteWithdrawn ? inviteCode : juce::String();
    publishInFlight.store (false);
    if (inviteCode.isNotEmpty())
        inviteWithdrawn = true;
    friendInviteArmed = false;
    inviteCodeSurfaced = false;
    admittedJoin = {};
    friendInviteName.clear();
    friendInviteIdentities.clear();
    vouchedRequestId.clear();
    vouchedFriendId.clear();
    vouchedFriendName.clear();
    // From here on, join requests, friend checks and held joins that carry the old number fail
    // their generation test.
    ++brokerGeneration;
    inviteLatch.store (false);
    inviteOpen = false;

    // A publish still waiting for relay credentials would otherwise run when they arrive: a withdrawn invite
    // minting a code, or a second code beside the next invite's. A fetch not started yet goes with it; one
    // already running still fills the cache.
    relayCache->cancelParked();
    relayCache->removeFetchJobs (withdrawDrainMs);

    // Running exchanges stop at their next wait; their results are stale by now.
    if (brokerPool != nullptr)
        brokerPool->removeAllJobs (true, withdrawDrainMs);
    abandonBrokerJoin();

    // Submitted after the pool has been emptied, so the revoke is not among the jobs cancelled
    // above.
    if (liveCode.isNotEmpty() && ! shuttingDown.load())
        submitBrokerRevoke (liveCode, 2);

    // The exchange takes the slot and zeroes it in one step. A slot whose peer is already
    // connected is left alone: withdrawing an invite does not end a session made from it.
    const auto hostSlot = (unsigned) hostInviteSlot.exchange (0);
    if (isSlot (hostSlot) && ! isPeerConnected (hostSlot))
        releaseHostAttemptSlot (hostSlot);
    if (heldJoin.active)
    {
        HeldAdmit held;
        std::swap (held, heldJoin);
        if (isSlot ((unsigned) held.slot) && ! isPeerConnected ((unsigned) held.slot))
            releaseHostAttemptSlot ((unsigned) held.slot);
    }
}

void ConnectivityService::submitBrokerRevoke (const juce::String& code, int attempts)
{
    if (brokerBase.isEmpty() || ! engine::isPlausibleShareCode (code))
        return;
    // Copied here on the message thread, because the job body runs elsewhere and later, when the
    // member may belong to another invite.
    const auto token = inviteHostToken;
    ensureBrokerTransport();
    queueBrokerJob (
        [code, token, attempts, context = brokerContext ({})] (const std::function<bool (int)>& wait)
        {
            // The captured context is const inside the lambda, and the wait function is only
            // supplied when the job runs, so each run fills in its own copy.
            auto jobContext = context;
            jobContext.wait = wait;
            const auto result = engine::runBrokerRevoke (jobContext, code, token, attempts);
            engine::logToDiagnostics ("PAIR: revoke of " + engine::redactIdForLog (code) + " -> " + result);
        });
}

void ConnectivityService::revokeAtTeardown()
{
    const bool live = inviteCode.isNotEmpty() && ! inviteConsumed && ! inviteWithdrawn;
    if (! live || brokerBase.isEmpty() || ! engine::isPlausibleShareCode (inviteCode))
        return;
    // Also keeps a later withdrawInvite from seeing a live code and revoking it a second time.
    inviteWithdrawn = true;

    // Sent here, before the abort flag is set and on a transport of its own: a revoke queued behind the flag was
    // stopped before it left, and the code stayed redeemable until it aged out. One attempt, on this thread, with
    // a short bound of its own, so that a broker that never answers cannot hold teardown up.
    const auto started = juce::Time::getMillisecondCounter();
    // This wait function returns at once, so no pause requested through it can hold up the thread.
    auto context = brokerContext ([] (int) { return false; });
    context.transport = seams.makeBrokerTransport (teardownRevokeTimeoutMs,
                                                   [started]
                                                   {
                                                       return juce::Time::getMillisecondCounter() - started >
                                                              (juce::uint32) teardownRevokeTimeoutMs;
                                                   });
    const auto result = engine::runBrokerRevoke (context, inviteCode, inviteHostToken, 1);
    engine::logToDiagnostics ("PAIR: revoke of " + engine::redactIdForLog (inviteCode) + " -> " + result +
                              " (teardown)");
}

} // namespace kestrove::rewrite
