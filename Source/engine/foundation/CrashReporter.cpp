/*
 * Leaves a JSON report, with a copy of the diagnostics tail beside it when there is one, when the
 * process dies by a fatal signal or through std::terminate. Installing fills shared static buffers
 * with the folder path and the report text on either side of the timestamp, so the signal handler
 * only joins ready bytes and writes them. The terminate path runs as ordinary code and builds its
 * report with JUCE, including a real stack. Both paths claim the same reportWritten flag, so an
 * abort that follows a terminate report adds no second one, and both then hand control to the
 * handler that was there before.
 */
#include "engine/foundation/CrashReporter.h"

#include "engine/foundation/DiagnosticsLog.h"
#include "engine/foundation/ProcessStatics.h"
#include "engine/foundation/SettingsFile.h"

#include <juce_cryptography/juce_cryptography.h>

#include <cstring>
#include <ctime>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrove::rewrite::engine
{

namespace
{
// The position in this array is also the index into previousActions and handlerInstalled, so
// installing, handling and uninstalling must all use the same order.
constexpr int handledSignals[CrashReporterStatics::signalCount] = { SIGFPE, SIGILL, SIGSEGV, SIGBUS, SIGABRT, SIGSYS };
constexpr int maxStackFrames = 128;
constexpr const char* parentFolderName = "KestroveRewrite";
constexpr const char* folderName = "crashes";
constexpr mode_t folderMode = 0700;
constexpr mode_t fileMode = 0600;

CrashReporterStatics& state() noexcept
{
    return crashReporterStatics();
}

/** Copies text into the buffer at pos with the report escaping (control bytes become a space; a double quote
    and a backslash get a backslash), never past capacity - 1; NUL-terminates. */
std::size_t appendEscaped (char* buffer, std::size_t capacity, std::size_t pos, const char* text) noexcept
{
    for (; *text != 0 && pos + 1 < capacity; ++text)
    {
        // Unsigned, so that UTF-8 bytes of 128 and above do not count as control bytes and pass
        // through unchanged.
        const auto byte = (unsigned char) *text;
        if (byte == '"' || byte == '\\')
        {
            // An escape pair goes in whole or not at all: a lone backslash at the cut would escape
            // the quote that closes the JSON string. With capacity 10, a pair still fits at pos 7
            // (bytes 7 and 8, NUL at 9) but not at pos 8.
            if (pos + 2 >= capacity)
                break;
            buffer[pos++] = '\\';
        }
        buffer[pos++] = byte < 32 ? ' ' : (char) byte;
    }
    buffer[pos] = 0;
    return pos;
}

// The same bounded copy without escaping, for JSON punctuation and text that is already escaped.
// It returns the new end so that calls can be chained; pos must be below capacity, because the NUL
// is written even when nothing is copied.
std::size_t appendRaw (char* buffer, std::size_t capacity, std::size_t pos, const char* text) noexcept
{
    for (; *text != 0 && pos + 1 < capacity; ++text)
        buffer[pos++] = *text;
    buffer[pos] = 0;
    return pos;
}

// Splits the report around the timestamp, the one value not known before the crash. Both tails are
// built now because consent may change later, and the handler then merely picks one.
void formatSignalTexts (const juce::String& version, const juce::String& machineIdentifier)
{
    auto& s = state();
    std::size_t pos = 0;
    pos = appendRaw (s.head, sizeof (s.head), pos, "{\"schemaVersion\":1,\"product\":\"");
    pos = appendEscaped (s.head, sizeof (s.head), pos, crashReportProduct);
    pos = appendRaw (s.head, sizeof (s.head), pos, "\",\"pluginVersion\":\"");
    pos = appendEscaped (s.head, sizeof (s.head), pos, version.toRawUTF8());
    pos = appendRaw (s.head, sizeof (s.head), pos, "\",\"osName\":\"");
    pos = appendEscaped (s.head, sizeof (s.head), pos, crashReportOsName);
    appendRaw (s.head, sizeof (s.head), pos, "\",\"timestampMs\":");

    // The stack text is inserted raw, so it must not contain anything that JSON needs escaped.
    const juce::String tail = juce::String (",\"reason\":\"crash\",\"stackTrace\":\"") + crashSignalStackText + "\"";
    pos = appendRaw (s.tailWithoutIdentifier, sizeof (s.tailWithoutIdentifier), 0, tail.toRawUTF8());
    appendRaw (s.tailWithoutIdentifier, sizeof (s.tailWithoutIdentifier), pos, "}");

    pos = appendRaw (s.tailWithIdentifier, sizeof (s.tailWithIdentifier), 0, tail.toRawUTF8());
    pos = appendRaw (s.tailWithIdentifier, sizeof (s.tailWithIdentifier), pos, ",\"machineFingerprint\":\"");
    pos = appendEscaped (s.tailWithIdentifier, sizeof (s.tailWithIdentifier), pos, machineIdentifier.toRawUTF8());
    appendRaw (s.tailWithIdentifier, sizeof (s.tailWithIdentifier), pos, "\"}");
}

void writeAll (int fd, const char* data, std::size_t size) noexcept
{
    // write may take only part of the data, so the rest is offered again. A result of 0 or less
    // ends the loop, so a full disk cannot hold the dying process here.
    while (size > 0)
    {
        const auto written = ::write (fd, data, size);
        if (written <= 0)
            return;
        data += written;
        size -= (std::size_t) written;
    }
}

void writeFileFromSignal (const char* path, const char* data, std::size_t size) noexcept
{
    const int fd = ::open (path, O_WRONLY | O_CREAT | O_TRUNC, fileMode);
    if (fd < 0)
        return;
    writeAll (fd, data, size);
    ::close (fd);
}

/** The report and log tail, with clock_gettime, mkdir, open, write and close only. */
void writeCrashReportFromSignal() noexcept
{
    auto& s = state();
    // A folder whose path did not fit its buffer has no report path: a cut one would name another folder.
    if (s.folderPath[0] == 0)
        return;

    timespec now {};
    // Milliseconds since the epoch: 12 s and 345678901 ns give 12000 + 345 = 12345. If the clock
    // cannot be read, the report is still written, with time 0.
    const std::int64_t t =
        ::clock_gettime (CLOCK_REALTIME, &now) == 0 ? (std::int64_t) now.tv_sec * 1000 + now.tv_nsec / 1000000 : 0;

    ::mkdir (s.folderPath, folderMode);

    // stem ends up as the length of the path up to and including the timestamp. The log path is
    // later made by writing its extension from there over the old one, which gives 12345.json and
    // 12345.log in the same folder.
    std::size_t stem = appendRaw (s.path, sizeof (s.path), 0, s.folderPath);
    stem = appendRaw (s.path, sizeof (s.path), stem, "/");
    stem = appendDecimal (s.path, sizeof (s.path), stem, t);
    appendRaw (s.path, sizeof (s.path), stem, ".json");

    std::size_t size = appendRaw (s.body, sizeof (s.body), 0, s.head);
    size = appendDecimal (s.body, sizeof (s.body), size, t);
    size = appendRaw (s.body, sizeof (s.body), size, s.consent.load() ? s.tailWithIdentifier : s.tailWithoutIdentifier);
    writeFileFromSignal (s.path, s.body, size);

    const auto logSize = copyDiagnosticsTail (s.logCopy, sizeof (s.logCopy) - 1);
    if (logSize == 0)
        return;
    appendRaw (s.path, sizeof (s.path), stem, ".log");
    writeFileFromSignal (s.path, s.logCopy, logSize);
}

int signalIndex (int signal) noexcept
{
    for (int i = 0; i < CrashReporterStatics::signalCount; ++i)
        if (handledSignals[i] == signal)
            return i;
    return -1;
}

// The exchange lets one caller write; a crash in another thread, or a different signal raised
// while reporting, goes straight to the hand-over. The signal stays blocked while its own handler
// runs, so the raise at the end takes effect on return, under the action installed just before it.
void onCrashSignal (int signal)
{
    auto& s = state();
    if (! s.reportWritten.exchange (true))
        writeCrashReportFromSignal();

    // Hand the signal to whoever handled it before us: the host's own crash handling runs, and a default
    // action ends the process by this signal. An ignored fatal signal would return into the faulting code
    // forever, so that one gets the default instead.
    struct sigaction next
    {
    };
    const int index = signalIndex (signal);
    if (index >= 0 && s.previousActions[index].sa_handler != SIG_IGN)
        next = s.previousActions[index];
    else
    {
        sigemptyset (&next.sa_mask);
        next.sa_handler = SIG_DFL;
    }
    ::sigaction (signal, &next, nullptr);
    ::raise (signal);
}

/** The last diagnostics bytes from a line start, as text; empty when there are none. */
juce::String logTailText()
{
    std::vector<char> copy (diagnosticsTailBytes);
    const auto size = copyDiagnosticsTail (copy.data(), copy.size());
    return juce::String::fromUTF8 (copy.data(), (int) size);
}

// Writes to a temporary file and narrows its permissions before it takes the target's name, so no
// half-written or more widely readable file appears under that name. If the text cannot be
// written, the target is left alone.
void writePrivateFile (const juce::File& target, const juce::String& text)
{
    juce::TemporaryFile temporary (target);
    // Line breaks go out as CR LF here, while the signal path writes the log bytes as they are.
    if (! temporary.getFile().replaceWithText (text, false, false, "\r\n"))
        return;
    ::chmod (temporary.getFile().getFullPathName().toRawUTF8(), fileMode);
    temporary.overwriteTargetFileWithTemporary();
}

// Allocates memory, so only the terminate path uses it. backtrace_symbols returns a single block
// holding all the lines, hence the single free; when it returns null the stack is empty and the
// report is still written.
juce::String captureStack()
{
    void* frames[maxStackFrames];
    const int count = ::backtrace (frames, maxStackFrames);
    char** symbols = ::backtrace_symbols (frames, count);
    juce::StringArray lines;
    if (symbols != nullptr)
    {
        for (int i = 0; i < count; ++i)
        {
            const juce::String line (symbols[i]);
            if (line.trim().isNotEmpty())
                lines.add (redactStackLines (line));
        }
        ::free (symbols);
    }
    return lines.joinIntoString ("\n");
}

void writeTerminateReport()
{
    auto& s = state();
    if (s.reportWritten.exchange (true))
        return;

    const auto& texts = crashReporterTexts();
    const auto t = juce::Time::currentTimeMillis();
    const auto stack = captureStack();
    const juce::File folder (texts.folder);
    folder.createDirectory();

    // The juce::var made from this pointer below takes over the reference-counted object and
    // deletes it, so there is no delete here.
    auto* report = new juce::DynamicObject();
    report->setProperty ("schemaVersion", 1);
    report->setProperty ("product", crashReportProduct);
    report->setProperty ("pluginVersion", texts.pluginVersion);
    report->setProperty ("osName", texts.osName);
    report->setProperty ("timestampMs", (juce::int64) t);
    report->setProperty ("reason", "terminate");
    report->setProperty ("stackTrace", stack);
    if (s.consent.load() && texts.machineIdentifier.isNotEmpty())
        report->setProperty ("machineFingerprint", texts.machineIdentifier);

    const auto stem = juce::String (t);
    writePrivateFile (folder.getChildFile (stem + ".json"), juce::JSON::toString (juce::var (report), false));

    const auto tail = logTailText();
    if (tail.isNotEmpty())
        writePrivateFile (folder.getChildFile (stem + ".log"), tail);
}

void onTerminate()
{
    // An exception must not keep the previous handler from running, so a failed report is dropped.
    try
    {
        writeTerminateReport();
    }
    catch (...)
    {
    }
    const auto previous = state().previousTerminate;
    // The comparison with our own address prevents endless recursion. Should the previous handler
    // return, abort raises SIGABRT, and onCrashSignal then finds the report already claimed and
    // only passes the signal on.
    if (previous != nullptr && previous != &onTerminate)
        previous();
    std::abort();
}

/** A path starts after a line start, blank, quote, "(", ",", "=" or "[". */
bool startsPath (const juce::String& line, int i)
{
    if (i > 0)
    {
        const auto before = line[i - 1];
        if (juce::String (" \t\"'(,=[").indexOfChar (before) < 0)
            return false;
    }
    const auto c = line[i];
    if (c == '/')
        return true;
    if (c == '\\')
        return line[i + 1] == '\\';
    // A drive letter, as in "C:\" or "C:/". The tests run left to right, so line[i + 2] is read
    // only once line[i + 1] is known to be a colon, and no read goes past the terminator.
    return juce::CharacterFunctions::isLetter (c) && line[i + 1] == ':' && (line[i + 2] == '\\' || line[i + 2] == '/');
}

bool endsPath (juce::juce_wchar c)
{
    return c == 0 || juce::String (" \t\r\n()[]").indexOfChar (c) >= 0;
}
} // namespace

// Digits come out lowest first and are copied in reverse: -305 is stored as 5, 0, 3, '-' and
// written as "-305". The do loop makes 0 yield one digit, and 24 places hold the longest value, 19
// digits and a sign.
std::size_t appendDecimal (char* buffer, std::size_t capacity, std::size_t pos, std::int64_t value) noexcept
{
    if (capacity == 0 || pos >= capacity)
        return pos;
    char digits[24];
    int count = 0;
    // Work on the magnitude as unsigned so that the most negative value is written too.
    auto magnitude = value < 0 ? (std::uint64_t) 0 - (std::uint64_t) value : (std::uint64_t) value;
    do
    {
        digits[count++] = (char) ('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0)
        digits[count++] = '-';

    while (count > 0 && pos + 1 < capacity)
        buffer[pos++] = digits[--count];
    buffer[pos] = 0;
    return pos;
}

// Reduces each path it recognises to its last component and copies everything else unchanged:
// "/opt/app/libx.so(+0x1f)" becomes "libx.so(+0x1f)", because the bracket ends the path.
juce::String redactStackLines (const juce::String& line)
{
    juce::String out;
    const int length = line.length();
    int i = 0;
    while (i < length)
    {
        if (! startsPath (line, i))
        {
            out += juce::String::charToString (line[i]);
            ++i;
            continue;
        }
        // A character that starts a path never ends one, so end moves at least one place and the
        // outer loop always advances.
        int end = i;
        while (end < length && ! endsPath (line[end]))
            ++end;
        const auto path = line.substring (i, end);
        const int lastSeparator = juce::jmax (path.lastIndexOfChar ('/'), path.lastIndexOfChar ('\\'));
        // A path that ends in a separator has no last name to keep and stays whole.
        out += (lastSeparator >= 0 && lastSeparator < path.length() - 1) ? path.substring (lastSeparator + 1) : path;
        i = end;
    }
    return out;
}

juce::File crashReportFolder()
{
    return settingsFile().getFile().getParentDirectory().getChildFile (parentFolderName).getChildFile (folderName);
}

void installCrashReporter (const juce::File& folder, const juce::String& pluginVersion,
                           const juce::String& machineIdentifier)
{
    // A repeated call changes nothing until uninstallCrashReporter has run; the first caller's
    // folder and texts stay in force. The texts and buffers are filled before the signal handlers
    // are registered, since a signal may arrive right after the first registration.
    auto& s = state();
    if (s.installed.exchange (true))
        return;

    auto& texts = crashReporterTexts();
    texts.folder = folder.getFullPathName();
    texts.pluginVersion = pluginVersion;
    texts.osName = crashReportOsName;
    texts.machineIdentifier = machineIdentifier;

    // Reports may carry a machine identifier and the log's text: the folder is the user's alone.
    if (folder.createDirectory())
        ::chmod (folder.getFullPathName().toRawUTF8(), folderMode);

    s.previousTerminate = std::set_terminate (&onTerminate);

    // The signal path writes only where the terminate path would: a path cut at the buffer's end could name
    // a sibling folder, which mkdir would then create. Such a folder gets terminate reports only.
    if (texts.folder.getNumBytesAsUTF8() < sizeof (s.folderPath))
        appendRaw (s.folderPath, sizeof (s.folderPath), 0, texts.folder.toRawUTF8());
    else
        s.folderPath[0] = 0;
    formatSignalTexts (pluginVersion, machineIdentifier);

    bool any = false;
    for (int i = 0; i < CrashReporterStatics::signalCount; ++i)
    {
        struct sigaction action
        {
        };
        sigemptyset (&action.sa_mask);
        action.sa_handler = &onCrashSignal;
        // True means previousActions[i] was filled in; uninstalling skips a signal whose
        // registration failed.
        s.handlerInstalled[i] = ::sigaction (handledSignals[i], &action, &s.previousActions[i]) == 0;
        any = any || s.handlerInstalled[i];
    }
    s.anyHandlerInstalled.store (any);
}

void uninstallCrashReporter()
{
    auto& s = state();
    if (! s.installed.exchange (false))
        return;

    for (int i = 0; i < CrashReporterStatics::signalCount; ++i)
    {
        if (! s.handlerInstalled[i])
            continue;
        struct sigaction current
        {
        };
        // A null new action only reads the current one. Ours is replaced only while it is still in
        // place: a handler installed later may chain to it, and restoring over that one would cut
        // it out. The saved action is kept, so a chained call can still hand the signal on.
        if (::sigaction (handledSignals[i], nullptr, &current) == 0 && current.sa_handler == &onCrashSignal)
        {
            ::sigaction (handledSignals[i], &s.previousActions[i], nullptr);
            s.handlerInstalled[i] = false;
        }
    }
    s.anyHandlerInstalled.store (false);

    // The same rule applies to the terminate handler: one set after ours is left in place.
    if (std::get_terminate() == &onTerminate)
        std::set_terminate (s.previousTerminate);
}

CrashReporterStatus crashReporterStatus()
{
    const auto& s = state();
    return { s.installed.load(), s.anyHandlerInstalled.load() };
}

// Both report paths read this flag as they write, so a change takes effect without installing
// again.
void setCrashReportConsent (bool consent) noexcept
{
    state().consent.store (consent);
}

bool crashReportConsent() noexcept
{
    return state().consent.load();
}

juce::String crashReporterStatusLine (const juce::File& folder)
{
    return juce::String ("CRASH-REPORTER: ") + (crashReporterStatus().active() ? "active" : "not installed") +
           " | reports -> " + abbreviatePathForLog (folder.getFullPathName()) +
           (folder.isDirectory() ? " (folder ready)" : " (FOLDER MISSING)");
}

// Returns the first 32 hex digits of the SHA-256 of the file's trimmed text, so the text itself
// does not reach a report and a trailing newline does not alter the result. A missing or blank
// file gives an empty string, and the terminate report then omits the field.
juce::String readMachineIdentifier (const juce::File& machineIdFile)
{
    const auto text = machineIdFile.loadFileAsString().trim();
    if (text.isEmpty())
        return {};
    const auto* bytes = text.toRawUTF8();
    return juce::SHA256 (bytes, std::strlen (bytes)).toHexString().substring (0, 32);
}

} // namespace kestrove::rewrite::engine
