/*
 * Drives UpdateChecker with scripted replies and checks the state it reports and the records it
 * writes. Harness fills the checker's hooks with lambdas over its own fields: the checker reads
 * the time and the stored values, sends its request through runHttp, gets the scripted reply and
 * delivers a result through onResult. A test sets the reply, calls check() or run(), then compares
 * the result with the requests and writes recorded. An accepted manifest moves the last-check time
 * and may replace the newest version seen; a refused one must leave both alone.
 */
#include "housekeeping/UpdateChecker.h"

#include "HousekeepingTestSupport.h"

#include <gtest/gtest.h>
#include <juce_cryptography/juce_cryptography.h>

#include <vector>

namespace kestrove::rewrite::engine
{
namespace
{
using testing::Ed25519TestKey;
using testing::envelopeJson;

// The checker's clock stands still at this millisecond, so reported and stored times can be
// compared exactly.
constexpr std::int64_t nowTime = 1'800'000'000'000;
constexpr std::int64_t dayMs = 86400000;

/** A checker over a scripted reply that records what it sent, stored and delivered. */
struct Harness
{
    // Signs the manifests and is also the key the checker trusts. Set it before make(), which
    // copies it into the ring as text; a later change would not reach the checker.
    Ed25519TestKey key;
    // Handed out as it stands when a request is made, so a test can change it between two checks
    // on the same checker.
    HttpResponse reply;
    std::vector<HttpRequest> sent;
    std::int64_t stored = 0;
    // Counted apart from the value, because writing the same time again would not show in stored.
    int writes = 0;
    juce::String newestSeen;
    int newestWrites = 0;
    std::vector<UpdateCheckResult> results;

    // The lambdas capture this, so the harness has to outlive the checker and must not be moved or
    // copied in its place. An empty origin makes a checker that has nowhere to ask.
    UpdateChecker make (const juce::String& origin = "https://cloud.example/")
    {
        UpdateChecker checker;
        checker.params.cloudOrigin = origin;
        // The running build counts as 0.99.12; the tables below choose versions just above and
        // below it.
        checker.params.currentVersion = "0.99.12";
        checker.params.trustedKeys = buildTrustedKeyRing (key.hex(), "");
        checker.runHttp = [this] (const HttpRequest& request)
        {
            sent.push_back (request);
            return reply;
        };
        checker.nowMs = [] { return nowTime; };
        checker.readLastCheckMs = [this] { return stored; };
        checker.writeLastCheckMs = [this] (std::int64_t value)
        {
            stored = value;
            ++writes;
        };
        checker.readNewestVersionSeen = [this] { return newestSeen; };
        checker.writeNewestVersionSeen = [this] (const juce::String& version)
        {
            newestSeen = version;
            ++newestWrites;
        };
        checker.onResult = [this] (const UpdateCheckResult& result) { results.push_back (result); };
        return checker;
    }

