/*
 * Answers the window's questions about peers by asking the connectivity service afresh on each
 * call, with nothing cached. Questions about one slot pass isPeerSlot first, and a slot out of
 * range reads as unlinked: false, 0 or an empty string. The service is held by reference and must
 * outlive this object.
 */
#include "editor/ConnectivityShellSources.h"

#include "connectivity/ConnectivityService.h"

namespace kestrove::rewrite::shell::shellsnap
{
namespace
{
bool isPeerSlot (int slot)
{
    // Peer slots count from 1. The check has to come before the casts to unsigned, where -1 would
    // turn into a huge slot number.
    return slot >= 1 && slot <= ConnectivityService::slotCount;
}
} // namespace

ConnectivityShellSources::ConnectivityShellSources (ConnectivityService& service, std::function<bool()> hubAcceptFlag)
    : connectivity (service), acceptFlag (std::move (hubAcceptFlag))
{
}

bool ConnectivityShellSources::isPeerLinkConnected (int slot)
{
    return isPeerSlot (slot) && connectivity.isLinkOpen ((unsigned) slot);
}

std::int64_t ConnectivityShellSources::lastSeenMs (int slot)
{
    return isPeerSlot (slot) ? connectivity.getLastSeenMs ((unsigned) slot) : 0;
}

int ConnectivityShellSources::laneState (int slot)
{
    return isPeerSlot (slot) ? connectivity.getLaneState ((unsigned) slot) : 0;
}

bool ConnectivityShellSources::isPairingInFlight (int slot)
{
    if (! isPeerSlot (slot))
        return false;
    const auto s = (unsigned) slot;
    // An attempt counts only while a link exists with a deadline set and the slot is neither
    // engaged nor holding a kept lane.
    return connectivity.hasLink (s) && connectivity.getPairingDeadline (s) > 0 && ! connectivity.isSlotEngaged (s) &&
           ! connectivity.isLaneKept (s);
}

bool ConnectivityShellSources::hasFreeSeat()
{
    return connectivity.hasFreeSeat();
}

juce::String ConnectivityShellSources::peerVersion (int slot)
{
    return isPeerSlot (slot) ? connectivity.getPeerVersion ((unsigned) slot) : juce::String();
}

bool ConnectivityShellSources::isPeerHelloOverdue (int slot)
{
    return isPeerSlot (slot) && connectivity.isHelloOverdue ((unsigned) slot);
}

juce::String ConnectivityShellSources::liveSessionCode()
{
    // A withdrawn, consumed or expired invite keeps its code in the service; only a live one is shown.
    return connectivity.hasLiveParkedInvite() ? connectivity.getInviteCode() : juce::String();
}
} // namespace kestrove::rewrite::shell::shellsnap
