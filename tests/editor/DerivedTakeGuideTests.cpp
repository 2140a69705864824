// The guide behind a peer card's "Create processed copy": the stream it picks, its texts by peer name, role and
// host, and on a Playback instance the receive source it points at that peer's part.

#include "chunks/ChunkTestSupport.h"
#include "editor/DisplayReady.h"
#include "editor/SessionEditorSupport.h"
#include "editor/export/DerivedTakeGuide.h"

#include <gtest/gtest.h>

namespace kestrove::rewrite::testing
{
namespace
{
using GuideLink = HubLinkOrchestrator;
using editor::RoutingHost;

// Fills just the four fields given here and leaves the others of the row at their defaults. In
// these tests type 0 is audio and type 1 is MIDI.
GuideLink::HubStreamRow guideRow (std::uint32_t slot, std::uint16_t streamId, std::uint8_t type, bool hasContent)
{
    GuideLink::HubStreamRow r;
    r.slot = slot;
    r.streamId = streamId;
    r.streamType = type;
    r.hasContent = hasContent;
    return r;
}

// Stores one short audio chunk under the given stream. Calls that differ in streamId give the
// store separate streams to offer.
void putTake (engine::ChunkStore& store, std::uint16_t streamId)
{
    store.put (makeChunk (makeKey (0, streamId, engine::StreamType::audio, 0, 960), { 7, 1, 2 }), false);
}

// Returns the topmost modal component if it is an alert window, and null if nothing is modal or
// something else is. The caller doesn't own the window and must not use it once it is dismissed.
juce::AlertWindow* openGuide()
{
    return dynamic_cast<juce::AlertWindow*> (juce::Component::getCurrentlyModalComponent());
}
} // namespace

TEST (DerivedTakeGuide, PicksThePeersAudioAndSaysWhatToDoWhereItRuns)
{
    // Slot 2 lists an empty stream before the filled one, so taking its first row would give
    // stream 0 instead of 4. Slot 3 has only MIDI, slot 1 only an empty audio stream, and slot 4,
    // asked for below, has no row at all.
    const std::vector<GuideLink::HubStreamRow> streams { guideRow (2, 0, 0, false), guideRow (2, 4, 0, true),
                                                         guideRow (3, 1, 1, true), guideRow (1, 0, 0, false) };
    // The expected sentences are spelled out in full, so a change of wording in the guide has to
    // be made here too.
    const juce::String routingReaper = "Add a track send from the Playback track to the Contribute track, and turn off "
                                       "the Playback track's Master send so it is not heard twice.";
    const juce::String routingOther =
        "Route the Playback track's audio output into the track that carries the Contribute instance, and enable "
        "input monitoring there (see your DAW's audio-routing docs).";
    const juce::String effects = "Put your effects after Tavorine on that track.";
    const juce::String keep =
        "Play the part you want to keep. The Contribute instance captures what it hears, which is your version.";

    // A named peer with audio, on a Contribute instance in Reaper: the stream that holds audio, four steps.
    auto guide = editor::buildDerivedTakeGuide (2, "  Ana Lima ", streams, false, RoutingHost::reaper);
    // The spaces around the name passed in must be gone, here and in the message.
    EXPECT_EQ (guide.title, "Create processed copy of Ana Lima's part");
    ASSERT_TRUE (guide.stream.has_value());
    EXPECT_EQ (guide.stream->streamId, 4);
    EXPECT_EQ (guide.message,
               "1. Add Tavorine on a new track, set its role to Playback, and pick Ana Lima's stream.\n2. " + effects +
                   "\n3. " + routingReaper + "\n4. " + keep +
                   "\n\nIf you record and upload the result, it uses storage under your account. It starts from Ana "
                   "Lima's performance, so credit them when you share the song. Tavorine does not record that link "
                   "yet.");

    // An unnamed peer whose audio is all empty, on a Playback instance in an unknown host.
    guide = editor::buildDerivedTakeGuide (1, "", streams, true, RoutingHost::other);
    // Without a name the title drops its "of ...'s part" ending, and the message says "this
    // contributor" and "their" instead.
    EXPECT_EQ (guide.title, "Create processed copy");
    ASSERT_TRUE (guide.stream.has_value());
    // An audio stream without content is still picked when the peer has no better one; hasContent
    // sets a preference and is not a condition.
    EXPECT_EQ (guide.stream->slot, 1u);
    // On a Playback instance the step that adds such a track falls away, so the effects step
    // becomes number 1 and three steps remain.
    EXPECT_EQ (guide.message,
               "This Tavorine is now playing this contributor's part on this track. That is everything Tavorine can "
               "do on its own: it cannot route your DAW for you.\n\n1. " +
                   effects + "\n2. " + routingOther + "\n3. " + keep +
                   "\n\nIf you record and upload the result, it uses storage under your account. It starts from "
                   "their performance, so credit them when you share the song. Tavorine does not record that link "
                   "yet.");

    // No audio from that peer: why, and no steps.
    guide = editor::buildDerivedTakeGuide (3, "Bo", streams, true, RoutingHost::reaper);
    // The MIDI row has content, yet it must not be picked: the stream type decides before the
    // content does.
    EXPECT_FALSE (guide.stream.has_value());
    EXPECT_EQ (guide.message, "1. Bo has shared MIDI, not audio. Play their MIDI on an instrument first, then rework "
                              "that track.\n");
    guide = editor::buildDerivedTakeGuide (4, "", streams, false, RoutingHost::other);
    EXPECT_EQ (guide.message, "1. this contributor has not shared any audio in this song yet. There is nothing to "
                              "rework until they do.\n");

    // Each host of the table has its own routing step.
    juce::StringArray steps;
    // Peer, streams and role stay the same, so only the host can make two messages differ.
    // Duplicates are dropped, so seven entries mean that no two hosts share a text. A host added
    // to the enum is covered only once it is listed here.
    for (const auto host : { RoutingHost::flStudio, RoutingHost::abletonLive, RoutingHost::cubase, RoutingHost::reaper,
                             RoutingHost::bitwig, RoutingHost::studioOne, RoutingHost::other })
        steps.addIfNotAlreadyThere (editor::buildDerivedTakeGuide (2, "A", streams, false, host).message);
    EXPECT_EQ (steps.size(), 7);
}

TEST (DerivedTakeGuide, OnAPlaybackTrackItPlaysThatPartAndElsewhereChangesNothing)
{
    // The guide opens as a real window, so this check comes before any processor or editor is
    // built.
    if (! displayReady())
        GTEST_SKIP() << "no X server for the guide's window";
    PluginProcessor hub (false);
    PluginProcessor track (false);
    putTake (hub.getOwnStore(), 0);
    putTake (hub.getOwnStore(), 3);
    EditorOnRig window (track);
    auto& editor = *window.editor;
    // Reads slot and stream under one lock, so the pair belongs to a single state. The mutex is
    // not recursive: don't call this while holding it.
    const auto source = [&track]
    {
        auto& link = track.getHubLink();
        const std::lock_guard<std::mutex> lock (link.stateMutex);
        return std::make_pair (link.linkFields.recvPeerSlot, link.linkFields.recvStreamId);
    };

    for (const int role : { GuideLink::roleSend, GuideLink::roleReceive })
    {
        SCOPED_TRACE (role);
        ASSERT_TRUE (editor.requestRole (role));
        // Each pass starts from stream 3, while the guide for slot 0 is expected to pick stream 0.
        // A change is therefore visible, and the result of one pass can't be mistaken for that of
        // the next.
        editor.chooseReceiveSource (0, 3, 0);
        editor.openDerivedTakeGuide (0);
        // Slot 0 is the Hub's own stream: no peer's name goes into the title.
        EXPECT_EQ (editor.getLastDerivedTakeGuide().first, "Create processed copy");
        auto* guide = openGuide();
        ASSERT_NE (guide, nullptr);
        EXPECT_EQ (guide->getName(), editor.getLastDerivedTakeGuide().first);
        // Dismisses the guide before the next pass, where openGuide could otherwise find this one.
        guide->exitModalState (1);
        // The Playback role moves from (0, 3) to (0, 0), and the Contribute role keeps (0, 3).
        EXPECT_EQ (source(), role == GuideLink::roleReceive ? std::make_pair (0, 0) : std::make_pair (0, 3));
        window.passFor (100);
    }
}
} // namespace kestrove::rewrite::testing
