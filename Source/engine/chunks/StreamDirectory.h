#pragma once

#include "engine/wire/WireProtocol.h"

#include <juce_core/juce_core.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

namespace kestrove::rewrite
{

/** The names of the streams one plug-in instance knows, per (peer, streamId, streamType): member 0 is this
    instance (on a Hub, its own streams and those its tracks contribute), 1..5 the peer slots. Written by the
    hub-linking code and the receive dispatcher, read by the editor and the reference-lane import. Writers
    change rows under the mutex and then raise revision and the member's slotRevision. Any thread.

    A row is announced when somebody named the stream; rows the hub link adds because a store holds the stream
    carry a default name ("Master" for stream 0, "Stream <id>" otherwise). Only announced rows of member 0 go
    to peers. At most 32 rows a member: a further stream gets no row, without notice. */
struct StreamDirectory
{
    /** Rows are ordered like the first three fields of a chunk key. */
    using RowKey = std::tuple<std::uint32_t, std::uint16_t, std::uint8_t>;

    struct Entry
    {
        juce::String name;
        bool announced = false;
    };

    /** One row of a snapshot. */
    struct Row
    {
        std::uint32_t peer = 0;
        std::uint16_t streamId = 0;
        std::uint8_t streamType = 0;
        juce::String name;
        bool announced = false;
    };

    static constexpr int maxRowsPerMember = 32;
    static constexpr int memberCount = 6;
    static constexpr int maxNameChars = 64;

    /** One stream as the hub link lists it. */
    struct StreamRef
    {
        std::uint32_t peer = 0;
        std::uint16_t streamId = 0;
        std::uint8_t streamType = 0;

        bool operator== (const StreamRef& other) const noexcept
        {
            return peer == other.peer && streamId == other.streamId && streamType == other.streamType;
        }
    };

    /** Every row in map order, copied under the mutex. */
    std::vector<Row> snapshot() const;

    static juce::String defaultName (std::uint16_t streamId);

    /** Names an own stream (member 0): an empty name gives the default, a longer one is cut to 64 characters.
        True when a row changed; a repeat of the same name changes nothing. */
    bool setLabel (std::uint16_t streamId, std::uint8_t streamType, const juce::String& name);

    /** Adds an unnamed row with the default name when the stream has none and the member has room; an existing
        row keeps its name. True when a row was added. */
    bool noteStream (std::uint32_t peer, std::uint16_t streamId, std::uint8_t streamType);

    /** Names the streams a peer announced (member 1..5); true when any row was added or renamed. */
    bool applyPeerRows (std::uint32_t peer, const std::vector<engine::WireProtocol::StreamDirectoryRow>& announced);

    /** Drops every row of the member (a peer lane reset); true when there was one. */
    bool eraseMember (std::uint32_t peer);

    /** The name of one row; empty when there is none. */
    juce::String nameOf (std::uint32_t peer, std::uint16_t streamId, std::uint8_t streamType) const;

    /** The STREAM_DIRECTORY message of the announced own streams, in map order; empty when there are none. */
    juce::MemoryBlock encodeOwnStreams() const;

    /** Every row except stream 0 and file streams, in map order. */
    std::vector<StreamRef> listedStreams() const;

private:
    /** Mutex held. */
    bool putLocked (std::uint32_t peer, std::uint16_t streamId, std::uint8_t streamType, const juce::String& name,
                    bool named);
    int rowCountLocked (std::uint32_t peer) const;
    void bump (std::uint32_t peer) noexcept;

public:
    mutable std::mutex mutex;
    std::map<RowKey, Entry> rows;
    std::atomic<std::uint64_t> revision { 0 };
    /** Index 0 this instance, 1..5 the peer slots. */
    std::array<std::atomic<std::uint64_t>, memberCount> slotRevision {};
};

} // namespace kestrove::rewrite
