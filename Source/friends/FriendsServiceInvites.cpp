// Session invites between friends: sending one with the live share code (and arming the pairing layer's
// auto-admit for that friend), and answering one: accepting with a consent receipt where the server offers
// one, joining with its code, or declining. Message thread.

#include "friends/FriendsService.h"

#include "engine/foundation/DiagnosticsLog.h"
#include "engine/foundation/FileHelpers.h"

#include <juce_cryptography/juce_cryptography.h>

#include <sys/random.h>

#include <algorithm>
#include <cerrno>

namespace kestrove::rewrite
{

using engine::friends::FriendInvite;

namespace
{
constexpr const char* joinFailedTitle = "Couldn't join";
constexpr const char* inviteNotSentTitle = "Invite not sent";
constexpr const char* startFailedTitle = "Couldn't start the session";
constexpr const char* declineFailedTitle = "Couldn't decline that invite";
constexpr const char* receiptMismatch = "The consent receipt did not match. Retry this invite.";
// These 32 bytes become 64 hex characters, the exact length isLowerHex64 demands, so the two must
// change together.
constexpr int operationIdBytes = 32;

// Guards the operation id before it is sent and a join proof before it is hashed. Uppercase hex
// fails, as does a length other than 64, so an empty id from a failed random read is refused too.
bool isLowerHex64 (const juce::String& text)
{
    if (text.length() != 64)
        return false;
    for (auto p = text.getCharPointer(); ! p.isEmpty(); ++p)
        if (! ((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f')))
            return false;
    return true;
}

// Returns true only once the whole buffer is filled. getrandom may deliver fewer bytes than asked
// for, so the loop continues from the bytes already written; on false the buffer may be partly
// filled and must not be used.
bool systemRandom (void* bytes, size_t count)
{
    auto* out = static_cast<unsigned char*> (bytes);
    size_t done = 0;
    while (done < count)
    {
        const auto n = getrandom (out + done, count - done, 0);
        if (n < 0)
        {
            // A signal interrupted the call before it delivered bytes, which is not a failure, so
            // the same request is made again.
            if (errno == EINTR)
                continue;
            return false;
        }
        done += (size_t) n;
    }
    return true;
}
} // namespace

//==============================================================================================================
// Sending.

void FriendsService::inviteFriendToSession (const juce::String& friendId)
{
    if (! isPrincipalCurrent())
    {
        currentPrincipal();
        return;
    }
    // One invite can be pending at a time. A second request is ignored without a notice until the
    // first is sent, fails or times out.
    if (! up (principal) || friendId.isEmpty() || ! isSignedIn() || pendingInviteFriendId.isNotEmpty())
        return;
    // servicePendingStart works from these fields: the id marks an invite as waiting, the time
    // starts its deadline, and the cleared flag lets this invite ask once for a share code.
    pendingInviteFriendId = friendId;
    pendingInviteStartedMs = now();
    sharePublishRequested = false;
    notifyChanged();
    if (up (principal))
        servicePendingStart (pendingInviteStartedMs);
}

// Advances the waiting invite by one step: give up after the deadline, send it if a usable code is
// parked, or ask the host to publish one. Nothing here schedules a further step, so it has to be
// called again for a published code to be picked up.
void FriendsService::servicePendingStart (std::int64_t nowMs)
{
    if (pendingInviteFriendId.isEmpty() || inviteRequestInFlight)
        return;
    const auto p = principal;
    // The wait runs from the user's request, not from the publish call. A request that is already
    // in flight never reaches this test, so a slow reply is not reported as a missing code.
    if (nowMs - pendingInviteStartedMs > shareCodeWaitMs)
    {
        pendingInviteFriendId.clear();
        postNotice (startFailedTitle, "The invite code never arrived. Try again.");
        if (up (p))
            notifyChanged();
        return;
    }

    const auto parked = host.parkedCode ? host.parkedCode() : ParkedCode();
    if (parked.code.isNotEmpty() && parked.usable)
    {
        const auto friendId = pendingInviteFriendId;
        juce::String name;
        engine::friends::Friend record;
        if (findFriend (friendId, record))
        {
            // A placeholder is not worth showing, so the name then stays empty and the final
            // notice reads just "Invite sent".
            const auto resolved =
                engine::friends::resolveDisplayName (record.nickname, record.displayName, record.disambiguator, {});
            if (! resolved.usedPlaceholder)
                name = resolved.text;
        }
        // Set before the job starts so that another call to servicePendingStart cannot send the
        // same invite twice.
        inviteRequestInFlight = true;
        // The reply handler receives this copy and compares it with whatever code is parked by
        // then.
        const auto code = parked.code;
        const bool started = startJob (
            "POST", endpointUrl ("invite"),
            jsonBody (
                { { "id", friendId }, { "pairingCode", code }, { "expiresAtMs", (juce::int64) parked.expiresAtMs } }),
            [this, p, code, name, friendId] (const HttpReply& reply)
            { handleInviteReply (p, reply, code, name, friendId); });
        // No reply will arrive for a job that did not start, so both markers are cleared here.
        // Left set, they would block later invites.
        if (! started && up (p))
        {
            inviteRequestInFlight = false;
            pendingInviteFriendId.clear();
            postSignedOutNotice (inviteNotSentTitle);
            notifyChanged();
        }
        return;
    }

    // The host is asked once per invite; later calls just wait for the code to appear or the
    // deadline to pass.
    if (sharePublishRequested)
        return;
    sharePublishRequested = true;
    const bool publishing = host.publishShareCode && host.publishShareCode();
    const bool brokerKnown = host.hasBrokerOrigin && host.hasBrokerOrigin();
    // Giving up early takes both answers being false. If publishing did not start but a broker
    // origin is known, the invite keeps waiting until the deadline.
    if (! publishing && ! brokerKnown && up (p))
    {
        pendingInviteFriendId.clear();
        postNotice (startFailedTitle, "Code pairing isn't available in this build.");
        notifyChanged();
    }
}

void FriendsService::handleInviteReply (const std::shared_ptr<Principal>& p, const HttpReply& reply,
                                        const juce::String& code, const juce::String& name,
                                        const juce::String& friendId)
{
    // Cleared before the outcome is examined, so a new invite can start whether this one succeeded
    // or not.
    inviteRequestInFlight = false;
    pendingInviteFriendId.clear();

    bool success = false;
    juce::String inviteId;
    // Size and nesting are bounded before parsing, so an oversized or deeply nested reply never
    // reaches the JSON parser.
    if (reply.ok && (int) reply.body.getNumBytesAsUTF8() <= maxReplyBytes &&
        engine::jsonDepthWithin (reply.body, maxJsonDepth))
    {
        juce::var parsed;
        // The id is read inside the condition, after the parse is known to have given an object. A
        // reply without a usable inviteId is not a success, because the id is what later ties a
        // join to this invite.
        success = juce::JSON::parse (reply.body, parsed).wasOk() && parsed.isObject() &&
                  (inviteId = engine::friends::readShortText (parsed["inviteId"])).isNotEmpty();
    }

    // The last branch of this chain also takes an ok reply whose body could not be used, not just
    // a failed connection.
    if (success)
    {
        // Read afresh because the code may have changed while the request was under way. On a
        // mismatch no auto-admit is armed and no sentInvites entry is made.
        const auto parked = host.parkedCode ? host.parkedCode() : ParkedCode();
        if (parked.code != code || ! parked.usable)
        {
            // The friend was sent a code that is no longer the live one: their join would fail or wait for
            // approval, so the user is told to send the invite again rather than that it went out.
            postNotice (inviteNotSentTitle, "The session code changed while the invite was sent. Invite them again.");
            if (up (p))
                notifyChanged();
            return;
        }
        // A code already shown elsewhere may be used by someone other than this friend, so
        // arriving with it proves nothing. No sentInvites entry is added either, so matchJoinProof
        // cannot match this invite.
        if (parked.surfaced)
        {
            engine::logToDiagnostics ("FRIENDS: parked code " + engine::redactIdForLog (code) +
                                      " was already surfaced on the invite UI - friend invite sent WITHOUT "
                                      "auto-admit; the D75 approval toast stays");
        }
        else
        {
            // The friend list belongs to one code. After two friends were invited with one code,
            // the first invite with a new code empties the list, and it then holds just the new
            // friend.
            if (autoAdmitCode != code)
            {
                autoAdmitCode = code;
                autoAdmitFriendIds.clear();
            }
            const bool repeat = friendId.isNotEmpty() && autoAdmitFriendIds.contains (friendId);
            if (! repeat && friendId.isNotEmpty())
                autoAdmitFriendIds.add (friendId);
            // A name is passed on only while it is unambiguous. Inviting the same friend twice
            // keeps the count at 1 and the name; a second friend makes it 2 and the name becomes
            // empty.
            const auto count = autoAdmitFriendIds.size();
            const auto admitName =
                count == 1 ? engine::sanitiseText (name).substring (0, engine::friends::maxNameChars) : juce::String();
            // Kept so that a later join can be traced to its invite. Beyond maxSentInvites the
            // oldest entry is dropped, and a join through that invite can then no longer be
            // verified here.
            sentInvites.push_back ({ inviteId, friendId, code, false });
            if ((int) sentInvites.size() > maxSentInvites)
                sentInvites.erase (sentInvites.begin());
            // The host gets the full list for this code, not just the newest friend.
            if (host.armAutoAdmit)
                host.armAutoAdmit (admitName, autoAdmitFriendIds);
            engine::logToDiagnostics ("FRIENDS: parked code " + engine::redactIdForLog (code) +
                                      " was sent through a friend invite (" + juce::String (count) + " so far" +
                                      (repeat ? ", repeat to the same friend" : "") +
                                      ") - its answer auto-admits (D114.6)");
        }
        nextInboxDueMs = 0;
        postNotice (name.isNotEmpty() ? "Invite sent to " + name : juce::String ("Invite sent"),
                    "If they don't open Tavorine before the invite expires, it lapses quietly.");
    }
    else if (reply.errorCode == "invite_cap")
        postNotice (inviteNotSentTitle,
                    "There's already a pending invite between you two, or too many pending invites.");
    else if (reply.status == 404)
        postNotice (inviteNotSentTitle, "They're not on your friends list any more.");
    else
        postNotice (inviteNotSentTitle, "Check your connection and try again.");

    if (up (p))
        notifyChanged();
}

//==============================================================================================================
// Answering.

bool FriendsService::isAcceptanceLive (const std::shared_ptr<Acceptance>& acceptance)
{
    // The answering steps call this before they act, and it can change state: an expired
    // acceptance is settled, its code wiped and the notice posted. The settled flag then stops
    // later calls here, so the notice appears once.
    if (acceptance == nullptr || acceptance->settled || acceptance->cancelled || *shutdownFlag ||
        acceptance->principal != principal || ! isPrincipalCurrent())
        return false;
    // The expiry moment itself already counts as expired.
    if (now() < acceptance->invite.expiresAtMs)
        return true;
    acceptance->settled = true;
    acceptance->invite.pairingCode.clear();
    postNotice (joinFailedTitle, "That invite has expired.");
    return false;
}

// Uses the injected randomBytes if there is one, otherwise the system source. Group size 0 keeps
// spaces out of the hex text. An empty result means no random bytes could be had, and callers must
// test for it.
juce::String FriendsService::makeOperationId() const
{
    unsigned char bytes[operationIdBytes] {};
    const bool ok = randomBytes ? randomBytes (bytes, sizeof (bytes)) : systemRandom (bytes, sizeof (bytes));
    return ok ? juce::String::toHexString (bytes, (int) sizeof (bytes), 0).toLowerCase() : juce::String();
}

// Checks whether a session with this friend is already live. False means the user has been told,
// so callers simply stop. A slot of 0 stands for no live lane, and allowSecondLane skips the test.
bool FriendsService::passesDuplicateTest (const std::shared_ptr<Acceptance>& acceptance, bool allowSecondLane)
{
    if (allowSecondLane || ! host.findLiveLane)
        return true;
    const auto& contact = acceptance->invite.contact;
    const auto live = host.findLiveLane (contact.id, contact.displayName, allowSecondLane);
    if (live.slot == 0)
        return true;
    // In mode 2 a later try must fetch a receipt again, with the same operation id, before
    // joining. In mode 1 the accepted answer stands, and a later try goes straight to the join.
    if (acceptance->recoveryMode == 2)
        acceptance->answerAccepted = false;
    if (live.offerSecondLane && onAlreadyInSession)
    {
        // Calling a copy keeps the function alive even if the callback replaces or clears the
        // member while it runs.
        auto hook = onAlreadyInSession;
        hook (acceptance->invite.inviteId, live.name);
    }
    else
        postNotice (joinFailedTitle, "You are already in a session with this friend.");
    return false;
}

// Starts an acceptance or resumes an earlier one for the same invite where it stopped: an accepted
// answer goes on to the join, a known recovery mode to resubmission, and anything else to the
// capabilities request.
void FriendsService::acceptIncomingInvite (const juce::String& inviteId, bool allowSecondLane)
{
    if (! isPrincipalCurrent())
    {
        currentPrincipal();
        return;
    }
    const auto nowMs = now();
    std::shared_ptr<Acceptance> acceptance;
    // Settled entries are found as well, so accepting a finished invite again ends quietly at
    // isAcceptanceLive instead of starting over.
    for (const auto& a : acceptances)
        if (a->invite.inviteId == inviteId)
        {
            acceptance = a;
            break;
        }

    if (acceptance == nullptr)
    {
        const auto found = std::find_if (incomingInvites.begin(), incomingInvites.end(),
                                         [&inviteId] (const FriendInvite& i) { return i.inviteId == inviteId; });
        // The expiry is sent as a JSON number and compared with the receipt, so a value too large
        // to survive that exactly is refused at the start.
        if (found == incomingInvites.end() || found->pairingCode.isEmpty() ||
            found->expiresAtMs > engine::friends::maxJsonSafeInteger || nowMs >= found->expiresAtMs)
        {
            postNotice (joinFailedTitle, "That invite is no longer valid.");
            return;
        }
        // Expired entries are removed only when a new one is about to be added. Settled entries
        // that have not expired stay and count towards the limit.
        acceptances.erase (std::remove_if (acceptances.begin(), acceptances.end(),
                                           [nowMs] (const std::shared_ptr<Acceptance>& a)
                                           { return nowMs >= a->invite.expiresAtMs; }),
                           acceptances.end());
        if ((int) acceptances.size() >= maxAcceptances)
        {
            postNotice (joinFailedTitle, "Too many pending invite operations. Try again after they expire.");
            return;
        }
        acceptance = std::make_shared<Acceptance>();
        acceptance->principal = principal;
        // A copy, so later steps do not depend on the entry in incomingInvites, which may be
        // removed in the meantime.
        acceptance->invite = *found;
        acceptances.push_back (acceptance);
    }

    if (acceptance->declinePending)
    {
        postNotice (joinFailedTitle, "The decline is still pending. Try again after it finishes.");
        return;
    }
    // A failed decline leaves cancelled set. Accepting afterwards lifts it, while a settled
    // acceptance stays closed.
    if (! acceptance->settled)
        acceptance->cancelled = false;
    if (! isAcceptanceLive (acceptance) || acceptance->inFlight)
        return;
    if (acceptance->answerAccepted)
        return joinAcceptedInvite (acceptance, allowSecondLane);
    if (! passesDuplicateTest (acceptance, allowSecondLane))
        return;
    // The mode is already known from an earlier try, so the capabilities request is skipped and a
    // mode 2 retry repeats its original operation id.
    if (acceptance->recoveryMode != 0)
        return submitAcceptance (acceptance, allowSecondLane);

    // The reply carries this attempt number. Declining or retiring the invite raises the counter,
    // which makes a late reply recognisable as stale.
    acceptance->inFlight = true;
    const auto attempt = ++acceptance->attempt;
    if (! startJob ("GET", endpointUrl ("capabilities"), {},
                    [this, acceptance, allowSecondLane, attempt] (const HttpReply& reply)
                    { handleCapabilitiesReply (acceptance, allowSecondLane, attempt, reply); }))
    {
        acceptance->inFlight = false;
        if (isSignedIn())
            postReplyFailure ({}, joinFailedTitle);
        else
            postSignedOutNotice (joinFailedTitle);
    }
}

// Picks the recovery mode. Version 1 gives mode 2, with a receipt; a plain not_found gives mode 1,
// without one. Anything else stops with a notice and leaves the mode at 0, so the next accept asks
// again.
void FriendsService::handleCapabilitiesReply (const std::shared_ptr<Acceptance>& acceptance, bool allowSecondLane,
                                              std::uint64_t attempt, const HttpReply& reply)
{
    // This must come before inFlight is cleared, since by now the flag may belong to a newer
    // request.
    if (acceptance->attempt != attempt)
        return;
    acceptance->inFlight = false;
    if (! isAcceptanceLive (acceptance))
        return;

    juce::var parsed;
    if (reply.ok && reply.status == 200 && engine::friends::parseStrictJsonObject (reply.body, parsed))
    {
        const auto version = parsed["inviteConsentRecoveryVersion"];
        if (engine::friends::isJsonSafeInteger (version) && (juce::int64) version == 1)
        {
            acceptance->recoveryMode = 2;
            acceptance->operationId = makeOperationId();
            if (isLowerHex64 (acceptance->operationId))
                return submitAcceptance (acceptance, allowSecondLane);
            // Back to 0, otherwise the next accept would skip the capabilities request and submit
            // without a valid id.
            acceptance->recoveryMode = 0;
            postNotice (joinFailedTitle, "Couldn't create a secure invite operation. Try again.");
            return;
        }
    }
    else if (reply.status == 404 && engine::friends::parseStrictJsonObject (reply.body, parsed))
    {
        // Falling back means joining without a receipt, so a 404 counts only in one exact shape: a
        // lone "error" object with code "not_found" and, at most, a text message. Any other member
        // rules it out.
        auto* root = parsed.getDynamicObject();
        const auto error = parsed["error"];
        auto* inner = error.getDynamicObject();
        bool plain = root->getProperties().size() == 1 && inner != nullptr && error["code"].isString() &&
                     error["code"].toString() == "not_found";
        if (plain)
            for (const auto& property : inner->getProperties())
                if (! (property.name.toString() == "code" ||
                       (property.name.toString() == "message" && property.value.isString())))
                    plain = false;
        // Repeated keys inside "error" fold into one property: every colon outside strings must name one.
        if (plain)
        {
            // For {"error":{"code":"not_found","message":"x"}} there are 3 colons outside strings,
            // and 2 inner properties plus 1 match. With "code" given twice and no message there
            // are still 3, but 1 plus 1 is 2, so it is refused.
            int colons = 0;
            bool inString = false, escaped = false;
            for (auto p = reply.body.getCharPointer(); ! p.isEmpty(); ++p)
            {
                const auto c = *p;
                if (inString)
                {
                    // An escaped character is skipped, so a quote written as \" does not end the
                    // string and colons in a message are not counted.
                    if (escaped)
                        escaped = false;
                    else if (c == '\\')
                        escaped = true;
                    else if (c == '"')
                        inString = false;
                }
                else if (c == '"')
                    inString = true;
                else if (c == ':')
                    ++colons;
            }
            // The extra 1 is the colon after "error" itself.
            plain = colons == inner->getProperties().size() + 1;
        }
        if (plain)
        {
            acceptance->recoveryMode = 1;
            return submitAcceptance (acceptance, allowSecondLane);
        }
    }
    postNotice (joinFailedTitle, "Couldn't verify invite recovery support. Try again.");
}

// Sends the accepted answer. In mode 2 it also carries the operation id and expiry, which the
// receipt has to repeat; in mode 1 the invite id and the answer are enough.
void FriendsService::submitAcceptance (const std::shared_ptr<Acceptance>& acceptance, bool allowSecondLane)
{
    if (! isAcceptanceLive (acceptance) || acceptance->inFlight)
        return;
    const auto& invite = acceptance->invite;
    const auto body = acceptance->recoveryMode == 2
                          ? jsonBody ({ { "inviteId", invite.inviteId },
                                        { "answer", "accepted" },
                                        { "consentRecoveryVersion", 1 },
                                        { "operationId", acceptance->operationId },
                                        { "expiresAtMs", (juce::int64) invite.expiresAtMs } })
                          : jsonBody ({ { "inviteId", invite.inviteId }, { "answer", "accepted" } });
    const auto attempt = ++acceptance->attempt;
    acceptance->inFlight = true;
    if (! startJob ("POST", endpointUrl ("invite/answer"), body,
                    [this, acceptance, allowSecondLane, attempt] (const HttpReply& reply)
                    { handleAnswerReply (acceptance, allowSecondLane, attempt, reply); }))
    {
        acceptance->inFlight = false;
        if (! isSignedIn())
            postSignedOutNotice (joinFailedTitle);
        else
            postReplyFailure ({}, joinFailedTitle);
    }
}

void FriendsService::handleAnswerReply (const std::shared_ptr<Acceptance>& acceptance, bool allowSecondLane,
                                        std::uint64_t attempt, const HttpReply& reply)
{
    if (acceptance->attempt != attempt)
        return;
    acceptance->inFlight = false;
    if (! isAcceptanceLive (acceptance))
        return;

    // The server's refusal is final, so the acceptance is settled and its code wiped. The inbox is
    // made due at once to bring the list up to date.
    if (reply.status == 404 && reply.errorCode == "invite_invalid")
    {
        acceptance->settled = true;
        acceptance->invite.pairingCode.clear();
        nextInboxDueMs = 0;
        notifyChanged();
        if (up (acceptance->principal) && acceptance->principal == principal)
            postNotice (joinFailedTitle, "That invite is no longer valid.");
        return;
    }
    // The acceptance stays open with its mode and operation id, so a retry repeats the same
    // operation. This matters when the server recorded the answer but the reply was lost.
    if (! reply.ok)
    {
        nextInboxDueMs = 0;
        return postReplyFailure (reply, joinFailedTitle);
    }
    if (reply.status != 200)
        return postNotice (joinFailedTitle, receiptMismatch);
    // Mode 1 has no receipt to compare, so status 200 alone counts as accepted.
    if (acceptance->recoveryMode != 2)
    {
        acceptance->answerAccepted = true;
        return joinAcceptedInvite (acceptance, allowSecondLane);
    }

    juce::var receipt;
    const auto& invite = acceptance->invite;
    // Exactly six members are allowed, and each must repeat what was sent or expected. Types are
    // checked before values because juce::var converts loosely: the text "1" would otherwise pass
    // as the number 1.
    const bool matches =
        isLowerHex64 (acceptance->operationId) && engine::friends::parseStrictJsonObject (reply.body, receipt) &&
        receipt.getDynamicObject()->getProperties().size() == 6 && receipt["ok"].isBool() && (bool) receipt["ok"] &&
        engine::friends::isJsonSafeInteger (receipt["consentRecoveryVersion"]) &&
        (juce::int64) receipt["consentRecoveryVersion"] == 1 && receipt["inviteId"].isString() &&
        receipt["inviteId"].toString() == invite.inviteId && receipt["operationId"].isString() &&
        receipt["operationId"].toString() == acceptance->operationId && receipt["answer"].isString() &&
        receipt["answer"].toString() == "accepted" && engine::friends::isJsonSafeInteger (receipt["expiresAtMs"]) &&
        (juce::int64) receipt["expiresAtMs"] == invite.expiresAtMs;
    if (! matches)
        return postNotice (joinFailedTitle, receiptMismatch);
    acceptance->answerAccepted = true;
    joinAcceptedInvite (acceptance, allowSecondLane);
}

// The last step of accepting. It settles the acceptance before it calls any hook, so the same
// invite cannot be joined twice.
void FriendsService::joinAcceptedInvite (const std::shared_ptr<Acceptance>& acceptance, bool allowSecondLane)
{
    if (! isAcceptanceLive (acceptance) || ! acceptance->answerAccepted)
        return;
    // Tested again because a session with this friend may have begun while the answer was under
    // way, and because a resumed acceptance comes here without the earlier test.
    if (! passesDuplicateTest (acceptance, allowSecondLane))
        return;

    // Copied first, because the stored code is wiped just below and the join still needs it.
    const auto code = acceptance->invite.pairingCode;
    const auto friendId = acceptance->invite.contact.id;
    const auto inviteId = acceptance->invite.inviteId;
    acceptance->settled = true;
    acceptance->invite.pairingCode.clear();
    incomingInvites.erase (std::remove_if (incomingInvites.begin(), incomingInvites.end(),
                                           [&inviteId] (const FriendInvite& i) { return i.inviteId == inviteId; }),
                           incomingInvites.end());
    nextInboxDueMs = 0;
    notifyChanged();

    // notifyChanged() can run code that shuts down, cancels or switches account, so the conditions
    // are tested again. isAcceptanceLive cannot serve here, as settled is already true.
    if (*shutdownFlag || acceptance->cancelled || acceptance->principal != principal || ! isPrincipalCurrent() ||
        now() >= acceptance->invite.expiresAtMs)
        return;
    // The operation id went to the server with this account's accepted answer and nowhere else: the inviting
    // host can have the server confirm it, which someone who merely holds the code cannot.
    const auto proof = acceptance->recoveryMode == 2 ? acceptance->operationId : juce::String();
    // The host learns the friend and the proof before the join starts, so both are in place when
    // the code is used. The code is normalised for this record, while the join receives it
    // unchanged.
    if (host.setFriendJoin)
        host.setFriendJoin (code.trim().toLowerCase(), friendId, proof);
    if (onJoinWithCode)
    {
        auto hook = onJoinWithCode;
        hook (code);
    }
    else if (host.brokerJoinWithCode)
        host.brokerJoinWithCode (code);
}

// Runs on the inviting side to find which friend a joiner's proof belongs to. done receives an
// empty id when the early checks fail, which spares a request if no unused invite was sent with
// this code.
void FriendsService::verifyFriendJoin (const juce::String& code, const juce::String& proof,
                                      std::function<void (const juce::String& friendId)> done)
{
    const auto p = principal;
    const bool invited = std::any_of (sentInvites.begin(), sentInvites.end(),
                                      [&code] (const SentInvite& s) { return s.code == code && ! s.used; });
    if (! up (p) || ! isPrincipalCurrent() || ! isLowerHex64 (proof) || ! invited)
        return done ({});
    // The hash covers the 64 characters of the proof text, not the 32 bytes they encode; both
    // sides must hash the same form for the comparison to work.
    const auto digest = juce::SHA256 (proof.toRawUTF8(), proof.getNumBytesAsUTF8()).toHexString();
    const bool started = startJob ("GET", endpointUrl ("inbox"), {},
                                   [this, p, code, digest, done] (const HttpReply& reply)
                                   {
                                       if (up (p))
                                           done (matchJoinProof (reply, code, digest));
                                   });
    if (! started && up (p))
        done ({});
}

juce::String FriendsService::matchJoinProof (const HttpReply& reply, const juce::String& code,
                                             const juce::String& digest)
{
    juce::var parsed;
    if (! reply.ok || (int) reply.body.getNumBytesAsUTF8() > maxReplyBytes ||
        ! engine::jsonDepthWithin (reply.body, maxJsonDepth) || ! juce::JSON::parse (reply.body, parsed).wasOk())
        return {};
    const auto* outgoing = parsed["outgoing"].getArray();
    if (outgoing == nullptr)
        return {};
    for (const auto& entry : *outgoing)
    {
        // A missing field reads as empty text, which equals neither "accepted" nor a digest, so
        // incomplete entries are passed over.
        if (entry["state"].toString() != "accepted" || entry["joinProof"].toString() != digest)
            continue;
        const auto inviteId = entry["inviteId"].toString();
        // The server's entry must also match an invite recorded here with the same code. The used
        // flag is tested again because another verification may have claimed the invite while this
        // request was under way.
        for (auto& sent : sentInvites)
            if (sent.inviteId == inviteId && sent.code == code && ! sent.used)
            {
                // Marks the invite as spent, so one accepted invite vouches for one join.
                sent.used = true;
                // The friend id comes from the local record, not from the reply.
                return sent.friendId;
            }
    }
    return {};
}

void FriendsService::declineIncomingInvite (const juce::String& inviteId)
{
    if (! isPrincipalCurrent())
    {
        currentPrincipal();
        return;
    }
    std::shared_ptr<Acceptance> remembered;
    for (const auto& a : acceptances)
    {
        if (a->invite.inviteId != inviteId)
            continue;
        if (a->declinePending)
            return;
        // The raised attempt makes a pending accept reply stale. Its handler then returns before
        // clearing inFlight, so the flag has to be cleared here or a later accept would be
        // blocked.
        ++a->attempt;
        a->cancelled = true;
        a->declinePending = true;
        a->inFlight = false;
        remembered = a;
    }
    auto reply = [this, inviteId, remembered] (const HttpReply& r)
    {
        if (remembered != nullptr)
            remembered->declinePending = false;
        // After a failure the invite stays listed and its code is kept, so it can still be
        // declined again or accepted.
        if (! r.ok)
        {
            nextInboxDueMs = 0;
            return postReplyFailure (r, declineFailedTitle);
        }
        // Searched again rather than relying on remembered: if there was no acceptance when the
        // decline began, one may have been started since, and it must be closed too.
        for (const auto& a : acceptances)
            if (a->invite.inviteId == inviteId)
            {
                a->settled = true;
                a->invite.pairingCode.clear();
            }
        incomingInvites.erase (std::remove_if (incomingInvites.begin(), incomingInvites.end(),
                                               [&inviteId] (const FriendInvite& i) { return i.inviteId == inviteId; }),
                               incomingInvites.end());
        nextInboxDueMs = 0;
        notifyChanged();
    };
    if (! startJob ("POST", endpointUrl ("invite/answer"),
                    jsonBody ({ { "inviteId", inviteId }, { "answer", "declined" } }), reply))
    {
        // No reply will come to lift the flag, and while it is set both accepting and declining
        // this invite are refused.
        if (remembered != nullptr)
            remembered->declinePending = false;
        if (isSignedIn())
            postReplyFailure ({}, declineFailedTitle);
        else
            postSignedOutNotice (declineFailedTitle);
    }
}

// Closes the acceptances for this friend's invites and makes their outstanding replies stale. The
// entries stay in the list, so a later accept of the same invite finds them settled and stops.
void FriendsService::retireAcceptancesFrom (const juce::String& friendId)
{
    for (const auto& a : acceptances)
        if (a->invite.contact.id == friendId)
        {
            ++a->attempt;
            a->settled = true;
            a->cancelled = true;
            a->invite.pairingCode.clear();
        }
}

} // namespace kestrove::rewrite
