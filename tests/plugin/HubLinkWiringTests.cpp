// The processor's side of the hub link: the role at start-up, role changes and what they re-publish, the link
// statuses with the capture gate they drive, and sibling instances that outlive their Hub. Every instance built
// here withdraws its registry entry when destroyed; no test assumes a handle.

#include "plugin/ProcessorTestSupport.h"
#include "support/StoreTakes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <thread>

namespace kestrove::rewrite::testing
{
namespace
{

using Link = HubLinkOrchestrator;

int passOf (PluginProcessor& instance)
{
    instance.getHubLink().serviceTrackLink();
    return instance.getHubLink().linkStatus.load();
}

void putTake (engine::ChunkStore& store, std::uint16_t streamId, int beats = 2, unsigned seed = 11)
{
    for (auto chunk : opusNoiseTake (beats, 0, seed))
    {
        chunk.key.streamId = streamId;
        store.put (std::move (chunk), false);
    }
}

/** The track's receive mirror holds exactly the source's takes of that stream, byte for byte. */
void expectMirrorOf (Link& link, const engine::ChunkStore& source, std::uint16_t streamId, std::size_t takes)
{
    std::vector<engine::ChunkStore::IndexEntry> mirrored, wanted;
    link.receiveStore.keysOfPeer (0, mirrored);
    source.keysOfPeer (0, wanted);
    wanted.erase (std::remove_if (wanted.begin(), wanted.end(),
                                  [streamId] (const engine::ChunkStore::IndexEntry& row)
                                  { return row.key.streamId != streamId; }),
                  wanted.end());
    ASSERT_EQ (wanted.size(), takes);
    EXPECT_EQ (mirrored.size(), wanted.size()) << "only the chosen stream plays";
    for (std::size_t i = 0; i < std::min (mirrored.size(), wanted.size()); ++i)
        EXPECT_EQ (mirrored[i].contentHash, wanted[i].contentHash) << i;
}

std::unique_ptr<juce::XmlElement> savedRoot (PluginProcessor& instance)
{
    juce::MemoryBlock blob;
    instance.getStateInformation (blob);
    return juce::AudioProcessor::getXmlFromBinary (blob.getData(), (int) blob.getSize());
}

TEST (HubLinkWiring, TheFirstInstanceIsTheHubAndTheNextLinkToIt)
{
    PluginProcessor hub (false);
    PluginProcessor track (false);
    PluginProcessor midiTrack (true);
    ASSERT_EQ (hub.getInstanceRole(), Link::roleHub);
    EXPECT_EQ (track.getInstanceRole(), Link::roleSend);
    EXPECT_EQ (midiTrack.getInstanceRole(), Link::roleSend);
    // The registry identity is the project cache id.
    EXPECT_EQ (track.getLinkHubProjectId(), hub.getProjectCacheId());

    // The Hub hands out stream ids once its project cache is attached; then only the track's own choice stops
    // it from contributing.
    ASSERT_TRUE (waitUntil ([&] { return hub.isProjectCacheLoaded(); }));
    EXPECT_EQ (passOf (track), Link::statusContributeOff);
    EXPECT_GT (track.getSendStreamId(), 0);

    // A Hub that becomes a track is no longer found; the track learns it on its next pass.
    hub.setInstanceRole (Link::roleSend);
    EXPECT_EQ (passOf (track), Link::statusNoHub);

    // And back: the re-published entry carries the Hub again.
    hub.setInstanceRole (Link::roleHub);
    EXPECT_EQ (passOf (track), Link::statusContributeOff);
}

TEST (HubLinkWiring, TwoHubsLeaveATrackWithoutAHubUntilOneIsPicked)
{
    PluginProcessor first (false);
    PluginProcessor second (false);
    ASSERT_EQ (first.getInstanceRole(), Link::roleHub);
    second.setInstanceRole (Link::roleHub);
    ASSERT_TRUE (waitUntil ([&] { return second.isProjectCacheLoaded(); }));

    PluginProcessor track (false);
    ASSERT_EQ (track.getInstanceRole(), Link::roleSend);
    EXPECT_TRUE (track.getLinkHubProjectId().isEmpty());
    EXPECT_EQ (passOf (track), Link::statusNoHub);
    EXPECT_EQ (passOf (track), Link::statusNoHub);

    // The editor's Hub picker writes the chosen Hub's identity; from then on the track stays with it.
    {
        auto& link = track.getHubLink();
        const std::lock_guard<std::mutex> lock (link.stateMutex);
        link.linkFields.hubProjectId = second.getProjectCacheId();
    }
    EXPECT_EQ (passOf (track), Link::statusContributeOff);
    EXPECT_EQ (passOf (track), Link::statusContributeOff);
    EXPECT_EQ (track.getLinkHubProjectId(), second.getProjectCacheId());

    // The pick is saved with the project; taking the project's cache id back on restore keeps it.
    juce::MemoryBlock blob;
    track.getStateInformation (blob);
    track.setStateInformation (blob.getData(), (int) blob.getSize());
    EXPECT_EQ (track.getLinkHubProjectId(), second.getProjectCacheId());
    EXPECT_EQ (passOf (track), Link::statusContributeOff);
}

TEST (HubLinkWiring, AnInstanceMadeASecondHubRunsItsOwnSession)
{
    // A second master-bus instance starts as a track of the first Hub, linked to it, and is then made a Hub.
    PluginProcessor first (false);
    PluginProcessor second (false);
    ASSERT_EQ (second.getInstanceRole(), Link::roleSend);
    ASSERT_EQ (second.getLinkHubProjectId(), first.getProjectCacheId());
    ASSERT_TRUE (second.requestRoleChange (Link::roleHub));
    ASSERT_EQ (first.getInstanceRole(), Link::roleHub);

    // Every relay of the second Hub (chat, shared files, the session handle) reaches the second Hub itself.
    std::uint64_t visited = 0;
    second.getHubLink().visitLinkedHub (
        [&visited] (engine::SharedSessionRegistry::HubEndpoint&, unsigned long long handle) { visited = handle; });
    EXPECT_EQ (visited, second.getHubLink().registrationKey());
    EXPECT_EQ (second.getHubLink().getLinkedHubSessionHandle(), second.getProjectHandle());

    // A line written at the second Hub is not shown to the first Hub's session.
    second.getChatRelay().sendChat ("for my session only", -1);
    first.getChatRelay().pollRelay();
    for (const auto& message : first.getChatRelay().messagesAfter (0))
        EXPECT_NE (message.text, "for my session only");

    // The same after the project is saved and the second Hub is restored with the link it kept.
    juce::MemoryBlock blob;
    second.getStateInformation (blob);
    second.setStateInformation (blob.getData(), (int) blob.getSize());
    visited = 0;
    second.getHubLink().visitLinkedHub (
        [&visited] (engine::SharedSessionRegistry::HubEndpoint&, unsigned long long handle) { visited = handle; });
    EXPECT_EQ (visited, second.getHubLink().registrationKey());
}

juce::MemoryBlock stateOf (PluginProcessor& instance)
{
    juce::MemoryBlock blob;
    instance.getStateInformation (blob);
    return blob;
}

void restore (PluginProcessor& instance, const juce::MemoryBlock& blob)
{
    instance.setStateInformation (blob.getData(), (int) blob.getSize());
}

juce::String visitedHubOf (PluginProcessor& track)
{
    juce::String identity;
    track.getHubLink().visitLinkedHub ([] (engine::SharedSessionRegistry::HubEndpoint&, unsigned long long) {},
                                       &identity);
    return identity;
}

TEST (HubLinkWiring, AReopenedProjectLinksEachTrackToItsSavedHubWhateverTheRestoreOrder)
{
    // Two sessions in one project: Hub A on the master bus, Hub B on a bus, and a track of B's session.
    juce::MemoryBlock savedA, savedB, savedTrack;
    juce::String idA, idB;
    {
        PluginProcessor hubA (false);
        PluginProcessor hubB (false);
        PluginProcessor track (false);
        ASSERT_TRUE (hubB.requestRoleChange (Link::roleHub));
        track.getHubLink().setLinkedHubId (hubB.getProjectCacheId());
        ASSERT_EQ (visitedHubOf (track), hubB.getProjectCacheId());
        idA = hubA.getProjectCacheId();
        idB = hubB.getProjectCacheId();
        savedA = stateOf (hubA);
        savedB = stateOf (hubB);
        savedTrack = stateOf (track);
    }

    // The DAW makes and restores Hub A, then the track, and Hub B only after them.
    PluginProcessor hubA (false);
    restore (hubA, savedA);
    ASSERT_EQ (hubA.getProjectCacheId(), idA);
    PluginProcessor track (false);
    restore (track, savedTrack);
    EXPECT_EQ (passOf (track), Link::statusNoHub) << "the one Hub open is not the track's";
    EXPECT_EQ (passOf (track), Link::statusNoHub);
    EXPECT_EQ (track.getLinkHubProjectId(), idB) << "its saved choice stays";

    // A track whose Hub is not in the project at all waits the same way, until the user asks it to look again.
    {
        auto root = juce::AudioProcessor::getXmlFromBinary (savedTrack.getData(), (int) savedTrack.getSize());
        ASSERT_NE (root, nullptr);
        root->removeAttribute ("projectCacheId");
        root->setAttribute ("hubProjectId", "0f8fad5b-d9cb-469f-a165-70867728950e");
        juce::MemoryBlock strayState;
        juce::AudioProcessor::copyXmlToBinary (*root, strayState);
        PluginProcessor stray (false);
        restore (stray, strayState);
        EXPECT_EQ (passOf (stray), Link::statusNoHub);
        stray.getHubLink().stopAwaitingChosenHub(); // what Retry Hub search does first
        EXPECT_NE (passOf (stray), Link::statusNoHub);
        EXPECT_EQ (stray.getLinkHubProjectId(), idA);
    }

    PluginProcessor hubB (false);
    restore (hubB, savedB);
    ASSERT_EQ (hubB.getInstanceRole(), Link::roleHub);
    ASSERT_EQ (hubB.getProjectCacheId(), idB);
    EXPECT_NE (passOf (track), Link::statusNoHub);
    EXPECT_EQ (visitedHubOf (track), idB);
    EXPECT_EQ (track.getLinkHubProjectId(), idB);

    // Reached once, it is the track's Hub as before: should B go, the track takes the only Hub left.
    ASSERT_TRUE (hubB.requestRoleChange (Link::roleSend));
    EXPECT_NE (passOf (track), Link::statusNoHub);
    EXPECT_EQ (track.getLinkHubProjectId(), idA);
}

/** The content hashes of every take the store keeps of its own stream, the older takes of a key included. */
std::set<std::uint64_t> hashesOfStream (const engine::ChunkStore& store, std::uint16_t streamId)
{
    std::vector<engine::ChunkStore::IndexEntry> rows;
    store.keysOfPeer (0, rows);
    std::set<std::uint64_t> hashes;
    for (const auto& row : rows)
        if (row.key.streamId == streamId)
            for (const auto hash : takeHashesIn (store, row.key))
                hashes.insert (hash);
    return hashes;
}

TEST (HubLinkWiring, AHubRestoredAfterATrackLeasedFromItLeavesEveryStreamToOnePart)
{
    // The saved project: track T1 contributed its part to the Hub as stream 1.
    juce::MemoryBlock savedHub, savedT1;
    std::set<std::uint64_t> partOfT1;
    {
        PluginProcessor hub (false);
        PluginProcessor t1 (false);
        ASSERT_TRUE (waitUntil ([&] { return hub.isProjectCacheLoaded(); }));
        t1.setSendContributeEnabled (true);
        putTake (t1.getOwnStore(), 0, 2, 5);
        ASSERT_EQ (passOf (t1), Link::statusLinked);
        ASSERT_EQ (t1.getSendStreamId(), 1);
        partOfT1 = hashesOfStream (hub.getOwnStore(), 1);
        ASSERT_EQ (partOfT1.size(), 2u);
        const auto own = hub.getProjectCache().projectFolder().getChildFile ("self");
        ASSERT_TRUE (
            waitUntil ([&] { return own.getNumberOfChildFiles (juce::File::findFiles, "0_1_*.kschunk") == 2; }))
            << "the Hub's takes of stream 1 are on disk";
        savedHub = stateOf (hub);
        savedT1 = stateOf (t1);
    }

    // Reopened: the Hub is made first but restored only later; a new track T contributes in between, to the
    // Hub's start-up store, and is handed id 1 there.
    PluginProcessor hub (false);
    ASSERT_TRUE (waitUntil ([&] { return hub.isProjectCacheLoaded(); }));
    PluginProcessor t (false);
    t.setSendContributeEnabled (true);
    putTake (t.getOwnStore(), 0, 2, 9);
    ASSERT_EQ (passOf (t), Link::statusLinked);
    ASSERT_EQ (t.getSendStreamId(), 1);
    const auto partOfT = hashesOfStream (hub.getOwnStore(), 1);

    restore (hub, savedHub);
    PluginProcessor t1 (false);
    restore (t1, savedT1);
    ASSERT_EQ (t1.getSendStreamId(), 1);
    // Both tracks pass as their link threads do, each renewing its lease every time.
    ASSERT_TRUE (waitUntil (
        [&]
        {
            const auto statusOfT1 = passOf (t1);
            const auto statusOfT = passOf (t);
            return hub.isProjectCacheLoaded() && statusOfT1 == Link::statusLinked && statusOfT == Link::statusLinked &&
                   t.getSendStreamId() != t1.getSendStreamId();
        },
        60000))
        << "T1 " << t1.getSendStreamId() << ", T " << t.getSendStreamId();

    EXPECT_EQ (t1.getSendStreamId(), 1) << "T1's stream in the saved project stays T1's";
    const auto streamOne = hashesOfStream (hub.getOwnStore(), 1);
    for (const auto hash : partOfT1)
        EXPECT_EQ (streamOne.count (hash), 1u) << "the saved part is there";
    for (const auto hash : partOfT)
        EXPECT_EQ (streamOne.count (hash), 0u) << "and nothing of T's part is mixed into it";
    EXPECT_EQ (hashesOfStream (hub.getOwnStore(), (std::uint16_t) t.getSendStreamId()), partOfT)
        << "T's part is under its new id";
}

TEST (HubLinkWiring, RestoredLinkTextsAreCheckedAndCutBeforeTheyAreKeptOrSaved)
{
    // A lone instance is its own Hub: no pass replaces the linked identity it restored.
    PluginProcessor instance (false);
    const auto huge = [] (const char* c) { return juce::String::repeatedString (c, 1 << 20); };
    const juce::String otherHub = "0f8fad5b-d9cb-469f-a165-70867728950e";
    struct Case
    {
        juce::String hubProjectId, sendStreamName, keptHub, keptName;
    };
    const std::vector<Case> cases {
        { huge ("a"), huge ("b"), {}, juce::String::repeatedString ("b", 64) },
        { "../../etc\n",
          juce::String ("Keys\x01\x1b[2J\tbass\n") + juce::String::charToString (0x85) + "!",
          {},
          "Keys[2Jbass!" },
        { otherHub, "Keys", otherHub, "Keys" },
    };
    for (const auto& c : cases)
    {
        auto root = savedRoot (instance);
        ASSERT_NE (root, nullptr);
        root->setAttribute ("hubProjectId", c.hubProjectId);
        root->setAttribute ("sendStreamName", c.sendStreamName);
        juce::MemoryBlock blob;
        juce::AudioProcessor::copyXmlToBinary (*root, blob);
        instance.setStateInformation (blob.getData(), (int) blob.getSize());

        EXPECT_EQ (instance.getLinkHubProjectId(), c.keptHub) << c.keptName;
        EXPECT_EQ (instance.getLinkSendStreamName(), c.keptName);
        const auto saved = savedRoot (instance);
        ASSERT_NE (saved, nullptr);
        EXPECT_EQ (saved->getStringAttribute ("hubProjectId"), c.keptHub);
        EXPECT_EQ (saved->getStringAttribute ("sendStreamName"), c.keptName);
    }
}

TEST (HubLinkWiring, ReceiveSourceIsClampedSavedAndARepeatChangesNothing)
{
    PluginProcessor hub (false);
    PluginProcessor track (false);
    track.setInstanceRole (Link::roleReceive);
    auto& link = track.getHubLink();

    link.setReceiveSource (9, 70000, 7);
    const auto root = savedRoot (track);
    ASSERT_NE (root, nullptr);
    EXPECT_EQ (root->getIntAttribute ("recvPeerSlot"), 5);
    EXPECT_EQ (root->getIntAttribute ("recvStreamId"), 65535);
    EXPECT_EQ (root->getIntAttribute ("recvStreamType"), 2);

    // The audio callback took the reset; the same source again asks for none and keeps the mirror.
    ASSERT_TRUE (link.receiveOutputReset.exchange (false));
    auto mirrored = opusNoiseTake (1, 0).front();
    link.receiveStore.put (std::move (mirrored), false);
    link.setReceiveSource (5, 65535, 2);
    EXPECT_FALSE (link.receiveOutputReset.load());
    EXPECT_EQ (link.receiveStore.getEntryCount(), 1);
}

TEST (HubLinkWiring, AStateNamingAnotherReceiveSourcePlaysOnlyThatStream)
{
    PluginProcessor hub (false);
    PluginProcessor track (false);
    track.setInstanceRole (Link::roleReceive);
    auto& link = track.getHubLink();
    // Stream 41 runs four beats, stream 42 two: after a switch the mirror must not keep beats 2 and 3 of 41.
    putTake (hub.getOwnStore(), 41, 4, 5);
    putTake (hub.getOwnStore(), 42, 2, 7);
    link.setReceiveSource (0, 41, 0);
    ASSERT_EQ (link.linkStatus.load(), Link::statusLinked);
    ASSERT_EQ (link.receiveStore.getEntryCount(), 4);
    ASSERT_TRUE (link.receiveOutputReset.exchange (false));

    // The host hands the running track a state that plays stream 42 (a preset, an undo of the plug-in's state).
    auto root = savedRoot (track);
    ASSERT_NE (root, nullptr);
    root->setAttribute ("recvStreamId", 42);
    juce::MemoryBlock blob;
    juce::AudioProcessor::copyXmlToBinary (*root, blob);
    track.setStateInformation (blob.getData(), (int) blob.getSize());
    EXPECT_EQ (passOf (track), Link::statusLinked);

    expectMirrorOf (link, hub.getOwnStore(), 42, 2);
    EXPECT_TRUE (link.receiveOutputReset.load()) << "notes of the old stream end";

    // The same state again keeps the mirror.
    ASSERT_TRUE (link.receiveOutputReset.exchange (false));
    track.setStateInformation (blob.getData(), (int) blob.getSize());
    EXPECT_EQ (link.receiveStore.getEntryCount(), 2);
    EXPECT_FALSE (link.receiveOutputReset.load());
}

TEST (HubLinkWiring, ATrackMovedToAnotherHubPlaysOnlyThatHubsStream)
{
    // Slot 0, stream 41 at Hub A runs four beats; the same slot and id at Hub B are another part of two beats.
    // After a move to B the mirror must not keep A's beats 2 and 3, nor hold A's notes.
    enum class Move
    {
        picked,
        relinkedToTheOnlyHub,
    };
    for (const auto move : { Move::picked, Move::relinkedToTheOnlyHub })
    {
        SCOPED_TRACE (move == Move::picked ? "picked in the window" : "relinked to the only Hub left");
        PluginProcessor hubA (false);
        PluginProcessor track (false);
        PluginProcessor hubB (false);
        ASSERT_EQ (hubA.getInstanceRole(), Link::roleHub);
        ASSERT_EQ (track.getLinkHubProjectId(), hubA.getProjectCacheId());
        track.setInstanceRole (Link::roleReceive);
        auto& link = track.getHubLink();
        ASSERT_TRUE (waitUntil ([&] { return hubA.isProjectCacheLoaded(); }));
        putTake (hubA.getOwnStore(), 41, 4, 5);
        link.setReceiveSource (0, 41, 0);
        ASSERT_EQ (link.linkStatus.load(), Link::statusLinked);
        ASSERT_EQ (link.receiveStore.getEntryCount(), 4);
        ASSERT_TRUE (link.receiveOutputReset.exchange (false));

        // A Hub that goes and comes back is still the same Hub: the track keeps what it mirrored.
        hubA.setInstanceRole (Link::roleSend);
        EXPECT_EQ (passOf (track), Link::statusNoHub);
        hubA.setInstanceRole (Link::roleHub);
        EXPECT_EQ (passOf (track), Link::statusLinked);
        EXPECT_EQ (link.receiveStore.getEntryCount(), 4);
        EXPECT_FALSE (link.receiveOutputReset.load());

        ASSERT_TRUE (hubB.requestRoleChange (Link::roleHub));
        ASSERT_TRUE (waitUntil ([&] { return hubB.isProjectCacheLoaded(); }));
        putTake (hubB.getOwnStore(), 41, 2, 7);
        EXPECT_EQ (passOf (track), Link::statusLinked) << "a second Hub does not take the track";
        EXPECT_EQ (link.receiveStore.getEntryCount(), 4);

        if (move == Move::picked)
            link.setLinkedHubId (hubB.getProjectCacheId()); // what both of the window's Hub pickers call
        else
            hubA.setInstanceRole (Link::roleSend);
        EXPECT_EQ (passOf (track), Link::statusLinked);
        EXPECT_EQ (track.getLinkHubProjectId(), hubB.getProjectCacheId());

        expectMirrorOf (link, hubB.getOwnStore(), 41, 2);
        EXPECT_TRUE (link.receiveOutputReset.load()) << "notes of the old Hub's stream end";
    }
}

TEST (HubLinkWiring, ReceivingTrackStatuses)
{
    PluginProcessor hub (false);
    PluginProcessor track (false);
    track.setInstanceRole (Link::roleReceive);
    EXPECT_EQ (track.getHubLink().linkStatus.load(), Link::statusNoSource) << "the role change ran a pass";

    track.getHubLink().setReceiveSource (0, 42, 0);
    EXPECT_EQ (track.getHubLink().linkStatus.load(), Link::statusSourceEmpty);

    putTake (hub.getOwnStore(), 42);
    EXPECT_EQ (passOf (track), Link::statusLinked);
    EXPECT_EQ (track.getHubLink().receiveStore.getEntryCount(), 2);
    EXPECT_TRUE (track.getHubLink().receiveMixer.active.load());

    // The Hub goes: the track keeps playing what it mirrored.
    hub.setInstanceRole (Link::roleSend);
    EXPECT_EQ (passOf (track), Link::statusNoHub);
    EXPECT_TRUE (track.getHubLink().receiveMixer.active.load());
}

TEST (HubLinkWiring, ContributingTrackStatusesDriveItsCaptureGate)
{
    PluginProcessor hub (false);
    PluginProcessor track (false);
    ASSERT_TRUE (waitUntil ([&] { return hub.isProjectCacheLoaded(); }));
    auto& hubLink = hub.getHubLink();

    // A track without an id waits while the Hub is not ready to hand one out.
    hubLink.leases.idsReady = false;
    track.setSendStreamId (0);
    EXPECT_EQ (passOf (track), Link::statusWaitingForId);
    hubLink.leases.idsReady = true;
    EXPECT_EQ (passOf (track), Link::statusContributeOff);

    track.setSendContributeEnabled (true);
    putTake (track.getOwnStore(), 0);
    EXPECT_EQ (passOf (track), Link::statusLinked);
    const auto id = (std::uint16_t) track.getSendStreamId();
    EXPECT_EQ (hub.getOwnStore().countOfStream (0, id, 0), 2) << "the track's take shows as the Hub's stream";

    hub.setHubAcceptSpokeCaptures (false);
    EXPECT_EQ (passOf (track), Link::statusRefused);
    hub.setHubAcceptSpokeCaptures (true);

    // The track's gate follows the Hub's session, with one line per change.
    const LogWatch log;
    hub.openCaptureGate ("test session");
    EXPECT_EQ (passOf (track), Link::statusLinked);
    EXPECT_TRUE (track.isCaptureGateOpen());
    EXPECT_EQ (log.countOccurrences (
                   "SESSION: capture gate OPEN - the hub is in a session (in a session; the transport's audio is "
                   "captured)"),
               1);
    EXPECT_EQ (passOf (track), Link::statusLinked);

    hub.closeCaptureGate ("test over");
    EXPECT_EQ (passOf (track), Link::statusLinked);
    EXPECT_FALSE (track.isCaptureGateOpen());
    EXPECT_EQ (log.countOccurrences ("SESSION: capture gate CLOSED - the hub is not in a session (no session; "
                                     "nothing the transport plays is captured)"),
               1);
    EXPECT_EQ (log.countOccurrences ("SESSION: capture gate OPEN - the hub is in a session"), 1);
}

/** Plays a processor from beat 0 in blocks of 480 frames at 120 bpm and 48 kHz (50 blocks a beat), handing it
    the events of `notes` (block index -> message) and returning (absolute sample, message) of what it sent out;
    then one stopped block. */
std::vector<std::pair<std::int64_t, juce::MidiMessage>> playBeats (PluginProcessor& instance, int beats,
                                                                   const std::map<int, juce::MidiMessage>& notes)
{
    constexpr double rate = 48000.0;
    constexpr int block = 480;
    constexpr int blocksPerBeat = 50;
    FixedPlayHead head;
    instance.setPlayHead (&head);
    instance.setRateAndBufferSizeDetails (rate, block);
    instance.prepareToPlay (rate, block);

    std::vector<std::pair<std::int64_t, juce::MidiMessage>> out;
    juce::AudioBuffer<float> io (2, block);
    for (int b = 0; b <= beats * blocksPerBeat; ++b)
    {
        const bool playing = b < beats * blocksPerBeat;
        head.position = FixedPlayHead::playingAt ((double) b / blocksPerBeat, 120.0, playing);
        io.clear();
        juce::MidiBuffer midi;
        if (const auto note = notes.find (b); note != notes.end() && playing)
            midi.addEvent (note->second, 0);
        instance.processBlock (io, midi);
        for (const auto event : midi)
            out.emplace_back ((std::int64_t) b * block + event.samplePosition, event.getMessage());
    }
    instance.releaseResources();
    instance.setPlayHead (nullptr);
    return out;
}

TEST (HubLinkWiring, NotesPlayedOnAContributingInstrumentTrackPlayOnATrackReceivingItsStream)
{
    PluginProcessor hub (false);
    PluginProcessor keys (true);
    PluginProcessor receiver (false);
    ASSERT_TRUE (waitUntil ([&] { return hub.isProjectCacheLoaded(); }));
    hub.openCaptureGate ("test session");
    ASSERT_EQ (passOf (keys), Link::statusLinked);
    ASSERT_TRUE (keys.isCaptureGateOpen());

    // Beat 1 to beat 2, then the transport stops: the next pass commits the 16-beat block and hands it over.
    const std::map<int, juce::MidiMessage> notes { { 50, juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100) },
                                                   { 100, juce::MidiMessage::noteOff (1, 60) } };
    playBeats (keys, 4, notes);
    EXPECT_EQ (passOf (keys), Link::statusLinked);
    EXPECT_EQ (keys.getOwnStore().countOfStream (0, 0, 1), 1);
    EXPECT_EQ (keys.getOwnStore().countOfStream (0, 0, 0), 0) << "an instrument track contributes no audio";
    const auto id = (std::uint16_t) keys.getSendStreamId();
    ASSERT_GT (id, 0);
    EXPECT_EQ (hub.getOwnStore().countOfStream (0, id, 1), 1) << "the notes are the Hub's MIDI stream";

