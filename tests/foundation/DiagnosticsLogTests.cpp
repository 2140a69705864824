#include "ChildTestProcess.h"
#include "engine/DiagnosticsLog.h"
#include "engine/Environment.h"

#include <gtest/gtest.h>

#include <thread>

namespace kestrove::rewrite::engine
{
namespace
{
using testing::TempDir;

// A log on its own folder with hand-driven clocks, host position and tail.
struct LogFixture
{
    TempDir dir { "tavorine-log" };
    std::int64_t nowMs = 0;
    std::int64_t wallMs = juce::Time (2026, 2, 5, 9, 4, 7, 0, true).toMilliseconds ();
    std::atomic<std::int64_t> position { -1 };
    DiagnosticsTail tail;
    AudioThreadLogQueue queue;
    std::unique_ptr<DiagnosticsLog> log;

    LogFixture () { open (); }

    void open ()
    {
        DiagnosticsLog::Options options;
        options.file = dir / "diagnostics.log";
        options.logMilliseconds = [this] { return nowMs; };
        options.wallClockMs = [this] { return wallMs; };
        options.hostPosition = &position;
        options.tail = &tail;
        options.audioQueue = &queue;
        log = std::make_unique<DiagnosticsLog> (std::move (options));
    }

    juce::File file () const { return dir / "diagnostics.log"; }

    std::string fileBytes () const
    {
        juce::MemoryBlock block;
        file ().loadFileAsData (block);
        return block.toString ().toStdString ();
    }

    std::string tailText () const
    {
        std::string copy (diagnosticsTailBytes, '\0');
        copy.resize (copyDiagnosticsTail (tail, copy.data (), copy.size ()));
        return copy;
    }
};

TEST (DiagnosticsLog, LineFormatWithAndWithoutHostPosition)
{
    LogFixture f;
    f.nowMs = 123;
    f.log->log ("first");
    f.position = 0;
    f.log->log ("second");
    f.position = 456;
    f.nowMs = 5000;
    f.log->log ("third");

    EXPECT_EQ (f.fileBytes (), "5 Mar 2026 9:04:07  +123ms  first\r\n"
                               "5 Mar 2026 9:04:07  +123ms  @0  second\r\n"
                               "5 Mar 2026 9:04:07  +5000ms  @456  third\r\n");
    EXPECT_EQ (f.tailText (), "5 Mar 2026 9:04:07  +123ms  first\n"
                              "5 Mar 2026 9:04:07  +123ms  @0  second\n"
                              "5 Mar 2026 9:04:07  +5000ms  @456  third\n");
}

TEST (DiagnosticsLog, FileGetsCrLfWhileTailKeepsTheTextsLineFeeds)
{
    LogFixture f;
    f.log->log ("a\nb\r\nc\rd");
    EXPECT_EQ (f.fileBytes (), "5 Mar 2026 9:04:07  +0ms  a\r\nb\r\nc\rd\r\n");
    EXPECT_EQ (f.tailText (), "5 Mar 2026 9:04:07  +0ms  a\nb\r\nc\rd\n");
}

TEST (DiagnosticsLog, RateLimiterSuppressesWithinTheWindowAndReportsTheCount)
{
    LogFixture f;
    for (const std::int64_t at : { 0, 100, 200, 5200 })
    {
        f.nowMs = at;
        f.log->logRateLimited ("cloud-not-synced-here", "CLOUD: not synced at " + juce::String (at));
    }
    f.nowMs = 5300;
    f.log->logRateLimited ("other-kind", "OTHER: line");

    EXPECT_EQ (f.fileBytes (), "5 Mar 2026 9:04:07  +0ms  CLOUD: not synced at 0\r\n"
                               "5 Mar 2026 9:04:07  +5200ms  CLOUD: not synced at 5200  [+2 suppressed in 5000ms]\r\n"
                               "5 Mar 2026 9:04:07  +5300ms  OTHER: line\r\n");
}

TEST (DiagnosticsLogHelpers, RedactIdForLog)
{
    EXPECT_EQ (redactIdForLog (""), "<none>");
    EXPECT_EQ (redactIdForLog (" \t "), "<none>");

    const auto tag = redactIdForLog ("abc");
    EXPECT_EQ (tag, redactIdForLog ("  abc \n"));
    EXPECT_NE (tag, redactIdForLog ("abd"));
    ASSERT_EQ (tag.length (), 13);
    EXPECT_TRUE (tag.startsWith ("#"));
    EXPECT_TRUE (tag.substring (1).containsOnly ("0123456789abcdef"));
}

TEST (DiagnosticsLogHelpers, AbbreviatePathForLog)
{
    const std::pair<const char*, const char*> cases[] = {
        { "C:\\Users\\me\\cache\\x.kschunk", ".../cache/x.kschunk" },
        { "/home/me/cache/x.kschunk", ".../cache/x.kschunk" },
        { "/a/b", "/a/b" },
        { "a\\b", "a\\b" },
        { "//a//b//c//", ".../b/c" },
        { "  /a/b/c  ", ".../b/c" },
        { "", "<none>" },
        { "   ", "<none>" },
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ (abbreviatePathForLog (input), expected) << input;
}

TEST (DiagnosticsLog, ProcessLogWritesIntoTheSettingsOverrideFolder)
{
    const auto marker = "TEST: process log line " + juce::Uuid ().toString ();
    logToDiagnostics (marker);

    const auto file = settingsOverrideFolder ().getChildFile ("diagnostics.log");
    ASSERT_TRUE (file.existsAsFile ());
    EXPECT_TRUE (file.loadFileAsString ().contains (marker + "\r\n"));

    std::string tail (diagnosticsTailBytes, '\0');
    tail.resize (copyDiagnosticsTail (tail.data (), tail.size ()));
    EXPECT_NE (tail.find ((marker + "\n").toStdString ()), std::string::npos);
}

} // namespace
} // namespace kestrove::rewrite::engine
