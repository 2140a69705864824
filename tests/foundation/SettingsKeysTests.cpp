/*
 * Exercises the typed settings readers and writers against a real settings file in a temporary
 * directory. Each test gets its own directory and a store that starts without saved values. Reader
 * tests put raw text in with setValue() and check what the typed reader makes of it, while writer
 * tests go the other way and look at the raw text with getString(). Where a value has to survive
 * on disk, the store is saved and then reopened as a new instance before the checks.
 */
#include "engine/foundation/SettingsFile.h"
#include "engine/foundation/SettingsKeys.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <functional>

namespace kestrove::rewrite::engine
{
namespace
{
using testing::ScopedEnv;
using testing::TempDir;

// The member order matters: the store's initialiser uses dir, and destruction runs in reverse, so
// the store is gone before its directory is.
struct SettingsKeys : ::testing::Test
{
    TempDir dir { "tavorine-keys" };
    std::unique_ptr<SettingsFile> store = SettingsFile::open (dir / "Tavorine.settings");

    void reopen()
    {
        // The old instance is destroyed first. With the assignment alone, the second one would
        // open the file while the first still existed.
        store.reset();
        store = SettingsFile::open (dir / "Tavorine.settings");
    }
};

TEST_F (SettingsKeys, EverySwitchHasItsDefault)
{
    const std::pair<BoolSetting, bool> switches[] = {
        { bool_settings::reduceMotion, false },        { bool_settings::midiDragWholeStream, false },
        { bool_settings::cloudSyncEnabled, true },     { bool_settings::streamerMode, false },
        { bool_settings::requireJoinApproval, true },  { bool_settings::silenceGateEnabled, true },
        { bool_settings::losslessEnabled, false },     { bool_settings::lanAutoConnectEnabled, true },
        { bool_settings::peerMixLive, true },          { bool_settings::crashReportUploadConsent, false },
        { bool_settings::usageMetricsConsent, false }, { bool_settings::ipExposureDisclosed, false },
        { bool_settings::firstRunTourSeen, false },
    };

    for (const auto& [setting, expectedDefault] : switches)
    {
        // Read while the key is still absent, so this is the built-in default. The opposite is
        // then written, so the loop after the reopen cannot pass by falling back to the default.
        EXPECT_EQ (readSetting (*store, setting), expectedDefault) << setting.key;
        writeSetting (*store, setting, !expectedDefault);
    }
    ASSERT_TRUE (store->save());
    reopen();
    for (const auto& [setting, expectedDefault] : switches)
    {
        EXPECT_EQ (readSetting (*store, setting), !expectedDefault) << setting.key;
        // Pins the stored form, "1" for true and "0" for false. The stored value is the inverse,
        // so a default of true expects "0".
        EXPECT_EQ (store->getString (setting.key, {}), expectedDefault ? "0" : "1") << setting.key;
    }
}

TEST_F (SettingsKeys, ReadersNormaliseStoredValues)
{
    struct Case
    {
        const char* key;
        const char* stored; // nullptr: key absent
        // Each reader is wrapped to return text, which lets settings of different types share one
        // table.
        std::function<juce::String (const SettingsFile&)> read;
        juce::String expected;
    };

    // juce::var keeps the number's type visible in the text: a double of one gives "1.0", while an
    // integer gives "1".
    const auto text = [] (auto value) { return juce::var (value).toString(); };
    // Ids are held to 0..8. An absent key gives 8, but stored text that is not a number, such as
    // "dark", gives 0 and not the default.
    const auto theme = [text] (const SettingsFile& s) { return text (readThemeId (s)); };
    // -1 is both the default and the lower bound, so -7 becomes -1. The upper bound is 11, so 40
    // becomes 11.
    const auto colour = [text] (const SettingsFile& s) { return text (readSelfColorIndex (s)); };
    // Scales are held to 0.75..1.75 and land on steps of 0.05: 1.33 gives 1.35 and 1.02 gives 1.0.
    // A stored "nan" falls back to 1.0.
    const auto scale = [text] (const SettingsFile& s) { return text (readUiScale (s)); };
    // Held to 50..2000. The row with 99999999999 does not fit in 32 bits and must still end at
    // 2000, not wrap to some smaller number.
    const auto cacheMb = [text] (const SettingsFile& s) { return text (readCacheMaxMb (s)); };
    const auto crossfade = [text] (const SettingsFile& s) { return text (readCrossfadeMs (s)); };
    const auto throttle = [text] (const SettingsFile& s) { return text (readUploadThrottleKBps (s)); };
    // Reserved names are matched after trimming and without regard to case, and give "Producer",
    // as blank text does. The whole name has to match, so "Guesthouse" stays.
    const auto name = [] (const SettingsFile& s) { return readDisplayName (s); };
    // This value is not clamped: -5 comes back as it is, and the millisecond value in the table
    // needs 64 bits.
    const auto lastCheck = [text] (const SettingsFile& s) { return text (readUpdateLastCheckMs (s)); };
    const auto windowSize = [text] (const SettingsFile& s)
    { return text (readUiWindowSize (s).width) + "x" + text (readUiWindowSize (s).height); };

    const Case cases[] = {
        { "themeId", nullptr, theme, "8" },
        { "themeId", "12", theme, "8" },
        { "themeId", "-3", theme, "0" },
        { "themeId", "4", theme, "4" },
        { "themeId", "dark", theme, "0" },
        { "selfColorIndex", nullptr, colour, "-1" },
        { "selfColorIndex", "-7", colour, "-1" },
        { "selfColorIndex", "40", colour, "11" },
        { "selfColorIndex", "0", colour, "0" },
        { "uiScale", nullptr, scale, "1.0" },
        { "uiScale", "1.33", scale, "1.35" },
        { "uiScale", "0.5", scale, "0.75" },
        { "uiScale", "3", scale, "1.75" },
        { "uiScale", "1.74", scale, "1.75" },
        { "uiScale", "1.02", scale, "1.0" },
        { "uiScale", "nan", scale, "1.0" },
        { "cacheMaxMB", nullptr, cacheMb, "250" },
        { "cacheMaxMB", "10", cacheMb, "50" },
        { "cacheMaxMB", "5000", cacheMb, "2000" },
        { "cacheMaxMB", "99999999999", cacheMb, "2000" },
        { "crossfadeMs", nullptr, crossfade, "5.0" },
        { "crossfadeMs", "-1", crossfade, "0.0" },
        { "crossfadeMs", "25", crossfade, "20.0" },
        { "crossfadeMs", "7.5", crossfade, "7.5" },
        { "uploadThrottleKBps", nullptr, throttle, "0" },
        { "uploadThrottleKBps", "-20", throttle, "0" },
        { "uploadThrottleKBps", "512", throttle, "512" },
        { "displayName", nullptr, name, "Producer" },
        { "displayName", " Guest ", name, "Producer" },
        { "displayName", "HOST USER", name, "Producer" },
        { "displayName", "administrator", name, "Producer" },
        { "displayName", "   ", name, "Producer" },
        { "displayName", "  Ana Lu  ", name, "Ana Lu" },
        { "displayName", "Guesthouse", name, "Guesthouse" },
        { "updateLastCheckMs", nullptr, lastCheck, "0" },
        { "updateLastCheckMs", "1767225600123", lastCheck, "1767225600123" },
        { "updateLastCheckMs", "-5", lastCheck, "-5" },
        { "updateLastCheckMs", "soon", lastCheck, "0" },
        { "uiWindowW", nullptr, windowSize, "0x0" },
    };

    for (const auto& c : cases)
    {
        // All rows share one store, so an absent-key row removes the key explicitly and does not
        // depend on which rows ran before it.
        if (c.stored == nullptr)
            store->removeValue (c.key);
        else
            store->setValue (c.key, juce::String (c.stored));
        EXPECT_EQ (c.read (*store), c.expected) << c.key << " = " << (c.stored != nullptr ? c.stored : "(absent)");
    }

    // The byte conversion applies the same 50..2000 limits as the setting: 10 is raised to 50,
    // which gives 52428800 bytes.
    EXPECT_EQ (cacheBudgetBytesForMb (10), 50 * 1048576LL);
    EXPECT_EQ (cacheBudgetBytesForMb (5000), 2000 * 1048576LL);
    EXPECT_EQ (cacheBudgetBytesForMb (250), 262144000LL);
    // Going back to megabytes drops the 5 spare bytes. The same limits hold: 1 byte gives 50, and
    // 1 << 40 bytes, which is 1048576 MB, gives 2000.
    EXPECT_EQ (cacheMaxMbFromBytes (300 * 1048576LL + 5), 300);
    EXPECT_EQ (cacheMaxMbFromBytes (1), 50);
    EXPECT_EQ (cacheMaxMbFromBytes (1LL << 40), 2000);
}

TEST_F (SettingsKeys, WritersStoreTheNormalisedValue)
{
    writeDisplayName (*store, "  guest\t");
    writeThemeId (*store, 99);
    writeSelfColorIndex (*store, -4);
    writeUiScale (*store, 1.33);
    writeCacheMaxMb (*store, 1);
    writeCrossfadeMs (*store, 40.0);
    writeUploadThrottleKBps (*store, -1);
    writeUiWindowSize (*store, { 1280, 720 });
    writeUpdateLastCheckMs (*store, 1767225600123LL);
    ASSERT_TRUE (store->save());
    reopen();

    // The raw text is read here because the typed readers normalise too and would hide a writer
    // that stored its argument unchanged.
    EXPECT_EQ (store->getString ("displayName", {}), "Producer");
    EXPECT_EQ (store->getString ("themeId", {}), "8");
    EXPECT_EQ (store->getString ("selfColorIndex", {}), "-1");
    EXPECT_EQ (store->getString ("uiScale", {}), "1.35");
    EXPECT_EQ (store->getString ("cacheMaxMB", {}), "50");
    EXPECT_EQ (store->getString ("crossfadeMs", {}), "20.0");
    EXPECT_EQ (store->getString ("uploadThrottleKBps", {}), "0");
    EXPECT_EQ (store->getString ("uiWindowW", {}), "1280");
    EXPECT_EQ (store->getString ("uiWindowH", {}), "720");
    EXPECT_EQ (store->getString ("updateLastCheckMs", {}), "1767225600123");
}

TEST_F (SettingsKeys, CloudProjectsNotSyncedHereKeepsOnlyValidIds)
{
    // Entries are split at commas and trimmed. Dropped are "alpha-2" (no prefix), the blank one,
    // "prj-" (nothing after the prefix) and "prj-x y" (inner space); the others keep their order.
    store->setValue ("cloudProjectsNotSyncedHere", " prj-alpha.1 , alpha-2,  , prj-, prj-x y,prj-b~_-Z ");
    EXPECT_EQ (readCloudProjectsNotSyncedHere (*store), juce::StringArray ({ "prj-alpha.1", "prj-b~_-Z" }));

    // 4 characters of prefix and 60 more make 64, the longest id accepted; the list below adds one
    // more to get a refused 65.
    const auto longest = "prj-" + juce::String::repeatedString ("a", 60);
    for (const auto& valid : { juce::String ("prj-a"), longest })
        EXPECT_TRUE (isValidCloudProjectId (valid)) << valid;
    // The check itself does not trim, so " prj-abc" is invalid here although the list reader would
    // accept it after trimming. The prefix is case sensitive.
    for (const auto& invalid : { juce::String ("prj-"), juce::String ("PRJ-abc"), juce::String ("prj-abc/"),
                                 juce::String::fromUTF8 ("prj-\xc3\xa4"), juce::String (" prj-abc"), longest + "b" })
        EXPECT_FALSE (isValidCloudProjectId (invalid)) << invalid;

    juce::StringArray many;
    for (int i = 0; i < 600; ++i)
        many.add ("prj-" + juce::String (i));
    // Placed among the first 512 entries to show that an invalid id takes up no slot: the last id
    // kept is still prj-511, not prj-510.
    many.insert (3, "not-an-id");

    writeCloudProjectsNotSyncedHere (*store, many);
    const auto stored = readCloudProjectsNotSyncedHere (*store);
    ASSERT_EQ (stored.size(), 512);
    EXPECT_EQ (stored[0], "prj-0");
    EXPECT_EQ (stored[511], "prj-511");
    EXPECT_FALSE (stored.contains ("not-an-id"));

    // Goes round the writer, which would already have cut the list, so this tests the reader's own
    // limit.
    store->setValue ("cloudProjectsNotSyncedHere", many.joinIntoString (","));
    EXPECT_EQ (readCloudProjectsNotSyncedHere (*store).size(), 512) << "reading stops at 512 ids";
}

TEST_F (SettingsKeys, CloudDeviceTagIsCreatedOnceAndStaysTheSame)
{
    const auto tag = readOrCreateCloudDeviceTag (*store);
    ASSERT_EQ (tag.length(), 32);
    EXPECT_TRUE (tag.containsOnly ("0123456789abcdef"));
    EXPECT_EQ (readOrCreateCloudDeviceTag (*store), tag);

    // Opened while the first store is still alive and without a save() in this test, so it can
    // only find the tag if creating it also wrote the file.
    auto otherInstance = SettingsFile::open (dir / "Tavorine.settings");
    EXPECT_EQ (readOrCreateCloudDeviceTag (*otherInstance), tag) << "the tag was saved when it was created";
    reopen();
    EXPECT_EQ (readOrCreateCloudDeviceTag (*store), tag);
}

TEST_F (SettingsKeys, StringKeysAreTrimmed)
{
    // Set raw, so the trimming seen below is done by the readers. Tabs and line ends go as well as
    // spaces.
    store->setValue ("cacheFolder", "  /media/disk/cache  ");
    store->setValue ("cacheRootMarkedPath", "\t/media/disk/cache\n");
    EXPECT_EQ (readCacheFolderSetting (*store), "/media/disk/cache");
    EXPECT_EQ (readCacheRootMarkedPath (*store), "/media/disk/cache");
}

} // namespace
} // namespace kestrove::rewrite::engine
