// Waveform and note-strip summaries of lanes on the tick timeline.

#include "playback/PlaybackTestSupport.h"

#include "engine/playback/WaveformPeakCache.h"

#include <gtest/gtest.h>

namespace kestrove::rewrite::testing
{
namespace
{

using engine::WaveformPeakCache;

// Builds a MIDI chunk holding a single note-on at tickStart + offset. The offset is relative to
// the chunk, so tests can move a note without touching its key.
Chunk midiNote (std::int32_t tickStart, std::int32_t tickEnd, std::uint16_t offset, std::uint8_t note,
                std::uint8_t velocity)
{
    // An event is a little-endian 16-bit offset, the number of MIDI bytes, then those bytes:
    // offset 500 becomes 0xf4, 0x01.
    const std::uint8_t payload[] = {
        (std::uint8_t) (offset & 0xff), (std::uint8_t) (offset >> 8), 3, 0x90, note, velocity
    };
    Chunk chunk;
    chunk.key.streamType = engine::streamTypeByte (engine::StreamType::midi);
    chunk.key.tickStart = tickStart;
    chunk.key.tickEnd = tickEnd;
    chunk.payload = juce::MemoryBlock (payload, sizeof (payload));
    chunk.frames = 1;
    // Adding tickStart gives equal payloads at different places different hashes. Chunks with the
    // same six bytes at ticks 0 and 960 hash to h and h + 960.
    chunk.contentHash = engine::fnv1a64 (payload, sizeof (payload)) + (std::uint64_t)tickStart;
    return chunk;
}

/** A lane source over a chunk list the test changes; each change raises the generation. */
struct Lane
{
    std::vector<Chunk> chunks;
    // Nothing raises this by itself: a test that edits chunks after an update must set a new value
    // too.
    unsigned long long generation = 1;
    bool available = true;

