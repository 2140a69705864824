// Peer slot playback set-up, stream mixers surfaced on demand, solo and mute, and display names.

#include "plugin/ProcessorTestSupport.h"

#include <gtest/gtest.h>

namespace kestrove::rewrite::testing
{
namespace
{

// Names are resolved in layers. For this user a non-empty account name wins over the typed one,
// and for a peer a lane name wins over the numbered fallback.
TEST (PeerSlots, DisplayNamesOfThisUserAndOfEachPeer)
{
    const ScopedSetting name ("displayName", "Ann");
    PluginProcessor processor (false);
    EXPECT_EQ (processor.getDisplayName (), "Ann");

    // Surrounding spaces are trimmed first, then "Guest" and "host user" are replaced by
    // "Producer". "Bea" has to be the last row, because the account name check below falls back to
    // it.
    for (const auto& [typed, stored] : { std::pair<const char*, const char*> { " Guest ", "Producer" },
                                         { "  host user ", "Producer" },
                                         { " Bea ", "Bea" } })
    {
        processor.setDisplayName (typed);
        EXPECT_EQ (processor.getDisplayName (), stored);
        EXPECT_EQ (engine::settingsFile ().getString ("displayName", {}), stored);
    }

    // The account name covers the typed name without replacing it, so an empty account name brings
    // "Bea" back.
    processor.setAccountDisplayName (" Cleo ");
    EXPECT_EQ (processor.getDisplayName (), "Cleo");
    processor.setAccountDisplayName ("");
    EXPECT_EQ (processor.getDisplayName (), "Bea");

    // Slot 3: nothing until it exists and holds chunks, then "Peer 3", then the lane name.
    EXPECT_EQ (processor.getPeerDisplayName (3), "");
    ASSERT_EQ (processor.getPeerSlots ().ensureSlot (3), 3);
    EXPECT_EQ (processor.getPeerDisplayName (3), "");
    processor.getPeerSlots ().withStore (3,
                                         [] (engine::ChunkStore& store) {
                                             // A silence marker carries no sound, yet it is enough
                                             // for the slot to count as holding chunks.
                                             store.put (engine::makeSilenceMarker ({ 3, 0, 960, 0, 0 }), false);
                                         });
    EXPECT_EQ (processor.getPeerDisplayName (3), "Peer 3");
    processor.getPeerSlots ().withSlot (3, [] (engine::PeerSlot& slot) { slot.displayName = "Dan"; });
    EXPECT_EQ (processor.getPeerDisplayName (3), "Dan");
    // Peer 0 is this computer's own number and slot 6 was not set up here, so both give an empty
    // name, not "Peer 0" or "Peer 6".
    EXPECT_EQ (processor.getPeerDisplayName (0), "");
    EXPECT_EQ (processor.getPeerDisplayName (6), "");
}

TEST (PeerSlots, ThePrimarySlotIsReservedAndConfiguredForPlayback)
{
    // Both settings are in place before the processor is constructed, since nothing later in the
    // test applies them to slot 1.
    const ScopedSetting cache ("cacheMaxMB", 100);
    const ScopedSetting crossfade ("crossfadeMs", 12);
    PluginProcessor processor (false);
    ASSERT_EQ (processor.getPrimaryPeerSlot (), 1);
    processor.getPeerSlots ().withSlot (1,
                                        [] (engine::PeerSlot& slot)
                                        {
                                            // A slot's store gets a fifth of the cache limit: 100
                                            // MiB is 104,857,600 bytes, so 20,971,520 for this
                                            // slot.
                                            EXPECT_EQ (slot.store->getByteBudget (), 100LL * 1048576 / 5);
                                            EXPECT_EQ (slot.mainMixer->decodeBudgetBytes.load (),
                                                       PluginProcessor::peerMixerDecodeBudgetBytes);
                                            EXPECT_FLOAT_EQ (slot.mainMixer->crossfadeMs.load (), 12.0f);
                                        });
}

TEST (PeerSlots, StreamsSurfaceTheirOwnMixerUpToEightPerSlot)
{
    PluginProcessor processor (false);
    // Preparing first gives the table a rate to hand on: a mixer surfaced later must already run
    // at 44100 Hz.
    processor.prepareToPlay (44100.0, 512);
    auto& table = processor.getPeerSlots ();
    const auto mixerCount = [&table] (int slot)
    {
        int n = 0;
        // The main mixer is counted along with the stream mixers, so a slot with no surfaced
        // stream gives 1.
        table.withSlot (slot, [&n] (engine::PeerSlot& peer) { n = 1 + (int)peer.streamMixers.size (); });
        return n;
    };

    const LogWatch log;
    // The main mixer takes one of the eight places, so these eight calls add only seven stream
    // mixers and write seven log lines.
    for (std::uint32_t stream = 1; stream <= 8; ++stream)
        processor.autoSurfacePeerStream (1, stream, 0, true);
    EXPECT_EQ (mixerCount (1), 8);
    EXPECT_EQ (log.countLinesContaining ("] auto-surfaced peer stream slot=1 streamId="), 7);
    EXPECT_TRUE (log.contains ("PROC[" + processor.instanceLogTag () +
                               "] auto-surfaced peer stream slot=1 streamId=7 type=0 -> now audible (non-master: "
                               "resurfaced/adopted stream?)"));

    // The slot keeps ownership of the mixer. The pointer is used after the callback returns, which
    // relies on hiding a stream leaving its mixer in place.
    engine::PlaybackMixer* seventh = nullptr;
    table.withSlot (1,
                    [&seventh] (engine::PeerSlot& peer)
                    {
                        for (auto& s : peer.streamMixers)
                            if (s.streamId == 7)
                                seventh = s.mixer.get ();
                    });
    ASSERT_NE (seventh, nullptr);
    EXPECT_TRUE (seventh->active.load ());
    EXPECT_TRUE (seventh->isThreadRunning ());
    EXPECT_DOUBLE_EQ (seventh->getSampleRate (), 44100.0);
    EXPECT_EQ (seventh->getTargetStreamId (), 7);

    // Reused when surfaced again, switched off when hidden; other types and slots change nothing.
    processor.autoSurfacePeerStream (1, 7, 0, false);
    // Hiding only clears the active flag. The count of 8 after resurfacing shows that the same
    // mixer was used again.
    EXPECT_FALSE (seventh->active.load ());
    processor.autoSurfacePeerStream (1, 7, 0, true);
    EXPECT_TRUE (seventh->active.load ());
    EXPECT_EQ (mixerCount (1), 8);
    processor.autoSurfacePeerStream (1, 20, 1, true);
    processor.autoSurfacePeerStream (1, 21, 2, true);
    processor.autoSurfacePeerStream (6, 1, 0, true);
    EXPECT_EQ (mixerCount (1), 8);
    // The render list spans the slots, so it would also show a mixer added to slot 6, which the
    // count for slot 1 cannot.
    EXPECT_EQ (table.acquireRenderList ().count, 8);

    processor.releaseResources ();
}

TEST (PeerSlots, SoloSilencesTheOtherLanesAndClearingRestoresThem)
{
    PluginProcessor processor (false);
    auto& table = processor.getPeerSlots ();
    ASSERT_EQ (table.ensureSlot (2), 2);
    engine::PlaybackMixer* first = nullptr;
    engine::PlaybackMixer* second = nullptr;
    table.withSlot (1, [&first] (engine::PeerSlot& s) { first = s.mainMixer.get (); });
    table.withSlot (2, [&second] (engine::PeerSlot& s) { second = s.mainMixer.get (); });

    // Setting the flag alone does not silence other lanes; applySoloState() works out soloSilenced
    // for each mixer from the solo flags.
    second->soloed = true;
    // The result tells whether this user's own lane is soloed, not whether some lane is: false
    // with only slot 2 soloed, true once the own lane is too.
    EXPECT_FALSE (processor.applySoloState ());
    EXPECT_TRUE (processor.isAnyLaneSoloed ());
    EXPECT_TRUE (first->soloSilenced.load ());
    EXPECT_FALSE (second->soloSilenced.load ());

    processor.setSelfSoloed (true);
    EXPECT_TRUE (processor.applySoloState ());

    // The own solo is withdrawn first, so slot 2 holds the last one and clearing it must leave no
    // lane soloed.
    processor.setSelfSoloed (false);
    second->muted = true;
    // Clearing drops solo and mute together and reapplies the solo state itself: slot 1 is heard
    // again without another applySoloState() call.
    EXPECT_FALSE (processor.clearPeerSoloMute (2));
    EXPECT_FALSE (second->soloed.load ());
    EXPECT_FALSE (second->muted.load ());
    EXPECT_FALSE (processor.isAnyLaneSoloed ());
    EXPECT_FALSE (first->soloSilenced.load ());
}

} // namespace
} // namespace kestrove::rewrite::testing
