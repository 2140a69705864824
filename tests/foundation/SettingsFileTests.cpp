/*
 * Tests a key-value settings store kept as an XML file that several processes may share. Each
 * store answers from memory: setValue and removeValue change only that copy, and save re-reads the
 * file under a lock, lays the pending changes over it and writes the result. Another writer's keys
 * therefore survive, and for a shared key the last save wins. Further tests cover damaged,
 * oversized and unwritable files, the one-time copy from an older file name, and exchange with
 * juce::PropertiesFile. The DISABLED_ tests are bodies for child processes, which the parent tests
 * start through environment variables.
 */
#include "engine/foundation/SettingsFile.h"
#include "foundation/ChildTestProcess.h"

#include <gtest/gtest.h>

#include <iostream>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

namespace kestrove::rewrite::engine
{
namespace
{
using testing::TempDir;

// Parses the XML directly, so the tests see what was written and not what a store has in memory.
// The false makes keys case-sensitive, which keeps "Case" and "case" apart. A missing or damaged
// file gives an empty set.
juce::StringPairArray valuesOnDisk (const juce::File& file)
{
    juce::StringPairArray values (false);
    if (auto xml = juce::parseXML (file))
        for (auto* e : xml->getChildWithTagNameIterator ("VALUE"))
            values.set (e->getStringAttribute ("name"), e->getStringAttribute ("val"));
    return values;
}

TEST (SettingsFile, GettersConvertTextTheWayTheFileStoresIt)
{
    TempDir dir;
    const auto path = dir / "Tavorine.settings";
    path.replaceWithText ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PROPERTIES>\n"
                          "  <VALUE name=\"wordTrue\" val=\"true\"/>\n  <VALUE name=\"two\" val=\"2\"/>\n"
                          "  <VALUE name=\"Case\" val=\"7\"/>\n  <VALUE name=\"scale\" val=\"1.25\"/>\n"
                          "</PROPERTIES>\n");
    auto store = SettingsFile::open (path);

    // Booleans are read as numbers: the word "true" counts as 0 and gives false even with a
    // default of true, while "2" gives true.
    EXPECT_FALSE (store->getBool ("wordTrue", true));
    EXPECT_TRUE (store->getBool ("two", false));
    EXPECT_EQ (store->getInt ("Case", 0), 7);
    EXPECT_EQ (store->getInt ("case", -1), -1) << "keys are case-sensitive";
    EXPECT_DOUBLE_EQ (store->getDouble ("scale", 0.0), 1.25);
    EXPECT_EQ (store->getString ("missing", "fallback"), "fallback");

    // Integers take the leading digits, so "12abc" is 12 and "abc" is 0. The default of 5 applies
    // only when the key is missing, and a number too large for an int stops at the largest int.
    store->setValue ("n", "12abc");
    EXPECT_EQ (store->getInt ("n", 5), 12);
    store->setValue ("n", "abc");
    EXPECT_EQ (store->getInt ("n", 5), 0);
    store->setValue ("n", "99999999999");
    EXPECT_EQ (store->getInt ("n", 5), std::numeric_limits<int>::max());
    store->setValue ("flag", true);
    EXPECT_EQ (store->getString ("flag", {}), "1");

