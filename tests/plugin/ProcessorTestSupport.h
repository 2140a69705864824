#pragma once

#include "engine/chunks/AudioChunkPayload.h"
#include "engine/foundation/Environment.h"
#include "engine/foundation/SettingsFile.h"
#include "plugin/PluginProcessor.h"
#include "support/LogWatch.h"
#include "support/MessagePump.h"
#include "support/WaitUntil.h"

#include "playhead/ScriptedPlayHead.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <thread>

#include <vector>
#include <xmmintrin.h>

namespace kestrove::rewrite::testing
{

/** A pending settings value for the next processor built, removed again afterwards. */
class ScopedSetting
{
public:
    ScopedSetting (const juce::String& k, const juce::var& value) : key (k)
    {
        engine::settingsFile ().setValue (key, value);
    }
    ~ScopedSetting () { engine::settingsFile ().removeValue (key); }

    ScopedSetting (const ScopedSetting&) = delete;
    ScopedSetting& operator= (const ScopedSetting&) = delete;

private:
    juce::String key;
};

/** A play head that reports whatever the test set (nothing while it is empty), and notes the floating-point
    control word in force when the processor asks it. */
class FixedPlayHead final : public juce::AudioPlayHead
{
public:
    juce::Optional<PositionInfo> position;
    mutable unsigned int controlWordSeen = 0;

    juce::Optional<PositionInfo> getPosition () const override
    {
        controlWordSeen = _mm_getcsr ();
        return position;
    }

    static PositionInfo playingAt (double ppq, double bpm = 120.0, bool playing = true)
    {
        PositionInfo info;
        info.setIsPlaying (playing);
        info.setBpm (bpm);
        info.setPpqPosition (ppq);
        info.setTimeInSamples ((juce::int64)std::llround (ppq * 60.0 / bpm * 48000.0));
        info.setTimeSignature (TimeSignature { 4, 4 });
        return info;
    }
};

/** Seeded white noise at the given level. */
inline float noiseSample (std::mt19937& random, float level = 0.3f)
{
    std::uniform_real_distribution<float> d (-level, level);
    return d (random);
}

/** A take of 1-beat Opus chunks of seeded noise from beat 0 at 120 bpm, keyed for the given peer. */
inline std::vector<engine::Chunk> opusNoiseTake (int beats, std::uint32_t peer, unsigned seed = 11)
{
    constexpr int samplesPerBeat = 24000;
    std::mt19937 random (seed);
    engine::AudioChunkPayload opus;
    opus.codecReady ();
    std::vector<engine::Chunk> chunks;
    for (int k = 0; k < beats; ++k)
    {
        juce::AudioBuffer<float> part (2, samplesPerBeat);
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < samplesPerBeat; ++i)
                part.setSample (ch, i, noiseSample (random));
        engine::EncodedPayload encoded;
        opus.encode (part, samplesPerBeat, encoded);
        engine::Chunk chunk;
        chunk.key.peer = peer;
        chunk.key.tickStart = k * engine::ticksPerBeat;
        chunk.key.tickEnd = (k + 1) * engine::ticksPerBeat;
        chunk.payload = encoded.bytes;
        chunk.contentHash = encoded.contentHash;
        chunk.frames = (std::int32_t)encoded.frames;
        chunks.push_back (std::move (chunk));
    }
    return chunks;
}

} // namespace kestrove::rewrite::testing
