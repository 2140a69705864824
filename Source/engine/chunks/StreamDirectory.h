#pragma once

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

/** The names of the streams one plug-in instance knows, per (peer, streamId, streamType). Written by the
    hub-linking code, read by the editor and the reference-lane import. Writers change rows under the mutex
    and then raise revision and the member's slotRevision. */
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

    /** Every row in map order, copied under the mutex. */
    std::vector<Row> snapshot () const;

    mutable std::mutex mutex;
    std::map<RowKey, Entry> rows;
    std::atomic<std::uint64_t> revision { 0 };
    /** Index 0 this instance, 1..5 the peer slots. */
    std::array<std::atomic<std::uint64_t>, memberCount> slotRevision {};
};

} // namespace kestrove::rewrite
