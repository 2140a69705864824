/*
 * Checks what the crash reporter leaves on disk by running this same test program again as a child
 * that installs the reporter, logs and dies. A parent test puts its settings into the child's
 * environment, runs it, and then reads how it ended and the .json and .log files it left, which
 * share the report's time as their name. The last tests call the reporter's helper functions
 * directly in this process.
 */
#include "engine/foundation/CrashReporter.h"
#include "engine/foundation/DiagnosticsLog.h"
#include "support/TestEnvironment.h"

#include "SignalChild.h"

#include <gtest/gtest.h>
#include <juce_cryptography/juce_cryptography.h>

#include <climits>
#include <csignal>
#include <stdexcept>
#include <thread>

namespace kestrove::rewrite::testing
{
namespace
{
// Passed to the child as its test filter, so it must match the suite and test name declared below:
// a filter that matches nothing runs no test, and the child would exit normally instead of by a
// signal.
constexpr const char* childTest = "CrashReporterChild.DISABLED_CrashesAsAsked";

//==============================================================================================================
// The child: installs the reporter as the environment says, logs, then ends the requested way.

void onHostMarker (int signal)
{
    static const char* path = std::getenv ("CRASH_HOST_MARKER");
    if (path != nullptr)
    {
        // An empty file is enough, since the parent checks just that it exists. The default action
        // is then restored and the signal raised again, so the child still ends by the expected
        // signal.
        const int fd = ::open (path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0)
            ::close (fd);
    }
    ::signal (signal, SIG_DFL);
    ::raise (signal);
}

TEST (CrashReporterChild, DISABLED_CrashesAsAsked)
{
    const auto mode = juce::SystemStats::getEnvironmentVariable ("CRASH_MODE", {});
    if (mode.isEmpty())
        GTEST_SKIP() << "runs only as a crash child";

    // The earlier SIGSEGV action has to be in place before the reporter is installed, so that the
    // reporter can find it as the host's own. Other values, such as "default", change nothing.
    const auto previous = juce::SystemStats::getEnvironmentVariable ("CRASH_PREVIOUS", {});
    if (previous == "handler")
    {
        struct sigaction action
        {
        };
        sigemptyset (&action.sa_mask);
        action.sa_handler = &onHostMarker;
        ::sigaction (SIGSEGV, &action, nullptr);
    }
    else if (previous == "ignore")
    {
        ::signal (SIGSEGV, SIG_IGN);
    }

    engine::setCrashReportConsent (juce::SystemStats::getEnvironmentVariable ("CRASH_CONSENT", {}) == "1");
    engine::installCrashReporter (juce::File (juce::SystemStats::getEnvironmentVariable ("CRASH_FOLDER", {})),
                                  juce::SystemStats::getEnvironmentVariable ("CRASH_VERSION", "0.99.12"),
                                  juce::SystemStats::getEnvironmentVariable ("CRASH_ID", {}));

    // With its 90 padding characters a line is over 100 bytes, so 400 lines pass 40,000 bytes and
    // overrun the log's ring, while the default three fit.
    const int lines = juce::SystemStats::getEnvironmentVariable ("CRASH_LINES", "3").getIntValue();
    for (int i = 0; i < lines; ++i)
        engine::logToDiagnostics ("crash child line " + juce::String (i) + " " +
                                  juce::String::repeatedString ("x", 90));
    engine::logToDiagnostics ("crash child last line");

    if (mode == "terminate")
    {
        // An exception that leaves a thread's function calls std::terminate, so the process ends
        // while join() waits and the raise below is not reached.
        std::thread thrower ([] { throw std::runtime_error ("out of a thread"); });
        thrower.join();
    }
    ::raise (mode.getIntValue());
    FAIL() << "still alive";
}

//==============================================================================================================

struct Child
{
    TempDir dir { "crash-child" };
    // Initialised from dir, so dir must stay declared before it.
    juce::File folder = (dir / "Kestrove\"Rewrite").getChildFile ("crashes");
    std::map<std::string, std::string> environment;
    ChildEnd end;

