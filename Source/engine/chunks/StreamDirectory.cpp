/*
 * Keeps a sorted map of stream names and turns it into snapshots, lists and the message sent to
 * peers. setLabel, noteStream and applyPeerRows settle on a name and hand it to putLocked, which
 * adds or changes the row; eraseMember takes a member's rows out. These writers work under the
 * mutex, release it, and call bump only when something changed. A reader that sees a raised
 * revision and then takes the mutex therefore finds that change already made.
 */
#include "engine/chunks/StreamDirectory.h"

#include "engine/chunks/Chunk.h"

namespace kestrove::rewrite
{

namespace
{

constexpr std::uint8_t fileStreamType = engine::streamTypeByte (engine::StreamType::file);

// The cut happens before putLocked compares names, so an over-long name sent twice equals the
// stored one and counts as no change.
juce::String nameOrDefault (std::uint16_t streamId, const juce::String& name)
{
    return name.isEmpty() ? StreamDirectory::defaultName (streamId) : name.substring (0, StreamDirectory::maxNameChars);
}

} // namespace

std::vector<StreamDirectory::Row> StreamDirectory::snapshot() const
{
    std::vector<Row> result;
    const std::lock_guard<std::mutex> lock (mutex);
    result.reserve (rows.size());

    for (const auto& [key, entry] : rows)
        result.push_back ({ std::get<0> (key), std::get<1> (key), std::get<2> (key), entry.name, entry.announced });

    return result;
}

juce::String StreamDirectory::defaultName (std::uint16_t streamId)
{
    return streamId == 0 ? juce::String ("Master") : "Stream " + juce::String (streamId);
}

int StreamDirectory::rowCountLocked (std::uint32_t peer) const
{
    // Keys sort by peer first, so a member's rows lie side by side: for peer 2, between {2, 0, 0}
    // and {2, 65535, 255}.
    const auto first = rows.lower_bound ({ peer, 0, 0 });
    const auto last = rows.upper_bound ({ peer, 0xffff, 0xff });
    return (int) std::distance (first, last);
}

bool StreamDirectory::putLocked (std::uint32_t peer, std::uint16_t streamId, std::uint8_t streamType,
                                 const juce::String& name, bool named)
{
    const auto found = rows.find ({ peer, streamId, streamType });
    if (found != rows.end())
    {
        // An unnamed put leaves an existing row alone. A named put with the same text still counts
        // as a change while the row is unannounced: after noteStream, naming stream 3 "Stream 3"
        // turns announced on and returns true.
        if (! named || (found->second.announced && found->second.name == name))
            return false;
        found->second = { name, true };
        return true;
    }
    // Reached only for a new key, so a member with 32 rows can still rename those it has.
    if (rowCountLocked (peer) >= maxRowsPerMember)
        return false;
    rows.emplace (RowKey { peer, streamId, streamType }, Entry { name, named });
    return true;
}

void StreamDirectory::bump (std::uint32_t peer) noexcept
{
    revision.fetch_add (1);
    // A peer of 6 or more has no slot to index; only the overall revision moves for it.
    if (peer < (std::uint32_t) memberCount)
        slotRevision[peer].fetch_add (1);
}

bool StreamDirectory::setLabel (std::uint16_t streamId, std::uint8_t streamType, const juce::String& name)
{
    bool changed = false;
    {
        const std::lock_guard<std::mutex> lock (mutex);
        changed = putLocked (0, streamId, streamType, nameOrDefault (streamId, name), true);
    }
    if (changed)
        bump (0);
    return changed;
}

bool StreamDirectory::noteStream (std::uint32_t peer, std::uint16_t streamId, std::uint8_t streamType)
{
    bool added = false;
    {
        const std::lock_guard<std::mutex> lock (mutex);
        added = putLocked (peer, streamId, streamType, defaultName (streamId), false);
    }
    if (added)
        bump (peer);
    return added;
}

bool StreamDirectory::applyPeerRows (std::uint32_t peer,
                                     const std::vector<engine::WireProtocol::StreamDirectoryRow>& announced)
{
    // Member 0 holds this instance's own rows, which a peer's announcement must not rename.
    if (peer < 1 || peer >= (std::uint32_t) memberCount)
        return false;

    int changes = 0;
    {
        const std::lock_guard<std::mutex> lock (mutex);
        // A row with an unknown type, or one beyond the member's limit, is skipped and the rest
        // still apply.
        for (const auto& row : announced)
            if (row.streamType <= engine::highestStreamType &&
                putLocked (peer, row.streamId, row.streamType, nameOrDefault (row.streamId, row.name), true))
                ++changes;
    }
    // One step for each changed row: three renamed streams raise both counters by three, as three
    // separate calls would.
    for (int i = 0; i < changes; ++i)
        bump (peer);
    return changes > 0;
}

bool StreamDirectory::eraseMember (std::uint32_t peer)
{
    bool erased = false;
    {
        const std::lock_guard<std::mutex> lock (mutex);
        const auto first = rows.lower_bound ({ peer, 0, 0 });
        const auto last = rows.upper_bound ({ peer, 0xffff, 0xff });
        // Decided before the erase, which invalidates first.
        erased = first != last;
        rows.erase (first, last);
    }
    if (erased)
        bump (peer);
    return erased;
}

juce::String StreamDirectory::nameOf (std::uint32_t peer, std::uint16_t streamId, std::uint8_t streamType) const
{
    const std::lock_guard<std::mutex> lock (mutex);
    const auto found = rows.find ({ peer, streamId, streamType });
    return found != rows.end() ? found->second.name : juce::String();
}

juce::MemoryBlock StreamDirectory::encodeOwnStreams() const
{
    std::vector<engine::WireProtocol::StreamDirectoryRow> named;
    {
        const std::lock_guard<std::mutex> lock (mutex);
        // Own rows have peer 0 and sort first, so the walk stops at the first peer's row.
        for (auto it = rows.lower_bound ({ 0, 0, 0 }); it != rows.end() && std::get<0> (it->first) == 0; ++it)
            if (it->second.announced)
                named.push_back ({ std::get<1> (it->first), std::get<2> (it->first), it->second.name });
    }
    return engine::WireProtocol::encodeStreamDirectory (named);
}

std::vector<StreamDirectory::StreamRef> StreamDirectory::listedStreams() const
{
    std::vector<StreamRef> listed;
    const std::lock_guard<std::mutex> lock (mutex);
    // Unannounced rows are listed too, unlike in encodeOwnStreams.
    for (const auto& [key, entry] : rows)
        if (std::get<1> (key) != 0 && std::get<2> (key) != fileStreamType)
            listed.push_back ({ std::get<0> (key), std::get<1> (key), std::get<2> (key) });
    return listed;
}

} // namespace kestrove::rewrite
