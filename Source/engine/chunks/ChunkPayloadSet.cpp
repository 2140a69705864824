/*
 * Creates codecs on demand, one per stream type, and hands out a codec only once it reports itself
 * ready.
 */
#include "engine/chunks/ChunkPayloadSet.h"

#include "engine/chunks/AudioChunkPayload.h"
#include "engine/chunks/FileChunkPayload.h"
#include "engine/chunks/MidiChunkPayload.h"

namespace kestrove::rewrite::engine
{

namespace
{

std::unique_ptr<ChunkPayload> makeCodec (std::uint8_t streamType)
{
    switch (static_cast<StreamType> (streamType))
    {
        case StreamType::audio:
            return std::make_unique<AudioChunkPayload> ();
        case StreamType::midi:
            return std::make_unique<MidiChunkPayload> ();
        case StreamType::file:
            return std::make_unique<FileChunkPayload> ();
    }

    return nullptr;
}

} // namespace

ChunkPayloadSet::ChunkPayloadSet () = default;
ChunkPayloadSet::~ChunkPayloadSet () = default;

ChunkPayload* ChunkPayloadSet::forType (std::uint8_t streamType)
{
    // Must precede the array access; it also means makeCodec is asked only for types it knows.
    if (streamType > highestStreamType)
        return nullptr;

    auto& slot = slots[streamType];

    if (slot.codec == nullptr)
        slot.codec = makeCodec (streamType);

    // Readiness is remembered only on success, so a codec that failed is kept and asked again on
    // the next call.
    if (! slot.ready)
        slot.ready = slot.codec->codecReady ();

    return slot.ready ? slot.codec.get () : nullptr;
}

} // namespace kestrove::rewrite::engine
