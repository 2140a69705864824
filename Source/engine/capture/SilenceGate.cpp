/*
 * Walks one peer's stored audio and swaps chunks that measure as silent for silence markers. Each
 * index row passes from cheap to costly tests: marker hash and stream type, then payload size,
 * then a full decode. The decoder hands its blocks to a callback that accumulates energy, peak and
 * sample count in one Measurement per chunk, and the verdict is taken only once decoding has
 * finished. Whatever cannot be loaded, decoded whole or measured within the limit stays untouched.
 */
#include "engine/capture/SilenceGate.h"

#include "engine/chunks/AudioChunkPayload.h"
#include "engine/chunks/FlacAudioChunkPayload.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace kestrove::rewrite::engine
{

namespace
{

constexpr double negligibleLevel = 1.0e-10;
constexpr double levelOfNegligibleRms = -200.0;

struct Measurement
{
    double sumOfSquares = 0.0;
    double peak = 0.0;
    std::int64_t samples = 0;
    bool tooLong = false;
};

double catmullRom (double p0, double p1, double p2, double p3, double t) noexcept
{
    // The curve passes through p1 at t = 0 and p2 at t = 1. Samples 0, 1, 1, 0 give 1.125 at t =
    // 0.5, a peak that no single sample shows.
    return 0.5 * (2.0 * p1 + (p2 - p0) * t + (2.0 * p0 - 5.0 * p1 + 4.0 * p2 - p3) * t * t +
                  (3.0 * p1 - p0 - 3.0 * p2 + p3) * t * t * t);
}

/** Adds one decoded block; the peak includes points between samples (Catmull-Rom at 1/4, 1/2 and 3/4), where
    a reconstructed waveform can rise above every sample. */
bool measureBlock (Measurement& m, const juce::AudioBuffer<float>& block, int numSamples)
{
    const int count = std::min (numSamples, block.getNumSamples ());

    if (count > 0)
    {
        for (int channel = 0; channel < block.getNumChannels (); ++channel)
        {
            const float* x = block.getReadPointer (channel);
            double channelPeak = 0.0;

            for (int i = 0; i < count; ++i)
            {
                m.sumOfSquares += (double)x[i] * (double)x[i];
                channelPeak = std::max (channelPeak, std::abs ((double)x[i]));
            }

            for (int i = 0; count > 1 && i <= count - 2; ++i)
            {
                // The edge sample is repeated where a neighbour is missing, so each block is
                // interpolated on its own, without points across block boundaries.
                const double p0 = x[std::max (i - 1, 0)];
                const double p1 = x[i];
                const double p2 = x[i + 1];
                const double p3 = x[std::min (i + 2, count - 1)];

                for (const double t : { 0.25, 0.5, 0.75 })
                    channelPeak = std::max (channelPeak, std::abs (catmullRom (p0, p1, p2, p3, t)));
            }

            m.peak = std::max (m.peak, channelPeak);
        }
    }

    m.samples += (std::int64_t)count * block.getNumChannels ();

    if (m.samples <= SilenceGate::maxMeasuredSamples)
        return true;

    m.tooLong = true;
    return false;
}

bool isSilent (const Measurement& m)
{
    // Needs at least one sample; the caller checks that first. A NaN sample carries through the
    // sum and fails the comparison below, so the chunk counts as not silent.
    const double rms = std::sqrt (m.sumOfSquares / (double)m.samples);
    const double rmsDb = rms <= negligibleLevel ? levelOfNegligibleRms : 20.0 * std::log10 (rms);

    if (!((float)rmsDb < SilenceGate::silentRmsDb))
        return false;

    // The first test also keeps a zero peak away from the logarithm.
    return m.peak <= negligibleLevel || (float)(20.0 * std::log10 (m.peak)) < SilenceGate::silentPeakDb;
}

bool isCandidate (const Chunk& chunk)
{
    if (chunk.silenceMarker || chunk.frames <= 0 || chunk.payload.getSize () == 0)
        return false;

    // The budget grows with length: 50 frames may take up to 3200 bytes.
    return (std::int64_t)chunk.payload.getSize () <= SilenceGate::maxCandidateBytesPerFrame * chunk.frames;
}

} // namespace

void SilenceGate::pruneStoreToMarkers (ChunkStore& store, std::uint32_t peer)
{
    std::vector<ChunkStore::IndexEntry> rows;
    store.keysOfPeer (peer, rows);

    if (rows.empty ())
        return;

    AudioChunkPayload opus;
    FlacAudioChunkPayload flac;
    bool opusOpened = false;

    for (const auto& row : rows)
    {
        if (row.contentHash == silenceMarkerHash || row.key.streamType != streamTypeByte (StreamType::audio))
            continue;

        Chunk chunk;

        if (!store.get (row.key, chunk) || !isCandidate (chunk))
            continue;

        // One decoder of each kind serves the whole pass, hence the reset before each chunk.
        ChunkPayload* codec = &flac;

        if (!chunk.lossless)
        {
            // A codec that cannot be opened would fail every chunk alike: the pass ends here.
            if (!opusOpened && !opus.codecReady ())
                return;

            opusOpened = true;
            codec = &opus;
        }

        Measurement measurement;
        codec->resetDecoder ();
        const bool decoded =
            codec->decodeAll (chunk, [&measurement] (const juce::AudioBuffer<float>& block, int numSamples)
                              { return measureBlock (measurement, block, numSamples); });

        // A chunk that did not decode whole is left as it is: part of it may be loud.
        if (!decoded || measurement.tooLong || measurement.samples < 1 || !isSilent (measurement))
            continue;

        store.put (makeSilenceMarker (row.key), false);
    }
}

} // namespace kestrove::rewrite::engine
