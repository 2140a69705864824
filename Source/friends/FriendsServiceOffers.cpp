// Friend requests (offers shared by hand or over the session), redeeming them, roster edits and the user
// notices of the friends service. Message thread.

#include "friends/FriendsService.h"

#include "engine/foundation/DiagnosticsLog.h"
#include "engine/foundation/FileHelpers.h"
#include "engine/wire/WireProtocol.h"

#include <juce_events/juce_events.h>
#include <juce_gui_basics/juce_gui_basics.h>

namespace kestrove::rewrite
{

namespace
{
// Used just for the wording of the copied-code notice. No timer in this code enforces it, so
// changing it alone changes what the user reads and not how long a code lives.
constexpr int offerMinutes = 10;
constexpr const char* rosterFullTitle = "Friends list is full";
constexpr const char* connectionHint = "Check your connection and try again.";
constexpr const char* sendFailedTitle = "Couldn't send the friend request";
constexpr const char* addFailedTitle = "Couldn't add friend";

juce::String rosterFullMessage()
{
    // Built from the constant, so the text follows the limit when maxRosterEntries changes.
    return "You have reached the " + juce::String (FriendsService::maxRosterEntries) +
           "-friend limit. Remove someone first.";
}

juce::String nicknameRule()
{
    return "Use up to " + juce::String (FriendsService::maxNicknameChars) +
           " letters, numbers, spaces, apostrophes, dots, dashes or underscores.";
}

/** The offer code of an offer reply (1..128 characters), else empty. */
juce::String offerTokenOf (const FriendsService::HttpReply& reply)
{
    // Size and nesting are checked before the parser runs, so an oversized or deeply nested body
    // is turned away without being parsed. The size is counted in UTF-8 bytes, not in characters.
    if (! reply.ok || (int) reply.body.getNumBytesAsUTF8() > FriendsService::maxReplyBytes ||
        ! engine::jsonDepthWithin (reply.body, FriendsService::maxJsonDepth))
        return {};
    juce::var parsed;
    if (juce::JSON::parse (reply.body, parsed).failed() || ! parsed.isObject())
        return {};
    return engine::friends::readShortText (parsed["offerToken"]);
}

// Matches control codes, zero-width characters, the marks that steer bidirectional text and the
// byte order mark. They can't be seen, so cleanNickname drops them silently instead of rejecting
// the name. A tab is dropped as well and doesn't become a space: "a", tab, "b" gives "ab".
bool isDroppedFromNickname (juce::juce_wchar c)
{
    return c < 32 || (c >= 127 && c <= 159) || c == 0x061c || (c >= 0x200b && c <= 0x200f) ||
           (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069) || c == 0xfeff;
}

// Asked only about characters below 128, since cleanNickname lets higher ones through. The set has
// to agree with the sentence in nicknameRule, which is what the user sees after a refusal.
bool isAllowedAscii (juce::juce_wchar c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '\'' ||
           c == '.' || c == '-' || c == '_';
}
} // namespace

//==============================================================================================================
// Notices.

void FriendsService::postNotice (const juce::String& title, const juce::String& message)
{
    if (onNotice)
    {
        // A copy is called, so the hook may replace or clear onNotice while it runs without
        // destroying the function being executed.
        auto hook = onNotice;
        hook (title, message);
    }
}

void FriendsService::postSignedOutNotice (const juce::String& title)
{
    postNotice (title, "You're signed out. Friends live on your account - open Settings and sign in.");
}

void FriendsService::postReplyFailure (const HttpReply& reply, const juce::String& title)
{
    // Tested before the status because a revoked token arrives as a 401 too, and would otherwise
    // get the Settings wording below. This path also skips the log line.
    if (reply.errorCode == "token_revoked")
    {
        postNotice (title, "Sign in again to see your friends.");
        return;
    }
    // The status picks the text: 429, 401 or 403, 404, then anything from 500 up. A status outside
    // these, such as 400, ends with the connection hint.
    juce::String message;
    if (reply.status == 429)
        message = "Too many requests just now. Wait a moment and try again.";
    else if (reply.status == 401 || reply.status == 403)
        message = "Your sign-in is no longer valid. Open Settings and sign in again.";
    else if (reply.status == 404)
        message = "Your friends list has moved on. Reopen the panel and try again.";
    else if (reply.status >= 500)
        message = "The friends service is having trouble. Try again shortly.";
    else
        message = connectionHint;
    // The log gets the title, status and error code but not the reply body.
    engine::logToDiagnostics ("FRIENDS: " + title + " (status " + juce::String (reply.status) +
                              (reply.errorCode.isNotEmpty() ? ", " + reply.errorCode : juce::String()) + ")");
    postNotice (title, message);
}

void FriendsService::noteCredentialRevoked()
{
    // Set on each call, while the notice goes out once. finishRequest clears both flags on the
    // next successful reply, which lets a later revocation be announced again.
    signInRequired = true;
    if (revocationAnnounced)
        return;
    revocationAnnounced = true;
    engine::logToDiagnostics ("FRIENDS: credential revoked (account session epoch moved on) - sign-in required");
    postNotice ("You were signed out", "Sign in again to see your friends.");
}

// Returns false for a slot outside 1 to 5 or when the host offers no send hook. Slot 0 therefore
// fails here without reaching the host, matching redeemOffer, where 0 stands for no session slot.
bool FriendsService::sendToSlot (unsigned slot, const juce::MemoryBlock& message)
{
    return slot >= 1 && slot <= 5 && host.sendToPeer && host.sendToPeer (slot, message);
}

//==============================================================================================================
// Offers.

void FriendsService::mintOfferForSharing()
{
    if (! isSignedIn())
    {
        postNotice ("Sign in to add friends", "Friends are kept on your account. Open Settings and sign in first.");
        return;
    }
    startJob ("POST", endpointUrl ("offer"), "{}",
              [this] (const HttpReply& reply)
              {
                  // Checked before the token, because a full roster brings no usable token and
                  // would otherwise be reported as a connection problem.
                  if (reply.errorCode == "roster_full")
                  {
                      postNotice (rosterFullTitle, rosterFullMessage());
                      return;
                  }
                  const auto token = offerTokenOf (reply);
                  if (token.isEmpty())
                  {
                      postNotice ("Couldn't create an invite code", connectionHint);
                      return;
                  }
                  juce::SystemClipboard::copyTextToClipboard (token);
                  postNotice ("Invite code copied",
                              "Send it to your friend any way you like. It works once and expires in about " +
                                  juce::String (offerMinutes) + " minutes.");
              });
}

// Gets an offer token from the service first and then passes it to the peer over the session.
// Success here means the message was sent, not that it was accepted; acceptance is picked up
// through noteFriendRefreshFrom and bindNewFriendToSlot.
void FriendsService::addFriendOverSession (unsigned slot, const juce::String& peerName)
{
    if (! isSignedIn())
    {
        postNotice ("Sign in to add friends", "Friends are kept on your account. Open Settings and sign in first.");
        return;
    }
    // The fallback text is for notices only. The name as given is captured separately, since the
    // fallback could not be compared sensibly with the host's peer name.
    const auto shownName = peerName.isNotEmpty() ? peerName : juce::String ("your collaborator");
    startJob ("POST", endpointUrl ("offer"), "{}",
              [this, slot, shownName, peerNameAtRequest = peerName] (const HttpReply& reply)
              {
                  if (reply.errorCode == "roster_full")
                  {
                      postNotice (rosterFullTitle, rosterFullMessage());
                      return;
                  }
                  const auto token = offerTokenOf (reply);
                  if (token.isEmpty())
                  {
                      postNotice (sendFailedTitle, connectionHint);
                      return;
                  }
                  // The slot may have changed hands while the request was running, and the token
                  // must not go to a different person. With no name known at the start there is
                  // nothing to compare, so the check is skipped.
                  if (peerNameAtRequest.isNotEmpty() && host.peerName && host.peerName (slot) != peerNameAtRequest)
                  {
                      postNotice (sendFailedTitle, "Someone else is in that spot now. The request wasn't sent.");
                      return;
                  }
                  const auto ownName = host.ownDisplayName ? host.ownDisplayName() : juce::String();
                  // The friend ids are recorded before the message leaves, so bindNewFriendToSlot
                  // can later tell who was added since.
                  SentOffer offer;
                  offer.slot = slot;
                  for (const auto& f : snapshot().friends)
                      offer.friendIdsBefore.add (f.id);
                  if (sendToSlot (slot, engine::WireProtocol::encodeFriendOffer (token, ownName)))
                  {
                      // Keeps one pending offer per slot. An older one would carry an outdated id
                      // list, and a refresh from the slot would mark both. The old offer stays in
                      // place if sending fails.
                      sentOffers.erase (std::remove_if (sentOffers.begin(), sentOffers.end(),
                                                        [slot] (const SentOffer& o) { return o.slot == slot; }),
                                        sentOffers.end());
                      sentOffers.push_back (std::move (offer));
                      postNotice ("Friend request sent",
                                  shownName +
                                      " will see it in their session. If they accept, they'll appear in Friends.");
                  }
                  else
                      postNotice (sendFailedTitle, "That collaborator is no longer connected.");
              });
}

// Trades a received token for a friend entry. A nonzero slot says which session peer it came from
// and allows that peer to be bound to the new friend; with slot 0 only the roster and the
// added-friend hook are involved.
void FriendsService::redeemOffer (const juce::String& offerToken, const juce::String& senderName, unsigned slot)
{
    // A badly shaped token is refused here, before any request is made.
    if (! engine::friends::isTokenShaped (offerToken, minOfferChars, maxOfferChars))
    {
        postNotice (addFailedTitle, "That friend request isn't valid. Ask them to send it again.");
        return;
    }
    const bool started = startJob (
        "POST", endpointUrl ("redeem"), jsonBody ({ { "token", offerToken } }),
        [this, senderName, slot] (const HttpReply& reply)
        {
            engine::friends::Friend added;
            bool readable = false;
            if (reply.ok && (int) reply.body.getNumBytesAsUTF8() <= maxReplyBytes &&
                engine::jsonDepthWithin (reply.body, maxJsonDepth))
            {
                juce::var parsed;
                readable = juce::JSON::parse (reply.body, parsed).wasOk() && parsed.isObject() &&
                           engine::friends::parseFriend (parsed["friend"], added);
            }
            // Covers refused requests as well as successful ones whose body is too large, isn't
            // JSON or holds no valid friend. The latter usually have no error code and end in
            // postReplyFailure.
            if (! readable)
            {
                if (reply.errorCode == "offer_invalid")
                    postNotice ("That friend request expired", "Ask them to send it again from the session.");
                else if (reply.errorCode == "self_friend")
                    postNotice ("That's you", "You can't add your own account as a friend.");
                else if (reply.errorCode == "blocked")
                    postNotice (addFailedTitle, "One of you has blocked the other.");
                else if (reply.errorCode == "roster_full")
                    postNotice (rosterFullTitle, rosterFullMessage());
                else
                    postReplyFailure (reply, addFailedTitle);
                return;
            }
            // The principal is held across refreshRoster and compared afterwards, so a change of
            // account during that call stops the slot binding and the added-friend hook.
            const auto requestPrincipal = principal;
            nextInboxDueMs = 0;
            refreshRoster();
            if (! up (requestPrincipal) || requestPrincipal != principal)
                return;
            // When a sender name is known it must still be the name in that slot; if the host
            // can't tell, nothing is bound. An empty sender name is accepted on the slot alone.
            if (slot != 0 && (senderName.isEmpty() || (host.peerName && senderName == host.peerName (slot))))
            {
                // The token came over this slot only, and the server said whose it was: that is the peer's account.
                if (host.bindPeerAccount)
                    host.bindPeerAccount (slot, added.id);
                sendToSlot (slot, engine::WireProtocol::encodeEmpty (engine::WireProtocol::MessageType::friendRefresh));
            }
            if (onFriendAdded)
            {
                // Copied before the call for the same reason as in postNotice. A friend without a
                // display name is announced under the name the offer came with.
                auto hook = onFriendAdded;
                hook (added.displayName.isNotEmpty() ? added.displayName : senderName);
            }
        });
    if (! started)
        postSignedOutNotice (addFailedTitle);
}

void FriendsService::noteFriendRefreshFrom (unsigned slot)
{
    // Marked before the refresh is requested, so the flag is already set when the new roster
    // arrives. Flags set earlier for other slots are kept.
    for (auto& offer : sentOffers)
        offer.refreshed = offer.refreshed || offer.slot == slot;
    refreshRoster();
}

// Compares the roster with the ids stored when the offer was sent, so snapshot() must already hold
// the refreshed list. Each call handles one refreshed offer, the first in the list.
void FriendsService::bindNewFriendToSlot()
{
    const auto it = std::find_if (sentOffers.begin(), sentOffers.end(), [] (const SentOffer& o) { return o.refreshed; });
    if (it == sentOffers.end())
        return;
    // Copied out before the erase, which invalidates the iterator. The offer is used up even if no
    // binding follows, so there is one attempt per offer.
    const auto offer = *it;
    sentOffers.erase (it);
    // With a and b stored and a, b, c now present, c is bound to the slot. If d had appeared as
    // well, two ids are gained and neither is bound.
    juce::StringArray gained;
    for (const auto& f : snapshot().friends)
        if (! offer.friendIdsBefore.contains (f.id))
            gained.add (f.id);
    // Only an unambiguous gain names the peer: a friend added elsewhere at the same time leaves the lane as it is.
    if (gained.size() == 1 && host.bindPeerAccount)
        host.bindPeerAccount (offer.slot, gained[0]);
}

//==============================================================================================================
// Roster edits.

void FriendsService::removeFriend (const juce::String& friendId)
{
    // Runs before the request and whatever its outcome, so it applies even when signed out or when
    // the service refuses the removal.
    retireAcceptancesFrom (friendId);
    if (! startJob ("POST", endpointUrl ("remove"), jsonBody ({ { "id", friendId } }),
                    [this] (const HttpReply& reply)
                    {
                        // The local roster isn't edited by hand; after a success it is fetched
                        // again, so the service remains the source of the list.
                        if (! reply.ok)
                            return postReplyFailure (reply, "Couldn't remove that friend");
                        nextInboxDueMs = 0;
                        refreshRoster();
                    }))
        postSignedOutNotice ("Couldn't remove that friend");
}

void FriendsService::blockFriend (const juce::String& friendId)
{
    retireAcceptancesFrom (friendId);
    if (! startJob ("POST", endpointUrl ("block"), jsonBody ({ { "id", friendId } }),
                    [this] (const HttpReply& reply)
                    {
                        if (! reply.ok)
                            return postReplyFailure (reply, "Couldn't block that account");
                        nextInboxDueMs = 0;
                        refreshRoster();
                    }))
        postSignedOutNotice ("Couldn't block that account");
}

// Has no retireAcceptancesFrom step, unlike removing and blocking.
void FriendsService::unblockFriend (const juce::String& friendId)
{
    if (! startJob ("POST", endpointUrl ("unblock"), jsonBody ({ { "id", friendId } }),
                    [this] (const HttpReply& reply)
                    {
                        if (! reply.ok)
                            return postReplyFailure (reply, "Couldn't unblock that account");
                        nextInboxDueMs = 0;
                        refreshRoster();
                    }))
        postSignedOutNotice ("Couldn't unblock that account");
}

// Writes the tidied name to cleaned and returns whether it may be used; on false, cleaned still
// holds the rejected text. "  Ann   B. " becomes "Ann B.". Text that cleans down to nothing
// returns true with an empty result.
bool FriendsService::cleanNickname (const juce::String& text, juce::String& cleaned)
{
    cleaned.clear();
    juce::juce_wchar previous = 0;
    for (auto p = text.getCharPointer(); ! p.isEmpty(); ++p)
    {
        const auto c = *p;
        if (isDroppedFromNickname (c))
            continue;
        if (c == ' ')
        {
            // Skips leading spaces and all but the first of a run. Dropped characters don't update
            // previous, so two spaces with an invisible character between them still collapse into
            // one.
            if (cleaned.isEmpty() || previous == ' ')
                continue;
        }
        cleaned += juce::String::charToString (c);
        previous = c;
    }
    // Runs are already collapsed, so at most one space can be left at the end.
    if (cleaned.endsWithChar (' '))
        cleaned = cleaned.dropLastCharacters (1);
    // Measured after cleaning, so padding and invisible characters don't count towards the limit.
    if (cleaned.length() > maxNicknameChars)
        return false;
    for (auto p = cleaned.getCharPointer(); ! p.isEmpty(); ++p)
        if (*p < 128 && ! isAllowedAscii (*p))
            return false;
    return true;
}

void FriendsService::setFriendNickname (const juce::String& friendId, const juce::String& nickname)
{
    juce::String cleaned;
    if (! cleanNickname (nickname, cleaned))
    {
        postNotice ("Couldn't save that nickname", nicknameRule());
        return;
    }
    // The cleaned text is sent, not what was typed. An empty result passes the check and goes out
    // as an empty nickname.
    if (! startJob ("POST", endpointUrl ("nick"), jsonBody ({ { "id", friendId }, { "nickname", cleaned } }),
                    [this] (const HttpReply& reply)
                    {
                        if (reply.ok)
                            return refreshRoster();
                        // The service can refuse a name that passed the local check, and the user
                        // then gets the same rule text.
                        if (reply.errorCode == "malformed_request")
                            return postNotice ("Couldn't save that nickname", nicknameRule());
                        postReplyFailure (reply, "Couldn't save that nickname");
                    }))
        postSignedOutNotice ("Couldn't save that nickname");
}

} // namespace kestrove::rewrite
