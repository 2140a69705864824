/*
 * Renders a set of playback mixers offline into a WAV or FLAC file, and writes a finished buffer
 * or callback-filled blocks to the same formats. Both paths write to a temporary file beside the
 * target and move it into place at the end, so a failed or cancelled run leaves the target as it
 * was. The session path first bakes the sources and joins their spans, then walks the timeline
 * block by block, re-baking on the calling thread when a window runs out. Rendered blocks are
 * copied to a writer thread, and a second pass follows when the first one measures a peak above
 * full scale. In both paths the format writer must be destroyed before the output is finished and
 * checked, because its destruction completes the file.
 */
#include "engine/playback/MixExporter.h"

#include "engine/foundation/CheckedFileOutput.h"
#include "engine/foundation/FileHelpers.h"
#include "engine/foundation/OrderedWriteQueue.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <thread>

namespace kestrove::rewrite::engine
{

namespace
{

constexpr double minBpm = 20.0;
constexpr double maxBpm = 300.0;
constexpr int tempDeleteAttempts = 5;
constexpr int tempDeleteRetryMs = 50;
constexpr const char* writerThreadName = "Tavorine Export Writer";

// Infinity and NaN give 120 instead of the nearest limit; finite values are clamped, so 500
// becomes 300 and 0 becomes 20.
double clampTempo (double bpm) noexcept
{
    return std::isfinite (bpm) ? std::clamp (bpm, minBpm, maxBpm) : 120.0;
}

// Best effort: a file that stays undeletable costs five sleeps of 50 ms, 250 ms in all, and is
// then left behind without a report. A file that does not exist ends the loop at once.
void deleteWithRetries (const juce::File& file)
{
    for (int attempt = 0; attempt < tempDeleteAttempts && file.existsAsFile(); ++attempt)
    {
        if (file.deleteFile())
            return;
        std::this_thread::sleep_for (std::chrono::milliseconds (tempDeleteRetryMs));
    }
}

/** Removes the temporary file on every exit of the function that made it. */
struct TempFileGuard
{
    juce::File file;
    ~TempFileGuard() { deleteWithRetries (file); }
};

// Tries a plain rename first. The slower replacement runs only when the rename reports that the
// two paths lie on different devices; another kind of rename failure is final.
bool moveIntoPlace (const juce::File& temporary, const juce::File& target)
{
    if (temporary == target)
        return true;

    bool crossDevice = false;
    if (renameFile (temporary, target, crossDevice))
        return true;

    return crossDevice && replaceFileAcrossDevices (temporary, target);
}

std::unique_ptr<juce::AudioFormat> makeFormat (bool flac)
{
    if (flac)
        return std::make_unique<juce::FlacAudioFormat>();
    return std::make_unique<juce::WavAudioFormat>();
}

/** The rule the mixer thread applies to its own window: re-bake when the block (with up to 3 s of look-ahead)
    no longer lies inside the published window. */
bool windowNeedsBake (const PlaybackMixer::SessionAudio& window, std::int64_t laneSample, int n, double rate)
{
    // One past the block's last sample. Positions in this function are lane samples, with the
    // source's offset already taken out.
    const std::int64_t e = laneSample + n;
    const auto twelve = static_cast<std::int64_t> (rate * 12.0);
    const auto three = static_cast<std::int64_t> (rate * 3.0);

    // A block wholly before the first chunk or after the last one has no audio to fetch, so it
    // does not ask for a bake.
    if (! (e > window.firstChunkStart && laneSample < window.lastChunkEnd))
        return false;

    // Only the part of the block that overlaps the chunks has to be covered; the silence around
    // them does not count.
    const std::int64_t lo = std::max (laneSample, window.firstChunkStart);
    const std::int64_t hi = std::min (e, window.lastChunkEnd);

    if (hi - lo > twelve)
        return false;

    const std::int64_t windowEnd = window.start + window.length;

    if (lo < window.start || hi > windowEnd)
        return true;

    // Look-ahead matters only while chunks continue past the window; a window that reaches the
    // last chunk's end is complete.
    if (windowEnd < window.lastChunkEnd)
    {
        // Block, preroll and look-ahead share a budget of 12 s, and preroll is served first. At
        // 48000 Hz a block of 512 leaves 575488 samples, so both get their full 144000. A block of
        // 480000 leaves 96000, which preroll takes whole, and look-ahead becomes 0.
        const std::int64_t preroll = std::min (three, std::max<std::int64_t> (0, twelve - n));
        const std::int64_t ahead = std::min (three, std::max<std::int64_t> (0, twelve - n - preroll));
        return windowEnd < e + ahead;
    }

    return false;
}

// The stretch of timeline to export, in samples. The first sample can be negative, when a source's
// offset puts audio before timeline zero.
struct Span
{
    std::int64_t first = 0;
    std::int64_t samples = 0;
};

using BlockSink = std::function<bool (juce::AudioBuffer<float>&, int)>;

// Walks a span in blocks, mixes the sources into one buffer and hands each block to a sink. It
// keeps references to its arguments, so they must outlive it, and it records cancellation and
// render errors straight into the caller's result.
class Renderer
{
public:
    Renderer (const std::vector<MixExporter::Source>& sourceList, double tempoValue,
              const MixExporter::Progress& progressCallback, const MixExporter::CancelQuery& cancelQuery,
              MixExporter::RenderResult& resultRecord)
        : sources (sourceList), tempo (tempoValue), progress (progressCallback), cancelled (cancelQuery),
          result (resultRecord)
    {
    }