    // The version goes into the JSON as it is, so it must hold no quote or backslash. The
    // signature covers the manifest text exactly as built here.
    juce::String signedBody (const juce::String& version)
    {
        const auto manifest = "{\"keyId\":\"" + key.keyId() + "\",\"latestVersion\":\"" + version + "\"}";
        return envelopeJson (manifest, key.sign (manifest));
    }
};

TEST (UpdateChecker, StatesFromRepliesAsOneTable)
{
    Harness signer;
    // Its signatures are good in themselves, but its key is not in the ring the checker gets.
    const Ed25519TestKey stranger;
    const auto strangerManifest = "{\"keyId\":\"" + stranger.keyId() + "\",\"latestVersion\":\"0.99.13\"}";
    const auto goodManifest = "{\"keyId\":\"" + signer.key.keyId() + "\",\"latestVersion\":\"0.99.13\"}";

    struct Case
    {
        const char* what;
        juce::String origin;
        int status;
        bool failed;
        juce::String body;
        // In these tables 1 means no origin, 3 a closed gate, 4 a request that failed or was
        // answered with 304 or 500, 5 a refused body, 6 an accepted version that is not newer than
        // the build, and 7 one that is newer.
        int state;
        juce::String version;
    };
    // Two trailing slashes, while the expected URL below has a single one before v1: the checker
    // has to strip them before it adds its path.
    const juce::String origin ("https://cloud.example//");
    // Versions compare part by part as numbers: 0.100.0 is newer than 0.99.12 because 100 is above
    // 99, where a text comparison would say the opposite. Two or three parts are accepted, with a
    // leading v, a suffix or outer spaces; the spaces are gone from the reported version, the v
    // and the suffix stay. The 304 case carries a well-signed body, which must not be used.
    const std::vector<Case> cases = {
        { "no origin", "", 200, false, signer.signedBody ("0.99.13"), 1, "" },
        { "refused url", origin, 0, true, "", 4, "" },
        { "304", origin, 304, false, signer.signedBody ("0.99.13"), 4, "" },
        { "500", origin, 500, false, "", 4, "" },
        { "newer", origin, 200, false, signer.signedBody ("0.99.13"), 7, "0.99.13" },
        { "same with v", origin, 200, false, signer.signedBody ("v0.99.12"), 6, "v0.99.12" },
        { "numeric minor", origin, 200, false, signer.signedBody ("0.100.0"), 7, "0.100.0" },
        { "older", origin, 200, false, signer.signedBody ("0.99.11"), 6, "0.99.11" },
        { "two parts", origin, 200, false, signer.signedBody ("1.0"), 7, "1.0" },
        { "suffixes", origin, 200, false, signer.signedBody (" 1.2.3-beta+7 "), 7, "1.2.3-beta+7" },
        { "one part", origin, 200, false, signer.signedBody ("1"), 5, "" },
        { "four parts", origin, 200, false, signer.signedBody ("1.2.3.4"), 5, "" },
        { "letters", origin, 200, false, signer.signedBody ("1.2a"), 5, "" },
        { "plain manifest", origin, 200, false, "{\"latestVersion\":\"0.99.13\"}", 5, "" },
        { "manifest without signature", origin, 200, false,
          "{\"manifest\":\"{\\\"latestVersion\\\":\\\"0.99.13\\\"}\",\"latestVersion\":\"0.99.13\"}", 5, "" },
        { "bad signature beside a top-level version", origin, 200, false,
          envelopeJson (goodManifest, stranger.sign (goodManifest)).replace ("}", ",\"latestVersion\":\"0.99.13\"}"), 5,
          "" },
        { "unknown key", origin, 200, false, envelopeJson (strangerManifest, stranger.sign (strangerManifest)), 5, "" },
        { "not an object", origin, 200, false, "[1,2]", 5, "" },
        { "not JSON", origin, 200, false, "<html>", 5, "" },
        { "too deep", origin, 200, false,
          juce::String::repeatedString ("[", 17) + juce::String::repeatedString ("]", 17), 5, "" },
        { "too large", origin, 200, false, "{\"pad\":\"" + juce::String::repeatedString ("x", 65536) + "\"}", 5, "" },
    };

    for (const auto& c : cases)
    {
        Harness harness;
        // The table's bodies were signed by signer, so the harness takes over that key before
        // make() builds the ring.
        harness.key = signer.key;
        harness.reply.status = c.status;
        harness.reply.failed = c.failed;
        harness.reply.failure = c.failed ? HttpFailure::refusedUrl : HttpFailure::none;
        harness.reply.body = c.body;
        // A value unlike nowTime, so that a gate left alone can be told from one that was moved.
        harness.stored = 5;
        auto checker = harness.make (c.origin);
        checker.check();

        ASSERT_EQ (harness.results.size(), 1u) << c.what;
        EXPECT_EQ (harness.results[0].state, c.state) << c.what;
        EXPECT_EQ (harness.results[0].latestVersion, c.version) << c.what;
        // The time is that of this check even when it failed or sent no request.
        EXPECT_EQ (harness.results[0].timeMs, nowTime) << c.what;
        // Accepting a manifest moves the gate whether or not it is newer. A failure does not, so
        // it does not use up the seven days.
        const bool accepted = c.state == 6 || c.state == 7;
        EXPECT_EQ (harness.writes, accepted ? 1 : 0) << c.what;
        EXPECT_EQ (harness.stored, accepted ? nowTime : 5) << c.what;

        if (c.origin.isEmpty())
        {
            EXPECT_TRUE (harness.sent.empty());
            continue;
        }
        ASSERT_EQ (harness.sent.size(), 1u) << c.what;
        EXPECT_EQ (harness.sent[0].method, "GET");
        EXPECT_EQ (harness.sent[0].url, "https://cloud.example/v1/manifest.json");
        // The request carries nothing beyond its URL: no body and no extra headers.
        EXPECT_TRUE (harness.sent[0].body.isEmpty());
        EXPECT_EQ (harness.sent[0].headers.size(), 0);
    }
}

TEST (UpdateChecker, SevenDayGate)
{
    struct Case
    {
        const char* what;
        std::int64_t last;
        bool force;
        int state;
        std::int64_t time;
        int requests;
    };
    // The limit is inclusive: exactly seven days opens the gate. A stored time one day ahead gives
    // an age of minus one day, which is below seven, so the gate stays closed unless forced. While
    // it is closed the result carries the stored time and no request goes out.
    const Case cases[] = {
        { "never checked", 0, false, 7, nowTime, 1 },
        { "three days ago", nowTime - 3 * dayMs, false, 3, nowTime - 3 * dayMs, 0 },
        { "seven days ago", nowTime - 7 * dayMs, false, 7, nowTime, 1 },
        { "in the future", nowTime + dayMs, false, 3, nowTime + dayMs, 0 },
        { "in the future, forced", nowTime + dayMs, true, 7, nowTime, 1 },
        { "recent, forced", nowTime - 1, true, 7, nowTime, 1 },
    };
    for (const auto& c : cases)
    {
        Harness harness;
        harness.reply.status = 200;
        harness.reply.body = harness.signedBody ("0.99.13");
        harness.stored = c.last;
        auto checker = harness.make();
        checker.run (c.force);
        ASSERT_EQ (harness.results.size(), 1u) << c.what;
        EXPECT_EQ (harness.results[0].state, c.state) << c.what;
        EXPECT_EQ (harness.results[0].timeMs, c.time) << c.what;
        EXPECT_EQ ((int) harness.sent.size(), c.requests) << c.what;
    }

    // Nothing is stored here, so the gate would be open; run() still reports the missing origin
    // and asks nobody.
    Harness noOrigin;
    auto checker = noOrigin.make ("");
    checker.run (false);
    ASSERT_EQ (noOrigin.results.size(), 1u);
    EXPECT_EQ (noOrigin.results[0].state, 1);
    EXPECT_TRUE (noOrigin.sent.empty());
}

TEST (UpdateChecker, AReplayedOlderManifestMovesNoGateAndAnnouncesNothing)
{
    // Signed manifests carry no expiry: one older than the newest already accepted is a replay.
    struct Case
    {
        const char* what;
        const char* seen;
        const char* manifest;
        int state;
        const char* seenAfter;
    };
    // The manifest is compared with the newest version seen before the build's version matters:
    // 0.99.13 after 0.99.14 gives 5, although it is newer than 0.99.12. An equal version passes. A
    // record that is no version, such as "soon", counts as none and is replaced, here even by
    // 0.99.11.
    const Case cases[] = {
        { "first manifest", "", "0.99.13", 7, "0.99.13" },
        { "newer than seen", "0.99.13", "0.99.14", 7, "0.99.14" },
        { "the same again", "0.99.13", "v0.99.13", 7, "0.99.13" },
        { "older, yet newer than this build", "0.99.14", "0.99.13", 5, "0.99.14" },
        { "older and not newer than this build", "0.99.12", "0.99.11", 5, "0.99.12" },
        { "unreadable record", "soon", "0.99.11", 6, "0.99.11" },
    };
    for (const auto& c : cases)
    {
        Harness harness;
        harness.reply.status = 200;
        harness.reply.body = harness.signedBody (c.manifest);
        harness.newestSeen = c.seen;
        // Eight days back, so run (false) gets past the gate and the versions alone decide.
        harness.stored = nowTime - 8 * dayMs;
        auto checker = harness.make();
        checker.run (false);

        const bool accepted = c.state != 5;
        ASSERT_EQ (harness.results.size(), 1u) << c.what;
        EXPECT_EQ (harness.results[0].state, c.state) << c.what;
        EXPECT_EQ (harness.results[0].latestVersion, accepted ? juce::String (c.manifest) : "") << c.what;
        // A refused replay leaves the gate where it was, so the next run asks again instead of
        // waiting another seven days on an old answer.
        EXPECT_EQ (harness.stored, accepted ? nowTime : nowTime - 8 * dayMs) << c.what << ": the gate";
        EXPECT_EQ (harness.newestSeen, c.seenAfter) << c.what;
        // Where the record should stay, there must be no write at all. After 0.99.13 an equal
        // v0.99.13 is accepted, yet the record keeps its text without the v.
        EXPECT_EQ (harness.newestWrites, juce::String (c.seen) == c.seenAfter ? 0 : 1) << c.what;
    }
}

TEST (UpdateChecker, RepliesAreReadUpToTheirLimitsAndNoFurther)
{
    Harness signer;
    // extra lands inside the signed text, ahead of the closing brace, whereas padTo changes the
    // envelope around it.
    const auto signedManifest = [&] (const juce::String& extra)
    {
        const auto manifest = "{\"keyId\":\"" + signer.key.keyId() + "\",\"latestVersion\":\"0.99.13\"" + extra + "}";
        return envelopeJson (manifest, signer.key.sign (manifest));
    };
    /** The envelope with a "pad" member that brings it to exactly `bytes` bytes, ending in `last`. */
    const auto padTo = [] (const juce::String& envelope, size_t bytes, const juce::String& last)
    {
        // The closing brace is cut off and a pad member opened. fixed counts that text, last, and
        // the two characters that close the string and the object; the x's fill the rest. bytes
        // must not be below fixed, because the subtraction is unsigned.
        const auto open = envelope.dropLastCharacters (1) + ",\"pad\":\"";
        const auto fixed = open.getNumBytesAsUTF8() + last.getNumBytesAsUTF8() + 2;
        return open + juce::String::repeatedString ("x", (int) (bytes - fixed)) + last + "\"}";
    };
    const auto nested = [] (int depth)
    { return juce::String::repeatedString ("[", depth) + juce::String::repeatedString ("]", depth); };
    const auto envelope = signedManifest ("");

    struct Case
    {
        const char* what;
        juce::String body;
        int state;
    };
    // The limits hold for the envelope and again for the manifest inside it. nested (15) within an
    // object makes 16 levels, the deepest accepted. The accepted pads also show that an unsigned
    // extra member in the envelope does no harm, since the signature covers the manifest text
    // alone.
    const Case cases[] = {
        { "65536 bytes", padTo (envelope, 65536, "x"), 7 },
        { "65537 bytes", padTo (envelope, 65537, "x"), 5 },
        // Counted in bytes, not characters: one two-byte character makes it 65536 characters and 65537 bytes.
        { "65537 bytes in 65536 characters", padTo (envelope, 65537, juce::String::fromUTF8 ("\xc3\xa9")), 5 },
        { "envelope 16 deep", envelope.dropLastCharacters (1) + ",\"pad\":" + nested (15) + "}", 7 },
        { "envelope 17 deep", envelope.dropLastCharacters (1) + ",\"pad\":" + nested (16) + "}", 5 },
        { "signed manifest 16 deep", signedManifest (",\"pad\":" + nested (15)), 7 },
        { "signed manifest 17 deep", signedManifest (",\"pad\":" + nested (16)), 5 },
    };
    for (const auto& c : cases)
    {
        Harness harness;
        harness.key = signer.key;
        harness.reply.status = 200;
        harness.reply.body = c.body;
        auto checker = harness.make();
        checker.check();
        ASSERT_EQ (harness.results.size(), 1u) << c.what;
        EXPECT_EQ (harness.results[0].state, c.state) << c.what;
        EXPECT_EQ (harness.writes, c.state == 7 ? 1 : 0) << c.what;
    }

    // A good reply cut short anywhere is never believed.
    Harness harness;
    harness.key = signer.key;
    harness.reply.status = 200;
    auto checker = harness.make();
    // The lengths run from nothing to the whole text without its closing brace. One checker serves
    // them all, because the hook returns the reply as it stands at the time.
    for (int length = 0; length < envelope.length(); ++length)
    {
        harness.reply.body = envelope.substring (0, length);
        checker.check();
    }
    // One result for each length: no cut may pass without a report.
    ASSERT_EQ ((int) harness.results.size(), envelope.length());
    for (const auto& result : harness.results)
        EXPECT_EQ (result.state, 5);
    EXPECT_EQ (harness.writes, 0);
}

TEST (UpdateChecker, HostileManifestsNeverThrow)
{
    Harness harness;
    harness.reply.status = 200;
    auto checker = harness.make();
    // The fixed seed builds the same 2000 bodies in each run.
    juce::Random random (99);
    // Fragments a manifest is made of get further into the parser than random characters would.
    // Among them are an escaped zero character, a lone backslash, a raw control character and
    // -1e999, which is beyond the range of a double.
    const char* pieces[] = { "{",
                             "}",
                             "[",
                             "]",
                             "\"manifest\":",
                             "\"signature\":",
                             "\"latestVersion\":",
                             "\"",
                             ",",
                             "1.2.3",
                             "null",
                             "\\u0000",
                             "\\",
                             "\x01",
                             "true",
                             "-1e999",
                             "AAAA==" };
    for (int i = 0; i < 2000; ++i)
    {
        juce::String body;
        // From 0 to 39 pieces, so an empty body can occur too.
        const int count = random.nextInt (40);
        for (int j = 0; j < count; ++j)
            body += pieces[random.nextInt ((int) std::size (pieces))];
        harness.reply.body = body;
        checker.check();
        // Runs the parser on the raw body as well, where an exception would fail the test;
        // value_or covers a body that yields no version.
        EXPECT_NE (parseUpdateManifest (body).value_or ("0.0").length(), -1);
    }
    for (const auto& result : harness.results)
        EXPECT_EQ (result.state, 5);
    EXPECT_EQ (harness.writes, 0);
}
} // namespace
} // namespace kestrove::rewrite::engine