    // The removal is held as a pending change that hides the file's value until save takes the key
    // out of the file.
    store->removeValue ("two");
    EXPECT_FALSE (store->getBool ("two", false)) << "a removal reads as the default before any save";
    ASSERT_TRUE (store->save());
    EXPECT_FALSE (valuesOnDisk (path).containsKey ("two"));
    EXPECT_EQ (valuesOnDisk (path)["flag"], "1");
}

TEST (SettingsFile, SaveKeepsWhatAnotherWriterPutIntoTheFile)
{
    TempDir dir;
    const auto path = dir / "Tavorine.settings";
    // Both stores are opened before anything is written, so each starts with an empty view of the
    // file.
    auto first = SettingsFile::open (path);
    auto second = SettingsFile::open (path);

    first->setValue ("a", 1);
    second->setValue ("b", 2);
    second->setValue ("shared", "second");
    ASSERT_TRUE (second->save());
    first->setValue ("shared", "first");
    // The first store never saw "b", yet keeps it: its save reads the file again and changes only
    // its own keys, "a" and "shared".
    ASSERT_TRUE (first->save());

    const auto disk = valuesOnDisk (path);
    EXPECT_EQ (disk["a"], "1");
    EXPECT_EQ (disk["b"], "2");
    EXPECT_EQ (disk["shared"], "first");
    EXPECT_EQ (first->getInt ("b", 0), 2) << "a save re-reads the file";
    EXPECT_EQ (second->getString ("shared", {}), "second") << "others see it only after their next read";
    second->reload();
    EXPECT_EQ (second->getString ("shared", {}), "first");
}

TEST (SettingsFile, UnreadableFileIsRewrittenWithTheStatusText)
{
    // An empty file, one cut off in the middle of a tag, and well-formed XML with the wrong root
    // element all count as unreadable.
    for (const char* content : { "", "<PROPERTIES><VALUE name=", "<OTHER/>" })
    {
        TempDir dir;
        const auto path = dir / "Tavorine.settings";
        path.replaceWithText (content);
        auto store = SettingsFile::open (path);
        store->setValue ("themeId", 3);

        ASSERT_TRUE (store->save()) << content;
        EXPECT_TRUE (store->isPersisted());
        EXPECT_EQ (store->getStatusText(), "The settings file was unreadable and has been rewritten.");
        EXPECT_EQ (valuesOnDisk (path)["themeId"], "3");

        // The status describes the latest save, so a normal one clears the message.
        store->setValue ("themeId", 4);
        ASSERT_TRUE (store->save());
        EXPECT_EQ (store->getStatusText(), "") << "the next save finds a readable file";
    }
}

/** A readable properties file of at least `bytes` bytes: "themeId" 3 and padding keys of 4000-character values. */
juce::String settingsTextOfSize (juce::int64 bytes)
{
    juce::String text =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PROPERTIES>\n  <VALUE name=\"themeId\" val=\"3\"/>\n";
    const auto padding = juce::String::repeatedString ("p", 4000);
    // The size is tested before the closing tag is added, so the text ends up over the target by
    // at most one padding line and that tag.
    for (int i = 0; text.getNumBytesAsUTF8() < (size_t) bytes; ++i)
        text << "  <VALUE name=\"pad" << i << "\" val=\"" << padding << "\"/>\n";
    return text + "</PROPERTIES>\n";
}

// Looks in this folder only, by the name pattern given to files moved out of the way.
juce::Array<juce::File> setAsideFiles (const juce::File& folder)
{
    return folder.findChildFiles (juce::File::findFiles, false, "Tavorine-set-aside-*.settings");
}

TEST (SettingsFile, AFileTooLargeToReadIsSetAsideAndNeverWrittenOver)
{
    const juce::String tooLargeStart = "The settings file was too large to read (";
    // Found at open (the host's thread making an instance), and found at a save (another process wrote it).
    for (const bool atOpen : { true, false })
    {
        SCOPED_TRACE (atOpen ? "at open" : "at a save");
        TempDir dir;
        const auto path = dir / "Tavorine.settings";
        // One byte over the limit is asked for, so the file is certain to be too large.
        const auto big = settingsTextOfSize (SettingsFile::maxFileBytes + 1);
        // Written as raw bytes because replaceWithText would by default turn line ends into CRLF,
        // and the set-aside copy is compared byte for byte.
        juce::MemoryBlock bigBytes;
        bigBytes.append (big.toRawUTF8(), big.getNumBytesAsUTF8());
        if (atOpen)
            ASSERT_TRUE (path.replaceWithData (bigBytes.getData(), bigBytes.getSize()));
        auto store = SettingsFile::open (path);
        if (! atOpen)
        {
            // Here the store starts without a file and saves one value; then the large file takes
            // its place, and the next save is the first to meet it.
            store->setValue ("crossfadeMs", 7.5);
            ASSERT_TRUE (store->save());
            ASSERT_TRUE (path.replaceWithData (bigBytes.getData(), bigBytes.getSize()));
        }

        // The large file holds 3 for this key, so getting the default 8 back shows that none of it
        // was used.
        EXPECT_EQ (store->getInt ("themeId", 8), 8) << "nothing of it is read";
        store->setValue ("displayName", "Ana");
        // Said at open, or by the save that found it.
        const auto openStatus = store->getStatusText();
        ASSERT_TRUE (store->save());
        // The open status was read before the save, which may replace the text.
        const auto status = atOpen ? openStatus : store->getStatusText();

        const auto aside = setAsideFiles (dir.path());
        ASSERT_EQ (aside.size(), 1);
        juce::MemoryBlock asideBytes;
        aside[0].loadFileAsData (asideBytes);
        EXPECT_EQ (asideBytes, bigBytes) << "set aside whole";
        EXPECT_LT (path.getSize(), 4096) << "a fresh file in its place";
        const auto disk = valuesOnDisk (path);
        EXPECT_EQ (disk["displayName"], "Ana");
        // Opened on the large file, the store never had this key. In the other case it had already
        // saved 7.5, and the fresh file is built from what it holds in memory.
        EXPECT_EQ (disk["crossfadeMs"], atOpen ? "" : "7.5") << "what this process had read stays";
        EXPECT_FALSE (disk.containsKey ("themeId"));
        EXPECT_TRUE (store->isPersisted());
        EXPECT_TRUE (status.startsWith (tooLargeStart)) << status;
        EXPECT_TRUE (status.contains (aside[0].getFileName())) << status;
    }
}

TEST (SettingsFile, TheFileStaysReadableByPropertiesFileBothWays)
{
    // Other processes (and earlier versions of this program) read and write the file with juce::PropertiesFile.
    TempDir dir;
    const auto path = dir / "Tavorine.settings";
    // Chosen to strain the format: markup characters and quotes, an empty value, text outside
    // ASCII, a value that is itself XML, and two keys that differ only in case.
    const std::vector<std::pair<juce::String, juce::String>> values {
        { "plain", "Producer" },
        { "marks", "a < b & \"c\" > 'd'" },
        { "empty", "" },
        { "unicode", juce::String::fromUTF8 ("caf\xc3\xa9 \xe2\x99\xab") },
        { "xml", "<layout w=\"3\"><pane/></layout>" },
        { "Case", "upper" },
        { "case", "lower" },
    };
    {
        auto store = SettingsFile::open (path);
        for (const auto& [key, value] : values)
            store->setValue (key, value);
        ASSERT_TRUE (store->save());
    }
    juce::PropertiesFile::Options options;
    options.storageFormat = juce::PropertiesFile::storeAsXML;
    // A negative delay turns off the timed save, so the file changes only when the test calls
    // save.
    options.millisecondsBeforeSaving = -1;
    {
        juce::PropertiesFile theirs (path, options);
        ASSERT_TRUE (theirs.isValidFile());
        for (const auto& [key, value] : values)
            EXPECT_EQ (theirs.getValue (key, "missing"), value) << key;
        theirs.setValue ("theirs", "kept");
        theirs.setValue ("plain", "Ana");
        ASSERT_TRUE (theirs.save());
    }
    // A new store, because an open one would show the other program's changes only after reading
    // the file again.
    auto store = SettingsFile::open (path);
    for (const auto& [key, value] : values)
        EXPECT_EQ (store->getString (key, "missing"), key == "plain" ? juce::String ("Ana") : value) << key;
    EXPECT_EQ (store->getString ("theirs", {}), "kept");
}

TEST (SettingsFile, WriteFailureKeepsThePendingChanges)
{
    TempDir dir;
    const auto path = dir / "Tavorine.settings";
    auto store = SettingsFile::open (path);
    ASSERT_TRUE (path.createDirectory()); // the path now names a folder: no write can succeed

    store->setValue ("crossfadeMs", 7.5);
    EXPECT_FALSE (store->save());
    // A failed save is reported in three ways: its result, isPersisted and the status text. The
    // value stays readable from memory and remains pending.
    EXPECT_FALSE (store->isPersisted());
    EXPECT_EQ (store->getStatusText(), "Could not write " + path.getFullPathName());
    EXPECT_DOUBLE_EQ (store->getDouble ("crossfadeMs", 0.0), 7.5);

    // With the folder gone the path can be written again, and saveIfDirty needs no new setValue to
    // do it.
    ASSERT_TRUE (path.deleteRecursively());
    EXPECT_TRUE (store->saveIfDirty()) << "the change was still pending";
    EXPECT_TRUE (store->isPersisted());
    EXPECT_EQ (valuesOnDisk (path)["crossfadeMs"], "7.5");
}

TEST (SettingsFile, LegacyFileIsCopiedOnceAndThemeResetToDefault)
{
    TempDir dir;
    const auto path = dir / "Tavorine.settings";
    const auto legacy = dir / "KestroveRewrite.settings";
    const juce::String legacyText = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PROPERTIES>\n"
                                    "  <VALUE name=\"themeId\" val=\"2\"/>\n"
                                    "  <VALUE name=\"displayName\" val=\"Ana\"/>\n</PROPERTIES>\n";
    legacy.replaceWithText (legacyText);
    juce::MemoryBlock legacyBytes;
    legacy.loadFileAsData (legacyBytes);

    {
        auto store = SettingsFile::open (path);
        // The old file holds theme 2, which the copy replaces with 8; the other values are taken
        // over unchanged.
        EXPECT_EQ (store->getInt ("themeId", -1), 8);
        EXPECT_EQ (store->getString ("displayName", {}), "Ana");
    }
    juce::MemoryBlock legacyAfter;
    legacy.loadFileAsData (legacyAfter);
    EXPECT_EQ (legacyAfter, legacyBytes) << "the legacy file stays as it was";
    // The test never calls save, so the copied values reach the new file without the caller's
    // help.
    const auto disk = valuesOnDisk (path);
    EXPECT_EQ (disk["themeId"], "8");
    EXPECT_EQ (disk["displayName"], "Ana");

    // With both files present nothing is copied again.
    auto again = SettingsFile::open (path);
    // 5 differs from both the old file's 2 and the reset value 8, so a second copy would show up
    // in the check below.
    again->setValue ("themeId", 5);
    ASSERT_TRUE (again->save());
    auto third = SettingsFile::open (path);
    EXPECT_EQ (third->getInt ("themeId", -1), 5);
}

// The names under which a parent passes the file, the changes and the number of saves to its
// child.
constexpr const char* childFileVariable = "TAVORINE_TEST_SETTINGS_FILE";
constexpr const char* childChangesVariable = "TAVORINE_TEST_SETTINGS_CHANGES";
constexpr const char* childSaveCountVariable = "TAVORINE_TEST_SETTINGS_SAVES";
constexpr int concurrentSavesPerChild = 40;

// Gives an empty string when the variable isn't set; the child tests take that as a sign to skip.
juce::String childVariable (const char* name)
{
    return juce::SystemStats::getEnvironmentVariable (name, {});
}

// Child: opens the store on the given file, applies "key=value;key=value" and saves.
TEST (SettingsFileChild, DISABLED_ApplyAndSave)
{
    if (childVariable (childFileVariable).isEmpty())
        GTEST_SKIP() << "runs only as a child process";

    auto store = SettingsFile::open (juce::File (childVariable (childFileVariable)));
    // A value may contain "=", as the split is at the first one, but not ";", which ends the pair.
    for (const auto& pair : juce::StringArray::fromTokens (childVariable (childChangesVariable), ";", {}))
        store->setValue (pair.upToFirstOccurrenceOf ("=", false, false),
                         pair.fromFirstOccurrenceOf ("=", false, false));
    ASSERT_TRUE (store->save());
}

// Child: saves once per new key of its own (named after its process id).
TEST (SettingsFileChild, DISABLED_SaveManyKeys)
{
    if (childVariable (childFileVariable).isEmpty())
        GTEST_SKIP() << "runs only as a child process";

    auto store = SettingsFile::open (juce::File (childVariable (childFileVariable)));
    // The process id keeps the two children's keys apart. With equal names they would overwrite
    // each other and lost saves couldn't be counted.
    const auto prefix = "p" + juce::String ((int)::getpid()) + "-";
    for (int i = 0; i < childVariable (childSaveCountVariable).getIntValue(); ++i)
    {
        store->setValue (prefix + juce::String (i), i);
        // One save per key instead of one at the end gives the two processes many chances to
        // collide.
        ASSERT_TRUE (store->save());
    }
}

// Child: the process-wide store of a fresh process, left with an unsaved change for its exit save.
TEST (SettingsFileChild, DISABLED_ProcessStore)
{
    // The folder has to be adopted before the first settingsFile() call, so that the process-wide
    // store opens there.
    if (testing::adoptChildSettingsFolder() == juce::File())
        GTEST_SKIP() << "runs only as a child process";

    auto& store = settingsFile();
    // Printed as "key=value" lines, which the parent reads back through keyValues().
    std::cout << "file=" << store.getFile().getFullPathName() << "\ntheme=" << store.getInt ("themeId", -1)
              << std::endl;
    // Deliberately left unsaved: only the save at process exit can bring it to the file.
    store.setValue ("savedAtExit", "yes");
}

// Returns after the child has ended, so its save is complete when the parent goes on.
testing::ProcessResult runApplyAndSave (const juce::File& path, const juce::String& changes)
{
    return testing::runChildTest (
        "SettingsFileChild.DISABLED_ApplyAndSave",
        { { childFileVariable, path.getFullPathName() }, { childChangesVariable, changes } });
}

TEST (SettingsFile, TwoProcessesKeepEachOthersKeysAndTheLastSaverWins)
{
    TempDir dir;
    const auto path = dir / "Tavorine.settings";
    auto store = SettingsFile::open (path);

    store->setValue ("fromParent", "p");
    // Set before the child runs but saved after it. The parent's value still wins, because the
    // time of the save decides and not the time of setValue.
    store->setValue ("shared", "parent");
    const auto child = runApplyAndSave (path, "fromChild=c;shared=child;other=kept");
    ASSERT_TRUE (child.finished);
    ASSERT_EQ (child.exitCode, 0) << child.output;
    ASSERT_TRUE (store->save());

    auto disk = valuesOnDisk (path);
    EXPECT_EQ (disk["fromParent"], "p");
    EXPECT_EQ (disk["fromChild"], "c");
    EXPECT_EQ (disk["other"], "kept");
    EXPECT_EQ (disk["shared"], "parent") << "this process saved last";

    store->setValue ("shared", "parent again");
    ASSERT_TRUE (store->save());
    // Now the order is reversed: the parent has saved already, so the child's value stays in the
    // file.
    ASSERT_EQ (runApplyAndSave (path, "shared=child again").exitCode, 0);

    disk = valuesOnDisk (path);
    EXPECT_EQ (disk["shared"], "child again") << "the child saved last";
    EXPECT_EQ (disk["fromParent"], "p");
    EXPECT_EQ (disk["fromChild"], "c");
    EXPECT_EQ (store->getString ("shared", {}), "parent again") << "seen here only after a read";
    store->reload();
    EXPECT_EQ (store->getString ("shared", {}), "child again");
}

TEST (SettingsFile, ConcurrentSavesOfTwoProcessesLoseNothing)
{
    TempDir dir;
    const auto path = dir / "Tavorine.settings";
    // Set before the threads start, as both children inherit these variables and the environment
    // shouldn't change while threads are reading it.
    testing::ScopedEnv file (childFileVariable, path.getFullPathName());
    testing::ScopedEnv saves (childSaveCountVariable, juce::String (concurrentSavesPerChild));

    testing::ProcessResult results[2];
    std::thread children[2];
    for (int i = 0; i < 2; ++i)
        children[i] = std::thread (
            [&results, i]
            {
                const auto self = juce::File::getSpecialLocation (juce::File::currentExecutableFile);
                results[i] = testing::runProcess ({ self.getFullPathName(),
                                                    "--gtest_filter=SettingsFileChild.DISABLED_SaveManyKeys",
                                                    "--gtest_also_run_disabled_tests" });
            });
    for (auto& child : children)
        child.join();
    for (const auto& result : results)
        ASSERT_EQ (result.exitCode, 0) << result.output;

    const auto disk = valuesOnDisk (path);
    // Two children with 40 keys each must leave 80. A save that wrote back an old view of the file
    // would drop keys the other child had just added.
    EXPECT_EQ (disk.size(), 2 * concurrentSavesPerChild) << "every save re-read the file under the lock";
}

TEST (SettingsFile, ProcessStoreMigratesTheLegacyFileAndSavesAtExit)
{
    TempDir dir;
    const auto legacy = dir / "KestroveRewrite.settings";
    legacy.replaceWithText ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PROPERTIES>\n"
                            "  <VALUE name=\"themeId\" val=\"2\"/>\n  <VALUE name=\"displayName\" val=\"Ana\"/>\n"
                            "</PROPERTIES>\n");
    juce::MemoryBlock legacyBytes;
    legacy.loadFileAsData (legacyBytes);

