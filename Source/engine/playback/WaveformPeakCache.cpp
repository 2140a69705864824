/*
 * Turns the chunks of registered lanes into min/max peaks and note intensities on a background
 * thread. run() repeats runPass(), which copies the sources and hands them to updateLane(); that
 * sorts the chunks, summarises new or changed ones within a budget, merges the summaries into zoom
 * levels and publishes the result for peaksOf(). Sources and published pictures have a mutex each,
 * while the lane states, codecs and decode buffer have none and belong to whichever thread runs
 * the pass. A published picture is replaced whole and not edited, so a reader can hold on to one.
 */
#include "engine/playback/WaveformPeakCache.h"

#include "engine/chunks/MidiChunkPayload.h"
#include "engine/foundation/WorkerStop.h"

#include <algorithm>
#include <cmath>

namespace kestrove::rewrite::engine
{

namespace
{

// Each value must divide binsPerBeat (16) evenly, because mergeLevels() uses 16 / p as a whole
// number of bins per peak: 8, 4, 2 and 1 here.
constexpr int levelPeaksPerBeat[] = { 2, 4, 8, 16 };
// 128 note numbers over 16 give the 8 rows of noteRows, so the two constants must change together;
// a larger row index would write into the next bin.
constexpr int notesPerRow = 16;

// Keeps the start within 0..maxTick, so that it fits the int32 tick fields and adding
// maxExtentTicks cannot overflow.
std::int64_t clampStart (std::int64_t tick) noexcept
{
    return std::clamp<std::int64_t> (tick, 0, WaveformPeakCache::maxTick);
}

// An end before the start yields the start, which gives an empty range rather than a negative one:
// start 960 with end 480 returns 960.
std::int64_t clampEnd (std::int64_t start, std::int64_t end) noexcept
{
    return std::max (start, std::min (end, start + WaveformPeakCache::maxExtentTicks));
}

/** The MIDI payload layout, checked completely: lengths 1..3, offsets non-decreasing and below the span, at
    most 4096 events, the last event ending exactly at the payload's end. */
template<typename Visit>
bool forEachMidiEvent (const Chunk& chunk, Visit visit)
{
    const std::size_t size = chunk.payload.getSize ();

    if (size < 3 || size > MidiChunkPayload::maxPayloadBytes)
        return false;

    const auto* data = static_cast<const std::uint8_t*> (chunk.payload.getData ());
    // Offsets are stored in two bytes, so a longer chunk still cannot address more than 65536
    // ticks.
    const std::int64_t span =
        std::min<std::int64_t> (65536, static_cast<std::int64_t> (chunk.key.tickEnd) - chunk.key.tickStart);
    std::size_t position = 0;
    std::int64_t previous = 0;
    int count = 0;

    struct Event
    {
        std::int64_t offset;
        const std::uint8_t* bytes;
        int length;
    };
    // Events are gathered first and visited only after the whole payload has passed, so a
    // malformed tail cannot leave the visitor with half a chunk.
    std::vector<Event> events;

    while (position < size)
    {
        // An event starts with a three-byte header: the offset, low byte first, then the data
        // length. Header bytes 10 01 03 in hex mean offset 272 and 3 data bytes.
        if (size - position < 3 || ++count > MidiChunkPayload::maxEvents)
            return false;

        const std::int64_t offset = data[position] | (data[position + 1] << 8);
        const int length = data[position + 2];
        position += 3;

        // Equal offsets pass, so a chord is accepted. The subtraction cannot wrap, because the
        // header check above leaves position at most equal to size.
        if (length < 1 || length > 3 || offset < previous || offset >= span ||
            size - position < static_cast<std::size_t> (length))
            return false;

        events.push_back ({ offset, data + position, length });
        previous = offset;
        position += static_cast<std::size_t> (length);
    }

    for (const auto& event : events)
        visit (event.offset, event.bytes, event.length);
    return true;
}

} // namespace

WaveformPeakCache::WaveformPeakCache () : juce::Thread ("Kestrove Peaks") {}

WaveformPeakCache::~WaveformPeakCache ()
{
    // The thread has to end here: the members run() uses are destroyed before the juce::Thread
    // base is.
    stopWorkerThreadLong (*this, "WaveformPeakCache");
}

// The lane's summaries survive a replacement. Once the lane is complete and published, the new
// source must report a different generation for its chunks to be looked at.
void WaveformPeakCache::setLaneSource (std::int32_t laneKey, LaneSource source)
{
    const std::lock_guard<std::mutex> lock (sourcesMutex);
    sources[laneKey] = std::move (source);
}

// The two locks are taken one after the other and not nested. The lane's entry in laneStates is
// left alone, because only the pass may touch it; runPass() drops it later.
void WaveformPeakCache::removeLaneSource (std::int32_t laneKey)
{
    {
        const std::lock_guard<std::mutex> lock (sourcesMutex);
        sources.erase (laneKey);
    }
    const std::lock_guard<std::mutex> lock (peaksMutex);
    published.erase (laneKey);
}

std::vector<std::int32_t> WaveformPeakCache::laneKeys () const
{
    std::vector<std::int32_t> keys;
    const std::lock_guard<std::mutex> lock (sourcesMutex);
    for (const auto& entry : sources)
        keys.push_back (entry.first);
    return keys;
}

// The copied shared pointer keeps the picture alive even if a newer one is published while the
// caller is still drawing.
std::shared_ptr<const WaveformPeakCache::LanePeaks> WaveformPeakCache::peaksOf (std::int32_t laneKey) const
{
    const std::lock_guard<std::mutex> lock (peaksMutex);
    const auto it = published.find (laneKey);
    return it == published.end () ? nullptr : it->second;
}

namespace
{
bool sameRuns (const std::vector<WaveformPeakCache::Run>& a, const std::vector<WaveformPeakCache::Run>& b)
{
    // The four-iterator form of std::equal also compares the lengths, so lists of different size
    // count as unequal instead of being read past the end.
    return std::equal (a.begin(), a.end(), b.begin(), b.end(),
                       [] (const auto& x, const auto& y)
                       { return x.startTick == y.startTick && x.endTick == y.endTick && x.keys == y.keys; });
}

/** The same picture, whatever source generation it was drawn from. */
bool samePicture (const WaveformPeakCache::LanePeaks& a, const WaveformPeakCache::LanePeaks& b)
{
    return a.complete == b.complete && a.firstTick == b.firstTick && a.endTick == b.endTick &&
           sameRuns (a.runs, b.runs) && sameRuns (a.silences, b.silences) &&
           std::equal (a.levels.begin(), a.levels.end(), b.levels.begin(), b.levels.end(),
                       [] (const auto& x, const auto& y)
                       {
                           return x.peaksPerBeat == y.peaksPerBeat && x.firstIndex == y.firstIndex &&
                                  x.mins == y.mins && x.maxs == y.maxs && x.notes == y.notes;
                       });
}
} // namespace

void WaveformPeakCache::publishLanePeaks (std::int32_t laneKey, std::shared_ptr<const LanePeaks> peaks)
{
    {
        const std::lock_guard<std::mutex> lock (peaksMutex);
        auto& current = published[laneKey];
        // A source whose generation moved without its chunks changing (another lane's clip edit, a store that
        // came back with the same material) keeps its picture: readers repaint only what changed.
        if (current != nullptr && peaks != nullptr && samePicture (*current, *peaks))
            return;
        current = std::move (peaks);
    }
    // Raised only after the new picture is in place and the lock released, so a reader that sees
    // the new count finds the picture. An identical picture returns above and does not count.
    ++publishCount;
}

void WaveformPeakCache::run ()
{
    while (!threadShouldExit ())
    {
        runPass ();
        // The wait ends early on notify(), which is how a caller gets a pass before the interval
        // is over.
        wait (passIntervalMs);
    }
}

void WaveformPeakCache::runPass ()
{
    std::vector<std::int32_t> registered;
    std::vector<std::pair<std::int32_t, LaneSource>> work;
    // Read once, so one pass is either fully on or fully off. While off, the lane keys are still
    // collected for the cleanup below.
    const bool working = enabled.load ();
    {
        const std::lock_guard<std::mutex> lock (sourcesMutex);
        for (const auto& [key, source] : sources)
        {
            registered.push_back (key);
            // The source is copied so that it can be called after the lock is released; a slow
            // source then does not block registration.
            if (working)
                work.emplace_back (key, source);
        }
    }

    // Drops the state of lanes that are no longer registered. The binary search works because
    // iterating a std::map delivers the keys in ascending order.
    for (auto it = laneStates.begin (); it != laneStates.end ();)
    {
        if (std::binary_search (registered.begin (), registered.end (), it->first))
            ++it;
        else
            it = laneStates.erase (it);
    }

    for (const auto& [key, source] : work)
    {
        if (threadShouldExit ())
            return;
        updateLane (key, source);
    }
}

bool WaveformPeakCache::updateLane (std::int32_t laneKey, const LaneSource& source)
{
    auto& state = laneStates[laneKey];
    std::vector<Chunk> chunks;
    unsigned long long generation = 0;

    if (!source (chunks, generation))
    {
        // A source that keeps failing publishes its empty picture once and is then quiet until it
        // succeeds again.
        if (state.failed)
            return false;
        // The summaries go too, so a lane that comes back is summarised from the start.
        state = {};
        state.failed = true;
        auto empty = std::make_shared<LanePeaks> ();
        empty->complete = true;
        publishLanePeaks (laneKey, std::move (empty));
        return true;
    }

    state.failed = false;

    // An unchanged generation is skipped only if the last pass finished the lane. An incomplete
    // lane goes on, even though its source reports nothing new.
    if (static_cast<std::int64_t> (generation) == state.lastGeneration && state.complete)
    {
        const std::lock_guard<std::mutex> lock (peaksMutex);
        // A lane removed and registered again between two passes still has its state but no
        // picture, so it must be published again from the kept summaries.
        if (published.count (laneKey) != 0)
            return false;
    }

    // The order matters below: buildRuns() joins neighbours, the predecessor is looked up at i -
    // 1, and the binary search over the keys needs them sorted.
    std::sort (chunks.begin (), chunks.end (), [] (const Chunk& a, const Chunk& b) { return a.key < b.key; });

    auto result = std::make_shared<LanePeaks> ();
    result->sourceGeneration = generation;
    result->complete = true;
    // Must come before the markers are erased on the next line, since they are what the silences
    // are built from.
    result->silences = buildRuns (chunks, true);
    chunks.erase (std::remove_if (chunks.begin (), chunks.end (), [] (const Chunk& c) { return c.silenceMarker; }),
                  chunks.end ());

    // Without sounding chunks the levels stay empty. If there are silences they still give the
    // picture its extent; otherwise both ticks stay 0.
    if (chunks.empty ())
    {
        if (!result->silences.empty ())
        {
            const std::int64_t first = clampStart (result->silences.front ().startTick);
            result->firstTick = static_cast<std::int32_t> (first);
            result->endTick = static_cast<std::int32_t> (clampEnd (first, result->silences.back ().endTick));
        }
        state.chunkPeaks.clear ();
        state.complete = true;
        state.lastGeneration = static_cast<std::int64_t> (generation);
        publishLanePeaks (laneKey, std::move (result));
        return true;
    }

    std::int64_t smallestStart = chunks.front ().key.tickStart;
    std::int64_t largestEnd = chunks.front ().key.tickEnd;
    for (const auto& chunk : chunks)
    {
        // All chunks are checked because the last one in key order need not have the latest end.
        smallestStart = std::min<std::int64_t> (smallestStart, chunk.key.tickStart);
        largestEnd = std::max<std::int64_t> (largestEnd, chunk.key.tickEnd);
    }
    const std::int64_t first = clampStart (smallestStart);
    result->firstTick = static_cast<std::int32_t> (first);
    result->endTick = static_cast<std::int32_t> (clampEnd (first, largestEnd));
    result->runs = buildRuns (chunks, false);

    // Loaded per lane, so a long lane does not use up another's share. With a budget of 128, a
    // lane of 300 new chunks takes three passes of 128, 128 and 44 and publishes a fuller picture
    // after each.
    int budget = chunkBudgetPerPass.load ();
    bool complete = true;

    for (std::size_t i = 0; i < chunks.size (); ++i)
    {
        // Leaving here publishes nothing, so readers keep the previous picture.
        if (threadShouldExit ())
            return false;

        const auto& chunk = chunks[i];
        const auto found = state.chunkPeaks.find (chunk.key);

        // The key alone is not enough: a chunk with the same key but a different hash is
        // summarised again.
        if (found != state.chunkPeaks.end () && found->second.contentHash == chunk.contentHash)
            continue;

        // The loop goes on without budget, so complete turns false only if a chunk really is left
        // over. A changed chunk that has to wait keeps its old summary and is drawn from it
        // meanwhile.
        if (budget <= 0)
        {
            complete = false;
            continue;
        }

        --budget;
        // Only a chunk that ends exactly where this one starts may warm up the decoder; after a
        // gap its audio would not lead into this chunk.
        const Chunk* predecessor = i > 0 && chunks[i - 1].key.tickEnd == chunk.key.tickStart ? &chunks[i - 1] : nullptr;
        state.chunkPeaks[chunk.key] = computeChunkPeaks (chunk, predecessor);
    }

    std::vector<Chunk::Key> keys;
    keys.reserve (chunks.size ());
    for (const auto& chunk : chunks)
        keys.push_back (chunk.key);
    // mergeLevels() draws everything in chunkPeaks, so summaries of chunks that have gone must be
    // erased before it runs.
    for (auto it = state.chunkPeaks.begin (); it != state.chunkPeaks.end ();)
    {
        if (std::binary_search (keys.begin (), keys.end (), it->first))
            ++it;
        else
            it = state.chunkPeaks.erase (it);
    }

    mergeLevels (state, *result);

    result->complete = complete;
    state.complete = complete;
    if (complete)
        state.lastGeneration = static_cast<std::int64_t> (generation);

    publishLanePeaks (laneKey, std::move (result));
    return true;
}

// Works in two steps: the chunk summaries are merged into one array of 60-tick bins for the lane,
// then each level is reduced from that array. Chunks that share a bin at their border are combined
// by lowest minimum and highest maximum.
void WaveformPeakCache::mergeLevels (const LaneState& state, LanePeaks& result)
{
    const std::int64_t fb = result.firstTick / binTicks;
    // Rounded up so that a partly covered last bin counts: an end tick of 200 gives 4 bins,
    // counted from tick 0.
    const std::int64_t eb = (static_cast<std::int64_t> (result.endTick) + binTicks - 1) / binTicks;
    const std::int64_t n = std::max<std::int64_t> (0, eb - fb);
    const bool withNotes = std::any_of (state.chunkPeaks.begin (), state.chunkPeaks.end (),
                                        [] (const auto& entry) { return !entry.second.notes.empty (); });

    std::vector<float> mins (static_cast<std::size_t> (n), 0.0f);
    std::vector<float> maxs (static_cast<std::size_t> (n), 0.0f);
    std::vector<float> notes (withNotes ? static_cast<std::size_t> (n * noteRows) : 0, 0.0f);

    for (const auto& [key, peaks] : state.chunkPeaks)
    {
        for (std::size_t j = 0; j < peaks.mins.size (); ++j)
        {
            // Converts the chunk's bin into an index relative to the lane's first bin. Bins
            // outside the lane's clamped extent are dropped.
            const std::int64_t i = peaks.firstBin + static_cast<std::int64_t> (j) - fb;
            if (i < 0 || i >= n)
                continue;
            const auto at = static_cast<std::size_t> (i);
            mins[at] = std::min (mins[at], peaks.mins[j]);
            maxs[at] = std::max (maxs[at], peaks.maxs[j]);
            if (!peaks.notes.empty ())
                for (int r = 0; r < noteRows; ++r)
                    notes[at * noteRows + static_cast<std::size_t> (r)] =
                        std::max (notes[at * noteRows + static_cast<std::size_t> (r)],
                                  peaks.notes[j * noteRows + static_cast<std::size_t> (r)]);
        }
    }

    for (const int p : levelPeaksPerBeat)
    {
        const std::int64_t g = binsPerBeat / p;
        Level level;
        level.peaksPerBeat = p;
        // Peaks are aligned to the timeline and not to the lane's start, so the first may be
        // partly empty. With fb 10, eb 20 and g 8, firstIndex is 1 and count is 2, covering bins 8
        // to 23.
        level.firstIndex = static_cast<std::int32_t> (fb / g);
        const std::int64_t count = std::max<std::int64_t> (0, (g - 1 + eb - level.firstIndex * g) / g);
        level.mins.assign (static_cast<std::size_t> (count), 0.0f);
        level.maxs.assign (static_cast<std::size_t> (count), 0.0f);
        if (withNotes)
            level.notes.assign (static_cast<std::size_t> (count * noteRows), 0.0f);

        for (std::int64_t i = 0; i < n; ++i)
        {
            // fb % g is how far the lane starts into its first peak. With fb 10 and g 8, bins 10
            // to 15 fall into entry 0 and bin 16, at i = 6, into entry 1.
            const std::int64_t k = (fb % g + i) / g;
            if (k < 0 || k >= count)
                continue;
            const auto at = static_cast<std::size_t> (k);
            const auto bin = static_cast<std::size_t> (i);
            level.mins[at] = std::min (level.mins[at], mins[bin]);
            level.maxs[at] = std::max (level.maxs[at], maxs[bin]);
            if (withNotes)
                for (std::size_t r = 0; r < static_cast<std::size_t> (noteRows); ++r)
                    level.notes[at * noteRows + r] =
                        std::max (level.notes[at * noteRows + r], notes[bin * noteRows + r]);
        }

        result.levels.push_back (std::move (level));
    }
}

// Starts with zeroed bins over the chunk's clamped range, which the note or audio summary then
// fills. A chunk that cannot be read keeps the zeros and shows as a flat line.
WaveformPeakCache::ChunkPeaks WaveformPeakCache::computeChunkPeaks (const Chunk& chunk, const Chunk* predecessor)
{
    ++summarised;
    ChunkPeaks peaks;
    peaks.contentHash = chunk.contentHash;

    const std::int64_t s = clampStart (chunk.key.tickStart);
    const std::int64_t e = clampEnd (s, chunk.key.tickEnd);
    peaks.firstBin = static_cast<std::int32_t> (s / binTicks);
    // Counts partly covered bins at both ends: ticks 90 to 200 start in bin 1 and take 3 bins. At
    // least one bin exists even for an empty range.
    const std::int64_t count = std::max<std::int64_t> (1, (e + binTicks - 1) / binTicks - peaks.firstBin);
    peaks.mins.assign (static_cast<std::size_t> (count), 0.0f);
    peaks.maxs.assign (static_cast<std::size_t> (count), 0.0f);

    if (chunk.silenceMarker)
        return peaks;

    if (chunk.key.streamType == streamTypeByte (StreamType::midi))
        summariseNotes (chunk, peaks, s, e);
    else
        summariseAudio (chunk, predecessor, peaks, s, e);

    return peaks;
}

void WaveformPeakCache::summariseNotes (const Chunk& chunk, ChunkPeaks& peaks, std::int64_t s, std::int64_t e)
{
    std::vector<float> notes (peaks.mins.size () * noteRows, 0.0f);
    const auto count = static_cast<std::int64_t> (peaks.mins.size ());

    const bool parsed =
        forEachMidiEvent (chunk,
                          [&] (std::int64_t offset, const std::uint8_t* bytes, int length)
                          {
                              const int velocity = length == 3 ? (bytes[2] & 0x7f) : 0;
                              // Only note-ons count; one with velocity 0 is a note-off in MIDI.
                              // Events past the clamped end are skipped.
                              if (length != 3 || (bytes[0] & 0xf0) != 0x90 || velocity == 0 || s + offset >= e)
                                  return;
                              const std::int64_t bin = (s + offset) / binTicks - peaks.firstBin;
                              if (bin >= count)
                                  return;
                              const auto at =
                                  static_cast<std::size_t> (bin * noteRows + (bytes[1] & 127) / notesPerRow);
                              // Maps velocity to 0.4..0.9, so that soft notes stay visible:
                              // velocity 64 gives about 0.65. The loudest note in a cell wins.
                              notes[at] = std::max (notes[at], 0.4f + 0.5f * velocity / 127.0f);
                          });

    // On a malformed payload notes stays empty, which mergeLevels() takes as a chunk without
    // notes.
    if (parsed)
        peaks.notes = std::move (notes);
}

void WaveformPeakCache::summariseAudio (const Chunk& chunk, const Chunk* predecessor, ChunkPeaks& peaks, std::int64_t s,
                                        std::int64_t e)
{
    ChunkPayload* codec =
        chunk.lossless ? static_cast<ChunkPayload*> (&losslessCodec) : codecs.forType (chunk.key.streamType);

    // The !(s < e) test also protects the division by the chunk's length further down.
    if (codec == nullptr || !codec->isAudioKind () || chunk.payload.getSize () <= 1 || !(s < e))
        return;

    // Room for one 960-sample block more than the chunk's frame count, within the limits: 50
    // frames give 48960 samples.
    const auto capacity = static_cast<int> (std::clamp<std::int64_t> (
        (static_cast<std::int64_t> (std::max (chunk.frames, 0)) + 1) * 960, 960, maxDecodeSamples));
    // The buffer is shared by all chunks and only grows, so it may be longer than capacity and
    // hold old samples; only the first m are valid.
    if (decodeBuffer.getNumSamples () < capacity)
        decodeBuffer.setSize (2, capacity, false, false, true);

    // The decoder is shared between chunks and lanes, so it must forget the last one before it is
    // primed. A predecessor stored in the other form, lossless or not, cannot prime this codec.
    codec->resetDecoder ();
    if (predecessor != nullptr && predecessor->lossless == chunk.lossless)
        codec->primeDecoder (*predecessor);

    int m = 0;
    codec->decodeAll (chunk,
                      [&] (const juce::AudioBuffer<float>& block, int samples)
                      {
                          // The smallest of the three limits keeps both the read inside the block
                          // and the write inside the buffer.
                          const int n = std::min ({ samples, block.getNumSamples (), capacity - m });
                          const bool silent = block.hasBeenCleared () || block.getNumChannels () == 0;
                          for (int c = 0; c < 2 && n > 0; ++c)
                          {
                              // The second channel of a mono block is zeroed to overwrite old
                              // samples. It cannot alter the peaks, as their range includes 0
                              // anyway.
                              if (silent || c >= block.getNumChannels ())
                                  juce::FloatVectorOperations::clear (decodeBuffer.getWritePointer (c, m), n);
                              else
                                  juce::FloatVectorOperations::copy (decodeBuffer.getWritePointer (c, m),
                                                                     block.getReadPointer (c), n);
                          }
                          m += std::max (n, 0);
                          return m < capacity;
                      });

    if (m == 0)
        return;

    // What the codec's look-ahead puts before the chunk's first captured sample is not drawn: the lane shows the
    // audio where playback places it.
    const int skip = std::min (codec->decoderDelay (), m - 1);
    // The skip is at most m - 1, so at least one sample is left for the bins below.
    m -= skip;

    // The decoded samples spread evenly over the chunk's ticks; no tempo is involved.
    const double length = static_cast<double> (e - s);
    for (std::size_t i = 0; i < peaks.mins.size (); ++i)
    {
        const std::int64_t binStart =
            static_cast<std::int64_t> (peaks.firstBin + static_cast<std::int64_t> (i)) * binTicks;
        // The first and last bin may reach beyond the chunk, so only the shared part is measured.
        const std::int64_t lo = std::max (s, binStart);
        const std::int64_t hi = std::min (e, binStart + binTicks);
        if (lo >= hi)
            continue;

        // Ticks become sample positions in proportion: with 960 ticks and 48000 samples, the bin
        // at ticks 60 to 120 reads samples 3000 to 6000.
        auto a = static_cast<std::int64_t> (static_cast<double> (lo - s) / length * m);
        const auto b = static_cast<std::int64_t> (static_cast<double> (hi - s) / length * m);
        std::int64_t from = 0;
        std::int64_t to = 1;
        if (a < 0)
        {
            to = b > 0 ? std::min<std::int64_t> (b, m) : 1;
        }
        else
        {
            a = std::min<std::int64_t> (a, m - 1);
            from = a;
            // With fewer samples than bins, a and b can be equal; one sample is then read so that
            // the bin does not come out empty.
            to = b >= a + 1 ? std::min<std::int64_t> (b, m) : a + 1;
        }

        // Starting from 0 keeps the zero line inside the range, matching the zero-filled arrays
        // that mergeLevels() merges into.
        float low = 0.0f;
        float high = 0.0f;
        for (int c = 0; c < 2; ++c)
        {
            const auto range = juce::FloatVectorOperations::findMinAndMax (
                decodeBuffer.getReadPointer (c, skip + static_cast<int> (from)), static_cast<int> (to - from));
            low = std::min (low, range.getStart ());
            high = std::max (high, range.getEnd ());
        }
        peaks.mins[i] = low;
        peaks.maxs[i] = high;
    }
}

// Expects key order, as only the last run is compared with the next chunk. Chunks at 0-960,
// 960-1920 and 2880-3840 give two runs: 0-1920 with two keys and 2880-3840 with one.
std::vector<WaveformPeakCache::Run> WaveformPeakCache::buildRuns (const std::vector<Chunk>& sorted, bool silence)
{
    std::vector<Run> runs;

    for (const auto& chunk : sorted)
    {
        if (chunk.silenceMarker != silence)
            continue;

        const auto& key = chunk.key;

        // Markers that are empty, reversed or outside 0..maxTick are ignored, since no later step
        // here checks the single silences.
        if (silence && !(0 <= key.tickStart && key.tickStart < key.tickEnd && key.tickEnd <= maxTick))
            continue;

        if (!runs.empty () && runs.back ().endTick == key.tickStart)
        {
            runs.back ().endTick = key.tickEnd;
            if (!silence)
                runs.back ().keys.push_back (key);
            continue;
        }

        Run run;
        run.startTick = key.tickStart;
        run.endTick = key.tickEnd;
        if (!silence)
            run.keys.push_back (key);
        runs.push_back (std::move (run));
    }

    return runs;
}

} // namespace kestrove::rewrite::engine
