#include "ChildTestProcess.h"
#include "engine/SettingsFile.h"

#include <gtest/gtest.h>

namespace kestrove::rewrite::engine
{
namespace
{
using testing::TempDir;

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

    EXPECT_FALSE (store->getBool ("wordTrue", true));
    EXPECT_TRUE (store->getBool ("two", false));
    EXPECT_EQ (store->getInt ("Case", 0), 7);
    EXPECT_EQ (store->getInt ("case", -1), -1) << "keys are case-sensitive";
    EXPECT_DOUBLE_EQ (store->getDouble ("scale", 0.0), 1.25);
    EXPECT_EQ (store->getString ("missing", "fallback"), "fallback");

    store->setValue ("n", "12abc");
    EXPECT_EQ (store->getInt ("n", 5), 12);
    store->setValue ("n", "abc");
    EXPECT_EQ (store->getInt ("n", 5), 0);
    store->setValue ("n", "99999999999");
    EXPECT_EQ (store->getInt ("n", 5), std::numeric_limits<int>::max ());
    store->setValue ("flag", true);
    EXPECT_EQ (store->getString ("flag", {}), "1");

    store->removeValue ("two");
    EXPECT_FALSE (store->getBool ("two", false)) << "a removal reads as the default before any save";
    ASSERT_TRUE (store->save ());
    EXPECT_FALSE (valuesOnDisk (path).containsKey ("two"));
    EXPECT_EQ (valuesOnDisk (path)["flag"], "1");
}

TEST (SettingsFile, SaveKeepsWhatAnotherWriterPutIntoTheFile)
{
    TempDir dir;
    const auto path = dir / "Tavorine.settings";
    auto first = SettingsFile::open (path);
    auto second = SettingsFile::open (path);

    first->setValue ("a", 1);
    second->setValue ("b", 2);
    second->setValue ("shared", "second");
    ASSERT_TRUE (second->save ());
    first->setValue ("shared", "first");
    ASSERT_TRUE (first->save ());

    const auto disk = valuesOnDisk (path);
    EXPECT_EQ (disk["a"], "1");
    EXPECT_EQ (disk["b"], "2");
    EXPECT_EQ (disk["shared"], "first");
    EXPECT_EQ (first->getInt ("b", 0), 2) << "a save re-reads the file";
    EXPECT_EQ (second->getString ("shared", {}), "second") << "others see it only after their next read";
    second->reload ();
    EXPECT_EQ (second->getString ("shared", {}), "first");
}

TEST (SettingsFile, UnreadableFileIsRewrittenWithTheStatusText)
{
    for (const char* content : { "", "<PROPERTIES><VALUE name=", "<OTHER/>" })
    {
        TempDir dir;
        const auto path = dir / "Tavorine.settings";
        path.replaceWithText (content);
        auto store = SettingsFile::open (path);
        store->setValue ("themeId", 3);

        ASSERT_TRUE (store->save ()) << content;
        EXPECT_TRUE (store->isPersisted ());
        EXPECT_EQ (store->getStatusText (), "The settings file was unreadable and has been rewritten.");
        EXPECT_EQ (valuesOnDisk (path)["themeId"], "3");

        store->setValue ("themeId", 4);
        ASSERT_TRUE (store->save ());
        EXPECT_EQ (store->getStatusText (), "") << "the next save finds a readable file";
    }
}

TEST (SettingsFile, WriteFailureKeepsThePendingChanges)
{
    TempDir dir;
    const auto path = dir / "Tavorine.settings";
    auto store = SettingsFile::open (path);
    ASSERT_TRUE (path.createDirectory ()); // the path now names a folder: no write can succeed

    store->setValue ("crossfadeMs", 7.5);
    EXPECT_FALSE (store->save ());
    EXPECT_FALSE (store->isPersisted ());
    EXPECT_EQ (store->getStatusText (), "Could not write " + path.getFullPathName ());
    EXPECT_DOUBLE_EQ (store->getDouble ("crossfadeMs", 0.0), 7.5);

    ASSERT_TRUE (path.deleteRecursively ());
    EXPECT_TRUE (store->saveIfDirty ()) << "the change was still pending";
    EXPECT_TRUE (store->isPersisted ());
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
        EXPECT_EQ (store->getInt ("themeId", -1), 8);
        EXPECT_EQ (store->getString ("displayName", {}), "Ana");
    }
    juce::MemoryBlock legacyAfter;
    legacy.loadFileAsData (legacyAfter);
    EXPECT_EQ (legacyAfter, legacyBytes) << "the legacy file stays as it was";
    const auto disk = valuesOnDisk (path);
    EXPECT_EQ (disk["themeId"], "8");
    EXPECT_EQ (disk["displayName"], "Ana");

    // With both files present nothing is copied again.
    auto again = SettingsFile::open (path);
    again->setValue ("themeId", 5);
    ASSERT_TRUE (again->save ());
    auto third = SettingsFile::open (path);
    EXPECT_EQ (third->getInt ("themeId", -1), 5);
}

TEST (SettingsFile, LockNameHashesTheLowerCasedPath)
{
    const juce::File path ("/Tmp/Some/Tavorine.settings");
    const auto expected =
        "tavorine-settings-" + juce::String::toHexString (juce::String ("/tmp/some/tavorine.settings").hashCode64 ());
    EXPECT_EQ (SettingsFile::processLockNameFor (path), expected);
    EXPECT_TRUE (expected.substring (18).containsOnly ("0123456789abcdef"));
}

} // namespace
} // namespace kestrove::rewrite::engine
