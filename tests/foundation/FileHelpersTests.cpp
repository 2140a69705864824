/*
 * Tests the file, text and JSON helpers against real temporary folders and small tables of cases.
 * The file tests write, rename or replace a target, then check its content and also list the whole
 * folder, so a leftover temporary file fails them even when the target is right. Renames across
 * devices use a fixture that holds one folder in shared memory and one temporary folder, and skips
 * its tests where both sit on the same device. The text and JSON tests are pure calls that compare
 * a returned value with an expected one.
 */
#include "engine/foundation/FileHelpers.h"
#include "support/SmallDisk.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <iterator>
#include <sys/stat.h>
#include <thread>

namespace kestrove::rewrite::engine
{
namespace
{
using testing::SmallDisk;
using testing::TempDir;

// Lists the folder in two passes, visible entries and then dot entries, so that a hidden temporary
// file shows up in the result. An entry found by both passes is kept once.
juce::StringArray namesIn (const juce::File& folder)
{
    juce::StringArray names;
    for (const auto& entry : juce::RangedDirectoryIterator (
             folder, false, "*", juce::File::findFilesAndDirectories | juce::File::ignoreHiddenFiles))
        names.add (entry.getFile().getFileName());
    for (const auto& entry : juce::RangedDirectoryIterator (folder, false, ".*", juce::File::findFilesAndDirectories))
        names.addIfNotAlreadyThere (entry.getFile().getFileName());
    // Directory order is not fixed, so the names are sorted, with case respected, before they are
    // compared with an expected list.
    names.sort (false);
    return names;
}

bool writeText (const juce::File& target, const std::string& text)
{
    return writeFileAtomically (target, text.data(), text.size());
}

// Returns -1 when the path can't be examined. Two unreadable paths therefore compare as the same
// device, which makes the fixture below skip and not run on a wrong assumption.
dev_t deviceOf (const char* path)
{
    struct stat info
    {
    };
    return ::stat (path, &info) == 0 ? info.st_dev : (dev_t) -1;
}

TEST (FileHelpers, CreateDirectoryTreeMakesEveryMissingLevel)
{
    TempDir dir;
    const auto deep = dir.path().getChildFile ("one/two/three");
    EXPECT_TRUE (createDirectoryTree (deep));
    EXPECT_TRUE (deep.isDirectory());
    EXPECT_TRUE (createDirectoryTree (deep)); // already there

    const auto regular = dir / "plain.txt";
    ASSERT_TRUE (regular.replaceWithText ("x"));
    // A regular file stands where a folder is needed, so the call must report failure, and no part
    // of the path may appear below the file. An empty File is refused as well.
    EXPECT_FALSE (createDirectoryTree (regular.getChildFile ("a/b")));
    EXPECT_FALSE (regular.getChildFile ("a").exists());
    EXPECT_FALSE (createDirectoryTree (juce::File()));
}

TEST (FileHelpers, AtomicWriteReplacesTheTargetAndLeavesNothingElse)
{
    TempDir dir;
    // The folder "sub" does not exist yet, so the first write also has to create the parent
    // folder.
    const auto target = dir.path().getChildFile ("sub/state.json");

    // A null pointer is valid input as long as the size is 0, and the result is an existing empty
    // file, not a missing one.
    ASSERT_TRUE (writeFileAtomically (target, nullptr, 0));
    EXPECT_TRUE (target.existsAsFile());
    EXPECT_EQ (target.getSize(), 0);

    ASSERT_TRUE (writeText (target, "first version"));
    ASSERT_TRUE (writeText (target, "second"));
    EXPECT_EQ (target.loadFileAsString(), "second");
    // The listing includes hidden names, so this proves that neither the first write nor the two
    // replacements left a temporary file beside the target.
    EXPECT_EQ (namesIn (target.getParentDirectory()), juce::StringArray ("state.json"));
}

TEST (FileHelpers, ConcurrentReaderSeesOnlyWholeVersions)
{
    TempDir dir;
    const auto target = dir / "big.bin";
    // The versions differ in letter and in length, 1048576 bytes against 1048653. A cut-off file
    // or a mix of both therefore equals neither string and counts as torn.
    const std::string versionA (1 << 20, 'a'), versionB ((1 << 20) + 77, 'b');
    ASSERT_TRUE (writeText (target, versionA));

    std::atomic<bool> writing { true };
    std::atomic<int> torn { 0 }, reads { 0 };
    std::thread reader (
        [&]
        {
            while (writing.load())
            {
                // Read the opened file to its end (JUCE's file stream measures the length by path, which a
                // concurrent rename changes under it).
                std::ifstream in (target.getFullPathName().toStdString(), std::ios::binary);
                // A failed open is tried again and counts neither as a read nor as a torn one;
                // this test judges only content that could be opened.
                if (! in)
                    continue;
                const std::string seen ((std::istreambuf_iterator<char> (in)), std::istreambuf_iterator<char>());
                if (seen != versionA && seen != versionB)
                    ++torn;
                ++reads;
            }
        });

    // Even rounds write versionB because versionA is already in place, so each of the 40 writes
    // changes the content under the reader.
    for (int i = 0; i < 40; ++i)
        ASSERT_TRUE (writeText (target, (i % 2) == 0 ? versionB : versionA));

    // The flag has to drop before the join, since the reader loops for as long as it is set.
    writing = false;
    reader.join();
    EXPECT_EQ (torn.load(), 0) << "reads: " << reads.load();
}

TEST (FileHelpers, AtomicWriteGivesUpAfterFiveAttemptsAndCleansUp)
{
    TempDir dir;
    // A non-empty folder in the target's place refuses every rename (EISDIR), like a target that stays locked.
    const auto target = dir / "blocked";
    ASSERT_TRUE (target.getChildFile ("inner.txt").create().wasOk());

    const auto start = juce::Time::getMillisecondCounterHiRes();
    EXPECT_FALSE (writeText (target, "new bytes"));
    const auto elapsed = juce::Time::getMillisecondCounterHiRes() - start;

    // Four pauses of 100 ms make 400 ms; the bound sits 10 ms lower to allow for timer rounding.
    // There is no upper bound, so a slow machine does not fail here.
    EXPECT_GE (elapsed, 390.0) << "four 100 ms pauses between five attempts";
    EXPECT_TRUE (target.getChildFile ("inner.txt").existsAsFile());
    EXPECT_EQ (namesIn (dir.path()), juce::StringArray ("blocked"));
}

// Gives each test two folders on different devices, the situation in which a plain rename can't
// work. The shared memory folder has a random name, so parallel runs do not meet, and it is made
// in SetUp only after the devices have been compared. Tests put the source in shmFolder and the
// target in tmp.
class CrossDeviceFiles : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (! juce::File ("/dev/shm").isDirectory() || deviceOf ("/dev/shm") == deviceOf ("/tmp"))
            GTEST_SKIP() << "needs /dev/shm on a different device than /tmp";
        shmFolder = juce::File ("/dev/shm").getChildFile ("tavorine-xdev-" + juce::Uuid().toString());
        ASSERT_TRUE (shmFolder.createDirectory().wasOk());
    }

