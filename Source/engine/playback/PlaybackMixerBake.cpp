// Window baking: from the stream's stored chunks to a placed 48 kHz window, with the decoded-chunk cache, its
// budgets, the crossfade layout and the diagnostics lines. Runs on the mixer's thread (or an export thread)
// with the bake mutex held by the caller; never on the audio thread.

#include "engine/playback/PlaybackMixerBakeContext.h"

#include "engine/capture/Resampler.h"
#include "engine/foundation/DiagnosticsLog.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kestrove::rewrite::engine
{

namespace
{

// Keeping a moved end tick at or below 2^30 - 1 lets buildChunkList narrow the 64-bit sums back to
// 32-bit ticks without loss.
constexpr std::int64_t maxTickAfterOffset = 1073741823;
// 960 samples are 20 ms at 48 kHz. markNeededChunks multiplies a frame count by this to estimate
// how far a decode can reach before it has been decoded.
constexpr int bakeFrameSamples = 960;
// A play position beyond this many samples is ignored. The limit lies below 2^53, where a double
// still holds whole samples exactly, and far inside the range std::llround can return.
constexpr double bakePositionLimit = 1e15;

// NaN would pass straight through std::clamp, so a tempo that is not finite becomes 120 before the
// clamp. An infinite tempo also gives 120, not 300.
double bakeClampBpm (double bpm) noexcept
{
    return std::isfinite (bpm) ? std::clamp (bpm, 20.0, 300.0) : 120.0;
}

// Compares ticks exactly: a gap or an overlap of a single tick makes two chunks separate, and they
// then get edge fades instead of a joining crossfade.
bool bakeContiguous (const Chunk& before, const Chunk& after) noexcept
{
    return before.key.tickEnd == after.key.tickStart;
}

/** Interpolator half-width plus two guard samples, the margin a conversion reads around its window. */
std::int64_t resamplingMargin (double ratio) noexcept
{
    // Outside the resampler's ratio range there is no half-width to ask for, so just the two guard
    // samples remain.
    if (!std::isfinite (ratio) || ratio < Resampler::minRatio)
        return 2;
    if (ratio > Resampler::maxRatio)
        return 2;
    return Resampler::halfWidth (ratio) + 2;
}

/** Adds count samples of the source (from sourceStart) into the window at destStart with a gain moving
    linearly from startGain towards endGain; the part outside the window is skipped, keeping the gain each
    written sample has in the full ramp. */
void mixIntoWindow (juce::AudioBuffer<float>& window, const juce::AudioBuffer<float>& source, int sourceStart,
                    std::int64_t destStart, int count, float startGain, float endGain)
{
    if (count <= 0 || source.hasBeenCleared () || source.getNumChannels () == 0)
        return;

    const std::int64_t windowLength = window.getNumSamples ();
    // Clips in 64 bits before any cast to int. With destStart -100 and count 240, first is 0, last
    // is 140 and skipped is 100, so the first written sample takes source sample 100 and the
    // ramp's gain at 100/240.
    const std::int64_t first = std::max<std::int64_t> (destStart, 0);
    const std::int64_t last = std::min<std::int64_t> (destStart + count, windowLength);

    if (first >= last)
        return;

    const auto skipped = static_cast<int> (first - destStart);
    const auto n = static_cast<int> (last - first);
    const int sourceChannels = source.getNumChannels ();

    if (startGain == 1.0f && endGain == 1.0f)
    {
        // The channel clamp lets a mono source feed both window channels.
        for (int c = 0; c < window.getNumChannels (); ++c)
            window.addFrom (c, static_cast<int> (first), source, std::min (c, sourceChannels - 1),
                            sourceStart + skipped, n);
        return;
    }

    // Divides by the whole count, not by the clipped n, so a ramp cut by the window edge keeps its
    // slope. endGain itself is not reached: a 48-sample fade-in ends at 47/48 and the sample after
    // it plays at full gain.
    const float step = (endGain - startGain) / static_cast<float> (count);

    for (int c = 0; c < window.getNumChannels (); ++c)
    {
        const float* src = source.getReadPointer (std::min (c, sourceChannels - 1), sourceStart + skipped);
        float* dst = window.getWritePointer (c, static_cast<int> (first));

        for (int k = 0; k < n; ++k)
            dst[k] += src[k] * (startGain + step * static_cast<float> (skipped + k));
    }
}

} // namespace

// Runs the stages in a fixed order, since each reads what earlier ones left in the BakeContext:
// inputs, chunk list, window bounds, needed flags, decodes, fade lengths, placed audio, loop seam,
// host-rate audio. The window belongs to the context until it is released to finishBake, so an
// early return hands nothing on.
bool PlaybackMixer::bakeWindow (double bpm, WindowBake* request)
{
    // Reports success so that the caller does not keep retrying; the published window and the
    // request's result stay as they were.
    if (codec == nullptr || !codec->hasCodec ())
        return true;

    // Tested before any decoding, because a publication retires the window it replaces. A request
    // hands its window back instead, so the cap does not hold it up.
    if (request == nullptr && retiredCapReached ())
        return false;

    // A stream that carries no audio publishes a null window, which takes the place of one baked
    // earlier.
    if (!codec->decodesToAudio ())
    {
        clearDecodedCache ();
        if (request == nullptr)
            return publishWindow (nullptr);
        return true;
    }

    BakeContext bake (*this);
    bake.request = request;

    // This fails on a null chunk set, for example a request that carries none. An empty set passes
    // and is handled below, where the cache is emptied too.
    if (!gatherInputs (bpm, request, bake.inputs))
        return finishBake (nullptr, bake.inputs, request);

    // From here on the scratch buffers are released on every exit, whatever happens.
    struct ScratchRelease
    {
        ChunkDecodeScratch& scratch;
        ~ScratchRelease () { scratch.release (); }
    } scratchRelease { scratch };

    buildChunkList (bake);

    if (bake.list.empty ())
    {
        clearDecodedCache ();
        return finishBake (nullptr, bake.inputs, request);
    }

    // Clamped here as well as by the caller, for the tempo may come from the pinned or the frozen
    // state instead of the argument.
    bake.bpm = bakeClampBpm (bake.inputs.bpm);
    // At 120 bpm this is 24000 samples a beat; a host at 44.1 kHz has 22050 for the same beat in
    // spbHost.
    bake.spb48 = 48000.0 * (60.0 / bake.bpm);
    bake.spt48 = bake.spb48 / ticksPerBeat;
    bake.rate = request != nullptr ? request->sampleRate : sampleRate;

    // A request for a rate that is no rate cannot be laid out on any timeline.
    if (!std::isfinite (bake.rate) || !(bake.rate > 0.0))
        return false;

    bake.spbHost = 60.0 / bake.bpm * bake.rate;
    // 48 kHz samples per host sample: about 1.0884 for a 44.1 kHz host. The tolerance on the next
    // line keeps floating-point noise from starting a conversion at 48 kHz.
    bake.ratio = 48000.0 / bake.rate;
    bake.resampling = !(std::abs (bake.ratio - 1.0) < 1e-9);

    // Has to precede chooseWindow, which takes the first and last tick over the whole list: one
    // oversized chunk would stretch the material's end.
    rejectOversizedChunks (bake);

    if (bake.list.empty ())
    {
        clearDecodedCache ();
        return finishBake (nullptr, bake.inputs, request);
    }

    chooseWindow (bake);
    markNeededChunks (bake);
    reportIslands (bake);

    // When this stops early, the chunks decoded so far stay in the cache, and a later bake can
    // reuse them.
    if (!decodePass (bake))
        return false;

    sweepUnseenDecodes (bake);

    ++liveWindows;
    bake.window.reset (new SessionAudio ());
    auto& window = *bake.window;
    window.audio.setSize (2, static_cast<int> (bake.N48));
    // Chunks are added into the buffer, not written over it, and setSize does not promise silence,
    // so the window must be cleared first.
    window.audio.clear ();
    window.length = bake.N48;
    window.start = bake.S48;
    window.samplesPerBeat = bake.spb48;
    window.firstChunkStart = bake.firstChunkStart48;
    window.lastChunkEnd = bake.lastChunkEnd48;
    window.loop = bake.loop48;
    // Every decode starts at its chunk's tick, so the wrap needs no seam crossfade: see makeLoopSeam48.
    window.loopCrossfade = 0;
    window.loopWindow = bake.loopWindow;
    window.pinned = pinned;
    window.crossfadeMs = defaultCrossfadeMs;
    // Two channels of floats: a full 12 second window of 576000 samples takes 4608000 bytes.
    windowBytes = 2 * bake.N48 * static_cast<std::int64_t> (sizeof (float));
    // The crossfade in 48 kHz samples: 5 ms gives 240, 20 ms gives 960.
    bake.xf = std::llround (static_cast<double> (bake.inputs.crossfadeMs) * 0.001 * 48000.0);

    if (!gatherSources (bake))
        return false;

    layoutCrossfades (bake);

    if (!placeChunks (bake))
        return false;

    // The seam works on placed 48 kHz audio, so it goes between placement and conversion. logGrid
    // follows because it reads the seam flags from the window, which must still belong to the
    // context.
    makeLoopSeam48 (bake);
    logGrid (bake);

    if (bake.resampling && !resampleWindow (bake))
        return false;

    return finishBake (bake.window.release (), bake.inputs, request);
}

// Chooses one source of material by priority: the request, then the pinned set, then the frozen
// set, then the live store. Chunks, edits, tempo and crossfade are chosen together, so that a
// window does not mix settings of two sources by accident.
bool PlaybackMixer::gatherInputs (double bpm, WindowBake* request, BakeInputs& inputs)
{
    if (request != nullptr)
        inputs.transport = request->transport;
    else if (transport != nullptr)
        inputs.transport = readHostSnapshot (*transport);

    // Both generations are read before the chunks and edits. A change that lands in between leaves
    // an old number beside newer material, which at worst looks stale; the opposite order could
    // label old material as current.
    inputs.editsGeneration = editsGeneration.load ();
    inputs.storeGeneration = store != nullptr ? static_cast<std::int64_t> (store->getGeneration ()) : 0;

    if (request != nullptr)
    {
        inputs.set = request->chunks;
        inputs.edits = request->edits;
        inputs.crossfadeMs = request->crossfadeMs;
        // A request has no tempo of its own and takes the argument; the pinned and frozen branches
        // ignore the argument.
        inputs.bpm = bpm;
    }
    else if (pinned)
    {
        inputs.set = pinnedSet;
        inputs.edits = pinnedEdits;
        inputs.bpm = pinnedBpm;
        inputs.crossfadeMs = pinnedCrossfadeMs;
    }
    else if (frozen)
    {
        inputs.set = frozenSet;
        // Unlike the pinned branch, this takes the current edits, so a frozen lane still follows
        // clip changes while its chunks and tempo stand still.
        inputs.edits = getClipEdits ();
        inputs.bpm = frozenBpm;
        inputs.crossfadeMs = frozenCrossfadeMs;
    }
    else
    {
        // While the store's generation is unchanged the last set is shared again, which saves
        // copying the stream's chunks for a bake caused by tempo, loop or play position.
        if (lastBakedSet != nullptr && lastBakedSetGeneration == inputs.storeGeneration)
        {
            inputs.set = lastBakedSet;
        }
        else
        {
            auto chunks = std::make_shared<std::vector<Chunk>> ();
            if (store != nullptr)
                store->chunksOfStream (targetPeer, targetStreamId, targetStreamType, *chunks);
            // Without a store this is an empty set, not a null one, so the bake goes on to its
            // empty-list exit.
            inputs.set = std::move (chunks);
        }
        inputs.edits = getClipEdits ();
        inputs.crossfadeMs = crossfadeMs;
        inputs.bpm = bpm;
    }

    return inputs.set != nullptr;
}

// Copies each chunk's description but not its payload; markNeededChunks attaches payloads later
// for the chunks a decode reads. The stored pointers refer into the chunk set, which the inputs'
// shared pointer keeps alive for the whole bake.
void PlaybackMixer::buildChunkList (BakeContext& bake)
{
    const auto& set = *bake.inputs.set;
    bake.list.reserve (set.size ());

    for (const auto& chunk : set)
    {
        // Markers take no place in the list, so the chunks on either side count as contiguous only
        // if their own ticks meet.
        if (chunk.silenceMarker)
            continue;

        PlacedChunk placed;
        placed.chunk.key = chunk.key;
        placed.chunk.contentHash = chunk.contentHash;
        placed.chunk.frames = chunk.frames;
        placed.chunk.lossless = chunk.lossless;
        // Clip edits and the decode cache look chunks up by this recorded key, while chunk.key may
        // be moved below.
        placed.sourceKey = chunk.key;
        placed.stored = &chunk;
        bake.list.push_back (std::move (placed));
    }

    const ClipEdits* edits = bake.inputs.edits.get ();

    if (hasNoEdits (edits))
        return;

    if (!edits->hidden.empty ())
        bake.list.erase (std::remove_if (bake.list.begin (), bake.list.end (),
                                         [edits] (const PlacedChunk& entry)
                                         { return edits->isHidden (entry.sourceKey); }),
                         bake.list.end ());

    bool moved = false;

    for (auto& entry : bake.list)
    {
        // The 64-bit offset makes the sums in the range test 64-bit too, so they cannot wrap
        // before they are compared. A chunk with an empty or reversed span is also left unmoved.
        const std::int64_t offset = edits->offsetOf (entry.sourceKey);
        auto& key = entry.chunk.key;

        // A move that would leave 0 .. 2^30 - 1 keeps the chunk where it was recorded.
        if (offset == 0 || key.tickEnd + offset > maxTickAfterOffset || key.tickStart + offset < 0 ||
            !(key.tickStart < key.tickEnd))
            continue;

        key.tickStart = static_cast<std::int32_t> (key.tickStart + offset);
        key.tickEnd = static_cast<std::int32_t> (key.tickEnd + offset);
        moved = true;
    }

    // Later stages treat index i + 1 as the next chunk on the timeline, so a move that changes the
    // order has to be followed by a sort on the moved keys.
    if (moved)
        std::sort (bake.list.begin (), bake.list.end (),
                   [] (const PlacedChunk& a, const PlacedChunk& b) { return a.chunk.key < b.chunk.key; });
}

void PlaybackMixer::rejectOversizedChunks (BakeContext& bake)
{
    const auto before = bake.list.size ();
    // The span is taken in 64 bits because the difference of two 32-bit ticks could overflow. A
    // span of exactly maxChunkTickSpan is kept.
    bake.list.erase (std::remove_if (bake.list.begin (), bake.list.end (),
                                     [] (const PlacedChunk& entry) {
                                         return static_cast<std::int64_t> (entry.chunk.key.tickEnd) -
                                                    entry.chunk.key.tickStart >
                                                maxChunkTickSpan;
                                     }),
                     bake.list.end ());
    const auto removed = static_cast<int> (before - bake.list.size ());

    if (removed == 0)
        return;

    // Adds up over bakes: a rejected chunk that is still in the set is counted again by the next
    // bake.
    rejectedChunkCount += removed;

    if (!rejectedLogged)
    {
        rejectedLogged = true;
        logToDiagnostics ("MIXER: rejected " + juce::String (removed) +
                          " chunk(s) with an out-of-range tick span peer=" + juce::String (targetPeer) +
                          " stream=" + juce::String (targetStreamId) + " (forged or oversized chunk ticks?)");
    }
}

// Picks the window in host samples (S, N) and then derives the 48 kHz span that has to be baked
// for it (S48, N48). There are three cases: a loop that fits, a request's exact window, and a
// window around the play position.
void PlaybackMixer::chooseWindow (BakeContext& bake)
{
    // The caller has checked that the list is not empty, so this starting value is replaced. Both
    // bounds need the full scan: the list is ordered by key, and the chunk that starts last need
    // not end last.
    std::int64_t minTick = std::numeric_limits<std::int64_t>::max ();
    std::int64_t maxTick = 0;

    for (const auto& entry : bake.list)
    {
        minTick = std::min<std::int64_t> (minTick, entry.chunk.key.tickStart);
        maxTick = std::max<std::int64_t> (maxTick, entry.chunk.key.tickEnd);
    }

    bake.firstChunkStart48 = std::llround (bake.spt48 * static_cast<double> (minTick));
    bake.lastChunkEnd48 = std::llround (bake.spt48 * static_cast<double> (maxTick)) + 1;
    bake.hostFirst = std::llround (static_cast<double> (minTick) * bake.spbHost / ticksPerBeat);
    bake.hostEnd = std::llround (static_cast<double> (maxTick) * bake.spbHost / ticksPerBeat) + 1;
    bake.twelve = std::llround (bake.rate * 12.0);
    bake.three = static_cast<std::int64_t> (bake.rate * 3.0);

    // The start of the material is the anchor until the play position is a finite number within
    // the limit.
    bake.anchor = bake.hostFirst;
    const double played = playPositionBeats.load () * bake.spbHost;
    if (std::isfinite (played) && std::abs (played) <= bakePositionLimit)
        bake.anchor = std::llround (played);

    // Pinned bakes and noLoop requests leave both spans invalid, which switches off the loop cases
    // that test them.
    if (!pinned && !(bake.request != nullptr && bake.request->noLoop))
    {
        bake.loop48 = loopRangeSamples (bake.inputs.transport, bake.spb48);
        bake.loopHost = loopRangeSamples (bake.inputs.transport, bake.spbHost);
    }
    // The seam's 312 samples at 48 kHz, rounded up to the host rate: 287 at 44.1 kHz.
    bake.loopXfHost = static_cast<std::int64_t> (std::ceil (loopSeamSamples48 / bake.ratio));

    const auto& loop = bake.loopHost;

    // The play position must lie inside the loop and the loop plus its seam must fit in 12
    // seconds. At 48 kHz and 120 bpm a loop of 23 beats (552000 samples) fits, while one of 24
    // beats fills all 576000 and leaves no room for the seam.
    if (loop.valid && loop.loopStart <= bake.anchor && bake.anchor < loop.loopEnd &&
        loop.loopEnd - loop.loopStart + bake.loopXfHost <= bake.twelve)
    {
        bake.loopWindow = true;
        bake.S = loop.loopStart;
        // The window runs past the loop's end to the 12 second limit or the end of the material.
        // The lower bound of 1 keeps it from being empty when the material ends before the loop
        // starts.
        bake.N = std::max<std::int64_t> (1, std::min (bake.twelve, bake.hostEnd - bake.S));
        if (bake.request != nullptr)
        {
            // The request's bounds replace the loop's, but loopWindow stays set.
            bake.S = bake.request->windowStart;
            bake.N = std::max<std::int64_t> (1, bake.request->windowLength);
        }
    }
    else if (bake.request != nullptr)
    {
        bake.S = bake.request->windowStart;
        bake.N = std::max<std::int64_t> (1, bake.request->windowLength);
    }
    else
    {
        const int block = lastBlockSize.load ();
        // Starts up to 3 seconds before the play position, leaving about 9 seconds ahead. A very
        // large host block shortens the part behind so that the block itself still fits.
        const std::int64_t back = std::min (bake.three, std::max<std::int64_t> (0, bake.twelve - block));
        bake.S = std::max (bake.hostFirst, bake.anchor - back);
        bake.N = std::max<std::int64_t> (1, std::min (bake.twelve, bake.hostEnd - bake.S));
    }

    if (!bake.resampling)
    {
        bake.S48 = bake.S;
        bake.N48 = bake.N;
        bake.M = 0;
        return;
    }

    bake.M = resamplingMargin (bake.ratio);
    // Rounds outwards at both ends and adds the margin, so the conversion finds input around its
    // first and last output sample. At 44.1 kHz, S 1000 and N 1000 span 1088.4 to 2176.9, giving
    // S48 = 1088 - M and N48 = 1089 + 2M. S48 may be negative when the window starts at beat 0.
    bake.S48 = static_cast<std::int64_t> (std::floor (static_cast<double> (bake.S) * bake.ratio)) - bake.M;
    const std::int64_t end48 =
        static_cast<std::int64_t> (std::ceil (static_cast<double> (bake.S + bake.N) * bake.ratio)) + bake.M;
    bake.N48 = end48 - bake.S48;
}

// Works out which chunks can be heard in the window, then adds their neighbours, then attaches the
// payloads those decodes read. Direct hits are kept apart from the needed flags so that adding
// neighbours goes one step and does not spread along a whole contiguous run.
void PlaybackMixer::markNeededChunks (BakeContext& bake)
{
    const std::size_t count = bake.list.size ();
    bake.entries.assign (count, {});
    std::vector<bool> direct (count, false);
    const std::int64_t windowEnd48 = bake.S48 + bake.N48;
    const auto& loop = bake.loop48;
    const bool loopStartInWindow = loop.valid && bake.S48 <= loop.loopStart && loop.loopStart < windowEnd48;

    for (std::size_t i = 0; i < count; ++i)
    {
        const Chunk& chunk = bake.list[i].chunk;
        auto& state = bake.entries[i];
        // Positions come from the absolute tick, not from a running sum, so rounding stays within
        // half a sample, and two contiguous chunks get the same sample for their shared boundary.
        state.s48 = std::llround (static_cast<double> (chunk.key.tickStart) * bake.spt48);
        state.e48 = std::llround (static_cast<double> (chunk.key.tickEnd) * bake.spt48);

        const ChunkPayload& chunkCodec = chunk.lossless && losslessCodec != nullptr ? *losslessCodec : *codec;
        // The list's copy has no payload yet, so the frames are counted on the stored chunk.
        const Chunk& withPayload = bake.list[i].stored != nullptr ? *bake.list[i].stored : chunk;
        const std::int64_t frames = std::min (chunkCodec.frameCount (withPayload), std::max (0, chunk.frames));
        // The furthest sample this chunk could touch: its capped decode or its nominal end,
        // whichever is later, plus the longest tail. 25 frames, for example, count as 24000
        // samples unless the cap is lower.
        const std::int64_t reach =
            std::max (state.s48 + std::min<std::int64_t> (frames * bakeFrameSamples, maxDecodeSamples), state.e48) +
            maxTailSamples;

        // The second condition takes chunks that reach the loop's end while the loop's start is in
        // the window, for the seam needs that audio even if the window stops earlier.
        direct[i] = (state.s48 < windowEnd48 && bake.S48 < reach) ||
                    (loopStartInWindow && state.s48 < loop.loopEnd && reach >= loop.loopEnd - 311);
    }

    // Needs s48 and e48 of the whole list, so it follows the loop above, and it sets the wrap
    // indices that the attach pass below reads.
    findLoopWrap (bake);

    // Overhangs and tails cross shared boundaries, so a needed chunk's contiguous neighbours are needed too.
    for (std::size_t i = 0; i < count; ++i)
    {
        if (!direct[i])
            continue;
        bake.entries[i].needed = true;
        if (i > 0 && bakeContiguous (bake.list[i - 1].chunk, bake.list[i].chunk))
            bake.entries[i - 1].needed = true;
        if (i + 1 < count && bakeContiguous (bake.list[i].chunk, bake.list[i + 1].chunk))
            bake.entries[i + 1].needed = true;
    }

    // A decode reads its chunk, the predecessors that prime the decoder and the successor its tail comes from.
    const auto attach = [&bake] (std::size_t k)
    {
        auto& placed = bake.list[k];
        if (placed.stored != nullptr && placed.chunk.payload.getSize () == 0)
            placed.chunk.payload = placed.stored->payload;
    };

    for (std::size_t i = 0; i < count; ++i)
    {
        if (!bake.entries[i].needed)
            continue;
        // The test against maxChunks keeps the unsigned index from wrapping below zero near the
        // start of the list. Predecessors get a payload here even when they are not needed
        // themselves.
        for (std::size_t k = i >= DecoderHistory::maxChunks ? i - DecoderHistory::maxChunks : 0; k <= i; ++k)
            attach (k);
        if (i + 1 < count)
            attach (i + 1);
        // Across the loop the chunk's successor is the loop's first chunk, which may be far away
        // in the list.
        if (bake.wrapFrom >= 0 && static_cast<std::size_t> (bake.wrapFrom) == i)
            attach (static_cast<std::size_t> (bake.wrapTo));
    }
}

void PlaybackMixer::findLoopWrap (BakeContext& bake)
{
    bake.wrapFrom = -1;
    bake.wrapTo = -1;

    // An export (pinned) never loops; a window baked without the loop around the loop's end still decodes that
    // end as the loop window does.
    if (pinned)
        return;

    // Computed afresh from the transport, because loop48 is left invalid for a noLoop request.
    const auto loop = loopRangeSamples (bake.inputs.transport, bake.spb48);

    if (!loop.valid)
        return;

    const auto covering = [&bake] (std::int64_t position)
    {
        std::ptrdiff_t found = -1;
        for (std::size_t i = 0; i < bake.entries.size (); ++i)
        {
            const auto& state = bake.entries[i];
            if (!(state.s48 <= position && position < state.e48))
                continue;
            // Two chunks over the same position leave no clear answer, so overlap counts as no
            // match and the wrap is dropped.
            if (found >= 0)
                return std::ptrdiff_t { -1 };
            found = static_cast<std::ptrdiff_t> (i);
        }
        return found;
    };

    // The loop's end is exclusive, so its last sample is loopEnd - 1. Both searches may find the
    // same chunk when the loop lies within one.
    const auto from = covering (loop.loopEnd - 1);
    const auto to = covering (loop.loopStart);

    if (from < 0 || to < 0)
        return;

    const auto& end = bake.list[static_cast<std::size_t> (from)].chunk;
    const auto& start = bake.list[static_cast<std::size_t> (to)].chunk;
    const bool hasSuccessor = static_cast<std::size_t> (from) + 1 < bake.list.size () &&
                              bakeContiguous (end, bake.list[static_cast<std::size_t> (from) + 1].chunk);
    const ChunkPayload& endCodec = end.lossless && losslessCodec != nullptr ? *losslessCodec : *codec;
    const ChunkPayload& startCodec = start.lossless && losslessCodec != nullptr ? *losslessCodec : *codec;

    // Only a codec that holds a chunk's last samples back in its look-ahead needs the chunk after it; at the
    // loop's end, when nothing follows on the timeline, what the encoder took in next was the loop's start.
    if (hasSuccessor || &endCodec != &startCodec || endCodec.decoderDelay () <= 0)
        return;

    bake.wrapFrom = from;
    bake.wrapTo = to;
}

// Diagnostics alone: it logs chunks that stand far from their neighbours and changes nothing in
// the bake.
void PlaybackMixer::reportIslands (const BakeContext& bake)
{
    const std::size_t count = bake.list.size ();

    if (count <= 2)
        return;

    for (std::size_t i = 0; i < count; ++i)
    {
        const auto& key = bake.list[i].chunk.key;
        // A missing neighbour counts as far away, so a lone first or last chunk can be reported. A
        // gap of exactly islandGapTicks is not far.
        const bool farFromPrevious =
            i == 0 || static_cast<std::int64_t> (key.tickStart) - bake.list[i - 1].chunk.key.tickEnd > islandGapTicks;
        const bool farFromNext =
            i + 1 == count ||
            static_cast<std::int64_t> (bake.list[i + 1].chunk.key.tickStart) - key.tickEnd > islandGapTicks;

        if (!farFromPrevious || !farFromNext || islandKeys.size () >= maxIslandKeys)
            continue;

        // The set makes a chunk's report appear once over repeated bakes, and its size limit
        // bounds both memory and log lines. It holds placed keys, so an island moved by an edit is
        // reported again.
        if (!islandKeys.insert (key).second)
            continue;

        ++islandCount;
        logToDiagnostics ("MIXER: ISLAND chunk (candidate misanchor) peer=" + juce::String (targetPeer) +
                          " stream=" + juce::String (targetStreamId) + " ticks=" + juce::String (key.tickStart) + ".." +
                          juce::String (key.tickEnd) + " (nearest neighbour > " +
                          juce::String (islandGapTicks / ticksPerBeat) + " beats away)");
    }
}

// Brings the decoded-chunk cache up to date for the needed chunks. An entry is reused when its own
// content, its decoder history and its successor all match, since each of them shapes the decoded
// samples.
bool PlaybackMixer::decodePass (BakeContext& bake)
{
    scratch.peakBytes = 0;

    for (std::size_t i = 0; i < bake.list.size (); ++i)
    {
        if (threadShouldExit ())
            return false;

        const Chunk& chunk = bake.list[i].chunk;
        const Chunk* next = bake.decodeSuccessor (i);
        const std::uint64_t nextHash = next != nullptr ? next->contentHash : 0;

        if (!bake.entries[i].needed)
            continue;

        const auto history = buildDecoderHistory (bake.list, i, *codec);
        // Caching under the recorded key means that moving a clip does not by itself cost a new
        // decode; the hashes catch a change of neighbours.
        const auto& key = bake.list[i].sourceKey;
        auto found = decodedCache.find (key);

        if (found != decodedCache.end ())
        {
            const auto& cached = found->second;
            bool same = cached.contentHash == chunk.contentHash && cached.historyCount == history.count &&
                        cached.nextHash == nextHash;
            for (int h = 0; same && h < DecoderHistory::maxChunks; ++h)
                same = cached.historyHashes[h] == history.contentHashes[static_cast<std::size_t> (h)];

            if (same)
            {
                found->second.lastUse = ++cacheUseCounter;
                continue;
            }

            // The stale entry must go before the emplace below, which would leave an existing key
            // untouched, and its bytes have to be given back.
            removeCacheEntry (found);
        }

        DecodedChunk decoded;
        decoded.contentHash = chunk.contentHash;
        decoded.historyCount = history.count;
        for (int h = 0; h < DecoderHistory::maxChunks; ++h)
            decoded.historyHashes[h] = history.contentHashes[static_cast<std::size_t> (h)];
        decoded.nextHash = nextHash;
        decoded.lastUse = ++cacheUseCounter;
        ChunkDecodeCounts counts;
        // The result is cached even when the payload did not decode whole, so the chunk is not
        // tried again until one of its hashes changes or it is dropped.
        const bool whole = decodeChunkTo48 (chunk, history, next, decoded.decoded, decoded.tail, &counts);

        // The report refers to buffers that are moved into the cache just below, so its references
        // hold during the call alone.
        if (onChunkDecoded)
            onChunkDecoded ({ bake.list[i].stored != nullptr ? *bake.list[i].stored : chunk, history, next,
                              decoded.decoded, counts, whole });

        // Measured before the move, which takes the samples out of this local entry.
        const std::int64_t bytes = decoded.bytes ();
        decodedCache.emplace (key, std::move (decoded));
        adjustDecodedBytes (bytes);
        // Runs after the insertion, so the cache can exceed its budget by one chunk for a moment.
        // It may drop a chunk this same bake needs; gatherSources then decodes it again.
        evictOverBudget ();
    }

    return true;
}

// Keeps three totals in step: the plain one for the baking thread, the atomic mirror that other
// threads read, and the sum shared by the mixers.
void PlaybackMixer::adjustDecodedBytes (std::int64_t delta)
{
    decodedBytes += delta;
    decodedBytesMirror = decodedBytes;
    sharedCounter->bytesInUse += delta;
}

void PlaybackMixer::removeCacheEntry (std::map<Chunk::Key, DecodedChunk>::iterator it)
{
    // Read before the erase, which destroys the entry and its buffers.
    const std::int64_t bytes = it->second.bytes ();
    decodedCache.erase (it);
    adjustDecodedBytes (-bytes);
}

void PlaybackMixer::evictOverBudget ()
{
    const std::int64_t budget = decodeBudgetBytes.load ();

    // One entry stays however large it is. When other mixers account for the shared excess, this
    // one can still shrink no further than that.
    while ((decodedBytes > budget || sharedCounter->bytesInUse.load () > sharedCounter->limit.load ()) &&
           decodedCache.size () >= 2)
    {
        auto oldest = decodedCache.begin ();
        for (auto it = decodedCache.begin (); it != decodedCache.end (); ++it)
            if (it->second.lastUse < oldest->second.lastUse)
                oldest = it;
        removeCacheEntry (oldest);
    }
}

// Drops decodes whose chunk has left the list, because it was hidden, rejected or is no longer in
// the set. Chunks outside the window keep theirs, as the play position may return to them.
void PlaybackMixer::sweepUnseenDecodes (const BakeContext& bake)
{
    std::vector<Chunk::Key> seen;
    seen.reserve (bake.list.size ());
    for (const auto& entry : bake.list)
        seen.push_back (entry.sourceKey);
    // The list is ordered by placed key, which edits can change, while the binary search needs
    // recorded keys in order.
    std::sort (seen.begin (), seen.end ());

    for (auto it = decodedCache.begin (); it != decodedCache.end ();)
    {
        if (std::binary_search (seen.begin (), seen.end (), it->first))
        {
            ++it;
            continue;
        }

        // Steps on before the removal, since erasing from a map invalidates just the iterator of
        // the erased element.
        const auto doomed = it++;
        removeCacheEntry (doomed);
    }
}

// Finds the audio length of each needed chunk before the fades are laid out, and decides where
// placement will fetch the samples: the cache, a decode held by this bake, or a second decode on
// demand.
bool PlaybackMixer::gatherSources (BakeContext& bake)
{
    const std::int64_t budget = decodeBudgetBytes.load ();
    std::int64_t heldBytes = 0;
    int deferred = 0;

    for (std::size_t i = 0; i < bake.list.size (); ++i)
    {
        auto& state = bake.entries[i];

        if (!state.needed)
            continue;

        if (threadShouldExit ())
            return false;

        const auto found = decodedCache.find (bake.list[i].sourceKey);

        if (found != decodedCache.end ())
        {
            state.decodedLength = found->second.decoded.getNumSamples ();
            state.tailLength = found->second.tail.getNumSamples ();
            continue;
        }

        // Evicted while this bake decoded: decode again and hold the result within the budget.
        BakeContext::HeldDecode pair;
        decodeChunkTo48 (bake.list[i].chunk, buildDecoderHistory (bake.list, i, *codec), bake.decodeSuccessor (i),
                         pair.decoded, pair.tail);
        state.decodedLength = pair.decoded.getNumSamples ();
        state.tailLength = pair.tail.getNumSamples ();

        const std::int64_t bytes =
            (static_cast<std::int64_t> (pair.decoded.getNumSamples ()) + pair.tail.getNumSamples ()) * 2 *
            static_cast<std::int64_t> (sizeof (float));

        // The first decode is held even if it alone exceeds the budget. Held bytes are counted
        // locally, not in the cache's totals.
        if (bake.held.empty () || heldBytes + bytes <= budget)
        {
            heldBytes += bytes;
            state.held = static_cast<int> (bake.held.size ());
            bake.held.push_back (std::move (pair));
        }
        else
        {
            // The lengths are kept for the crossfade layout, but the audio goes away with the
            // local pair and sourceOf makes it again.
            state.deferred = true;
            ++deferred;
        }
    }

    onDemandDecodeBytes = heldBytes;
    deferredChunkCount = deferred;

    if (deferred > 0 && !deferredLogged)
    {
        deferredLogged = true;
        logToDiagnostics ("MIXER: on-demand decode budget (" + juce::String (budget) + " bytes) reached - " +
                          juce::String (deferred) +
                          " chunk(s) deferred to a second decode this bake peer=" + juce::String (targetPeer));
    }

    return true;
}

// Returns pointers into storage owned elsewhere, so the cache and the held list must not change
// while they are used.
bool PlaybackMixer::sourceOf (BakeContext& bake, std::size_t entry, const juce::AudioBuffer<float>*& decoded,
                              const juce::AudioBuffer<float>*& tail)
{
    const auto& state = bake.entries[entry];

    if (state.held >= 0)
    {
        decoded = &bake.held[static_cast<std::size_t> (state.held)].decoded;
        tail = &bake.held[static_cast<std::size_t> (state.held)].tail;
        return true;
    }

    if (!state.deferred)
    {
        const auto found = decodedCache.find (bake.list[entry].sourceKey);
        // placeChunks skips a chunk whose source is gone and adds nothing for it.
        if (found == decodedCache.end ())
            return false;
        decoded = &found->second.decoded;
        tail = &found->second.tail;
        return true;
    }

    // One slot serves all deferred chunks. Asking for a different one overwrites it, so the
    // previous pointers then show other audio; repeated requests for the same entry cost no
    // decode.
    if (bake.deferredPairEntry != static_cast<std::ptrdiff_t> (entry))
    {
        decodeChunkTo48 (bake.list[entry].chunk, buildDecoderHistory (bake.list, entry, *codec),
                         bake.decodeSuccessor (entry), bake.deferredPair.decoded, bake.deferredPair.tail);
        bake.deferredPairEntry = static_cast<std::ptrdiff_t> (entry);
    }

    decoded = &bake.deferredPair.decoded;
    tail = &bake.deferredPair.tail;
    return true;
}

// Splits each needed chunk into fade-in, body and fade-out, and sets how far it carries on under
// its successor. The first pass settles the usable lengths, because the second reads the next
// chunk's.
void PlaybackMixer::layoutCrossfades (BakeContext& bake)
{
    const std::size_t count = bake.list.size ();
    const auto xf =
        static_cast<std::int32_t> (std::min<std::int64_t> (bake.xf, std::numeric_limits<std::int32_t>::max ()));
    // An end with no neighbour fades over at most 48 samples (1 ms), just enough to avoid a click.
    const std::int32_t edge = std::min (xf, 48);

    const auto contiguousNext = [&] (std::size_t i)
    { return i + 1 < count && bakeContiguous (bake.list[i].chunk, bake.list[i + 1].chunk); };

    for (std::size_t i = 0; i < count; ++i)
    {
        auto& state = bake.entries[i];
        if (!state.needed)
            continue;

        const std::int64_t span = state.e48 - state.s48;

        if (contiguousNext (i))
        {
            // The usable part stops at the next chunk's tick. With a span of 24000, a decode of
            // 24312 leaves an overhang of 312; a decode of 23800 leaves a shortfall of 200.
            state.usable = static_cast<std::int32_t> (
                std::min<std::int64_t> (state.decodedLength, std::max<std::int64_t> (0, span)));
            state.shortfall = static_cast<std::int32_t> (std::max<std::int64_t> (0, span - state.usable));
        }
        else
        {
            // With nothing following, the whole decode plays, even beyond the chunk's end tick.
            state.usable = state.decodedLength;
        }
    }

    // At crossfade 0 the fades and carryFade stay unset, so chunks simply meet at their ticks and
    // placeChunks lays no tails.
    if (xf <= 0)
        return;

    for (std::size_t i = 0; i < count; ++i)
    {
        auto& state = bake.entries[i];
        if (!state.needed)
            continue;

        if (contiguousNext (i))
        {
            auto& next = bake.entries[i + 1];
            // A successor the window does not need contributes nothing to the boundary.
            const std::int32_t nextUsable = next.needed ? next.usable : 0;
            const std::int32_t overhang = state.decodedLength - state.usable;
            const std::int32_t extra = state.tailLength + overhang;
            // Both decodes start at their ticks: past the boundary the chunk's overhang is the same stretch of
            // the take as the next chunk's start, so they cross-fade within it; the tail (the next chunk's own
            // first frame, laid after the overhang) is aligned only when there is no overhang.
            const std::int32_t limit = overhang > 0 ? std::min (overhang, xf) : xf;
            // The continuation first has to fill the shortfall, and what remains can fade. With no
            // overhang, a tail of 960, a shortfall of 200 and xf 240, remaining is 760 and x is
            // 240; with an overhang of 100 and no shortfall, x is 100.
            const std::int32_t remaining = extra - state.shortfall;
            const std::int32_t x = std::max (0, std::min ({ remaining, limit, nextUsable }));

            // Set one step ahead: when the loop reaches the next chunk it sees a contiguous
            // predecessor and keeps this value instead of an edge fade.
            if (next.needed)
                next.fadeIn = x;
            state.carryFade = x;
        }
        else
        {
            state.fadeOut = std::min (state.usable, edge);
        }

        const bool contiguousPrevious = i > 0 && bakeContiguous (bake.list[i - 1].chunk, bake.list[i].chunk);
        if (!contiguousPrevious)
            state.fadeIn = std::min (state.usable, edge);
        // The fade-in takes precedence and the fade-out gets what is left, so the body cannot be
        // negative. A lone chunk of 60 samples with an edge of 48 gets 48 in and 12 out.
        state.fadeIn = std::min (state.fadeIn, state.usable);
        state.fadeOut = std::min (state.fadeOut, state.usable - state.fadeIn);
    }
}

bool PlaybackMixer::placeChunks (BakeContext& bake)
{
    auto& window = bake.window->audio;

    for (std::size_t i = 0; i < bake.list.size (); ++i)
    {
        const auto& state = bake.entries[i];
        if (!state.needed)
            continue;

        if (threadShouldExit ())
            return false;

        const juce::AudioBuffer<float>* decoded = nullptr;
        const juce::AudioBuffer<float>* tail = nullptr;
        if (!sourceOf (bake, i, decoded, tail))
            continue;

        // Negative for a chunk that starts before the window; mixIntoWindow skips that part.
        const std::int64_t p = state.s48 - bake.S48;
        const std::int32_t body = state.usable - state.fadeIn - state.fadeOut;
        int source = 0;
        std::int64_t dest = p;

        mixIntoWindow (window, *decoded, source, dest, state.fadeIn, 0.0f, 1.0f);
        source += state.fadeIn;
        dest += state.fadeIn;
        mixIntoWindow (window, *decoded, source, dest, body, 1.0f, 1.0f);
        source += std::max (body, 0);
        dest += std::max (body, 0);
        mixIntoWindow (window, *decoded, source, dest, state.fadeOut, 1.0f, 0.0f);

        if (state.carryFade < 1)
            continue;

        // The chunk's own continuation past its nominal end: its overhang, then its tail.
        const std::int32_t overhang = state.decodedLength - state.usable;
        // The shortfall plays at full gain up to the next chunk's tick, and the fade starts there.
        // With usable 23800, full 200 and carryFade 240, carry is 440 and the fade begins at
        // sample 24000, where the successor fades in, so the two gains add up to 1.
        const std::int32_t full = state.shortfall;
        const std::int32_t carry = std::min (full + state.carryFade, overhang + tail->getNumSamples ());
        const bool tailSilent = tail->getNumSamples () == 0 || tail->hasBeenCleared ();
        const std::int64_t windowLength = window.getNumSamples ();

        for (std::int32_t k = 0; k < carry; ++k)
        {
            const std::int64_t position = p + state.usable + k;
            // Before the window a later k may still land inside it; past its end none can, hence
            // the break below.
            if (position < 0)
                continue;
            if (position >= windowLength)
                break;

            const float g =
                k < full ? 1.0f : 1.0f - static_cast<float> (k - full) / static_cast<float> (state.carryFade);

            for (int c = 0; c < 2; ++c)
            {
                float sample = 0.0f;
                // The overhang comes from the chunk's own decode, and after it the tail is read
                // from its first sample.
                if (k < overhang)
                    sample = decoded->getSample (std::min (c, decoded->getNumChannels () - 1), state.usable + k);
                else if (!tailSilent)
                    sample = tail->getSample (std::min (c, tail->getNumChannels () - 1), k - overhang);
                window.getWritePointer (c)[position] += sample * g;
            }
        }
    }

    return true;
}

void PlaybackMixer::logGrid (const BakeContext& bake)
{
    const auto previous = gridLogCounter++;

    // Logs the first four bakes that get this far and then each 64th, as frequent re-bakes would
    // flood the log.
    if (previous >= 4 && previous % 64 != 0)
        return;

    double rounding = 0.0;
    int preGrid = 0;

    for (const auto& entry : bake.list)
    {
        const auto& key = entry.chunk.key;
        const double exact = static_cast<double> (key.tickStart) * bake.spt48;
        rounding = std::max (rounding, std::abs (static_cast<double> (std::llround (exact)) - exact));
        const std::int64_t span = static_cast<std::int64_t> (key.tickEnd) - key.tickStart;
        // Counts chunks whose start is not a multiple of their own span: with a span of 3840, a
        // start of 7680 is on the grid and 7700 is not. The test uses placed keys, so a clip move
        // can change the count.
        if (span <= 0 || key.tickStart % span != 0)
            ++preGrid;
    }

    auto line = "MIXER-GRID: peer=" + juce::String (targetPeer) + " stream=" + juce::String (targetStreamId) +
                " baked " + juce::String (static_cast<int> (bake.list.size ())) + " chunk(s)" +
                " | max placement rounding " + juce::String (rounding, 3) + " samples";

    if (bake.loop48.valid)
        line << " | host loop samples " << juce::String (bake.loop48.loopStart) << ".."
             << juce::String (bake.loop48.loopEnd) << " prefix=" << (bake.window->loopSeamReady ? "ready" : "fallback")
             << "/" << juce::String (bake.window->loopCrossfade);

    if (preGrid > 0)
        line << " | " << juce::String (preGrid) << " pre-true-grid chunk(s) present (re-captured as the session plays)";

    logToDiagnostics (line);
}

} // namespace kestrove::rewrite::engine
