/*
 * Fixes the text formats and validity rules behind cloud ids, hashes, URLs, upload attempts and
 * the order of library rows, using plain values and no server. Most tests are tables of an input
 * and its verdict. For structures with many fields a helper builds a valid one, each row changes
 * it, and the function under test judges the result; the value is rebuilt for each row, so changes
 * do not add up. The fixed digests pin the exact text that is hashed, which no comparison between
 * two calls of the same function could do.
 */
#include "engine/cloud/CloudIdentifiers.h"
#include "engine/cloud/LibraryRowOrder.h"
#include "engine/foundation/SettingsKeys.h"

#include <gtest/gtest.h>

namespace kestrove::rewrite::engine
{
namespace
{
// SHA-256 of the texts, taken with sha256sum.
constexpr const char* exampleDigest = "8a2f47de852b5d37923f9ba40ed9e3c499b2d76ff9b5e3767e4e26a65f01c462";
// The inputs differ from those of exampleDigest in the stream type alone, which is 1 here and 0
// there.
constexpr const char* exampleDigestOfMidi = "658d73ae6eba6100bd36d4f0e656e6004e8ff3f7b2b4e51384e37912daa62ff7";
// Belongs to the same entry as laneOfFallback, after the entry has been given a project id of its
// own.
constexpr const char* laneOfProject = "b27babef90d5500a736ec5bd96a3986486689663d216f5cfbbfd55a312e827e8";
constexpr const char* laneOfFallback = "a81768bcf536ca78760ae9d8aef8aa98b107451c91f1d3b340bdcd26abd70574";

// All arguments are integers that convert into each other, so a swapped pair may compile without
// complaint. The order is peer, stream id, stream type, first tick, last tick.
Chunk::Key identifiersKey (std::uint32_t peer, std::uint16_t streamId, std::uint8_t streamType, std::int32_t start,
                           std::int32_t end)
{
    Chunk::Key k;
    k.peer = peer;
    k.streamId = streamId;
    k.streamType = streamType;
    k.tickStart = start;
    k.tickEnd = end;
    return k;
}

juce::String repeated (char c, int count)
{
    return juce::String::repeatedString (juce::String::charToString ((juce::juce_wchar) c), count);
}

TEST (CloudIdentifiers, ProjectIds)
{
    // The prefix is case-sensitive and must be followed by something. The limit covers the whole
    // id: 4 characters of prefix and 60 letters make 64 and pass, one more is refused.
    const struct
    {
        juce::String id;
        bool valid;
    } cases[] = {
        { "prj-", false },
        { "prj-a", true },
        { "prj-a b", false },
        { "PRJ-abc", false },
        { "prj-a.b_c~d-E9", true },
        { "prj-a/b", false },
        { "prj-" + repeated ('a', 60), true },
        { "prj-" + repeated ('a', 61), false },
    };
    for (const auto& c : cases)
        EXPECT_EQ (isValidCloudProjectId (c.id), c.valid) << c.id;
}

TEST (CloudIdentifiers, HexTexts)
{
    // The text is padded with zeros to 16 digits and is in lower case, so equal numbers give equal
    // texts.
    EXPECT_EQ (toHex64 (0), "0000000000000000");
    EXPECT_EQ (toHex64 (silenceMarkerHash), "53494c454e434531");
    EXPECT_EQ (toHex64 (~0ULL), "ffffffffffffffff");

    // The prefix may be in either case and does not count towards the 16 digits read. A bad
    // character among those digits makes the whole result 0: "12g4" does not yield 0x12. Empty and
    // malformed texts therefore cannot be told apart from a real zero by the result.
    const struct
    {
        const char* text;
        std::uint64_t value;
    } parsed[] = {
        { "0X00000000000000FF", 255 },
        { "0x00000000000000ff", 255 },
        { "ff", 255 },
        { "", 0 },
        { "0x", 0 },
        { "12g4", 0 },
        { "0123456789abcdef0123", 0x0123456789abcdefULL },
        { "ffffffffffffffffzz", ~0ULL }, // characters after the 16th are never read
        { " ff", 0 },
    };
    for (const auto& c : parsed)
        EXPECT_EQ (parseHex64 (c.text), c.value) << c.text;

    const auto hex = repeated ('a', 64);
    EXPECT_TRUE (isSha256Hex (hex));
    // Upper case is refused although it names the same number, which lets digests be compared as
    // plain text.
    EXPECT_FALSE (isSha256Hex (hex.toUpperCase()));
    EXPECT_FALSE (isSha256Hex (hex.substring (1)));
    EXPECT_FALSE (isSha256Hex (hex + "a"));
}

TEST (CloudIdentifiers, CanonicalAccountIds)
{
    // Only one spelling of each number is accepted: no sign, leading zero or space. The upper end
    // is 2^53 - 1, up to which a double represents each integer exactly; the next number is
    // refused, and so is the 17-digit one.
    const struct
    {
        const char* text;
        bool canonical;
    } cases[] = {
        { "1", true },
        { "9007199254740991", true },
        { "9007199254740992", false },
        { "0", false },
        { "07", false },
        { "", false },
        { "-5", false },
        { "+5", false },
        { "1 ", false },
        { "12345678901234567", false },
    };
    for (const auto& c : cases)
        EXPECT_EQ (isCanonicalAccountId (c.text), c.canonical) << c.text;
}

TEST (CloudIdentifiers, ChunkAndLaneDigests)
{
    // The example of the identity text: e1, 3, 0, 0, 3840 and the hash 0x1A on six lines.
    EXPECT_EQ (chunkIdentityDigest ("e1", identifiersKey (0, 3, 0, 0, 3840), 0x1a), exampleDigest);
    // The same chunk therefore gets the same digest no matter which peer its key names.
    EXPECT_EQ (chunkIdentityDigest ("e1", identifiersKey (4, 3, 0, 0, 3840), 0x1a), exampleDigest)
        << "the peer is not part";
    // The stream type does count, so two streams with equal id, ticks and hash stay apart.
    EXPECT_EQ (chunkIdentityDigest ("e1", identifiersKey (0, 3, 1, 0, 3840), 0x1a), exampleDigestOfMidi);

    CloudChunkEntry entry;
    entry.key = identifiersKey (2, 3, 0, 0, 960);
    entry.accountId = "1001";
    entry.epochId = "ep-1";
    // The entry has no project id yet, which is the case the first argument is there for. Setting
    // the id on the next line must move the same entry to a different lane.
    EXPECT_EQ (cloudLaneIdentity ("fallback", entry), laneOfFallback);
    entry.projectId = "prj-abc";
    EXPECT_EQ (cloudLaneIdentity ("fallback", entry), laneOfProject);
}

TEST (CloudIdentifiers, ScopeUrlsAndRowKeys)
{
    CloudConfig config;
    config.apiBase = "https://cloud.example";
    config.legacySessionId = "amber-brook-cedar-dune";

    // The id becomes one path segment, so characters that would split or end it are escaped: "/"
    // gives %2F, "?" gives %3F and a space %20. Non-ASCII letters are escaped byte by byte in
    // UTF-8, here two bytes for one letter. Brackets, dot, underscore, hyphen and tilde stay as
    // they are.
    const struct
    {
        juce::String projectId;
        const char* url;
    } cases[] = {
        { "", "https://cloud.example/v1/sessions/amber-brook-cedar-dune" },
        { "prj-a b", "https://cloud.example/v1/projects/prj-a%20b" },
        { "prj-(x)_y.z~", "https://cloud.example/v1/projects/prj-(x)_y.z~" },
        { "prj-a/b?c", "https://cloud.example/v1/projects/prj-a%2Fb%3Fc" },
        { juce::String::fromUTF8 ("prj-\xc3\xa9"), "https://cloud.example/v1/projects/prj-%C3%A9" },
    };
    for (const auto& c : cases)
    {
        // The session id set above remains in place for each row, so the later rows also show that
        // a project id takes precedence over it.
        config.projectId = c.projectId;
        EXPECT_EQ (cloudScopeUrl (config), c.url) << c.projectId;
    }

    CloudChunkEntry entry;
    entry.legacySessionId = "amber";
    // The prefix keeps a session apart from a project of the same name. Once the entry has a
    // project id, that id alone is the key, even though the session id is still set.
    EXPECT_EQ (libraryRowKey (entry), "legacy:amber");
    entry.projectId = "prj-x";
    EXPECT_EQ (libraryRowKey (entry), "prj-x");
}

TEST (CloudIdentifiers, UploadAuthorityWritesItsKeysInOrder)
{
    CloudChunkEntry entry;
    // With neither a grant nor an asserting account there is no authority to describe, and the
    // result is void instead of an object with empty fields.
    EXPECT_TRUE (uploadAuthorityToVar (entry).isVoid());

    entry.grantId = repeated ('b', 64);
    entry.assertedBy = "1001";
    // Comparing text and not parsed objects is what checks the order of the keys. The contributor
    // was left unset and must appear as null, not as an empty string or a missing key.
    EXPECT_EQ (juce::JSON::toString (uploadAuthorityToVar (entry), true),
               "{\"kind\": \"permission-grant-v1\", \"grantId\": \"" + entry.grantId +
                   "\", \"originalContributor\": null, \"assertedBy\": \"1001\"}");
}

// The placement id is not the digest of the other fields, and the entry still counts as valid:
// isValidPlacement looks at the form of the id only. Upload attempts are stricter, as shown
// further down.
CloudChunkEntry validPlacement()
{
    CloudChunkEntry entry;
    entry.key = identifiersKey (0, 1, 0, 0, 3840);
    entry.contentHash = 0x1234;
    entry.placementId = repeated ('c', 64);
    entry.accountId = "1001";
    entry.epochId = "ep";
    return entry;
}

TEST (CloudIdentifiers, PlacementValidity)
{
    // Ticks must not be negative and must span something, so equal ends are refused. The account
    // is treated as text with a limit of 256 characters, not as a number: 256 ones pass here
    // although isCanonicalAccountId would refuse them. A trailing control character is refused,
    // and so is an epoch that is empty or has 129 characters.
    const struct
    {
        const char* name;
        std::function<void (CloudChunkEntry&)> change;
        bool valid;
    } cases[] = {
        { "as built", [] (CloudChunkEntry&) {}, true },
        { "tickStart equals tickEnd", [] (CloudChunkEntry& e) { e.key.tickStart = e.key.tickEnd; }, false },
        { "negative tickStart", [] (CloudChunkEntry& e) { e.key.tickStart = -1; }, false },
        { "negative selection revision", [] (CloudChunkEntry& e) { e.selectionRevision = -1; }, false },
        { "256-character account", [] (CloudChunkEntry& e) { e.accountId = repeated ('1', 256); }, true },
        { "257-character account", [] (CloudChunkEntry& e) { e.accountId = repeated ('1', 257); }, false },
        { "account ending in CR", [] (CloudChunkEntry& e) { e.accountId = "1001\r"; }, false },
        { "empty epoch", [] (CloudChunkEntry& e) { e.epochId = ""; }, false },
        { "129-character epoch", [] (CloudChunkEntry& e) { e.epochId = repeated ('e', 129); }, false },
        { "upper-case placement id", [] (CloudChunkEntry& e) { e.placementId = repeated ('C', 64); }, false },
        { "silence marker", [] (CloudChunkEntry& e) { e.contentHash = silenceMarkerHash; }, false },
        { "file stream", [] (CloudChunkEntry& e) { e.key.streamType = 2; }, false },
    };
    for (const auto& c : cases)
    {
        auto entry = validPlacement();
        c.change (entry);
        EXPECT_EQ (entry.isValidPlacement(), c.valid) << c.name;
    }
}

// Complete enough to match the reply in the first row below; rows that expect a mismatch spoil
// either this or the reply.
CloudConfig identifiersAttemptConfig()
{
    CloudConfig config;
    config.apiBase = "https://cloud.example";
    config.accountIdentity = "ann@example";
    config.accountId = "1001";
    config.projectId = "prj-abc";
    config.epochId = "ep-1";
    return config;
}

// Takes std::string because one row builds its reply by joining strings, which the table then has
// to own.
juce::var uploadContext (const std::string& json)
{
    return juce::JSON::parse (juce::String (json));
}

TEST (CloudIdentifiers, UploadContextMatch)
{
    // JSON types count: 1.0 is parsed as a double and refused, and an account in quotes does not
    // match the number. The configured account must be in canonical form too, so "01001" fails
    // against 1001. The project rule differs from isValidCloudProjectId in both directions: 4 +
    // 124 = 128 characters pass here but not there, while the dot in "prj-a.c" passes there but
    // not here.
    const struct
    {
        const char* name;
        std::string reply;
        // Left empty in rows that vary only the reply.
        std::function<void (CloudConfig&)> change;
        bool matches;
    } cases[] = {
        { "matching", R"({"uploadAttemptVersion":1,"accountId":1001,"projectId":"prj-abc"})", {}, true },
        { "version as a float", R"({"uploadAttemptVersion":1.0,"accountId":1001,"projectId":"prj-abc"})", {}, false },
        { "version 2", R"({"uploadAttemptVersion":2,"accountId":1001,"projectId":"prj-abc"})", {}, false },
        { "account as text", R"({"uploadAttemptVersion":1,"accountId":"1001","projectId":"prj-abc"})", {}, false },
        { "another account", R"({"uploadAttemptVersion":1,"accountId":1002,"projectId":"prj-abc"})", {}, false },
        { "another project", R"({"uploadAttemptVersion":1,"accountId":1001,"projectId":"prj-abd"})", {}, false },
        { "configured account with a leading zero",
          R"({"uploadAttemptVersion":1,"accountId":1001,"projectId":"prj-abc"})",
          [] (CloudConfig& c) { c.accountId = "01001"; }, false },
        { "largest safe account", R"({"uploadAttemptVersion":1,"accountId":9007199254740991,"projectId":"prj-abc"})",
          [] (CloudConfig& c) { c.accountId = "9007199254740991"; }, true },
        { "one above", R"({"uploadAttemptVersion":1,"accountId":9007199254740992,"projectId":"prj-abc"})",
          [] (CloudConfig& c) { c.accountId = "9007199254740992"; }, false },
        { "project outside the strict alphabet", R"({"uploadAttemptVersion":1,"accountId":1001,"projectId":"prj-a.c"})",
          [] (CloudConfig& c) { c.projectId = "prj-a.c"; }, false },
        { "128-character project",
          "{\"uploadAttemptVersion\":1,\"accountId\":1001,\"projectId\":\"prj-" + std::string (124, 'p') + "\"}",
          [] (CloudConfig& c) { c.projectId = "prj-" + repeated ('p', 124); }, true },
        { "no identity", R"({"uploadAttemptVersion":1,"accountId":1001,"projectId":"prj-abc"})",
          [] (CloudConfig& c) { c.accountIdentity = ""; }, false },
        { "no api origin", R"({"uploadAttemptVersion":1,"accountId":1001,"projectId":"prj-abc"})",
          [] (CloudConfig& c) { c.apiBase = ""; }, false },
    };
    for (const auto& c : cases)
    {
        auto config = identifiersAttemptConfig();
        // Calling an empty std::function throws, so the rows without a change have to be skipped
        // here.
        if (c.change)
            c.change (config);
        EXPECT_EQ (matchesUploadContext (uploadContext (c.reply), config), c.matches) << c.name;
    }
}

// Needs the config because the placement id is derived from its epoch. The result is valid only
// together with a config of that same epoch.
CloudUploadAttemptProtocol::Identity validIdentity (const CloudConfig& config)
{
    CloudUploadAttemptProtocol::Identity identity;
    identity.key = identifiersKey (0, 1, 0, 0, 3840);
    identity.contentHash = 0xabc;
    // Key and content hash must already be set, since both go into this digest.
    identity.placementId = chunkIdentityDigest (config.epochId, identity.key, identity.contentHash);
    identity.wireSha256 = repeated ('d', 64);
    identity.sizeBytes = 1000;
    identity.expectedRevision = 0;
    identity.progress.attemptId = repeated ('a', 64);
    identity.progress.generation = repeated ('9', 64);
    identity.progress.stage = CloudUploadAttemptProtocol::stageReserved;
    identity.progress.expiresMs = 1700000000000;
    return identity;
}

TEST (CloudIdentifiers, AttemptIdentityValidity)
{
    using Identity = CloudUploadAttemptProtocol::Identity;
    // Sizes run from 36 bytes to 67108864, both included. Stage and expiry must fit together:
    // stage 0 must not have an expiry, stage 2 needs one, stage 4 may lack it, and 5 is out of
    // range. The highest revision accepted is 2^53 - 2, so adding one still gives at most 2^53 -
    // 1. The peer must be 0; the digest ignores it, so this needs a check of its own.
    const struct
    {
        const char* name;
        // Receives both objects, because some rules concern one alone and others the pair.
        // Changing the epoch to "ep-2" leaves the identity untouched, yet its placement id no
        // longer agrees with the config.
        std::function<void (CloudConfig&, Identity&)> change;
        bool valid;
    } cases[] = {
        { "as built", [] (CloudConfig&, Identity&) {}, true },
        { "epoch of two dots", [] (CloudConfig& c, Identity&) { c.epochId = ".."; }, false },
        { "placement of another epoch", [] (CloudConfig& c, Identity&) { c.epochId = "ep-2"; }, false },
        { "35 bytes", [] (CloudConfig&, Identity& i) { i.sizeBytes = 35; }, false },
        { "36 bytes", [] (CloudConfig&, Identity& i) { i.sizeBytes = 36; }, true },
        { "64 MiB", [] (CloudConfig&, Identity& i) { i.sizeBytes = 67108864; }, true },
        { "64 MiB and one", [] (CloudConfig&, Identity& i) { i.sizeBytes = 67108865; }, false },
        { "another computer's chunk", [] (CloudConfig&, Identity& i) { i.key.peer = 1; }, false },
        { "file stream", [] (CloudConfig&, Identity& i) { i.key.streamType = 2; }, false },
        { "silence marker", [] (CloudConfig&, Identity& i) { i.contentHash = silenceMarkerHash; }, false },
        { "stage 0 with an expiry", [] (CloudConfig&, Identity& i) { i.progress.stage = 0; }, false },
        { "stage 2 without expiry",
          [] (CloudConfig&, Identity& i) {
              // Replaces the whole structure, in the order attempt id, generation, expiry, stage,
              // so the 0 is the expiry and the 2 the stage.
              i.progress = { i.progress.attemptId, i.progress.generation, 0, 2 };
          },
          false },
        { "stage 4 without expiry",
          [] (CloudConfig&, Identity& i) {
              i.progress = { i.progress.attemptId, i.progress.generation, 0, 4 };
          },
          true },
        { "stage 5", [] (CloudConfig&, Identity& i) { i.progress.stage = 5; }, false },
        { "revision 2^53 - 2", [] (CloudConfig&, Identity& i) { i.expectedRevision = 9007199254740990; }, true },
        { "revision 2^53 - 1", [] (CloudConfig&, Identity& i) { i.expectedRevision = 9007199254740991; }, false },
        { "upper-case attempt id", [] (CloudConfig&, Identity& i) { i.progress.attemptId = repeated ('A', 64); },
          false },
        { "short wire digest", [] (CloudConfig&, Identity& i) { i.wireSha256 = repeated ('d', 63); }, false },
    };
    for (const auto& c : cases)
    {
        auto config = identifiersAttemptConfig();
        // Must be built before the change is applied: an identity derived from the altered config
        // would match it again.
        auto identity = validIdentity (config);
        c.change (config, identity);
        EXPECT_EQ (isValidAttemptIdentity (config, identity), c.valid) << c.name;
    }
}

TEST (CloudIdentifiers, LibraryRowsGroupLegacyFirstThenByAccountAndKeepTheServiceOrder)
{
    std::vector<CloudChunkEntry> rows;
    const struct
    {
        const char* project;
        const char* legacy;
        const char* account;
        // The position in the incoming list, from 1 to 6, by which a row can be recognised after
        // sorting.
        std::int32_t tag;
    } listed[] = {
        { "prj-b", "", "2", 1 }, { "", "s1", "9", 2 },    { "prj-a", "", "2", 3 },
        { "prj-b", "", "1", 4 }, { "prj-b", "", "2", 5 }, { "", "s1", "9", 6 },
    };
    for (const auto& l : listed)
    {
        CloudChunkEntry e;
        e.projectId = l.project;
        e.legacySessionId = l.legacy;
        e.accountId = l.account;
        // Borrowed to carry the tag through the sort, as the test has no other use for the ticks.
        e.key.tickStart = l.tag;
        rows.push_back (e);
    }

    // Sorts in place. Rows with the same group and account must keep their relative order, so the
    // sort has to be stable.
    sortLibraryRows (rows);
    std::vector<std::int32_t> order;
    for (const auto& row : rows)
        order.push_back (row.key.tickStart);
    // Traced by tag: the session s1 comes first with 2 and 6, then prj-a with 3, then prj-b, where
    // account 1 (tag 4) precedes account 2. The two rows of account 2 arrived as 1 and 5 and stay
    // that way.
    EXPECT_EQ (order, (std::vector<std::int32_t> { 2, 6, 3, 4, 1, 5 }));
}

} // namespace
} // namespace kestrove::rewrite::engine
