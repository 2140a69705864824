// Pruning loaded audio that is silent in practice to silence markers: the thresholds, the cheap tests that
// keep ordinary takes from being decoded, and the replacement going through a normal put.

#include "projectcache/CacheTestSupport.h"

#include "engine/capture/SilenceGate.h"
#include "engine/chunks/ChunkDiskStore.h"
#include "engine/chunks/ChunkStore.h"

#include <gtest/gtest.h>

#include <cmath>

namespace
{
using namespace kestrove::rewrite;
using namespace kestrove::rewrite::testing;
using engine::SilenceGate;
using engine::StreamType;

float fromDb (double db)
{
    return (float)std::pow (10.0, db / 20.0);
}

/** Quiet 48 kHz stereo: a constant level (0 for none) with the given samples of the left channel replaced. */
juce::AudioBuffer<float> quiet (int numSamples, double dcDb, const std::vector<std::pair<int, double>>& spikes = {})
{
    juce::AudioBuffer<float> buffer (2, numSamples);
    buffer.clear ();
    if (dcDb > -300.0)
        for (int channel = 0; channel < 2; ++channel)
            juce::FloatVectorOperations::fill (buffer.getWritePointer (channel), fromDb (dcDb), numSamples);
    for (const auto& [index, db] : spikes)
        buffer.setSample (0, index, fromDb (db));
    quantiseTo24Bits (buffer);
    return buffer;
}

bool isMarkerAfterPrune (engine::Chunk chunk)
{
    engine::ChunkStore store;
    const auto key = chunk.key;
    store.put (std::move (chunk), true);
    SilenceGate::pruneStoreToMarkers (store, key.peer);
    engine::Chunk now;
    EXPECT_TRUE (store.get (key, now));
    return now.silenceMarker;
}

TEST (SilenceGate, MarkersReplaceChunksBelowBothLevelsOnly)
{
    constexpr double none = -1000.0;
    const struct
    {
        const char* what;
        double dcDb;
        std::vector<std::pair<int, double>> spikes;
        bool marker;
    } cases[] = {
        { "all zero", none, {}, true },
        { "RMS -85 dBFS", -85.0, {}, true },
        { "RMS -83 dBFS", -83.0, {}, false },
        { "RMS -90 dBFS with one sample at -70 dBFS", -90.0, { { 500, -70.0 } }, false },
        { "one sample at -78.6 dBFS", none, { { 500, -78.6 } }, true },
        // Every sample is below -78 dBFS, but the waveform between the two rises above it.
        { "two samples at -78.6 dBFS: inter-sample peak above -78", none, { { 500, -78.6 }, { 501, -78.6 } }, false },
    };

    for (const auto& c : cases)
        EXPECT_EQ (isMarkerAfterPrune (makeFlacChunk (audioKey (0, 0), quiet (48000, c.dcDb, c.spikes))), c.marker)
            << c.what;

    EXPECT_TRUE (isMarkerAfterPrune (makeOpusChunk (audioKey (0, 0), quiet (3840, none)))) << "Opus digital silence";
}

TEST (SilenceGate, OnlySmallShortAudioChunksAreDecoded)
{
    // Audible Opus is far above 64 bytes per frame.
    EXPECT_FALSE (isMarkerAfterPrune (makeOpusChunk (audioKey (0, 0), sineBuffer (3840, 440, 440, 0.5f))));

    // The same silent FLAC chunk, claimed to hold just enough frames for 64 bytes each, or one frame fewer.
    const auto silent = makeFlacChunk (audioKey (0, 0), quiet (960, -1000.0));
    const auto size = (std::int32_t)silent.payload.getSize ();
    auto within = silent;
    within.frames = (size + 63) / 64;
    EXPECT_TRUE (isMarkerAfterPrune (within));
    auto above = silent;
    above.frames = (size + 63) / 64 - 1;
    ASSERT_GT (size, 64 * above.frames);
    EXPECT_FALSE (isMarkerAfterPrune (above)) << size << " bytes over " << above.frames << " frames";

    // 10.1 s of stereo is 969600 samples: more than is ever measured.
    EXPECT_FALSE (isMarkerAfterPrune (makeFlacChunk (audioKey (0, 0), quiet (484800, -1000.0))));
    EXPECT_TRUE (isMarkerAfterPrune (makeFlacChunk (audioKey (0, 0), quiet (480000, -1000.0))));

    // MIDI and file parts are never audio, whatever their bytes.
    EXPECT_FALSE (isMarkerAfterPrune (makeChunk (makeKey (0, 0, StreamType::midi, 0, 960), filled (8, 0), 1)));
    EXPECT_FALSE (isMarkerAfterPrune (makeChunk (makeKey (0, 0, StreamType::file, 0, 1), filled (8, 0), 1)));
}

TEST (SilenceGate, ReplacementsAreOrdinaryPutsOfThePeerOnly)
{
    TempDir dir;
    engine::ChunkDiskStore disk;
    disk.setRoot (dir / "peer-2");
    disk.start ();
    engine::ChunkStore store;

    const auto silentKey = audioKey (2, 0);
    const auto loudKey = audioKey (2, 1);
    const auto otherPeerKey = audioKey (3, 0);
    const auto silent = makeFlacChunk (silentKey, quiet (9600, -1000.0));
    store.put (engine::Chunk (silent), true);
    store.put (makeOpusChunk (loudKey, sineBuffer (1920, 440, 440, 0.5f)), true);
    store.put (makeFlacChunk (otherPeerKey, quiet (9600, -1000.0)), true);
    store.put (engine::makeSilenceMarker (audioKey (2, 2)), true);
    store.setBackend (&disk);

    const auto generation = store.getGeneration ();
    SilenceGate::pruneStoreToMarkers (store, 4);
    EXPECT_EQ (store.getGeneration (), generation) << "a peer without chunks: nothing changes";

    SilenceGate::pruneStoreToMarkers (store, 2);
    disk.waitForIdle ();

    engine::Chunk now;
    ASSERT_TRUE (store.get (silentKey, now));
    EXPECT_TRUE (now.silenceMarker);
    EXPECT_EQ (store.retainedCount (silentKey), 1) << "the audio take is kept as the older take";
    EXPECT_EQ (store.getGeneration (), generation + 1) << "one replacement, nothing else touched";
    ASSERT_TRUE (store.get (otherPeerKey, now));
    EXPECT_FALSE (now.silenceMarker);

    // The change reached the disk: the marker is the current take file, the audio the older one.
    engine::Chunk onDisk;
    ASSERT_TRUE (engine::readChunkFile (dir / "peer-2" / engine::chunkTakeFileName (silentKey, 0), onDisk));
    EXPECT_TRUE (onDisk.silenceMarker);
    ASSERT_TRUE (engine::readChunkFile (dir / "peer-2" / engine::chunkTakeFileName (silentKey, 1), onDisk));
    EXPECT_EQ (onDisk.contentHash, silent.contentHash);
    store.setBackend (nullptr);
}

} // namespace
