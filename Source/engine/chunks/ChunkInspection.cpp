/*
 * Turns a stored chunk into what an inspector displays: a flat record of facts, and a small
 * waveform picture. The record combines fields of the chunk passed in with the retained count and
 * pin state the store reports for the chunk's key. The picture is drawn only when the same
 * audio-state test that fills the record says the chunk is decodable, so the two agree. Decoding
 * uses codecs created for that one call, and nothing is kept between calls except a table of which
 * stream types decode to audio.
 */
#include "engine/chunks/ChunkInspection.h"

#include "engine/chunks/AudioChunkPayload.h"
#include "engine/chunks/ChunkPayloadSet.h"
#include "engine/chunks/FileChunkPayload.h"
#include "engine/chunks/FlacAudioChunkPayload.h"
#include "engine/chunks/MidiChunkPayload.h"

#include <algorithm>
#include <array>

namespace kestrove::rewrite
{

namespace
{

constexpr auto opusLabel = "192 kbps Opus";
constexpr auto losslessLabel = "Lossless FLAC";

/** Whether each stream type's codec decodes to audio; asked once per process. */
bool inspectedAsAudio (std::uint8_t streamType)
{
    // A function-local static is initialised once even when several threads arrive together, so
    // the three codecs are built only for the first question.
    static const std::array<bool, 3> table = []
    {
        return std::array<bool, 3> { engine::AudioChunkPayload ().decodesToAudio (),
                                     engine::MidiChunkPayload ().decodesToAudio (),
                                     engine::FileChunkPayload ().decodesToAudio () };
    }();

    // The range test must come first: stream type 3 or above has no table entry and counts as not
    // audio.
    return streamType < table.size () && table[streamType];
}

juce::String kindLabelOf (const engine::Chunk& chunk)
{
    // A marker still carries the stream type of its key, so it has to be recognised before the
    // switch or it would be labelled as ordinary audio.
    if (chunk.silenceMarker)
        return "Silence marker";

    switch (chunk.key.streamType)
    {
        case engine::streamTypeByte (engine::StreamType::audio):
            return chunk.lossless ? losslessLabel : opusLabel;
        case engine::streamTypeByte (engine::StreamType::midi):
            return "MIDI events";
        case engine::streamTypeByte (engine::StreamType::file):
            return "File segment";
        default:
            return "Unknown stream";
    }
}

// The order of the tests decides the answer: a silence marker has no payload either and would
// otherwise be reported as audioNoPayload.
int audioStateOf (const engine::Chunk& chunk)
{
    if (chunk.silenceMarker)
        return ChunkInspection::audioSilenceMarker;

    if (chunk.payload.getSize () == 0)
        return ChunkInspection::audioNoPayload;

    return inspectedAsAudio (chunk.key.streamType) ? ChunkInspection::audioDecodable : ChunkInspection::audioNotAudio;
}

} // namespace

ChunkInspection describeChunk (engine::ChunkStore& store, int slot, const engine::Chunk& chunk)
{
    ChunkInspection record;
    record.found = true;
    record.payloadBytes = static_cast<std::uint32_t> (chunk.payload.getSize ());
    record.frames = chunk.frames;
    // The divisor is cast to double so that positions inside a beat survive; an integer division
    // would cut them off.
    record.startBeat = chunk.key.tickStart / static_cast<double> (engine::ticksPerBeat);
    record.endBeat = chunk.key.tickEnd / static_cast<double> (engine::ticksPerBeat);
    record.kindLabel = kindLabelOf (chunk);
    // Padding to 16 digits must precede the cut, since toHexString omits leading zeros:
    // 0x00ab000000000000 gives 14 digits, is padded to "00ab000000000000" and shows as "00ab0000".
    record.hashText =
        juce::String::toHexString (static_cast<juce::int64> (chunk.contentHash)).paddedLeft ('0', 16).substring (0, 8);
    record.streamType = chunk.key.streamType;
    record.unitLabel = chunk.key.streamType == engine::streamTypeByte (engine::StreamType::midi) ? "events" : "frames";
    record.audioState = audioStateOf (chunk);
    record.key = chunk.key;
    record.own = slot == 0;
    record.slot = slot;
    // This call and isPinned each lock the store on their own, so the two values may come from
    // slightly different moments.
    record.retainedTakes = store.retainedCount (chunk.key);
    record.pinned = store.isPinned (chunk.key);
    return record;
}

std::vector<float> summariseWaveform (const engine::Chunk& chunk, int columns)
{
    std::vector<float> peaks;
    if (columns <= 0 || audioStateOf (chunk) != ChunkInspection::audioDecodable)
        return peaks;

    engine::ChunkPayloadSet codecs;
    engine::FlacAudioChunkPayload lossless;
    // The set has no FLAC codec, so a lossless take needs the separate one; forType would return
    // the Opus codec for it.
    engine::ChunkPayload* codec = chunk.lossless ? &lossless : codecs.forType (chunk.key.streamType);
    if (codec == nullptr || ! codec->codecReady() || ! codec->decodesToAudio())
        return peaks;

    // The decoded samples spread over the columns by the chunk's frame count (960 samples a frame), as the lanes
    // draw it; what a decoder gives beyond that lands in the last column.
    const auto expected = std::max<std::int64_t> (1, static_cast<std::int64_t> (std::max (chunk.frames, 0)) * 960);
    // Both arrays start at zero, so a column no sample reaches is a flat line, a low is at most 0
    // and a high at least 0.
    std::vector<float> lows (static_cast<std::size_t> (columns), 0.0f), highs (lows);
    std::int64_t position = 0;
    codec->resetDecoder();
    codec->decodeAll (chunk,
                      [&] (const juce::AudioBuffer<float>& block, int samples)
                      {
                          // A cleared block is silent: reading no channels leaves the columns at
                          // zero while position still advances, so later sound keeps its place.
                          const int channels = block.hasBeenCleared() ? 0 : std::min (block.getNumChannels(), 2);
                          for (int i = 0; i < std::min (samples, block.getNumSamples()); ++i, ++position)
                          {
                              // With 50 frames expected is 48000; at 100 columns sample 24000
                              // falls in column 50, and sample 48000 would give 100 and is held at
                              // 99.
                              const auto column = static_cast<std::size_t> (
                                  std::min<std::int64_t> (columns - 1, position * columns / expected));
                              for (int ch = 0; ch < channels; ++ch)
                              {
                                  const float sample = block.getSample (ch, i);
                                  lows[column] = std::min (lows[column], sample);
                                  highs[column] = std::max (highs[column], sample);
                              }
                          }
                          // Stops a decode that yields far more than the frame count promises; the
                          // test follows the whole block, so position can pass the limit by part
                          // of one.
                          return position < 2 * expected;
                      });
    // Nothing decoded gives an empty result instead of a flat line, which would look like silence.
    if (position == 0)
        return peaks;

    peaks.reserve (static_cast<std::size_t> (2 * columns));
    for (std::size_t column = 0; column < lows.size(); ++column)
    {
        peaks.push_back (lows[column]);
        peaks.push_back (highs[column]);
    }
    return peaks;
}

} // namespace kestrove::rewrite
