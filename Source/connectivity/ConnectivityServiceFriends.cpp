// What the friends service reads and asks of the pairing layer: the live code a friend invite carries, its
// painting on the invite surface, sending one message to one peer and the identity a lane was admitted with.

#include "connectivity/ConnectivityService.h"

#include "connectivity/PeerLink.h"
#include "engine/foundation/DiagnosticsLog.h"

namespace kestrove::rewrite
{

ConnectivityService::FriendInviteCode ConnectivityService::getFriendInviteCode() const
{
    FriendInviteCode live;
    live.code = inviteCode;
    live.expiresAtMs = inviteExpiresAtMs;
    live.usable = inviteCode.isNotEmpty() && ! inviteConsumed && ! inviteWithdrawn && inviteRemainingMs() != 0;
    live.surfaced = inviteCodeSurfaced;
    return live;
}

void ConnectivityService::noteParkedInviteCodePainted()
{
    if (inviteCode.isEmpty() || inviteCodeSurfaced)
        return;
    inviteCodeSurfaced = true;
    if (! friendInviteArmed)
        return;
    friendInviteArmed = false;
    friendInviteName.clear();
    friendInviteIdentities.clear();
    engine::logToDiagnostics ("FRIENDS: parked code was painted on the invite surface after a friend invite latched "
                              "it - auto-admit disarmed; its answer now holds for the D75 approval toast");
}

bool ConnectivityService::sendToPeer (unsigned slot, const juce::MemoryBlock& message)
{
    if (! isSlot (slot) || shuttingDown.load())
        return false;
    const std::lock_guard<std::mutex> lock (transportsMutex);
    auto& link = transports[indexOf (slot)];
    if (link == nullptr)
        return false;
    link->send (message);
    return true;
}

juce::String ConnectivityService::getAdmittedIdentity (unsigned slot)
{
    return isSlot (slot) ? admittedIdentityOf (slot) : juce::String();
}

void ConnectivityService::bindFriendIdentity (unsigned slot, const juce::String& identity)
{
    if (! isSlot (slot) || identity.isEmpty() || ! isPeerConnected (slot) || admittedIdentityOf (slot).isNotEmpty())
        return;
    setAdmittedIdentity (slot, identity);
    engine::logToDiagnostics (tag() + "slot " + juce::String (slot) +
                              " is a friend's lane now: a friend request over it named the peer's account");
}

} // namespace kestrove::rewrite
