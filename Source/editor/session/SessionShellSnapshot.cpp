/*
 * Compares two snapshots of the window's state and reports which groups of fields changed, so that
 * a caller can refresh only those. Plain fields are compared directly, row lists go through one
 * comparer per row type, and play positions through a tolerant float comparison. It also derives
 * the automatic lane colour, by hashing the display name, and the text for a role. Nothing is kept
 * between calls: each result depends on the arguments alone.
 */
#include "editor/session/SessionShellSnapshot.h"

#include <cmath>
#include <limits>

namespace kestrove::rewrite::shell::shellsnap
{
namespace
{
// The standard 32-bit FNV-1a start value and prime. Changing either one, or the number of colours,
// would move the automatic colours of existing names.
constexpr std::uint32_t kFnv32Basis = 0x811c9dc5u;
constexpr std::uint32_t kFnv32Prime = 0x01000193u;
constexpr std::int32_t kLaneColours = 12;

// quietMs is left out, so rows that differ only there count as equal. It grows while a peer is
// silent and would otherwise report a change again and again.
bool peersEqual (const ShellPeer& a, const ShellPeer& b)
{
    return a.slot == b.slot && a.name == b.name && a.connected == b.connected && a.mixerEnabled == b.mixerEnabled &&
           a.lastSeenMs == b.lastSeenMs && a.reconnectable == b.reconnectable;
}

bool progressEqual (const ShellPeerProgress& a, const ShellPeerProgress& b)
{
    return a.slot == b.slot && a.chunkCount == b.chunkCount && approximatelyEqual (a.playPosition, b.playPosition);
}

// A field added to ShellStream has to be added here too, or its changes go unnoticed.
bool streamsEqual (const ShellStream& a, const ShellStream& b)
{
    return a.slot == b.slot && a.streamId == b.streamId && a.streamType == b.streamType && a.name == b.name &&
           a.accepted == b.accepted && a.hasAudibleChunks == b.hasAudibleChunks && a.monitored == b.monitored;
}

// Rows are compared by position, so the same rows in another order count as different. The size
// check comes first because the loop indexes b with the bounds of a.
template<typename Row, typename Equal>
bool rowsDiffer (const juce::Array<Row>& a, const juce::Array<Row>& b, Equal equal)
{
    if (a.size() != b.size())
        return true;
    for (int i = 0; i < a.size(); ++i)
        if (! equal (a.getReference (i), b.getReference (i)))
            return true;
    return false;
}
} // namespace

std::array<bool, SessionShellDiff::numFlags> SessionShellDiff::flags() const noexcept
{
    // The values are matched by position only. Leaving one out still compiles and fills the end
    // with false, so a new flag needs its place here, in the struct and in numFlags.
    return { displayNameChanged,
             selfColorChanged,
             roleChanged,
             roleLabelChanged,
             hubCaptureMasterChanged,
             sendContributeChanged,
             hubAcceptSpokeCapturesChanged,
             slotCountChanged,
             chunkBeatsChanged,
             peersChanged,
             peerProgressChanged,
             connectedPeersChanged,
             captureGateChanged,
             streamsChanged,
             streamDirectoryChanged,
             freeSeatChanged,
             sessionFullChanged,
             pairingInFlightChanged,
             transportChanged,
             coverageStatusChanged,
             peaksChanged,
             clipEditsChanged,
             previewChanged,
             friendsChanged };
}

bool approximatelyEqual (float a, float b) noexcept
{
    // Equal infinities match, while a NaN matches nothing, not even another NaN.
    if (! (std::isfinite (a) && std::isfinite (b)))
        return a == b;
    const float diff = std::abs (a - b);
    // The first limit covers values at or near zero, where the relative one shrinks to nothing.
    // Around 100 the second allows about 0.000012, slightly more than the step between
    // neighbouring floats there.
    return diff <= std::numeric_limits<float>::min() ||
           diff <= std::numeric_limits<float>::epsilon() * std::max (std::abs (a), std::abs (b));
}

SessionShellDiff diffSnapshots (const SessionShellSnapshot& p, const SessionShellSnapshot& n)
{
    SessionShellDiff d;
    d.displayNameChanged = p.displayName != n.displayName;
    d.selfColorChanged = p.selfColorIndex != n.selfColorIndex;
    d.roleChanged = p.role != n.role;
    d.roleLabelChanged = p.roleLabel != n.roleLabel;
    d.hubCaptureMasterChanged = p.hubCaptureMaster != n.hubCaptureMaster;
    d.sendContributeChanged = p.sendContributeEnabled != n.sendContributeEnabled;
    d.hubAcceptSpokeCapturesChanged = p.hubAcceptSpokeCaptures != n.hubAcceptSpokeCaptures;
    d.slotCountChanged = p.slotCount != n.slotCount;
    // Not "!=" on purpose: a NaN on either side is never equal, so it always counts as a change.
    d.chunkBeatsChanged = ! (p.chunkBeats == n.chunkBeats);
    d.peersChanged = rowsDiffer (p.peers, n.peers, peersEqual);
    d.peerProgressChanged = rowsDiffer (p.peerProgress, n.peerProgress, progressEqual);
    d.connectedPeersChanged = p.connectedPeers != n.connectedPeers;
    d.captureGateChanged = p.captureGateOpen != n.captureGateOpen;
    d.streamsChanged = rowsDiffer (p.streams, n.streams, streamsEqual);
    d.streamDirectoryChanged = p.streamDirectoryRevision != n.streamDirectoryRevision;
    d.freeSeatChanged = p.hasFreeSeat != n.hasFreeSeat;
    d.sessionFullChanged = p.sessionFull != n.sessionFull;
    d.pairingInFlightChanged = p.pairingInFlight != n.pairingInFlight;
    // Three fields share one flag. The tolerance keeps rounding noise in the position from
    // counting as movement.
    d.transportChanged = ! approximatelyEqual (p.hostPlayPosition, n.hostPlayPosition) ||
                         p.hostPlaying != n.hostPlaying || p.capturing != n.capturing;
    d.coverageStatusChanged = p.coverageStatus != n.coverageStatus;
    d.peaksChanged = p.peaksRevision != n.peaksRevision;
    d.clipEditsChanged = p.clipEditsRevision != n.clipEditsRevision;
    d.previewChanged = p.previewActive != n.previewActive;
    d.friendsChanged = p.friendsSignature != n.friendsSignature;
    return d;
}

std::uint32_t fnv1a32 (const juce::String& text) noexcept
{
    std::uint32_t h = kFnv32Basis;
    for (auto p = text.toRawUTF8(); *p != 0; ++p)
    {
        // The cast to unsigned char matters where char is signed: a byte of 0x80 or more would
        // otherwise be sign-extended and flip the upper bits too. The multiplication wraps at 32
        // bits by design.
        h ^= (std::uint32_t) (unsigned char) *p;
        h *= kFnv32Prime;
    }
    return h;
}

std::int32_t selfColourFor (std::int32_t setting, const juce::String& displayName) noexcept
{
    if (setting >= 0)
        return setting;
    if (displayName.isEmpty())
        return 1;
    // The remainder is taken while the hash is unsigned. "a" hashes to 3826002220, which gives
    // colour 4; as a signed number it would be negative, and so could the remainder be.
    return (std::int32_t) (fnv1a32 (displayName) % (std::uint32_t) kLaneColours);
}

juce::String roleLabelFor (std::int32_t role)
{
    if (role == 1)
        return "Contribute";
    if (role == 2)
        return "Playback";
    return "Hub";
}
} // namespace kestrove::rewrite::shell::shellsnap
