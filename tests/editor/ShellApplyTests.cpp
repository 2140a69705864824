// The session snapshot applied to the window: the pair popover's rows, seats and lists, the footer's status text
// and the session toasts, from scripted sources and from a real connectivity service with in-memory links.

#include "connectivity/ConnectivityRig.h"
#include "editor/PluginEditor.h"
#include "editor/SessionEditorSupport.h"
#include "engine/chunks/ChunkMessage.h"
#include "plugin/PluginProcessor.h"
#include "support/LogWatch.h"
#include "support/ScriptedShellSources.h"
#include "widgets/KSToast.h"
#include "widgets/Typography.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>

namespace kestrove::rewrite::testing
{
namespace
{
// The separator between the parts of a footer text or a lane title: a space, the middle dot U+00B7
// as its two UTF-8 bytes, and a space. It goes through fromUTF8 because juce::String's plain char
// constructor expects ASCII.
const juce::String dot = juce::String::fromUTF8 (" \xc2\xb7 ");

// Runs the window by hand on a clock of its own: a test changes the scripted sources or the
// processor, lets passFor run the passes, then reads the widgets. Members are destroyed in reverse
// order, so the editor goes before the clock and the processor it refers to; keep it declared
// last.
struct ApplyFixture : ::testing::Test
{
    PluginProcessor processor { false };
    // Milliseconds, moved on by passFor alone. The start lies far below the 32-bit limit, so the
    // few seconds a test runs cannot wrap the counter.
    juce::uint32 clock = 0x40000000u;
    // Not owned: the object belongs to the seams handed to the editor, so this is to be used only
    // while the editor lives.
    ScriptedShellSources* sources = nullptr;
    std::unique_ptr<PluginEditor> editor;

    void SetUp() override
    {
        auto scripted = std::make_unique<ScriptedShellSources>();
        // Taken before the move below, which leaves the unique_ptr empty.
        sources = scripted.get();
        PluginEditor::Seams seams;
        // Captures the fixture, not the value, so the editor sees each step passFor adds to the
        // clock.
        seams.counter = [this] { return clock; };
        seams.sources = std::move (scripted);
        seams.startTimer = false;
        editor = std::make_unique<PluginEditor> (processor, std::move (seams));
        editor->setFirstRunStep (0);
    }

    // Gives a slot its peer name without making it live. The slot is ensured first so that there
    // is one to write to. An empty name is how the tests let a peer leave for good: a dropped peer
    // that still has its name keeps an offline row.
    void name (int slot, const juce::String& displayName)
    {
        processor.getPeerSlots().ensureSlot (slot);
        processor.getPeerSlots().withSlot (slot, [&] (engine::PeerSlot& s) { s.displayName = displayName; });
    }

    // Sets a link up or down in the three places that have to agree: the scripted source, the
    // slot's live flag and the processor's peer count. The tests name a slot before they connect
    // it.
    void connect (int slot, bool on)
    {
        // Slots count from 1, the scripted array from 0.
        sources->connected[(size_t) slot - 1] = on;
        processor.getPeerSlots().withSlot (slot, [on] (engine::PeerSlot& s) { s.live.store (on); });
        int count = 0;
        // Counted afresh from the array instead of stepped up or down, so connecting the same slot
        // twice still counts one peer.
        for (bool c : sources->connected)
            count += c ? 1 : 0;
        processor.setConnectedPeerCount (count);
    }

    // Runs one pass per 50 ms of test time, each before the clock moves. passFor (50) is thus a
    // single pass at the present time, passFor (100) two passes 50 ms apart; a length between two
    // steps is rounded up.
    void passFor (juce::uint32 ms)
    {
        for (juce::uint32 t = 0; t < ms; t += 50)
        {
            editor->runPass();
            clock += 50;
        }
    }

    // Collects the contents of the toasts the stack still finds, in order of id. Ids without a
    // toast are skipped, and ids from 64 on are not looked at, so a test that raises very many
    // toasts would need a higher bound.
    std::vector<widgets::KSToast::Content> toasts()
    {
        std::vector<widgets::KSToast::Content> out;
        for (int id = 1; id < 64; ++id)
            if (auto* toast = editor->getToasts().findToast (id))
                out.push_back (toast->getContent());
        return out;
    }

