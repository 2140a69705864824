/*
 * Sets a playback mixer up for one stream, tears it down, and manages the state other threads
 * exchange with it: mix settings, clip edits, and the frozen and pinned chunk sets. prepare
 * creates the codecs that decodeChunkTo48 uses, so it has to come first. bakeMutex covers freezing
 * and pinning, while editsMutex covers just the edits pointer. Where both are needed, bakeMutex is
 * taken first, and new code must keep that order to avoid a deadlock.
 */
#include "engine/playback/PlaybackMixer.h"

#include "engine/chunks/AudioChunkPayload.h"
#include "engine/chunks/FileChunkPayload.h"
#include "engine/chunks/FlacAudioChunkPayload.h"
#include "engine/chunks/MidiChunkPayload.h"
#include "engine/foundation/WorkerStop.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kestrove::rewrite::engine
{

using Lock = std::lock_guard<std::mutex>;

std::int64_t PlaybackMixer::DecodedChunk::bytes () const noexcept
{
    // The cast to 64 bits comes before the multiplication, so a long chunk cannot overflow int. A
    // stereo chunk of 48000 samples with a 480-sample tail gives (96000 + 960) * 4 = 387840 bytes.
    const auto samples = static_cast<std::int64_t> (decoded.getNumSamples ()) * decoded.getNumChannels () +
                         static_cast<std::int64_t> (tail.getNumSamples ()) * tail.getNumChannels ();
    return samples * static_cast<std::int64_t> (sizeof (float));
}

PlaybackMixer::SharedDecodeCounter& PlaybackMixer::sharedDecodeCounter () noexcept
{
    // One counter serves the whole process. It is created on first use, and each mixer keeps its
    // address from construction.
    static SharedDecodeCounter counter;
    return counter;
}

PlaybackMixer::PlaybackMixer (ChunkStore* storeToPlay, const CaptureStatus* transportStatus)
    : juce::Thread ("Kestrove Playback"), store (storeToPlay), transport (transportStatus),
      sharedCounter (&sharedDecodeCounter ()), playPositionBeats (std::numeric_limits<double>::quiet_NaN ())
{
}

PlaybackMixer::~PlaybackMixer ()
{
    // A mixer is never destroyed while its thread may still touch the windows and the cache.
    stopWorkerThread (*this, "PlaybackMixer");

    clearDecodedCache ();
    islandKeys.clear ();

    destroyWindow (published.exchange (nullptr));
    for (auto& entry : retired)
        destroyWindow (entry.window);
    retired.clear ();
    retiredCount = 0;

    loopPrefix.reset ();
    loopPrefixKey = {};
    {
        const Lock lock (editsMutex);
        clipEdits.reset ();
    }
    lastBakedEdits.reset ();
    pinnedEdits.reset ();
    lastBakedSet.reset ();
    frozenSet.reset ();
    pinnedSet.reset ();
    scratch.release ();
    codec.reset ();
    losslessCodec.reset ();
}

std::unique_ptr<PlaybackMixer> makePlaybackMixer (ChunkStore* store, const CaptureStatus* transport)
{
    return std::make_unique<PlaybackMixer> (store, transport);
}

bool PlaybackMixer::prepare (std::uint32_t peer, std::uint16_t streamId, std::uint8_t streamType, double hostSampleRate)
{
    // Compare with the old target before it is overwritten below. Preparing the same stream again,
    // for example at another sample rate, keeps the frozen chunks and requests a rebake of them;
    // another stream drops them.
    const bool frozenSetSurvives = frozen && frozenSet != nullptr && peer == targetPeer && streamId == targetStreamId &&
                                   streamType == targetStreamType;

    targetPeer = peer;
    targetStreamId = streamId;
    targetStreamType = streamType;
    lastBakedStoreGeneration = -1;
    lastBakedBpmRun = 0.0;
    rampGain = 1.0f;
    rampTouched = false;
    rampTouchedLastBlock = false;
    // Zero, negative and NaN rates fall back to 48000, since NaN > 0.0 is false.
    sampleRate = hostSampleRate > 0.0 ? hostSampleRate : 48000.0;

    playPositionBeats = std::numeric_limits<double>::quiet_NaN ();
    lastBlockSize = 0;
    maxResampleMs = 0.0;
    windowMiss = false;
    lastBakedSet.reset ();
    if (!frozenSetSurvives)
        frozenSet.reset ();
    rebakeRequested = frozenSetSurvives;
    pinnedSet.reset ();
    pinned = false;
    pinnedSetTaken = false;
    publishedWindowStart = 0;
    publishedWindowEnd = 0;
    publishedFirstChunkStart = 0;
    publishedLastChunkEnd = 0;

    clearDecodedCache ();
    islandKeys.clear ();
    islandCount = 0;

    // Drop the old codecs first, so that an unknown stream type leaves codec null and prepare
    // returns false.
    codec.reset ();
    losslessCodec.reset ();

    switch (streamType)
    {
        case streamTypeByte (StreamType::audio):
            codec = std::make_unique<AudioChunkPayload> ();
            losslessCodec = std::make_unique<FlacAudioChunkPayload> ();
            break;
        case streamTypeByte (StreamType::midi):
            codec = std::make_unique<MidiChunkPayload> ();
            break;
        case streamTypeByte (StreamType::file):
            codec = std::make_unique<FileChunkPayload> ();
            break;
        default:
            break;
    }

    if (codec == nullptr || !codec->codecReady ())
        return false;

    // MIDI and file streams have no lossless codec, and its absence counts as ready.
    return losslessCodec == nullptr || losslessCodec->codecReady ();
}

void PlaybackMixer::setFrozen (bool on)
{
    const Lock lock (bakeMutex);

    // Freezing twice must not capture again, or the second call could replace the frozen chunks
    // with a newer bake.
    if (on == frozen)
        return;

    // The set, tempo and crossfade are stored together under bakeMutex, so renderSnapshot cannot
    // pair one freeze's chunks with another's tempo. The chunk list is shared, not copied.
    frozenSet = on ? lastBakedSet : nullptr;
    frozenBpm = lastBakedBpm;
    frozenCrossfadeMs = lastBakedCrossfadeMs;
    frozen = on;

    // Freezing before anything was baked leaves no chunks to play.
    if (on && frozenSet == nullptr)
        windowEmpty = true;

    ++settingsGeneration;
}

void PlaybackMixer::setClipEdits (std::shared_ptr<const ClipEdits> edits)
{
    {
        const Lock lock (editsMutex);
        clipEdits.swap (edits);
    }
    // The old edits are released here, outside the lock.
    edits.reset ();
    // Raised after the swap, so a reader that sees the new number and then fetches the edits gets
    // these or later ones.
    ++editsGeneration;
}

std::shared_ptr<const ClipEdits> PlaybackMixer::getClipEdits () const
{
    const Lock lock (editsMutex);
    return clipEdits;
}

PlaybackMixer::RenderSnapshot PlaybackMixer::mixSettings () const
{
    // The settings are read one after another, so a change made meanwhile on another thread may
    // show in some fields and not in others.
    RenderSnapshot snapshot;
    snapshot.gain = gain;
    snapshot.muted = muted;
    snapshot.soloed = soloed;
    snapshot.soloSilenced = soloSilenced;
    snapshot.offsetBeats = offsetBeats;
    snapshot.edits = getClipEdits ();
    snapshot.crossfadeMs = crossfadeMs;
    return snapshot;
}

PlaybackMixer::RenderSnapshot PlaybackMixer::renderSnapshot ()
{
    if (!frozen)
        return mixSettings ();

    const Lock lock (bakeMutex);
    auto snapshot = mixSettings ();
    snapshot.frozen = true;
    snapshot.chunks = frozenSet;
    snapshot.bpm = frozenBpm;
    snapshot.frozenCrossfadeMs = frozenCrossfadeMs;
    return snapshot;
}

std::shared_ptr<const std::vector<Chunk>> PlaybackMixer::pinChunkSet (double bpm)
{
    const Lock lock (bakeMutex);

    if (frozen)
    {
        // A frozen mixer pins the tempo and crossfade of its freeze, so the bpm argument is
        // ignored here.
        pinnedSet = frozenSet;
        pinnedBpm = frozenBpm;
        pinnedCrossfadeMs = frozenCrossfadeMs;
    }
    else
    {
        auto chunks = std::make_shared<std::vector<Chunk>> ();
        if (store != nullptr)
            store->chunksOfStream (targetPeer, targetStreamId, targetStreamType, *chunks);
        pinnedSet = std::move (chunks);
        // The finite check comes first because clamp cannot repair NaN. So 500 becomes 300 and 10
        // becomes 20, but NaN and infinity become 120.
        pinnedBpm = std::isfinite (bpm) ? std::clamp (bpm, 20.0, 300.0) : 120.0;
        pinnedCrossfadeMs = crossfadeMs;
    }

    // Edits are the current ones even when the chunks are frozen. This call does not set pinned;
    // installPinnedSet does.
    pinnedEdits = getClipEdits ();
    pinnedSetTaken = true;
    return pinnedSet;
}

void PlaybackMixer::installPinnedSet (std::shared_ptr<const std::vector<Chunk>> chunks,
                                      std::shared_ptr<const ClipEdits> edits, double bpm, float crossfade)
{
    const Lock lock (bakeMutex);
    pinnedSet = std::move (chunks);
    pinnedEdits = std::move (edits);
    pinnedBpm = std::isfinite (bpm) ? std::clamp (bpm, 20.0, 300.0) : 120.0;
    pinnedCrossfadeMs = crossfade;
    pinnedSetTaken = true;
    pinned = true;
}

std::unique_lock<std::mutex> PlaybackMixer::lockForExternalBake ()
{
    // Trying first lets bakeContention count the calls that found the lock taken. The caller
    // receives the lock held and releases it by destroying the returned object.
    std::unique_lock<std::mutex> lock (bakeMutex, std::try_to_lock);

    if (! lock.owns_lock ())
    {
        ++bakeContention;
        lock.lock ();
    }

    return lock;
}

bool PlaybackMixer::canReuseBakedWindow (const SessionAudio& window) const
{
    // The window fits only if this mixer would add nothing of its own: an offset of 0.5 beats, a
    // mute or a non-default gain each rule it out. Solo acts through soloSilenced, so soloed is
    // not checked. The generation test catches edits that were set after the window was made.
    return window.noEdits && !window.loop.valid && !window.pinned && active && gain.load () == defaultGain && !muted &&
           !soloSilenced && !frozen && offsetBeats.load () == 0.0 && window.hostSampleRate == sampleRate &&
           window.crossfadeMs == crossfadeMs.load () && window.editsGeneration == editsGeneration.load ();
}

PlaybackMixer::BakeStatistics PlaybackMixer::getBakeStatistics () const
{
    BakeStatistics stats;
    stats.windowBytes = windowBytes;
    stats.resamplerBytes = resamplerBytes;
    stats.lastResampleMs = lastResampleMs;
    stats.maxResampleMs = maxResampleMs;
    stats.onDemandDecodeBytes = onDemandDecodeBytes;
    stats.deferredChunkCount = deferredChunkCount;
    stats.scratchPeakBytes = scratch.peakBytes;
    stats.cachedChunks = decodedCache.size ();
    stats.cacheUseCounter = cacheUseCounter;
    stats.seamIterations = seamIterations;
    return stats;
}

std::vector<Chunk::Key> PlaybackMixer::cachedKeys () const
{
    std::vector<Chunk::Key> keys;
    keys.reserve (decodedCache.size ());
    for (const auto& entry : decodedCache)
        keys.push_back (entry.first);
    return keys;
}

bool PlaybackMixer::decodeChunkTo48 (const Chunk& chunk, const DecoderHistory& history, const Chunk* next,
                                     juce::AudioBuffer<float>& out, juce::AudioBuffer<float>& tail,
                                     ChunkDecodeCounts* counts)
{
    // The codecs are lent as raw pointers and stay owned by the mixer. The engine:: prefix on the
    // call below selects the free function; without it the name would resolve to this method.
    PlaybackCodecs codecs;
    codecs.stream = codec.get ();
    codecs.lossless = losslessCodec.get ();

    bool decoded = false;
    if (codecs.stream == nullptr)
    {
        // Without a codec the caller still gets valid buffers: one silent stereo frame, an empty
        // tail and zeroed counts, with false as the result.
        out.setSize (2, 1);
        out.clear ();
        tail.setSize (2, 0);
        if (counts != nullptr)
            *counts = {};
    }
    else
        decoded = engine::decodeChunkTo48 (codecs, scratch, chunk, history, next, out, tail, counts);

    // A missing codec counts as a decode error too. Relaxed order is enough because these are
    // plain tallies that publish no other data.
    if (transport != nullptr)
        (decoded ? transport->chunksDecoded : transport->decodeErrors).fetch_add (1, std::memory_order_relaxed);
    return decoded;
}

} // namespace kestrove::rewrite::engine
