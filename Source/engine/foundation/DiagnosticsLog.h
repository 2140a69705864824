#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace kestrove::rewrite::engine
{
//==============================================================================
// The process-wide log. Any thread may call these; on a thread inside an AudioThreadLogScope the line is
// handed to a bounded lock-free queue and written by a background writer instead (never blocks there).

/** Appends one line "<local date and time>  +<ms since the first log call>ms[  @<host sample position>]  <text>"
    to "diagnostics.log" (CRLF line ends) and to the in-memory tail. Never fails towards the caller. */
void logToDiagnostics (const juce::String& text);

/** Logs the text unless a line of the same key was logged less than 5000 ms ago; the next line of that key
    then ends with "  [+<n> suppressed in 5000ms]". The key is never written. */
void logRateLimited (const juce::String& key, const juce::String& text);

/** "<none>" for a blank identifier, else "#" and 12 hex digits of a salted SHA-256: stable within the process,
    different in every other process. */
juce::String redactIdForLog (const juce::String& id);

/** "..." and the last two components of a path ("\" read as "/"); shorter paths unchanged, blank "<none>". */
juce::String abbreviatePathForLog (const juce::String& path);

/** The audio callback stores the host's sample position here whenever the play head reports one (a plain
    store, no lock); lines show it from then on. -1 until the first store. */
void storeLastHostSamplePosition (std::int64_t position) noexcept;
std::int64_t lastHostSamplePosition() noexcept;

/** Marks the current thread as the audio thread for its lifetime (nestable). processBlock holds one, so that
    any line logged below it goes through the lock-free queue. Never allocates. */
class AudioThreadLogScope
{
public:
    AudioThreadLogScope() noexcept;
    ~AudioThreadLogScope() noexcept;
    AudioThreadLogScope (const AudioThreadLogScope&) = delete;
    AudioThreadLogScope& operator= (const AudioThreadLogScope&) = delete;

private:
    bool nested = false; // an outer scope (or a full thread table) owns the marking
};

bool isAudioThreadLogScopeActive() noexcept;

/** Lines from the audio thread that found the queue full and were dropped, since the process started. */
std::uint64_t droppedAudioThreadLogLines() noexcept;

//==============================================================================
// The in-memory tail that crash reports copy.

constexpr std::size_t diagnosticsTailBytes = 16384;

/** A ring of the last log bytes (each line's UTF-8 text and one LF). Byte n of the stream sits at index
    n mod 16384 and count is the number of bytes ever written. Plain memory so that a signal handler can copy
    it without any lock. */
struct DiagnosticsTail
{
    char bytes[diagnosticsTailBytes] {};
    std::atomic<std::uint64_t> count { 0 };
};

static_assert (std::atomic<std::uint64_t>::is_always_lock_free, "the tail counter is read from signal handlers");

/** Copies the last min(count, 16384) bytes of the tail, oldest first, starting after the first LF when the
    ring has wrapped, into dest (at most capacity bytes). Takes no lock and never allocates: async-signal-safe.
    Returns the number of bytes copied. */
std::size_t copyDiagnosticsTail (const DiagnosticsTail& tail, char* dest, std::size_t capacity) noexcept;

/** The same for the process-wide log's tail. */
std::size_t copyDiagnosticsTail (char* dest, std::size_t capacity) noexcept;

//==============================================================================
// Lines handed over by the audio thread.

/** A fixed-size multi-producer, single-consumer queue of log lines. Producers never allocate, lock or wait:
    a full queue (or a lost race after a few attempts) drops the line and counts it. The consumer is whoever
    holds the log's mutex. */
class AudioThreadLogQueue
{
public:
    static constexpr std::size_t capacity = 256;
    static constexpr std::size_t maxTextBytes = 512;
    static constexpr std::size_t maxKeyBytes = 64;

    struct Line
    {
        std::int64_t wallClockMs = 0;
        std::int64_t logMilliseconds = 0;
        std::int64_t hostPosition = -1;
        std::uint32_t textLength = 0;
        std::uint32_t keyLength = 0; // 0: not rate limited
        char text[maxTextBytes] {};
        char key[maxKeyBytes] {};
    };

    /** Copies the line in (text cut at a UTF-8 boundary when longer than the slot). False when dropped. */
    bool tryPush (std::int64_t wallClockMs, std::int64_t logMilliseconds, std::int64_t hostPosition, const char* text,
                  std::size_t textBytes, const char* key, std::size_t keyBytes) noexcept;

    /** Hands every queued line to the function in push order. One consumer at a time. */
    template<typename Fn>
    void drain (Fn&& fn)
    {
        for (;;)
        {
            auto& slot = slots[readPosition % capacity];
            if (slot.sequence.load (std::memory_order_acquire) != 2 * (readPosition / capacity) + 1)
                return;
            fn (static_cast<const Line&> (slot.line));
            slot.sequence.store (2 * (readPosition / capacity) + 2, std::memory_order_release);
            ++readPosition;
        }
    }

    std::uint64_t droppedCount() const noexcept { return dropped.load (std::memory_order_relaxed); }

private:
    // A slot of lap L is free while its sequence is 2L and full while it is 2L + 1, so that an all-zero
    // (statically initialised) queue is a valid empty queue.
    struct Slot
    {
        std::atomic<std::uint64_t> sequence { 0 };
        Line line;
    };

    Slot slots[capacity];
    std::atomic<std::uint64_t> writePosition { 0 };
    std::atomic<std::uint64_t> dropped { 0 };
    std::uint64_t readPosition = 0;
};

//==============================================================================
// The log itself. The free functions above use one process-wide instance; tests build their own.

class DiagnosticsLog
{
public:
    static constexpr std::int64_t rotateAboveBytes = 2097152;
    static constexpr int sizeCheckEveryLines = 256;
    static constexpr int rotatedLogsKept = 9;
    static constexpr std::int64_t rateLimitWindowMs = 5000;
    static constexpr std::size_t rateLimitTableSize = 64;

    struct Options
    {
        juce::File file;                                // the live "diagnostics.log"
        std::function<std::int64_t()> logMilliseconds; // whole ms since logging began
        std::function<std::int64_t()> wallClockMs;     // local wall clock for the date field
        const std::atomic<std::int64_t>* hostPosition = nullptr;
        DiagnosticsTail* tail = nullptr;
        AudioThreadLogQueue* audioQueue = nullptr; // drained by drainAudioQueue; may be null
    };

    /** Creates the log's folder, then rotates an oversized file and prunes old rotated logs. */
    explicit DiagnosticsLog (Options options);

    void log (const juce::String& text);
    void logRateLimited (const juce::String& key, const juce::String& text);

    /** Writes every line the audio thread queued (applying the rate limit to keyed ones). */
    void drainAudioQueue();

    const juce::File& getFile() const noexcept { return options.file; }

private:
    struct RateEntry
    {
        juce::String key;
        std::int64_t lastEmittedMs = 0;
        int suppressed = 0;
    };

    bool admitRateLimited (const juce::String& key, std::int64_t nowMs, int& suppressedBefore);
    void writeLineLocked (std::int64_t wallClockMs, std::int64_t logMs, std::int64_t hostPosition,
                          const juce::String& text);
    void appendToTail (const char* data, std::size_t size) noexcept;
    void appendToFile (const juce::String& line);

    Options options;
    std::mutex drainMutex; // the queue's single consumer; taken before either of the two below
    std::mutex logMutex;
    int lineCounter = 0;
    std::uint64_t droppedReported = 0;
    std::mutex rateMutex;
    std::vector<RateEntry> rateTable;
};

/** Moves a log larger than 2097152 bytes to "diagnostics-%Y%m%d-%H%M%S.log" beside it (replacing any file of
    that name). */
void rotateDiagnosticsLog (const juce::File& file);

/** Keeps only the 9 greatest names among the folder's "diagnostics-*.log" files. */
void pruneRotatedDiagnosticsLogs (const juce::File& folder);

} // namespace kestrove::rewrite::engine
