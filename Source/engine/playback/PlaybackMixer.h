#pragma once

#include "engine/chunks/Chunk.h"
#include "engine/chunks/ChunkPayload.h"
#include "engine/chunks/ChunkStore.h"
#include "engine/chunks/ClipEdits.h"
#include "engine/playback/ChunkDecoding.h"
#include "engine/timeline/CaptureStatus.h"
#include "engine/timeline/HostTransportSnapshot.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_core/juce_core.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace kestrove::rewrite::engine
{

/** Plays one stream (peer, streamId, streamType) of one chunk store into the host's audio.

    The mixer's thread ("Kestrove Playback") keeps a baked window ready: up to 12 seconds of the stream,
    decoded at 48 kHz, placed on the beat grid at the host tempo, joined with short crossfades, made seamless
    at a host loop and converted to the host rate. The audio callback never decodes: renderBlock only copies
    samples out of the published window. The thread checks every 100 ms whether to re-bake, and at once when
    a chunk of its stream lands in the store within the 12 seconds its window reaches (or while it has no
    window), so a live chunk becomes playable without waiting out the period.

    Windows reach the audio thread by epoch: the thread swaps an atomic pointer, raises publishEpoch and retires
    the old window tagged with the new epoch; renderBlock stores the epoch it has seen before it loads the
    pointer, and a retired window is freed only once that acknowledgement has reached its tag. At most four
    windows wait for an acknowledgement; beyond that publications are dropped until the audio thread catches
    up, so a host that stops calling the render cannot make memory grow.

    Owners hold mixers by pointer (the peer slot table publishes raw pointers to the audio thread), set the mix
    settings directly (they are atomics), call prepare, then start the thread. */
class PlaybackMixer : public juce::Thread, private ChunkStore::Listener
{
public:
    /** A host loop in samples of one rate. */
    struct LoopSpan
    {
        bool valid = false;
        std::int64_t loopStart = 0;
        std::int64_t loopEnd = 0;
        double loopStartExact = 0.0;
        double loopEndExact = 0.0;
    };

    /** A baked window. Allocated by a bake, owned by the mixer once published, freed only through
        destroyWindow. Immutable once published. */
    struct SessionAudio
    {
        /** 2 channels at the window's rate (48 kHz while a bake places chunks). */
        juce::AudioBuffer<float> audio { 2, 0 };
        std::int64_t length = 0;
        /** Lane-timeline sample of audio's first sample: samples from beat 0 at the window's rate, before the
            lane offset. */
        std::int64_t start = 0;
        double samplesPerBeat = 0.0;
        std::int64_t firstChunkStart = 0;
        /** The latest chunk end, plus 1. */
        std::int64_t lastChunkEnd = 0;
        LoopSpan loop;
        /** Samples over which the loop seam crossfades: 0, for every chunk's decode starts at its tick and the
            wrap needs no crossfade (the grid line still reports it). */
        std::int32_t loopCrossfade = 0;
        bool loopSeamReady = false;
        /** The window holds the whole host loop. */
        bool loopWindow = false;
        bool pinned = false;
        /** A window starting at the loop start, for loops that do not fit in one window. */
        std::shared_ptr<SessionAudio> loopPrefix;
        /** Samples the render plays instead of the window's last ones before the loop end. */
        juce::AudioBuffer<float> loopTail { 2, 0 };
        std::int64_t loopTailStart = 0;
        std::uint64_t sequence = 0;
        std::uint64_t editsGeneration = 0;
        std::uint64_t windowId = 0;
        std::shared_ptr<const std::vector<Chunk>> chunkSet;
        double hostSampleRate = 0.0;
        double bpm = 0.0;
        float crossfadeMs = 5.0f;
        bool noEdits = true;
        /** Steady-clock microseconds, for latency read-outs: when the thread woke for the cycle that baked the
            window (0 for a bake outside the thread's cycles) and when the window was published. */
        std::int64_t wokenAtMicros = 0;
        std::int64_t publishedAtMicros = 0;
    };

    /** A request to bake one exact window; the result is handed back instead of being published. */
    struct WindowBake
    {
        std::shared_ptr<const std::vector<Chunk>> chunks;
        std::shared_ptr<const ClipEdits> edits;
        HostTransportSnapshot transport;
        double sampleRate = 48000.0;
        float crossfadeMs = 5.0f;
        std::int64_t windowStart = 0;
        std::int64_t windowLength = 0;
        bool noLoop = false;
        /** Set by the bake; the requester owns it from then on (free it with destroyWindow). */
        SessionAudio* result = nullptr;
    };

    /** What an offline render of this lane needs. */
    struct RenderSnapshot
    {
        float gain = 0.8f;
        bool muted = false;
        bool soloed = false;
        bool soloSilenced = false;
        double offsetBeats = 0.0;
        std::shared_ptr<const ClipEdits> edits;
        bool frozen = false;
        std::shared_ptr<const std::vector<Chunk>> chunks;
        double bpm = 120.0;
        float frozenCrossfadeMs = 5.0f;
        float crossfadeMs = 5.0f;
    };

    using DecoderHistory = engine::DecoderHistory;

    /** One entry of the decoded-chunk cache. */
    struct DecodedChunk
    {
        std::uint64_t contentHash = 0;
        std::uint64_t historyHashes[DecoderHistory::maxChunks] {};
        std::int32_t historyCount = 0;
        std::uint64_t nextHash = 0;
        std::uint64_t lastUse = 0;
        juce::AudioBuffer<float> decoded { 2, 0 };
        juce::AudioBuffer<float> tail { 2, 0 };

        std::int64_t bytes () const noexcept;
    };

    /** The decode memory shared by every mixer of the process. */
    struct SharedDecodeCounter
    {
        std::atomic<std::int64_t> bytesInUse { 0 };
        std::atomic<std::int64_t> limit { 1073741824 };
    };

    static constexpr std::int64_t defaultDecodeBudgetBytes = 536870912;
    static constexpr std::int64_t referenceLaneDecodeBudgetBytes = 67108864;
    static constexpr std::int64_t sharedDecodeLimitBytes = 1073741824;
    static constexpr float defaultGain = 0.8f;
    static constexpr float defaultCrossfadeMs = 5.0f;
    static constexpr int retiredWindowCap = 4;
    static constexpr int runIntervalMs = 100;
    static constexpr int loopSeamSamples48 = 312;
    static constexpr int maxChunkTickSpan = 61440;
    static constexpr int islandGapTicks = 7680;
    static constexpr int maxIslandKeys = 128;

    PlaybackMixer (ChunkStore* store, const CaptureStatus* transport);
    ~PlaybackMixer () override;

    PlaybackMixer (const PlaybackMixer&) = delete;
    PlaybackMixer& operator= (const PlaybackMixer&) = delete;

    //==========================================================================================================
    // Control (message thread, prepareToPlay, connectivity and export threads).

    /** Sets the target stream and the host rate (48000 when not above 0), resets the window state and the
        decode cache and creates the codecs. False when the stream type has no codec or one is not ready.
        Called while the thread is stopped. */
    bool prepare (std::uint32_t peer, std::uint16_t streamId, std::uint8_t streamType, double hostSampleRate);

    /** While frozen the lane keeps the chunk set, tempo and crossfade it had; clip edits still apply. */
    void setFrozen (bool on);
    bool isFrozen () const noexcept { return frozen.load (); }

    void setClipEdits (std::shared_ptr<const ClipEdits> edits);
    std::shared_ptr<const ClipEdits> getClipEdits () const;

    RenderSnapshot mixSettings () const;
    /** mixSettings, plus the frozen material when frozen. */
    RenderSnapshot renderSnapshot ();

    /** Takes the chunk set the next pinned bakes use (export) and returns it. */
    std::shared_ptr<const std::vector<Chunk>> pinChunkSet (double bpm);
    bool isPinChunkSetTaken () const noexcept { return pinnedSetTaken; }
    /** Export code sets this after pinning, with the bake mutex held. */
    void setPinned (bool on) noexcept { pinned = on; }
    /** Read with the bake mutex held. */
    bool isPinned () const noexcept { return pinned; }

    /** Installs a chunk set frozen elsewhere (an export's copied selection, or a lane snapshot's frozen set) as
        the set pinned bakes use, with its edits, tempo (clamped to 20..300) and crossfade, and pins the mixer.
        Takes the bake mutex. */
    void installPinnedSet (std::shared_ptr<const std::vector<Chunk>> chunks, std::shared_ptr<const ClipEdits> edits,
                           double bpm, float crossfade);

    /** The bake mutex for a bake driven from outside the mixer's thread: a try-lock first, and a busy mutex
        counts one contention before it is waited for. */
    std::unique_lock<std::mutex> lockForExternalBake ();

    /** Whether the window is a plain rendering of the stream under the current settings, so another consumer
        may use it unchanged. */
    bool canReuseBakedWindow (const SessionAudio& window) const;

    /** Serialises bakes; an export that bakes this mixer itself holds it around bakeWindow. */
    std::mutex& getBakeMutex () noexcept { return bakeMutex; }

    /** Asks the thread to bake on its next cycle whatever it finds. */
    void requestRebake () noexcept { rebakeRequested = true; }

    /** The period of the thread's re-bake check, runIntervalMs unless set (at least 1 ms). Tests lengthen it to
        show what wakes the thread before the period runs out. Set it before the thread starts. */
    void setRunInterval (int ms) noexcept { runInterval = std::max (1, ms); }

    //==========================================================================================================
    // Baking (the mixer's thread, or an export thread holding the bake mutex).

    /** Bakes a window at the tempo given (clamped by the caller) and publishes it, or with a request stores it
        there. False when abandoned (told to stop, retired cap, resampler not ready, a failed nested or prefix
        bake, a dropped publication): nothing was published and the caller tries again later. */
    bool bakeWindow (double bpm, WindowBake* request);

    /** Decodes one chunk with the mixer's codecs and scratch buffers (bake mutex held); false when the payload
        did not decode whole. */
    bool decodeChunkTo48 (const Chunk& chunk, const DecoderHistory& history, const Chunk* next,
                          juce::AudioBuffer<float>& out, juce::AudioBuffer<float>& tail,
                          ChunkDecodeCounts* counts = nullptr);

    /** One chunk a bake decoded into the decoded-chunk cache, as onChunkDecoded sees it. */
    struct DecodeReport
    {
        /** The chunk as stored: its own key, whatever clip edit moves it on the timeline. */
        const Chunk& stored;
        const DecoderHistory& history;
        /** The chunk whose first frame was decoded after it (its successor, or the loop's first across a host
            loop), or null; counts.continuation tells how much of that frame the audio holds. */
        const Chunk* next;
        /** The chunk's audio from its first captured sample on, as the cache keeps it. */
        const juce::AudioBuffer<float>& audio;
        ChunkDecodeCounts counts;
        bool whole;
    };

    /** Called on the baking thread, bake mutex held, for every chunk a bake decodes into the cache, so that an
        offline owner (an export) can use a decode it also needs instead of repeating it. Set only while no bake
        runs; never set on a mixer whose thread runs. */
    std::function<void (const DecodeReport&)> onChunkDecoded;

    /** Frees a window (also the deleter of loop prefixes). */
    void destroyWindow (SessionAudio* window);

    /** Empties the decoded-chunk cache and gives its bytes back to the shared counter. */
    void clearDecodedCache ();

    //==========================================================================================================
    // Audio thread.

    /** Adds this lane into out for one host block starting at hostPpq quarter notes. Never allocates, locks,
        waits or logs. The outcome is in windowMiss, blockTooLarge, loopPendingThisBlock, renderedThisBlock. */
    void renderBlock (juce::AudioBuffer<float>& out, bool playing, std::uint64_t duplicateWindowId, double hostPpq);

    /** Offline rendering only, for it sleeps: when the published window would not cover the block a playing
        renderBlock at hostPpq is about to play, wakes the thread (which re-bakes around that block) and waits in
        1 ms steps for a window that does, for at most maxWaitMs. Adds nothing to any buffer and leaves the
        render's ramp as it was. False when the bound passed with the block still missed. */
    bool awaitWindowFor (double hostPpq, int numFrames, double maxWaitMs);

    /** The host loop in window samples (loop minus offsetBeats, times samplesPerBeat). */
    LoopSpan loopRangeSamples (const HostTransportSnapshot& transport, double samplesPerBeat) const noexcept;

    //==========================================================================================================
    // Mix settings: plain values the owners write and the render reads without a lock.

    std::atomic<bool> active { false };
    std::atomic<bool> muted { false };
    std::atomic<bool> soloed { false };
    std::atomic<bool> soloSilenced { false };
    /** Linear lane gain; owners clamp it to 0..1. */
    std::atomic<float> gain { defaultGain };
    /** The stream plays this many beats later than recorded. */
    std::atomic<double> offsetBeats { 0.0 };
    /** Owners clamp it to 0..20 from the "crossfadeMs" setting. */
    std::atomic<float> crossfadeMs { defaultCrossfadeMs };
    /** Lowered by owners before the thread starts (reference lanes use 64 MiB). */
    std::atomic<std::int64_t> decodeBudgetBytes { defaultDecodeBudgetBytes };

    // Flags of the last rendered block, read by the caller after renderBlock.
    std::atomic<bool> windowMiss { false };
    std::atomic<bool> blockTooLarge { false };
    std::atomic<bool> loopPendingThisBlock { false };
    std::atomic<bool> renderedThisBlock { false };
    /** The id of the window the last block added audio from; 0 when it added none. */
    std::atomic<std::uint64_t> renderedWindowId { 0 };

    //==========================================================================================================
    // Read-outs for diagnostics, owners and tests.

    std::uint32_t getTargetPeer () const noexcept { return targetPeer; }
    std::uint16_t getTargetStreamId () const noexcept { return targetStreamId; }
    std::uint8_t getTargetStreamType () const noexcept { return targetStreamType; }
    double getSampleRate () const noexcept { return sampleRate; }
    bool hasCodec () const noexcept { return codec != nullptr; }
    bool hasLosslessCodec () const noexcept { return losslessCodec != nullptr; }

    /** The published window; only for the audio thread's own render or while no render can run. */
    const SessionAudio* getPublishedWindow () const noexcept { return published.load (); }
    std::uint64_t getPublishEpoch () const noexcept { return publishEpoch.load (); }
    std::uint64_t getAckEpoch () const noexcept { return ackEpoch.load (); }
    int getRetiredCount () const noexcept { return retiredCount.load (); }
    int getLiveWindows () const noexcept { return liveWindows.load (); }
    bool isWindowEmpty () const noexcept { return windowEmpty.load (); }
    double getPlayPositionBeats () const noexcept { return playPositionBeats.load (); }
    int getLastBlockSize () const noexcept { return lastBlockSize.load (); }
    std::int64_t getDecodedBytes () const noexcept { return decodedBytesMirror.load (); }
    int getRejectedChunkCount () const noexcept { return rejectedChunkCount.load (); }
    int getIslandCount () const noexcept { return islandCount.load (); }
    int getBakeContention () const noexcept { return bakeContention.load (); }
    std::uint64_t getEditsGeneration () const noexcept { return editsGeneration.load (); }

    /** Statistics of the last bake; read them with the bake mutex held or while no bake runs. */
    struct BakeStatistics
    {
        std::int64_t windowBytes = 0;
        std::int64_t resamplerBytes = 0;
        double lastResampleMs = 0.0;
        double maxResampleMs = 0.0;
        std::int64_t onDemandDecodeBytes = 0;
        std::int32_t deferredChunkCount = 0;
        std::int64_t scratchPeakBytes = 0;
        std::size_t cachedChunks = 0;
        std::uint64_t cacheUseCounter = 0;
        /** Rounds the last conversion spent making a fractional loop periodic (0: none needed). */
        int seamIterations = 0;
    };
    BakeStatistics getBakeStatistics () const;

    /** The keys the decoded-chunk cache holds (bake mutex held or no bake running). */
    std::vector<Chunk::Key> cachedKeys () const;

    /** The process-wide decode memory record every mixer shares. */
    static SharedDecodeCounter& sharedDecodeCounter () noexcept;

    /** One cycle of the thread's body: re-bake when the published window no longer fits, then free what the
        audio thread has released. True when it baked. Offline drivers and tests call it while the thread is
        not running. */
    bool runCycle ();

    // Internal to the bake (defined in PlaybackMixerBakeContext.h).
    struct BakeInputs;
    struct BakeContext;

private:
    void run () override;
    /** The store's landing news, on the putting thread: wakes the thread for a chunk the window needs. */
    void chunkLanded (const Chunk::Key& key) override;
    bool withinWindowReach (const Chunk::Key& key) const noexcept;

    // Bake stages.
    bool bakeLive (double bpm);
    bool gatherInputs (double bpm, WindowBake* request, BakeInputs& inputs);
    void buildChunkList (BakeContext& bake);
    void rejectOversizedChunks (BakeContext& bake);
    void chooseWindow (BakeContext& bake);
    void markNeededChunks (BakeContext& bake);
    void findLoopWrap (BakeContext& bake);
    void reportIslands (const BakeContext& bake);
    bool decodePass (BakeContext& bake);
    void evictOverBudget ();
    void sweepUnseenDecodes (const BakeContext& bake);
    bool gatherSources (BakeContext& bake);
    void layoutCrossfades (BakeContext& bake);
    bool placeChunks (BakeContext& bake);
    void logGrid (const BakeContext& bake);
    void removeCacheEntry (std::map<Chunk::Key, DecodedChunk>::iterator it);
    void adjustDecodedBytes (std::int64_t delta);
    bool sourceOf (BakeContext& bake, std::size_t entry, const juce::AudioBuffer<float>*& decoded,
                   const juce::AudioBuffer<float>*& tail);

    // Loop seam and host-rate conversion.
    void makeLoopSeam48 (BakeContext& bake);
    /** Writes the entry's own decoded audio over [from, to) of the 48 kHz window (the part inside it), in place
        of the fades that join it to its neighbours; true when nothing needed writing or it was written. */
    bool playAlone (BakeContext& bake, std::size_t entry, std::int64_t from, std::int64_t to);
    bool resampleWindow (BakeContext& bake);

    // Finishing and publication.
    bool finishBake (SessionAudio* window, const BakeInputs& inputs, WindowBake* request);
    bool publishWindow (SessionAudio* window);
    void sweepRetired ();
    bool retiredCapReached ();

    // Render helpers.
    bool mixSegment (juce::AudioBuffer<float>& out, int dstStart, const juce::AudioBuffer<float>& source, int srcStart,
                     int count, float gainValue, bool silence) noexcept;

    // Re-bake decision.
    bool bakeIfNeeded ();
    bool publishedWindowNeedsBake ();
    bool coverageForcesBake (double spb);

    //==========================================================================================================
    // Construction and target.
    ChunkStore* store;
    const CaptureStatus* transport;
    std::unique_ptr<ChunkPayload> codec;
    std::unique_ptr<ChunkPayload> losslessCodec;
    double sampleRate = 48000.0;
    std::int64_t windowBytes = 0;
    std::int64_t resamplerBytes = 0;
    double lastResampleMs = 0.0;
    double maxResampleMs = 0.0;
    int seamIterations = 0;
    std::uint32_t targetPeer = 0;
    std::uint16_t targetStreamId = 0;
    std::uint8_t targetStreamType = 0;

    // Decoding resources (bake mutex).
    std::map<Chunk::Key, DecodedChunk> decodedCache;
    std::int64_t decodedBytes = 0;
    std::atomic<std::int64_t> decodedBytesMirror { 0 };
    std::atomic<int> retiredCount { 0 };
    SharedDecodeCounter* sharedCounter;
    std::uint64_t cacheUseCounter = 0;
    ChunkDecodeScratch scratch;

    // Control state, guarded by bakeMutex.
    std::mutex bakeMutex;
    std::shared_ptr<const std::vector<Chunk>> lastBakedSet;
    std::shared_ptr<const std::vector<Chunk>> frozenSet;
    std::shared_ptr<const std::vector<Chunk>> pinnedSet;
    std::shared_ptr<const ClipEdits> lastBakedEdits;
    std::shared_ptr<const ClipEdits> pinnedEdits;
    std::int64_t lastBakedSetGeneration = 0;
    double lastBakedBpm = 120.0;
    double frozenBpm = 120.0;
    double pinnedBpm = 120.0;
    float lastBakedCrossfadeMs = defaultCrossfadeMs;
    float frozenCrossfadeMs = defaultCrossfadeMs;
    float pinnedCrossfadeMs = defaultCrossfadeMs;
    bool pinned = false;
    bool pinnedSetTaken = false;

    // State shared with the audio thread.
    std::atomic<bool> publishedLoopBaked { false };
    std::atomic<bool> publishedLoopWindow { false };
    std::atomic<double> publishedLoopStartExact { 0.0 };
    std::atomic<double> publishedLoopEndExact { 0.0 };
    std::atomic<double> playPositionBeats;
    std::atomic<double> publishedSamplesPerBeat { 0.0 };
    std::atomic<int> lastBlockSize { 0 };
    std::atomic<bool> windowEmpty { false };
    std::atomic<bool> rebakeRequested { false };
    std::atomic<std::uint64_t> settingsGeneration { 0 };
    std::uint64_t lastBakedSettingsGeneration = 0;
    std::atomic<std::int64_t> publishedWindowStart { 0 };
    std::atomic<std::int64_t> publishedWindowEnd { 0 };
    std::atomic<std::int64_t> publishedFirstChunkStart { 0 };
    std::atomic<std::int64_t> publishedLastChunkEnd { 0 };
    std::atomic<int> bakeContention { 0 };
    std::int64_t onDemandDecodeBytes = 0;
    std::int32_t deferredChunkCount = 0;
    bool deferredLogged = false;
    bool rejectedLogged = false;
    std::atomic<int> rejectedChunkCount { 0 };
    std::set<Chunk::Key> islandKeys;
    std::atomic<int> islandCount { 0 };
    std::atomic<std::uint32_t> gridLogCounter { 0 };
    std::atomic<bool> frozen { false };

    // Publication.
    std::atomic<SessionAudio*> published { nullptr };
    struct LoopPrefixKey
    {
        std::shared_ptr<const std::vector<Chunk>> chunks;
        std::shared_ptr<const ClipEdits> edits;
        double bpm = 0.0;
        double sampleRate = 0.0;
        float crossfadeMs = 0.0f;
    };
    std::shared_ptr<SessionAudio> loopPrefix;
    LoopPrefixKey loopPrefixKey;
    struct RetiredWindow
    {
        SessionAudio* window = nullptr;
        std::uint64_t tag = 0;
    };
    std::vector<RetiredWindow> retired;
    std::atomic<std::uint64_t> publishEpoch { 0 };
    std::atomic<std::uint64_t> ackEpoch { 0 };
    std::atomic<int> liveWindows { 0 };
    bool capLogged = false;

    // Edits.
    mutable std::mutex editsMutex;
    std::shared_ptr<const ClipEdits> clipEdits;
    std::atomic<std::uint64_t> editsGeneration { 0 };
    std::uint64_t lastBakedEditsGeneration = 0;

    // Re-bake bookkeeping of the thread.
    std::atomic<int> runInterval { runIntervalMs };
    /** When the thread's current cycle began (steady-clock microseconds); 0 outside its cycles. */
    std::atomic<std::int64_t> cycleWokenAtMicros { 0 };
    std::int64_t lastBakedStoreGeneration = -1;
    double lastBakedBpmRun = 0.0;
    float lastBakedCrossfadeRun = defaultCrossfadeMs;

    // Render state (audio thread only).
    float rampGain = 1.0f;
    bool rampTouched = false;
    bool rampTouchedLastBlock = false;
    /** Set while awaitWindowFor asks renderBlock whether the window covers a block, without mixing. */
    bool probing = false;
    std::uint64_t windowIdCounter = 0;
};

/** A mixer on the heap, for lanes created on demand. */
std::unique_ptr<PlaybackMixer> makePlaybackMixer (ChunkStore* store, const CaptureStatus* transport);

} // namespace kestrove::rewrite::engine