    // Writes its own entries last, so a test may set other variables and replace folder
    // beforehand, but cannot override these three. The folder is read here, not at construction.
    void run (const juce::String& mode)
    {
        environment["CRASH_MODE"] = mode.toStdString();
        environment["CRASH_FOLDER"] = folder.getFullPathName().toStdString();
        environment["TAVORINE_SETTINGS_DIR"] = (dir / "settings").getFullPathName().toStdString();
        const auto self = juce::File::getSpecialLocation (juce::File::currentExecutableFile).getFullPathName();
        end =
            runCrashingChild ({ self, juce::String ("--gtest_filter=") + childTest, "--gtest_also_run_disabled_tests" },
                              environment, dir / "output.txt");
    }

    // With no report this gives an empty File, which reads as empty text, so the caller's
    // comparison fails. With several it takes the first in sort order.
    juce::File report (const juce::String& extension) const
    {
        const auto stems = reportStems (folder);
        return stems.isEmpty() ? juce::File() : folder.getChildFile (stems[0] + extension);
    }
};

TEST (CrashReporter, SignalReportIsOneExactLineWithTheLogTail)
{
    struct Case
    {
        const char* what;
        int signal;
        const char* consent;
        juce::String identifier;
        juce::String expectedTail;
    };
    const juce::String tail (",\"reason\":\"crash\",\"stackTrace\":\"(omitted: written from a signal handler)\"");
    // The last identifier is a, quote, b, backslash, c, tab, d: the quote and the backslash each
    // gain a backslash and the tab becomes a space. With consent, an empty identifier is still
    // written as an empty member here, unlike in a terminate report.
    const Case cases[] = {
        { "no consent", SIGSEGV, "0", "abc", tail + "}" },
        { "consent, empty identifier", SIGBUS, "1", "", tail + ",\"machineFingerprint\":\"\"}" },
        { "consent, hostile identifier", SIGFPE, "1", "a\"b\\c\td",
          tail + ",\"machineFingerprint\":\"a\\\"b\\\\c d\"}" },
    };
    for (const auto& c : cases)
    {
        Child child;
        child.environment["CRASH_CONSENT"] = c.consent;
        child.environment["CRASH_ID"] = c.identifier.toStdString();
        child.run (juce::String (c.signal));
        ASSERT_TRUE (child.end.signalled) << c.what << "\n" << child.end.output;
        EXPECT_EQ (child.end.signal, c.signal) << c.what;

        const auto stems = reportStems (child.folder);
        ASSERT_EQ (stems.size(), 1) << c.what;
        const auto stem = stems[0];
        // The stem is the report's time in milliseconds as plain digits. It is spliced into the
        // expected text below, so the file name and timestampMs must agree to the digit.
        EXPECT_TRUE (stem.containsOnly ("0123456789") && ! stem.startsWith ("0")) << stem;
        const auto json = child.report (".json").loadFileAsString();
        EXPECT_EQ (json, "{\"schemaVersion\":1,\"product\":\"Kestrove\",\"pluginVersion\":\"0.99.12\","
                         "\"osName\":\"Linux\",\"timestampMs\":" +
                             stem + c.expectedTail)
            << c.what;
        EXPECT_TRUE (juce::JSON::parse (json).isObject()) << json;

        const auto log = child.report (".log").loadFileAsString();
        EXPECT_TRUE (log.upToFirstOccurrenceOf ("\n", false, false).contains ("ms  ")) << log.substring (0, 80);
        EXPECT_TRUE (log.trimEnd().endsWith ("crash child last line")) << c.what;
        EXPECT_EQ (fileMode (child.report (".json")), 0600);
        EXPECT_EQ (fileMode (child.report (".log")), 0600);
        EXPECT_EQ (fileMode (child.folder), 0700);
    }
}

TEST (CrashReporter, SignalTextsAreCutAtTheirBuffersAndAnOverlongFolderGetsNoSignalReport)
{
    const juce::String headStart ("{\"schemaVersion\":1,\"product\":\"Kestrove\",\"pluginVersion\":\"");
    const juce::String head = headStart + "0.99.12\",\"osName\":\"Linux\",\"timestampMs\":";
    const juce::String tail (",\"reason\":\"crash\",\"stackTrace\":\"(omitted: written from a signal handler)\"");
    const juce::String tailWithId = tail + ",\"machineFingerprint\":\"";
    const auto x = [] (int count) { return juce::String::repeatedString ("x", count); };
    // The head holds 1023 bytes of text and its fixed start takes 57, which leaves 966 for the
    // version; the first case offers 2000.
    const int headRoom = 1023 - headStart.length();

    struct Case
    {
        const char* what;
        juce::String version;
        juce::String identifier;
        juce::String expectedJsonWithoutStem[2]; // before and after the time
    };
    // The time and the tail still follow a head that was cut. The tail holds 383 bytes: its fixed
    // part takes 96, so 287 of the 500 identifier characters remain, and the closing quote and
    // brace do not fit.
    const Case cases[] = {
        { "version past the head", x (2000), "", { headStart + x (headRoom), tail + "}" } },
        // The quote's escape needs two bytes where one is left: it is left out whole, never as a lone
        // backslash; the version's closing quote takes the last byte.
        { "escape at the head's end",
          x (headRoom - 1) + "\"more",
          "",
          { headStart + x (headRoom - 1) + "\"", tail + "}" } },
        { "identifier past its tail", "0.99.12", x (500), { head, tailWithId + x (383 - tailWithId.length()) } },
    };
    for (const auto& c : cases)
    {
        Child child;
        child.environment["CRASH_VERSION"] = c.version.toStdString();
        child.environment["CRASH_ID"] = c.identifier.toStdString();
        child.environment["CRASH_CONSENT"] = c.identifier.isEmpty() ? "0" : "1";
        child.run (juce::String (SIGSEGV));
        ASSERT_TRUE (child.end.signalled) << c.what << "\n" << child.end.output;
        const auto stems = reportStems (child.folder);
        ASSERT_EQ (stems.size(), 1) << c.what;
        EXPECT_EQ (child.report (".json").loadFileAsString(),
                   c.expectedJsonWithoutStem[0] + stems[0] + c.expectedJsonWithoutStem[1])
            << c.what;
    }

    // A folder path longer than its buffer: cut, it would name a sibling folder that the signal path would
    // create and fill. The process still dies by its signal, and nothing is written anywhere.
    Child child;
    // Grown by names of 200 characters because common Linux file systems limit one name to 255
    // bytes. From a length of at least 800, the separator and the 248-character last name bring
    // the path to 1049 or more.
    auto parent = child.dir.path();
    while (parent.getFullPathName().length() < 800)
        parent = parent.getChildFile (juce::String::repeatedString ("p", 200));
    child.folder = parent.getChildFile ("crashes-" + juce::String::repeatedString ("z", 240));
    ASSERT_GT (child.folder.getFullPathName().getNumBytesAsUTF8(), 1023u);
    child.run (juce::String (SIGBUS));
    ASSERT_TRUE (child.end.signalled) << child.end.output;
    EXPECT_EQ (child.end.signal, SIGBUS);
    EXPECT_TRUE (child.folder.isDirectory()) << "made at installation";
    // The parent's path is at most 1000 characters if it started below 800, so a cut at 1023 falls
    // inside the last name and would show up here as a second entry.
    EXPECT_EQ (parent.getNumberOfChildFiles (juce::File::findFilesAndDirectories), 1) << "no cut-path sibling";
    EXPECT_TRUE (reportStems (child.folder).isEmpty());
}

TEST (CrashReporter, WrappedLogTailStartsAtALineStart)
{
    Child child;
    child.environment["CRASH_LINES"] = "400"; // about 40 KB through a 16 KB ring
    child.run (juce::String (SIGILL));
    ASSERT_TRUE (child.end.signalled) << child.end.output;
    const auto log = child.report (".log").loadFileAsString();
    EXPECT_LE (log.getNumBytesAsUTF8(), 16384u);
    EXPECT_GT (log.getNumBytesAsUTF8(), 15000u);
    // The first line of the tail is whole: its time stamp has the width of every other line's.
    const auto lines = juce::StringArray::fromLines (log.trimEnd());
    ASSERT_GT (lines.size(), 2);
    // The stamp is what stands before the first "  +"; a first line cut inside its stamp would
    // give a shorter one than the second line.
    const auto stampOf = [] (const juce::String& line) { return line.upToFirstOccurrenceOf ("  +", false, false); };
    EXPECT_EQ (stampOf (lines[0]).length(), stampOf (lines[1]).length()) << lines[0];
    EXPECT_TRUE (lines[0].contains ("ms  crash child line ")) << lines[0];
    EXPECT_TRUE (lines[lines.size() - 1].endsWith ("crash child last line"));
}

TEST (CrashReporter, TheHostsOwnHandlingRunsAfterTheReport)
{
    struct Case
    {
        const char* previous;
        bool markerExpected;
    };
    // The marker shows that an earlier handler gets its turn. An earlier SIG_IGN must not keep the
    // process alive: it still dies by SIGSEGV and leaves one report.
    for (const Case c : { Case { "handler", true }, Case { "ignore", false }, Case { "default", false } })
    {
        Child child;
        const auto marker = child.dir / "host-handler-ran";
        child.environment["CRASH_PREVIOUS"] = c.previous;
        child.environment["CRASH_HOST_MARKER"] = marker.getFullPathName().toStdString();
        child.run (juce::String (SIGSEGV));

        ASSERT_TRUE (child.end.signalled) << c.previous << "\n" << child.end.output;
        EXPECT_EQ (child.end.signal, SIGSEGV) << c.previous;
        EXPECT_EQ (reportStems (child.folder).size(), 1) << c.previous;
        EXPECT_EQ (marker.existsAsFile(), c.markerExpected) << c.previous;
    }
}

TEST (CrashReporter, ThrowingThreadWritesOneTerminateReport)
{
    Child child;
    child.environment["CRASH_CONSENT"] = "1"; // with an empty identifier the member is left out
    child.run ("terminate");
    ASSERT_TRUE (child.end.signalled) << child.end.output;
    EXPECT_EQ (child.end.signal, SIGABRT);

    const auto stems = reportStems (child.folder);
    ASSERT_EQ (stems.size(), 1) << "the abort after the terminate report adds none";
    juce::MemoryBlock bytes;
    ASSERT_TRUE (child.report (".json").loadFileAsData (bytes));
    const auto text = bytes.toString();
    EXPECT_TRUE (text.contains ("\r\n"));
    EXPECT_FALSE (text.replace ("\r\n", "").containsChar ('\n')) << "every line break is CR LF";

    const auto report = juce::JSON::parse (text);
    ASSERT_TRUE (report.isObject()) << text;
    auto* object = report.getDynamicObject();
    // A juce::DynamicObject keeps its properties in the order they were parsed, so this compares
    // the order in the file and also shows that no fingerprint member is there.
    const juce::StringArray expectedOrder { "schemaVersion", "product", "pluginVersion", "osName",
                                            "timestampMs",   "reason",  "stackTrace" };
    juce::StringArray order;
    for (const auto& property : object->getProperties())
        order.add (property.name.toString());
    EXPECT_EQ (order, expectedOrder);
    EXPECT_EQ (report["reason"].toString(), "terminate");
    EXPECT_EQ (report["timestampMs"].toString(), stems[0]);

    const auto stack = juce::StringArray::fromLines (report["stackTrace"].toString());
    ASSERT_GT (stack.size(), 1);
    for (const auto& line : stack)
        EXPECT_FALSE (line.contains ("/")) << "an unredacted path: " << line;
    EXPECT_EQ (fileMode (child.report (".json")), 0600);
    EXPECT_TRUE (child.report (".log").loadFileAsString().contains ("crash child last line"));
}

//==============================================================================================================
// The pieces the signal path is built from.

TEST (CrashReporter, AppendDecimalStaysInItsBuffer)
{
    struct Case
    {
        std::int64_t value;
        std::size_t capacity;
        const char* expected;
    };
    // Writing starts at position 2, after "ab". With capacity 6, three digits and the terminator
    // fit, so 123456 keeps its leading 123; with capacity 3 the one byte left is for the
    // terminator. INT64_MIN has no positive counterpart in 64 signed bits, so plain negation would
    // overflow.
    const Case cases[] = {
        { 0, 8, "ab0" },        { 1734140000123, 32, "ab1734140000123" },
        { -42, 8, "ab-42" },    { INT64_MIN, 32, "ab-9223372036854775808" },
        { 123456, 6, "ab123" }, { 9, 3, "ab" },
    };
    for (const auto& c : cases)
    {
        // Larger than the largest capacity, 32, so the byte just past the capacity can be read;
        // the '#' fill shows whether it was touched.
        char buffer[40];
        std::memset (buffer, '#', sizeof (buffer));
        buffer[0] = 'a';
        buffer[1] = 'b';
        const auto end = engine::appendDecimal (buffer, c.capacity, 2, c.value);
        EXPECT_STREQ (buffer, c.expected);
        EXPECT_EQ (end, std::strlen (c.expected));
        EXPECT_LT (end, c.capacity);
        EXPECT_EQ (buffer[c.capacity], '#') << "wrote past its capacity";
    }
}

TEST (CrashReporter, StackLinesLoseTheirPaths)
{
    // Absolute Unix, drive-letter and UNC paths shrink to their last name, also after a bracket,
    // comma or equals sign. The relative x/y stays, and so does /dir/, which has no name after its
    // last slash.
    const std::pair<const char*, const char*> cases[] = {
        { "/home/u/.vst3/x.vst3/Contents/x86_64-linux/x.so(+0x1f2e) [0x7f00]", "x.so(+0x1f2e) [0x7f00]" },
        { "at (/usr/lib/libc.so.6+0x10) [/opt/a/b]", "at (libc.so.6+0x10) [b]" },
        { "C:\\Users\\u\\x.dll (D:/y/z.dll) ,/a/b =/c/d", "x.dll (z.dll) ,b =d" },
        { "\\\\server\\share\\f.so 'q/r' x/y", "f.so 'q/r' x/y" },
        { "a=/dir/ trailing /", "a=/dir/ trailing /" },
        { "no paths here", "no paths here" },
    };
    for (const auto& [line, expected] : cases)
        EXPECT_EQ (engine::redactStackLines (line), expected) << line;
}

TEST (CrashReporter, MachineIdentifierIsAHashPrefixOrEmpty)
{
    TempDir dir;
    const auto file = dir / "machine-id";
    // The file ends with a line feed but the expected hash is of the text without it, so the
    // reader has to strip it. The 32 hex digits are the first 16 bytes of the hash.
    file.replaceWithText ("0123456789abcdef0123456789abcdef\n");
    const auto id = engine::readMachineIdentifier (file);
    EXPECT_EQ (
        id, juce::SHA256 (juce::String ("0123456789abcdef0123456789abcdef").toUTF8()).toHexString().substring (0, 32));
    EXPECT_EQ (engine::readMachineIdentifier (dir / "missing"), "");
}
} // namespace
} // namespace kestrove::rewrite::testing
