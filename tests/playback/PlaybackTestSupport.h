#pragma once

// Builders for playback tests: a transport to steer, takes encoded the way the capture path frames them and
// small signal helpers.

#include "engine/chunks/AudioChunkPayload.h"
#include "engine/chunks/ChunkStore.h"
#include "engine/chunks/FlacAudioChunkPayload.h"
#include "engine/playback/PlaybackMixer.h"
#include "engine/timeline/CaptureStatus.h"
#include "support/EncodedChunk.h"
#include "support/LogWatch.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace kestrove::rewrite::testing
{

using engine::Chunk;
using engine::PlaybackMixer;

/** The host transport a test steers: what readHostSnapshot returns on every thread. */
struct TransportRig
{
    CaptureStatus status;

    void set (double bpm, double ppq, bool playing, bool looping = false, double loopStart = 0.0, double loopEnd = 0.0)
    {
        HostTransportSnapshot snapshot;
        snapshot.bpm = bpm;
        snapshot.ppqPosition = ppq;
        snapshot.isPlaying = playing;
        snapshot.isLooping = looping;
        snapshot.loopStartPpq = loopStart;
        snapshot.loopEndPpq = loopEnd;
        status.snapshot.publish (snapshot);
    }
};

inline Chunk::Key audioKey (std::int32_t tickStart, std::int32_t tickEnd, std::uint32_t peer = 0,
                            std::uint16_t stream = 0)
{
    Chunk::Key key;
    key.peer = peer;
    key.streamId = stream;
    key.streamType = engine::streamTypeByte (engine::StreamType::audio);
    key.tickStart = tickStart;
    key.tickEnd = tickEnd;
    return key;
}

/** Stereo 48 kHz sines at two frequencies. */
inline juce::AudioBuffer<float> sines (int numSamples, double leftHz, double rightHz, float gain, double rate = 48000.0)
{
    juce::AudioBuffer<float> buffer (2, numSamples);
    for (int i = 0; i < numSamples; ++i)
    {
        buffer.setSample (0, i, gain * (float)std::sin (2.0 * juce::MathConstants<double>::pi * leftHz * i / rate));
        buffer.setSample (1, i, gain * (float)std::sin (2.0 * juce::MathConstants<double>::pi * rightHz * i / rate));
    }
    return buffer;
}

/** Rounds to 24-bit steps, so a lossless path gives the audio back exactly. */
inline void quantise24 (juce::AudioBuffer<float>& buffer)
{
    for (int c = 0; c < buffer.getNumChannels (); ++c)
        for (int i = 0; i < buffer.getNumSamples (); ++i)
            buffer.setSample (c, i, (float)(std::round ((double)buffer.getSample (c, i) * 8388608.0) / 8388608.0));
}

/** One chunk of audio, encoded with the codec given (its encoder state carries over between calls, as in the
    capture path). */
inline Chunk encodeChunk (engine::ChunkPayload& codec, const juce::AudioBuffer<float>& audio, int start, int count,
                          const Chunk::Key& key, bool lossless)
{
    juce::AudioBuffer<float> part (2, count);
    part.clear ();
    for (int c = 0; c < 2; ++c)
    {
        const int available = std::max (0, std::min (count, audio.getNumSamples () - start));
        if (available > 0)
            part.copyFrom (c, 0, audio, c, start, available);
    }

    engine::EncodedPayload encoded;
    codec.encode (part, count, encoded);
    return encodedChunk (key, std::move (encoded), lossless);
}

/** A take of 48 kHz audio (sample 0 at beat 0) cut into chunks as the capture path frames them: chunk k of
    chunkBeats covers the grid slot k, starts with the sample at the slot's start and holds whole 960-sample
    frames up to at least the slot's end (the last frame's overshoot is repeated at the next chunk's start).
    One Opus encoder runs through the whole take. */
inline std::vector<Chunk> captureTake (const juce::AudioBuffer<float>& audio48, double bpm, double chunkBeats,
                                       int firstSlot, int slotCount, bool lossless, std::uint32_t peer = 0,
                                       std::uint16_t stream = 0)
{
    engine::AudioChunkPayload opus;
    engine::FlacAudioChunkPayload flac;
    opus.codecReady ();
    const double spb48 = 48000.0 * 60.0 / bpm;
    const double slot = spb48 * chunkBeats;
    std::vector<Chunk> chunks;

    for (int k = firstSlot; k < firstSlot + slotCount; ++k)
    {
        const auto slotStart = (int)std::llround (k * slot);
        const auto slotEnd = (int)std::llround ((k + 1) * slot);
        const int frames = (slotEnd - slotStart + 959) / 960;
        const auto key = audioKey ((std::int32_t)std::llround (k * chunkBeats * 960.0),
                                   (std::int32_t)std::llround ((k + 1) * chunkBeats * 960.0), peer, stream);
        engine::ChunkPayload& codec = lossless ? static_cast<engine::ChunkPayload&> (flac) : opus;
        chunks.push_back (encodeChunk (codec, audio48, slotStart, frames * 960, key, lossless));
    }

    return chunks;
}

inline void putAll (engine::ChunkStore& store, std::vector<Chunk> chunks)
{
    for (auto& chunk : chunks)
        store.put (std::move (chunk), false);
}

/** Bakes one exact window with the mixer's codecs and returns it (null when the bake yields none). */
inline std::unique_ptr<PlaybackMixer::SessionAudio, std::function<void (PlaybackMixer::SessionAudio*)>>
bakeRequested (PlaybackMixer& mixer, PlaybackMixer::WindowBake& request, double bpm, bool* ok = nullptr)
{
    const std::lock_guard<std::mutex> lock (mixer.getBakeMutex ());
    const bool result = mixer.bakeWindow (bpm, &request);
    if (ok != nullptr)
        *ok = result;
    auto* window = request.result;
    request.result = nullptr;
    return { window, [&mixer] (PlaybackMixer::SessionAudio* w) { mixer.destroyWindow (w); } };
}

/** Largest absolute difference between two buffers over a range (channels 0 and 1). */
inline float maxDifference (const juce::AudioBuffer<float>& a, int aStart, const juce::AudioBuffer<float>& b,
                            int bStart, int count)
{
    float worst = 0.0f;
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < count; ++i)
            worst = std::max (worst, std::abs (a.getSample (c, aStart + i) - b.getSample (c, bStart + i)));
    return worst;
}

} // namespace kestrove::rewrite::testing
