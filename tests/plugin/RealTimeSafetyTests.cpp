// The audio callback on a thread standing in for the host's audio thread, with capture on, the own lane and five
// peer lanes playing and MIDI notes arriving: no heap allocation and no mutex lock over 10000 blocks, with and
// without the window open and its 50 ms pass running on the message thread meanwhile, with the session's hooks
// raised between the passes, and through the host's offline (non-realtime) render path.

#include "editor/PluginEditor.h"
#include "plugin/LockCounter.h"
#include "plugin/ProcessorTestSupport.h"
#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <thread>

namespace kestrove::rewrite::testing
{
namespace
{

/** What the message thread does meanwhile: nothing, the window's passes, or the passes with the session's hooks
    raised between them; `offline`: the host renders through the non-realtime path. */
struct Meanwhile
{
    bool windowOpen = false;
    bool hooksFiring = false;
    bool offline = false;
    bool previewing = false;
};

/** Raises the session's hooks as the services do, on the message thread, one per call in turn. */
void raiseNextHook (PluginProcessor& p, int n)
{
    switch (n % 9)
    {
        case 0:
            p.onSessionFull();
            break;
        case 1:
            p.onPeerLanesFull();
            break;
        case 2:
            p.onPeerConnectFailed (1);
            break;
        case 3:
            p.onPeerConnected();
            break;
        case 4:
            p.onInviteCodeReady ("calm-amber-heron", 0);
            break;
        case 5:
            p.onBrokerError (engine::BrokerError::CodeExpired);
            break;
        case 6:
            p.onRelayBlocked ({ engine::RelayBlock::devicesInUse, 2, { "Studio", "Laptop" } });
            break;
        case 7:
            p.onLanPairDeclined ("Bea");
            break;
        default:
            p.onReconnectFailed ("Bea");
            break;
    }
}

void expectProcessBlockNeitherAllocatesNorLocks (const Meanwhile meanwhile)
{
    const bool windowOpen = meanwhile.windowOpen;
    if (! ScopedAllocationCounter::isAvailable())
        GTEST_SKIP() << ScopedAllocationCounter::unavailableReason();
    if (! ScopedLockCounter::isAvailable())
        GTEST_SKIP() << ScopedLockCounter::unavailableReason();

    constexpr int beats = 8;
    constexpr int block = 512;
    // The hub link's MIDI player is released in every block of a non-receiving instance.
    engine::MidiPlayer hubMidi;
    PluginProcessor processor (false);
    processor.setHubReceiveLane (nullptr, &hubMidi);
    auto& slots = processor.getPeerSlots();

    std::vector<engine::Chunk::Key> ownKeys;
    for (auto chunk : opusNoiseTake (beats, 0))
    {
        ownKeys.push_back (chunk.key);
        processor.getOwnStore().put (std::move (chunk), false);
    }
    for (std::uint32_t slot = 1; slot <= 5; ++slot)
    {
        ASSERT_EQ (slots.ensureSlot ((int) slot), (int) slot);
        ASSERT_TRUE (slots.withStore ((int) slot,
                                      [slot] (engine::ChunkStore& store)
                                      {
                                          for (auto chunk : opusNoiseTake (beats, slot, 20 + slot))
                                              store.put (std::move (chunk), false);
                                      }));
    }

    host::ScriptedPlayHead::Script script;
    script.looping = true;
    script.loopStartPpq = 0.0;
    script.loopEndPpq = beats;
    host::ScriptedPlayHead playHead (script);
    processor.setPlayHead (&playHead);
    processor.setRateAndBufferSizeDetails (48000.0, block);
    processor.prepareToPlay (48000.0, block);
    processor.openCaptureGate ("chose to work solo");
    processor.setNonRealtime (meanwhile.offline);

    std::vector<engine::PlaybackMixer*> mixers { &processor.getOwnLaneMixer() };
    for (int slot = 1; slot <= 5; ++slot)
        slots.withSlot (slot, [&mixers] (engine::PeerSlot& peer) { mixers.push_back (peer.mainMixer.get()); });
    for (auto* mixer : mixers)
        ASSERT_TRUE (mixer->active.load());

    // One block publishes the transport the mixers bake for; then every lane has a window to play.
    juce::AudioBuffer<float> io (2, block);
    juce::MidiBuffer midi;
    midi.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 17);
    midi.addEvent (juce::MidiMessage::noteOff (1, 60), 400);
    processor.processBlock (io, midi);
    ASSERT_TRUE (waitUntil (
        [&]
        {
            for (auto* mixer : mixers)
                if (mixer->getPublishedWindow() == nullptr || mixer->isWindowEmpty())
                    return false;
            return true;
        }));

    // The counters see what they are meant to see.
    {
        const ScopedAllocationCounter allocationProbe;
        const ScopedLockCounter lockProbe;
        std::mutex mutex;
        const std::lock_guard<std::mutex> lock (mutex);
        const auto probe = std::make_unique<int> (1);
        ASSERT_EQ (lockProbe.count(), 1);
        ASSERT_EQ (allocationProbe.count(), 1);
    }

