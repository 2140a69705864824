/*
 * Checks the pure functions that turn a session snapshot into what the editor's lanes and status
 * text show. Most tests walk a table of cases under SCOPED_TRACE, so a failure names its row. The
 * LaneFacts tests mostly go through snapshotOf and buildLaneFacts, while the label, stream lane,
 * session and status tests hand-build their inputs. buildLaneFacts also takes a map of name
 * numbers that outlives the call, so the numbering test depends on the order of its steps.
 */
#include "editor/lanes/LaneFacts.h"
#include "editor/window/StatusPill.h"

#include <gtest/gtest.h>

namespace kestrove::rewrite::testing
{
namespace
{
using namespace editor;
using shell::shellsnap::SessionShellSnapshot;

// Only what a test wants to vary about a peer; snapshotOf expands it into a full row. Peers count
// as connected unless a test says otherwise.
struct Peer
{
    int slot;
    const char* name;
    bool connected = true;
};

// Builds a snapshot with rows for slots 1 to 5, whichever peers are passed. Slots not listed keep
// a default row, a peer outside 1 to 5 is dropped, and the last of two peers with the same slot
// wins.
SessionShellSnapshot snapshotOf (const char* own, std::initializer_list<Peer> peers, int ownColour = -1)
{
    SessionShellSnapshot s;
    s.displayName = own;
    s.selfColorIndex = ownColour;
    s.slotCount = 5;
    for (int slot = 1; slot <= 5; ++slot)
    {
        shell::shellsnap::ShellPeer row;
        row.slot = slot;
        for (const auto& p : peers)
            if (p.slot == slot)
            {
                row.name = p.name;
                row.connected = p.connected;
            }
        s.peers.add (row);
    }
    return s;
}

// Flattens the facts to one list, own name first, so a whole pass can be compared at once. An
// empty own name still takes its place, which is why the pass with nobody in it expects one empty
// string.
juce::StringArray namesOf (const LaneFacts& facts)
{
    juce::StringArray names { facts.ownName };
    for (const auto& p : facts.peers)
        names.add (p.name);
    return names;
}

// The colour a name asks for, 0 to 11. The remainder is taken while the hash is still unsigned;
// casting to int first could give a negative colour.
int hashColour (const char* name)
{
    return (int) (shell::shellsnap::fnv1a32 (name) % 12u);
}

TEST (LaneFacts, DuplicateNamesAreNumberedAndKeepTheirNumbersAcrossPasses)
{
    // Each step is one pass over the same number map, as the window runs them.
    struct Step
    {
        const char* what;
        const char* own;
        std::initializer_list<Peer> peers;
        juce::StringArray expected; // own first, then the peers in slot order
    };
    // The order matters, as later rows rely on numbers given earlier. In the third pass slot 2
    // gets 4 because slots 1 and 3 already hold 2 and 3. When slot 2 is left alone its name turns
    // plain and its 4 is forgotten, so the fifth pass hands out 2 and 3 again.
    const Step steps[] = {
        { "own and peer collide", "Sam", { { 2, "Sam" } }, { "Sam (you)", "Sam (2)" } },
        { "two peers collide", "Kim", { { 1, "Alex" }, { 3, "Alex" } }, { "Kim", "Alex (2)", "Alex (3)" } },
        { "a third joins: the first two keep theirs",
          "Kim",
          { { 1, "Alex" }, { 2, "Alex" }, { 3, "Alex" } },
          { "Kim", "Alex (2)", "Alex (4)", "Alex (3)" } },
        { "two leave: the last one is plain", "Kim", { { 2, "Alex" } }, { "Kim", "Alex" } },
        { "another joins: numbering starts over",
          "Kim",
          { { 2, "Alex" }, { 4, "Alex" } },
          { "Kim", "Alex (2)", "Alex (3)" } },
        { "names differ by case only", "kim", { { 1, "Kim" } }, { "kim", "Kim" } },
        { "no own name, no peers", "", {}, { "" } },
    };
    // Declared outside the loop on purpose: a new map for each step would lose the numbers that
    // the third pass expects to be kept.
    std::map<std::uint32_t, int> numbers;
    for (const auto& step : steps)
    {
        SCOPED_TRACE (step.what);
        const auto facts = buildLaneFacts (snapshotOf (step.own, step.peers), numbers);
        EXPECT_EQ (namesOf (facts), step.expected);
    }
}

TEST (LaneFacts, ColoursTakeTheirHashWhenFreeElseTheLowestFreeAndNeverRepeat)
{
    struct Case
    {
        const char* what;
        // Listed in the order the function receives them, which is not the order it serves them:
        // the last case passes slot 0, then 5, then 2.
        std::vector<ColourRequest> requests;
        std::map<std::uint32_t, int> expected;
    };
    // Each request is slot, name and wanted colour. Wrapping is a true modulo, so -13 becomes 11,
    // not -1. In the third case slot 1 takes 7, slot 2 falls back to 0, slot 3 then finds its 0
    // taken and gets 1, and the own lane, served last, gets 2.
    const Case cases[] = {
        { "own automatic -1 reads as 11", { { 0, "Me", -1 } }, { { 0, 11 } } },
        { "out of range reduces modulo 12", { { 0, "Me", 25 }, { 1, "A", -13 } }, { { 0, 1 }, { 1, 11 } } },
        { "a taken preference gets the lowest free, not the next",
          { { 0, "Me", 7 }, { 1, "A", 7 }, { 2, "B", 7 }, { 3, "C", 0 } },
          { { 1, 7 }, { 2, 0 }, { 3, 1 }, { 0, 2 } } },
        { "peers go in slot order, the own lane last",
          { { 0, "Me", 4 }, { 5, "E", 4 }, { 2, "B", 4 } },
          { { 2, 4 }, { 5, 0 }, { 0, 1 } } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        EXPECT_EQ (assignLaneColours (c.requests), c.expected);
    }

    // Six lanes whose names all hash to one colour still get six colours.
    std::vector<ColourRequest> six;
    for (std::uint32_t slot = 0; slot <= 5; ++slot)
        six.push_back ({ slot, "x", 3 });
    // A set drops repeats, so a size of six proves that no colour was shared. By the rule above
    // slot 1 gets 3, slots 2 to 5 get 0, 1, 2 and 4, and the own lane gets 5.
    std::set<int> distinct;
    for (const auto& [slot, colour] : assignLaneColours (six))
        distinct.insert (colour);
    EXPECT_EQ (distinct.size(), 6u);

    std::map<std::uint32_t, int> numbers;
    const auto facts = buildLaneFacts (snapshotOf ("Sam", { { 1, "Ann" }, { 2, "Bob", false } }, 4), numbers);
    // The snapshot has five rows but only two carry names, and just those become peers. The assert
    // stops the test before the indexing below could run past the end.
    ASSERT_EQ (facts.peers.size(), 2u);
    // Ann in slot 1 is served first, so she is sure to get her hash colour. Bob might collide with
    // her, so his colour is only compared between the peer and input lists.
    EXPECT_EQ (facts.peers[0].colour, hashColour ("Ann"));
    EXPECT_EQ (facts.inputs[1].colour, facts.peers[1].colour);
    EXPECT_EQ (facts.firstPeerName, "Ann");
    EXPECT_EQ (facts.firstLivePeerName, "Ann");
    EXPECT_TRUE (facts.peers[1].offline);
    EXPECT_FALSE (facts.peers[1].connected);
}

TEST (LaneFacts, SignatureFollowsPeersStreamsAndRoleAndHidesSilentPeerStreams)
{
    std::map<std::uint32_t, int> numbers;
    auto s = snapshotOf ("Sam", { { 1, "Ann" }, { 2, "Bob", false } }, 4);
    s.streamDirectoryRevision = 7;
    s.streams.add ({ 2, 3, 1, "Keys" });                     // a peer MIDI stream, nothing heard yet
    s.streams.add ({ 0, 5, 0, "Bass", true, false, false }); // own, accepted
    s.streams.add ({ 0, 6, 0, "Ref", false, false, true });  // own, monitored locally
    const auto facts = buildLaneFacts (s, numbers);

    // The key packs slot, stream id and type into one int: 2 << 17 is 262144, or-ing in 1000 gives
    // 263144, and 2 * 3 + 1 for stream 3 of type 1 brings it to 263151.
    const int keysKey = ((2 << 17) | 1000) + 2 * 3 + 1;
    const auto expected = "Ann#" + juce::String (hashColour ("Ann")) + "|Bob#" + juce::String (facts.peers[1].colour) +
                          "~off|~mkr" + juce::String (keysKey) + "c5i6S7|M0c|";
    // The whole string is compared, so any change of format shows here. Bob's part carries ~off,
    // the hidden stream appears by its key, the own streams follow as c5 and i6, and S7 repeats
    // the directory revision set above.
    EXPECT_EQ (facts.signature, expected);
    // Only the peer's stream is held back; the two own streams have no audible chunks set either,
    // yet are not in the set.
    EXPECT_EQ (facts.hideUntilAudio, std::set<int> { keysKey });
    ASSERT_EQ (facts.streams.size(), 3u);
    EXPECT_EQ (facts.streams[0].ownerName, "Bob");
    EXPECT_TRUE (facts.streams[0].ownerOffline);
    EXPECT_EQ (facts.streams[1].kind, 1);
    EXPECT_EQ (facts.streams[2].kind, 0);
    EXPECT_TRUE (facts.streams[2].imported);

    // The first audible chunk shows the lane; a refused or unaccepted own stream reads as paused.
    s.streams.getReference (0).hasAudibleChunks = true;
    // Three settings change before the next build, so the checks below cover their joint result:
    // stream 5 goes from c to p, while the locally monitored stream 6 stays i.
    s.hubAcceptSpokeCaptures = false;
    s.role = 1;
    s.sendContributeEnabled = false;
    const auto next = buildLaneFacts (s, numbers);
    EXPECT_TRUE (next.hideUntilAudio.empty());
    EXPECT_TRUE (next.signature.endsWith ("p5i6S7|M1p|")) << next.signature;
    EXPECT_EQ (next.ownCaptureMode, 2);
    s.role = 2;
    // Sending is still switched off here, yet the mark is n and not p: role 2 decides before the
    // send setting does.
    EXPECT_TRUE (buildLaneFacts (s, numbers).signature.endsWith ("|M2n|"));
    // Joining another's session relabels the own lane: the lanes are laid out again.
    s.joinedSession = true;
    const auto joined = buildLaneFacts (s, numbers);
    EXPECT_TRUE (joined.joinedSession);
    EXPECT_TRUE (joined.signature.endsWith ("|M2n|J|")) << joined.signature;
}

TEST (LaneLabels, OwnAndInputLanesWithTheirFallbacks)
{
    const auto dot = juce::String::fromUTF8 (" \xc2\xb7 ");
    struct Case
    {
        const char* what;
        const char* ownName;
        const char* roleLabel;
        int ownColour;
        juce::String title;
        int colour;
        bool joined = false;
        juce::String place = "host";
    };
    // Colours are clamped here, not wrapped as in assignLaneColours: 14 becomes 11, where a modulo
    // would give 2. The own lane may keep -1, so -7 stops there. A name of blanks counts as no
    // name.
    const Case cases[] = {
        { "named Hub", "Sam", "Hub", 4, "Sam" + dot + "Hub", 4 },
        { "no name, no role", "  ", "", -1, "You" + dot + "Master", -1 },
        { "colour above the table", "Sam", "Contribute", 14, "Sam" + dot + "Contribute", 11 },
        { "colour below -1", "Sam", "Playback", -7, "Sam" + dot + "Playback", -1 },
        // An instance that joined another's session is not its host.
        { "joined someone's session", "Sam", "Hub", 4, "Sam" + dot + "Hub", 4, true, "joined" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        LaneFacts facts;
        facts.ownName = c.ownName;
        facts.joinedSession = c.joined;
        // Two inputs with opposite flags and colours off both ends of the table. Input lanes have
        // no -1: 13 ends at 11 and -4 at 0.
        const std::vector<LaneInput> inputs = { { 2, "Bob (2)", 13, true, 0.5f, true, false },
                                                { 3, "Ann", -4, false, 0.8f, false, true } };
        juce::Array<shell::playlist::LaneSpec> lanes;
        buildLaneLabels (lanes, facts, inputs, true, false, c.roleLabel, 0.7f, 2, c.ownColour);
        ASSERT_EQ (lanes.size(), 3);
        const auto& own = lanes[0];
        EXPECT_EQ (own.title, c.title);
        // The place word follows joinedSession alone; the last case still has the Hub role label
        // but reads as joined.
        EXPECT_EQ (own.subtitle, c.place + dot + "stream 0" + dot + "dry passthrough");
        EXPECT_EQ (own.colourIndex, c.colour);
        EXPECT_EQ (own.sharingState, 2);
        EXPECT_TRUE (own.muted);
        EXPECT_FLOAT_EQ (own.gain, 0.7f);

        EXPECT_EQ (lanes[1].title, "Bob (2)" + dot + "Master");
        EXPECT_EQ (lanes[1].subtitle, "offline" + dot + "playing from cache");
        EXPECT_EQ (lanes[1].colourIndex, 11);
        EXPECT_TRUE (lanes[1].offline && lanes[1].muted);
        EXPECT_EQ (lanes[2].subtitle, "online");
        EXPECT_EQ (lanes[2].colourIndex, 0);
        EXPECT_EQ (lanes[2].slot, 3);
        EXPECT_TRUE (lanes[2].soloed);
    }
}

TEST (LaneFacts, StreamLanesFollowTheMainLanesWithTheirOwnersNamesColoursAndMixers)
{
    const auto dot = juce::String::fromUTF8 (" \xc2\xb7 ");
    // The stream with id 0 is passed in but expected to add no lane, so five streams give four
    // lanes after the placeholder.
    LaneStream main { 2, 0, 0, "Master", "Bob", 3 };
    LaneStream keys { 2, 4, 1, "Keys", "Bob", 3 };
    keys.enabled = true;
    keys.muted = false;
    keys.gain = 0.4f;
    LaneStream unnamed { 5, 7, 0, "", "", -3, true };
    unnamed.enabled = false; // its mixer not running: plays nothing
    unnamed.gain = 0.6f;
    LaneStream imported { 0, 9, 0, "Ref", "", -1 };
    imported.imported = true;
    imported.enabled = true;
    imported.muted = true;
    imported.gain = 0.3f;
    // Its mute and gain are set to values that must not show up: the lane is expected unmuted at
    // 0.8, not muted at 0.1.
    LaneStream ownCapture { 0, 3, 0, "Vox", "Sam", 14 };
    ownCapture.kind = 2;
    ownCapture.muted = true; // not read for an own stream that is not monitored
    ownCapture.gain = 0.1f;

    juce::Array<shell::playlist::LaneSpec> lanes;
    lanes.add ({}); // the own and input lanes stand before them
    appendStreamLanes (lanes, { main, keys, unnamed, imported, ownCapture });
    ASSERT_EQ (lanes.size(), 5);

    struct Expected
    {
        int slot, streamId, kind;
        juce::String title, label, caption;
        int colour;
        bool offline, muted;
        float gain;
    };
    // Missing names fall back by slot: slot 5 reads Peer, slot 0 reads You, and a nameless stream
    // reads Stream 7. Colours clamp as in the main lanes, so -3 becomes 0 for a peer while -1
    // stays for the own slot. The third column follows the stream's type, not LaneStream::kind:
    // Vox has kind 2 and still expects 0.
    const Expected expected[] = {
        { 2, 4, 1, "Bob" + dot + "Keys", "Bob", "stream 4", 3, false, false, 0.4f },
        { 5, 7, 0, "Peer" + dot + "Stream 7", "Peer", "offline" + dot + "playing from cache", 0, true, true, 0.6f },
        { 0, 9, 0, "You" + dot + "Ref", "You", "imported" + dot + "playing from cache", -1, false, true, 0.3f },
        { 0, 3, 0, "Sam" + dot + "Vox", "Sam", "stream 3", 11, false, false, 0.8f },
    };
    // The bound must match the rows of the table, and the index is shifted by one to step over the
    // placeholder lane.
    for (int i = 0; i < 4; ++i)
    {
        const auto& lane = lanes[i + 1];
        const auto& e = expected[i];
        SCOPED_TRACE (e.title);
        EXPECT_EQ (lane.slot, e.slot);
        EXPECT_EQ ((int) lane.streamId, e.streamId);
        EXPECT_EQ (lane.kind, e.kind);
        EXPECT_EQ (lane.title, e.title);
        EXPECT_EQ (lane.label, e.label);
        EXPECT_EQ (lane.status, e.caption);
        EXPECT_EQ (lane.subtitle, e.caption);
        EXPECT_EQ (lane.colourIndex, e.colour);
        EXPECT_EQ (lane.offline, e.offline);
        EXPECT_EQ (lane.muted, e.muted);
        EXPECT_FLOAT_EQ (lane.gain, e.gain);
        EXPECT_FALSE (lane.soloed);
    }
}

TEST (SessionFacts, BodyModeSoloAndStartReadyFromPeersGateAndRole)
{
    struct Case
    {
        const char* what;
        int named;
        int live;
        bool gate;
        bool hub;
        int startChoice;
        int body, mode;
        bool alone, startReady;
        int choiceAfter;
    };
    // A live peer, or a named one with the gate open, gives mode 1 and resets the start choice to
    // 0. Otherwise the choice is kept, and choice 2 sends a kept lane back to body 0. An open gate
    // without peers still means not working alone, as the last row shows.
    const Case cases[] = {
        { "fresh Hub", 0, 0, false, true, 0, 0, 0, true, false, 0 },
        { "track role", 0, 0, false, false, 0, 4, 0, true, false, 0 },
        { "live peer", 1, 1, false, true, 2, 2, 1, false, false, 0 },
        { "named peer and gate open", 1, 0, true, true, 1, 2, 1, false, false, 0 },
        { "kept lane, gate closed", 1, 0, false, true, 0, 1, 0, true, true, 0 },
        { "kept lane, start screen chosen", 1, 0, false, true, 2, 0, 0, true, false, 2 },
        { "solo chosen, gate open", 0, 0, true, true, 1, 1, 0, false, true, 1 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        SessionFactsInput in;
        // The roster flag stays false even in the live peer case; the live count is handed over
        // separately below.
        for (int i = 0; i < c.named; ++i)
            in.roster.push_back ({ (std::uint32_t) i + 1, "P" + juce::String (i), false });
        in.livePeers = c.live;
        in.captureGateOpen = c.gate;
        in.hubRole = c.hub;
        in.startChoice = c.startChoice;
        const auto f = deriveSessionFacts (in);
        EXPECT_EQ (f.bodyMode, c.body);
        EXPECT_EQ (f.sessionMode, c.mode);
        EXPECT_EQ (f.workingAlone, c.alone);
        EXPECT_EQ (f.startReady, c.startReady);
        EXPECT_EQ (f.startChoice, c.choiceAfter);
        EXPECT_EQ (f.namedPeerCount, c.named);
    }

    // A peer ended the session: while only its members stay named, the session reads as ended.
    SessionFactsInput ended;
    ended.roster = { { 2, "Bob", false } };
    ended.peerEndedPending = true;
    // Holds one member who has already gone. Only names still in the roster are reported, so Ann
    // drops out and 2:Bob remains; adding Cy, who is not in the set, ends the match altogether.
    ended.peerEndedSet = { "1:Ann", "2:Bob" };
    auto f = deriveSessionFacts (ended);
    EXPECT_TRUE (f.endedSessionPeersKnown);
    EXPECT_EQ (f.endedSessionPeers, juce::StringArray { "2:Bob" });
    ended.roster.push_back ({ 3, "Cy", false });
    EXPECT_FALSE (deriveSessionFacts (ended).endedSessionPeersKnown);

    // Entries are passed in reverse to show that the text is sorted by slot, so the order of the
    // roster doesn't alter it.
    EXPECT_EQ (laneFactsLogText ({ { 2, "Bob", true }, { 1, "Ann", false } }), "1:Ann:silent|2:Bob:playing");
    EXPECT_EQ (laneFactsLogText ({}), "");
}
TEST (StatusPill, EveryTextOfTheSessionStatus)
{
    const auto dot = juce::String::fromUTF8 (" \xc2\xb7 ");
    struct Case
    {
        int mode;
        SessionStatusFlags session;
        PeerStatusFlags peers;
        juce::String text;
        bool showsSession;
    };
    // In mode 1 the number comes from the peer flags: the fourth row has 2 in the session flags
    // and 3 in the peer flags, and reads 3 peers. That row also drops the capture note, since its
    // first peer flag is false. In mode 0 the ended flag wins over Solo, and Solo wins over
    // Hosting when the second and third session flags are both set.
    const Case cases[] = {
        { 1, {}, { true, 0 }, "Offline" + dot + "playing from cache", true },
        { 1, { 1, false, false, false, true }, { true, 1 }, "Synced" + dot + "1 peer", true },
        { 1, { 2, false, false, false, false }, { true, 2 }, "Synced" + dot + "2 peers" + dot + "not capturing", true },
        { 1, { 2, false, false, false, false }, { false, 3 }, "Synced" + dot + "3 peers", true },
        { 0, { 1, true, true, true, false }, {}, "Session ended" + dot + "playing from cache", false },
        { 0, { 1, true, true, false, false }, {}, "Solo" + dot + "playing from cache", false },
        { 0, { 0, true, true, false, false }, {}, "Solo" + dot + "no peers", false },
        { 0, { 0, false, true, false, true }, {}, "Hosting" + dot + "waiting for peers" + dot + "capturing", false },
        { 0, { 0, false, false, false, false }, {}, "Solo" + dot + "not capturing", false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.text);
        const auto pill = statusPillText (c.mode, c.session, c.peers);
        EXPECT_EQ (pill.text, c.text);
        EXPECT_EQ (pill.showsSession, c.showsSession);
    }
}
} // namespace
} // namespace kestrove::rewrite::testing