    // Returns false on cancellation, a failed block or a sink that refuses one; the last case
    // leaves no reason in the result, so the caller has to supply it. Progress is mapped onto
    // from..to: halfway through a pass from 0.5 to 1.0 reports 0.75.
    bool renderPass (const Span& span, const BlockSink& sink, double from, double to)
    {
        juce::AudioBuffer<float> buffer (MixExporter::channels, MixExporter::blockFrames);

        for (std::int64_t pos = 0; pos < span.samples; pos += MixExporter::blockFrames)
        {
            if (cancelled && cancelled())
            {
                result.cancelled = true;
                return false;
            }

            const auto n = static_cast<int> (std::min<std::int64_t> (MixExporter::blockFrames, span.samples - pos));
            // The last block may be shorter. The final argument keeps the existing allocation, and
            // the old samples stay in it, so the clear below is needed to keep the previous block
            // out of this one.
            buffer.setSize (MixExporter::channels, n, false, false, true);
            buffer.clear();

            if (! renderBlock (buffer, span.first + pos, n))
            {
                result.error = MixExporter::prepareFailedText;
                return false;
            }

            if (! sink (buffer, n))
                return false;

            if (progress)
                progress (from +
                          (to - from) * std::clamp (static_cast<double> (pos + n) / static_cast<double> (span.samples),
                                                    0.0, 1.0));
        }

        return true;
    }

private:
    // Renders one block of every usable source at timeline sample t. A source without a published
    // window is passed over and does not fail the export; a failed bake, a window miss or an
    // oversized block does.
    bool renderBlock (juce::AudioBuffer<float>& buffer, std::int64_t t, int n)
    {
        for (const auto& source : sources)
        {
            auto* mixer = source.mixer;
            if (mixer == nullptr)
                continue;

            const auto* window = mixer->getPublishedWindow();
            if (window == nullptr || ! (window->samplesPerBeat > 0.0))
                continue;

            const double beats = static_cast<double> (t) / window->samplesPerBeat;
            // A block that does not play hands the mixer the block length and position, as the host's would.
            mixer->renderBlock (buffer, false, 0, beats);

            // The window is expressed in lane samples, so the offset is removed first. With 24000
            // samples per beat, t = 48000 is beat 2; an offset of 1 beat makes that lane beat 1,
            // sample 24000.
            const double laneBeats = beats - mixer->offsetBeats.load();
            const auto laneSample = static_cast<std::int64_t> (std::llround (laneBeats * window->samplesPerBeat));

            if (windowNeedsBake (*window, laneSample, n, mixer->getSampleRate()))
            {
                // The lock is held for the bake alone and released before the block is rendered.
                // Nothing below reads the window pointer again, so a newly published window cannot
                // leave a stale one in use here.
                const auto lock = mixer->lockForExternalBake();
                if (! mixer->bakeWindow (tempo, nullptr))
                    return false;
            }

            mixer->renderBlock (buffer, true, 0, beats);

            // Turns a gap in the audio into a failed export, so that it does not end up as silence
            // in a finished file.
            if (mixer->windowMiss.load() || mixer->blockTooLarge.load())
                return false;
        }

        return true;
    }

