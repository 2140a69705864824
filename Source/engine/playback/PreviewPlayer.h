#pragma once

#include "engine/chunks/Chunk.h"
#include "engine/chunks/ChunkPayloadSet.h"
#include "engine/chunks/ChunkStore.h"
#include "engine/chunks/FlacAudioChunkPayload.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace kestrove::rewrite::engine
{

/** Plays one take (a chunk or a run of chunks of one lane) to the user through the plug-in's output: the cell
    inspector's and the clip toolbar's preview.

    The message thread decodes the take into a buffer at the host rate and publishes it; the audio thread only
    adds the published buffer to its output. Publication is a pointer exchange: the audio thread never
    allocates, locks or frees here. A replaced buffer is freed on the message thread once the audio thread has
    been seen outside its render step after the exchange (a sequence word it makes odd while inside), so a
    buffer is never freed under a block that still reads it. The take is a copy of the stored chunks: a chunk
    evicted or replaced while it plays changes nothing that is heard. */
class PreviewPlayer
{
public:
    /** Results of start; 1..4 are also the inspector's issue codes. */
    enum Result
    {
        started = 0,
        notCached = 1,
        deleted = 2,
        noAudio = 3,
        failed = 4
    };

    static constexpr int stopFadeSamples = 256;
    static constexpr double maxSeconds = 60.0;
    static constexpr double edgeFadeSeconds = 0.005;
    /** Parts the callback's stretch of the take is loaded in. */
    static constexpr int kFetchParts = 4;

    PreviewPlayer();
    ~PreviewPlayer();

    PreviewPlayer (const PreviewPlayer&) = delete;
    PreviewPlayer& operator= (const PreviewPlayer&) = delete;

    //==========================================================================================================
    // Audio thread.

    /** Opens the callback's hold on the playing take and starts loading the first of kFetchParts parts of the
        stretch of numFrames that render will add. The callback calls fetchNextPart between its other steps, so
        that the take arrives while they run, and ends with render, which closes the hold. */
    void beginBlock (int numFrames) noexcept;
    /** Starts loading the next part of the stretch beginBlock named; nothing once every part has been asked for
        or outside beginBlock ... render. */
    void fetchNextPart() noexcept;

    /** Adds the playing take to the first numFrames frames of `out` (output channel c takes the take's channel
        min(c, 1)); ends the preview at the end of the take or of a stop fade. Without beginBlock before it, it
        holds the take for itself. */
    void render (juce::AudioBuffer<float>& out, int numFrames) noexcept;

    //==========================================================================================================
    // Host preparation (the audio callback is not running).

    /** Ends any preview, forgets its keys and takes the host rate for the next take. */
    void prepare (double sampleRate);
    /** Ends any preview. */
    void release() noexcept;

    //==========================================================================================================
    // Message thread.

    /** Decodes the keys' chunks of `store` (null: none) that hold audio, at most 60 s, and plays them at once in
        place of any preview. Remembers slot and the played keys on success, slot 0 and no keys otherwise. */
    Result start (ChunkStore* store, int slot, const std::vector<Chunk::Key>& keys);

    /** Starts the 256-sample stop fade of a playing preview; a fade under way is left alone. */
    void requestStop() noexcept;

    bool isPlaying() const noexcept { return playingId.load() != 0; }
    /** Playing, the slot is the one that plays and one of the keys plays. */
    bool isPlayingAnyOf (int slot, const std::vector<Chunk::Key>& keys) const;
    int getSlot() const;
    std::set<Chunk::Key> getKeys() const;
    /** The playing take's next frame and its frame count (0 and 0 without a take). */
    std::int64_t getPosition() const noexcept;
    int getFrameCount() const noexcept;
    /** Samples left of the stop fade; -1 while none is requested. */
    int getStopRemaining() const noexcept;

    /** Frees the replaced takes the audio thread has let go of; start does this too. */
    void reclaim();
    /** Replaced takes still held for the audio thread. */
    int retiredCount() const noexcept { return (int) retired.size(); }

    /** Whether chunks of that stream type can be previewed (audio: its codec exists and decodes to audio). */
    static bool typePreviews (std::uint8_t streamType);

private:
    struct Take
    {
        juce::AudioBuffer<float> audio;
        int frames = 0;
        std::uint64_t id = 0;
        std::atomic<std::int64_t> position { 0 };
        std::atomic<int> stopRemaining { -1 };
    };

    struct Retired
    {
        std::unique_ptr<Take> take;
        std::uint32_t audioSeqAtSwap = 0;
    };

    int decodeInto (const std::vector<Chunk>& chunks, juce::AudioBuffer<float>& buffer, int capacity, double rate);
    void publish (std::unique_ptr<Take> take);
    static void applyEdgeFades (juce::AudioBuffer<float>& audio, int frames, double rate);

    // Read by the audio thread.
    std::atomic<Take*> current { nullptr };
    std::atomic<std::uint64_t> playingId { 0 };
    std::atomic<std::uint32_t> audioSeq { 0 };

    // Audio thread only: the hold beginBlock opened and the stretch it is loading.
    bool inBlock = false;
    const float* fetchFrom[2] = { nullptr, nullptr };
    int fetchFrames = 0;
    int fetchFramesPerPart = 0;
    int fetchPartsAsked = kFetchParts;

    // Message thread: the published take and those replaced but maybe still read.
    std::unique_ptr<Take> owned;
    std::vector<Retired> retired;
    std::uint64_t nextId = 1;

    // The decoders and the host rate; the build mutex keeps preparation and a build apart.
    std::mutex buildMutex;
    ChunkPayloadSet payloads;
    FlacAudioChunkPayload flacPayload;
    std::atomic<double> sampleRate { 0.0 };

    mutable std::mutex keysMutex;
    int slot = 0;
    std::set<Chunk::Key> keys;
};

} // namespace kestrove::rewrite::engine
