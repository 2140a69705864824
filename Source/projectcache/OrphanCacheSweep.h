#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

/** The orphan cache sweep: the cache root's garbage collector. It deletes only project folders that hold no file
    at all, are not in use and have not changed for an hour; folders that hold any file are only reported.
    It works in short slices (bounded work and time) with long pauses in between, never follows a symbolic
    link, and keeps to one sweep per root across the instances of a process and across processes. */
namespace kestrove::rewrite::cache_gc
{

/** Set by whoever stops the sweep; wakes it from its pause. */
struct Cancellation
{
    std::mutex mutex;
    std::condition_variable condition;
    std::atomic<bool> cancelled { false };

    void cancel ();
};

/** The sweep's place in the root between slices. */
struct Continuation
{
    std::mutex mutex;
    std::shared_ptr<std::filesystem::directory_iterator> iterator;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::string canonicalRoot;
    bool active = false;
    /** The iterator stands on an entry that was handled and must be advanced first. */
    bool entryPending = false;

    /** Forgets the iteration. Call with the mutex held. */
    void release ();
};

struct Options
{
    std::int32_t maxWorkPerSlice = 4096;
    /** Folder levels below a project folder that an inventory descends. */
    std::int32_t maxDepth = 64;
    double sliceBudgetMs = 50.0;
    /** Wait between two slices; negative waits 0. */
    std::int32_t slicePauseMs = 30000;
    std::shared_ptr<Continuation> continuation;
    std::function<bool ()> shouldStop;
};

struct SliceStats
{
    std::int32_t removed = 0;
    /** Folders holding audio that were deleted: the sweep never deletes one. */
    std::int32_t deletedAudio = 0;
    std::int32_t keptAudio = 0;
    std::int64_t bytes = 0;
    std::int32_t visited = 0;
    std::int32_t work = 0;
    std::int32_t incomplete = 0;
    std::int32_t errors = 0;
    std::int32_t links = 0;
    bool cancelled = false;
    bool budget = false;
    bool ownerBusy = false;
    bool sawFile = false;
    bool more = false;
    bool resumed = false;
    bool reset = false;
    bool rootCycleComplete = false;
    juce::StringArray keptNames;
};

constexpr int maxKeptNames = 32;
constexpr int maxRemovalsPerSlice = 512;
constexpr std::int64_t minimumAgeMs = 3600000;

/** Takes the sweep's start time and the keep-going test; run once when the root's listing is complete. */
using TailTask = std::function<void (std::int64_t, std::function<bool ()>)>;

/** One slice over the root. currentId and every name in keep are never inventoried. */
SliceStats runSlice (const juce::File& root, const juce::String& currentId, const juce::StringArray& keep,
                     std::int64_t sweepStartMs, const Options& options);

/** The log lines of one slice: always the summary, and the kept list when folders were kept. */
juce::StringArray describeSlice (const juce::File& root, const SliceStats& stats);

/** The sweep thread's body: slices separated by pauses until the listing completes, a limit is met without more
    work, another sweep owns the root, or it is cancelled. */
void runSweep (const juce::File& root, const juce::String& currentId, const juce::StringArray& keep,
               std::int64_t sweepStartMs, Options options, std::shared_ptr<Cancellation> cancellation,
               const TailTask& tailTask);

/** "TavorineCacheSweep-" + the SHA-256 of the canonical root path as lower-case hexadecimal. */
juce::String sweepLockName (const std::string& canonicalRoot);

} // namespace kestrove::rewrite::cache_gc
