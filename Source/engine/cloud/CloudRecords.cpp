/*
 * Decides whether an index row describes a placement, by checking the form of its ids, its tick
 * range, its revision and its kind of content.
 */
#include "engine/cloud/CloudRecords.h"

#include "engine/cloud/CloudIdentifiers.h"

namespace kestrove::rewrite::engine
{
namespace
{
constexpr int maxPlacementAccountIdLength = 256;
constexpr int maxPlacementEpochIdLength = 128;

bool isOneLineText (const juce::String& text, int maxLength)
{
    const auto length = text.length();
    // Line breaks are refused because cloudLaneIdentity joins these ids with line feeds, where a
    // break inside one would shift the fields.
    return length >= 1 && length <= maxLength && ! text.containsAnyOf ("\r\n");
}
} // namespace

bool CloudChunkEntry::isValidPlacement() const
{
    return isSha256Hex (placementId) && isOneLineText (accountId, maxPlacementAccountIdLength) &&
           isOneLineText (epochId, maxPlacementEpochIdLength) && key.tickStart >= 0 && key.tickStart < key.tickEnd &&
           selectionRevision >= 0 && contentHash != silenceMarkerHash &&
           key.streamType != streamTypeByte (StreamType::file);
}

} // namespace kestrove::rewrite::engine
