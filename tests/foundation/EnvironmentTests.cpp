/*
 * Checks how settings, folders and service addresses are taken from the environment. Lookups
 * prefer the current variable name, fall back to the legacy one and put warnings into a queue
 * shared by the whole process, so tests empty that queue before they count. A large table then
 * pins which URLs count as acceptable service addresses, with a separate test for the IPv6 parser.
 * The last test joins the parts: a service origin comes from the environment, the settings file or
 * the built-in value, whichever first passes the URL rule.
 */
#include "engine/foundation/Environment.h"
#include "engine/foundation/SettingsFile.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

namespace kestrove::rewrite::engine
{
namespace
{
using testing::ScopedEnv;
using testing::TempDir;

// Empties the warning queue before each test, so that earlier lookups are not counted, and after
// it, so that nothing is left for the next one. The leading "::" is needed because a plain
// "testing" finds this project's own namespace first.
struct EnvLookup : ::testing::Test
{
    void SetUp() override { takeQueuedEnvWarnings(); }
    void TearDown() override { takeQueuedEnvWarnings(); }
};

TEST_F (EnvLookup, LegacyNameAloneIsUsedAndQueuesOneDeprecationWarning)
{
    // The spaces and the tab show that values are trimmed before they are returned.
    ScopedEnv legacy ("KESTROVE_TEST_ONLY_VALUE", "  from-legacy \t");

    EXPECT_EQ (getEnvWithLegacyName ("TAVORINE_TEST_ONLY_VALUE", "KESTROVE_TEST_ONLY_VALUE"), "from-legacy");
    EXPECT_EQ (getEnvWithLegacyName ("TAVORINE_TEST_ONLY_VALUE", "KESTROVE_TEST_ONLY_VALUE"), "from-legacy");

    // Taking the warnings also clears them, so the result is kept in a variable for both checks.
    const auto warnings = takeQueuedEnvWarnings();
    ASSERT_EQ (warnings.size(), 1) << "an equal text is queued once";
    EXPECT_EQ (warnings[0], "ENV KESTROVE_TEST_ONLY_VALUE is DEPRECATED: set TAVORINE_TEST_ONLY_VALUE instead. "
                            "The legacy name stops being read after 2027-02-12.");
    EXPECT_TRUE (takeQueuedEnvWarnings().isEmpty()) << "taking leaves the queue empty";
}

// Each block sets its variables through ScopedEnv, so the values of one block are gone before the
// next begins. The two values are compared after trimming: " same " and "same" agree and stay
// silent, while "new" and "old" differ and give one warning that names both variables.
TEST_F (EnvLookup, CurrentNameWinsAndDifferingValuesAreReported)
{
    {
        ScopedEnv current ("TAVORINE_TEST_BOTH", " same ");
        ScopedEnv legacy ("KESTROVE_TEST_BOTH", "same");
        EXPECT_EQ (getEnvWithLegacyName ("TAVORINE_TEST_BOTH", "KESTROVE_TEST_BOTH"), "same");
        EXPECT_TRUE (takeQueuedEnvWarnings().isEmpty()) << "equal after trimming: no warning";
    }
    {
        ScopedEnv current ("TAVORINE_TEST_BOTH", "new");
        ScopedEnv legacy ("KESTROVE_TEST_BOTH", "old");
        EXPECT_EQ (getEnvWithLegacyName ("TAVORINE_TEST_BOTH", "KESTROVE_TEST_BOTH"), "new");
        const auto warnings = takeQueuedEnvWarnings();
        ASSERT_EQ (warnings.size(), 1);
        EXPECT_EQ (warnings[0], "ENV TAVORINE_TEST_BOTH and KESTROVE_TEST_BOTH are both set and differ: using "
                                "TAVORINE_TEST_BOTH, IGNORING KESTROVE_TEST_BOTH.");
    }
    {
        // A value of spaces is trimmed to nothing. With no legacy value set either, the result is
        // empty and there is nothing to warn about.
        ScopedEnv current ("TAVORINE_TEST_BOTH", "   ");
        EXPECT_EQ (getEnvWithLegacyName ("TAVORINE_TEST_BOTH", "KESTROVE_TEST_BOTH"), "");
        EXPECT_TRUE (takeQueuedEnvWarnings().isEmpty());
    }
}

// A relative value gives an empty juce::File, which callers read as "no override". Surrounding
// spaces are removed first, and "~/" is resolved against the home folder.
TEST_F (EnvLookup, OverrideFolderCountsOnlyForAbsoluteOrHomeRelativeValues)
{
    const auto home = juce::File::getSpecialLocation (juce::File::userHomeDirectory);
    EXPECT_EQ (settingsOverrideFolderFromValue ("relative/dir"), juce::File());
    EXPECT_EQ (settingsOverrideFolderFromValue ("./dir"), juce::File());
    EXPECT_EQ (settingsOverrideFolderFromValue (""), juce::File());
    EXPECT_EQ (settingsOverrideFolderFromValue ("  /tmp/tavorine-x  "), juce::File ("/tmp/tavorine-x"));
    EXPECT_EQ (settingsOverrideFolderFromValue ("~/tav-settings"), home.getChildFile ("tav-settings"));

    // The test process runs with an absolute TAVORINE_SETTINGS_DIR: settings, log and cache follow it.
    const auto folder = settingsOverrideFolder();
    // Needs TAVORINE_SETTINGS_DIR to be set for the test run. Without it the folder is empty and
    // the test stops here.
    ASSERT_NE (folder, juce::File());
    EXPECT_EQ (folder.getFullPathName(),
               juce::SystemStats::getEnvironmentVariable ("TAVORINE_SETTINGS_DIR", {}).trim());
    EXPECT_EQ (defaultCacheFolder(), folder.getChildFile ("cache"));
    EXPECT_EQ (defaultSettingsFilePath(), folder.getChildFile ("Tavorine.settings"));
}

TEST (ServiceUrlRule, AcceptsAndRefusesTheWholeTable)
{
    struct Case
    {
        // Held as UTF-8 bytes. Where a digit follows an escape such as \x82, the literal is split
        // in two, because the digit would otherwise be read as part of the escape.
        const char* url;
        bool allowLoopbackHttp;
        bool expected;
    };

    const Case cases[] = {
        // Schemes and loopback names.
        { "https://example.com", false, true },
        { "HTTPS://Example.COM/path?q=1#f", false, true },
        { "https://storage.example.com/b/k?X-Sig=a%2Fb%zz&X-Exp=1&flag#part", false, true },
        { "https?next=https://example.com", false, false },
        { "https://api.example.com:8443/v1", false, true },
        { "https:///example.com", false, true },
        { "https://localhost", false, true },
        { "https://localhost:8443/x", true, true },
        { "http://127.0.0.1:8080/api", true, true },
        { "http://127.0.0.1:8080/api", false, false },
        { "http://localhost:1234", true, true },
        { "http://127.5.5.5", true, true },
        { "http://[::1]:9000/", true, true },
        { "http://[::1]:9000/", false, false },
        { "https://127.0.0.1", true, false },
        { "https://[::1]", true, false },
        // Plain http only to loopback spelled canonically; other spellings of it get no exception.
        { "http://127.1:8080", true, false },
        { "http://0x7f.0.0.1:8080", true, false },
        { "http://2130706433:8080", true, false },
        { "http://127.0.0.1.:8080", true, false },
        { "http://localhost.:8080", true, false },
        { "http://127.evil.example", true, false },
        { "http://[::ffff:127.0.0.1]:8080", true, false },
        { "http://[0:0:0:0:0:0:0:1]:8080", true, false },
        { "http://example.com", true, false },
        { "http://10.1.2.3", true, false },
        { "ftp://example.com", true, false },
        { "file:///etc/passwd", true, false },
        { "example.com", true, false },
        { " https://example.com", false, false },
        { "", true, false },
        { "https://", false, false },
        { "https://:443", false, false },
        // The part after the last "@" is the host.
        { "https://user:pw@example.com", false, true },
        { "https://example.com@10.0.0.1", false, false },
        { "https://a@b@192.168.0.1/x", false, false },
        { "https://10.1.2.3@example.com", false, true },
        // Private, link-local, unspecified and numeric forms of IPv4.
        { "https://10.1.2.3", false, false },
        { "https://172.16.0.1", false, false },
        { "https://172.31.255.255", false, false },
        { "https://172.32.0.1", false, true },
        { "https://172.15.0.1", false, true },
        { "https://192.168.1.1", false, false },
        { "https://169.254.1.1", false, false },
        { "https://0.0.0.0", false, false },
        { "https://2130706433", false, false },
        { "https://0x7f000001", false, false },
        { "https://0X7F.0.0.1", false, false },
        { "https://0177.0.0.1", false, false },
        { "https://127.1", false, false },
        { "https://a.b.123", false, false },
        { "https://1.2.3.4.5", false, false },
        { "https://256.1.1.1", false, false },
        { "https://0xcafe.example.com", false, false },
        { "https://10.1", false, false },
        { "https://10.0.0.0x1", false, false },
        { "https://192.168.1.0X1", false, false },
        { "https://134744072", false, false },
        { "https://8.8.8.8", false, true },
        { "https://8.8.8.8:443/dns", false, true },
        { "https://metadata", false, false },
        { "https://metadata.google.internal/computeMetadata", false, false },
        { "https://Metadata.Google.Internal", false, false },
        // A final "." qualifies the name without changing its host; a numeric host with one is left to DNS.
        { "https://example.com./x", false, true },
        { "https://metadata.", false, false },
        { "https://metadata.google.internal./computeMetadata", false, false },
        { "https://10.0.0.1.", false, false },
        { "https://127.0.0.1.:443", false, false },
        { "https://8.8.8.8.", false, false },
        { "https://metadata..", false, false },
        { "https://.example.com", false, false },
        // The HTTP stack percent-decodes the host and maps fullwidth digits and ideographic full stops to ASCII.
        { "https://10.0.0.%31", false, false },
        { "https://\xef\xbc\x91\xef\xbc\x92\xef\xbc\x97.\xef\xbc\x90.\xef\xbc\x90.\xef\xbc\x91", false, false },
        { "https://127\xe3\x80\x82"
          "0\xe3\x80\x82"
          "0\xe3\x80\x82"
          "1",
          false, false },
        // IPv6 literals.
        { "https://[2001:db8::1]", false, true },
        { "https://[2001:db8::1]:8443/x", false, true },
        { "https://[::ffff:8.8.8.8]", false, true },
        { "https://[2001:db8:0:0:0:0:0:1]", false, true },
        { "https://[fe80::1]", false, false },
        { "https://[febf::1]", false, false },
        { "https://[fec0::1]", false, true },
        { "https://[fd00::1]", false, false },
        { "https://[fc00::1]", false, false },
        { "https://[::]", false, false },
        { "https://[::ffff:10.0.0.1]", false, false },
        { "https://[::ffff:127.0.0.1]", false, false },
        { "https://[::10.0.0.1]", false, false },
        { "https://[::ffff:0:8.8.8.8]", false, true },
        { "https://[::ffff:7f00:1]", false, false },
        { "https://[::a9fe:a9fe]", false, false },
        { "https://[::ffff:0:10.0.0.1]", false, false },
        { "https://[64:ff9b::10.0.0.1]", false, false },
        { "https://[64:ff9b::a9fe:a9fe]", false, false },
        { "https://[64:ff9b::8.8.8.8]", false, true },
        { "https://[64:ff9b:1::a00:1]", false, false },
        { "https://[2002:c0a8:101::1]", false, false },
        { "https://[2002:808:808::1]", false, true },
        { "https://[1::2::3]", false, false },
        { "https://[1:2:3:4:5:6:7]", false, false },
        { "https://[1:2:3:4:5:6:7:8:9]", false, false },
        { "https://[1:2:3:4::5:6:7:8]", false, false },
        { "https://[12345::1]", false, false },
        { "https://[fe80::1%25eth0]", false, false },
        { "https://[::ffff:010.0.0.1]", false, false },
        { "https://[2001:db8::1", false, false },
    };

    // The flag is part of the failure message because some URLs appear twice, once with each
    // setting, and the URL alone would not identify the row.
    for (const auto& c : cases)
        EXPECT_EQ (isSafeServiceUrl (juce::String::fromUTF8 (c.url), c.allowLoopbackHttp), c.expected)
            << c.url << (c.allowLoopbackHttp ? " (loopback http allowed)" : "");
}

// Parses a run of groups without "::", which is refused here, so that shortening has to be dealt
// with before this call. Empty text is valid and gives no groups.
TEST (ServiceUrlRule, ParsesIpv6Groups)
{
    std::vector<juce::uint16> groups;
    EXPECT_TRUE (parseIpv6Groups ("", groups));
    EXPECT_TRUE (groups.empty());

    // Letters may be in either case, and short groups are filled with zeros on the left, so "a"
    // becomes 0x000a.
    ASSERT_TRUE (parseIpv6Groups ("2001:DB8:a:ffff", groups));
    EXPECT_EQ (groups, (std::vector<juce::uint16> { 0x2001, 0x0db8, 0x000a, 0xffff }));

    // A dotted IPv4 ending counts as two groups: 192.168 gives 0xc0a8 and 1.2 gives 0x0102. The
    // vector still holds four groups from the call above, so the three expected here also show
    // that old content is replaced.
    ASSERT_TRUE (parseIpv6Groups ("ffff:192.168.1.2", groups));
    EXPECT_EQ (groups, (std::vector<juce::uint16> { 0xffff, 0xc0a8, 0x0102 }));

    // Covers a stray colon at either end, a group of five digits, a letter outside hex, an IPv4
    // part that is not last, one with a leading zero, and ones with three or five numbers.
    for (const char* bad : { ":1", "1:", "1::2", "12345", "g", "1.2.3.4:1", "01.2.3.4", "1.2.3", "1:2.3.4.5.6" })
        EXPECT_FALSE (parseIpv6Groups (bad, groups)) << bad;
}

TEST (ServiceOrigins, FirstSafeCandidateWinsUnchanged)
{
    TempDir dir;
    auto settings = SettingsFile::open (dir / "Tavorine.settings");
    // This test does not use the EnvLookup fixture, so it empties the shared queue itself before
    // warnings are counted further down.
    takeQueuedEnvWarnings();

    // With nothing usable in the environment or the settings, the build's own origin is the answer; a build
    // without one (the default) resolves to the empty text: not configured.
    const auto fallback = isSafeServiceUrl (builtInServiceOrigin(), true) ? builtInServiceOrigin() : juce::String();
    // Both services share one built-in origin. These checks need the broker and cloud variables to
    // be unset in the environment of the test run.
    EXPECT_EQ (resolveBrokerBase (*settings), fallback);
    EXPECT_EQ (resolveCloudApiBase (*settings), fallback);

    // The spaces around the value are removed, but the final "/" stays, so callers must cope with
    // an origin that ends in one.
    settings->setValue ("brokerBase", " https://broker.example.com/ ");
    settings->setValue ("cloudApiBase", "http://api.example.com");
    EXPECT_EQ (resolveBrokerBase (*settings), "https://broker.example.com/");
    EXPECT_EQ (resolveCloudApiBase (*settings), fallback) << "plain http to a public host is refused";

    {
        // The environment goes before the settings. Plain http is accepted here because the host
        // is loopback, the exception that the public host above does not get.
        ScopedEnv broker ("TAVORINE_BROKER_BASE", "http://127.0.0.1:8123/");
        ScopedEnv cloud ("KESTROVE_CLOUD_API_BASE", "http://127.0.0.1:8124");
        EXPECT_EQ (resolveBrokerBase (*settings), "http://127.0.0.1:8123/");
        EXPECT_EQ (resolveCloudApiBase (*settings), "http://127.0.0.1:8124");
        EXPECT_EQ (takeQueuedEnvWarnings().size(), 1) << "the legacy cloud name queued its deprecation";
    }
    {
        // A private address fails the URL rule even when it is set on purpose. A refused candidate
        // does not end the search: the setting is tried next and, once that is removed, the
        // built-in origin.
        ScopedEnv broker ("TAVORINE_BROKER_BASE", "http://192.168.1.10:8123");
        EXPECT_EQ (resolveBrokerBase (*settings), "https://broker.example.com/") << "falls through to the setting";
        settings->removeValue ("brokerBase");
        EXPECT_EQ (resolveBrokerBase (*settings), fallback);
    }
}

} // namespace
} // namespace kestrove::rewrite::engine
