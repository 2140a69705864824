/*
 * Turns log calls into timestamped one-line entries that go to a ring buffer in memory and to a
 * file on disk. A call from outside an audio scope writes at once under a mutex, and the first
 * such call creates the process log and its writer thread. A call from a thread inside an
 * AudioThreadLogScope only pushes a copy into a fixed queue, which the writer thread drains about
 * every 50 ms. Both paths meet in writeLineLocked, which fills the tail before the file, so
 * logMutex must be held there. Times and host position are taken when the line is logged, not when
 * it is drained.
 */
#include "engine/foundation/DiagnosticsLog.h"

#include "engine/foundation/Environment.h"

#include <juce_cryptography/juce_cryptography.h>

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>

namespace kestrove::rewrite::engine
{
namespace
{
// Process-wide state that the audio thread and signal handlers touch: constant-initialised, never destroyed,
// no function-local static guard on their paths.
std::atomic<std::int64_t> lastHostPosition { -1 };
// Zero means no line has asked for the time yet; the first caller stores its own reading once, and
// every later time is counted from it.
std::atomic<std::int64_t> logClockOriginNs { 0 };
DiagnosticsTail processTail;
AudioThreadLogQueue processAudioQueue;

// Threads currently inside an AudioThreadLogScope. Hosts may run several audio threads; each scope claims
// one slot for its thread and frees it again, without locks or allocation.
constexpr std::size_t maxAudioThreads = 64;
// Zero marks a free slot, so a slot is claimed by swapping 0 for the thread's id and freed by
// storing 0 again.
std::atomic<std::uintptr_t> audioThreadIds[maxAudioThreads] {};

constexpr int writerPollMs = 50;
constexpr int writerStopWaitMs = 1000;
constexpr int writerStartWaitMs = 10000;

std::uintptr_t currentThreadId() noexcept
{
    return (std::uintptr_t) pthread_self();
}

// Relaxed loads are enough because a thread only searches for its own id, which no other thread
// stores or clears.
int findAudioThreadSlot (std::uintptr_t id) noexcept
{
    for (std::size_t i = 0; i < maxAudioThreads; ++i)
        if (audioThreadIds[i].load (std::memory_order_relaxed) == id)
            return (int) i;
    return -1;
}

// Milliseconds since the first call in this process. With an origin of 5,000,000 ns and a reading
// of 7,500,000 ns the result is 2, as the division drops the fraction.
std::int64_t processLogMilliseconds() noexcept
{
    using namespace std::chrono;
    auto now = (std::int64_t) duration_cast<nanoseconds> (steady_clock::now().time_since_epoch()).count();
    now = std::max<std::int64_t> (now, 1); // 0 marks "not started"

    std::int64_t origin = logClockOriginNs.load (std::memory_order_acquire);
    if (origin == 0)
    {
        std::int64_t expected = 0;
        // When two threads race to set the origin, the loser's exchange fails and leaves the
        // winner's value in expected, so both count from the same origin.
        origin = logClockOriginNs.compare_exchange_strong (expected, now, std::memory_order_acq_rel) ? now : expected;
    }
    // A thread that read the clock just before the winner did would get a negative difference, so
    // it is raised to 0.
    return std::max<std::int64_t> (0, (now - origin) / 1000000);
}

/** Characters that would end a log line (in the file, the tail or a reader's view of either), move text
    within it or hide it: written as escapes instead, so that one entry always stays one line. */
bool needsLogEscape (juce::juce_wchar c) noexcept
{
    return (c < 0x20 && c != '\t') || (c >= 0x7f && c <= 0x9f) || c == 0x061c || c == 0x200e || c == 0x200f ||
           c == 0x2028 || c == 0x2029 || (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

/** The text with every character needsLogEscape names written as "\n", "\r" or "\x" / "\u" and its hex code. */
juce::String oneLine (const juce::String& text)
{
    // Most text needs no escape, so it is scanned first and returned as it is; a new string is
    // built only once a character needs replacing.
    auto p = text.getCharPointer();
    while (! p.isEmpty() && ! needsLogEscape (*p))
        ++p;
    if (p.isEmpty())
        return text;

    juce::String out;
    out.preallocateBytes (text.getNumBytesAsUTF8() + 16);
    for (auto q = text.getCharPointer(); ! q.isEmpty();)
    {
        const auto c = q.getAndAdvance();
        if (! needsLogEscape (c))
            out += c;
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c < 0x100)
            out += "\\x" + juce::String::toHexString ((int) c).paddedLeft ('0', 2);
        else
            out += "\\u" + juce::String::toHexString ((int) c).paddedLeft ('0', 4);
    }
    return out;
}

juce::String rateLimitSuffix (int suppressed)
{
    return "  [+" + juce::String (suppressed) + " suppressed in " + juce::String (DiagnosticsLog::rateLimitWindowMs) +
           "ms]";
}

// Moves queued audio lines into the log by polling, since the pushing side never signals it. It
// works on the log reference it was given; calling processLog() before it signals its start would
// block on the static guard held by the thread waiting for that signal.
class AudioLogWriterThread : public juce::Thread
{
public:
    explicit AudioLogWriterThread (DiagnosticsLog& logToDrain) : juce::Thread ("Kestrove LogWriter"), log (logToDrain)
    {
    }

    /** Signalled once the thread runs its own code: JUCE's thread start-up is behind it by then. */
    juce::WaitableEvent started;

    void run() override
    {
        started.signal();
        while (! threadShouldExit())
        {
            wait (writerPollMs);
            drainSafely();
        }
        // One more drain after the exit request picks up lines pushed since the last pass.
        drainSafely();
    }

private:
    void drainSafely() noexcept
    {
        // The function is noexcept, so an exception that left it would end the process. The report
        // of the failure can throw as well, hence the second try inside the handler.
        try
        {
            log.drainAudioQueue();
        }
        catch (...)
        {
            try
            {
                log.log ("LOG: draining the audio-thread queue failed (suppressed to avoid std::terminate)");
            }
            catch (...)
            {
            }
        }
    }

    DiagnosticsLog& log;
};

// Stops the writer when the module is unloaded or the process exits. The wait is bounded; a writer that does
// not finish in time is left alone (and its object leaked) rather than killed.
// The first log line waits until the writer has started: JUCE's start-up of a thread reads a process-wide
// object that exit destroys, so a writer not yet scheduled when a short-lived process exits would read it
// after it was freed.
struct AudioLogWriterOwner
{
    explicit AudioLogWriterOwner (DiagnosticsLog& log) : thread (new AudioLogWriterThread (log))
    {
        // If the thread cannot be started nothing will ever signal the event, so the wait is
        // skipped rather than run to its limit.
        if (thread->startThread())
            thread->started.wait (writerStartWaitMs);
    }

    ~AudioLogWriterOwner()
    {
        // The exit flag is set before the wake-up, so the woken loop sees it and goes straight to
        // its final drain instead of sleeping for another interval.
        thread->signalThreadShouldExit();
        thread->notify();
        if (thread->waitForThreadToExit (writerStopWaitMs))
            delete thread;
    }

    AudioLogWriterThread* thread;
};

// With an override folder the log lies directly in it; otherwise it goes two levels below the
// user's application data folder.
juce::File processLogFile()
{
    const auto overrideFolder = settingsOverrideFolder();
    if (overrideFolder != juce::File())
        return overrideFolder.getChildFile ("diagnostics.log");

    return juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory)
        .getChildFile ("Tavorine")
        .getChildFile ("logs")
        .getChildFile ("diagnostics.log");
}

// Created by the first non-audio logging call, under the function-local static guard; never destroyed so
// that lines logged while other statics are torn down still have somewhere to go.
DiagnosticsLog& processLog()
{
    static DiagnosticsLog* const log = []
    {
        DiagnosticsLog::Options options;
        options.file = processLogFile();
        options.logMilliseconds = processLogMilliseconds;
        options.wallClockMs = [] { return (std::int64_t) juce::Time::currentTimeMillis(); };
        options.hostPosition = &lastHostPosition;
        options.tail = &processTail;
        options.audioQueue = &processAudioQueue;
        return new DiagnosticsLog (std::move (options));
    }();
    // Built after the log it refers to, and only on the first call. Unlike the log it has a
    // destructor that runs at exit, which stops the thread while the log stays usable.
    static AudioLogWriterOwner writer (*log);
    return *log;
}

// Stamps the line here, so a delay in the queue does not change its time. The result of tryPush is
// not needed: a refused line is counted by the queue, and the next drain reports the number.
void pushFromAudioThread (const juce::String& text, const juce::String* key) noexcept
{
    const auto wallMs = (std::int64_t) juce::Time::currentTimeMillis();
    const auto logMs = processLogMilliseconds();
    const auto position = lastHostPosition.load (std::memory_order_relaxed);
    processAudioQueue.tryPush (wallMs, logMs, position, text.toRawUTF8(), text.getNumBytesAsUTF8(),
                               key != nullptr ? key->toRawUTF8() : nullptr,
                               key != nullptr ? key->getNumBytesAsUTF8() : 0);
}
} // namespace

//==============================================================================
void logToDiagnostics (const juce::String& text)
{
    // This test comes first so that an audio thread never reaches processLog(), with its static
    // guard, mutex and file. Lines pushed before any other thread has logged stay in the queue
    // until a call from outside an audio scope starts the writer.
    if (isAudioThreadLogScopeActive())
    {
        pushFromAudioThread (text, nullptr);
        return;
    }

    try
    {
        processLog().log (text);
    }
    catch (...)
    {
    }
}

void logRateLimited (const juce::String& key, const juce::String& text)
{
    // The key travels with the line, because the rate limit needs a mutex; the drain applies it
    // later.
    if (isAudioThreadLogScopeActive())
    {
        pushFromAudioThread (text, &key);
        return;
    }

    try
    {
        processLog().logRateLimited (key, text);
    }
    catch (...)
    {
    }
}

juce::String redactIdForLog (const juce::String& id)
{
    const auto trimmed = id.trim();
    if (trimmed.isEmpty())
        return "<none>";

    // The salt is made once per process, so the same id gives the same 12-digit tag within one run
    // and a different one in the next. Tags can therefore be matched within a run only.
    static const juce::String salt = juce::Uuid().toString() + juce::Uuid().toString();
    const auto salted = "kestrove-usage-v1:" + salt + ":" + trimmed;
    return "#" + juce::SHA256 (salted.toUTF8()).toHexString().substring (0, 12);
}

juce::String abbreviatePathForLog (const juce::String& path)
{
    const auto trimmed = path.trim();
    if (trimmed.isEmpty())
        return "<none>";

    juce::StringArray pieces;
    pieces.addTokens (trimmed.replaceCharacter ('\\', '/'), "/", {});
    pieces.removeEmptyStrings (false);
    // Only the last two components are kept: "/home/u/Music/a.wav" becomes ".../Music/a.wav". With
    // one or two there is nothing to cut, so "/tmp/a.wav" is returned whole, leading slash
    // included.
    if (pieces.size() < 3)
        return trimmed;
    return ".../" + pieces[pieces.size() - 2] + "/" + pieces[pieces.size() - 1];
}

// The position stands alone and guards no other data, so relaxed order is enough. A negative value
// makes writeLineLocked leave the position out of the line.
void storeLastHostSamplePosition (std::int64_t position) noexcept
{
    lastHostPosition.store (position, std::memory_order_relaxed);
}

std::int64_t lastHostSamplePosition() noexcept
{
    return lastHostPosition.load (std::memory_order_relaxed);
}

AudioThreadLogScope::AudioThreadLogScope() noexcept
{
    const auto id = currentThreadId();
    // An inner scope on the same thread must not claim a second slot or free the first one, or the
    // outer scope would end early. Marking it nested makes its destructor do nothing.
    if (findAudioThreadSlot (id) >= 0)
    {
        nested = true;
        return;
    }
    for (auto& slot : audioThreadIds)
    {
        // Reset for each slot, because a failed exchange overwrites it with the id found there,
        // and the next slot would then be compared with that id instead of 0.
        std::uintptr_t expected = 0;
        if (slot.compare_exchange_strong (expected, id, std::memory_order_acq_rel))
            return;
    }
    nested = true; // no free slot: nothing to release later
}

AudioThreadLogScope::~AudioThreadLogScope() noexcept
{
    if (nested)
        return;
    // The slot is looked up by the current thread's id, so a scope must be destroyed on the thread
    // that created it.
    const int slot = findAudioThreadSlot (currentThreadId());
    if (slot >= 0)
        audioThreadIds[slot].store (0, std::memory_order_release);
}

bool isAudioThreadLogScopeActive() noexcept
{
    return findAudioThreadSlot (currentThreadId()) >= 0;
}

std::uint64_t droppedAudioThreadLogLines() noexcept
{
    return processAudioQueue.droppedCount();
}

//==============================================================================
std::size_t copyDiagnosticsTail (const DiagnosticsTail& tail, char* dest, std::size_t capacity) noexcept
{
    // The count is the total of bytes ever written, not an index; a byte's place in the ring is
    // its number modulo diagnosticsTailBytes. The acquire load pairs with the release store in
    // appendToTail, so the counted bytes are visible here.
    const std::uint64_t count = tail.count.load (std::memory_order_acquire);
    const std::uint64_t available = std::min<std::uint64_t> (count, diagnosticsTailBytes);
    std::uint64_t start = count - available;

    // Once the ring has wrapped, its oldest byte is usually in the middle of a line, so the copy
    // starts after the first newline. Without a newline it starts at the oldest byte.
    if (count > diagnosticsTailBytes)
    {
        for (std::uint64_t i = start; i < count; ++i)
        {
            if (tail.bytes[i % diagnosticsTailBytes] == '\n')
            {
                start = i + 1;
                break;
            }
        }
    }

    // A smaller destination gets the newest bytes, and its first line may then be cut.
    if (count - start > capacity)
        start = count - capacity;

    std::size_t written = 0;
    for (std::uint64_t i = start; i < count; ++i)
        dest[written++] = tail.bytes[i % diagnosticsTailBytes];
    // No terminating NUL is written; the caller must use the returned length.
    return written;
}

std::size_t copyDiagnosticsTail (char* dest, std::size_t capacity) noexcept
{
    return copyDiagnosticsTail (processTail, dest, capacity);
}

//==============================================================================
bool AudioThreadLogQueue::tryPush (std::int64_t wallClockMs, std::int64_t logMilliseconds, std::int64_t hostPosition,
                                   const char* text, std::size_t textBytes, const char* key,
                                   std::size_t keyBytes) noexcept
{
    // The attempts are bounded so that an audio thread competing with others gives up and counts a
    // drop instead of spinning.
    constexpr int maxAttempts = 8;
    auto position = writePosition.load (std::memory_order_relaxed);

    for (int attempt = 0; attempt < maxAttempts; ++attempt)
    {
        auto& slot = slots[position % capacity];
        // Each lap round the ring has two marks per slot: 2 * lap when free and one more when
        // filled. Position capacity + 3 is slot 3 on lap 1, so it must read 2 before the write and
        // 3 after it; a 1 there is lap 0's line, not yet drained.
        const auto freeMark = 2 * (position / capacity);
        const auto sequence = slot.sequence.load (std::memory_order_acquire);

        if (sequence < freeMark)
            break; // the consumer has not freed this slot yet: full

        if (sequence > freeMark)
        {
            position = writePosition.load (std::memory_order_relaxed);
            continue;
        }

        // On failure the exchange loads the current write position into position, so the next
        // attempt starts from a fresh value. On success this thread alone owns the slot until it
        // stores the new sequence.
        if (! writePosition.compare_exchange_weak (position, position + 1, std::memory_order_relaxed))
            continue;

        auto& line = slot.line;
        line.wallClockMs = wallClockMs;
        line.logMilliseconds = logMilliseconds;
        line.hostPosition = hostPosition;

        std::size_t length = std::min (textBytes, maxTextBytes);
        // text[length] is the first byte left out. While it is a continuation byte the cut moves
        // back, so it ends just before the lead byte and the whole character is dropped.
        if (length < textBytes)
            while (length > 0 && (((unsigned char) text[length]) & 0xc0) == 0x80)
                --length; // never split a UTF-8 sequence
        std::memcpy (line.text, text, length);
        line.textLength = (std::uint32_t) length;

        const std::size_t keyLength = key != nullptr ? std::min (keyBytes, maxKeyBytes) : 0;
        if (keyLength > 0)
            std::memcpy (line.key, key, keyLength);
        line.keyLength = (std::uint32_t) keyLength;

        // Stored last and with release order, so a consumer that loads this mark with acquire also
        // sees the finished line.
        slot.sequence.store (freeMark + 1, std::memory_order_release);
        return true;
    }

    dropped.fetch_add (1, std::memory_order_relaxed);
    return false;
}

//==============================================================================
DiagnosticsLog::DiagnosticsLog (Options opts) : options (std::move (opts))
{
    // The folder must exist before the first append. Rotation comes before pruning, so a file set
    // aside now already counts towards the number kept.
    const auto folder = options.file.getParentDirectory();
    folder.createDirectory();
    rotateDiagnosticsLog (options.file);
    pruneRotatedDiagnosticsLogs (folder);
}

void DiagnosticsLog::log (const juce::String& text)
{
    // The clocks are read under the lock, so lines logged directly by several threads are written
    // in the order of their times.
    const std::lock_guard<std::mutex> lock (logMutex);
    const auto position =
        options.hostPosition != nullptr ? options.hostPosition->load (std::memory_order_relaxed) : std::int64_t (-1);
    writeLineLocked (options.wallClockMs(), options.logMilliseconds(), position, text);
}

void DiagnosticsLog::logRateLimited (const juce::String& key, const juce::String& text)
{
    int suppressed = 0;
    // admitRateLimited has released rateMutex by the time log takes logMutex, so the two are never
    // held together.
    if (! admitRateLimited (key, options.logMilliseconds(), suppressed))
        return;
    log (suppressed == 0 ? text : text + rateLimitSuffix (suppressed));
}

bool DiagnosticsLog::admitRateLimited (const juce::String& key, std::int64_t nowMs, int& suppressedBefore)
{
    const std::lock_guard<std::mutex> lock (rateMutex);
    suppressedBefore = 0;

    for (auto& entry : rateTable)
    {
        if (entry.key != key)
            continue;
        // The window runs from the last line let through, and suppressed lines do not extend it,
        // so a steady stream still gets one line per window. If two lines are held back, the next
        // one admitted reports 2 and the count restarts at 0.
        if (nowMs - entry.lastEmittedMs < rateLimitWindowMs)
        {
            ++entry.suppressed;
            return false;
        }
        suppressedBefore = entry.suppressed;
        entry.suppressed = 0;
        entry.lastEmittedMs = nowMs;
        return true;
    }

    if (rateTable.size() < rateLimitTableSize)
    {
        rateTable.push_back ({ key, nowMs, 0 });
        return true;
    }

    // The table never grows past its limit: a new key takes the place of the one emitted longest
    // ago, whose suppressed count goes with it.
    auto oldest = rateTable.begin();
    for (auto it = rateTable.begin(); it != rateTable.end(); ++it)
        if (it->lastEmittedMs < oldest->lastEmittedMs)
            oldest = it;
    *oldest = { key, nowMs, 0 };
    return true;
}

void DiagnosticsLog::drainAudioQueue()
{
    if (options.audioQueue == nullptr)
        return;

    // Held for the whole drain, so that one thread at a time consumes the queue and updates
    // droppedReported. It is taken before rateMutex or logMutex, never after them.
    const std::lock_guard<std::mutex> drainLock (drainMutex);

    struct Pending
    {
        AudioThreadLogQueue::Line header;
        juce::String text, key;
    };
    std::vector<Pending> pending;
    // Lines are only copied inside the callback and written after the drain returns, which keeps
    // file access out of it.
    options.audioQueue->drain (
        [&pending] (const AudioThreadLogQueue::Line& line)
        {
            Pending p;
            p.header.wallClockMs = line.wallClockMs;
            p.header.logMilliseconds = line.logMilliseconds;
            p.header.hostPosition = line.hostPosition;
            p.text = juce::String::fromUTF8 (line.text, (int) line.textLength);
            p.key = juce::String::fromUTF8 (line.key, (int) line.keyLength);
            pending.push_back (std::move (p));
        });

    for (auto& p : pending)
    {
        if (p.key.isNotEmpty())
        {
            int suppressed = 0;
            // The limit uses the time of the push, so lines that waited in the queue together are
            // still judged by when they were logged.
            if (! admitRateLimited (p.key, p.header.logMilliseconds, suppressed))
                continue;
            if (suppressed > 0)
                p.text += rateLimitSuffix (suppressed);
        }
        // Taken per line, so other threads can log in between. An audio line may therefore follow
        // lines with later times in the file.
        const std::lock_guard<std::mutex> lock (logMutex);
        writeLineLocked (p.header.wallClockMs, p.header.logMilliseconds, p.header.hostPosition, p.text);
    }

    const auto dropped = options.audioQueue->droppedCount();
    // The queue's count is a running total, so only the increase is reported: 5 reported before
    // and 8 now gives 3.
    if (dropped > droppedReported)
    {
        const auto text = "LOG: " + juce::String ((juce::int64) (dropped - droppedReported)) +
                          " audio-thread lines dropped (queue full)";
        droppedReported = dropped;
        log (text);
    }
}

void DiagnosticsLog::writeLineLocked (std::int64_t wallClockMs, std::int64_t logMs, std::int64_t hostPosition,
                                      const juce::String& text)
{
    // Asking for the file size costs a file system call, so it is done only every
    // sizeCheckEveryLines lines. The check precedes the write, so after a rotation this line opens
    // the new file.
    if (++lineCounter >= sizeCheckEveryLines)
    {
        lineCounter = 0;
        if (options.file.getSize() > rotateAboveBytes)
        {
            rotateDiagnosticsLog (options.file);
            pruneRotatedDiagnosticsLogs (options.file.getParentDirectory());
        }
    }

    juce::String line;
    line << juce::Time ((juce::int64) wallClockMs).toString (true, true, true, true) << "  +"
         << juce::String ((juce::int64) logMs) << "ms";
    if (hostPosition >= 0)
        line << "  @" << juce::String ((juce::int64) hostPosition);
    // Escaping keeps the text on one line, which copyDiagnosticsTail relies on when it looks for a
    // newline as a line's end.
    line << "  " << oneLine (text);

    const char* bytes = line.toRawUTF8();
    const auto size = line.getNumBytesAsUTF8();
    // A line longer than the whole ring would overwrite itself, so only its last
    // diagnosticsTailBytes bytes go in.
    const auto kept = std::min (size, diagnosticsTailBytes);
    appendToTail (bytes + (size - kept), kept);
    appendToTail ("\n", 1);

    appendToFile (line);
}

void DiagnosticsLog::appendToTail (const char* data, std::size_t size) noexcept
{
    if (options.tail == nullptr)
        return;
    auto& tail = *options.tail;
    // The relaxed load is enough because logMutex allows one writer at a time. The bytes are
    // stored before the count is published, so a reader never counts bytes that are not there yet.
    auto count = tail.count.load (std::memory_order_relaxed);
    for (std::size_t i = 0; i < size; ++i)
        tail.bytes[(count + i) % diagnosticsTailBytes] = data[i];
    tail.count.store (count + size, std::memory_order_release);
}

void DiagnosticsLog::appendToFile (const juce::String& line)
{
    // The stream is opened for each line and appends to an existing file, so no handle is left on
    // a file that rotation has moved. If it cannot be opened, the line remains in the tail only.
    juce::FileOutputStream out (options.file, 16384);
    if (! out.openedOk())
        return;
    out.write (line.toRawUTF8(), line.getNumBytesAsUTF8());
    out.write ("\r\n", 2);
    out.flush();
}

//==============================================================================
void rotateDiagnosticsLog (const juce::File& file)
{
    if (! file.existsAsFile() || file.getSize() <= DiagnosticsLog::rotateAboveBytes)
        return;
    // Fixed-width fields from year down to second make the names sort by age, which
    // pruneRotatedDiagnosticsLogs depends on.
    const auto stamp = juce::Time::getCurrentTime().formatted ("%Y%m%d-%H%M%S");
    file.moveFileTo (file.getSiblingFile ("diagnostics-" + stamp + ".log"));
}

void pruneRotatedDiagnosticsLogs (const juce::File& folder)
{
    // The hyphen in the pattern keeps the current "diagnostics.log" out of the list, so it is
    // never deleted here.
    auto rotated = folder.findChildFiles (juce::File::findFiles, false, "diagnostics-*.log");
    if (rotated.size() <= DiagnosticsLog::rotatedLogsKept)
        return;

    std::sort (rotated.begin(), rotated.end(),
               [] (const juce::File& a, const juce::File& b) { return a.getFileName().compare (b.getFileName()) < 0; });
    // The oldest names come first after the sort: with two files more than rotatedLogsKept, i
    // takes 0 and 1 and the newest ones stay.
    for (int i = 0; i < rotated.size() - DiagnosticsLog::rotatedLogsKept; ++i)
        rotated.getReference (i).deleteFile();
}

} // namespace kestrove::rewrite::engine
