/*
 * Turns a session snapshot into what the playlist lanes show: display names, duplicate numbers,
 * colours, captions and a signature of the result. buildLaneFacts lists the own lane and the named
 * peers, colours them, numbers same-named peers and then adds the streams, which need the finished
 * peer list to find their owners. buildLaneLabels and appendStreamLanes later turn those facts
 * into lane specs, with mixer values the caller has read in between. The caller's laneNumbers map
 * is the one piece of state carried from pass to pass. The roster functions at the end stand apart
 * and depend only on their arguments.
 */
#include "editor/lanes/LaneFacts.h"

#include "plugin/PluginProcessor.h"
#include "shell/playlist/LaneSignature.h"

#include <algorithm>
#include <array>

namespace kestrove::rewrite::editor
{
namespace
{
constexpr int kColours = 12;
// Numbering starts at 2, so two peers both called Ann appear as "Ann (2)" and "Ann (3)" and nobody
// gets a 1.
constexpr int kFirstNumber = 2;
constexpr float kDefaultGain = 0.8f;
// The bytes are UTF-8, so they go through fromUTF8; juce::String's plain char constructor expects
// ASCII.
const juce::String kFactsMiddleDot = juce::String::fromUTF8 (" \xc2\xb7 ");

// Working record for one participant. The raw name stays untouched as the key for grouping, while
// the text with its suffix goes into shown.
struct FactEntry
{
    std::uint32_t slot = 0;
    juce::String name;
    int preferred = 0;
    int colour = 0;
    juce::String shown;
};

// Groups of two or more entries with exactly the same name, each listing its entries' indices in entry order.
std::vector<std::vector<std::size_t>> collidingGroups (const std::vector<FactEntry>& entries)
{
    // juce::String's ordering compares code points, which keeps the groups' order independent of the locale.
    std::map<juce::String, std::vector<std::size_t>> byName;
    for (std::size_t i = 0; i < entries.size(); ++i)
        byName[entries[i].name].push_back (i);
    std::vector<std::vector<std::size_t>> groups;
    for (auto& [name, members] : byName)
        if (members.size() >= 2)
            groups.push_back (std::move (members));
    return groups;
}

// Works in two passes so that numbers already given are reserved before new ones are handed out.
// If slot 5 holds 2 and a namesake joins on slot 3, slot 3 comes first in the group but must see
// that 2 is in use, so it gets 3. In a single pass it would take 2 as well.
void numberDuplicates (std::vector<FactEntry>& entries, std::map<std::uint32_t, int>& laneNumbers)
{
    const auto groups = collidingGroups (entries);
    std::map<std::uint32_t, int> numbers;
    for (const auto& group : groups)
        for (const auto i : group)
        {
            const auto slot = entries[i].slot;
            const auto kept = laneNumbers.find (slot);
            if (slot != 0 && kept != laneNumbers.end())
                numbers[slot] = kept->second;
        }
    for (const auto& group : groups)
        for (const auto i : group)
        {
            const auto slot = entries[i].slot;
            if (slot == 0 || numbers.count (slot) > 0)
                continue;
            int n = kFirstNumber;
            // Looks only inside the own group, so "Ann (2)" and "Bob (2)" can stand side by side.
            // The search ends because each member can rule out at most one number.
            const auto taken = [&] (int candidate)
            {
                return std::any_of (group.begin(), group.end(),
                                    [&] (std::size_t j)
                                    {
                                        const auto it = numbers.find (entries[j].slot);
                                        return entries[j].slot != 0 && it != numbers.end() && it->second == candidate;
                                    });
            };
            while (taken (n))
                ++n;
            numbers[slot] = n;
        }
    // Replacing the whole map drops slots that left or no longer collide; if such a slot collides
    // again later, it takes the lowest free number.
    laneNumbers = std::move (numbers);

    for (auto& e : entries)
        e.shown = e.name;
    for (const auto& group : groups)
        for (const auto i : group)
        {
            auto& e = entries[i];
            // The own lane never takes a number: if it shares its name with one new peer, they
            // show as "Ann (you)" and "Ann (2)".
            if (e.slot == 0)
                e.shown = e.name + " (you)";
            else
                e.shown = e.name + " (" + juce::String (laneNumbers[e.slot]) + ")";
        }

    // Same-named lanes are told apart by colour as well.
    for (const auto& group : groups)
        for (std::size_t k = 1; k < group.size(); ++k)
        {
            // Compares only with earlier members of the group, so the first one keeps its colour
            // and later ones step forward, wrapping from 11 to 0. This matters once all twelve
            // colours are in use and assignLaneColours has to repeat some. The step may land on
            // the colour of a lane with a different name.
            auto& e = entries[group[k]];
            // Twelve steps try every colour once. With more than twelve namesakes no colour may be
            // free, and the entry ends on the one it started with instead of looping forever.
            for (int guard = 0; guard < kColours; ++guard)
            {
                const bool clash = std::any_of (group.begin(), group.begin() + (std::ptrdiff_t) k,
                                                [&] (std::size_t j) { return entries[j].colour == e.colour; });
                if (! clash)
                    break;
                e.colour = (e.colour + 1) % kColours;
            }
        }
}

// The role decides which flag counts; any role other than these two gives 0. The result also picks
// the mode letter in the signature.
int ownCaptureModeOf (const shell::shellsnap::SessionShellSnapshot& s)
{
    if (s.role == PluginProcessor::roleHub)
        return s.hubCaptureMaster ? 1 : 2;
    if (s.role == PluginProcessor::roleTrackSend)
        return s.sendContributeEnabled ? 1 : 2;
    return 0;
}

// The pointer refers into the snapshot and is valid only as long as its peerProgress rows are.
// Null means that the slot has no progress row.
const shell::shellsnap::ShellPeerProgress* progressOf (const shell::shellsnap::SessionShellSnapshot& s, int slot)
{
    for (const auto& row : s.peerProgress)
        if (row.slot == slot)
            return &row;
    return nullptr;
}

// Needs ownName, ownColour and peers already filled in. A stream whose slot matches no named peer
// keeps an empty owner name and colour -1, which appendStreamLanes replaces with "Peer" and colour
// 0.
void addStreams (const shell::shellsnap::SessionShellSnapshot& s, LaneFacts& facts)
{
    for (const auto& row : s.streams)
    {
        LaneStream lane;
        // Clamped before the cast, since a negative slot would otherwise become a huge unsigned
        // number. It counts as slot 0, the own lane.
        lane.slot = (std::uint32_t) juce::jmax (0, row.slot);
        lane.streamId = row.streamId;
        lane.streamType = (std::uint32_t) juce::jmax (0, row.streamType);
        lane.streamName = row.name;
        if (lane.slot == 0)
        {
            lane.ownerName = facts.ownName;
            lane.ownerColour = facts.ownColour;
        }
        else
            for (const auto& p : facts.peers)
                if (p.slot == lane.slot)
                {
                    lane.ownerName = p.name;
                    lane.ownerColour = p.colour;
                    lane.ownerOffline = p.offline;
                }

        auto& signature = facts.signature;
        // A monitored own stream is marked imported and keeps kind 0, so it gets no sharing state
        // later.
        if (lane.slot == 0 && row.monitored)
        {
            lane.imported = true;
            signature << "i" << (int) lane.streamId;
        }
        else if (lane.slot == 0)
        {
            // Both the Hub-wide switch and the row's own flag must be on; either one being off
            // gives kind 2.
            const bool accepted = s.hubAcceptSpokeCaptures && row.accepted;
            lane.kind = accepted ? 1 : 2;
            signature << (accepted ? "c" : "p") << (int) lane.streamId;
        }
        else if (! row.hasAudibleChunks)
        {
            // The stream still goes into facts.streams; applyPlaylistLanes filters its lane out by
            // this key. Once audio arrives the "~mkr" mark disappears from the signature, and that
            // change lets the lane come into view.
            const int key = streamLaneKey (lane.slot, lane.streamId, lane.streamType);
            facts.hideUntilAudio.insert (key);
            signature << "~mkr" << key;
        }
        facts.streams.push_back (std::move (lane));
    }
}
} // namespace

int streamLaneKey (std::uint32_t slot, std::uint16_t streamId, std::uint32_t streamType) noexcept
{
    return shell::playlist::laneKey ((std::int32_t) slot, streamId, (std::int32_t) streamType);
}

std::map<std::uint32_t, int> assignLaneColours (const std::vector<ColourRequest>& requests)
{
    std::vector<const ColourRequest*> order;
    for (const auto& r : requests)
        if (r.slot != 0)
            order.push_back (&r);
    // Sorting by slot makes the outcome independent of the order of the requests, apart from
    // repeated slots. The own request is appended afterwards, so it yields to peers: if a peer on
    // slot 1 and the own lane both prefer 3, the peer gets 3 and the own lane gets 0.
    std::stable_sort (order.begin(), order.end(), [] (auto* a, auto* b) { return a->slot < b->slot; });
    for (const auto& r : requests)
        if (r.slot == 0)
            order.push_back (&r);

    std::array<bool, kColours> used {};
    std::map<std::uint32_t, int> colours;
    for (const auto* r : order)
    {
        // The remainder of a negative number is negative in C++, so twelve is added before
        // reducing again: -1 becomes 11. The result indexes the used array and must stay within
        // 0..11.
        const int p = ((r->preferred % kColours) + kColours) % kColours;
        int taken = p;
        if (used[(std::size_t) p])
        {
            const auto free = std::find (used.begin(), used.end(), false);
            if (free != used.end())
                taken = (int) (free - used.begin());
        }
        used[(std::size_t) taken] = true;
        colours[r->slot] = taken;
    }
    return colours;
}

LaneFacts buildLaneFacts (const shell::shellsnap::SessionShellSnapshot& s, std::map<std::uint32_t, int>& laneNumbers)
{
    std::vector<FactEntry> entries;
    // The own entry must come first: it is read back through front(), and the peers are counted
    // from index 1.
    entries.push_back ({ 0, s.displayName, s.selfColorIndex, 0, {} });
    for (const auto& row : s.peers)
        if (row.name.isNotEmpty())
            entries.push_back ({ (std::uint32_t) row.slot,
                                 row.name,
                                 (int) (shell::shellsnap::fnv1a32 (row.name) % (std::uint32_t) kColours),
                                 0,
                                 {} });

    std::vector<ColourRequest> requests;
    for (const auto& e : entries)
        requests.push_back ({ e.slot, e.name, e.preferred });
    // Each entry makes a request, so the at() lookup below finds every slot. A peer's preference
    // is a hash of its name, so it stays the same whichever slot the peer is on.
    const auto colours = assignLaneColours (requests);
    for (auto& e : entries)
        e.colour = colours.at (e.slot);
    // Runs after the colours are copied in, because it may change them for namesakes, and before
    // the facts are filled, because it writes the shown names.
    numberDuplicates (entries, laneNumbers);

    LaneFacts facts;
    facts.ownName = entries.front().shown;
    facts.ownColour = entries.front().colour;
    facts.ownCaptureMode = ownCaptureModeOf (s);
    facts.joinedSession = s.joinedSession;

    std::size_t next = 1;
    for (const auto& row : s.peers)
    {
        // Must skip exactly the rows that were skipped when the entries were built. Otherwise next
        // falls out of step and peers get each other's names and colours.
        if (row.name.isEmpty())
            continue;
        const auto& e = entries[next++];
        LanePeer peer;
        peer.slot = e.slot;
        peer.name = e.shown;
        peer.colour = e.colour;
        peer.connected = row.connected;
        peer.offline = ! row.connected;
        peer.lastSeenMs = row.lastSeenMs;
        peer.reconnectable = row.reconnectable;
        peer.quietMs = row.quietMs;
        if (const auto* progress = progressOf (s, row.slot))
        {
            peer.chunkCount = (std::uint32_t) juce::jmax (0, progress->chunkCount);
            peer.playPosition = progress->playPosition;
        }
        // Gain, mute and solo are placeholders here; readMixerFields overwrites them in a copy
        // before the lanes are built.
        facts.inputs.push_back ({ peer.slot, peer.name, peer.colour, peer.offline, kDefaultGain, false, false });
        if (facts.peers.empty())
        {
            facts.firstPeerName = peer.name;
            facts.firstPeerColour = peer.colour;
        }
        if (peer.connected && facts.firstLivePeerName.isEmpty())
        {
            facts.firstLivePeerName = peer.name;
            facts.firstLivePeerColour = peer.colour;
        }
        // An offline peer on colour 4 adds "Ann (2)#4~off|". This has to be written before the
        // peer is moved into the list below.
        facts.signature << peer.name << "#" << peer.colour << (peer.offline ? "~off" : "") << "|";
        facts.peers.push_back (std::move (peer));
    }

    addStreams (s, facts);

    // Indexed by the capture mode: 0 gives n, 1 gives c, 2 gives p.
    static constexpr const char* kModeLetters[] = { "n", "c", "p" };
    facts.signature << "S" << (juce::int64) s.streamDirectoryRevision << "|M" << s.role
                    << kModeLetters[juce::jlimit (0, 2, facts.ownCaptureMode)] << "|" << (s.joinedSession ? "J|" : "");
    return facts;
}

void buildLaneLabels (juce::Array<shell::playlist::LaneSpec>& lanes, const LaneFacts& facts,
                      const std::vector<LaneInput>& inputs, bool ownMuted, bool ownSoloed,
                      const juce::String& roleLabel, float ownGain, int ownCaptureMode, int ownColour)
{
    // Trimming only serves the test: a name of blanks becomes "You", while any other name keeps
    // its spaces.
    const auto ownName = facts.ownName.trim().isNotEmpty() ? facts.ownName : juce::String ("You");
    const auto role = roleLabel.isNotEmpty() ? roleLabel : juce::String ("Master");

    shell::playlist::LaneSpec own;
    own.kind = 0;
    own.sharingState = ownCaptureMode;
    own.slot = 0;
    own.streamId = 0;
    own.title = ownName + kFactsMiddleDot + role;
    // "host" is this instance's place in the session: one that joined another's session is not its host.
    own.subtitle = own.status = juce::String (facts.joinedSession ? "joined" : "host") + kFactsMiddleDot + "stream 0" +
                                kFactsMiddleDot + "dry passthrough";
    own.label = ownName;
    // A negative colour stays -1 for the own lane, whereas input lanes are clamped up to 0.
    own.colourIndex = ownColour < 0 ? -1 : juce::jmin (ownColour, kColours - 1);
    own.offline = false;
    own.gain = ownGain;
    own.muted = ownMuted;
    own.soloed = ownSoloed;
    lanes.add (own);

    for (const auto& input : inputs)
    {
        shell::playlist::LaneSpec lane;
        lane.slot = (std::int32_t) input.slot;
        lane.title = input.name + kFactsMiddleDot + "Master";
        lane.subtitle = lane.status =
            input.offline ? "offline" + kFactsMiddleDot + "playing from cache" : juce::String ("online");
        lane.label = input.name;
        lane.colourIndex = juce::jlimit (0, kColours - 1, input.colour);
        lane.offline = input.offline;
        lane.gain = input.gain;
        lane.muted = input.muted;
        lane.soloed = input.soloed;
        lanes.add (lane);
    }
}

namespace
{
juce::String streamCaption (const LaneStream& stream)
{
    if (stream.imported)
        return "imported" + kFactsMiddleDot + "playing from cache";
    if (stream.ownerOffline)
        return "offline" + kFactsMiddleDot + "playing from cache";
    return "stream " + juce::String ((int) stream.streamId);
}
} // namespace

void appendStreamLanes (juce::Array<shell::playlist::LaneSpec>& lanes, const std::vector<LaneStream>& streams)
{
    for (const auto& stream : streams)
    {
        // Stream 0 already has its lane from buildLaneLabels, as the own lane or a peer's input
        // lane; adding it here would show it twice.
        if (stream.streamId == 0)
            continue;
        const bool peer = stream.slot != 0;
        const auto owner = stream.ownerName.isNotEmpty() ? stream.ownerName
                           : peer                        ? juce::String ("Peer")
                                                         : juce::String ("You");
        const auto label =
            stream.streamName.isNotEmpty() ? stream.streamName : "Stream " + juce::String ((int) stream.streamId);

        shell::playlist::LaneSpec lane;
        lane.kind = (std::int32_t) stream.streamType;
        lane.slot = (std::int32_t) stream.slot;
        lane.streamId = stream.streamId;
        lane.title = owner + kFactsMiddleDot + label;
        lane.label = owner;
        lane.subtitle = lane.status = streamCaption (stream);
        const int colour = juce::jmin (stream.ownerColour, kColours - 1);
        // Without a known owner colour a peer's stream falls back to colour 0 and an own stream to
        // -1.
        lane.colourIndex = colour >= 0 ? colour : peer ? 0 : -1;
        lane.offline = stream.ownerOffline;
        // A track's stream that this Hub takes in has a sharing switch: on while the Hub accepts its captures.
        if (! peer && ! stream.imported)
            lane.sharingState = stream.kind;
        // A stream whose mixer is not running plays nothing: shown muted.
        if (peer || stream.imported)
        {
            lane.gain = stream.gain;
            lane.muted = stream.enabled ? stream.muted : true;
        }
        else
        {
            // An own stream that is not imported ignores the mixer values read for it and shows
            // the default gain, unmuted.
            lane.gain = kDefaultGain;
            lane.muted = false;
        }
        lane.soloed = false;
        lanes.add (lane);
    }
}

juce::String laneFactsLogText (const std::vector<RosterEntry>& roster)
{
    juce::StringArray parts;
    for (const auto& r : roster)
        parts.add (juce::String (r.slot) + ":" + r.name + (r.mixerEnabled ? ":playing" : ":silent"));
    // Sorting makes the text the same for any roster order. It compares text, not numbers, so slot
    // 10 comes before slot 2.
    parts.sort (false);
    return parts.joinIntoString ("|");
}

SessionFacts deriveSessionFacts (const SessionFactsInput& in)
{
    const bool live = in.livePeers > 0;
    const bool named = ! in.roster.empty();
    const bool gate = in.captureGateOpen;
    const bool track = ! in.hubRole;

    const bool remembered = in.peerEndedPending || in.endedSessionPeersKnown;
    // A pending set takes precedence over the one remembered from earlier passes.
    const auto& rememberedSet = in.peerEndedPending ? in.peerEndedSet : in.endedSessionPeers;
    juce::StringArray current;
    // Must be built in the same "slot:name" form as the remembered sets, since entries are matched
    // as whole strings. A peer that changes its slot or name counts as a new one.
    for (const auto& r : in.roster)
        current.add (juce::String (r.slot) + ":" + r.name);
    current.sort (false);

    SessionFacts out;
    bool solo = false;
    int mode = 0;
    if (live)
        mode = 1;
    else
    {
        solo = ! gate;
        // With no live peer, named peers still give the session layout while the gate is open.
        mode = named && gate ? 1 : 0;
        if (remembered && ! gate)
        {
            // One unknown peer discards the remembered set. Otherwise it shrinks to those still in
            // the roster: "2:Ann" and "3:Bob" with only "2:Ann" left gives "2:Ann". An empty
            // roster passes the test and leaves a known but empty set.
            const bool allKnown = std::all_of (current.begin(), current.end(),
                                               [&] (const juce::String& e) { return rememberedSet.contains (e); });
            if (allKnown)
            {
                out.endedSessionPeersKnown = true;
                for (const auto& e : rememberedSet)
                    if (current.contains (e))
                        out.endedSessionPeers.add (e);
            }
        }
    }

    // The order matters: the track role wins over everything, then the session layout, and only
    // after those does the user's start choice count.
    if (track)
        out.bodyMode = 4;
    else if (mode == 1)
        out.bodyMode = 2;
    else if (in.startChoice == 2)
        out.bodyMode = 0;
    else if (in.startChoice == 1)
        out.bodyMode = 1;
    else
        out.bodyMode = named ? 1 : 0;

    out.sessionMode = mode;
    // Entering the session layout clears the start choice, so it does not come back when the
    // session ends.
    out.startChoice = mode == 1 ? 0 : in.startChoice;
    out.namedPeerCount = (int) in.roster.size();
    out.workingAlone = solo;
    // Mode 1 covers live peers as well as named peers with an open gate, so this comes out true
    // exactly when bodyMode is 1.
    out.startReady = out.bodyMode != 0 && ! live && ! track && ! (named && gate);
    return out;
}
} // namespace kestrove::rewrite::editor
