#pragma once

#include "engine/foundation/SeqLock.h"
#include "engine/timeline/HostTransportSnapshot.h"

#include <array>
#include <atomic>
#include <cstdint>

namespace kestrove::rewrite
{

/** Bits of the capture gate word the audio callback writes every block. */
namespace CaptureGate
{
constexpr std::uint32_t playing = 1u << 0;
constexpr std::uint32_t admitted = 1u << 2;
constexpr std::uint32_t sessionOpen = 1u << 3;
constexpr std::uint32_t noImportPrompt = 1u << 4;
constexpr std::uint32_t rolePermits = 1u << 5;
/** Set only together with playing and admitted, when the block really went into the capture ring. */
constexpr std::uint32_t captureOpen = 1u << 6;
} // namespace CaptureGate

/** The processor's capture record, shared by the audio thread, the chunk encoder, the disk stores and the
    diagnostics. Every field is either sequence-locked or atomic, so readers never take a lock. */
struct CaptureStatus
{
    static constexpr int peerSlotCount = 5;

    CaptureStatus () = default;
    CaptureStatus (const CaptureStatus&) = delete;
    CaptureStatus& operator= (const CaptureStatus&) = delete;

    /** Frame -1, ppq 0: done by prepareToPlay and releaseResources. */
    void resetBlockAnchor () noexcept { blockAnchor.publish (CaptureAnchor {}); }

    // Audio thread.
    std::atomic<std::int64_t> capturedFrames { 0 };
    std::atomic<std::int64_t> ringOverrunFrames { 0 };
    std::atomic<std::int64_t> nonFiniteSamples { 0 };
    engine::SeqLocked<HostTransportSnapshot, std::uint32_t> snapshot { HostTransportSnapshot {} };
    std::atomic<bool> tempoSeen { false };
    std::atomic<bool> timeSigSeen { false };
    engine::SeqLocked<CaptureAnchor, std::uint32_t> blockAnchor { CaptureAnchor {} };
    std::atomic<std::int64_t> captureSideIsolatedZeros { 0 };
    std::atomic<std::int64_t> probedBlocks { 0 };
    std::atomic<std::uint32_t> captureGate { 0 };

    // Chunk encoder.
    std::atomic<std::uint32_t> chunksStored { 0 };
    std::atomic<std::uint32_t> opusFrameFailures { 0 };
    std::atomic<std::uint32_t> silenceMarkersStored { 0 };
    std::atomic<std::uint32_t> dedupSkipped { 0 };
    std::atomic<std::uint32_t> paddedSkipped { 0 };
    std::atomic<std::int64_t> ownStoreBytes { 0 };
    std::atomic<std::int32_t> ownStoreChunks { 0 };
    std::atomic<std::uint32_t> verifyOk { 0 };
    std::atomic<std::uint32_t> verifyFailed { 0 };
    std::atomic<bool> encoderCodecReady { false };
    std::atomic<std::uint32_t> codecPrepareFailures { 0 };
    std::atomic<std::int64_t> encoderSideIsolatedZeros { 0 };

    // Chunk disk stores.
    std::atomic<std::int64_t> takesPersisted { 0 };
    std::atomic<std::int64_t> takesNotPersisted { 0 };
    std::atomic<std::int64_t> pendingWritesDropped { 0 };

    // Playback mixers, on their bake threads. The mixers hold this record read-only for the transport; these two
    // counters are the only fields they write, hence mutable.
    mutable std::atomic<std::uint32_t> chunksDecoded { 0 };
    mutable std::atomic<std::uint32_t> decodeErrors { 0 };

    // Project cache: chunks loaded into each peer slot's store (slots 1..5 at index 0..4) by the last attach.
    std::array<std::atomic<std::int32_t>, peerSlotCount> peerSlotLoadedCounts {};
};

} // namespace kestrove::rewrite
