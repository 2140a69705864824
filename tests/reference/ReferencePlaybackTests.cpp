// What the reference lanes send besides their audio: a MIDI lane's notes into the host's MIDI output (and their
// release when the lane leaves), and the pinned lane that takes over the receive lane's own recordings, so the
// receive lane fades out instead of doubling them.

#include "cloud/CaptureSourceInventory.h"
#include "engine/cloud/CloudSyncWorker.h"
#include "reference/ReferenceTestSupport.h"
#include "support/AllocationCounter.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace kestrove::rewrite::testing
{
namespace
{

using Lib = CloudReferenceLibrary;

constexpr double playbackRate = 48000.0;
constexpr double playbackBpm = 120.0;
constexpr int block = 512;
constexpr double blockBeats = block / 24000.0;

//==============================================================================================================
// MIDI lanes.

/** A MIDI chunk with note events at tick offsets from its start. */
engine::Chunk midiChunk (std::int32_t tickStart, std::int32_t tickEnd,
                         std::initializer_list<std::pair<std::uint16_t, std::array<std::uint8_t, 3>>> events)
{
    std::vector<std::uint8_t> payload;
    for (const auto& [offset, bytes] : events)
    {
        payload.push_back ((std::uint8_t) (offset & 0xff));
        payload.push_back ((std::uint8_t) (offset >> 8));
        payload.push_back (3);
        payload.insert (payload.end(), bytes.begin(), bytes.end());
    }
    engine::Chunk chunk;
    chunk.key.streamId = 2;
    chunk.key.streamType = engine::streamTypeByte (engine::StreamType::midi);
    chunk.key.tickStart = tickStart;
    chunk.key.tickEnd = tickEnd;
    chunk.payload = juce::MemoryBlock (payload.data(), payload.size());
    chunk.frames = (std::int32_t) events.size();
    chunk.contentHash = engine::computeChunkContentHash (chunk);
    return chunk;
}

/** (sample, status, note) of every message in the buffer. */
std::vector<std::array<int, 3>> messagesOf (const juce::MidiBuffer& midi)
{
    std::vector<std::array<int, 3>> out;
    for (const auto metadata : midi)
    {
        const auto* bytes = metadata.data;
        out.push_back ({ metadata.samplePosition, bytes[0], bytes[1] });
    }
    return out;
}

juce::MidiBuffer renderMidi (Lib& library, double ppq, bool playing = true)
{
    juce::AudioBuffer<float> audio (2, block);
    audio.clear();
    juce::MidiBuffer midi;
    library.renderBlock (audio, midi, playing, ppq, playbackBpm, playbackRate);
    EXPECT_EQ (audio.getMagnitude (0, block), 0.0f) << "a MIDI lane adds no audio";
    return midi;
}

TEST (ReferenceMidiLane, PlaysItsNotesOnTheirBeatsAndReleasesThemWhenItLeavesOrIsBypassed)
{
    TempDir cache;
    LibraryRig rig (cache.path());
    // Middle C from beat 0.5 to beat 1.5, across two one-beat takes.
    const auto first = midiChunk (0, 960, { { 480, { 0x90, 60, 100 } } });
    const auto second = midiChunk (960, 1920, { { 480, { 0x80, 60, 0 } } });
    for (const auto& chunk : { first, second })
        ASSERT_EQ (rig.deliver (chunk, rowFor (chunk)), 0);
    rig.library->setSampleRate (playbackRate);
    rig.library->runMaintenancePass (juce::Time::currentTimeMillis());
    const auto laneId = rig.locked ([&] (Lib& lib) { return lib.laneIdentity (rowFor (first)); });
    ASSERT_EQ (rig.locked ([] (Lib& lib) { return lib.liveLanes.size(); }), 1u) << "a MIDI lane is live";

    // The block starting 240 samples before beat 0.5 carries the note-on at sample 240.
    const double start = 0.5 - 240.0 / 24000.0;
    using Messages = std::vector<std::array<int, 3>>;
    EXPECT_EQ (messagesOf (renderMidi (*rig.library, start)), (Messages { { 240, 0x90, 60 } }));
    EXPECT_TRUE (messagesOf (renderMidi (*rig.library, start + blockBeats)).empty());

    // Bypassed: the held note ends at sample 0.
    {
        juce::MidiBuffer midi;
        rig.library->acknowledgeWithoutRendering (midi);
        EXPECT_EQ (messagesOf (midi), (Messages { { 0, 0x80, 60 } }));
    }

    // Playing again from the top of the note; then the lane is turned off while the note sounds.
    renderMidi (*rig.library, start);
    rig.locked (
        [&] (Lib& lib)
        {
            lib.audibleLanes[laneId] = false;
            lib.lanesChanged = true;
            return 0;
        });
    rig.library->runMaintenancePass (juce::Time::currentTimeMillis());
    ASSERT_TRUE (rig.locked ([] (Lib& lib) { return lib.liveLanes.empty(); }));

    // The retired lane is played once more, not playing: its note ends at sample 0; then it is silent.
    EXPECT_EQ (messagesOf (renderMidi (*rig.library, start + blockBeats)), (Messages { { 0, 0x80, 60 } }));
    EXPECT_TRUE (messagesOf (renderMidi (*rig.library, start + 2 * blockBeats)).empty());

    // Acknowledged: the next pass publishes a list without it, and the old lists go.
    rig.library->runMaintenancePass (juce::Time::currentTimeMillis());
    renderMidi (*rig.library, start + 3 * blockBeats);
    rig.library->runMaintenancePass (juce::Time::currentTimeMillis());
    EXPECT_EQ (rig.library->waitingGenerations(), 0);

    // Audible again but signed out: listed, live, and no note is sent.
    rig.locked (
        [&] (Lib& lib)
        {
            lib.audibleLanes[laneId] = true;
            lib.lanesChanged = true;
            return 0;
        });
    rig.library->runMaintenancePass (juce::Time::currentTimeMillis());
    rig.library->hasAccount.store (false);
    EXPECT_TRUE (messagesOf (renderMidi (*rig.library, start)).empty());
    rig.library->hasAccount.store (true);
    EXPECT_EQ (messagesOf (renderMidi (*rig.library, start)), (Messages { { 240, 0x90, 60 } }));
}

TEST (ReferenceMidiLane, EveryNoteThatSoundedIsReleasedHoweverManyLanesRetireBeforeTheNextBlock)
{
    TempDir cache;
    LibraryRig rig (cache.path ());
    const auto midiLane = [] (const juce::String& id, int note)
    {
        auto node = std::make_shared<Lib::Node> (nullptr);
        node->laneId = id;
        node->streamId = 2;
        node->streamType = engine::streamTypeByte (engine::StreamType::midi);
        node->store.put (midiChunk (0, 960, { { 0, { 0x90, (std::uint8_t) note, 100 } } }), false);
        engine::rebuildMidiEventSchedule (node->midi, node->store, 0, 2, engine::StreamType::midi);
        node->midi.enabled.store (true);
        return node;
    };
    const auto publishLanes = [&] (int round)
    {
        rig.locked (
            [&] (Lib& lib)
            {
                lib.liveLanes.clear ();
                for (int i = 0; round >= 0 && i < Lib::maxLiveLanes; ++i)
                    lib.liveLanes[juce::String (round) + "-" + juce::String (i)] = midiLane ("lane", 60 + i);
                lib.publishRenderList ();
                return 0;
            });
    };

    // Eight MIDI lanes each sound a note in one block.
    publishLanes (0);
    EXPECT_EQ (messagesOf (renderMidi (*rig.library, 0.0)).size (), (std::size_t) Lib::maxLiveLanes);

    // Before the next block, three more sets of lanes come and go: 32 lanes retire, more than a list names.
    for (int round = 1; round <= 3; ++round)
        publishLanes (round);
    publishLanes (-1);

    // The next block ends the eight notes that sounded, once, and nothing else.
    using Messages = std::vector<std::array<int, 3>>;
    Messages expected;
    for (int i = 0; i < Lib::maxLiveLanes; ++i)
        expected.push_back ({ 0, 0x80, 60 + i });
    auto released = messagesOf (renderMidi (*rig.library, blockBeats));
    std::sort (released.begin (), released.end ());
    EXPECT_EQ (released, expected);
    EXPECT_TRUE (messagesOf (renderMidi (*rig.library, 2 * blockBeats)).empty ());
}

//==============================================================================================================
// The pinned lane.

constexpr const char* deviceEpoch = "epoch-here";

/** This computer's own take of the master stream: in the own store that the receive lane plays, uploaded to the
    bound project under the signed-in account, back from the cloud as a reference lane. */
struct OwnTakeRig
{
    explicit OwnTakeRig (const juce::File& root) : rig (root)
    {
        source = sines (9 * 24000 + 960, 300.0, 500.0, 0.5f);
        quantise24 (source);
        chunks = captureTake (source, playbackBpm, 1.0, 0, 8, true, 0, 0);

        inventory.bind (root.getChildFile ("project"), selfAccount);
        for (const auto& chunk : chunks)
        {
            own.put (engine::Chunk (chunk), false);
            inventory.recordCapture (chunk);
            auto row = rowFor (chunk, selfAccount, deviceEpoch);
            // The placement id the upload gave it: the device epoch and the chunk.
            row.placementId = engine::chunkIdentityDigest (deviceEpoch, row.key, chunk.contentHash);
            rows.push_back (row);
            EXPECT_EQ (rig.deliver (chunk, row), 0);
        }
        inventory.flush();

        receive = engine::makePlaybackMixer (&own, &rig.transport.status);
        receive->prepare (0, 0, engine::streamTypeByte (engine::StreamType::audio), playbackRate);
        receive->active = true;
        receive->startThread();

        rig.locked (
            [] (Lib& lib)
            {
                lib.automaticRestore = true;
                lib.sessionBindingProject = scopeProject;
                lib.sessionBindingEpoch = deviceEpoch;
                return 0;
            });
        rig.library->setSampleRate (playbackRate);
        rig.library->runMaintenancePass (juce::Time::currentTimeMillis());
    }

    ~OwnTakeRig() { receive->stopThread (4000); }

    Lib::PinSource pinSource (const juce::String& epoch = deviceEpoch)
    {
        Lib::PinSource pin;
        pin.accountId = selfAccount;
        pin.projectId = scopeProject;
        pin.deviceEpochId = epoch;
        pin.receiveMixer = receive.get();
        pin.isConfirmed = [this] (const engine::Chunk& chunk) { return inventory.isConfirmedFor (chunk, selfAccount); };
        pin.ownershipGeneration = [this] { return inventory.ownershipGeneration(); };
        return pin;
    }

    engine::PlaybackMixer& laneMixer()
    {
        return *rig.locked ([] (Lib& lib) { return lib.liveLanes.begin()->second->mixer.get(); });
    }

    /** Both lanes have windows that cover [ppq, ppq + beats). */
    void bakeAround (double ppq, double beats = 0.25)
    {
        rig.transport.set (playbackBpm, ppq, true);
        juce::AudioBuffer<float> out (2, block);
        const auto covers = [&] (engine::PlaybackMixer& mixer)
        {
            for (double at = ppq; at < ppq + beats; at += blockBeats)
            {
                out.clear();
                mixer.renderBlock (out, false, 0, at);
                out.clear();
                mixer.renderBlock (out, true, 0, at);
                if (mixer.windowMiss.load() || out.getMagnitude (0, block) == 0.0f)
                    return false;
            }
            return true;
        };
        ASSERT_TRUE (waitUntil ([&] { return covers (*receive) && covers (laneMixer()); }, 20000));
    }

    /** One callback block: the reference lanes, then the receive lane with the window key they gave. */
    juce::AudioBuffer<float> callback (double ppq)
    {
        juce::AudioBuffer<float> out (2, block);
        out.clear();
        juce::MidiBuffer midi;
        const auto key = rig.library->renderBlock (out, midi, true, ppq, playbackBpm, playbackRate);
        receive->renderBlock (out, true, key, ppq);
        return out;
    }

    float sourceAt (int ch, double ppq, int i) const
    {
        return source.getSample (ch, (int) std::llround (ppq * 24000.0) + i);
    }

    LibraryRig rig;
    juce::AudioBuffer<float> source;
    std::vector<engine::Chunk> chunks;
    std::vector<engine::CloudChunkEntry> rows;
    engine::ChunkStore own;
    CaptureSourceInventory inventory;
    std::unique_ptr<engine::PlaybackMixer> receive;
};

/** The largest difference of the block from the expected gain curve over the source. */
float worstAgainst (const OwnTakeRig& take, const juce::AudioBuffer<float>& out, double ppq,
                    const std::function<double (int)>& gainAt)
{
    float worst = 0.0f;
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < block; ++i)
            worst =
                std::max (worst, std::abs (out.getSample (ch, i) - (float) gainAt (i) * take.sourceAt (ch, ppq, i)));
    return worst;
}

TEST (ReferencePinnedLane, TheReceiveLaneFadesOutUnderItsOwnRecordingsAndComesBackWhenTheLaneIsEdited)
{
    TempDir cache;
    OwnTakeRig take (cache.path());
    const double ppq = 3.0;
    take.bakeAround (ppq);

    // Not pinned yet: the reference lane and the receive lane both play the same recordings.
    EXPECT_LT (worstAgainst (take, take.callback (ppq), ppq, [] (int) { return 1.6; }), 1.0e-5f);

    take.rig.library->updatePinnedLane (take.pinSource());
    ASSERT_TRUE (take.rig.locked ([] (Lib& lib) { return lib.pinned.node != nullptr; }));

    // Pinned: over 5 ms (240 samples at 48 kHz) the receive lane fades out on a quarter sine; then the block is
    // the reference lane alone, sample for sample.
    const auto fading = [] (int i)
    { return 0.8 + 0.8 * std::sin (std::max (0.0, 1.0 - (i + 1) / 240.0) * juce::MathConstants<double>::halfPi); };
    double at = ppq + blockBeats;
    EXPECT_LT (worstAgainst (take, take.callback (at), at, fading), 1.0e-4f);
    at += blockBeats;
    EXPECT_LT (worstAgainst (take, take.callback (at), at, [] (int) { return 0.8; }), 1.0e-5f);

    // An unchanged pass keeps the pin as it is.
    const auto counter = take.rig.library->getChangeCounter();
    const auto* pinnedNode = take.rig.locked ([] (Lib& lib) { return lib.pinned.node; });
    take.rig.library->updatePinnedLane (take.pinSource());
    EXPECT_EQ (take.rig.library->getChangeCounter(), counter);
    EXPECT_EQ (take.rig.locked ([] (Lib& lib) { return lib.pinned.node; }), pinnedNode);

    // A mix edit of the lane: in the very next block the receive lane fades back in, under the lane's new gain.
    take.rig.locked (
        [&] (Lib& lib)
        {
            const auto laneId = lib.laneIdentity (take.rows[0]);
            lib.storeControl (laneId + "/gain", laneId, engine::CloudReferenceControl::gain, 0.25);
            return 0;
        });
    const auto rising = [] (int i)
    { return 0.25 + 0.8 * std::sin (std::min (1.0, (i + 1) / 240.0) * juce::MathConstants<double>::halfPi); };
    at += blockBeats;
    EXPECT_LT (worstAgainst (take, take.callback (at), at, rising), 1.0e-4f);
    at += blockBeats;
    EXPECT_LT (worstAgainst (take, take.callback (at), at, [] (int) { return 1.05; }), 1.0e-5f);

    // The lane left its defaults: the next pass drops the pin.
    take.rig.library->updatePinnedLane (take.pinSource());
    EXPECT_EQ (take.rig.locked ([] (Lib& lib) { return lib.pinned.node; }), nullptr);
}

TEST (ReferencePinnedLane, OnlyThisComputersConfirmedTakesOfTheBoundProjectArePinned)
{
    struct Case
    {
        const char* name;
        std::function<void (OwnTakeRig&, Lib::PinSource&)> change;
        /** Until when the receive lane's window may still be one baked before the change (none: at once). */
        std::function<bool (OwnTakeRig&)> settled = nullptr;
    };
    // The extra take of the last case: the last one, eight beats later.
    const auto extraTake = [] (const OwnTakeRig& take)
    {
        auto extra = take.chunks.back();
        extra.key.tickStart += 960 * 8;
        extra.key.tickEnd += 960 * 8;
        return extra;
    };
    const std::vector<Case> cases {
        { "the project's reference is not its automatic one", [] (OwnTakeRig& take, Lib::PinSource&)
          { take.rig.locked ([] (Lib& lib) { return lib.automaticRestore = false; }); } },
        { "another device epoch recorded them",
          [] (OwnTakeRig& take, Lib::PinSource& pin)
          {
              pin.deviceEpochId = "epoch-elsewhere";
              take.rig.locked ([] (Lib& lib) { return lib.sessionBindingEpoch = "epoch-elsewhere"; });
          } },
        { "the ownership file does not confirm them",
          [] (OwnTakeRig&, Lib::PinSource& pin) { pin.isConfirmed = [] (const engine::Chunk&) { return false; }; } },
        { "the user made the lane audible",
          [] (OwnTakeRig& take, Lib::PinSource&)
          {
              take.rig.locked (
                  [&] (Lib& lib)
                  {
                      lib.audibleLanes[lib.laneIdentity (take.rows[0])] = true;
                      return 0;
                  });
          } },
        { "the receive lane plays a take the lane lacks",
          [extraTake] (OwnTakeRig& take, Lib::PinSource&) { take.own.put (extraTake (take), false); },
          // The receive lane's thread may have baked its window before the take landed; a loaded machine can
          // leave that window published past the bake the test waits for.
          [extraTake] (OwnTakeRig& take)
          {
              const auto key = extraTake (take).key;
              const std::lock_guard<std::mutex> lock (take.receive->getBakeMutex());
              const auto* window = take.receive->getPublishedWindow();
              return window != nullptr && window->chunkSet != nullptr &&
                     std::any_of (window->chunkSet->begin(), window->chunkSet->end(),
                                  [&] (const engine::Chunk& chunk) { return chunk.key == key; });
          } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        TempDir cache;
        OwnTakeRig take (cache.path());
        auto pin = take.pinSource();
        c.change (take, pin);
        take.bakeAround (3.0);
        if (c.settled)
        {
            ASSERT_TRUE (waitUntil ([&] { return c.settled (take); }, 20000));
        }
        take.rig.library->updatePinnedLane (pin);
        EXPECT_EQ (take.rig.locked ([] (Lib& lib) { return lib.pinned.node; }), nullptr);
        // Both lanes keep playing.
        take.callback (3.0);
        EXPECT_LT (worstAgainst (take, take.callback (3.0 + blockBeats), 3.0 + blockBeats, [] (int) { return 1.6; }),
                   1.0e-5f);
    }
}

} // namespace
} // namespace kestrove::rewrite::testing
