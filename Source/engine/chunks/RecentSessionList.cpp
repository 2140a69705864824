/*
 * Keeps a capped list of recently opened sessions in a JSON file that several processes may
 * update. put applies a change to the rows in memory at once and also queues it as pending. save
 * takes a lock within the process and then one between processes, reloads the file, replays the
 * pending changes on top and writes the result, so changes saved elsewhere in the meantime are
 * kept. The queue is emptied after a successful save, or when no file is set.
 */
#include "engine/chunks/RecentSessionList.h"

#include "engine/foundation/FileHelpers.h"

#include <algorithm>
#include <chrono>

namespace kestrove::rewrite
{
namespace
{
constexpr int fileFormatVersion = 1;

engine::RecentSessionEntry rowFromJson (const juce::var& item)
{
    // Missing text keys read as empty strings and a missing inCloud as false, so an incomplete row
    // still loads.
    engine::RecentSessionEntry row;
    row.sessionId = item["sessionId"].toString();
    row.label = item["label"].toString();
    row.projectId = item["projectId"].toString();
    row.lastOpenedMs = engine::getJsonInt64 (item, "lastOpenedMs");
    row.cachedBytes = engine::getJsonInt64 (item, "cachedBytes");
    row.inCloud = (bool) item["inCloud"];

    if (const auto* peers = item["peers"].getArray())
        for (const auto& peer : *peers)
            row.peers.add (peer.toString());

    return row;
}

juce::var rowToJson (const engine::RecentSessionEntry& row)
{
    juce::Array<juce::var> peers;
    for (const auto& peer : row.peers)
        peers.add (peer);

    const engine::JsonPair pairs[] = {
        { "sessionId", row.sessionId },       { "label", row.label },         { "peers", peers },
        { "lastOpenedMs", row.lastOpenedMs }, { "projectId", row.projectId }, { "cachedBytes", row.cachedBytes },
        { "inCloud", row.inCloud },
    };
    return engine::makeJsonObject (pairs, (int) std::size (pairs));
}

juce::String fileText (const std::vector<engine::RecentSessionEntry>& rows)
{
    juce::Array<juce::var> sessions;
    for (const auto& row : rows)
        sessions.add (rowToJson (row));

    const engine::JsonPair pairs[] = { { "version", fileFormatVersion }, { "sessions", sessions } };
    return juce::JSON::toString (engine::makeJsonObject (pairs, 2));
}
} // namespace

void RecentSessionList::load()
{
    rows.clear();

    if (file == juce::File() || ! file.existsAsFile() || file.getSize() > maxFileBytes)
        return;

    const auto text = file.loadFileAsString();

    // The decoded text can be larger than the file was when its size was checked, so it is
    // measured again. The nesting limit has to come before the parse, which recurses into nested
    // values.
    if ((juce::int64) text.getNumBytesAsUTF8() > maxFileBytes || ! engine::jsonDepthWithin (text, maxJsonDepth))
        return;

    const auto root = juce::JSON::parse (text);
    const auto* sessions = root.isObject() ? root["sessions"].getArray() : nullptr;

    if (sessions == nullptr)
        return;

    for (const auto& item : *sessions)
    {
        // Rows are matched by session id, so an item without one could not be told apart and is
        // skipped.
        if (! item.isObject() || item["sessionId"].toString().isEmpty())
            continue;

        rows.push_back (rowFromJson (item));

        if ((int) rows.size() == maxRows)
            break;
    }

    // Newest first; the stable sort keeps rows with equal times in file order.
    std::stable_sort (rows.begin(), rows.end(),
                      [] (const auto& a, const auto& b) { return a.lastOpenedMs > b.lastOpenedMs; });
}

bool RecentSessionList::mergeEntry (const PendingChange& change)
{
    const auto sizeBefore = rows.size();
    rows.erase (std::remove_if (rows.begin(), rows.end(),
                                [&] (const auto& row) { return row.sessionId == change.entry.sessionId; }),
                rows.end());
    // Also true when the old row is merely replaced by the new entry.
    const bool removed = rows.size() != sizeBefore;

    // A new or updated entry goes to the front, so the cut to maxRows below drops rows from the
    // far end.
    if (! change.remove)
        rows.insert (rows.begin(), change.entry);

    if ((int) rows.size() > maxRows)
        rows.resize ((size_t) maxRows);

    return removed;
}

bool RecentSessionList::put (const PendingChange& change)
{
    // Only the latest change per session stays queued: a put followed by a removal of the same id
    // leaves just the removal to replay.
    pending.erase (std::remove_if (pending.begin(), pending.end(),
                                   [&] (const auto& p) { return p.entry.sessionId == change.entry.sessionId; }),
                   pending.end());
    const bool removed = mergeEntry (change);
    pending.push_back (change);
    return removed;
}

bool RecentSessionList::save (const juce::String& sessionIdOfInterest)
{
    if (file == juce::File())
    {
        pending.clear();
        return false;
    }

    std::unique_lock<engine::TimedMutex> processLock (processSaveMutex(), std::defer_lock);

    // Running out of time on either lock leaves pending as it was, so a later save can try the
    // same changes again.
    if (! processLock.try_lock_for (std::chrono::milliseconds (lockTimeoutMs)))
        return false;

    juce::InterProcessLock fileLock (lockNameFor (file.getFullPathName()));

    if (! fileLock.enter (lockTimeoutMs))
        return false;

    // This discards the rows in memory, including what put merged into them; the replay below
    // brings those changes back.
    load();

    bool changed = false, result = false;

    for (const auto& change : pending)
    {
        const bool removed = mergeEntry (change);
        // Removing an id that is not in the file changes nothing, so a queue of only such removals
        // skips the write.
        changed = changed || ! change.remove || removed;

        // The result tells whether the session was still in the file when its removal was
        // replayed, not whether the save worked.
        if (change.remove && change.entry.sessionId == sessionIdOfInterest)
            result = removed;
    }

    // replaceWithText goes through a temporary file, so a failed write leaves the old file in
    // place; pending is then kept for another attempt.
    if (changed && ! (engine::createDirectoryTree (file.getParentDirectory()) &&
                      file.replaceWithText (fileText (rows), false, false, "\r\n")))
    {
        fileLock.exit();
        return false;
    }

    pending.clear();
    fileLock.exit();
    return result;
}

juce::String RecentSessionList::lockNameFor (const juce::String& fullPath)
{
    // Processes exclude each other only if they build the same name, so the prefix and the hash of
    // the path must stay the same in all of them.
    return "TavorineRecentSessions-" + juce::String::toHexString ((juce::uint64) fullPath.hashCode64());
}

engine::TimedMutex& RecentSessionList::processSaveMutex()
{
    // One mutex serves all lists in the process, even those with different files.
    static engine::TimedMutex saveMutex;
    return saveMutex;
}

} // namespace kestrove::rewrite
