/*
 * Plays generated signals through a capture rig and checks what becomes of the one-beat slots:
 * stored audio, silence marker, skipped retake or dropped partial. A signal depends on beat and
 * channel, so replaying the same beats yields the same samples and a retake can match exactly.
 * Tests play a stretch, stop or seek, run a final encoder pass where a partial must be flushed,
 * then read the store, the status counters and the log. At 120 bpm and 48 kHz a beat is 960 ticks
 * or 24000 frames.
 */
#include "capture/CaptureRig.h"

#include <gtest/gtest.h>

#include <cmath>

namespace kestrove::rewrite::testing
{
namespace
{

using engine::Chunk;

constexpr double finalizePi = juce::MathConstants<double>::pi;

// At 120 bpm a beat lasts half a second, so beat * 0.5 is seconds and the tone is 440 Hz. The
// channel number shifts the phase by one radian, so the two channels differ.
float loud (double beat, int channel)
{
    return 0.5f * static_cast<float> (std::sin (2.0 * finalizePi * 440.0 * beat * 0.5 + channel));
}

/** -70 dBFS rms with -60 dBFS peaks: a 0.001 impulse every 10th sample at 48 kHz, 120 bpm. */
float quiet (double beat, int)
{
    return std::llround (beat * 24000.0) % 10 == 0 ? 0.001f : 0.0f;
}

/** About -90 dBFS rms (peaks near -85): deterministic uniform noise of amplitude 5.48e-5. */
float faint (double beat, int channel)
{
    // The frame number is recovered from the beat and doubled, so the two channels get distinct
    // seeds: frame 5 gives 10 and 11. A replay repeats the same noise.
    auto n = static_cast<std::uint64_t> (std::llround (beat * 24000.0)) * 2u + static_cast<std::uint64_t> (channel);
    n = (n ^ (n >> 33)) * 0xff51afd7ed558ccdULL;
    n ^= n >> 29;
    // The remainder spans 0 to 2000000, mapped to -1 to 1. Uniform noise has an rms of its
    // amplitude over the square root of three, here 3.16e-5 or -90 dBFS.
    return static_cast<float> ((static_cast<double> (n % 2000001) / 1000000.0 - 1.0) * 5.48e-5);
}

Chunk::Key audioKey (int beat)
{
    Chunk::Key k;
    k.tickStart = beat * 960;
    k.tickEnd = (beat + 1) * 960;
    return k;
}

/** 'A' audio, 'M' silence marker, '-' nothing stored, one letter per 1-beat slot. */
std::string slotMap (CaptureRig& rig, int slots)
{
    std::string map (static_cast<std::size_t> (slots), '-');
    for (const auto& c : rig.audioChunks ())
        if (c.key.tickStart % 960 == 0 && c.key.tickStart / 960 < slots)
            map[static_cast<std::size_t> (c.key.tickStart / 960)] = c.silenceMarker ? 'M' : 'A';
    return map;
}

TEST (ChunkFinalize, SilenceGateStoresMarkersWithHysteresis)
{
    CaptureRig rig (48000.0, 1.0);
    rig.signal = [] (double beat, int ch)
    {
        // Slots 0 to 3 and 16 to 17 are loud, 4 to 15 quiet, the rest faint. Twelve quiet slots
        // show both sides of the hold: eight stored as audio, then four markers.
        if (beat < 4.0 || (beat >= 16.0 && beat < 18.0))
            return loud (beat, ch);
        return beat < 16.0 ? quiet (beat, ch) : faint (beat, ch);
    };
    rig.play (20.5);
    rig.stop ();
    // The final pass flushes the half-filled slot 20; without it the partial would still be
    // buffered and the discard counter would not move.
    rig.encoder.processPass (true);

    // Loud, then eight quiet chunks still stored as audio, markers from the ninth; loud again; -90 dBFS is a
    // marker at once; the silent half chunk flushed at the end is dropped.
    EXPECT_EQ (slotMap (rig, 21), "AAAAAAAAAAAAMMMMAAMM-");
    EXPECT_EQ (rig.status.silenceMarkersStored.load (), 6u);
    EXPECT_EQ (rig.encoder.outcomes ().silentPartialDiscarded, 1u);
}

TEST (ChunkFinalize, FirstQuietChunkAfterPrepareIsAMarker)
{
    // No loud chunk has gone before, so the eight-chunk hold of the previous test does not apply
    // and slot 0 is already a marker.
    CaptureRig rig (48000.0, 1.0);
    rig.signal = quiet;
    rig.play (2.0);
    EXPECT_EQ (slotMap (rig, 2), "MM");

    CaptureRig ungated (48000.0, 1.0);
    ungated.encoder.setSilenceGateEnabled (false);
    ungated.signal = quiet;
    ungated.play (2.0);
    EXPECT_EQ (slotMap (ungated, 2), "AA");
}

TEST (ChunkFinalize, IdenticalRetakesAreNotStoredAgain)
{
    CaptureRig rig (48000.0, 1.0);
    bool changed = false;
    rig.signal = [&] (double beat, int ch)
    {
        // Frame 48777 lies 777 frames into slot 2, so one differing sample on one channel touches
        // a single chunk.
        const bool theSample = changed && ch == 0 && std::llround (beat * 24000.0) == 2 * 24000 + 777;
        return theSample ? 0.25f : loud (beat, ch);
    };
    // A take starts from beat 0 and ends half way through slot 4, so after the final pass it
    // accounts for four full slots and one padded one.
    const auto take = [&rig]
    {
        rig.stop (0.0, 2);
        rig.play (4.5);
        rig.stop ();
        rig.encoder.processPass (true);
    };

    take ();
    ASSERT_EQ (slotMap (rig, 5), "AAAAA"); // slot 4 is a partial padded with silence
    const auto stored = rig.status.chunksStored.load ();

    // Watching starts after the first take, so the lines found belong to the retake. Playing 4.5
    // beats takes 211 blocks of 512, or 108032 frames; 12032 of them fall in slot 4, leaving 24000
    // - 12032 = 11968 to pad.
    LogWatch log;
    take ();
    EXPECT_EQ (rig.status.chunksStored.load (), stored);
    EXPECT_EQ (rig.status.dedupSkipped.load (), 4u);
    EXPECT_EQ (rig.status.paddedSkipped.load (), 1u); // the partial holds no real frame the standing take lacks
    EXPECT_TRUE (log.contains ("ENCODER: padded re-take for ticks 3840..4800 matches the standing take's real audio - "
                               "SKIPPED (head pad 0, tail pad 11968 samples)"));

    changed = true;
    take ();
    // One more store, and the superseded take of slot 2 is retained beside the new one; slot 1 was
    // skipped again and has no earlier take.
    EXPECT_EQ (rig.status.chunksStored.load (), stored + 1);
    EXPECT_EQ (rig.store.retainedCount (audioKey (2)), 1);
    EXPECT_EQ (rig.store.retainedCount (audioKey (1)), 0);
}

TEST (ChunkFinalize, BackwardSeekPadsToTheBoundaryOrTrimsToTheNext)
{
    struct Case
    {
        int samplesPastBoundary;
        std::uint32_t paddedSkipped;
        juce::String line;
    };
    // Resuming 1000 samples past beat 1 pads the missing head and keeps slot 1, which then matches
    // the standing take. At 6000 samples the head is given up and capture anchors at beat 2, so no
    // padded retake is counted.
    for (const auto& c : { Case { 1000, 1,
                                  "ENCODER: padded re-take for ticks 960..1920 matches the standing take's real audio "
                                  "- SKIPPED (head pad 1000, tail pad 0 samples)" },
                           Case { 6000, 0, "GRID: anchored at beat 2.0000" } })
    {
        CaptureRig rig (48000.0, 1.0);
        rig.signal = loud;
        rig.play (2.5, 1);
        ASSERT_EQ (slotMap (rig, 3), "AA-");

        LogWatch log;
        rig.locate (1.0 + c.samplesPastBoundary / 24000.0);
        rig.play (2.0, 1);
        EXPECT_EQ (rig.status.paddedSkipped.load (), c.paddedSkipped) << c.samplesPastBoundary;
        EXPECT_TRUE (log.contains (c.line)) << log.text ();
        EXPECT_TRUE (log.contains ("ENCODER: wrap seam - resolved ")) << log.text ();
        // The partial of slot 2 flushed at the jump was replaced by the full slot played afterwards.
        EXPECT_EQ (rig.store.retainedCount (audioKey (2)), 1);
        EXPECT_EQ (rig.store.retainedCount (audioKey (1)), 0);
    }
}

TEST (ChunkFinalize, IsolatedZerosAreAttributedByTheCaptureSideProbe)
{
    const juce::String line = "CAPTURE-INTEGRITY: 1 isolated-zero sample(s) in chunk ticks 960..1920";
    struct Case
    {
        bool probed;
        juce::String attribution;
    };
    for (const auto& c :
         { Case { true, " probed block(s) - the host's audio already carried the signature, so this points UPSTREAM | "
                        "ring overruns 0 | captured " },
           Case { false, line + " | capture-side probe DID NOT RUN in this context (no host processBlock), so this "
                                "line attributes nothing | ring overruns 0 | captured " } })
    {
        LogWatch log;
        CaptureRig rig (48000.0, 1.0);
        rig.publishBlockAnchor = c.probed; // without it the test pushes into the ring itself, unprobed
        // Frame 36000 is beat 1.5, the middle of the slot with ticks 960 to 1920, and the zero is
        // put on channel 0 alone.
        rig.signal = [] (double beat, int ch)
        { return ch == 0 && std::llround (beat * 24000.0) == 36000 ? 0.0f : loud (beat, ch); };
        rig.play (2.5);
        EXPECT_EQ (log.countOccurrences (line), 1) << log.text ();
        EXPECT_EQ (log.countOccurrences (c.attribution), 1) << log.text ();
        // The number of probed blocks is not pinned, so the message is matched in two pieces
        // around it.
        if (c.probed)
        {
            EXPECT_EQ (log.countOccurrences (line + " | capture-side count 1 over "), 1);
        }
        EXPECT_EQ (rig.status.encoderSideIsolatedZeros.load (), 1);
    }
}

// A lossless codec that reports itself ready but cannot encode, so the test exercises an encode
// that fails and not an absent codec.
struct FailingLossless final : engine::ChunkPayload
{
    engine::StreamType kind () const override { return engine::StreamType::audio; }
    bool isAudioKind () const override { return true; }
    bool decodesToAudio () const override { return true; }
    bool codecReady () override { return true; }
    bool hasCodec () const override { return true; }
    bool validate (const Chunk&) const override { return false; }
    std::uint64_t contentHash (const juce::MemoryBlock&) const override { return engine::contentHashBasis; }
    bool encode (const juce::AudioBuffer<float>&, int, engine::EncodedPayload& out) override
    {
        out.reset ();
        return false;
    }
    void resetDecoder () override {}
    void primeDecoder (const Chunk&) override {}
    bool decodeAll (const Chunk&, const DecodeSink&) override { return false; }
    bool decodeFirstFrame (const Chunk&, juce::AudioBuffer<float>&) override { return false; }
    int frameCount (const Chunk&) const override { return 0; }
};

TEST (ChunkFinalize, FailedFlacFallsBackToOpus)
{
    LogWatch log;
    CaptureRig rig (48000.0, 1.0, 120.0, 0, std::make_unique<FailingLossless> ());
    rig.encoder.setLossless (true);
    rig.signal = loud;
    rig.play (2.0);
    const auto chunks = rig.audioChunks ();
    ASSERT_GE (chunks.size (), 2u);
    EXPECT_FALSE (chunks[0].lossless);
    // A slot lasts 0.5 s, which is 25 Opus frames of 20 ms.
    EXPECT_EQ (chunks[0].frames, 25);
    EXPECT_EQ (log.countOccurrences (
                   "ENCODER: FLAC ingest failed for chunk ticks 0..960 - falling back to Opus for this chunk"),
               1);
    EXPECT_EQ (rig.status.verifyFailed.load (), 0u);

    CaptureRig lossless (48000.0, 1.0);
    lossless.encoder.setLossless (true);
    lossless.signal = loud;
    lossless.play (2.0);
    ASSERT_FALSE (lossless.audioChunks ().empty ());
    EXPECT_TRUE (lossless.audioChunks ()[0].lossless);
    EXPECT_EQ (lossless.status.verifyOk.load (), lossless.status.chunksStored.load ());
}

TEST (ChunkFinalize, EveryStoredChunkIsDecodedBackUnlessOffline)
{
    LogWatch log;
    CaptureRig rig (44100.0, 1.0);
    // A take pinned in the editor keeps its (here undecodable) payload: the check reads what the store holds.
    Chunk pinned;
    pinned.key = audioKey (1);
    pinned.payload.append ("\x00\x00", 2);
    pinned.contentHash = 42;
    pinned.frames = 1;
    rig.store.put (std::move (pinned), false);
    rig.store.setPinned (audioKey (1), true);

    rig.signal = loud;
    rig.play (3.0);
    // The write to the pinned slot still counts as stored, so verifyOk falls one short of
    // chunksStored.
    EXPECT_EQ (rig.status.verifyFailed.load (), 1u);
    EXPECT_EQ (rig.status.verifyOk.load (), rig.status.chunksStored.load () - 1);
    EXPECT_EQ (log.countOccurrences ("ENCODER: verifyDecode FAILED for chunk key {peer=0 stream=0 ticks=960..1920}"),
               1);

    CaptureRig offline (44100.0, 1.0);
    offline.encoder.setOffline (true);
    offline.signal = loud;
    offline.play (3.0);
    EXPECT_GE (offline.status.chunksStored.load (), 2u);
    EXPECT_EQ (offline.status.verifyOk.load (), 0u);
}

TEST (ChunkFinalize, StallLineWhenPlayingStoresNothing)
{
    LogWatch log;
    CaptureRig rig (48000.0, 1.0);
    rig.signal = nullptr; // digital silence: every chunk becomes a marker
    rig.play (72.0, 2);   // 36 s
    const auto text = log.text ();
    // Markers do not count as stored, so the stall time keeps growing. It is reported after 5 s
    // and again after 35 s; playback ends at 36 s, before a third line could follow at the same 30
    // s spacing.
    EXPECT_EQ (log.countOccurrences ("ENCODER: playing capture stored nothing for "), 2) << text;
    EXPECT_TRUE (text.contains ("ENCODER: playing capture stored nothing for 5.")) << text;
    EXPECT_TRUE (text.contains ("ENCODER: playing capture stored nothing for 35.")) << text;
    EXPECT_TRUE (text.contains ("silent-partial-discarded 0, silence markers ")) << text;
    EXPECT_TRUE (text.contains ("; codec ready=1 in-flight frames=")) << text;
    EXPECT_TRUE (text.contains (" ring overruns=0 gate=0x7d")) << text;
    EXPECT_GT (rig.status.silenceMarkersStored.load (), 60u);
}

} // namespace
} // namespace kestrove::rewrite::testing
