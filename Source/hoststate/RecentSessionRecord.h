#pragma once

#include "engine/chunks/RecentSessionList.h"

#include <juce_core/juce_core.h>

#include <cstdint>

namespace kestrove::rewrite
{

/** What the processor knows about its session when it refreshes its recent-sessions row, gathered under its
    own locks (lane names and byte totals under the slot lock and the slot table's mutex). */
struct RecentSessionFacts
{
    juce::String handle;
    juce::String label;
    juce::String cacheId;
    std::int64_t nowMs = 0;
    /** The own store's bytes plus every peer lane store's. */
    std::int64_t cachedBytes = 0;
    /** The names of the current peer lanes, in slot order, empty names left out. */
    juce::StringArray peerNames;
    /** The session's cloud worker has uploaded or downloaded chunks. */
    bool cloudActivity = false;
};

enum class RecentSessionWrite
{
    unchanged,
    written,
    removed
};

/** Writes or refreshes the session's row: names seen before stay after the current ones (24 at most), a row
    with nothing to show (no names, no label) is removed, and a row that changed nothing is not rewritten
    within a minute. Takes the list's mutex. */
RecentSessionWrite recordRecentSession (RecentSessionList& list, const RecentSessionFacts& facts);

} // namespace kestrove::rewrite
