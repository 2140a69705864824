#pragma once

#include "engine/capture/CaptureRing.h"
#include "engine/capture/Resampler.h"
#include "engine/chunks/AudioChunkPayload.h"
#include "engine/chunks/Chunk.h"
#include "engine/chunks/FlacAudioChunkPayload.h"
#include "engine/timeline/CaptureStatus.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace kestrove::rewrite::engine
{

class ChunkStore;

/** The worker that turns captured host audio into chunks of the own stream: it drains the capture ring,
    converts to 48 kHz, follows the transport through loop wraps, seeks, stops and overruns, anchors the first
    chunk of every take on a slot of the beat grid, frames 960-sample frames and finalises one chunk per slot
    (silence gate, re-take and duplicate checks, Opus or FLAC, the chunk hook, the put, a decode check).

    Where captured audio lands on the grid comes only from the anchors the audio thread published with it,
    so a late or irregular pass changes latency, never placement.

    The pass runs on this thread (every 20 ms, or at once when signalled during offline rendering), or on
    the thread that stopped it for a final pass. chunkBeats, lossless, the silence gate and offline may be
    written from other threads at any time; the host rate only while the thread is stopped. */
class ChunkEncoder : public juce::Thread
{
public:
    static constexpr int frameSamples = 960;
    static constexpr double sampleRate48 = 48000.0;
    static constexpr double minChunkBeats = 0.25;
    static constexpr double maxChunkBeats = 8.0;
    static constexpr int passIntervalMs = 20;
    static constexpr int maxIterationsPerPass = 257;
    static constexpr int codecRetryPasses = 50;

    using ChunkHook = std::function<void (const Chunk&)>;

    /** The lossless codec is FLAC unless a caller (a test) hands in another. */
    ChunkEncoder (CaptureRing& ring, ChunkStore& ownStore, CaptureStatus& status,
                  std::unique_ptr<ChunkPayload> losslessCodec = std::make_unique<FlacAudioChunkPayload> ());
    ~ChunkEncoder () override;

    /** With the thread stopped: adopts the host rate (48000 when not positive), empties every buffer and the
        per-key take records, restores the initial anchoring and silence state, reopens the Opus codec and
        takes the chunk length (clamped). Returns whether the codec is ready; a failure is counted and logged. */
    bool prepare (double hostSampleRate, double chunkLengthBeats);

    /** One pass; final converts and frames everything still buffered and flushes the partial chunk. */
    void processPass (bool final);

    /** Chunk length in beats, clamped to 0.25..8 (0.25 when not finite); applies from the next chunk start. */
    void setChunkBeats (double beats) noexcept;
    double getChunkBeats () const noexcept { return chunkBeats.load (std::memory_order_relaxed); }
    void setLossless (bool shouldBeLossless) noexcept { lossless.store (shouldBeLossless, std::memory_order_relaxed); }
    void setSilenceGateEnabled (bool enabled) noexcept
    {
        silenceGateEnabled.store (enabled, std::memory_order_relaxed);
    }
    bool isSilenceGateEnabled() const noexcept { return silenceGateEnabled.load (std::memory_order_relaxed); }
    void setOffline (bool isOffline) noexcept { offline.store (isOffline, std::memory_order_relaxed); }
    bool isOffline () const noexcept { return offline.load (std::memory_order_relaxed); }

    /** Called on the encoder thread with every chunk about to be put (silence markers included). Set before
        the thread starts. */
    void setChunkHook (ChunkHook hook) { chunkHook = std::move (hook); }

    double getHostRate () const noexcept { return hostRate; }

    // Parts of the pass, public for the processor's final pass and for tests -----------------------------
    void finalizeChunk ();
    bool flushPartialChunk (int samples);
    bool verifyDecode (const Chunk& chunk);
    void reportStall (bool wasPlaying, int readyAtPassStart);

    /** Counters of what finalisation did since prepare (the stall report's are reset by every audio store). */
    struct Outcomes
    {
        std::uint32_t partialFlushes = 0;
        std::uint32_t silentPartialDiscarded = 0;
        std::uint32_t gridChanges = 0;
        std::uint32_t seeksHandled = 0;
        std::uint32_t stallReports = 0;
    };
    Outcomes outcomes () const noexcept;

    void run () override;

private:
    struct TakeRecord
    {
        std::uint64_t signature = 0;
        std::uint64_t contentHash = 0;
        bool lossless = false;
    };

    struct FrameHashes
    {
        std::uint64_t contentHash = 0;
        std::vector<std::uint64_t> frames;
    };

    /** What one iteration of the pass knows about the transport. */
    struct Iteration
    {
        HostTransportSnapshot snapshot;
        CaptureAnchor anchor;
        bool anchorUsable = false;
        bool live = false;
        bool hasWrap = false;
        LoopWrapRecord wrap;
        double ppqRef = 0.0;
        double bpm = 120.0;
        double spb48 = 24000.0;
        double hostSpb = 24000.0;
        double slotSamples = 24000.0;
        double chunkBeats = minChunkBeats;
        std::int64_t writeTotal = 0;
        int ready = 0;
        int take = 0;
        int taken = 0;
        int available = 0;
        int support = 0;
        bool resolveNow = false;
        bool flushed = false;
    };

    enum class IterationEnd
    {
        endPass,
        wrapResolved
    };

    // Pass (ChunkEncoder.cpp).
    IterationEnd runIteration (bool final, bool previousResolvedWrap);
    bool beginIteration (Iteration& it, bool previousResolvedWrap, bool final);
    void logGateChange ();
    void retryCodec ();
    void drainAndConvert (Iteration& it);
    void decideFlush (Iteration& it, bool final);
    bool flushPending ();
    bool wrapFlush (Iteration& it);
    bool checkDiscontinuity ();
    void checkTransportJump (Iteration& it);
    void splitAtBackwardJump (Iteration& it, double capturedAdvance, double buffered, double resamplerHead);
    void endTake (bool resolvingWrap);
    bool wrapResolvable (const Iteration& it) const;
    void resolveWrap (Iteration& it);
    void reportFence ();
    void discardTake ();
    int convert (int frames, bool flush, int lookAhead);
    void dropPendingFront (int frames);
    void appendConverted ();
    void dropAccumulatorFront (int samples) noexcept;
    void prependToAccumulator (const juce::AudioBuffer<float>* source, int sourceStart, int samples);
    const float* accumulatorData (int channel) const noexcept;
    void ensurePendingRoom (int frames);
    double resamplerHead () const noexcept;
    double accumulatorStartBeat () const noexcept;
    bool anythingBuffered () const noexcept;
    bool codecReady () const noexcept;
    void clearBuffers ();

    // Framing and anchoring (ChunkEncoderFraming.cpp).
    void frame ();
    bool anchorAtChunkStart ();
    bool trimLeadIn ();
    void markAnchored ();
    void startChunk ();
    void copyFrameIntoChunk ();
    void finishFramedChunk ();

    // Finalisation (ChunkEncoderFinalize.cpp).
    Chunk::Key slotKey () const noexcept;
    bool isPaddedRetake (const Chunk::Key& key);
    bool storeHoldsTake (const Chunk::Key& key, std::uint64_t contentHash);
    bool passSilenceGate (const Chunk::Key& key);
    void probeIntegrity (const Chunk::Key& key);
    /** The chunk's signature; also fills chunkFrameHashes. */
    std::uint64_t hashChunkAudio ();
    std::uint64_t frameHash (int frame) const noexcept;
    void storeSilenceMarker (const Chunk::Key& key);
    bool encodeChunk (const Chunk::Key& key, Chunk& chunk);
    void rememberTake (const Chunk& chunk, std::uint64_t signature);
    void putAndVerify (Chunk&& chunk);
    void copyStoreCounters ();
    void emptyChunk () noexcept;
    void resetStallWindow () noexcept;

    CaptureRing& ring;
    ChunkStore& store;
    CaptureStatus& status;

    AudioChunkPayload opus;
    std::unique_ptr<ChunkPayload> flac;

    double hostRate = sampleRate48;
    double ratio = 1.0;
    Resampler resampler;

    juce::AudioBuffer<float> pending { 2, 0 }; // host-rate frames handed to the resampler, not yet consumed
    int pendingFrames = 0;
    std::int64_t consumed = 0;
    juce::AudioBuffer<float> converted { 2, 0 };

    juce::AudioBuffer<float> accumulator { 2, 0 }; // 48 kHz samples not yet framed, from accumulatorOffset on
    int accumulatorOffset = 0;
    int accumulatorSamples = 0;
    double accumulatorBeat = 0.0;

    juce::AudioBuffer<float> chunkBuffer { 2, 0 };
    int chunkFill = 0;
    int inFlightFrames = 0;
    int framesPerChunk = 0;

    std::atomic<double> chunkBeats { minChunkBeats };
    double gridBeats = 0.0;
    double slotSamples48 = 0.0;
    double chunkStartBeat = 0.0;
    std::int64_t chunkStart48 = 0;
    std::int64_t chunkEnd48 = 0;

    bool needsAnchor = true;
    bool postSeek = false;
    std::int64_t leadIn = -1;
    int pendingHeadPad = 0;

    double lastPpq = 0.0;
    std::int64_t lastWriteTotal = 0;
    bool haveLast = false;
    std::int64_t lastOverruns = 0;
    std::int64_t lastRelocations = 0;

    std::atomic<bool> offline { false };

    std::uint32_t gateLast = 0;
    bool gateClosedLogged = false;
    std::uint32_t gateClosedLines = 0;
    std::uint32_t codecRetryCountdown = 0;
    std::uint32_t seeksHandled = 0;
    std::uint32_t seekLines = 0;
    std::uint32_t gridChanges = 0;
    std::uint32_t gridLines = 0;
    std::uint32_t fenceEventsSeen = 0;
    std::uint32_t fenceLines = 0;
    std::uint32_t resumeLines = 0;
    std::uint32_t idlePasses = 0;

    Iteration current; // the iteration the framing and finalisation run inside

    // Finalisation state.
    int headPad = 0;
    int tailPad = 0;
    bool partialFlush = false;
    std::atomic<bool> silenceGateEnabled { true };
    bool inSilence = true;
    int quietCount = 0;
    std::atomic<bool> lossless { false };
    std::map<Chunk::Key, TakeRecord> lastTakes;
    std::map<Chunk::Key, FrameHashes> frameHashes;
    std::vector<std::uint64_t> chunkFrameHashes; // of the chunk being finalised
    Chunk verifyCopy;
    Resampler verifyResampler;
    juce::AudioBuffer<float> verifyLeftover { 2, 0 };
    int verifyLeftoverFrames = 0;
    juce::AudioBuffer<float> verifyOutput { 2, 0 };
    ChunkHook chunkHook;

    // Stall report, all since the last audio store.
    bool storedSinceReport = false;
    std::uint32_t stallPasses = 0;
    std::uint32_t framedFrames = 0;
    std::uint32_t stallDedupSkipped = 0;
    std::uint32_t stallPaddedSkipped = 0;
    std::uint32_t silentPartialDiscarded = 0;
    std::uint32_t stallSilenceMarkers = 0;
    std::int64_t drainedFrames = 0;
    double nextReportSeconds = 5.0;
    std::uint32_t stallReports = 0;

    std::uint32_t paddedLines = 0;
    std::uint32_t isolatedZeroLines = 0;
    std::uint32_t exactSilenceLines = 0;
    std::uint32_t partialFlushes = 0;
    std::uint32_t silentPartialTotal = 0;

    JUCE_DECLARE_NON_COPYABLE (ChunkEncoder)
};

} // namespace kestrove::rewrite::engine
