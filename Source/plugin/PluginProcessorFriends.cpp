// The processor's side of the friends service: what the service may ask of the pairing layer, its start-up with
// the cloud origin and the account's credential, the friends timer, and a peer's name through the roster.

#include "plugin/PluginProcessor.h"

#include "engine/foundation/SettingsFile.h"

namespace kestrove::rewrite
{

namespace
{
/** The admit route whose duplicate test may offer the person a second lane. */
constexpr int friendInviteAdmitRoute = 6;
} // namespace

// Each callback captures this processor, so it must outlive every call that the friends service or
// the peer session hooks make through them.
void PluginProcessor::installFriendsHooks()
{
    FriendsService::Host host;
    host.setAccountDisplayName = [this] (const juce::String& name) { setAccountDisplayName (name); };
    host.ownDisplayName = [this] { return getDisplayName(); };
    host.peerName = [this] (unsigned slot) { return connectivity.getPeerName (slot); };
    host.sendToPeer = [this] (unsigned slot, const juce::MemoryBlock& message)
    { return connectivity.sendToPeer (slot, message); };
    host.parkedCode = [this]
    {
        // One reading supplies all four fields, so the code, its expiry and its flags belong
        // together; separate calls could mix two different codes.
        const auto live = connectivity.getFriendInviteCode();
        FriendsService::ParkedCode parked;
        parked.code = live.code;
        parked.expiresAtMs = live.expiresAtMs;
        parked.usable = live.usable;
        parked.surfaced = live.surfaced;
        return parked;
    };
    host.publishShareCode = [this] { return connectivity.brokerHostPublish (0); };
    host.hasBrokerOrigin = [this] { return connectivity.getBrokerBase().isNotEmpty(); };
    host.armAutoAdmit = [this] (const juce::String& name, const juce::StringArray& ids)
    { connectivity.armFriendInvite (name, ids); };
    host.findLiveLane = [this] (const juce::String& friendId, const juce::String& name, bool allowSecondLane)
    {
        // The route is fixed here, so the caller decides only through allowSecondLane; the
        // lookup's notify flag comes back as offerSecondLane.
        const auto live = connectivity.findLiveLaneFor (friendInviteAdmitRoute, 0, friendId, name, allowSecondLane);
        FriendsService::LiveLane lane;
        lane.slot = live.slot;
        lane.offerSecondLane = live.notify;
        lane.name = live.name;
        return lane;
    };
    host.setFriendJoin = [this] (const juce::String& code, const juce::String& friendId, const juce::String& proof)
    { connectivity.setFriendJoin (code, friendId, proof); };
    host.brokerJoinWithCode = [this] (const juce::String& code) { connectivity.brokerJoinWithCode (code, 0); };
    host.bindPeerAccount = [this] (unsigned slot, const juce::String& accountId)
    { connectivity.bindFriendIdentity (slot, accountId); };
    // The host is moved away here, so every callback has to be set before this line.
    friends.setHost (std::move (host));

    // A peer whose friend request this account accepted asks for a fresh roster (message thread).
    connectivity.peerSessionHooks.refreshFriendsRoster = [this] (std::uint32_t slot)
    { friends.noteFriendRefreshFrom (slot); };
    // The answer arrives through done rather than as a return value, so the caller must not expect
    // a result when this call returns.
    connectivity.peerSessionHooks.verifyFriendJoin =
        [this] (const juce::String& code, const juce::String& proof, std::function<void (const juce::String&)> done)
    { friends.verifyFriendJoin (code, proof, std::move (done)); };
}

void PluginProcessor::startFriends()
{
    // Read once, so the service and the timer decision below use the same origin. The credential
    // and identity go in as callbacks instead, which read the current account whenever they are
    // called.
    const auto origin = accountCredentials.cloudOrigin();
    friends.configure (
        origin, [this] { return accountCredentials.bearerCredential(); },
        [this] { return accountCredentials.accountIdentity(); });
    friends.setRosterCacheFile (engine::settingsFile().getFile().getSiblingFile (FriendsService::rosterCacheFileName));
    // With an empty origin the service is still configured and has its cache file, but no periodic
    // inbox poll is started here.
    if (origin.isNotEmpty())
        friendsTimer.startTimer (FriendsTimer::periodMs);
}

void PluginProcessor::FriendsTimer::timerCallback()
{
    const auto now = juce::Time::getCurrentTime();
    owner.friends.startInboxPoll (now.toMilliseconds());
}

// Falls back step by step, with laneName as the last resort. For a friend whose record says "Mia
// K", a peer announcing "Mia" is shown as "Mia", and one announcing nothing as "Mia K".
juce::String PluginProcessor::friendNameForPeer (std::uint32_t slot, const juce::String& laneName)
{
    const auto identity = connectivity.getAdmittedIdentity (slot);
    // Without an admitted identity there is nothing to look up, so a peer is not matched to a
    // friend by its name alone.
    if (identity.isEmpty())
        return laneName;
    engine::friends::Friend record;
    if (! friends.findFriend (identity, record))
        return laneName;
    const auto helloName = connectivity.getPeerName (slot);
    if (record.displayName.isNotEmpty())
        return helloName.isNotEmpty() ? helloName : record.displayName;
    // Reached only when the record's displayName is empty, so the nickname, the disambiguator and
    // the peer's own name are what is left to build from.
    const auto resolved =
        engine::friends::resolveDisplayName (record.nickname, record.displayName, record.disambiguator, helloName);
    // A placeholder would say less than the lane's own name, so laneName wins over it.
    return resolved.usedPlaceholder ? laneName : resolved.text;
}

} // namespace kestrove::rewrite
