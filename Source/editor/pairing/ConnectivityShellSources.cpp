/*
 * Answers the window's questions about peers, invites, streams and cloud sync by asking the
 * processor's live services at the moment of the call; nothing is cached, so two calls in a row
 * may differ. Methods that take a slot check its range first and give a neutral value (false, 0,
 * 0.0 or an empty string) for a bad one, so callers need no check of their own. Figures are
 * narrowed to the shell's types on the way out, clamped where a plain cast could change their
 * meaning.
 */
#include "editor/pairing/ConnectivityShellSources.h"

#include "connectivity/ConnectivityService.h"
#include "plugin/PluginProcessor.h"

#include <cmath>
#include <limits>

namespace kestrove::rewrite::shell::shellsnap
{
namespace
{
// Slots count from 1, so 0 is no peer. The check has to come before the cast to unsigned: -1 would
// turn into 4294967295.
bool isPeerSlot (int slot)
{
    return slot >= 1 && slot <= ConnectivityService::slotCount;
}
} // namespace

// Keeps only a reference, so the processor must outlive this object.
ConnectivityShellSources::ConnectivityShellSources (PluginProcessor& p) : processor (p) {}

bool ConnectivityShellSources::isPeerLinkConnected (int slot)
{
    return isPeerSlot (slot) && processor.getConnectivity().isLinkOpen ((unsigned) slot);
}

std::int64_t ConnectivityShellSources::lastSeenMs (int slot)
{
    return isPeerSlot (slot) ? processor.getConnectivity().getLastSeenMs ((unsigned) slot) : 0;
}

int ConnectivityShellSources::laneState (int slot)
{
    return isPeerSlot (slot) ? processor.getConnectivity().getLaneState ((unsigned) slot) : 0;
}

std::int32_t ConnectivityShellSources::peerChunkCount (int slot)
{
    if (! isPeerSlot (slot))
        return 0;
    const auto count = processor.getConnectivity().getPeerFigures ((unsigned) slot).storeChunks.load();
    // Clamped before narrowing: a count of 3000000000 comes out as 2147483647 rather than a
    // negative number, and a count below zero comes out as 0.
    return (std::int32_t) juce::jlimit<std::int64_t> (0, std::numeric_limits<std::int32_t>::max(), count);
}

double ConnectivityShellSources::peerPlayPosition (int slot)
{
    return isPeerSlot (slot) ? (double) processor.getConnectivity().getPeerFigures ((unsigned) slot).playPosition.load()
                             : 0.0;
}

bool ConnectivityShellSources::isPairingInFlight (int slot)
{
    if (! isPeerSlot (slot))
        return false;
    auto& connectivity = processor.getConnectivity();
    const auto s = (unsigned) slot;
    // A link with a pairing deadline is not enough: once the slot is engaged, or when its lane is
    // a kept one, the attempt no longer counts as in flight.
    return connectivity.hasLink (s) && connectivity.getPairingDeadline (s) > 0 && ! connectivity.isSlotEngaged (s) &&
           ! connectivity.isLaneKept (s);
}

bool ConnectivityShellSources::hasFreeSeat()
{
    return processor.getConnectivity().hasFreeSeat();
}

double ConnectivityShellSources::peerTransportBpm (int slot)
{
    // The tempo a peer announced is its current one only while the link that carried it is up.
    if (! isPeerLinkConnected (slot))
        return 0.0;
    // The range check sits inside isPeerLinkConnected, which is false for a bad slot, so this cast
    // sees only 1 to slotCount.
    return (double) processor.getConnectivity().getPeerFigures ((unsigned) slot).tempo.load();
}

juce::String ConnectivityShellSources::peerVersion (int slot)
{
    return isPeerSlot (slot) ? processor.getConnectivity().getPeerVersion ((unsigned) slot) : juce::String();
}

bool ConnectivityShellSources::isPeerHelloOverdue (int slot)
{
    return isPeerSlot (slot) && processor.getConnectivity().isHelloOverdue ((unsigned) slot);
}

std::int64_t ConnectivityShellSources::linkQuietMs (int slot)
{
    return isPeerSlot (slot) ? processor.getConnectivity().getLinkQuietMs ((unsigned) slot) : 0;
}

double ConnectivityShellSources::peerRoundTripMs (int slot)
{
    if (! isPeerSlot (slot))
        return 0.0;
    const auto& figures = processor.getConnectivity().getPeerFigures ((unsigned) slot);
    // Until a round trip has been measured the smoothed figure is ignored. NaN, infinity and
    // negative values also end as 0.0, so 0.0 means there is no figure to show.
    const double rtt = figures.rttMeasured.load() ? figures.smoothedRttMs.load() : 0.0;
    return std::isfinite (rtt) && rtt > 0.0 ? rtt : 0.0;
}

juce::String ConnectivityShellSources::liveSessionCode()
{
    // A withdrawn, consumed or expired invite keeps its code in the service; only a live one is shown.
    auto& connectivity = processor.getConnectivity();
    return connectivity.hasLiveParkedInvite() ? connectivity.getInviteCode() : juce::String();
}

juce::String ConnectivityShellSources::joinedSessionCode()
{
    return processor.getConnectivity().getJoinedSessionCode();
}

std::int64_t ConnectivityShellSources::inviteRemainingMs()
{
    // A negative result is passed on as it is; PluginEditor::showInviteCode reads it as no
    // deadline known, which differs from 0 left.
    return processor.getConnectivity().inviteRemainingMs();
}

juce::String ConnectivityShellSources::brokerOrigin()
{
    return processor.getConnectivity().getBrokerBase();
}

std::vector<engine::DiscoveredPeer> ConnectivityShellSources::lanPeers()
{
    return processor.getConnectivity().getLanPeers();
}

bool ConnectivityShellSources::hubAcceptsSpokeCaptures()
{
    return processor.isHubAcceptingSpokeCaptures();
}

bool ConnectivityShellSources::isSpokeStreamRefused (std::uint16_t streamId)
{
    auto& link = processor.getHubLink();
    // The refused set is shared, so the lookup must finish while blockedMutex is held.
    const std::lock_guard<std::mutex> lock (link.blockedMutex);
    return link.blockedStreams.count (streamId) > 0;
}

std::vector<DirectoryRow> ConnectivityShellSources::streamDirectory()
{
    std::vector<DirectoryRow> rows;
    for (const auto& row : processor.getHubLink().directory.snapshot())
        rows.push_back ({ (std::int32_t) row.peer, row.streamId, (std::int32_t) row.streamType, row.name });
    return rows;
}

std::uint64_t ConnectivityShellSources::streamDirectoryRevision()
{
    // Read apart from the snapshot in streamDirectory, so the directory can change between the two
    // calls.
    return processor.getHubLink().directory.revision.load();
}

CloudSyncStatus ConnectivityShellSources::cloudSyncStatus()
{
    const auto status = processor.getCloudSyncWorker().getStatus();
    CloudSyncStatus out;
    out.state = (std::int32_t) status.status;
    // The count is unsigned at the source: 0xffffffff would become -1 in a plain cast, and is held
    // at 2147483647 instead.
    out.pendingChunks = (std::int32_t) juce::jmin<std::uint32_t> (status.pendingCount, 0x7fffffffu);
    out.retryAtMs = status.retryAtMs;
    out.errorCode = status.lastErrorCode;
    out.selectionIssueCode = status.selectionIssue;
    out.selectionIssueText = engine::cloudSelectionIssueText (status.selectionIssue);
    return out;
}
} // namespace kestrove::rewrite::shell::shellsnap