    receiver.setInstanceRole (Link::roleReceive);
    receiver.getHubLink().setReceiveSource (0, id, 1);
    ASSERT_EQ (receiver.getHubLink().linkStatus.load(), Link::statusLinked);
    const auto heard = playBeats (receiver, 4, {});
    ASSERT_GE (heard.size(), 2u);
    EXPECT_TRUE (heard[0].second.isNoteOn() && heard[0].second.getNoteNumber() == 60);
    EXPECT_EQ (heard[0].first, 24000) << "beat 1";
    EXPECT_TRUE (heard[1].second.isNoteOff() && heard[1].second.getNoteNumber() == 60);
    EXPECT_EQ (heard[1].first, 48000) << "beat 2";
}

TEST (HubLinkWiring, TracksReadTheHubsSessionHandleWhileItChanges)
{
    PluginProcessor hub (false);
    PluginProcessor track (false);
    const juce::StringArray handles { hub.getProjectHandle(), "amber-fox", "cobalt-owl" };
    std::atomic<bool> done { false };
    std::atomic<int> strange { 0 };
    std::thread reader (
        [&]
        {
            while (! done.load())
                if (! handles.contains (track.getHubLink().getLinkedHubSessionHandle()))
                    ++strange;
        });
    for (int i = 0; i < 4000; ++i)
        hub.setProjectHandle (handles[1 + i % 2]);
    done = true;
    reader.join();
    EXPECT_EQ (strange.load(), 0);
}

TEST (HubLinkWiring, AHubTearingDownRecordsItsDirectoryAndBroadcastsNothing)
{
    PluginProcessor hub (false);
    auto& link = hub.getHubLink();
    ASSERT_TRUE (link.hooks.tearingDown);
    EXPECT_FALSE (link.hooks.tearingDown());

    hub.teardownEngine();
    EXPECT_TRUE (link.hooks.tearingDown());
    putTake (hub.getOwnStore(), 3);
    const auto before = link.directory.revision.load();
    EXPECT_EQ (passOf (hub), Link::statusHub);
    EXPECT_NE (link.directory.revision.load(), before);
    const auto listed = link.streamDirectorySnapshot();
    EXPECT_TRUE (std::any_of (listed.begin(), listed.end(),
                              [] (const StreamDirectory::StreamRef& row)
                              { return row.peer == 0 && row.streamId == 3; }));
}

TEST (HubLinkWiring, TracksPassingWhileTheirHubIsDestroyed)
{
    // Each round builds three whole instances; the link alone runs 200 rounds in the hub tests.
    constexpr int rounds = 25;
    for (int round = 0; round < rounds; ++round)
    {
        auto hub = std::make_unique<PluginProcessor> (false);
        PluginProcessor sender (false);
        PluginProcessor receiver (false);
        ASSERT_EQ (hub->getInstanceRole(), Link::roleHub) << round;
        hub->getHubLink().leases.idsReady = true;
        sender.setSendContributeEnabled (true);
        putTake (sender.getOwnStore(), 0);
        putTake (hub->getOwnStore(), 0);
        receiver.setInstanceRole (Link::roleReceive);
        receiver.getHubLink().setReceiveSource (0, 0, 0);

        std::atomic<bool> hubGone { false };
        const auto passes = [&hubGone] (PluginProcessor& track)
        {
            // Passes until the Hub is gone, then the one that must find no Hub.
            for (int i = 0; i < 100000 && ! hubGone.load(); ++i)
                passOf (track);
            return passOf (track);
        };
        int senderStatus = -1, receiverStatus = -1;
        std::thread a ([&] { senderStatus = passes (sender); });
        std::thread b ([&] { receiverStatus = passes (receiver); });
        hub.reset();
        hubGone = true;
        a.join();
        b.join();
        ASSERT_EQ (senderStatus, Link::statusNoHub) << round;
        ASSERT_EQ (receiverStatus, Link::statusNoHub) << round;
        ASSERT_TRUE (receiver.getHubLink().receiveMixer.active.load()) << round;
    }
}

} // namespace
} // namespace kestrove::rewrite::testing