    // The lambda points at this Lane and reads its fields on each call, so later edits show
    // without a new source. The Lane must stay alive and in place for as long as the cache may
    // call it.
    WaveformPeakCache::LaneSource source ()
    {
        return [this] (std::vector<Chunk>& out, unsigned long long& gen)
        {
            out = chunks;
            gen = generation;
            return available;
        };
    }
};

TEST (WaveformPeakCache, OneBeatChunkHasSixteenBinsAndTwoPeaksAtTheCoarsestLevel)
{
    WaveformPeakCache cache;
    EXPECT_EQ (cache.getThreadName (), juce::String ("Kestrove Peaks"));

    // Left peaks at 0.5 and right at -0.7 in the first bin; the chunk's 24000 samples spread over 960 ticks.
    juce::AudioBuffer<float> audio (2, 24000);
    audio.clear ();
    audio.setSample (0, 10, 0.5f);
    audio.setSample (1, 20, -0.7f);
    // 24000 samples over 16 bins make 1500 per bin, so sample 7503 is the fourth of bin 5.
    audio.setSample (0, 1500 * 5 + 3, 0.25f); // bin 5
    engine::FlacAudioChunkPayload flac;
    const auto chunk = encodeChunk (flac, audio, 0, 24000, audioKey (960, 1920), true);

    // Summarising a single chunk needs neither the enabled flag nor a lane; both come later in
    // this test.
    const auto peaks = cache.computeChunkPeaks (chunk, nullptr);
    // A bin spans 960 / 16 = 60 ticks and is counted from tick 0, so a chunk at tick 960 starts at
    // bin 16.
    EXPECT_EQ (peaks.firstBin, 16);
    ASSERT_EQ (peaks.mins.size (), 16u);
    EXPECT_FLOAT_EQ (peaks.maxs[0], 0.5f);
    // Both channels share one min/max pair: the maximum came from the left, this minimum from the
    // right. FLAC stores integers, which hold 0.5 exactly but round -0.7, hence the tolerance.
    EXPECT_NEAR (peaks.mins[0], -0.7f, 1e-6f);
    EXPECT_FLOAT_EQ (peaks.maxs[5], 0.25f);
    // The rest of bin 5 is digital silence, so its minimum stays at zero.
    EXPECT_EQ (peaks.mins[5], 0.0f);
    EXPECT_TRUE (peaks.notes.empty ());

    Lane lane;
    lane.chunks = { chunk };
    cache.enabled = true;
    EXPECT_TRUE (cache.updateLane (7, lane.source ()));
    const auto published = cache.peaksOf (7);
    ASSERT_NE (published, nullptr);
    EXPECT_TRUE (published->complete);
    EXPECT_EQ (published->firstTick, 960);
    EXPECT_EQ (published->endTick, 1920);
    ASSERT_EQ (published->levels.size (), 4u);
    // Levels run from coarse to fine. An entry of level 0 covers 8 bins, so the extremes of bin 0
    // must survive in its entry 0.
    const int expectedEntries[] = { 2, 4, 8, 16 };
    for (int l = 0; l < 4; ++l)
    {
        EXPECT_EQ (published->levels[(std::size_t)l].peaksPerBeat, expectedEntries[l]);
        EXPECT_EQ ((int)published->levels[(std::size_t)l].maxs.size (), expectedEntries[l]);
    }
    EXPECT_FLOAT_EQ (published->levels[0].maxs[0], 0.5f);
    EXPECT_NEAR (published->levels[0].mins[0], -0.7f, 1e-6f);
    // Indices also count from tick 0: one beat in, at 2 entries per beat, gives 2.
    EXPECT_EQ (published->levels[0].firstIndex, 2);

    // Nothing changed: no new publication.
    EXPECT_FALSE (cache.updateLane (7, lane.source ()));
}

TEST (WaveformPeakCache, MidiNotesMarkTheirRowWithTheirVelocity)
{
    WaveformPeakCache cache;
    auto peaks = cache.computeChunkPeaks (midiNote (0, 960, 130, 60, 127), nullptr);
    ASSERT_EQ (peaks.notes.size (), 16u * 8u);
    // Cells are stored bin by bin with 8 rows each, which puts this one at index 19.
    EXPECT_FLOAT_EQ (peaks.notes[2 * 8 + 3], 0.9f); // tick 130 is in bin 2; note 60 in row 3
    EXPECT_EQ (std::count_if (peaks.notes.begin (), peaks.notes.end (), [] (float v) { return v > 0.0f; }), 1);

    // In MIDI a note-on with velocity 0 means note-off, so it must leave no mark.
    peaks = cache.computeChunkPeaks (midiNote (0, 960, 130, 60, 0), nullptr);
    EXPECT_EQ (std::count_if (peaks.notes.begin (), peaks.notes.end (), [] (float v) { return v > 0.0f; }), 0);

    // A decreasing offset spoils the whole payload: no notes at all.
    auto broken = midiNote (0, 960, 500, 60, 100);
    const std::uint8_t second[] = { 10, 0, 3, 0x90, 62, 100 };
    broken.payload.append (second, sizeof (second));
    EXPECT_TRUE (cache.computeChunkPeaks (broken, nullptr).notes.empty ());
}

TEST (WaveformPeakCache, BudgetSpreadsLargeLanesOverPassesAndChangedChunksAloneAreRedone)
{
    WaveformPeakCache cache;
    cache.enabled = true;
    Lane lane;
    for (int i = 0; i < 300; ++i)
        lane.chunks.push_back (midiNote (i * 960, (i + 1) * 960, 0, 60, 100));

    // A pass summarises at most 128 chunks, so the count goes 128, 256, 300. Each pass publishes
    // what it has, and an unchanged generation must not stop the work while the picture is
    // incomplete.
    for (int pass = 1; pass <= 3; ++pass)
    {
        EXPECT_TRUE (cache.updateLane (1, lane.source ()));
        EXPECT_EQ (cache.peaksOf (1)->complete, pass == 3) << pass;
        EXPECT_EQ (cache.summarisedChunkCount (), (std::uint64_t)std::min (300, 128 * pass));
    }
    EXPECT_FALSE (cache.updateLane (1, lane.source ()));

    lane.chunks[17] = midiNote (17 * 960, 18 * 960, 5, 61, 90);
    ++lane.generation;
    EXPECT_TRUE (cache.updateLane (1, lane.source ()));
    // 300 from the first round plus the one replaced chunk; the other 299 summaries are reused.
    EXPECT_EQ (cache.summarisedChunkCount (), 301u);
    EXPECT_TRUE (cache.peaksOf (1)->complete);
}

TEST (WaveformPeakCache, RunsSilencesAndFailingSources)
{
    WaveformPeakCache cache;
    cache.enabled = true;

    // Silence markers only: silences and extent, no levels.
    Lane silent;
    // The first two markers touch at tick 1920 and merge into 960 to 2880. The hole before 5000
    // keeps the third apart, yet the lane's extent spans it.
    silent.chunks = { engine::makeSilenceMarker (audioKey (960, 1920)),
                      engine::makeSilenceMarker (audioKey (1920, 2880)),
                      engine::makeSilenceMarker (audioKey (5000, 6000)) };
    EXPECT_TRUE (cache.updateLane (2, silent.source ()));
    auto peaks = cache.peaksOf (2);
    ASSERT_EQ (peaks->silences.size (), 2u);
    EXPECT_EQ (peaks->silences[0].startTick, 960);
    EXPECT_EQ (peaks->silences[0].endTick, 2880);
    EXPECT_EQ (peaks->firstTick, 960);
    EXPECT_EQ (peaks->endTick, 6000);
    EXPECT_TRUE (peaks->levels.empty ());

    // Contiguous sounding chunks form one run; a one-tick gap splits.
    const auto runs = WaveformPeakCache::buildRuns (
        { midiNote (0, 960, 0, 60, 1), midiNote (960, 1920, 0, 60, 1), midiNote (1921, 2000, 0, 60, 1) }, false);
    ASSERT_EQ (runs.size (), 2u);
    EXPECT_EQ (runs[0].keys.size (), 2u);
    EXPECT_EQ (runs[0].endTick, 1920);
    EXPECT_EQ (runs[1].startTick, 1921);

    // A failing source publishes one empty, complete picture until it succeeds again.
    Lane failing;
    failing.available = false;
    EXPECT_TRUE (cache.updateLane (3, failing.source ()));
    EXPECT_TRUE (cache.peaksOf (3)->complete);
    EXPECT_TRUE (cache.peaksOf (3)->runs.empty ());
    // The failure is already published, so a source that keeps failing causes no further
    // publications.
    EXPECT_FALSE (cache.updateLane (3, failing.source ()));
}

TEST (WaveformPeakCache, NothingIsDecodedWhileTheEditorIsClosed)
{
    WaveformPeakCache cache;
    Lane lane;
    lane.chunks = captureTake (sines (2 * 24000, 300, 400, 0.3f), 120.0, 1.0, 0, 1, false);
    // Registering only stores the source for runPass; unlike updateLane, it summarises nothing by
    // itself.
    cache.setLaneSource (4, lane.source ());

    cache.runPass ();
    EXPECT_EQ (cache.summarisedChunkCount (), 0u);
    // A closed editor leaves no picture at all, not an empty one, so readers must handle null.
    EXPECT_EQ (cache.peaksOf (4), nullptr);

    cache.enabled = true;
    cache.runPass ();
    EXPECT_EQ (cache.summarisedChunkCount (), 1u);
    const auto peaks = cache.peaksOf (4);
    ASSERT_NE (peaks, nullptr);
    // Level 3 is the finest, 16 entries per beat, so entry 4 is a single bin inside the tone.
    EXPECT_GT (peaks->levels[3].maxs[4], 0.2f);
    EXPECT_LT (peaks->levels[3].mins[4], -0.2f);

    // A source whose generation moves while its chunks stay the same (another lane's clip edit moves every
    // peer lane's) keeps the picture it had, so that the window repaints nothing.
    const auto kept = cache.publishCount.load();
    lane.generation = 2;
    cache.runPass();
    // This compares pointers, not contents: the very same picture object must still be in place.
    EXPECT_EQ (cache.peaksOf (4), peaks);
    EXPECT_EQ (cache.publishCount.load(), kept);
    lane.chunks.pop_back();
    lane.generation = 3;
    cache.runPass();
    EXPECT_NE (cache.peaksOf (4), peaks);
    EXPECT_EQ (cache.publishCount.load(), kept + 1);

    // Read before the removal, so that neither the removal nor the pass after it may count as a
    // publication.
    const auto before = cache.publishCount.load ();
    // The picture goes at once, without waiting for a pass.
    cache.removeLaneSource (4);
    EXPECT_EQ (cache.peaksOf (4), nullptr);
    cache.runPass ();
    EXPECT_EQ (cache.publishCount.load (), before);
}

} // namespace
} // namespace kestrove::rewrite::testing
