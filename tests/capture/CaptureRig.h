#pragma once

#include "engine/capture/CaptureBlock.h"
#include "engine/capture/CaptureRing.h"
#include "engine/capture/ChunkEncoder.h"
#include "engine/chunks/AudioChunkPayload.h"
#include "engine/chunks/ChunkStore.h"
#include "engine/chunks/FlacAudioChunkPayload.h"
#include "engine/foundation/WorkerStop.h"
#include "engine/timeline/CaptureStatus.h"
#include "support/LogWatch.h"

#include <juce_core/juce_core.h>

#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace kestrove::rewrite::testing
{

/** The capture path as the processor wires it: status, ring, own store and encoder. The test thread plays
    the audio thread (one host block at a time, through the same calls processBlock makes) and runs the
    encoder's passes directly. */
struct CaptureRig
{
    using Signal = std::function<float (double beat, int channel)>;

    CaptureRig (double hostRate, double chunkBeats, double hostBpm = 120.0, int ringCapacity = 0,
                std::unique_ptr<engine::ChunkPayload> lossless = std::make_unique<engine::FlacAudioChunkPayload> ())
        : encoder (ring, store, status, std::move (lossless)), rate (hostRate), bpm (hostBpm)
    {
        ring.prepare (ringCapacity > 0 ? ringCapacity : CaptureRing::capacityForRate (rate), 2);
        encoder.prepare (rate, chunkBeats);
    }

    double framesPerBeat () const { return rate * 60.0 / bpm; }

    /** Where the transport stands, in host frames from beat 0. */
    void locate (double beat) { frame = beat * framesPerBeat (); }
    double beat () const { return frame / framesPerBeat (); }

    void setLoop (double startBeat, double endBeat) { loop = std::make_pair (startBeat, endBeat); }

    /** One host block as the audio callback handles it: publish the transport, push the audio, write the gate. */
    void playBlock (int frames = 0)
    {
        frames = frames > 0 ? frames : blockFrames;
        const double spb = framesPerBeat ();

        juce::AudioPlayHead::PositionInfo info;
        info.setIsPlaying (playing);
        info.setBpm (bpm);
        if (hostReportsPosition)
            info.setPpqPosition (beat () + ppqError);
        if (hostReportsSamples)
            info.setTimeInSamples (static_cast<std::int64_t> (std::llround (frame)));
        if (loop)
        {
            info.setIsLooping (true);
            info.setLoopPoints (juce::AudioPlayHead::LoopPoints { loop->first, loop->second });
        }
        publishHostSnapshot (status, info);
        ppqError = 0.0;

        std::uint32_t gate =
            CaptureGate::admitted | CaptureGate::sessionOpen | CaptureGate::noImportPrompt | CaptureGate::rolePermits;
        if (!playing)
        {
            status.captureGate.store (gate);
            return;
        }
        gate |= CaptureGate::playing;

        // The host's own wrap: the first frame at or after the loop end plays the loop start.
        int wrapAt = frames;
        double untilEnd = 0.0;
        if (loop)
        {
            untilEnd = loop->second * spb - frame;
            if (untilEnd <= frames)
                wrapAt = std::clamp (static_cast<int> (std::ceil (untilEnd - 1e-9)), 1, frames);
        }

        buffer.setSize (2, frames, false, false, true);
        for (int i = 0; i < frames; ++i)
        {
            // One division of an exact frame count: the same frame always plays the same sample.
            const double b = i < wrapAt ? (frame + i) / spb : (loop->first * spb + i - untilEnd) / spb;
            for (int ch = 0; ch < 2; ++ch)
                buffer.setSample (ch, i, signal ? signal (b, ch) : 0.0f);
        }

        const auto published = readHostSnapshot (status);
        const auto position = CaptureBlock::makeBlockPosition (info, published, rate);
        if (publishBlockAnchor)
            CaptureBlock::push (status, ring, buffer, frames, position, published.ppqPosition);
        else
            ring.pushBlock (buffer, frames, position);
        status.captureGate.store (gate | CaptureGate::captureOpen);
        CaptureBlock::copyRingCounters (status, ring);

        frame = wrapAt < frames ? loop->first * spb + (frames - untilEnd) : frame + frames;
    }

    /** Plays until the transport has advanced by `beats` (loop wraps included), running a pass every
        `blocksPerPass` blocks. */
    void play (double beats, int blocksPerPass = 4)
    {
        playing = true;
        const auto blocks = static_cast<int> (std::ceil (beats * framesPerBeat () / blockFrames - 1e-9));
        for (int n = 1; n <= blocks; ++n)
        {
            playBlock ();
            if (n % blocksPerPass == 0)
                encoder.processPass (false);
        }
        encoder.processPass (false);
    }

    /** The transport stops (and may move while stopped); the encoder sees it on its next passes. */
    void stop (std::optional<double> moveTo = std::nullopt, int passes = 1)
    {
        playing = false;
        if (moveTo)
            locate (*moveTo);
        playBlock ();
        for (int i = 0; i < passes; ++i)
            encoder.processPass (false);
    }

    std::vector<engine::Chunk> audioChunks ()
    {
        std::vector<engine::Chunk> out;
        store.chunksOfStream (0, 0, engine::streamTypeByte (engine::StreamType::audio), out);
        return out;
    }

    /** Every current take decoded and placed at 48 kHz sample tickStart x samples-per-tick; the rest is 0. */
    juce::AudioBuffer<float> decodePlaced (int totalSamples48)
    {
        juce::AudioBuffer<float> placed (2, totalSamples48);
        placed.clear ();
        engine::AudioChunkPayload opus;
        engine::FlacAudioChunkPayload flac;
        opus.codecReady ();
        const double samplesPerTick = 48000.0 * 60.0 / std::clamp (bpm, 20.0, 300.0) / engine::ticksPerBeat;
        for (const auto& chunk : audioChunks ())
        {
            if (chunk.silenceMarker)
                continue;
            auto at = static_cast<int> (std::llround (chunk.key.tickStart * samplesPerTick));
            engine::ChunkPayload& codec = chunk.lossless ? static_cast<engine::ChunkPayload&> (flac) : opus;
            codec.decodeAll (chunk,
                             [&] (const juce::AudioBuffer<float>& block, int n)
                             {
                                 for (int i = 0; i < n && at < totalSamples48; ++i, ++at)
                                     for (int ch = 0; ch < 2; ++ch)
                                         placed.setSample (ch, at, block.getSample (ch, i));
                                 return true;
                             });
        }
        return placed;
    }

    CaptureStatus status;
    CaptureRing ring;
    engine::ChunkStore store;
    engine::ChunkEncoder encoder;

    double rate;
    double bpm;
    int blockFrames = 512;
    double frame = 0.0;
    bool playing = false;
    std::optional<std::pair<double, double>> loop;
    Signal signal;
    bool hostReportsPosition = true;
    bool hostReportsSamples = true;
    bool publishBlockAnchor = true;
    double ppqError = 0.0; // added to the position the next block reports
    juce::AudioBuffer<float> buffer;
};

} // namespace kestrove::rewrite::testing