    /** The ids of the toasts with this title, oldest first (closing ones too). */
    std::vector<int> idsOf (const juce::String& title)
    {
        std::vector<int> ids;
        for (int id = 1; id < 64; ++id)
            if (auto* toast = editor->getToasts().findToast (id);
                toast != nullptr && toast->getContent().title == title)
                ids.push_back (id);
        return ids;
    }

    // Counts by exact title among the toasts the stack still finds. A count that stays at 1 over
    // further passes shows that the event was not announced again.
    int countToasts (const juce::String& title)
    {
        int n = 0;
        for (const auto& t : toasts())
            n += t.title == title ? 1 : 0;
        return n;
    }
};

// Follows two peers through the three stages the window tells apart: joined, dropped but still
// named, and gone with the name cleared.
TEST_F (ApplyFixture, PeerRowsStatusAndToastsFollowTheSessionFromJoinToLeave)
{
    // Created before the first pass, so that the lane facts lines logged further down fall within
    // its watch.
    const LogWatch log;
    auto& popover = editor->getPairPopover();
    auto& footer = editor->getFooter();
    passFor (50);
    EXPECT_EQ (footer.statusText, "Solo" + dot + "no peers");
    EXPECT_TRUE (editor->getStartBody().isVisible());

    name (1, "Ann");
    name (2, "Bob");
    connect (1, true);
    connect (2, true);
    passFor (100);
    ASSERT_EQ (popover.peerRows.size(), 2u);
    const auto& facts = editor->getLaneFacts();
    for (size_t i = 0; i < 2; ++i)
    {
        const auto& row = popover.peerRows[i];
        EXPECT_EQ (row.name, i == 0 ? "Ann" : "Bob");
        EXPECT_EQ (row.slot, (int) i + 1);
        // Compared with the lane facts and not with a fixed number: what matters is that a peer
        // has the same colour in the popover as in the lanes.
        EXPECT_EQ (row.colourIndex, facts.peers[i].colour);
        EXPECT_FALSE (row.offline);
        EXPECT_GT (row.sinceMs, 0);
    }
    EXPECT_EQ (footer.statusText, "Synced" + dot + "2 peers" + dot + "not capturing");
    EXPECT_TRUE (log.contains ("SHELL: lane facts now [1:Ann:silent|2:Bob:silent] live peers 2"));
    // The start screen gives way to the session.
    EXPECT_FALSE (editor->getStartBody().isVisible());
    ASSERT_EQ (countToasts ("Ann connected"), 1);
    for (const auto& t : toasts())
        if (t.title == "Ann connected")
        {
            EXPECT_EQ (t.body, "Their audio is mixing into your output.");
            EXPECT_EQ (t.avatarName, "Ann");
            EXPECT_EQ (t.avatarColour, facts.peers[0].colour);
        }

    // Only the link goes; Bob keeps his name. His row therefore stays, marked offline, while the
    // footer counts just the live peer.
    connect (2, false);
    passFor (100);
    EXPECT_EQ (countToasts ("Bob dropped"), 1);
    EXPECT_TRUE (popover.peerRows[1].offline);
    EXPECT_EQ (footer.statusText, "Synced" + dot + "1 peer" + dot + "not capturing");
    // Four more passes with nothing changed: neither the drop nor the earlier join may be
    // announced a second time.
    passFor (200);
    EXPECT_EQ (countToasts ("Bob dropped"), 1);
    EXPECT_EQ (countToasts ("Ann connected"), 1);

    // With both links down but the names still there the footer speaks of the cache. Only clearing
    // the names below empties the rows and brings back "no peers".
    connect (1, false);
    passFor (50);
    EXPECT_EQ (footer.statusText, "Solo" + dot + "playing from cache");
    name (1, {});
    name (2, {});
    passFor (100);
    EXPECT_EQ (countToasts ("Ann left"), 1);
    for (const auto& t : toasts())
    {
        if (t.title == "Ann left")
        {
            EXPECT_EQ (t.body, "Back to solo.");
        }
    }
    EXPECT_TRUE (popover.peerRows.empty());
    EXPECT_EQ (footer.statusText, "Solo" + dot + "no peers");
    EXPECT_TRUE (log.contains ("SHELL: lane facts now [none] live peers 0"));
    passFor (200);
    EXPECT_EQ (countToasts ("Ann left"), 1);
}

TEST_F (ApplyFixture, ALinkHeldUpByTheNetworkIsAnnouncedAndSoIsItsRecoveryOrItsDrop)
{
    name (1, "Ann");
    connect (1, true);
    passFor (100);
    // The body of the first toast with this title, or an empty string if there is none, which then
    // fails the comparison with the expected text.
    const auto bodyOf = [this] (const juce::String& title)
    {
        for (const auto& t : toasts())
            if (t.title == title)
                return t.body;
        return juce::String();
    };

    // Keep-alives arrive every 2 s on a live link: nothing is said until the peer has been unheard for 5 s.
    sources->quiet[0] = 4999;
    passFor (100);
    EXPECT_EQ (countToasts ("Waiting for Ann"), 0);
    sources->quiet[0] = 12000;
    passFor (100);
    // A longer silence within the same outage: it must neither raise a second notice nor move the
    // start of the outage, which the 12 s expected below depends on.
    sources->quiet[0] = 14000;
    passFor (100);
    EXPECT_EQ (countToasts ("Waiting for Ann"), 1);
    EXPECT_EQ (bodyOf ("Waiting for Ann"), "Their connection is interrupted. What already arrived keeps playing.");
    EXPECT_EQ (countToasts ("Ann is back"), 0);
    // The notice says what holds for as long as it holds: it has no timeout of its own, however long the outage.
    auto& stack = editor->getToasts();
    const auto waiting = idsOf ("Waiting for Ann");
    ASSERT_EQ (waiting.size(), 1u);
    EXPECT_EQ (stack.remainingMs (waiting[0]), -1);
    // A toast on its way out may still be in the stack while it closes, so either state counts as
    // leaving.
    const auto leaving = [&stack] (int id) { return stack.findToast (id) == nullptr || stack.isClosing (id); };

    // Heard again: the outage is told in whole seconds from when Ann was last heard, and the wait is over.
    sources->quiet[0] = 20;
    passFor (100);
    EXPECT_EQ (countToasts ("Ann is back"), 1);
    EXPECT_EQ (bodyOf ("Ann is back"),
               "The connection recovered after 12 s. What they played meanwhile is arriving now.");
    EXPECT_TRUE (leaving (waiting[0]));

    // Held up again, and this time the link goes: the drop is what the window says, and nobody is waited for.
    sources->quiet[0] = 6000;
    passFor (100);
    // The list can still hold the first notice while it closes, so the newest id is the last one.
    // The check against the first id below proves that a new toast was raised and the old one not
    // reused.
    const auto waitingAgain = idsOf ("Waiting for Ann");
    ASSERT_FALSE (waitingAgain.empty());
    ASSERT_NE (waitingAgain.back(), waiting[0]);
    EXPECT_FALSE (leaving (waitingAgain.back()));
    // Both change before the next pass, which therefore finds a peer with no silence to report and
    // no link. That must read as a drop; the count of "Ann is back" stays at the one from before.
    sources->quiet[0] = 0;
    connect (1, false);
    passFor (100);
    EXPECT_EQ (countToasts ("Ann dropped"), 1);
    EXPECT_EQ (countToasts ("Ann is back"), 1);
    EXPECT_TRUE (leaving (waitingAgain.back()));

    // Whole in the toast's card for a name of eleven letters: the title on its one line, the body on the lines
    // the card gives it.
    const auto textWidth = (float) (widgets::KSToast::kWidth - 86);
    for (const auto& t : toasts())
    {
        // The longer name and a three-digit outage stand in for the short ones the test used, to
        // measure a wider text than the one on screen.
        const auto title = t.title.replace ("Ann", "Maximiliane");
        EXPECT_LE (widgets::fontWithStyle ("Bold", 13.0f).getStringWidthFloat (title), textWidth) << title;
        juce::GlyphArrangement body;
        body.addJustifiedText (widgets::fontWithStyle ("Regular", 12.0f), t.body.replace ("12 s", "120 s"), 0.0f, 0.0f,
                               textWidth, juce::Justification::topLeft);
        // Counts the lines by their baselines: a glyph whose baseline differs from that of the
        // glyph before it starts a new line. The start value of -1 makes the first glyph count as
        // one.
        int lines = 0;
        float lastY = -1.0f;
        for (int i = 0; i < body.getNumGlyphs(); ++i)
            if (body.getGlyph (i).getBaselineY() != lastY)
                ++lines, lastY = body.getGlyph (i).getBaselineY();
        EXPECT_LE (lines, widgets::KSToast::bodyLines (t.body)) << t.body;
    }
}

TEST_F (ApplyFixture, AnOpenFriendsPanelListsAPeerWhoJoinsWhileItIsOpen)
{
    // Signed in, every request answered with a network error: the panel lists what the session shows.
    auto& friends = processor.getFriends();
    friends.configure ("https://127.0.0.1:9", [] { return juce::String ("bearer"); });
    // Answers each request in place with a default result, so the panel gets no friends from a
    // server and the rows checked below come from the session.
    friends.setTransportForTesting (
        [] (const juce::String&, const juce::String&, const juce::String&, const juce::String&, const juce::String&)
        { return engine::TransportResult(); });
    editor->setFriendsPanelOpen (true);
    passFor (100);
    auto& panel = editor->getFriendsPanel();
    ASSERT_TRUE (panel.isOpen());
    EXPECT_EQ (panel.findRowButton ("add::1"), nullptr);

    // The panel is not closed and opened again here, so the new row can only come from the passes.
    name (1, "Ann");
    connect (1, true);
    passFor (100);
    EXPECT_NE (panel.findRowButton ("add::1"), nullptr) << "the peer who joined is not in \"In this session\"";

    connect (1, false);
    name (1, {});
    passFor (100);
    EXPECT_EQ (panel.findRowButton ("add::1"), nullptr);
}

TEST_F (ApplyFixture, SeatsPairingLatencyAndTheLanListReachThePopover)
{
    auto& popover = editor->getPairPopover();
    name (1, "Ann");
    connect (1, true);
    sources->roundTrips[0] = 42.4;
    engine::DiscoveredPeer lan;
    lan.peerId[0] = 7;
    lan.name = "Lou";
    lan.address = "10.0.0.5";
    lan.port = 4100;
    // Wall clock time, not the fixture's counter: the entry has to be recent by the real clock for
    // the row to be expected as fresh.
    lan.lastSeenMs = juce::Time::currentTimeMillis();
    sources->lan = { lan };
    passFor (50);
    EXPECT_TRUE (popover.lanPeers.empty()) << "no LAN list while the popover is closed";

    popover.setState (shell::PairPopover::start);
    popover.setVisible (true);
    // Twenty-one passes, the last one a full second after the first, so a list that is refreshed
    // less often than each pass still gets its turn.
    passFor (1050);
    ASSERT_EQ (popover.lanPeers.size(), 1u);
    EXPECT_EQ (popover.lanPeers[0].name, "Lou");
    EXPECT_TRUE (popover.lanPeers[0].fresh);
    ASSERT_EQ (popover.peerRows.size(), 1u);
    EXPECT_DOUBLE_EQ (popover.peerRows[0].rttMs, 42.4);

    // The free seat alone decides whether the button is enabled. The peer count only picks the
    // wording when there is none: 3 connected gives "All lanes in use", 5 gives "Session full".
    struct Case
    {
        bool freeSeat;
        int connected;
        const char* text;
    };
    for (const auto& c : { Case { false, 3, "All lanes in use" }, Case { false, 5, "Session full" },
                           Case { true, 3, "Add another peer" } })
    {
        SCOPED_TRACE (c.text);
        sources->freeSeat = c.freeSeat;
        // Set directly and not through connect(), so the count changes while Ann remains the only
        // connected peer in the sources.
        processor.setConnectedPeerCount (c.connected);
        passFor (50);
        EXPECT_EQ (popover.addPeerButton.getText(), c.text);
        EXPECT_EQ (popover.addPeerButton.isEnabled(), c.freeSeat);
        EXPECT_EQ (popover.hasFreeLane, c.freeSeat);
    }

    EXPECT_FALSE (popover.joinInFlight);
    // A single pairing entry is enough for the popover to show a join in flight.
    sources->pairing[3] = true;
    passFor (50);
    EXPECT_TRUE (popover.joinInFlight);
}

TEST_F (ApplyFixture, TheInviteCountsDownToItsExpiryAndTheCodeLeavesEverySurface)
{
    auto& popover = editor->getPairPopover();
    sources->sessionCode = "amber-fox-ink";
    // Seconds are rounded up: 125001 ms shows as 126, and the 1 ms set below still shows as 1.
    // Only a remaining time of 0 shows 0, so the countdown does not reach zero while the invite is
    // still good.
    sources->inviteRemaining = 125001;
    processor.openCaptureGate ("hosting");
    passFor (100);
    EXPECT_EQ (popover.sessionCode, "amber-fox-ink");
    EXPECT_EQ (popover.inviteSecondsLeft, 126);
    EXPECT_EQ (editor->getFooter().statusText, "Hosting" + dot + "waiting for peers" + dot + "capturing");
    sources->inviteRemaining = 1;
    passFor (50);
    EXPECT_EQ (popover.inviteSecondsLeft, 1);

    // An expiry seen with the code still there moves the card from paired to hosting. The same
    // state is set once more after the code has gone, and then it has to stay.
    popover.setState (shell::PairPopover::paired);
    sources->inviteRemaining = 0;
    passFor (50);
    EXPECT_EQ (popover.inviteSecondsLeft, 0);
    EXPECT_EQ (popover.state, shell::PairPopover::hosting);
    // The service drops an expired invite's code: every surface follows and the countdown stops.
    sources->sessionCode = {};
    passFor (50);
    EXPECT_TRUE (popover.sessionCode.isEmpty());
    EXPECT_TRUE (editor->getHeader().sessionCode.isEmpty());
    popover.setState (shell::PairPopover::paired);
    passFor (50);
    EXPECT_EQ (popover.state, shell::PairPopover::paired);
}

TEST_F (ApplyFixture, TheOwnLaneNamesTheInstancesRoleFromTheFirstPassOn)
{
    passFor (50);
    auto& playlist = editor->getActiveBody().playlist;
    ASSERT_GT (playlist.getNumLanes(), 0);
    EXPECT_EQ (playlist.getLane (0)->title, processor.getDisplayName() + dot + "Hub");

    // A role change relabels the lane with the pass that sees it.
    ASSERT_TRUE (processor.requestRoleChange (PluginProcessor::roleTrackSend));
    passFor (50);
    EXPECT_EQ (playlist.getLane (0)->title, processor.getDisplayName() + dot + "Contribute");
}

TEST_F (ApplyFixture, APeerStreamStaysHiddenUntilItsFirstAudibleChunk)
{
    const LogWatch log;
    name (1, "Ann");
    connect (1, true);
    sources->directory = { { 1, 3, 0, "Keys" } };
    sources->revision = 1;
    passFor (50);
    // The lane key worked out by hand: 131072 + 1000 + 6 = 132078. The 3 is the one in the
    // directory entry above, and it returns in the chunk's key below.
    const int key = ((1 << 17) | 1000) + 2 * 3;
    const auto line = [] (const juce::String& keys)
    { return "LANES: hide-until-audio set now [" + keys + "] (store-truth: these lanes' stores hold no audio chunk)"; };
    EXPECT_EQ (log.countLinesContaining (line (juce::String (key))), 1);
    EXPECT_EQ (editor->getLaneFacts().hideUntilAudio, std::set<int> { key });
    // Kept to show that the signature changes once the lane is no longer hidden, even though the
    // directory stays the same.
    const auto hidden = editor->getLaneFacts().signature;

    // Three bytes that are no real encoded audio are enough: the lane is shown because the peer's
    // store holds a chunk, and nothing here decodes it.
    engine::Chunk chunk;
    chunk.key = { 1, 0, 960, 3, 0 };
    const char bytes[] = { 1, 2, 3 };
    chunk.payload = juce::MemoryBlock (bytes, sizeof (bytes));
    chunk.contentHash = 0x5678;
    chunk.frames = 1;
    processor.getPeerSlots().withStore (1,
                                        [&chunk] (engine::ChunkStore& store) { store.put (std::move (chunk), false); });
    passFor (100);
    EXPECT_TRUE (editor->getLaneFacts().hideUntilAudio.empty());
    EXPECT_NE (editor->getLaneFacts().signature, hidden);
    // Two passes ran since the chunk arrived, yet the line with the empty set appears once: the
    // set is logged when it changes, not on each pass.
    EXPECT_EQ (log.countLinesContaining (line ({})), 1);
    EXPECT_EQ (log.countLinesContaining (line (juce::String (key))), 1);
}

TEST_F (ApplyFixture, AnOpenPairedCardFallsBackWhenTheLastLivePeerGoes)
{
    const LogWatch log;
    auto& popover = editor->getPairPopover();
    name (1, "Ann");
    // Two rounds on the same window: with a broker address the card falls back to hosting, without
    // one to the start card with direct connect open.
    for (const juce::String broker : { "http://127.0.0.1:9", "" })
    {
        SCOPED_TRACE (broker);
        sources->broker = broker;
        connect (1, true);
        popover.setVisible (true);
        popover.setState (shell::PairPopover::paired);
        // Reset in each round, so that an open direct connect section afterwards is the work of
        // the fallback.
        popover.directConnectOpen = false;
        passFor (50);
        EXPECT_EQ (popover.state, shell::PairPopover::paired);

        connect (1, false);
        passFor (50);
        const bool invited = broker.isNotEmpty();
        EXPECT_EQ (popover.state, invited ? shell::PairPopover::hosting : shell::PairPopover::start);
        EXPECT_EQ (popover.directConnectOpen, ! invited);
        // The log covers both rounds, but each has its own closing word, so one line per text also
        // means that the message was not repeated within a round.
        EXPECT_EQ (
            log.countLinesContaining (juce::String ("PAIR: last live peer gone - converting open Paired panel to ") +
                                      (invited ? "Invited" : "Solo")),
            1);
    }
}

TEST_F (ApplyFixture, TheSettingsDialogShowsTheCloudWorkersStatusFromTheSources)
{
    sources->cloud.state = 3;
    sources->cloud.pendingChunks = 1;
    // Opening the dialog fills the cell by itself; no pass runs before the first check. The second
    // status arrives while the dialog is open and needs the pass below.
    editor->setSettingsOpen (true);
    auto& cell = editor->getSettingsDialog().networkTab->cloudSyncCell;
    EXPECT_EQ (cell.statusText, "Syncing 1 chunk");
    sources->cloud.state = 5;
    sources->cloud.errorCode = "not_found";
    passFor (50);
    EXPECT_EQ (cell.statusText, "That cloud project is gone.");
}

TEST_F (ApplyFixture, RestoredContentOpensTheSessionBodyOnce)
{
    // A take in the own store is restored content: the window leaves the start screen for the session.
    EXPECT_TRUE (editor->getStartBody().isVisible());
    engine::Chunk chunk;
    // The key starts with 0 and the chunk goes into the processor's own store, so no peer is
    // involved and the footer still says "no peers" at the end.
    chunk.key = { 0, 0, 960, 0, 0 };
    const char bytes[] = { 1, 2, 3 };
    chunk.payload = juce::MemoryBlock (bytes, sizeof (bytes));
    chunk.contentHash = 0x1234;
    chunk.frames = 1;
    processor.getOwnStore().put (std::move (chunk), false);
    passFor (50);
    EXPECT_FALSE (editor->getStartBody().isVisible());
    EXPECT_EQ (editor->getSessionFacts().bodyMode, 1);
    EXPECT_EQ (editor->getFooter().statusText, "Solo" + dot + "no peers");
}

// Builds a transport message of 11 bytes: two header bytes, the position as a 4-byte float, one
// byte for playing and the tempo as a 4-byte float. The floats are copied in the machine's own
// byte order.
juce::MemoryBlock transportMessage (float position, bool playing, float tempo)
{
    juce::MemoryBlock message;
    const std::uint8_t head[] = { 3, 2 };
    message.append (head, 2);
    message.append (&position, 4);
    const std::uint8_t play = playing ? 1 : 0;
    message.append (&play, 1);
    message.append (&tempo, 4);
    return message;
}

// The same window with no scripted sources: messages go in through an in-memory link, and the
// toast, the lane facts and the popover row come out at the other end.
TEST (ShellApplyLive, ARealPeerAt126BpmRaisesTheTempoToastAndFillsItsRow)
{
    ConnectivityRig rig;
    auto& processor = rig.processor;
    auto* link = rig.connect (2);
    rig.nameLane (2, "Ann");
    link->receive (transportMessage (8.0f, true, 126.0f));
    for (int beat = 0; beat < 3; ++beat)
        link->receive (engine::encodeChunkMessage (toneChunk (0, beat)));
    // Carries a time 30 ms before the rig's clock, from which the row's round trip of 30 ms is
    // measured; the check allows 1 ms either way.
    link->receive (engine::WireProtocol::encodeU64Message (7, (std::uint64_t) rig.clockMs.load() - 30));

    juce::AudioPlayHead::PositionInfo position;
    position.setBpm (120.0);
    position.setTimeSignature (juce::AudioPlayHead::TimeSignature { 4, 4 });
    // Gives the host a tempo of 120 before the window's first pass, so that the peer's 126 has
    // something to differ from.
    publishHostSnapshot (processor.getCaptureStatus(), juce::Optional<juce::AudioPlayHead::PositionInfo> (position));

    // Declared before the editor, whose counter refers to it, so that it outlives the editor.
    juce::uint32 clock = 0x40000000u;
    PluginEditor::Seams seams;
    seams.counter = [&clock] { return clock; };
    seams.startTimer = false;
    PluginEditor editor (processor, std::move (seams));
    editor.setFirstRunStep (0);
    editor.getPairPopover().setVisible (true);
    const auto passFor = [&] (juce::uint32 ms)
    {
        for (juce::uint32 t = 0; t < ms; t += 50)
        {
            editor.runPass();
            clock += 50;
        }
    };
    passFor (2100);
    const auto body = "You are at 120 BPM, Ann is at 126. Lanes will not line up until you match tempos.";
    int warned = 0;
    for (int id = 1; id < 64; ++id)
        if (auto* toast = editor.getToasts().findToast (id))
            if (toast->getContent().title == "Tempo mismatch")
            {
                EXPECT_EQ (toast->getContent().body, body);
                ++warned;
            }
    EXPECT_EQ (warned, 1);

    const auto& facts = editor.getLaneFacts();
    ASSERT_EQ (facts.peers.size(), 1u);
    EXPECT_TRUE (facts.peers[0].connected);
    EXPECT_EQ (facts.peers[0].chunkCount, 3u);
    EXPECT_FLOAT_EQ (facts.peers[0].playPosition, 8.0f);
    const auto& rows = editor.getPairPopover().peerRows;
    ASSERT_EQ (rows.size(), 1u);
    EXPECT_EQ (rows[0].name, "Ann");
    EXPECT_EQ (rows[0].slot, 2);
    EXPECT_NEAR (rows[0].rttMs, 30.0, 1.0);

    // The same tempo again is not news; a peer that matches the host clears the warning.
    passFor (2100);
    link->receive (transportMessage (9.0f, true, 120.0f));
    passFor (2100);
    int total = 0;
    for (int id = 1; id < 64; ++id)
        if (auto* toast = editor.getToasts().findToast (id))
            total += toast->getContent().title == "Tempo mismatch" ? 1 : 0;
    EXPECT_EQ (total, 1);
}

// Two peers recorded under their own tempo maps; the session follows the lower slot where both worked: only the
// other peer's lanes carry the mark, and none do once tempo warnings are off.
TEST (ShellApplyLive, APeerLaneRecordedAtAnotherTempoThanTheSessionIsMarked)
{
    ConnectivityRig rig;
    auto& processor = rig.processor;
    const std::pair<unsigned, double> peers[] = { { 2, 126.0 }, { 3, 120.0 } };
    for (const auto& [slot, bpm] : peers)
    {
        auto* link = rig.connect (slot);
        rig.nameLane (slot, slot == 2 ? "Ann" : "Bo");
        link->receive (engine::WireProtocol::encodeTempoMap ({ { 0, bpm } }));
        for (int beat = 0; beat < 3; ++beat)
            link->receive (engine::encodeChunkMessage (toneChunk (0, beat)));
    }
    // What each peer recorded, as the track-link pass measures it.
    processor.getHubLink().serviceTrackLink();

    EditorOnRig window (processor);
    window.editor->setFirstRunStep (0);
    auto& playlist = window.editor->getActiveBody().playlist;
    // Sums the lanes up by slot: a slot is marked if at least one of its lanes is. An unmarked
    // lane also creates its entry, so the map tells a slot without a mark from a slot without
    // lanes.
    const auto marks = [&]
    {
        std::map<int, bool> bySlot;
        for (int i = 0; i < playlist.getNumLanes(); ++i)
            if (const auto* lane = playlist.getLane (i))
                bySlot[lane->slot] = bySlot[lane->slot] || lane->tempoMismatch;
        return bySlot;
    };
    window.passFor (2100);
    auto shown = marks();
    // Has to come before the lookups below: operator[] adds a missing slot as unmarked, so a peer
    // without lanes would pass as one without a mark.
    ASSERT_EQ (shown.count (2) + shown.count (3), 2u) << "both peers' lanes are in the playlist";
    EXPECT_FALSE (shown[2]);
    EXPECT_TRUE (shown[3]);
    EXPECT_FALSE (shown[0]);

    {
        auto& tempo = processor.getSessionTempo();
        // The mutex is held for this one write only and released at the end of the block, before
        // the passes run.
        const std::lock_guard<std::mutex> lock (tempo.mutex);
        tempo.tempoWarn = false;
    }
    window.passFor (2100);
    shown = marks();
    EXPECT_FALSE (shown[3]) << "tempo warnings are off";
}

// The window's edge glows while a session runs, and no longer once it ended: its outermost pixels take the accent
// over what lies one pixel further in.
TEST_F (ApplyFixture, TheEdgeGlowsWhileASessionRuns)
{
    editor->setSize (1056, 984);
    const auto accent = tokens::tokensForTheme ((tokens::ThemeId) processor.getSettingsMirror().themeId).accent;
    // Compares two neighbouring pixels halfway down the left edge, by the sum of their channel
    // distances to the accent. The outer one must be closer by more than 20: distances of 150
    // outside and 200 inside count as a glow, 185 and 200 do not. Comparing neighbours makes the
    // test independent of the background colour.
    const auto glows = [&]
    {
        const auto image = editor->createComponentSnapshot (editor->getLocalBounds());
        const auto distance = [&accent] (juce::Colour c)
        {
            return std::abs (c.getRed() - accent.getRed()) + std::abs (c.getGreen() - accent.getGreen()) +
                   std::abs (c.getBlue() - accent.getBlue());
        };
        const int y = image.getHeight() / 2;
        return distance (image.getPixelAt (0, y)) + 20 < distance (image.getPixelAt (1, y));
    };
    passFor (1500); // past the splash
    EXPECT_FALSE (glows());

    name (1, "Ann");
    connect (1, true);
    passFor (100);
    EXPECT_TRUE (glows());

    // Both steps are needed to end the session: a peer who is only disconnected keeps a named slot
    // and counts as dropped, not as gone.
    connect (1, false);
    name (1, {});
    passFor (200);
    EXPECT_FALSE (glows());
}

} // namespace
} // namespace kestrove::rewrite::testing
