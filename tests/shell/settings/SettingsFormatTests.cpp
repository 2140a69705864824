// The texts and measures every settings page shares: byte counts, text heights, path elision, the cache and
// export help texts, the update pill and the name help.

#include "shell/RegionTestSupport.h"
#include "shell/settings/SettingsFormat.h"
#include "widgets/Typography.h"

using namespace kestrove::rewrite;
using namespace kestrove::rewrite::testing;
using shell::SettingsSnapshot;

namespace
{
// Times here are in milliseconds. formatNow stands in for the clock and is handed to
// updatePillFor, so the day counts in the pill table come out the same on every run.
constexpr juce::int64 hourMs = 3600000;
constexpr juce::int64 formatNow = 1'800'000'000'000;

// The defaults (no version, time 0) let a table row name just the state when the pill's text
// depends on nothing else.
engine::UpdateCheckResult formatResult (int state, juce::String version = {}, juce::int64 time = 0)
{
    engine::UpdateCheckResult r;
    r.state = state;
    r.latestVersion = version;
    r.timeMs = time;
    return r;
}
} // namespace

TEST (SettingsFormat, FormatBytesUnitsAndRounding)
{
    // The unit is chosen from the raw count before rounding: 1048575 is still below 1 MB, so it
    // stays in KB and rounds up to "1024.0 KB". Counts under 1024, negative ones included, print
    // as plain bytes. KB and MB carry one decimal (1126 / 1024 = 1.0996, shown as 1.1), GB two.
    // The last two counts do not fit in a signed 32-bit integer.
    const std::pair<juce::int64, const char*> cases[] = {
        { 0, "0 B" },
        { 1023, "1023 B" },
        { -5, "-5 B" },
        { 1024, "1.0 KB" },
        { 1536, "1.5 KB" },
        { 1126, "1.1 KB" },
        { 1048575, "1024.0 KB" },
        { 1048576, "1.0 MB" },
        { 262144000, "250.0 MB" },
        { 1073741824, "1.00 GB" },
        { 1610612736, "1.50 GB" },
        { 5368709120, "5.00 GB" },
    };
    for (const auto& [count, text] : cases)
        EXPECT_EQ (shell::formatBytes (count), text) << count;
}

TEST (SettingsFormat, MeasureTextHeight)
{
    const auto font = widgets::regularFont13();
    // Empty text takes no height, and neither does real text when the width is as small as 7.
    EXPECT_EQ (shell::measureTextHeight ({}, font, 200), 0);
    EXPECT_EQ (shell::measureTextHeight ("text", font, 7), 0);
    const int one = shell::measureTextHeight ("One line", font, 400);
    // Exact heights depend on the font the machine renders with, so the checks are relative: one
    // line is at least the font's height rounded down, and the wrapped sentence takes more than
    // two such lines.
    EXPECT_GE (one, (int) std::floor (font.getHeight()));
    const juce::String longText =
        "A sentence long enough to wrap onto several lines when it has little room to spread.";
    EXPECT_GT (shell::measureTextHeight (longText, font, 120), 2 * one);
}

TEST (SettingsFormat, PathElisionKeepsBothEnds)
{
    const auto font = shell::monoFont12();
    const juce::String path = "/home/someone/Orbanvale/Tavorine/cache/project-with-a-long-name";
    EXPECT_EQ (shell::elidePath (path, font, 10000.0f), path);
    EXPECT_EQ (shell::elidePath ("/abc", font, 1.0f), "/abc"); // four characters or fewer stay whole

    // Half of the full width forces a cut whichever font is in use.
    const float room = font.getStringWidthFloat (path) / 2.0f;
    const auto elided = shell::elidePath (path, font, room);
    EXPECT_TRUE (elided.startsWith ("/ho" + juce::String::charToString (0x2026)));
    // The first four characters are "/ho" and the ellipsis. What follows them must be an unbroken
    // tail of the path.
    EXPECT_TRUE (path.endsWith (elided.substring (4)));
    EXPECT_LE (font.getStringWidthFloat (elided), room);
    // With 40 px more the result has to grow, which shows that the tail is fitted to the room and
    // not cut to a fixed length.
    EXPECT_GT (font.getStringWidthFloat (shell::elidePath (path, font, room + 40.0f)),
               font.getStringWidthFloat (elided));

    // Nothing fits: the shortest form (three characters, the ellipsis, the last five), overflowing the room.
    EXPECT_EQ (shell::elidePath (path, font, 2.0f), "/ho" + juce::String::charToString (0x2026) + "-name");
}

TEST (SettingsFormat, CacheUsageHelp)
{
    const SettingsSnapshot::CacheRow own { "Me", -1, 10, 300, 300, 0, 0 };
    const SettingsSnapshot::CacheRow peer { "Ann", 3, 5, 700, 700, 0, 0 };
    const SettingsSnapshot::CacheRow empty { "Idle", 2, 0, 0, 0, 0, 0 };
    EXPECT_EQ (shell::cacheUsageHelp ({}, 1000), "No cached chunks yet.");
    // A row with zero chunks counts as nothing cached, just like an empty list.
    EXPECT_EQ (shell::cacheUsageHelp ({ empty }, 1000), "No cached chunks yet.");
    // Chunks add up over the rows, 10 + 5 = 15. The share counts Ann's 700 of the 1000 bytes and
    // leaves out the row with colour -1.
    EXPECT_EQ (shell::cacheUsageHelp ({ own, peer }, 1000), utf8 ("15 chunks \xc2\xb7 70% from peers."));
    EXPECT_EQ (shell::cacheUsageHelp ({ own }, 1000), utf8 ("10 chunks \xc2\xb7 0% from peers."));
    // A total of 0 gives 0% instead of a division by zero.
    EXPECT_EQ (shell::cacheUsageHelp ({ own, peer }, 0), utf8 ("15 chunks \xc2\xb7 0% from peers."));
}

