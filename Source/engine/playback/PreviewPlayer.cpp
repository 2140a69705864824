#include "engine/playback/PreviewPlayer.h"

#include "engine/chunks/AudioChunkPayload.h"
#include "engine/chunks/FileChunkPayload.h"
#include "engine/chunks/MidiChunkPayload.h"
#include "engine/playback/LaneQueries.h"

#include <algorithm>
#include <array>
#include <cmath>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kestrove::rewrite::engine
{

namespace
{
constexpr double decodeRate = 48000.0;
constexpr std::size_t minimumPayloadBytes = 2;
} // namespace

PreviewPlayer::PreviewPlayer() = default;

// The audio callback has stopped calling render by now: the takes go with the player.
PreviewPlayer::~PreviewPlayer() = default;

bool PreviewPlayer::typePreviews (std::uint8_t streamType)
{
    // Asked once per process: which codecs decode to audio.
    static const std::array<bool, 3> table = []
    {
        return std::array<bool, 3> { AudioChunkPayload().decodesToAudio(), MidiChunkPayload().decodesToAudio(),
                                     FileChunkPayload().decodesToAudio() };
    }();
    return streamType < table.size() && table[streamType];
}

//==============================================================================================================

namespace
{
// The take is far larger than the caches, so each callback's stretch of it would come from memory while the audio
// thread waits. The stretch is asked for in parts spread over the callback, each small enough for the core's queue
// of outstanding misses, so that it arrives while the rest of the callback runs. Asked for all at once, the misses
// filled that queue and the callback waited for them to drain. They are asked for into the nearest cache: render
// reads them at once, and a stretch fetched only as far as the outer caches still cost the mix a measurable wait.
constexpr int kFloatsPerCacheLine = 16;

// The one add of the preview in each callback. Where the machine has 256-bit vectors it takes eight samples a step
// where JUCE's vector add takes four, which cuts the preview's cost in the callback by about a quarter. The loader
// picks the version once, when the module loads.
#if defined(__x86_64__)
__attribute__ ((target ("avx2"))) void addTakeTo (float* dst, const float* src, int n) noexcept
{
    int i = 0;
    for (; i + 8 <= n; i += 8)
        _mm256_storeu_ps (dst + i, _mm256_add_ps (_mm256_loadu_ps (dst + i), _mm256_loadu_ps (src + i)));
    for (; i < n; ++i)
        dst[i] += src[i];
}

__attribute__ ((target ("default")))
#endif
void addTakeTo (float* dst, const float* src, int n) noexcept
{
    juce::FloatVectorOperations::add (dst, src, n);
}
} // namespace

void PreviewPlayer::beginBlock (int numFrames) noexcept
{
    // Odd from here to the end of render: the message thread frees no take it replaced while the callback may
    // still read it.
    audioSeq.fetch_add (1);
    inBlock = true;
    fetchPartsAsked = kFetchParts;
    const auto id = playingId.load();
    auto* take = id != 0 ? current.load() : nullptr;
    if (take == nullptr || take->id != id)
        return;
    const auto pos = take->position.load (std::memory_order_relaxed);
    const int frames = (int) std::min<std::int64_t> (numFrames, take->frames - pos);
    if (frames <= 0)
        return;
    for (int c = 0; c < 2; ++c)
        fetchFrom[c] = take->audio.getReadPointer (c, (int) pos);
    fetchFrames = frames;
    // Parts of whole cache lines, so that no line is asked for twice.
    const int lines = (frames + kFloatsPerCacheLine - 1) / kFloatsPerCacheLine;
    fetchFramesPerPart = (lines + kFetchParts - 1) / kFetchParts * kFloatsPerCacheLine;
    fetchPartsAsked = 0;
    fetchNextPart();
}

void PreviewPlayer::fetchNextPart() noexcept
{
    if (! inBlock || fetchPartsAsked >= kFetchParts)
        return;
    const int from = fetchPartsAsked * fetchFramesPerPart;
    const int to = std::min (fetchFrames, from + fetchFramesPerPart);
    ++fetchPartsAsked;
    for (int c = 0; c < 2; ++c)
        for (int i = from; i < to; i += kFloatsPerCacheLine)
            __builtin_prefetch (fetchFrom[c] + i, 0, 3);
}

void PreviewPlayer::render (juce::AudioBuffer<float>& out, int numFrames) noexcept
{
    // Odd while inside (from beginBlock on, when the callback began with it): the message thread frees no take it
    // replaced while a render may still read it.
    if (! inBlock)
        audioSeq.fetch_add (1);
    inBlock = false;
    const auto id = playingId.load();
    auto* take = id != 0 ? current.load() : nullptr;

    if (take != nullptr && take->id == id && numFrames > 0 && out.getNumChannels() > 0)
    {
        const auto pos = take->position.load (std::memory_order_relaxed);
        const int n = (int) std::min<std::int64_t> (numFrames, take->frames - pos);
        if (n <= 0)
        {
            auto expected = id;
            playingId.compare_exchange_strong (expected, 0);
        }
        else
        {
            // A buffer flagged clear may hold anything: make it the silence it stands for before adding.
            if (out.hasBeenCleared())
                for (int c = 0; c < out.getNumChannels(); ++c)
                    juce::FloatVectorOperations::clear (out.getWritePointer (c), numFrames);

            const int fade = take->stopRemaining.load();
            bool ended = false;
            if (fade < 0)
            {
                for (int c = 0; c < out.getNumChannels(); ++c)
                    addTakeTo (out.getWritePointer (c), take->audio.getReadPointer (std::min (c, 1), (int) pos), n);
            }
            else
            {
                const int m = std::min (fade, n);
                const float g0 = (float) fade / (float) stopFadeSamples;
                const float g1 = (float) (fade - m) / (float) stopFadeSamples;
                for (int c = 0; c < out.getNumChannels() && m > 0; ++c)
                    out.addFromWithRamp (c, 0, take->audio.getReadPointer (std::min (c, 1), (int) pos), m, g0, g1);
                // Only this thread writes a fade once it runs; a request never lands on a running fade.
                take->stopRemaining.store (fade - m);
                ended = fade - m <= 0;
            }

            take->position.store (pos + n, std::memory_order_relaxed);
            if (ended || pos + n >= take->frames)
            {
                auto expected = id;
                playingId.compare_exchange_strong (expected, 0);
            }
        }
    }
    audioSeq.fetch_add (1);
}

//==============================================================================================================

void PreviewPlayer::prepare (double newSampleRate)
{
    const std::lock_guard<std::mutex> lock (buildMutex);
    playingId.store (0);
    sampleRate.store (newSampleRate);
    // The first preview does not wait for its codec.
    payloads.forType (streamTypeByte (StreamType::audio));
    const std::lock_guard<std::mutex> keysLock (keysMutex);
    keys.clear();
    slot = 0;
}

void PreviewPlayer::release() noexcept
{
    playingId.store (0);
}

//==============================================================================================================

PreviewPlayer::Result PreviewPlayer::start (ChunkStore* store, int keySlot, const std::vector<Chunk::Key>& wanted)
{
    reclaim();
    if (store == nullptr || wanted.empty())
        return notCached;

    bool anyFound = false;
    bool anyPayload = false;
    std::vector<Chunk> playable;
    for (const auto& key : wanted)
    {
        Chunk chunk;
        if (! store->get (key, chunk))
            continue;
        anyFound = true;
        if (chunk.silenceMarker || chunk.payload.getSize() == 0)
            continue;
        anyPayload = true;
        if (typePreviews (chunk.key.streamType))
            playable.push_back (std::move (chunk));
    }
    if (! anyFound)
        return notCached;
    if (! anyPayload)
        return deleted;
    if (playable.empty())
        return noAudio;

    std::sort (playable.begin(), playable.end(), [] (const Chunk& a, const Chunk& b) { return a.key < b.key; });

    Result result = failed;
    {
        const std::lock_guard<std::mutex> lock (buildMutex);
        if (payloads.forType (streamTypeByte (StreamType::audio)) != nullptr)
        {
            const double rate = sampleRate.load();
            const int capacity = rate > 0.0 ? (int) (maxSeconds * rate) : 0;
            auto take = std::make_unique<Take>();
            const int frames = decodeInto (playable, take->audio, capacity, rate);
            if (frames < 1)
            {
                // A take that gave nothing ends what was playing too.
                playingId.store (0);
            }
            else
            {
                take->audio.setSize (2, frames, true, false, false);
                take->frames = frames;
                applyEdgeFades (take->audio, frames, rate);
                publish (std::move (take));
                result = started;
            }
        }
    }

    const std::lock_guard<std::mutex> lock (keysMutex);
    keys.clear();
    slot = 0;
    if (result == started)
    {
        slot = keySlot;
        for (const auto& chunk : playable)
            keys.insert (chunk.key);
    }
    return result;
}

int PreviewPlayer::decodeInto (const std::vector<Chunk>& chunks, juce::AudioBuffer<float>& buffer, int capacity,
                               double rate)
{
    if (capacity < 1)
        return 0;
    ResamplingDecodeSink sink (decodeRate / rate, buffer, capacity);
    // The take starts at its first captured sample: what the codec's look-ahead puts before it is skipped.
    int skip = -1;
    const ChunkPayload::DecodeSink feed = [&sink, &skip] (const juce::AudioBuffer<float>& block, int samples)
    {
        if (skip <= 0 || samples <= 0)
            return sink (block, samples);
        const int dropped = std::min (skip, samples);
        skip -= dropped;
        if (dropped == samples)
            return true;
        // A view of the block past the skipped samples, only read.
        const juce::AudioBuffer<float> rest (const_cast<float* const*> (block.getArrayOfReadPointers()),
                                             block.getNumChannels(), dropped, samples - dropped);
        return sink (rest, samples - dropped);
    };

    std::set<ChunkPayload*> reset;
    for (const auto& chunk : chunks)
    {
        if (sink.written() >= capacity)
            break;
        if (chunk.silenceMarker || chunk.payload.getSize() < minimumPayloadBytes)
            continue;
        const bool lossless = chunk.lossless && chunk.key.streamType == streamTypeByte (StreamType::audio);
        ChunkPayload* codec = lossless ? &flacPayload : payloads.forType (chunk.key.streamType);
        if (codec == nullptr || ! codec->codecReady() || ! codec->decodesToAudio())
            continue;
        if (skip < 0)
            skip = codec->decoderDelay();
        // The chunks decode back to back, as one stream.
        if (reset.insert (codec).second)
            codec->resetDecoder();
        codec->decodeAll (chunk, feed);
    }
    sink.finish();
    return sink.written();
}

void PreviewPlayer::applyEdgeFades (juce::AudioBuffer<float>& audio, int frames, double rate)
{
    const int f = (int) std::min<long> (std::lround (edgeFadeSeconds * rate), (long) frames / 2);
    if (f <= 0)
        return;
    for (int c = 0; c < audio.getNumChannels(); ++c)
    {
        auto* x = audio.getWritePointer (c);
        for (int i = 0; i < f; ++i)
        {
            x[i] *= (float) i / (float) f;
            x[frames - f + i] *= 1.0f - (float) i / (float) f;
        }
    }
}

void PreviewPlayer::publish (std::unique_ptr<Take> take)
{
    take->id = nextId++;
    const auto id = take->id;
    [[maybe_unused]] auto* replaced = current.exchange (take.get());
    const auto seq = audioSeq.load();
    if (owned != nullptr)
    {
        jassert (replaced == owned.get());
        retired.push_back ({ std::move (owned), seq });
    }
    owned = std::move (take);
    playingId.store (id);
    reclaim();
}

void PreviewPlayer::reclaim()
{
    const auto seq = audioSeq.load();
    // Even at the exchange: no render was inside, later ones read the new take. Odd: the render inside then has
    // finished once the word moved on.
    retired.erase (std::remove_if (retired.begin(), retired.end(),
                                   [seq] (const Retired& r)
                                   { return (r.audioSeqAtSwap & 1u) == 0 || r.audioSeqAtSwap != seq; }),
                   retired.end());
}

void PreviewPlayer::requestStop() noexcept
{
    if (! isPlaying() || owned == nullptr)
        return;
    int expected = -1;
    owned->stopRemaining.compare_exchange_strong (expected, stopFadeSamples);
}

bool PreviewPlayer::isPlayingAnyOf (int keySlot, const std::vector<Chunk::Key>& candidates) const
{
    if (! isPlaying())
        return false;
    const std::lock_guard<std::mutex> lock (keysMutex);
    if (slot != keySlot)
        return false;
    return std::any_of (candidates.begin(), candidates.end(),
                        [this] (const Chunk::Key& k) { return keys.count (k) != 0; });
}

int PreviewPlayer::getSlot() const
{
    const std::lock_guard<std::mutex> lock (keysMutex);
    return slot;
}

std::set<Chunk::Key> PreviewPlayer::getKeys() const
{
    const std::lock_guard<std::mutex> lock (keysMutex);
    return keys;
}

std::int64_t PreviewPlayer::getPosition() const noexcept
{
    return owned != nullptr ? owned->position.load() : 0;
}

int PreviewPlayer::getFrameCount() const noexcept
{
    return owned != nullptr ? owned->frames : 0;
}

int PreviewPlayer::getStopRemaining() const noexcept
{
    return owned != nullptr ? owned->stopRemaining.load() : -1;
}

} // namespace kestrove::rewrite::engine