    void TearDown() override
    {
        // TearDown also runs after a skipped SetUp. The File is then still empty and does not
        // exist, so nothing is deleted.
        if (shmFolder.exists())
            shmFolder.deleteRecursively();
    }

    juce::File shmFolder;
    TempDir tmp { "tavorine-xdev" };
};

TEST_F (CrossDeviceFiles, RenameReportsTheDeviceBoundary)
{
    const auto source = shmFolder.getChildFile ("payload.bin");
    ASSERT_TRUE (source.replaceWithText ("cross"));

    bool crossDevice = false;
    EXPECT_FALSE (renameFile (source, tmp / "payload.bin", crossDevice));
    EXPECT_TRUE (crossDevice);

    // crossDevice is still true from the call before. A missing source fails for another reason,
    // so the flag must be reset to false and not merely left alone.
    EXPECT_FALSE (renameFile (tmp / "missing", tmp / "other", crossDevice));
    EXPECT_FALSE (crossDevice);

    const auto local = tmp / "local.bin";
    ASSERT_TRUE (local.replaceWithText ("x"));
    EXPECT_TRUE (renameFile (local, tmp / "moved.bin", crossDevice));
    EXPECT_FALSE (crossDevice);
}

// A rename can't cross devices, so the content is first copied next to the target and then renamed
// over it. Both listings matter: the target's folder shows that the sibling is gone, the source's
// folder that the source was consumed.
TEST_F (CrossDeviceFiles, ReplaceAcrossDevicesGoesThroughASiblingThatDoesNotStay)
{
    const auto source = shmFolder.getChildFile ("payload.bin");
    ASSERT_TRUE (source.replaceWithText ("new content"));
    const auto target = tmp / "target.bin";
    ASSERT_TRUE (target.replaceWithText ("old"));

    EXPECT_TRUE (replaceFileAcrossDevices (source, target));
    EXPECT_EQ (target.loadFileAsString(), "new content");
    EXPECT_FALSE (source.exists());
    EXPECT_EQ (namesIn (tmp.path()), juce::StringArray ("target.bin"));
    EXPECT_EQ (namesIn (shmFolder), juce::StringArray());
}

