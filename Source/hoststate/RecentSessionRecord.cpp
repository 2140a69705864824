/*
 * Keeps one session's row in the recent-sessions list up to date. recordRecentSession builds a new
 * row from the facts, merges in what the stored row already knows, and then removes, skips or
 * saves it. The helpers take the list's mutex themselves, so the caller must not hold it.
 */
#include "hoststate/RecentSessionRecord.h"

#include <algorithm>
#include <cstdlib>
#include <optional>

namespace kestrove::rewrite
{

namespace
{

constexpr int maxPeerNames = 24;
constexpr std::int64_t rewriteAfterMs = 60000;

// Returns a copy, so the merge and comparison can go on after the mutex is released.
std::optional<engine::RecentSessionEntry> existingRow (RecentSessionList& list, const juce::String& sessionId)
{
    const std::lock_guard<std::mutex> lock (list.mutex);
    const auto found = std::find_if (list.rows.begin(), list.rows.end(),
                                     [&sessionId] (const auto& row) { return row.sessionId == sessionId; });

    if (found == list.rows.end())
        return std::nullopt;

    return *found;
}

// Leaves lastOpenedMs out, so a row whose only news is the time counts as the same.
bool sameRow (const engine::RecentSessionEntry& a, const engine::RecentSessionEntry& b)
{
    return a.sessionId == b.sessionId && a.label == b.label && a.peers == b.peers && a.projectId == b.projectId &&
           a.cachedBytes == b.cachedBytes && a.inCloud == b.inCloud;
}

void putAndSave (RecentSessionList& list, const engine::RecentSessionEntry& row, bool remove)
{
    const std::lock_guard<std::mutex> lock (list.mutex);
    list.put ({ row, remove });
    list.save (row.sessionId);
}

} // namespace

RecentSessionWrite recordRecentSession (RecentSessionList& list, const RecentSessionFacts& facts)
{
    engine::RecentSessionEntry row;
    row.sessionId = facts.handle;
    row.label = facts.label;
    row.projectId = facts.cacheId;
    row.lastOpenedMs = facts.nowMs;
    row.cachedBytes = facts.cachedBytes;

    for (const auto& name : facts.peerNames)
        if (name.isNotEmpty() && row.peers.size() < maxPeerNames)
            row.peers.addIfNotAlreadyThere (name);

    const auto existing = existingRow (list, row.sessionId);

    // Current names come first and duplicates are dropped: A, B now and B, C stored give A, B, C.
    if (existing.has_value())
        for (const auto& name : existing->peers)
            if (row.peers.size() < maxPeerNames)
                row.peers.addIfNotAlreadyThere (name);

    if (row.peers.isEmpty() && row.label.isEmpty())
    {
        if (row.sessionId.isEmpty())
            return RecentSessionWrite::unchanged;

        putAndSave (list, row, true);
        return RecentSessionWrite::removed;
    }

    // Once set, the cloud mark stays for as long as the row exists.
    row.inCloud = (existing.has_value() && existing->inCloud) || facts.cloudActivity;

    // The absolute difference also covers a clock set back: 45000 ms either way skips the write,
    // 60000 ms does not.
    if (existing.has_value() && sameRow (*existing, row) &&
        std::llabs (existing->lastOpenedMs - facts.nowMs) < rewriteAfterMs)
        return RecentSessionWrite::unchanged;

    if (row.sessionId.isEmpty())
        return RecentSessionWrite::unchanged;

    putAndSave (list, row, false);
    return RecentSessionWrite::written;
}

} // namespace kestrove::rewrite
