#pragma once

#include "editor/session/SessionShellSnapshot.h"
#include "shell/playlist/LaneSpec.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <map>
#include <set>
#include <vector>

namespace kestrove::rewrite::editor
{
// One named peer of the session as the window shows it.
struct LanePeer
{
    std::uint32_t slot = 0;
    juce::String name; // display name, numbered when it collides
    int colour = 0;
    bool offline = false;
    bool connected = false;
    std::int64_t lastSeenMs = 0;
    bool reconnectable = false;
    std::int64_t quietMs = 0; // while connected: since the peer was last heard on its link
    std::uint32_t chunkCount = 0;
    float playPosition = 0.0f;
};

// The input lane of a named peer (its stream 0).
struct LaneInput
{
    std::uint32_t slot = 0;
    juce::String name;
    int colour = 0;
    bool offline = false;
    float gain = 0.8f;
    bool muted = false;
    bool soloed = false;
};

// One stream of the session's stream directory with the lane of its owner.
struct LaneStream
{
    std::uint32_t slot = 0;
    std::uint16_t streamId = 0;
    std::uint32_t streamType = 0;
    juce::String streamName;
    juce::String ownerName;
    int ownerColour = -1;
    bool ownerOffline = false;
    bool enabled = true;
    bool muted = false;
    float gain = 0.8f;
    int kind = 0; // 0 a peer stream or a locally monitored own stream, 1 own and accepted, 2 other own
    bool imported = false;
};

// Who is on which lane under which name and colour, rebuilt from the snapshot on every pass. The signature
// changes whenever anything a lane shows changes.
struct LaneFacts
{
    juce::String ownName;
    int ownColour = -1;
    std::vector<LanePeer> peers;
    std::vector<LaneInput> inputs;
    std::vector<LaneStream> streams;
    std::set<int> hideUntilAudio;
    int ownCaptureMode = 0;     // 1 sharing, 2 paused, 0 none (a playback track)
    bool joinedSession = false; // this instance joined another's session rather than hosting one
    juce::String signature;
    juce::String firstPeerName;
    int firstPeerColour = 0;
    juce::String firstLivePeerName;
    int firstLivePeerColour = 0;
};

struct ColourRequest
{
    std::uint32_t slot = 0;
    juce::String name;
    int preferred = 0;
};

// Peers in slot order, then the own lane (slot 0): each takes its preferred colour (reduced into 0..11) when it
// is free, else the lowest free one; with all twelve taken it keeps its preference.
std::map<std::uint32_t, int> assignLaneColours (const std::vector<ColourRequest>& requests);

// The lane facts of a snapshot. `laneNumbers` carries the " (N)" suffixes of same-named peers from pass to
// pass, so a peer keeps its number while its name still collides; it is rewritten.
LaneFacts buildLaneFacts (const shell::shellsnap::SessionShellSnapshot& snapshot,
                          std::map<std::uint32_t, int>& laneNumbers);

// Appends the own lane and one lane per input.
void buildLaneLabels (juce::Array<shell::playlist::LaneSpec>& lanes, const LaneFacts& facts,
                      const std::vector<LaneInput>& inputs, bool ownMuted, bool ownSoloed,
                      const juce::String& roleLabel, float ownGain, int ownCaptureMode, int ownColour);

// Appends one lane per stream of the facts other than a slot's main stream (id 0), in order, after the own and
// input lanes. The streams' mixer fields are those read from the processor.
void appendStreamLanes (juce::Array<shell::playlist::LaneSpec>& lanes, const std::vector<LaneStream>& streams);

// The lane key of the stream lanes: ((slot << 17) | 1000) + 2 x stream id, + 1 for a MIDI stream.
int streamLaneKey (std::uint32_t slot, std::uint16_t streamId, std::uint32_t streamType) noexcept;

// A named peer slot as the session facts read it.
struct RosterEntry
{
    std::uint32_t slot = 0;
    juce::String name;
    bool mixerEnabled = false;
};

// "slot:name:playing|slot:name:silent", sorted by code points: the text of the lane facts log line.
juce::String laneFactsLogText (const std::vector<RosterEntry>& roster);

// What decides which body the window shows, condensed from the roster, the live peers, the capture gate and the
// role.
struct SessionFactsInput
{
    std::vector<RosterEntry> roster;
    int livePeers = 0;
    bool captureGateOpen = false;
    bool hubRole = true;
    int startChoice = 0; // 0 none, 1 the active body, 2 the start screen
    bool peerEndedPending = false;
    juce::StringArray peerEndedSet;
    bool endedSessionPeersKnown = false;
    juce::StringArray endedSessionPeers;
};

struct SessionFacts
{
    int sessionMode = 0; // 1 the session layout
    int bodyMode = 0;    // 0 start screen, 1 or 2 active body, 4 track-role body
    int startChoice = 0;
    bool endedSessionPeersKnown = false;
    juce::StringArray endedSessionPeers;
    int namedPeerCount = 0;
    bool workingAlone = false;
    bool startReady = false;
};

SessionFacts deriveSessionFacts (const SessionFactsInput& in);
} // namespace kestrove::rewrite::editor
