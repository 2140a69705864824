#include "engine/chunks/ChunkInspection.h"

#include "engine/chunks/AudioChunkPayload.h"
#include "engine/chunks/FileChunkPayload.h"
#include "engine/chunks/MidiChunkPayload.h"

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
    static const std::array<bool, 3> table = []
    {
        return std::array<bool, 3> { engine::AudioChunkPayload ().decodesToAudio (),
                                     engine::MidiChunkPayload ().decodesToAudio (),
                                     engine::FileChunkPayload ().decodesToAudio () };
    }();

    return streamType < table.size () && table[streamType];
}

juce::String kindLabelOf (const engine::Chunk& chunk)
{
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
    record.startBeat = chunk.key.tickStart / static_cast<double> (engine::ticksPerBeat);
    record.endBeat = chunk.key.tickEnd / static_cast<double> (engine::ticksPerBeat);
    record.kindLabel = kindLabelOf (chunk);
    record.hashText =
        juce::String::toHexString (static_cast<juce::int64> (chunk.contentHash)).paddedLeft ('0', 16).substring (0, 8);
    record.streamType = chunk.key.streamType;
    record.unitLabel = chunk.key.streamType == engine::streamTypeByte (engine::StreamType::midi) ? "events" : "frames";
    record.audioState = audioStateOf (chunk);
    record.key = chunk.key;
    record.own = slot == 0;
    record.slot = slot;
    record.retainedTakes = store.retainedCount (chunk.key);
    record.pinned = store.isPinned (chunk.key);
    return record;
}

} // namespace kestrove::rewrite
