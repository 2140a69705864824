/*
 * Puts a PairPopover under test control and turns what it does into short strings a test can
 * compare. A test builds a PairRig, feeds it data from the lanPeer and peerRow builders, calls the
 * buttons' onClick handlers directly, then reads take for the callbacks raised and visibleControls
 * for what is on show. The clock and the builders' default times all derive from kPairNow, so ages
 * come out the same on each run.
 */
#pragma once

#include "shell/RegionTestSupport.h"
#include "shell/pairing/PairPopover.h"

#include <map>
#include <vector>

namespace kestrove::rewrite::testing
{
constexpr juce::int64 kPairNow = 1800000000000;

// A popover with every callback recorded as one line ("close", "join:code", "lan:name@address:port" ...), a
// fixed wall clock and delayed calls kept for the test to run.
struct PairRig
{
    shell::PairPopover pop;
    // Lines pile up in call order until take empties them, so an expectation covers only what
    // happened since the previous take.
    juce::StringArray raised;
    // Entry i here belongs to entry i of delays. Nothing runs these by itself; a test calls one to
    // stand for its delay having passed.
    std::vector<std::function<void()>> delayed;
    std::vector<int> delays;

    // The callbacks capture this, so a rig must stay where it was built: a copy or move would
    // leave them writing into the old object. They are set before the size and tokens, so anything
    // those calls trigger already meets the fixed clock. Passing withTokens as false leaves the
    // popover without a theme, which the paint tests use.
    explicit PairRig (int w = 1000, int h = 700, bool withTokens = true)
    {
        pop.wallClock = [] { return kPairNow; };
        pop.delayedCall = [this] (int ms, std::function<void()> call)
        {
            delays.push_back (ms);
            delayed.push_back (std::move (call));
        };
        pop.onClose = [this] { raised.add ("close"); };
        pop.onCancel = [this] { raised.add ("cancel"); };
        pop.onCancelJoin = [this] { raised.add ("cancelJoin"); };
        pop.onEndSession = [this] { raised.add ("end"); };
        pop.onNewCode = [this] { raised.add ("newCode"); };
        pop.onCreateLink = [this] { raised.add ("createLink"); };
        pop.onPauseSyncChanged = [this] (bool on) { raised.add ("pause:" + juce::String ((int) on)); };
        pop.onInviteLifetimeChosen = [this] (int s) { raised.add ("lifetime:" + juce::String (s)); };
        pop.onReconnectPeer = [this] (int slot) { raised.add ("reconnect:" + juce::String (slot)); };
        pop.onRemovePeer = [this] (int slot) { raised.add ("remove:" + juce::String (slot)); };
        pop.onJoinWithCode = [this] (juce::String code) { raised.add ("join:" + code); };
        pop.onUseLink = [this] (juce::String link) { raised.add ("use:" + link); };
        pop.onConnectLanPeer =
            [this] (juce::String name, juce::String address, juce::uint16 port, shell::PairPopover::PeerId)
        { raised.add ("lan:" + name + "@" + address + ":" + juce::String (port)); };
        pop.setSize (w, h);
        if (withTokens)
            pop.applyTokens (&probeTokens());
    }

    juce::String take()
    {
        auto s = raised.joinIntoString ("|");
        raised.clear();
        return s;
    }
};

// The index gives each peer its own id and address: i = 2 yields id bytes of 3 and 10.0.0.4.
// Indices need to stay at 253 or below for the last address part to fit in 255. A null name means
// "Peer i", while an empty one is passed through as empty.
inline engine::DiscoveredPeer lanPeer (int i, juce::uint16 port = 40000, juce::int64 lastSeen = kPairNow,
                                       const char* name = nullptr)
{
    engine::DiscoveredPeer p;
    p.peerId.fill ((juce::uint8) (i + 1));
    p.name = name != nullptr ? juce::String::fromUTF8 (name) : "Peer " + juce::String (i);
    p.address = "10.0.0." + juce::String (i + 2);
    p.port = port;
    p.lastSeenMs = lastSeen;
    return p;
}

inline std::vector<engine::DiscoveredPeer> lanPeers (int n)
{
    std::vector<engine::DiscoveredPeer> peers;
    for (int i = 0; i < n; ++i)
        peers.push_back (lanPeer (i));
    return peers;
}

// The defaults describe a peer that joined two minutes before the fixed clock. The slot doubles as
// the colour index, so a paint test can tell from the slot which lane colour to expect.
inline shell::PairPopover::PeerRow peerRow (const char* name, int slot, bool offline, bool reconnectable = false,
                                            juce::int64 sinceMs = kPairNow - 120000, double rtt = 12.0)
{
    shell::PairPopover::PeerRow r;
    r.name = juce::String::fromUTF8 (name);
    r.slot = slot;
    r.offline = offline;
    r.reconnectable = reconnectable;
    r.sinceMs = sinceMs;
    r.rttMs = rtt;
    r.colourIndex = slot;
    return r;
}

// Names of the popover's visible children, sorted, joined by ",".
inline juce::String visibleControls (shell::PairPopover& p)
{
    // Keyed by address, so iteration order varies between runs; the sort at the end is what makes
    // the result comparable. A control absent from this table is not reported, so a new one has to
    // be added here to be noticed.
    const std::map<const juce::Component*, const char*> names {
        { &p.revealButton, "reveal" },
        { &p.hostButton, "host" },
        { &p.joinButton, "join" },
        { &p.backButton, "back" },
        { &p.copyCodeButton, "copyCode" },
        { &p.copyButton, "copy" },
        { &p.newCodeButton, "newCode" },
        { &p.hostNewCodeButton, "hostNewCode" },
        { &p.cancelButton, "cancel" },
        { &p.endSessionButton, "end" },
        { &p.addPeerButton, "addPeer" },
        { &p.joinConnectButton, "joinConnect" },
        { &p.codeConnectButton, "codeConnect" },
        { &p.createLinkButton, "createLink" },
        { &p.copyLinkButton, "copyLink" },
        { &p.pasteUseButton, "pasteUse" },
        { &p.cancelReInviteButton, "cancelReInvite" },
        { &p.browseLanButton, "browseLan" },
        { &p.friendsButton, "friends" },
        { &p.recentSessionsButton, "recent" },
        { &p.directConnectToggle, "dcToggle" },
        { &p.pauseSyncToggle, "pause" },
        { &p.joinCodeField, "joinField" },
        { &p.codeField, "codeField" },
        { &p.ourLinkField, "ourLink" },
        { &p.theirLinkField, "theirLink" },
        { &p.cancelJoinButton, "cancelJoin" },
    };
    juce::StringArray shown;
    // isVisible reads the control's own flag and ignores its parents, so this works with a popover
    // that was never put on screen.
    for (const auto& [c, name] : names)
        if (c->isVisible())
            shown.add (name);
    for (int i = 0; i < shell::PairPopover::kRowButtons; ++i)
    {
        if (p.peerReconnectButtons[(size_t) i].isVisible())
            shown.add ("reconnect" + juce::String (i));
        if (p.peerRemoveButtons[(size_t) i].isVisible())
            shown.add ("remove" + juce::String (i));
        if (p.lanConnectButtons[(size_t) i].isVisible())
            shown.add ("lan" + juce::String (i));
    }
    // Case-sensitive text order, with a prefix first: "copy" comes before "copyCode", and
    // "reconnect4" before "remove0". Expected lists have to be written in that order.
    shown.sort (false);
    return shown.joinIntoString (",");
}
} // namespace kestrove::rewrite::testing
