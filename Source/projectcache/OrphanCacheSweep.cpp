/*
 * Walks a cache root one entry at a time and removes project folders whose whole tree is empty.
 * runSweep drives it: it calls runSlice, logs what describeSlice makes of the result, and either
 * waits for another slice or ends. Within a slice, SliceHold takes the locks, the Continuation
 * gives back the open listing, and Slice inventories each candidate before anything is removed.
 * SliceStats carries both the counters and the flags by which runSweep decides whether to go on.
 * The locks come first and the listing is touched only while they are held.
 */
#include "projectcache/OrphanCacheSweep.h"

#include "engine/foundation/DiagnosticsLog.h"
#include "projectcache/CacheRoot.h"

#include <juce_cryptography/juce_cryptography.h>

#include <chrono>
#include <set>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace kestrove::rewrite::cache_gc
{

namespace
{

namespace fs = std::filesystem;

// What inventory learned about a tree. Anything but onlyEmptyFolders is passed straight up through
// the recursion, so one file or one doubt settles the whole project folder.
enum Inventory
{
    onlyEmptyFolders = 0,
    holdsFile = 1,
    undecided = 2
};

/** Canonical roots being swept by a slice in this process: two instances never sweep one root at once. */
struct RootsInSweep
{
    std::mutex mutex;
    std::set<std::string> roots;
};

RootsInSweep& rootsInSweep()
{
    static RootsInSweep roots;
    return roots;
}

double monotonicMs()
{
    // Serves only for elapsed time within a slice. File times are compared with the sweep's start
    // time instead, since this counter has no relation to the calendar.
    return juce::Time::getMillisecondCounterHiRes();
}

std::int64_t modificationMs (const struct stat& status)
{
    // The cast comes before the multiplication so that it runs in 64 bits. Example: 12 s and
    // 345678901 ns give 12000 + 345 = 12345 ms.
    return (std::int64_t) status.st_mtim.tv_sec * 1000 + (std::int64_t) status.st_mtim.tv_nsec / 1000000;
}

/** The work and time allowance of one slice, and the counters it spends. */
struct Slice
{
    const Options& options;
    SliceStats& stats;
    const double start = monotonicMs();

    bool stopRequested() const { return options.shouldStop && options.shouldStop(); }

    bool outOfTime() const { return monotonicMs() - start >= options.sliceBudgetMs; }

    /** Whether one more unit of work fits; records why not. */
    bool allows()
    {
        // Stop is tested before the limits, so a stopped slice reports cancelled rather than
        // budget. Callers add to stats.work themselves once this returns true.
        if (stopRequested())
        {
            stats.cancelled = true;
            return false;
        }

        if (stats.work < options.maxWorkPerSlice && ! outOfTime())
            return true;

        stats.budget = true;
        return false;
    }

    /** lstat of a path, counting a failure, a link or anything but a folder as the Part's error kinds. */
    bool isPlainFolder (const std::string& path, struct stat& status)
    {
        // lstat describes a link itself and not its target, so a link to a folder ends up in the
        // links count and is not entered.
        if (::lstat (path.c_str(), &status) != 0)
        {
            ++stats.errors;
            return false;
        }

        if (S_ISLNK (status.st_mode))
        {
            ++stats.links;
            return false;
        }

        if (! S_ISDIR (status.st_mode))
        {
            ++stats.errors;
            return false;
        }

        return true;
    }

    /** Whether the folder holds nothing but empty folders (listed deepest first into emptyFolders), holds a file,
        or could not be decided. Stops at the first file. */
    int inventory (const std::string& path, int depth, std::vector<std::string>& emptyFolders, std::int64_t& newestMs)
    {
        // The project folder is depth 0. With maxDepth 64, level 64 is still read and level 65
        // makes the whole folder undecided, which keeps it.
        if (depth > options.maxDepth)
        {
            stats.budget = true;
            return undecided;
        }

        if (stopRequested())
        {
            stats.cancelled = true;
            return undecided;
        }

        if (stats.work >= options.maxWorkPerSlice || outOfTime())
        {
            stats.budget = true;
            return undecided;
        }

        ++stats.work;
        struct stat status
        {
        };

        if (! isPlainFolder (path, status))
            return undecided;

        // Collects the newest time over the folder and every folder below it. Adding or removing
        // an entry deep down changes only its direct parent's time, so the top folder's time alone
        // would not show it.
        newestMs = std::max (newestMs, modificationMs (status));
        std::error_code error;
        fs::directory_iterator it (path, error);

        if (error)
        {
            ++stats.errors;
            return undecided;
        }

        for (const fs::directory_iterator end; it != end;)
        {
            if (! allows())
                return undecided;

            ++stats.visited;
            ++stats.work;
            const auto child = it->path().string();
            struct stat childStatus
            {
            };

            if (::lstat (child.c_str(), &childStatus) != 0)
            {
                ++stats.errors;
                return undecided;
            }

            // A link makes the tree undecided, so a project folder holding one is neither removed
            // nor reported as kept.
            if (S_ISLNK (childStatus.st_mode))
            {
                ++stats.links;
                return undecided;
            }

            if (S_ISREG (childStatus.st_mode))
            {
                // Only the first file met is counted, because the search ends here. The byte total
                // is therefore a sample and not the folder's size.
                stats.bytes += (std::int64_t) childStatus.st_size;
                stats.sawFile = true;
                return holdsFile;
            }

            if (! S_ISDIR (childStatus.st_mode))
            {
                ++stats.errors;
                return undecided;
            }

            const auto inner = inventory (child, depth + 1, emptyFolders, newestMs);

            if (inner != onlyEmptyFolders)
                return inner;

            // The error_code form reports a failed read without throwing. The error must be
            // checked before the loop test, since a failed iterator becomes the end iterator and
            // would pass for a finished listing.
            it.increment (error);

            if (error)
            {
                ++stats.errors;
                return undecided;
            }
        }

        // Added after all its children, so for a/b/c the order is c, b, a. rmdir needs this order,
        // as it refuses a folder that still has entries.
        emptyFolders.push_back (path);
        return onlyEmptyFolders;
    }

    /** rmdir, deepest first: a folder that gained an entry meanwhile is refused by rmdir and survives. */
    void removeEmptyFolders (const std::vector<std::string>& folders)
    {
        for (const auto& folder : folders)
        {
            if (! allows())
            {
                ++stats.incomplete;
                return;
            }

            ++stats.work;
            struct stat status
            {
            };

            // Checked again because the path may have been replaced since the inventory.
            if (! isPlainFolder (folder, status))
            {
                ++stats.incomplete;
                return;
            }

            if (::rmdir (folder.c_str()) != 0)
            {
                ++stats.errors;
                ++stats.incomplete;
                return;
            }
        }

        // Counts project folders, not rmdir calls: a project folder with two empty folders inside
        // takes three calls and adds one. Leaving early above adds none.
        ++stats.removed;
    }
};

/** Releases what a slice took, whatever way it ends. */
struct SliceHold
{
    SliceHold (Continuation& c, SliceStats& s) : continuation (c), stats (s) {}
    SliceHold (const SliceHold&) = delete;
    SliceHold& operator= (const SliceHold&) = delete;

    Continuation& continuation;
    SliceStats& stats;
    // Does not wait: a second slice on the same continuation finds the lock taken and reports
    // ownerBusy. Must stay declared after continuation, which initialises it.
    std::unique_lock<std::mutex> continuationLock { continuation.mutex, std::try_to_lock };
    std::string claimedRoot;
    std::unique_ptr<juce::InterProcessLock> processLock;

    ~SliceHold()
    {
        // Without this lock nothing was claimed, and the continuation belongs to another slice.
        if (! continuationLock.owns_lock())
            return;

        if (stats.cancelled)
            continuation.release();

        // Undone in the reverse order of claim. If the name left the set first, another instance
        // in this process could claim it and then fail on the process lock still held here.
        if (processLock != nullptr)
            processLock->exit();

        processLock.reset();

        if (! claimedRoot.empty())
        {
            const std::lock_guard<std::mutex> lock (rootsInSweep().mutex);
            rootsInSweep().roots.erase (claimedRoot);
        }
    }

    /** Claims the root for this slice within the process, then across processes. */
    bool claim (const std::string& canonical)
    {
        {
            // A busy set counts as a busy root, so the slice does not wait here either.
            auto& roots = rootsInSweep();
            std::unique_lock<std::mutex> lock (roots.mutex, std::try_to_lock);

            if (! lock.owns_lock() || ! roots.roots.insert (canonical).second)
                return false;
        }

        // Recorded before the process lock is tried, so the destructor takes the name out of the
        // set even when that lock is refused.
        claimedRoot = canonical;
        auto lock = std::make_unique<juce::InterProcessLock> (sweepLockName (canonical));

        if (! lock->enter (0))
            return false;

        processLock = std::move (lock);
        return true;
    }
};

const char* sweepFlag (bool value)
{
    return value ? "1" : "0";
}

} // namespace

void Cancellation::cancel()
{
    {
        // The flag changes under the mutex that the pause waits with. Otherwise it could be set
        // between the waiter's test and its sleep, and the wake-up would be missed.
        const std::lock_guard<std::mutex> lock (mutex);
        cancelled = true;
    }

    condition.notify_all();
}

void Continuation::release()
{
    iterator.reset();
    canonicalRoot.clear();
    device = 0;
    inode = 0;
    active = false;
    entryPending = false;
}

juce::String sweepLockName (const std::string& canonicalRoot)
{
    // Hashing gives a name of fixed length without path separators, 19 + 64 = 83 characters.
    // Instances that reach the root by different spellings still share it, because the path is
    // canonical.
    return "TavorineCacheSweep-" + juce::SHA256 (canonicalRoot.data(), canonicalRoot.size()).toHexString();
}

SliceStats runSlice (const juce::File& root, const juce::String& currentId, const juce::StringArray& keep,
                     std::int64_t sweepStartMs, const Options& options)
{
    SliceStats stats;
    Slice slice { options, stats };
    auto& continuation = *options.continuation;
    // Declared after stats, so it is destroyed first and its destructor can still read the
    // cancelled flag.
    SliceHold hold (continuation, stats);

    if (! hold.continuationLock.owns_lock())
    {
        stats.ownerBusy = true;
        ++stats.incomplete;
        return stats;
    }

    // Ends the slice and drops the listing. stats.more stays false, which makes runSweep stop
    // instead of scheduling another slice.
    const auto giveUp = [&] (bool countError)
    {
        continuation.release();
        ++stats.incomplete;
        stats.errors += countError ? 1 : 0;
        return stats;
    };

    if (! slice.allows())
        return giveUp (false);

    ++stats.work;
    const auto rootPath = root.getFullPathName().toStdString();
    struct stat rootStatus
    {
    };

    if (! slice.isPlainFolder (rootPath, rootStatus))
        return giveUp (false);

    std::error_code error;
    const auto canonical = fs::canonical (rootPath, error).string();

    if (error)
        return giveUp (true);

    if (! hold.claim (canonical))
    {
        stats.ownerBusy = true;
        ++stats.incomplete;
        return stats;
    }

    if (! slice.allows())
    {
        ++stats.incomplete;
        // A listing begun by an earlier slice is kept for the next one; if none is open, there is
        // nothing to resume.
        stats.more = continuation.active;
        return stats;
    }

    ++stats.work;

    // Read again now that the root is claimed, so the device and inode used below describe the
    // folder as it stands under the lock.
    if (::lstat (rootPath.c_str(), &rootStatus) != 0 || ! S_ISDIR (rootStatus.st_mode))
        return giveUp (true);

    if (continuation.active)
    {
        // The path alone is not enough: a folder deleted and made anew has the same path, but the
        // open iterator would still list the old one.
        if (continuation.canonicalRoot == canonical && continuation.device == (std::uint64_t) rootStatus.st_dev &&
            continuation.inode == (std::uint64_t) rootStatus.st_ino)
        {
            stats.resumed = true;
        }
        else
        {
            // Another folder now stands at this path: start its listing over.
            continuation.release();
            stats.reset = true;
        }
    }

    if (! continuation.active)
    {
        auto iterator = std::make_shared<fs::directory_iterator> (canonical, error);

        if (error)
            return giveUp (true);

        continuation.iterator = std::move (iterator);
        continuation.canonicalRoot = canonical;
        continuation.device = (std::uint64_t) rootStatus.st_dev;
        continuation.inode = (std::uint64_t) rootStatus.st_ino;
        continuation.active = true;
        continuation.entryPending = false;
    }

    // A reference into the continuation, so each advance is kept for the next slice.
    auto& it = *continuation.iterator;
    const fs::directory_iterator end;

    for (;;)
    {
        // Tested before advancing: entryPending is still set, and the next slice steps past the
        // handled entry first.
        if (stats.removed >= maxRemovalsPerSlice)
        {
            stats.more = true;
            return stats;
        }

        if (continuation.entryPending && it != end)
        {
            if (! slice.allows())
            {
                ++stats.incomplete;
                stats.more = true;
                return stats;
            }

            ++stats.work;
            it.increment (error);
            continuation.entryPending = false;

            if (error)
                return giveUp (true);
        }

        if (it == end)
            break;

        // entryPending is false here, so the next slice examines this same entry instead of
        // skipping it.
        if (! slice.allows())
        {
            ++stats.incomplete;
            stats.more = true;
            return stats;
        }

        ++stats.visited;
        ++stats.work;
        const auto name = juce::String::fromUTF8 (it->path().filename().string().c_str());
        // Set before the entry is handled. A folder whose inventory runs out of budget is then
        // passed over by the next slice and cannot hold up the listing.
        continuation.entryPending = true;

        if (isCacheIdText (name) && name != currentId && ! keep.contains (name))
        {
            std::vector<std::string> emptyFolders;
            std::int64_t newestMs = 0;
            const auto result = slice.inventory (it->path().string(), 0, emptyFolders, newestMs);

            if (result == holdsFile)
            {
                ++stats.keptAudio;

                // The names stop at maxKeptNames while keptAudio goes on counting; describeSlice
                // prints the difference.
                if (stats.keptNames.size() < maxKeptNames)
                    stats.keptNames.add (name);
            }
            else if (result == undecided)
            {
                ++stats.incomplete;
            }
            else if (newestMs < sweepStartMs - minimumAgeMs)
            {
                // The cut-off is fixed for the whole sweep. With a start of 10000000 ms it is
                // 6400000: a newest change at 6399999 is removed, one at exactly 6400000 stays.
                slice.removeEmptyFolders (emptyFolders);
            }
        }

        if (! slice.allows())
        {
            ++stats.incomplete;
            stats.more = true;
            return stats;
        }
    }

    // The listing reached its end, so it is closed here, and a later slice on this continuation
    // would begin a new one.
    continuation.release();
    stats.rootCycleComplete = true;
    return stats;
}

juce::StringArray describeSlice (const juce::File& root, const SliceStats& stats)
{
    juce::String summary;
    summary << "CACHE-GC: swept " << engine::abbreviatePathForLog (root.getFullPathName()) << " - removed "
            << stats.removed << " empty cache folder(s), deleted " << stats.deletedAudio
            << " folder(s) holding audio, kept " << stats.keptAudio
            << " folder(s) holding audio; bounded partial inventory, observed bytes=" << stats.bytes
            << " visited=" << stats.visited << " work=" << stats.work << " incomplete=" << stats.incomplete
            << " errors=" << stats.errors << " links=" << stats.links << " cancelled=" << sweepFlag (stats.cancelled)
            << " budget=" << sweepFlag (stats.budget) << " ownerBusy=" << sweepFlag (stats.ownerBusy)
            << " resumed=" << sweepFlag (stats.resumed) << " reset=" << sweepFlag (stats.reset)
            << " more=" << sweepFlag (stats.more) << " rootCycleComplete=" << sweepFlag (stats.rootCycleComplete);

    juce::StringArray lines { summary };

    if (stats.keptAudio > 0)
    {
        juce::String kept;
        kept << "CACHE-GC: kept project(s) " << stats.keptNames.joinIntoString (", ");

        // With 40 folders kept and 32 named, this adds "(+8 more)".
        if (stats.keptAudio > stats.keptNames.size())
            kept << " (+" << (stats.keptAudio - stats.keptNames.size()) << " more)";

        kept << " - captured audio is permanent (D61)";
        lines.add (kept);
    }

    return lines;
}

void runSweep (const juce::File& root, const juce::String& currentId, const juce::StringArray& keep,
               std::int64_t sweepStartMs, Options options, std::shared_ptr<Cancellation> cancellation,
               const TailTask& tailTask)
{
    const auto shouldStop = [&options] { return options.shouldStop && options.shouldStop(); };

    while (! shouldStop())
    {
        const auto sliceStart = monotonicMs();
        const auto stats = runSlice (root, currentId, keep, sweepStartMs, options);

        for (const auto& line : describeSlice (root, stats))
            engine::logToDiagnostics (line);

        // Measured from the start of the last slice, so the tail task gets only what is left:
        // after 30 ms of a 50 ms budget, 20 ms. It refers to this call's options and must not be
        // used after runSweep returns.
        const std::function<bool()> keepGoing = [&options, sliceStart] {
            return ! (options.shouldStop && options.shouldStop()) && monotonicMs() - sliceStart < options.sliceBudgetMs;
        };

        if (! stats.more)
        {
            // The budget flag is also set by a folder nested too deep, so the tail task can be
            // skipped even though the listing was completed.
            if (tailTask && ! stats.ownerBusy && ! stats.budget && keepGoing())
                tailTask (sweepStartMs, keepGoing);

            break;
        }

        if (stats.cancelled || stats.ownerBusy || shouldStop())
            break;

        std::unique_lock<std::mutex> lock (cancellation->mutex);

        // Returns true only if the stop test holds, either at once, on cancel() or at the timeout.
        // A caller's own stop test that turns true without cancel() does not wake the thread.
        if (cancellation->condition.wait_for (lock, std::chrono::milliseconds (std::max (0, options.slicePauseMs)),
                                              shouldStop))
        {
            engine::logToDiagnostics ("CACHE-GC: cancelled during inter-slice wait; continuation released");
            break;
        }
    }

    auto& continuation = *options.continuation;
    // Covers the exits that leave a listing open, such as a cancelled pause. If another slice
    // holds the mutex, the listing is in use and is left to it.
    std::unique_lock<std::mutex> lock (continuation.mutex, std::try_to_lock);

    if (lock.owns_lock())
        continuation.release();
}

} // namespace kestrove::rewrite::cache_gc
