#pragma once

#include "engine/foundation/TimedMutex.h"

#include <juce_core/juce_core.h>

#include <mutex>
#include <vector>

namespace kestrove::rewrite
{
namespace engine
{
/** One row of the recent-sessions list. Rows are merged by sessionId (exact comparison). */
struct RecentSessionEntry
{
    juce::String sessionId;
    juce::String label;
    juce::StringArray peers;
    juce::int64 lastOpenedMs = 0; // milliseconds since the Unix epoch
    juce::String projectId;       // the project cache id of the session's folder, empty when none
    juce::int64 cachedBytes = 0;
    bool inCloud = false;
};
} // namespace engine

/** The sessions the user had open recently, in one JSON file shared by every plug-in instance on the
    computer. Changes made here are held as pending until a save re-reads the file under an
    inter-process lock and re-applies them on top of what other instances wrote.

    Callers hold `mutex` around every operation and around reading `rows`; the operations do not take
    it themselves. */
class RecentSessionList
{
public:
    /** Insert or refresh the entry's row, or (remove) forget the row with the entry's sessionId. */
    struct PendingChange
    {
        engine::RecentSessionEntry entry;
        bool remove = false;
    };

    static constexpr int maxRows = 20;
    static constexpr juce::int64 maxFileBytes = 262144;
    static constexpr int maxJsonDepth = 16;
    static constexpr int lockTimeoutMs = 100;

    std::mutex mutex;
    juce::File file;
    std::vector<engine::RecentSessionEntry> rows; // newest first, at most maxRows
    std::vector<PendingChange> pending;           // at most one per sessionId, in the order made

    /** Replaces the rows by the file's; an unreadable, oversized, too deeply nested or malformed file
        gives no rows. */
    void load();

    /** Applies one change to the rows; true when a row with that sessionId was removed. */
    bool mergeEntry (const PendingChange& change);

    /** Applies the change now and holds it for the next save. */
    bool put (const PendingChange& change);

    /** Writes the pending changes merged into the file's current content. True only when a pending
        removal of sessionIdOfInterest removed a row from the freshly read file and the result was
        written. Lock timeouts and write failures return false and keep the pending changes. */
    bool save (const juce::String& sessionIdOfInterest);

    /** The name of the inter-process lock guarding the file at this full path. */
    static juce::String lockNameFor (const juce::String& fullPath);

    /** The one save mutex shared by every list in the process (inter-process file locks do not
        exclude threads of the same process). */
    static engine::TimedMutex& processSaveMutex();
};

} // namespace kestrove::rewrite