    const std::vector<MixExporter::Source>& sources;
    double tempo;
    const MixExporter::Progress& progress;
    const MixExporter::CancelQuery& cancelled;
    MixExporter::RenderResult& result;
};

/** Chooses what each source renders (unless the caller pinned it already), bakes its first window and
    returns the union of the sources' spans in timeline samples; false when none has audio. */
bool prepareSources (const std::vector<MixExporter::Source>& sources, double tempo, std::int64_t& start,
                     std::int64_t& end)
{
    bool any = false;
    // Inverted limits, so the first usable source replaces both through min and max.
    start = std::numeric_limits<std::int64_t>::max();
    end = std::numeric_limits<std::int64_t>::min();

    for (const auto& source : sources)
    {
        auto* mixer = source.mixer;
        if (mixer == nullptr)
            continue;

        // Export mixers never run their thread: this renders only when the export drives it.
        mixer->active = true;
        // Lowers the budget to the export's limit but keeps a smaller one that is already set.
        mixer->decodeBudgetBytes = std::min (mixer->decodeBudgetBytes.load (), MixExporter::decodeBudgetBytes);

        if (! mixer->isPinChunkSetTaken())
            mixer->pinChunkSet (tempo);

        // Held to the end of this iteration, so the bake and the reading of its window happen
        // under one lock.
        const auto lock = mixer->lockForExternalBake();
        mixer->setPinned (true);

        // A source that cannot be baked does not widen the span, and the others still count. It
        // stays in the list, so the renderer will visit it again.
        if (! mixer->bakeWindow (tempo, nullptr))
            continue;

        const auto* window = mixer->getPublishedWindow();
        if (window == nullptr || window->length < 1 || ! (window->samplesPerBeat > 0.0))
            continue;

        const double offsetSamples = mixer->offsetBeats.load() * window->samplesPerBeat;
        // The bound keeps the rounding and the additions below well inside 64 bits.
        if (! std::isfinite (offsetSamples) || std::abs (offsetSamples) > 1e15)
            continue;

        const auto offset = static_cast<std::int64_t> (std::llround (offsetSamples));
        // Spans of 24000..96000 and 48000..240000 join to 24000..240000.
        start = std::min (start, offset + window->firstChunkStart);
        end = std::max (end, offset + window->lastChunkEnd);
        any = true;
    }

    return any;
}

} // namespace

// Runs on the calling thread until the file is in place or the export has failed. Having nothing
// to render counts as success: ok and nothingToRender are both set and the target is not touched.
MixExporter::RenderResult MixExporter::renderSessionToFile (const std::vector<Source>& sources, double bpm,
                                                            double sampleRate, const juce::File& target, bool flac,
                                                            const Progress& progress, const CancelQuery& cancelled)
{
    RenderResult result;

    // The last condition rejects rates so low that the length cap computed below would round down
    // to no samples at all.
    if (! std::isfinite (sampleRate) || ! (sampleRate > 0.0) || sampleRate > maxSampleRate ||
        sampleRate * capSeconds < 1.0)
    {
        result.error = invalidRateText;
        return result;
    }

    const double tempo = clampTempo (bpm);
    std::int64_t start = 0;
    std::int64_t end = 0;

    if (! prepareSources (sources, tempo, start, end) || start >= end)
    {
        result.ok = true;
        result.nothingToRender = true;
        return result;
    }

    Span span;
    // Timeline zero is kept in the file, so later audio gets leading silence. Start 24000 and end
    // 96000 give first 0 and 96000 samples; start -12000 gives first -12000 and 108000 samples.
    span.first = std::min<std::int64_t> (start, 0);
    const std::int64_t total = end - span.first;

    if (total < 1)
    {
        result.ok = true;
        result.nothingToRender = true;
        return result;
    }

    const auto cap = static_cast<std::int64_t> (sampleRate * capSeconds);
    // The cap cuts the end of the mix, not its beginning; totalSamples keeps the uncut length.
    span.samples = std::min (total, cap);
    result.truncated = span.samples < total;
    result.totalSamples = total;

    Renderer renderer (sources, tempo, progress, cancelled, result);
    // Lives outside the pass so that the file survives until it is moved; each return from here on
    // deletes whatever is left at its path.
    std::unique_ptr<TempFileGuard> temporary;

    // One pass renders the span into a fresh temporary file, scaled by gain, measuring the peak when asked.
    const auto writePass = [&] (float gain, bool measurePeak, double from, double to)
    {
        // Replacing the guard deletes the file of an earlier pass.
        temporary.reset (new TempFileGuard { target.getSiblingFile (tempPrefix + juce::Uuid().toString() + ".tmp") });
        CheckedFileOutput output (temporary->file);

        if (! output.openedOk())
        {
            result.error = "Could not open " + target.getFullPathName();
            return false;
        }

        auto format = makeFormat (flac);
        auto forwarding = output.createForwardingStream();
        std::unique_ptr<juce::AudioFormatWriter> writer (
            format->createWriterFor (forwarding.get(), sampleRate, channels, bitsPerSample, {}, 0));

        if (writer == nullptr)
        {
            result.error = flac ? "Could not write the FLAC file" : "Could not write the WAV file";
            return false;
        }

        // The writer owns the forwarding stream from here on.
        forwarding.release();

        // The encoder and the file take the blocks on a thread of their own while the next block renders.
        OrderedWriteQueue blockWrites (writerThreadName);
        // The sink runs on this thread: it measures, scales and copies the block, and only the
        // encoding goes to the queue.
        const bool rendered = renderer.renderPass (
            span,
            [&result, &writer, &blockWrites, gain, measurePeak] (juce::AudioBuffer<float>& block, int n)
            {
                // Measured before the gain, so the peak is that of the unscaled mix.
                if (measurePeak)
                    for (int c = 0; c < block.getNumChannels(); ++c)
                        result.peak = std::max (result.peak, block.getMagnitude (c, 0, n));
                if (gain != 1.0f && ! block.hasBeenCleared())
                    block.applyGain (0, n, gain);
                // The renderer reuses its buffer for the next block while this one may still be
                // waiting in the queue, so the queue needs its own copy.
                auto copy = std::make_shared<juce::AudioBuffer<float>> (block.getNumChannels(), n);
                for (int c = 0; c < block.getNumChannels(); ++c)
                    copy->copyFrom (c, 0, block, c, 0, n);
                return blockWrites.push ([&writer, copy, n]
                                         { return writer->writeFromAudioSampleBuffer (*copy, 0, n); });
            },
            from, to);
        // finish() stands on the left so that it runs even when rendering failed: queued writes
        // refer to the writer, which is destroyed just below.
        const bool written = blockWrites.finish() && rendered;

        // Destroying the writer completes the file (its last frames, its header); only then can it be checked
        // whole.
        writer.reset();
        const bool complete = output.finish();

        if (! written || ! complete)
        {
            // A cancellation or an earlier, more precise error keeps its place; this text covers
            // the remaining cases.
            if (! result.cancelled && result.error.isEmpty())
                result.error = "Could not write " + target.getFullPathName();
            return false;
        }
        return true;
    };

    // A mix that does not clip is rendered once, straight into the file, while its peak is measured: rendering
    // (decoding every lane) is most of an export's time. Only a mix whose peak passes full scale is rendered a
    // second time, level-matched, into a fresh file.
    if (! writePass (1.0f, true, 0.0, 0.5))
        return result;

    // A peak of exactly 1.0 still fits and keeps the first file. A peak of 2.0 gives a gain of
    // half the level-match target, which brings the loudest sample down to that target.
    if (result.peak > 1.0f)
    {
        result.levelMatched = true;
        result.appliedGain = levelMatchTarget / result.peak;

        if (! writePass (result.appliedGain, false, 0.5, 1.0))
            return result;
    }

    // The last point at which cancelling has an effect; after it the target is replaced.
    if (cancelled && cancelled())
    {
        result.cancelled = true;
        return result;
    }

    if (! moveIntoPlace (temporary->file, target))
    {
        result.error = "Could not replace " + target.getFullPathName() + ". The previous export was preserved.";
        return result;
    }

    result.ok = true;
    result.samplesWritten = span.samples;
    result.firstSample = span.first;

    if (progress)
        progress (1.0);

    return result;
}

bool MixExporter::writeBufferAtomically (const juce::File& target, const juce::AudioBuffer<float>& buffer,
                                         double sampleRate, bool flac, const CancelQuery& cancelled)
{
    const auto temporary = writeBufferToTemporary (target, buffer, sampleRate, flac, cancelled);
    return temporary != nullptr && publishTemporary (*temporary, target);
}

bool MixExporter::writeBlocksAtomically (const juce::File& target, int numChannels, std::int64_t totalFrames,
                                         double sampleRate, bool flac, const BlockFill& fill,
                                         const CancelQuery& cancelled)
{
    const auto temporary = writeBlocksToTemporary (target, numChannels, totalFrames, sampleRate, flac, fill, cancelled);
    return temporary != nullptr && publishTemporary (*temporary, target);
}

// An empty buffer yields null, through the frame check in writeBlocksToTemporary. Capturing the
// buffer by reference is enough, because the fill callback runs before that call returns.
std::unique_ptr<juce::TemporaryFile> MixExporter::writeBufferToTemporary (const juce::File& target,
                                                                          const juce::AudioBuffer<float>& buffer,
                                                                          double sampleRate, bool flac,
                                                                          const CancelQuery& cancelled)
{
    if (buffer.getNumChannels() < 1)
        return {};

    return writeBlocksToTemporary (
        target, buffer.getNumChannels(), buffer.getNumSamples(), sampleRate, flac,
        [&buffer] (juce::AudioBuffer<float>& block, std::int64_t firstFrame)
        {
            for (int c = 0; c < block.getNumChannels(); ++c)
                block.copyFrom (c, 0, buffer, c, static_cast<int> (firstFrame), block.getNumSamples());
        },
        cancelled);
}

// Uses up the temporary whether or not the move succeeds, so a failed publish cannot be retried
// with the same object.
bool MixExporter::publishTemporary (juce::TemporaryFile& temporary, const juce::File& target)
{
    const bool published = moveIntoPlace (temporary.getFile(), target);
    temporary.deleteTemporaryFile();
    return published;
}

// Returns a complete, checked file that the caller still has to publish, or null on bad arguments,
// cancellation or a write error. Filling and encoding both run on the calling thread, without a
// queue.
std::unique_ptr<juce::TemporaryFile> MixExporter::writeBlocksToTemporary (const juce::File& target, int numChannels,
                                                                          std::int64_t totalFrames, double sampleRate,
                                                                          bool flac, const BlockFill& fill,
                                                                          const CancelQuery& cancelled)
{
    if (totalFrames < 1 || numChannels < 1 || ! fill || ! std::isfinite (sampleRate) || ! (sampleRate > 0.0) ||
        (cancelled && cancelled()))
        return {};

    // Declared before the output, so on an early return the output is destroyed first and the
    // temporary file is deleted after it.
    auto temporary = std::make_unique<juce::TemporaryFile> (target);
    CheckedFileOutput output (temporary->getFile());

    if (! output.openedOk())
        return {};

    auto format = makeFormat (flac);
    auto forwarding = output.createForwardingStream();
    std::unique_ptr<juce::AudioFormatWriter> writer (format->createWriterFor (
        forwarding.get(), sampleRate, static_cast<unsigned int> (numChannels), bitsPerSample, {}, 0));

    if (writer == nullptr)
        return {};

    forwarding.release();

    bool ok = true;
    juce::AudioBuffer<float> block (numChannels, blockFrames);

    for (std::int64_t pos = 0; pos < totalFrames && ok; pos += blockFrames)
    {
        if (cancelled && cancelled())
        {
            ok = false;
            break;
        }

        const auto n = static_cast<int> (std::min<std::int64_t> (blockFrames, totalFrames - pos));
        // The fill callback learns the frame count from the block's size, which is smaller for the
        // last block. Clearing it first means that frames the callback leaves alone are written as
        // silence.
        block.setSize (numChannels, n, false, false, true);
        block.clear();
        fill (block, pos);
        ok = writer->writeFromFloatArrays (block.getArrayOfReadPointers(), numChannels, n);
    }

    writer.reset();
    const bool complete = output.finish();

    // Cancelling during the final flush still discards the file, although it is complete by then.
    if (! ok || ! complete || (cancelled && cancelled()))
        return {};

    return temporary;
}

} // namespace kestrove::rewrite::engine
