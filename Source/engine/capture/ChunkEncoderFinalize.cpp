// Chunk finalisation: keying a finished chunk to its slot, the padded re-take and duplicate checks, the
// silence gate, the integrity probes, encoding, the put and the decode check; partial flushes and the
// stall report.

#include "engine/capture/ChunkEncoder.h"

#include "engine/chunks/ChunkStore.h"
#include "engine/foundation/DiagnosticsLog.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kestrove::rewrite::engine
{

namespace
{
// One below the largest 32-bit value, so that a start clamped here still leaves room for an end at
// least one tick later.
constexpr std::int32_t finalMaxTickStart = 2147483646;
constexpr std::int32_t finalMaxTickEnd = 2147483647;

constexpr double quietRmsDb = -60.0;
constexpr double quietPeakDb = -54.0;
constexpr double finalSilentRmsDb = -84.0;
constexpr double finalSilentPeakDb = -78.0;
constexpr double floorDb = -200.0;
// 20 * log10 (1e-10) is exactly -200, so the scale meets floorDb without a jump, and digital
// silence gets a finite value instead of the logarithm of zero.
constexpr double floorLevel = 1e-10;
constexpr int quietChunksStoredAsAudio = 7; // the 8th quiet chunk in a row is still audio, the 9th is not

constexpr float isolatedNeighbourLevel = 0.0001f;
constexpr double exactSilencePeak = 0.001;
constexpr std::uint32_t probeLinesFirst = 8;
constexpr std::uint32_t paddedLinesMax = 64;
constexpr std::uint32_t stallLinesFirst = 16;
constexpr std::uint32_t stallLinesEvery = 64;
// A window needs more passes than this before it can be reported, so the eighth counted pass is
// the earliest.
constexpr std::uint32_t stallMinPasses = 7;
constexpr double stallFirstSeconds = 5.0;
constexpr double stallRepeatSeconds = 30.0;

double decibels (double level) noexcept
{
    return level <= floorLevel ? floorDb : 20.0 * std::log10 (level);
}

/** Catmull-Rom between x1 and x2 at t. */
double cubicAt (double x0, double x1, double x2, double x3, double t) noexcept
{
    return 0.5 * (2.0 * x1 + (x2 - x0) * t + (2.0 * x0 - 5.0 * x1 + 4.0 * x2 - x3) * t * t +
                  (3.0 * (x1 - x2) + x3 - x0) * t * t * t);
}

// Both levels are linear amplitudes; callers convert them with decibels () before comparing them
// with the dB thresholds.
struct Levels
{
    double rms = 0.0;
    double peak = 0.0;
};

/** RMS over every channel and the sample peak. */
Levels measureLevels (const juce::AudioBuffer<float>& audio, int n)
{
    Levels levels;
    double sumSquares = 0.0;
    for (int ch = 0; ch < audio.getNumChannels (); ++ch)
    {
        const float* x = audio.getReadPointer (ch);
        float peak = 0.0f;
        for (int i = 0; i < n; ++i)
        {
            sumSquares += static_cast<double> (x[i]) * x[i];
            peak = std::max (peak, std::abs (x[i]));
        }
        levels.peak = std::max (levels.peak, static_cast<double> (peak));
    }
    const auto count = static_cast<double> (n) * audio.getNumChannels ();
    levels.rms = count > 0.0 ? std::sqrt (sumSquares / count) : 0.0;
    return levels;
}

/** The true peak: the sample peak and the cubic interpolation at 1/4, 1/2 and 3/4 between neighbours, which
    catches inter-sample peaks a sample peak misses. */
double truePeak (const juce::AudioBuffer<float>& audio, int n, double samplePeak)
{
    double peak = samplePeak;
    for (int ch = 0; ch < audio.getNumChannels (); ++ch)
    {
        const float* x = audio.getReadPointer (ch);
        for (int i = 0; i + 1 < n; ++i)
        {
            // The outer neighbours are clamped at the ends of the chunk, so the first and last
            // pairs repeat their edge sample. For the samples 0, 1, 1, 0 the midpoint of the
            // middle pair comes out as 1.125, about 1 dB above the sample peak.
            const double x0 = x[std::max (i - 1, 0)], x1 = x[i], x2 = x[i + 1], x3 = x[std::min (i + 2, n - 1)];
            for (const double t : { 0.25, 0.5, 0.75 })
                peak = std::max (peak, std::abs (cubicAt (x0, x1, x2, x3, t)));
        }
    }
    return peak;
}

/** FNV-1a over the same bytes into two running hashes at once. */
void fnv1a64Twice (const void* data, std::size_t numBytes, std::uint64_t& a, std::uint64_t& b) noexcept
{
    const auto* bytes = static_cast<const std::uint8_t*> (data);
    for (std::size_t i = 0; i < numBytes; ++i)
    {
        a = (a ^ bytes[i]) * contentHashPrime;
        b = (b ^ bytes[i]) * contentHashPrime;
    }
}

juce::String ticksText (const Chunk::Key& key)
{
    return juce::String (key.tickStart) + ".." + juce::String (key.tickEnd);
}
} // namespace

// Leaves the samples in chunkBuffer, since chunkFill alone says how much of it counts;
// flushPartialChunk zeroes the part it does not fill. partialFlush is also left alone, because
// flushPartialChunk clears it itself.
void ChunkEncoder::emptyChunk () noexcept
{
    inFlightFrames = 0;
    chunkFill = 0;
    headPad = 0;
    tailPad = 0;
}

// Rounds the chunk's start to the nearest slot number and derives both ticks from that number.
// With 0.25-beat slots a start at beat 1.26 gives slot 5, hence beats 1.25 to 1.5. Since the end
// is computed as the next slot's start, neighbouring keys meet without a gap even where a slot is
// not a whole number of ticks.
Chunk::Key ChunkEncoder::slotKey () const noexcept
{
    Chunk::Key key;
    key.peer = 0;
    key.streamId = 0;
    key.streamType = streamTypeByte (StreamType::audio);

    // The grid the chunk was started on takes precedence over the setting, which another thread
    // may have changed since.
    const double beats = gridBeats > 0.0 ? gridBeats : getChunkBeats ();
    if (!std::isfinite (beats) || beats <= 0.0)
    {
        key.tickStart = 0;
        key.tickEnd = 1;
        return key;
    }
    const double start = (std::isfinite (chunkStartBeat) && chunkStartBeat >= 0.0) ? chunkStartBeat : 0.0;
    const auto slot = static_cast<double> (std::llround (start / beats));
    key.tickStart = static_cast<std::int32_t> (
        std::clamp<std::int64_t> (std::llround (slot * beats * ticksPerBeat), 0, finalMaxTickStart));
    const std::int64_t endTick = std::llround ((slot + 1.0) * beats * ticksPerBeat);
    // Adding 1LL does the sum in 64 bits. The result is at least one tick past the start, so a key
    // cannot be empty even when the slot is shorter than a tick or the end is capped.
    key.tickEnd = static_cast<std::int32_t> (
        std::max<std::int64_t> (std::min<std::int64_t> (endTick, finalMaxTickEnd), key.tickStart + 1LL));
    return key;
}

// Decides whether the finished chunk is skipped, replaced by a silence marker or stored as audio.
// Every path ends in emptyChunk, so the next chunk starts from nothing. hashChunkAudio must run
// before rememberTake, which copies the frame hashes it leaves in chunkFrameHashes.
void ChunkEncoder::finalizeChunk ()
{
    const Chunk::Key key = slotKey ();

    // The padded re-take check comes first, so a skipped re-take neither changes the silence state
    // nor puts a marker over the standing take. With the gate switched off its state simply stays
    // as it was.
    if (isPaddedRetake (key) || (silenceGateEnabled.load (std::memory_order_relaxed) && passSilenceGate (key)))
    {
        emptyChunk ();
        return;
    }

    probeIntegrity (key);

    const std::uint64_t signature = hashChunkAudio ();
    const bool isLossless = lossless.load (std::memory_order_relaxed);
    // Equal audio is a duplicate only if the codec matches too and the store still holds that
    // payload. A chunk that fell back to Opus was remembered as not lossless, so while lossless is
    // on the same audio is encoded again and FLAC gets another try.
    if (const auto taken = lastTakes.find (key); taken != lastTakes.end () && taken->second.signature == signature &&
                                                 taken->second.lossless == isLossless &&
                                                 storeHoldsTake (key, taken->second.contentHash))
    {
        status.dedupSkipped.fetch_add (1);
        ++stallDedupSkipped;
        emptyChunk ();
        return;
    }

    Chunk chunk;
    if (encodeChunk (key, chunk))
    {
        // Must come before the put, which moves the chunk away.
        rememberTake (chunk, signature);
        putAndVerify (std::move (chunk));
    }
    emptyChunk ();
}

// The take records can outlive what they describe. A missing or different stored chunk makes this
// false, and the callers then treat the audio as new.
bool ChunkEncoder::storeHoldsTake (const Chunk::Key& key, std::uint64_t contentHash)
{
    Chunk stored;
    return store.get (key, stored) && stored.contentHash == contentHash;
}

// True when the chunk has silence padded inside its slot and its real frames all match the take
// already stored there. Storing it would replace real audio with padding.
bool ChunkEncoder::isPaddedRetake (const Chunk::Key& key)
{
    const int headPadIn = std::min (headPad, chunkFill);
    // A chunk is made of whole frames and can reach past its slot; padding out there replaces
    // nothing. For a slot of 6000 samples held in 7 frames (6720), 720 samples lie beyond it, so a
    // tail pad of 720 counts as none and one of 1000 as 280.
    const int beyondSlot = chunkFill - static_cast<int> (std::min<std::int64_t> (chunkEnd48 - chunkStart48, chunkFill));
    const int tailPadIn = tailPad - beyondSlot;
    if (headPadIn <= 0 && tailPadIn <= 0)
        return false;

    const auto recorded = frameHashes.find (key);
    if (recorded == frameHashes.end () || !storeHoldsTake (key, recorded->second.contentHash))
        return false;

    // Only the real frames count: a pad of silence in place of audio the standing take holds is no new take.
    const int first = (headPadIn + frameSamples - 1) / frameSamples;
    // The first frame is rounded up and the last down, so a frame mixing audio and padding is not
    // compared. With a fill of 6720 and pads of 1000 at both ends, frames 2 to 4 are checked. If
    // no frame is wholly real, the loop compares nothing and the standing take is kept.
    const int last = std::min ((chunkFill - tailPad) / frameSamples, chunkFill / frameSamples);
    const auto& hashes = recorded->second.frames;
    for (int f = first; f < last; ++f)
        if (f >= static_cast<int> (hashes.size ()) || frameHash (f) != hashes[static_cast<std::size_t> (f)])
            return false;

    status.paddedSkipped.fetch_add (1);
    ++stallPaddedSkipped;
    if (paddedLines < paddedLinesMax)
    {
        ++paddedLines;
        logToDiagnostics ("ENCODER: padded re-take for ticks " + ticksText (key) +
                          " matches the standing take's real audio - SKIPPED (head pad " + juce::String (headPadIn) +
                          ", tail pad " + juce::String (std::max (tailPadIn, 0)) + " samples)");
    }
    return true;
}

// Returns true when the chunk has been dealt with as silence and must not be encoded. The state
// carries over from chunk to chunk, so chunks must arrive in the order they were captured.
bool ChunkEncoder::passSilenceGate (const Chunk::Key& key)
{
    const int n = std::min (chunkFill, chunkBuffer.getNumSamples ());
    const Levels levels = measureLevels (chunkBuffer, n);
    const double rmsDb = decibels (levels.rms);

    // The true peak is never below the sample peak: a chunk too loud by its samples is loud, and the
    // interpolation is only worth doing for chunks that may be quiet.
    const bool mayBeQuiet = rmsDb < quietRmsDb && decibels (levels.peak) < quietPeakDb;
    const double peakDb = mayBeQuiet ? decibels (truePeak (chunkBuffer, n, levels.peak)) : 0.0;
    // Written as a negation so that a NaN level, which fails every comparison, counts as loud and
    // the chunk is kept as audio.
    if (!(mayBeQuiet && peakDb < quietPeakDb))
    {
        inSilence = false;
        quietCount = 0;
        return false;
    }
    // Quiet audio is kept for a while after something loud, so that decays are not cut off. At -70
    // dB RMS and -60 dB peak, eight chunks pass as audio and the ninth becomes silence; at -90 and
    // -80 the first one does. Once in silence, each quiet chunk is silent until a loud one ends
    // it. inSilence starts out true, so quiet chunks before the first loud one are silence at
    // once.
    const bool silent =
        (rmsDb < finalSilentRmsDb && peakDb < finalSilentPeakDb) || inSilence || quietCount > quietChunksStoredAsAudio;
    if (!silent)
    {
        ++quietCount;
        return false;
    }

    inSilence = true;
    quietCount = 0;
    // A silent partial chunk puts no marker, so whatever the store holds for the slot stays. It is
    // counted twice because the stall window's counter is reset after an audio store while the
    // total runs on.
    if (partialFlush)
    {
        ++silentPartialDiscarded;
        ++silentPartialTotal;
        return true;
    }
    storeSilenceMarker (key);
    return true;
}

// Erasing the take records means that audio captured later for this slot is compared with nothing
// and gets encoded. A marker does not set storedSinceReport, so the stall window keeps running
// through silence.
void ChunkEncoder::storeSilenceMarker (const Chunk::Key& key)
{
    Chunk marker = makeSilenceMarker (key);
    if (chunkHook)
        chunkHook (marker);
    store.put (std::move (marker), false);
    ++stallSilenceMarkers;
    status.silenceMarkersStored.fetch_add (1);
    lastTakes.erase (key);
    frameHashes.erase (key);
    copyStoreCounters ();
}

// Looks for two signs of damaged capture and only counts and logs them; the chunk and what happens
// to it are unaffected.
void ChunkEncoder::probeIntegrity (const Chunk::Key& key)
{
    const int n = std::min (chunkFill, chunkBuffer.getNumSamples ());

    std::int64_t isolated = 0;
    std::int64_t zeros = 0;
    double peak = 0.0;
    double sumSquares = 0.0;
    for (int ch = 0; ch < 2; ++ch)
    {
        const float* x = chunkBuffer.getReadPointer (ch);
        for (int i = 0; i < n; ++i)
        {
            if (x[i] == 0.0f)
            {
                ++zeros;
                // A lone zero between two audible samples counts: 0.2, 0, 0.2 gives one, while
                // 0.2, 0, 0, 0.2 gives none. The chunk's first and last samples are left out
                // because one of their neighbours is not in this chunk.
                if (i >= 1 && i < n - 1 && std::abs (x[i - 1]) > isolatedNeighbourLevel &&
                    std::abs (x[i + 1]) > isolatedNeighbourLevel)
                    ++isolated;
            }
            peak = std::max (peak, static_cast<double> (std::abs (x[i])));
            sumSquares += static_cast<double> (x[i]) * x[i];
        }
    }

    if (isolated > 0)
    {
        status.encoderSideIsolatedZeros.fetch_add (isolated);
        // The counter rises with each affected chunk, logged or not. The first eight are logged,
        // and after that those where it stands at a multiple of 256.
        if (isolatedZeroLines < probeLinesFirst || (isolatedZeroLines & 0xFFu) == 0)
        {
            const auto probed = status.probedBlocks.load ();
            const auto captureSide = status.captureSideIsolatedZeros.load ();
            juce::String attribution;
            if (probed == 0)
                attribution = " | capture-side probe DID NOT RUN in this context (no host processBlock), so this line "
                              "attributes nothing";
            else
                attribution =
                    " | capture-side count " + juce::String (static_cast<juce::int64> (captureSide)) + " over " +
                    juce::String (static_cast<juce::int64> (probed)) + " probed block(s)" +
                    (captureSide == 0 ? " - the host's audio was measured CLEAN, so the damage is OURS"
                                      : " - the host's audio already carried the signature, so this points UPSTREAM");
            logToDiagnostics ("CAPTURE-INTEGRITY: " + juce::String (static_cast<juce::int64> (isolated)) +
                              " isolated-zero sample(s) in chunk ticks " + ticksText (key) + attribution +
                              " | ring overruns " + juce::String (static_cast<juce::int64> (ring.overrunFrames ())) +
                              " | captured " + juce::String (static_cast<juce::int64> (ring.writeTotal ())));
        }
        ++isolatedZeroLines;
    }

    const std::int64_t total = static_cast<std::int64_t> (n) * 2;
    // Zeros are counted over both channels, so a chunk with sound in one channel and exact zeros
    // in the other qualifies, as does a flushed chunk that is at least half padding. The peak
    // condition leaves out chunks that are silent throughout, which get this far when the gate is
    // off.
    if (total > 0 && peak > exactSilencePeak && zeros * 2 >= total)
    {
        if (exactSilenceLines < probeLinesFirst || (exactSilenceLines & 0xFFu) == 0)
        {
            const double rms = std::sqrt (sumSquares / static_cast<double> (total));
            logToDiagnostics ("CAPTURE-INTEGRITY: chunk ticks " + ticksText (key) + " is " +
                              juce::String (100.0 * static_cast<double> (zeros) / static_cast<double> (total), 1) +
                              "% exact digital silence yet peaks at " + juce::String (peak, 4) + " (rms " +
                              juce::String (rms, 5) + ")" +
                              "; the silence gate did NOT gate it. A transport start/stop or an edit inside this chunk "
                              "explains it once; repeats do not" +
                              " | fill " + juce::String (chunkFill) + " | ring overruns " +
                              juce::String (static_cast<juce::int64> (ring.overrunFrames ())));
        }
        ++exactSilenceLines;
    }
}

std::uint64_t ChunkEncoder::hashChunkAudio ()
{
    // The signature runs through all of channel 0, then all of channel 1; each frame hash through its frame
    // of channel 0, then of channel 1. Walking both at once lets their multiply chains overlap.
    const auto count = static_cast<std::uint32_t> (chunkFill);
    // The length goes in first, byte by byte from the lowest, so chunks of different fill start
    // from different hashes and the order does not depend on the platform.
    const std::uint8_t countBytes[4] = { static_cast<std::uint8_t> (count), static_cast<std::uint8_t> (count >> 8),
                                         static_cast<std::uint8_t> (count >> 16),
                                         static_cast<std::uint8_t> (count >> 24) };
    std::uint64_t signature = fnv1a64 (countBytes, sizeof (countBytes));

    const int frames = chunkFill / frameSamples;
    const auto frameBytes = sizeof (float) * static_cast<std::size_t> (frameSamples);
    const auto restBytes = sizeof (float) * static_cast<std::size_t> (chunkFill - frames * frameSamples);
    // Each frame hash starts from the basis and takes channel 0 before channel 1, exactly as
    // frameHash does. The two must stay in step, or isPaddedRetake would stop recognising
    // unchanged frames.
    chunkFrameHashes.assign (static_cast<std::size_t> (frames), contentHashBasis);
    for (int ch = 0; ch < 2; ++ch)
    {
        const float* x = chunkBuffer.getReadPointer (ch);
        for (int f = 0; f < frames; ++f)
            fnv1a64Twice (x + f * frameSamples, frameBytes, signature, chunkFrameHashes[static_cast<std::size_t> (f)]);
        // Samples after the last whole frame enter the signature but have no frame hash.
        signature = fnv1a64 (x + frames * frameSamples, restBytes, signature);
    }
    return signature;
}

std::uint64_t ChunkEncoder::frameHash (int frame) const noexcept
{
    const int start = frame * frameSamples;
    const int length = std::max (0, std::min (frameSamples, chunkFill - start));
    std::uint64_t hash = contentHashBasis;
    for (int ch = 0; ch < 2; ++ch)
        hash =
            fnv1a64 (chunkBuffer.getReadPointer (ch) + start, sizeof (float) * static_cast<std::size_t> (length), hash);
    return hash;
}

// Fills the chunk and returns true, or returns false when there is nothing to store. The lossless
// flag records the codec that was actually used, not the setting, because verifyDecode picks its
// decoder by it.
bool ChunkEncoder::encodeChunk (const Chunk::Key& key, Chunk& chunk)
{
    EncodedPayload encoded;
    bool usedFlac = false;
    if (lossless.load (std::memory_order_relaxed))
    {
        usedFlac = flac != nullptr && flac->encode (chunkBuffer, chunkFill, encoded);
        if (!usedFlac)
            logToDiagnostics ("ENCODER: FLAC ingest failed for chunk ticks " + ticksText (key) +
                              " - falling back to Opus for this chunk");
    }
    if (!usedFlac)
    {
        const bool encoded48 = opus.encode (chunkBuffer, chunkFill, encoded);
        // Counted even when the encode as a whole succeeds, since a chunk with some failed frames
        // is still stored.
        if (encoded.failedFrames > 0)
            status.opusFrameFailures.fetch_add (encoded.failedFrames);
        if (!encoded48 || encoded.bytes.getSize () == 0)
            return false; // no codec, or every frame failed: there is nothing to store
    }

    chunk.key = key;
    chunk.contentHash = encoded.contentHash;
    chunk.payload = std::move (encoded.bytes);
    chunk.frames = static_cast<std::int32_t> (encoded.frames);
    chunk.silenceMarker = false;
    chunk.lossless = usedFlac;
    return true;
}

// Keeps the signature for the exact duplicate check and the frame hashes for the padded one. Both
// records carry the content hash, by which storeHoldsTake tells whether the store still has this
// take.
void ChunkEncoder::rememberTake (const Chunk& chunk, std::uint64_t signature)
{
    lastTakes[chunk.key] = TakeRecord { signature, chunk.contentHash, chunk.lossless };
    auto& hashes = frameHashes[chunk.key];
    hashes.contentHash = chunk.contentHash;
    hashes.frames = chunkFrameHashes;
}

void ChunkEncoder::putAndVerify (Chunk&& chunk)
{
    if (chunkHook)
        chunkHook (chunk);
    // Copied before the move, because the key is needed again to read the chunk back.
    const Chunk::Key key = chunk.key;
    store.put (std::move (chunk), false);
    storedSinceReport = true;
    status.chunksStored.fetch_add (1);
    copyStoreCounters ();

    // Offline rendering skips the decode check, so neither verify counter moves.
    if (isOffline ())
        return;
    // Checks the copy read back from the store, so a chunk that cannot be found again counts as a
    // failure too. A failure is counted and logged; the chunk is not withdrawn.
    if (store.get (key, verifyCopy) && verifyDecode (verifyCopy))
    {
        status.verifyOk.fetch_add (1);
        return;
    }
    status.verifyFailed.fetch_add (1);
    logToDiagnostics ("ENCODER: verifyDecode FAILED for chunk key {peer=" + juce::String (key.peer) +
                      " stream=" + juce::String (key.streamId) + " ticks=" + ticksText (key) + "}");
}

void ChunkEncoder::copyStoreCounters ()
{
    status.ownStoreChunks.store (store.getEntryCount ());
    status.ownStoreBytes.store (store.getBytesInMemory ());
}

// Decodes the chunk block by block and resamples it to the host rate. The converted audio is not
// examined: the result is whether decodeAll succeeded. It uses the verify buffers and the
// encoder's own codecs, so it belongs on the thread that runs the pass.
bool ChunkEncoder::verifyDecode (const Chunk& chunk)
{
    verifyResampler.reset (0.0);
    verifyLeftoverFrames = 0;
    // 48 kHz samples per host sample: 0.5 for a 96000 Hz host, about 1.088 for 44100 Hz.
    const double toHost = 1.0 / (hostRate / sampleRate48);

    ChunkPayload& codec = chunk.lossless && flac != nullptr ? *flac : static_cast<ChunkPayload&> (opus);
    // Opus decoding depends on the packets before, so state left from another chunk must not leak
    // into this one.
    if (!chunk.lossless)
        codec.resetDecoder ();

    // The chunk goes through the same decode and rate conversion that playback will apply to it.
    const bool decoded = codec.decodeAll (
        chunk,
        [this, toHost] (const juce::AudioBuffer<float>& block, int samples)
        {
            const int needed = verifyLeftoverFrames + samples;
            // Growing keeps the existing samples, because the unconsumed ones from the previous
            // block sit at the front.
            if (verifyLeftover.getNumSamples () < needed)
                verifyLeftover.setSize (2, needed, true, false, true);
            // A mono block is copied to both channels.
            for (int ch = 0; ch < 2; ++ch)
                std::memcpy (verifyLeftover.getWritePointer (ch) + verifyLeftoverFrames,
                             block.getReadPointer (std::min (ch, block.getNumChannels () - 1)),
                             sizeof (float) * static_cast<std::size_t> (samples));
            int used = 0;
            verifyResampler.process (verifyLeftover, needed, verifyOutput, used, false, toHost, 0);
            // Moves what the resampler did not consume to the front for the next block. The ranges
            // may overlap, hence memmove.
            for (int ch = 0; ch < 2; ++ch)
            {
                float* data = verifyLeftover.getWritePointer (ch);
                std::memmove (data, data + used, sizeof (float) * static_cast<std::size_t> (needed - used));
            }
            verifyLeftoverFrames = needed - used;
            return true;
        });

    int used = 0;
    verifyResampler.process (verifyLeftover, verifyLeftoverFrames, verifyOutput, used, true, toHost, 0);
    return decoded;
}

// Completes the chunk in progress with up to the given number of accumulated samples, pads the
// rest with silence and finalises it. With 2880 of 6720 samples filled and 500 to add, the tail
// pad is 3340. Without a frame in flight it does nothing and returns false. The accumulator is
// read but not advanced, so dropping the used samples is left to the caller.
bool ChunkEncoder::flushPartialChunk (int samples)
{
    if (inFlightFrames <= 0 || framesPerChunk <= 0)
        return false;

    const int full = framesPerChunk * frameSamples;
    if (chunkBuffer.getNumSamples () < full)
        chunkBuffer.setSize (2, full, true, false, true);

    const int take = std::max (0, std::min ({ samples, accumulatorSamples, full - chunkFill }));
    for (int ch = 0; ch < 2; ++ch)
    {
        float* to = chunkBuffer.getWritePointer (ch);
        std::memcpy (to + chunkFill, accumulatorData (ch), sizeof (float) * static_cast<std::size_t> (take));
        std::fill (to + chunkFill + take, to + full, 0.0f);
    }
    // Has to be computed before chunkFill is raised to the full length.
    tailPad = full - (chunkFill + take);
    chunkFill = full;
    ++partialFlushes;

    // Tells passSilenceGate to discard a silent chunk instead of putting a marker; it must be
    // cleared again before a regular chunk is finalised.
    partialFlush = true;
    finalizeChunk ();
    partialFlush = false;
    return true;
}

// Leaves nextReportSeconds and stallReports alone: reportStall resets the first itself, and the
// second keeps thinning the log across windows.
void ChunkEncoder::resetStallWindow () noexcept
{
    storedSinceReport = false;
    stallPasses = 0;
    framedFrames = 0;
    stallDedupSkipped = 0;
    stallPaddedSkipped = 0;
    silentPartialDiscarded = 0;
    stallSilenceMarkers = 0;
    drainedFrames = 0;
}

void ChunkEncoder::reportStall (bool wasPlaying, int readyAtPassStart)
{
    if (storedSinceReport)
    {
        resetStallWindow ();
        nextReportSeconds = stallFirstSeconds;
        return;
    }
    // A pass with the transport stopped and nothing to read is not counted, but it does not end
    // the window either.
    if (!wasPlaying && readyAtPassStart <= 0)
        return;

    ++stallPasses;
    // Time is measured in captured audio rather than by the clock, so rendering faster than real
    // time does not distort it.
    const double seconds = hostRate > 0.0 ? static_cast<double> (drainedFrames) / hostRate : 0.0;
    if (stallPasses <= stallMinPasses || seconds < nextReportSeconds)
        return;

    // Moves the threshold in steps of 30 s to beyond the present time, so a long gap gives one
    // report and not a burst. From a threshold of 5, 12 s leads to 35 and 70 s to 95.
    nextReportSeconds += stallRepeatSeconds * (std::floor ((seconds - nextReportSeconds) / stallRepeatSeconds) + 1.0);
    ++stallReports;
    // The first 16 reports are logged, then every 64th; the others are still counted.
    if (stallReports > stallLinesFirst && stallReports % stallLinesEvery != 0)
        return;

    logToDiagnostics (
        "ENCODER: playing capture stored nothing for " + juce::String (seconds, 2) + " s of captured audio (" +
        juce::String (stallPasses) + " passes): drained " + juce::String (static_cast<juce::int64> (drainedFrames)) +
        " host sample(s), framed " + juce::String (framedFrames) +
        " frame(s); finalize outcomes since the last audio store: dedup-skipped " + juce::String (stallDedupSkipped) +
        ", padded-skipped " + juce::String (stallPaddedSkipped) + ", silent-partial-discarded " +
        juce::String (silentPartialDiscarded) + ", silence markers " + juce::String (stallSilenceMarkers) +
        "; codec ready=" + (codecReady () ? "1" : "0") + " in-flight frames=" + juce::String (inFlightFrames) +
        " accum=" + juce::String (accumulatorSamples) +
        " lead-in pending=" + juce::String (static_cast<juce::int64> (leadIn)) +
        " ring overruns=" + juce::String (static_cast<juce::int64> (ring.overrunFrames ())) + " gate=0x" +
        juce::String::toHexString (static_cast<juce::int64> (status.captureGate.load ())));
}

} // namespace kestrove::rewrite::engine