    std::unique_ptr<PluginEditor> window;
    juce::uint32 passClock = 1000;
    if (windowOpen)
    {
        PluginEditor::Seams seams;
        seams.counter = [&passClock] { return passClock; };
        seams.startTimer = false;
        window = std::make_unique<PluginEditor> (processor, std::move (seams));
    }

    std::int64_t allocations = -1;
    std::int64_t locks = -1;
    int rendered = 0;
    std::atomic<bool> audioDone { false };
    // The callback runs its 10000 blocks and then on until the message thread has done its share beside it
    // (bounded): on a loaded machine the blocks alone can be over before the first pass.
    std::atomic<bool> meanwhileDone { window == nullptr && ! meanwhile.previewing };
    constexpr int maxBlocks = 2000000;
    std::thread audio (
        [&]
        {
            std::mt19937 random (3);
            const ScopedAllocationCounter allocationCounter;
            const ScopedLockCounter lockCounter;
            for (int n = 0; n < 10000 || (! meanwhileDone.load() && n < maxBlocks); ++n)
            {
                for (int ch = 0; ch < 2; ++ch)
                    for (int i = 0; i < block; ++i)
                        io.setSample (ch, i, noiseSample (random));
                processor.processBlock (io, midi);
                playHead.advance (block);
                rendered += processor.getOwnLaneMixer().renderedThisBlock.load() ? 1 : 0;
            }
            allocations = allocationCounter.count();
            locks = lockCounter.count();
            audioDone.store (true);
        });
    // The window's passes take the owners' locks on this (the message) thread while the callback runs.
    int raised = 0;
    int previews = 0;
    int passes = 0;
    while ((window != nullptr || meanwhile.previewing) && ! audioDone.load())
    {
        // Each preview replaces the one the callback is playing.
        if (meanwhile.previewing &&
            processor.getPreviewPlayer().start (&processor.getOwnStore(), 0, ownKeys) == engine::PreviewPlayer::started)
            ++previews;
        if (window != nullptr)
            window->runPass();
        if (meanwhile.hooksFiring)
            raiseNextHook (processor, raised++);
        passes += window != nullptr ? 1 : 0;
        if ((window == nullptr || passes >= 20) && (! meanwhile.hooksFiring || raised >= 9) &&
            (! meanwhile.previewing || previews >= 2))
            meanwhileDone.store (true);
        passClock += 50;
        std::this_thread::sleep_for (std::chrono::milliseconds (2));
    }
    audio.join();
    if (meanwhile.hooksFiring)
    {
        EXPECT_GE (raised, 9) << "every hook fired at least once while the callback ran";
        // The window still answers as it should: the host's own code expiring cleared the shown code, a new one
        // shows again.
        processor.onBrokerError (engine::BrokerError::CodeExpired);
        EXPECT_TRUE (window->getPendingInviteCode().isEmpty());
        processor.onInviteCodeReady ("calm-amber-heron", 0);
        EXPECT_EQ (window->getPendingInviteCode(), "calm-amber-heron");
        EXPECT_GE (window->getToasts().getNumLiveToasts(), 1);
        EXPECT_LE (window->getToasts().getNumLiveToasts(), shell::ToastStack::kMaxToasts);
    }
    window.reset();
    EXPECT_EQ (processor.onSessionFull, nullptr) << "the window took its hooks with it";
    if (meanwhile.previewing)
    {
        EXPECT_GE (previews, 2);
    }

    EXPECT_EQ (allocations, 0);
    // Rendering offline the callback may wait for the encoder to make room in the ring (never on the host's
    // audio thread), so only the real-time callback is held to no locks.
    if (! meanwhile.offline)
    {
        EXPECT_EQ (locks, 0);
    }
    EXPECT_FALSE (processor.hasOfflineWaitGivenUp());
    EXPECT_GT (rendered, 5000);
    EXPECT_GE (processor.getCaptureStatus().probedBlocks.load(), 10000);
    EXPECT_EQ (processor.getCaptureStatus().captureGate.load(), 127u);

    processor.setNonRealtime (false);
    processor.releaseResources();
    processor.setPlayHead (nullptr);
}

TEST (RealTimeSafety, ProcessBlockNeitherAllocatesNorLocksWithPeersPlaying)
{
    expectProcessBlockNeitherAllocatesNorLocks ({});
}

TEST (RealTimeSafety, ProcessBlockNeitherAllocatesNorLocksWithTheWindowOpen)
{
    expectProcessBlockNeitherAllocatesNorLocks ({ true });
}

TEST (RealTimeSafety, ProcessBlockNeitherAllocatesNorLocksWhilePreviewsAreReplaced)
{
    Meanwhile meanwhile;
    meanwhile.previewing = true;
    expectProcessBlockNeitherAllocatesNorLocks (meanwhile);
}

TEST (RealTimeSafety, ProcessBlockNeitherAllocatesNorLocksWithTheWindowOpenAndTheSessionsHooksFiring)
{
    expectProcessBlockNeitherAllocatesNorLocks ({ true, true });
}

TEST (RealTimeSafety, AnOfflineRenderWithTheWindowOpenAndTheSessionsHooksFiringAllocatesNothingAndLosesNoAudio)
{
    expectProcessBlockNeitherAllocatesNorLocks ({ true, true, true });
}

} // namespace
} // namespace kestrove::rewrite::testing
