// The cache export's texts: safe lane names, bar labels, manifest fields and the README.

#include "export/CacheExportNames.h"

#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

namespace
{
using namespace kestrove::rewrite;
using namespace kestrove::rewrite::cacheexport;

TEST (CacheExportNames, LaneNamesAreSafePathComponents)
{
    const struct
    {
        juce::String in;
        juce::String out;
    } cases[] = {
        { "Bass", "Bass" },
        { "???", "lane" },
        { "con", "_con" },
        { "CON.txt", "_CON.txt" },
        { "com7", "_com7" },
        { "com0", "com0" },
        { "lpt", "lpt" },
        { "Keys...", "Keys" },
        { "Keys. . ", "Keys" },
        { "  Pad  ", "Pad" },
        { "../../etc/passwd", ".._.._etc_passwd" },
        { "a/b\\c", "a_b_c" },
        { "tab\there\nnl", "tab_here_nl" },
        { juce::String::fromUTF8 ("Bj\xc3\xb6rk \xe2\x99\xab"), "Bj_rk _" },
        { "..", "lane" },
        { "", "lane" },
        { "\x01\x02", "lane" },
    };
    for (const auto& c : cases)
    {
        const auto name = sanitizeExportName (c.in, "lane");
        EXPECT_EQ (name, c.out) << c.in;
        EXPECT_FALSE (name.containsAnyOf ("/\\\r\n\t"));
        EXPECT_NE (name, "..");
        // Whatever the input, the name stays one entry inside the folder.
        const juce::File folder ("/tmp/export-root");
        // A separator or parent reference that survived would give the child a different parent
        // directory.
        EXPECT_EQ (folder.getChildFile (name).getParentDirectory(), folder) << c.in;
    }
}

// Each returned name joins the set, so the order of these calls matters.
TEST (CacheExportNames, NamesAreUniqueIgnoringCase)
{
    std::set<juce::String> used;
    EXPECT_EQ (uniqueExportName (used, "Bass"), "Bass");
    EXPECT_EQ (uniqueExportName (used, "bass"), "bass_2");
    // "BASS_2" matches the "bass_2" handed out above when case is ignored, so the count moves on
    // to 3.
    EXPECT_EQ (uniqueExportName (used, "BASS"), "BASS_3");
    // The requested name is itself taken, and the suffix is added to the whole of it.
    EXPECT_EQ (uniqueExportName (used, "bass_2"), "bass_2_2");
    EXPECT_EQ (uniqueExportName (used, "Keys"), "Keys");
}

// A quarter note is 960 ticks, so a beat is 3840 / den and a bar is num beats. In 6/8 a bar is
// 2880 ticks, which puts tick 3360 one 480-tick beat into bar 2. Ticks before zero round down:
// -960 in 4/4 is beat 4 of bar 0. The near-maximum tick guards against integer overflow.
TEST (CacheExportNames, BarLabelsFollowTheTimeSignature)
{
    const struct
    {
        int tick, num, den;
        const char* label;
    } cases[] = {
        { 0, 4, 4, "bar1" },           { 5760, 4, 4, "bar2_beat3" },
        { 480, 4, 4, "bar1_beat1.5" }, { 960, 4, 4, "bar1_beat2" },
        { 3840, 4, 4, "bar2" },        { 3360, 6, 8, "bar2_beat2" },
        { 3360, 7, 8, "bar2" },        { -960, 4, 4, "bar0_beat4" },
        { -3840, 4, 4, "bar0" },       { 100, 4, 4, "bar1_beat1.104" },
        { 60, 1, 64, "bar2" },         { 2147483000, 64, 1, "bar8739_beat9.365" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (barLabel (c.tick, c.num, c.den), c.label) << c.tick << " in " << c.num << "/" << c.den;

    // Index 0 adds no number, and an unknown type falls back to a general word.
    EXPECT_EQ (streamLabel (0, 0), "audio");
    EXPECT_EQ (streamLabel (0, 3), "audio3");
    EXPECT_EQ (streamLabel (1, 1), "midi1");
    EXPECT_EQ (streamLabel (2, 0), "file");
    EXPECT_EQ (streamLabel (9, 0), "stream");
    EXPECT_EQ (beatText (480), "0.500");
    EXPECT_EQ (beatText (-960), "-1.000");
    EXPECT_EQ (csvField ("a,b"), "\"a,b\"");
    // Inner quotes are doubled and the field is quoted, as CSV readers expect.
    EXPECT_EQ (csvField ("say \"hi\""), "\"say \"\"hi\"\"\"");
    EXPECT_EQ (csvField ("plain"), "plain");
}

TEST (CacheExportNames, ReadmeEqualsTheGoldenFiles)
{
    const struct
    {
        int num, den;
        bool reported;
        const char* golden;
    } cases[] = {
        { 4, 4, false, "export/readme-4-4-never-reported.txt" },
        { 6, 8, true, "export/readme-6-8.txt" },
        { 7, 8, true, "export/readme-7-8.txt" },
    };
    for (const auto& c : cases)
    {
        const auto expected = kestrove::rewrite::testing::testDataFile (c.golden).loadFileAsString();
        // A file that could not be read loads as an empty string, so this stops with its name
        // before the comparison.
        ASSERT_TRUE (expected.isNotEmpty()) << c.golden;
        // The golden files use CRLF line ends, so the built text is converted before comparing.
        EXPECT_EQ (buildCacheExportReadme (44100.0, c.num, c.den, c.reported).replace ("\n", "\r\n"), expected)
            << c.golden;
    }
}

} // namespace