    // Needs a process of its own: the store under test exists once per process, and its last save
    // happens at exit.
    const auto child = testing::runChildTest ("SettingsFileChild.DISABLED_ProcessStore",
                                              { { testing::childFolderVariable, dir.path().getFullPathName() } });
    ASSERT_TRUE (child.finished);
    ASSERT_EQ (child.exitCode, 0) << child.output;

    const auto path = dir / "Tavorine.settings";
    auto values = child.keyValues();
    EXPECT_EQ (values["file"], path.getFullPathName());
    // The child saw 8, not the old file's 2, so the copy was complete before its first read.
    EXPECT_EQ (values["theme"], "8");

    const auto disk = valuesOnDisk (path);
    EXPECT_EQ (disk["themeId"], "8");
    EXPECT_EQ (disk["displayName"], "Ana");
    EXPECT_EQ (disk["savedAtExit"], "yes") << "the exit handler saved the pending change";

    juce::MemoryBlock legacyAfter;
    legacy.loadFileAsData (legacyAfter);
    EXPECT_EQ (legacyAfter, legacyBytes);
}

// The path is lower-cased before hashing, so spellings that differ only in case share one lock.
TEST (SettingsFile, LockNameHashesTheLowerCasedPath)
{
    const juce::File path ("/Tmp/Some/Tavorine.settings");
    const auto expected =
        "tavorine-settings-" + juce::String::toHexString (juce::String ("/tmp/some/tavorine.settings").hashCode64());
    EXPECT_EQ (SettingsFile::processLockNameFor (path), expected);
    // The prefix is 18 characters long, so this looks at the hash alone; a negative hash must not
    // bring in a minus sign.
    EXPECT_TRUE (expected.substring (18).containsOnly ("0123456789abcdef"));
}

} // namespace
} // namespace kestrove::rewrite::engine
