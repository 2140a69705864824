#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>

namespace kestrove::rewrite::editor
{
// The inputs of the session status text, as the lane facts and the processor hold them.
struct SessionStatusFlags
{
    std::uint32_t namedPeerCount = 0; // peer lanes that keep a name, connected or not
    bool workingAlone = false;        // no live peer and the capture gate closed
    bool hosting = false;             // a live invite code is held
    bool sessionEnded = false;        // a peer ended the session and only its members remain
    bool capturing = false;
};

struct PeerStatusFlags
{
    bool notPlayback = true; // the role is not a playback track
    std::uint32_t livePeers = 0;
};

struct StatusPillText
{
    juce::String text;
    bool showsSession = false; // "Synced" or "Offline": the pill shows the session itself
};

// The footer's session status: pieces joined with " · ". Session mode 1 is the session layout.
StatusPillText statusPillText (int sessionMode, const SessionStatusFlags& session, const PeerStatusFlags& peers);
} // namespace kestrove::rewrite::editor
