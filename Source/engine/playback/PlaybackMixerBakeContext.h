#pragma once

// Internal to the playback mixer: the state of one window bake, shared by the bake, the loop seam and the
// publication sources. Not part of the mixer's interface.

#include "engine/playback/PlaybackMixer.h"

#include <memory>
#include <vector>

namespace kestrove::rewrite::engine
{

/** What a bake works from: the material, the settings and the generations it read when it started. */
struct PlaybackMixer::BakeInputs
{
    std::shared_ptr<const std::vector<Chunk>> set;
    std::shared_ptr<const ClipEdits> edits;
    double bpm = 120.0;
    float crossfadeMs = defaultCrossfadeMs;
    HostTransportSnapshot transport;
    std::uint64_t editsGeneration = 0;
    std::int64_t storeGeneration = 0;
};

/** Frees a window through its mixer (so the live-window count stays right). */
struct WindowDeleter
{
    PlaybackMixer* mixer = nullptr;

    void operator() (PlaybackMixer::SessionAudio* window) const
    {
        if (mixer != nullptr)
            mixer->destroyWindow (window);
    }
};

using OwnedWindow = std::unique_ptr<PlaybackMixer::SessionAudio, WindowDeleter>;

struct PlaybackMixer::BakeContext
{
    /** Per entry of the chunk list: 48 kHz span, need, decode lengths and the crossfade layout. */
    struct EntryState
    {
        std::int64_t s48 = 0;
        std::int64_t e48 = 0;
        bool needed = false;
        /** Decoded and tail lengths; known for needed entries once their sources were gathered. */
        std::int32_t decodedLength = 0;
        std::int32_t tailLength = 0;
        // Crossfade layout (48 kHz samples).
        std::int32_t usable = 0;
        std::int32_t shortfall = 0;
        std::int32_t fadeIn = 0;
        std::int32_t carryFade = 0;
        std::int32_t fadeOut = 0;
        /** Index into held, or -1 when the cache supplies the audio or the entry is deferred. */
        int held = -1;
        bool deferred = false;
    };

    struct HeldDecode
    {
        juce::AudioBuffer<float> decoded { 2, 0 };
        juce::AudioBuffer<float> tail { 2, 0 };
    };

    /** A stretch of stereo audio with the absolute 48 kHz position of its first sample. */
    struct PositionedAudio
    {
        juce::AudioBuffer<float> audio { 2, 0 };
        std::int64_t first = 0;

        std::int64_t length () const noexcept { return audio.getNumSamples (); }
        bool holds (std::int64_t from, std::int64_t to) const noexcept
        {
            return from >= first && to <= first + length () && from <= to;
        }
    };

    explicit BakeContext (PlaybackMixer& mixer) : window (nullptr, WindowDeleter { &mixer }) {}

    /** The chunk whose first frame continues entry i's decode: its contiguous successor, or, for the chunk that
        ends the host loop, the chunk that starts it (what the encoder took in right after it); null for none. */
    const Chunk* decodeSuccessor (std::size_t i) const noexcept
    {
        if (i + 1 < list.size () && list[i].chunk.key.tickEnd == list[i + 1].chunk.key.tickStart)
            return &list[i + 1].chunk;
        if (wrapFrom >= 0 && static_cast<std::size_t> (wrapFrom) == i)
            return &list[static_cast<std::size_t> (wrapTo)].chunk;
        return nullptr;
    }

    BakeInputs inputs;
    WindowBake* request = nullptr;
    std::vector<PlacedChunk> list;
    std::vector<EntryState> entries;

    // Rates.
    double bpm = 120.0;
    double spb48 = 0.0;
    double spt48 = 0.0;
    double rate = 48000.0;
    double spbHost = 0.0;
    double ratio = 1.0;
    bool resampling = false;

    // Content bounds and window geometry.
    std::int64_t firstChunkStart48 = 0;
    std::int64_t lastChunkEnd48 = 0;
    std::int64_t hostFirst = 0;
    std::int64_t hostEnd = 0;
    std::int64_t twelve = 0;
    std::int64_t three = 0;
    std::int64_t anchor = 0;
    LoopSpan loop48;
    LoopSpan loopHost;
    /** The entries at the host loop's end (without a contiguous successor) and at its start, when the end's
        decode continues into the start; -1 otherwise. Set whenever the host loops, also for a window baked
        without the loop, so that every window decodes the loop's last chunk alike. */
    std::ptrdiff_t wrapFrom = -1;
    std::ptrdiff_t wrapTo = -1;
    std::int64_t loopXfHost = 0;
    std::int64_t S = 0;
    std::int64_t N = 0;
    bool loopWindow = false;
    std::int64_t S48 = 0;
    std::int64_t N48 = 0;
    std::int64_t M = 0;
    /** Chunk crossfade in 48 kHz samples. */
    std::int64_t xf = 0;

    OwnedWindow window;

    // Sources of this bake beyond the cache.
    std::vector<HeldDecode> held;
    HeldDecode deferredPair;
    std::ptrdiff_t deferredPairEntry = -1;

    // Loop seam.
    /** Coverage of the seam regions at both loop ends, for the loop prefix. */
    bool seamCoverage = false;
};

} // namespace kestrove::rewrite::engine
