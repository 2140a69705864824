#pragma once

#include "engine/playback/PlaybackMixer.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_core/juce_core.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace kestrove::rewrite::engine
{

/** Turns audio into stereo 24-bit WAV or FLAC files for the export workers.

    Both operations write a temporary sibling first and replace the target only once the new file is complete,
    so a file already at the target survives every failure and every cancellation. They run on the calling
    worker thread, never on the message or the audio thread. A session render streams into its file while its
    peak is measured, and is done a second time, scaled, only when that peak passes full scale, rather than
    held in memory, so memory stays one scratch block plus each mixer's baked window whatever the length. */
class MixExporter
{
public:
    /** One input of a render: a mixer the caller owns and never starts as a thread; null is skipped. */
    struct Source
    {
        PlaybackMixer* mixer = nullptr;
    };

    struct RenderResult
    {
        /** The target holds the new file, or nothing needed writing (with nothingToRender). */
        bool ok = false;
        bool nothingToRender = false;
        bool cancelled = false;
        std::int64_t samplesWritten = 0;
        /** Timeline sample the file begins at: 0 or negative. */
        std::int64_t firstSample = 0;
        bool levelMatched = false;
        float peak = 0.0f;
        float appliedGain = 1.0f;
        /** Filled as soon as the span is known, so valid in a failed result too. */
        bool truncated = false;
        std::int64_t totalSamples = 0;
        juce::String error;
    };

    using Progress = std::function<void (double)>;
    using CancelQuery = std::function<bool()>;
    /** Fills block (already sized to the frames of this call, cleared) with the frames from firstFrame on. */
    using BlockFill = std::function<void (juce::AudioBuffer<float>& block, std::int64_t firstFrame)>;

    static constexpr int blockFrames = 4096;
    static constexpr int channels = 2;
    static constexpr int bitsPerSample = 24;
    static constexpr int capSeconds = 3600;
    /** The largest rate whose one-hour cap still fits a signed 32-bit frame count. */
    static constexpr double maxSampleRate = 2147483647.0 / capSeconds;
    /** What each source mixer may keep of decoded chunks. A mixer's own budget is sized for live playback and
        would keep every chunk of a long export decoded; an export moves forward through the timeline, so a
        little more than one window's chunks is all it reuses. */
    static constexpr std::int64_t decodeBudgetBytes = 67108864;
    /** About -0.3 dBFS. */
    static constexpr float levelMatchTarget = 0.96605086f;
    static constexpr const char* tempPrefix = ".tv-export-";
    static constexpr const char* invalidRateText = "Invalid export duration or sample rate.";
    static constexpr const char* prepareFailedText = "Could not prepare saved audio for export.";

    /** Renders the sources over their whole covered span, from min(span start, 0), level-matched so that it
        cannot clip and cut at one hour, into target. progress runs once per block of each pass (0..0.5 the first
        pass, 0.5..1 the level-matched one when the first clipped) and with 1.0 on success; progress and
        cancelled may be empty. */
    static RenderResult renderSessionToFile (const std::vector<Source>& sources, double bpm, double sampleRate,
                                             const juce::File& target, bool flac, const Progress& progress,
                                             const CancelQuery& cancelled);

    /** Writes a buffer already in memory as a 24-bit file with max(1, its channels) channels. False, with the
        target untouched, for an empty buffer, a bad rate, cancellation or any write or publish failure. */
    static bool writeBufferAtomically (const juce::File& target, const juce::AudioBuffer<float>& buffer,
                                       double sampleRate, bool flac, const CancelQuery& cancelled);

    /** Writes totalFrames frames that fill produces block by block (blockFrames at a time), so memory stays one
        block whatever the length; otherwise as writeBufferAtomically, and the same bytes for the same audio. */
    static bool writeBlocksAtomically (const juce::File& target, int numChannels, std::int64_t totalFrames,
                                       double sampleRate, bool flac, const BlockFill& fill,
                                       const CancelQuery& cancelled);

    /** writeBufferAtomically's first half: the whole file written and synced beside target under a temporary
        name, which goes with the returned object unless publishTemporary moved it onto target; nullptr (and no
        file) where writeBufferAtomically would fail before publishing. */
    static std::unique_ptr<juce::TemporaryFile> writeBufferToTemporary (const juce::File& target,
                                                                        const juce::AudioBuffer<float>& buffer,
                                                                        double sampleRate, bool flac,
                                                                        const CancelQuery& cancelled);

    /** writeBufferAtomically's second half: replaces target with the file written by writeBufferToTemporary. */
    static bool publishTemporary (juce::TemporaryFile& temporary, const juce::File& target);

private:
    static std::unique_ptr<juce::TemporaryFile> writeBlocksToTemporary (const juce::File& target, int numChannels,
                                                                        std::int64_t totalFrames, double sampleRate,
                                                                        bool flac, const BlockFill& fill,
                                                                        const CancelQuery& cancelled);
};

} // namespace kestrove::rewrite::engine