TEST_F (CrossDeviceFiles, FailedReplaceLeavesSourceAndTargetAsTheyWere)
{
    const auto source = shmFolder.getChildFile ("payload.bin");
    ASSERT_TRUE (source.replaceWithText ("new content"));
    // A folder with something in it can't be replaced by a file, so the final step fails after the
    // source has already been readable. The source must survive that, and the sibling must be
    // removed.
    const auto target = tmp / "occupied";
    ASSERT_TRUE (target.createDirectory().wasOk());
    ASSERT_TRUE (target.getChildFile ("keep.txt").replaceWithText ("kept"));

    EXPECT_FALSE (replaceFileAcrossDevices (source, target));
    EXPECT_EQ (source.loadFileAsString(), "new content");
    EXPECT_EQ (target.getChildFile ("keep.txt").loadFileAsString(), "kept");
    EXPECT_EQ (namesIn (tmp.path()), juce::StringArray ("occupied"));
}

TEST (FileHelpers, AFileTheDiskTakesOnlyInPartIsNeverPublished)
{
    // Both writers keep the last bytes buffered until the file is closed; the disk, one page short of the new
    // file, takes only part of that last write, which leaves no error in the stream's status.
    const juce::String previous ("previous content");
    std::string bytes (12000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char> ('a' + i % 26);

    // Wraps each writer as a function of the target alone, so both go through the same disk setup
    // and the same checks.
    struct Case
    {
        const char* name;
        std::function<bool (const juce::File& target)> write;
    };
    TempDir roomy;
    // The source lives on a separate, roomy folder, so that it takes no page of the small disk and
    // only the new file runs short.
    const auto source = roomy / "source.bin";
    ASSERT_TRUE (source.replaceWithData (bytes.data(), bytes.size()));
    const Case cases[] = {
        { "atomic write",
          [&bytes] (const juce::File& target) { return writeFileAtomically (target, bytes.data(), bytes.size()); } },
        { "copy across devices",
          [&source] (const juce::File& target) { return replaceFileAcrossDevices (source, target); } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Each case gets a fresh disk. Counting 4 KiB pages for the data alone, the 16 old bytes
        // need one and the 12000 new bytes three, so 1 + 3 - 1 = 3 pages leave two for a file that
        // needs three.
        SmallDisk disk (SmallDisk::pagesFor (previous.length()) +
                        SmallDisk::pagesFor (static_cast<juce::int64> (bytes.size())) - 1);
        if (! disk.mounted())
            GTEST_SKIP() << disk.whyNot();
        const auto target = disk / "target.bin";
        ASSERT_TRUE (target.replaceWithText (previous));

        EXPECT_FALSE (c.write (target));
        EXPECT_EQ (target.loadFileAsString(), previous);
        EXPECT_EQ (namesIn (disk.path()), juce::StringArray ("target.bin"));
        EXPECT_EQ (source.getSize(), static_cast<juce::int64> (bytes.size())) << "the source stays";
    }
}

// Takes ints because values such as 0xE2 don't fit a signed char without narrowing. The length is
// passed explicitly, so a zero byte in the middle reaches the function under test.
juce::String sanitised (std::initializer_list<int> bytes)
{
    std::string raw;
    for (auto b : bytes)
        raw.push_back ((char) b);
    return sanitisedTextFromUtf8 (raw.data(), (int) raw.size());
}

// Builds expected text from code points, so the expectation does not depend on the UTF-8 decoding
// being tested.
juce::String fromCodePoints (std::initializer_list<juce::juce_wchar> points)
{
    juce::String text;
    for (auto cp : points)
        text += juce::String::charToString (cp);
    return text;
}

TEST (FileHelpers, SanitiserKeepsOrRefusesByteSequences)
{
    struct Case
    {
        const char* what;
        std::initializer_list<int> bytes;
        juce::String expected;
    };
    // Two outcomes must stay apart: malformed bytes refuse the whole text and give an empty
    // string, while well-formed but unwanted characters are only dropped. For example F4 90 80 80
    // would decode to 0x110000, one past the limit, and is refused, whereas E2 80 AE is U+202E and
    // just disappears. Validation stops at a NUL, so a bad byte behind it does no harm.
    const Case cases[] = {
        { "plain ascii", { 'S', 'a', 'm' }, "Sam" },
        { "right-to-left override removed", { 'a', 'b', 0xE2, 0x80, 0xAE, 'c', 'd' }, "abcd" },
        { "stray 0xFF", { 'a', 0xFF, 'b' }, "" },
        { "NUL ends the text", { 'a', 'b', 0, 'c' }, "ab" },
        { "bytes after NUL are not validated", { 'a', 0, 0xFF }, "a" },
        { "overlong two-byte", { 0xC0, 0x80 }, "" },
        { "overlong C1", { 0xC1, 0xBF }, "" },
        { "overlong three-byte", { 0xE0, 0x80, 0x80 }, "" },
        { "overlong four-byte", { 0xF0, 0x8F, 0xBF, 0xBF }, "" },
        { "surrogate", { 0xED, 0xA0, 0x80 }, "" },
        { "above U+10FFFF", { 0xF4, 0x90, 0x80, 0x80 }, "" },
        { "lead F5", { 0xF5, 0x80, 0x80, 0x80 }, "" },
        { "continuation as lead", { 0x80, 'a' }, "" },
        { "cut off at the end", { 'a', 0xE2, 0x82 }, "" },
        { "bad continuation", { 0xE2, 0x28, 0xA1 }, "" },
        { "two-byte kept", { 0xC3, 0xA9 }, fromCodePoints ({ 0xE9 }) },
        { "highest code point kept", { 0xF4, 0x8F, 0xBF, 0xBF }, fromCodePoints ({ 0x10FFFF }) },
        { "emoji kept", { 0xF0, 0x9F, 0x8E, 0xB5 }, fromCodePoints ({ 0x1F3B5 }) },
        { "tab, LF, CR, DEL removed", { 'a', '\t', 'b', '\n', '\r', 0x7F, 'c' }, "abc" },
        { "C1 control removed", { 'a', 0xC2, 0x85, 'b' }, "ab" },
        { "arabic letter mark removed", { 'a', 0xD8, 0x9C, 'b' }, "ab" },
        { "LRM and RLM removed", { 0xE2, 0x80, 0x8E, 'x', 0xE2, 0x80, 0x8F }, "x" },
        { "LRE..RLO removed", { 0xE2, 0x80, 0xAA, 0xE2, 0x80, 0xAB, 'y', 0xE2, 0x80, 0xAC, 0xE2, 0x80, 0xAD }, "y" },
        { "isolates removed", { 0xE2, 0x81, 0xA6, 'z', 0xE2, 0x81, 0xA7, 0xE2, 0x81, 0xA8, 0xE2, 0x81, 0xA9 }, "z" },
        { "zero width joiner kept", { 'a', 0xE2, 0x80, 0x8D, 'b' }, fromCodePoints ({ 'a', 0x200D, 'b' }) },
    };

    for (const auto& c : cases)
        EXPECT_EQ (sanitised (c.bytes), c.expected) << c.what;

    // Null data, a zero length and a negative length all give empty text, and a positive length
    // limits how much is read: 3 of "abcdef" gives "abc".
    EXPECT_EQ (sanitisedTextFromUtf8 (nullptr, 4), "");
    EXPECT_EQ (sanitisedTextFromUtf8 ("abc", 0), "");
    EXPECT_EQ (sanitisedTextFromUtf8 ("abc", -1), "");
    EXPECT_EQ (sanitisedTextFromUtf8 ("abcdef", 3), "abc");
}

TEST (FileHelpers, SanitiseTextDropsControlAndDirectionCharacters)
{
    // The same filter on text that is already decoded: U+202E, the line feed and U+2066 go, while
    // the accented letter U+00E9 stays.
    const auto hostile = fromCodePoints ({ 'e', 'v', 0x202E, 'i', 'l', '\n', 0x2066, 0xE9 });
    EXPECT_EQ (sanitiseText (hostile), fromCodePoints ({ 'e', 'v', 'i', 'l', 0xE9 }));
    EXPECT_EQ (sanitiseText ("Friendly name"), "Friendly name");
    EXPECT_EQ (sanitiseText ({}), "");
}

TEST (FileHelpers, JsonDepthCheck)
{
    const auto nested = [] (int depth)
    { return juce::String::repeatedString ("[", depth) + juce::String::repeatedString ("]", depth); };
    struct Case
    {
        juce::String text;
        bool expected;
    };
    // Only depth is checked, not whether the text is valid JSON: unclosed brackets and a
    // mismatched pair pass, but a closer without an opener or an unfinished string does not.
    // Objects and arrays count alike, so an object around 15 arrays reaches exactly 16. Brackets
    // inside strings are ignored, which depends on reading escapes properly: an escaped quote
    // keeps the string open, an escaped backslash before a quote lets it close.
    const Case cases[] = {
        { nested (16), true },
        { nested (17), false },
        { "{\"a\":" + nested (15) + "}", true },
        { "{\"a\":" + nested (16) + "}", false },
        { "[]]", false },
        { "]", false },
        { "[\"[\"]", true },
        { "[\"" + juce::String::repeatedString ("[", 40) + "\"]", true },
        { "[\"a\\\"[[[\"]", true },
        { "[\"a\\\\\"]", true },
        { "[\"unterminated", false },
        { "[\"ends with escape\\", false },
        { "[[[", true },
        { "[}", true },
        { "", true },
    };

    for (const auto& c : cases)
        EXPECT_EQ (jsonDepthWithin (c.text, 16), c.expected) << c.text;

    EXPECT_TRUE (jsonDepthWithin (nested (3), 3));
    EXPECT_FALSE (jsonDepthWithin ("[", 0));
}

TEST (FileHelpers, JsonObjectsAndIntegers)
{
    // The key "version" appears twice; the later value wins, so three pairs give two properties.
    const JsonPair pairs[] = { { "version", 1 }, { "name", "kit" }, { "version", 2 } };
    const auto object = makeJsonObject (pairs, 3);
    ASSERT_TRUE (object.isObject());
    EXPECT_EQ ((int) object["version"], 2);
    EXPECT_EQ (object["name"].toString(), "kit");
    EXPECT_EQ (object.getDynamicObject()->getProperties().size(), 2);
    EXPECT_TRUE (makeJsonObject (nullptr, 0).isObject());

    // 9007199254740993 is 2^53 + 1, which a double can't hold, so a detour through floating point
    // would show up as a different number. 3.9 is cut to 3, not rounded to 4.
    const auto parsed = juce::JSON::parse (R"({"text":"42","big":9007199254740993,"real":3.9,"flag":true,"neg":-5})");
    EXPECT_EQ (getJsonInt64 (parsed, "text"), 42);
    EXPECT_EQ (getJsonInt64 (parsed, "big"), 9007199254740993LL);
    EXPECT_EQ (getJsonInt64 (parsed, "real"), 3);
    EXPECT_EQ (getJsonInt64 (parsed, "flag"), 1);
    EXPECT_EQ (getJsonInt64 (parsed, "neg"), -5);
    EXPECT_EQ (getJsonInt64 (parsed, "missing"), 0);
    // A value that is not an object has no properties to look up and gives 0, the same as a
    // missing key.
    EXPECT_EQ (getJsonInt64 (juce::var (7), "text"), 0);
    EXPECT_EQ (getJsonInt64 (juce::var(), "text"), 0);
}

} // namespace
} // namespace kestrove::rewrite::engine