TEST (SettingsFormat, ExportMixHelp)
{
    const juce::String refs = " Choose Session only or Session + audible references. Required reference audio must "
                              "finish preparing before export.";
    // Coverage 0 has two texts: without references there is nothing to export, with them a mix is
    // still possible.
    EXPECT_EQ (shell::exportMixHelp (0.0, false), "Nothing captured yet: the session is empty.");
    EXPECT_EQ (shell::exportMixHelp (0.0, true),
               "No session audio. Export mix can include audible saved recordings." + refs);
    // The percentage is rounded, 42.6 to 43, and coverage above 1 is held at 100%, as the 3.0
    // below shows.
    EXPECT_EQ (shell::exportMixHelp (0.426, false),
               utf8 ("Session is 43% covered \xc2\xb7 uncovered ranges export as silence."));
    EXPECT_EQ (shell::exportMixHelp (3.0, true),
               utf8 ("Session is 100% covered \xc2\xb7 uncovered ranges export as silence.") + refs);
    // Progress that is not a number or is negative reads as 0%, so neither reaches the label.
    // 0.555 rounds up to 56%.
    EXPECT_EQ (shell::exportProgressHelp (std::nan ("")), utf8 ("Exporting\xe2\x80\xa6 0%"));
    EXPECT_EQ (shell::exportProgressHelp (-1.0), utf8 ("Exporting\xe2\x80\xa6 0%"));
    EXPECT_EQ (shell::exportProgressHelp (0.555), utf8 ("Exporting\xe2\x80\xa6 56%"));
}

TEST (SettingsFormat, UpdatePillTable)
{
    using R = engine::UpdateCheckResult;
    struct Case
    {
        engine::UpdateCheckResult r;
        const char* text;
        int tone;
        bool checkEnabled;
    };
    // Unknown states (42, -1) read as not checked. A skipped check with time 0 has no earlier
    // check to report; otherwise whole days are counted, so 36 hours is 1 day, 49 hours is 2, and
    // one minute short of 24 hours is still today. Leading v's of either case are stripped before
    // one "v" is added, which leaves a bare "v" for "vV". The button is disabled for noSource and
    // checking.
    const Case cases[] = {
        { formatResult (R::notChecked), "Not checked yet", 0, true },
        { formatResult (42), "Not checked yet", 0, true },
        { formatResult (-1), "Not checked yet", 0, true },
        { formatResult (R::noSource), "Not available in this build", 0, false },
        { formatResult (R::checking), "Checking...", 0, false },
        { formatResult (R::skipped, {}, 0), "Not checked yet", 0, true },
        { formatResult (R::skipped, {}, formatNow - (24 * hourMs - 60000)), "Checked today", 0, true },
        { formatResult (R::skipped, {}, formatNow - 24 * hourMs), "Checked 1 day ago", 0, true },
        { formatResult (R::skipped, {}, formatNow - 36 * hourMs), "Checked 1 day ago", 0, true },
        { formatResult (R::skipped, {}, formatNow - 49 * hourMs), "Checked 2 days ago", 0, true },
        { formatResult (R::failed), "Check failed - try again", 3, true },
        { formatResult (R::invalid), "Check failed - try again", 3, true },
        { formatResult (R::upToDate, "1.0.0"), "Up to date", 2, true },
        { formatResult (R::updateAvailable, "1.2.0"), "Update available: v1.2.0", 3, true },
        { formatResult (R::updateAvailable, "V1.2.0"), "Update available: v1.2.0", 3, true },
        { formatResult (R::updateAvailable, "vv1.2.0"), "Update available: v1.2.0", 3, true },
        { formatResult (R::updateAvailable, "vV"), "Update available: v", 3, true },
    };
    for (const auto& c : cases)
    {
        const auto pill = shell::updatePillFor (c.r, formatNow);
        // Several rows share the skipped state, so the failure message prints the time too.
        EXPECT_EQ (pill.text, c.text) << c.r.state << " " << c.r.timeMs;
        EXPECT_EQ (pill.tone, c.tone) << c.text;
        EXPECT_EQ (pill.checkEnabled, c.checkEnabled) << c.text;
    }
}

TEST (SettingsFormat, ResumeLabelAndNameHelp)
{
    EXPECT_EQ (shell::resumeLabel (1), "Resume 1 paused track");
    EXPECT_EQ (shell::resumeLabel (3), "Resume 3 paused tracks");
    // A negative count is shown as 0, and 0 takes the plural.
    EXPECT_EQ (shell::resumeLabel (-2), "Resume 0 paused tracks");

    const juce::String start =
        "Your account username. This is the name collaborators see. Change it on your account page at ";
    // The host and its port are kept, while the scheme, the path and a user name before the @ are
    // dropped. An empty origin puts "not configured" in the same sentence.
    EXPECT_EQ (shell::signedInNameHelp ("https://cloud.example.test:8443/api"), start + "cloud.example.test:8443.");
    EXPECT_EQ (shell::signedInNameHelp ("http://user@localhost"), start + "localhost.");
    EXPECT_EQ (shell::signedInNameHelp (""), start + "not configured.");
}
