/*
 * Pins the JSON text sent to the cloud service and the rules by which its replies are accepted.
 * Request bodies are compared as raw text, because key order and number format would be lost by
 * parsing them again. Replies run through tables of cases, with the outputs filled beforehand so
 * that a refusal can be seen to leave them alone; the list of committed placement ids is the
 * exception and keeps what was read before the bad element. The strict upload-attempt replies are
 * matched against a config and an identity that the helpers build to agree with each other.
 */
#include "engine/cloud/CloudIdentifiers.h"
#include "engine/cloud/CloudJsonValues.h"
#include "engine/cloud/CloudReplyReaders.h"
#include "engine/cloud/CloudRequestBodies.h"

#include <gtest/gtest.h>

namespace kestrove::rewrite::engine
{
namespace
{
// Builds text in the shape of a 64-digit hex id. Different letters give ids that cannot be
// mistaken for each other, and an upper-case letter gives one that the strict readers refuse.
juce::String hex64 (char c)
{
    return juce::String::repeatedString (juce::String::charToString ((juce::juce_wchar) c), 64);
}

/** Every key appears (as "key":) after the one before it in the raw text, and the text holds no other keys
    of the list twice. */
::testing::AssertionResult keysInOrder (const juce::String& text, const juce::StringArray& keys)
{
    // The search resumes behind the last key found, so a key listed twice must occur twice.
    // Listing peerId first and last, for example, demands a second chunk after the first one's
    // fields.
    int at = 0;
    for (const auto& key : keys)
    {
        const auto found = text.indexOf (at, "\"" + key + "\":");
        if (found < 0)
            return ::testing::AssertionFailure() << "\"" << key << "\" missing or out of order in\n" << text;
        // One character past the opening quote is enough to keep the same occurrence from being
        // found again.
        at = found + 1;
    }
    return ::testing::AssertionSuccess();
}

// Entries differ only in peer, start and hash, with the end 960 ticks after the start. The ids for
// uploader, placement and grant stay empty, so a test sets just those whose effect on the body it
// checks.
CloudChunkEntry chunkEntry (std::uint32_t peer, std::int32_t start, std::uint64_t hash)
{
    CloudChunkEntry e;
    e.key.peer = peer;
    e.key.streamId = 3;
    e.key.streamType = 1;
    e.key.tickStart = start;
    e.key.tickEnd = start + 960;
    e.contentHash = hash;
    e.sizeBytes = 1234;
    return e;
}

//==============================================================================================================
// Request bodies.

TEST (CloudRequestBodies, ChunkListsWriteTheirKeysInOrder)
{
    // The peer is 2^32 - 1, the largest unsigned 32-bit value. The body must show it as 4294967295
    // and not as the -1 it would be in a signed field.
    auto first = chunkEntry (4294967295u, 0, 0x1a);
    first.uploaderId = "up-1";
    // Peer 0 is still written in a session body, which is why the key list below ends with a
    // second peerId.
    const auto second = chunkEntry (0, 960, 0xff);

    const auto session = sessionUploadUrlsBody ({ first, second });
    EXPECT_TRUE (keysInOrder (session, { "chunks", "peerId", "streamId", "streamType", "tickStart", "tickEnd",
                                         "contentHash", "sizeBytes", "uploaderId", "peerId" }));
    EXPECT_TRUE (session.contains ("\"peerId\": 4294967295"));
    EXPECT_TRUE (session.contains ("\"contentHash\": \"000000000000001a\""));
    EXPECT_TRUE (session.contains ("\"sizeBytes\": 1234.0")) << "sizes travel as floating-point numbers";
    // The first and the last place found are the same, so the word occurs once although the list
    // holds two chunks.
    EXPECT_EQ (session.indexOf ("uploaderId"), session.lastIndexOf ("uploaderId")) << "only when set";
    EXPECT_TRUE (session.contains ("\r\n")) << "the JSON writer's multi-line layout";

    // Here the epoch stands before the chunks and the peer is left out of each of them.
    const auto list = chunkListBody ("ep-1", { second });
    EXPECT_TRUE (keysInOrder (
        list, { "epochId", "chunks", "streamId", "streamType", "tickStart", "tickEnd", "contentHash", "sizeBytes" }));
    EXPECT_FALSE (list.contains ("peerId"));

    EXPECT_TRUE (keysInOrder (contentHashesBody ({ 0xff, 0x1a }), { "contentHashes" }));
    // The comma after 00000000000000ff shows that it is not the last element, so the hashes keep
    // the order given and are not sorted to put 0x1a first.
    EXPECT_TRUE (contentHashesBody ({ 0xff, 0x1a }).contains ("\"00000000000000ff\",\r\n"));
}

TEST (CloudRequestBodies, PlacementUploadAddsIdsAndGrantsWithoutAssertedBy)
{
    auto granted = chunkEntry (0, 0, 1);
    granted.placementId = hex64 ('a');
    granted.grantId = hex64 ('b');
    // Set on purpose, so that the missing assertedBy in the body shows that the builder leaves it
    // out and not that there was nothing to write.
    granted.assertedBy = "1001";
    auto plain = chunkEntry (0, 960, 2);
    plain.placementId = hex64 ('c');

    const auto body = placementUploadUrlsBody ("ep-1", { granted, plain });
    // The second streamId and placementId belong to the plain chunk, which shows that the
    // authority sits inside the first one. The two version keys follow the list of chunks.
    EXPECT_TRUE (
        keysInOrder (body, { "epochId", "chunks", "streamId", "streamType", "tickStart", "tickEnd", "contentHash",
                             "sizeBytes", "placementId", "uploadAuthority", "kind", "grantId", "originalContributor",
                             "streamId", "placementId", "placementVersion", "uploadPermissionVersion" }));
    EXPECT_FALSE (body.contains ("assertedBy"));
    EXPECT_TRUE (body.contains ("\"originalContributor\": null"));
    EXPECT_EQ (body.indexOf ("uploadAuthority"), body.lastIndexOf ("uploadAuthority")) << "only on the granted one";

    // With no granted chunk in the list, the permission version disappears from the body along
    // with the authority.
    const auto withoutGrants = placementUploadUrlsBody ("ep-1", { plain });
    EXPECT_TRUE (keysInOrder (withoutGrants, { "epochId", "chunks", "placementId", "placementVersion" }));
    EXPECT_FALSE (withoutGrants.contains ("uploadPermissionVersion"));
    EXPECT_FALSE (withoutGrants.contains ("uploadAuthority"));
}

// The limit is 2^53 - 1, the largest integer up to which a double holds each whole number exactly.
// 9007199254740991 is written as a number, while 9007199254740992 stays text so that a receiver
// using doubles cannot round it to another account. A leading zero is lost on the way, so 042
// becomes 42, and an id that is not all digits stays text.
TEST (CloudRequestBodies, PlacementIdsWriteTheAccountAsAnIntegerOnlyWhenItIsSafe)
{
    const struct
    {
        const char* account;
        const char* written; // empty: left out
    } cases[] = {
        { "42", "\"accountId\": 42" },
        { "042", "\"accountId\": 42" },
        { "9007199254740991", "\"accountId\": 9007199254740991" },
        { "9007199254740992", "\"accountId\": \"9007199254740992\"" },
        { "12345678901234567", "\"accountId\": \"12345678901234567\"" },
        { "acct-7", "\"accountId\": \"acct-7\"" },
        { "", "" },
    };
    for (const auto& c : cases)
    {
        const auto body = placementIdsBody ({ hex64 ('a'), hex64 ('b') }, c.account);
        EXPECT_TRUE (keysInOrder (body, { "placementVersion", "placementIds" })) << c.account;
        // An empty account must leave the key out altogether, not write it with an empty value.
        if (juce::String (c.written).isEmpty())
        {
            EXPECT_FALSE (body.contains ("accountId")) << c.account;
        }
        else
        {
            EXPECT_TRUE (body.contains (c.written)) << c.account << "\n" << body;
        }
    }
}

TEST (CloudRequestBodies, AttemptIdentityOnlyForALiveConsistentAttempt)
{
    using Progress = CloudUploadAttemptProtocol::Progress;
    // The progress holds the attempt id, the generation, the expiry and the stage, in that order.
    // Stage 0 goes only with expiry 0, and the sealed stage needs an expiry above 0, so { 5, 0 }
    // and { 0, 2 } are both refused. Stage 4 is refused even with a valid expiry.
    const struct
    {
        const char* name;
        Progress progress;
        bool written;
    } cases[] = {
        { "reserved", { hex64 ('a'), hex64 ('b'), 5, 1 }, true },
        { "not begun", { hex64 ('a'), hex64 ('b'), 0, 0 }, true },
        { "not begun with an expiry", { hex64 ('a'), hex64 ('b'), 5, 0 }, false },
        { "sealed without expiry", { hex64 ('a'), hex64 ('b'), 0, 2 }, false },
        { "invalidated", { hex64 ('a'), hex64 ('b'), 5, 4 }, false },
        { "expiry past 2^53 - 1", { hex64 ('a'), hex64 ('b'), 9007199254740992, 3 }, false },
        { "upper-case attempt", { hex64 ('A'), hex64 ('b'), 5, 1 }, false },
    };
    for (const auto& c : cases)
    {
        // The builder reports a refusal by an empty body, so a caller has to test for that before
        // sending.
        const auto body = attemptIdentityBody (c.progress);
        EXPECT_EQ (body.isNotEmpty(), c.written) << c.name;
        if (c.written)
        {
            EXPECT_TRUE (keysInOrder (body, { "placementVersion", "uploadAttemptVersion", "attemptId", "generation" }))
                << c.name;
        }
    }
}

//==============================================================================================================
// The chunk index.

struct IndexCase
{
    const char* name;
    std::string rows; // the elements of "chunks"
    // Chooses between dropping a bad row and refusing the whole reply because of it.
    bool skipBadRows;
    bool ok;
    size_t rowCount;
    // How much the caller's counter must grow, not its final value. A strict refusal adds nothing.
    std::int64_t badRows;
};

// These three fields are enough for a row to be accepted. A table entry that adds one field to
// them can thus fail only because of that field.
const std::string goodRow = R"({"tickStart":0,"tickEnd":960,"contentHash":"1a"})";

std::string rowWith (const std::string& fields)
{
    return R"({"tickStart":0,"tickEnd":960,"contentHash":"1a",)" + fields + "}";
}

TEST (CloudChunkIndex, RowsAreReadOrRefusedAsAWhole)
{
    // Puts the row's own account 1001 beside the authority, because assertedBy has to name the
    // same account. The case with 1002 differs in nothing else.
    const auto authority = [] (const std::string& inner)
    { return rowWith (R"("accountId":"1001","uploadAuthority":)" + inner); };
    const auto grant = "\"" + hex64 ('b').toStdString() + "\"";

    // The same three rows are read twice. When bad rows are skipped, the one with stream 70000 is
    // counted and two rows remain; in strict mode it refuses all three. An authority of null
    // counts as none, but one that is present must be complete, down to an originalContributor
    // that is written as null. For sizes the border is 2^63, about 9.22e18, so 9.2e18 fits and
    // 1e19 does not.
    const IndexCase cases[] = {
        { "empty", "", false, true, 0, 0 },
        { "middle row with stream 70000, skipped", goodRow + "," + rowWith (R"("streamId":70000)") + "," + goodRow,
          true, true, 2, 1 },
        { "middle row with stream 70000, strict", goodRow + "," + rowWith (R"("streamId":70000)") + "," + goodRow,
          false, false, 0, 0 },
        { "stream type 3", rowWith (R"("streamType":3)"), false, false, 0, 0 },
        { "no content hash", R"({"tickStart":0,"tickEnd":960})", false, false, 0, 0 },
        { "empty content hash", R"({"tickStart":0,"tickEnd":960,"contentHash":""})", false, false, 0, 0 },
        { "not an object", "7", false, false, 0, 0 },
        { "authority null", authority ("null"), false, true, 1, 0 },
        { "authority without originalContributor",
          authority (R"({"kind":"permission-grant-v1","grantId":)" + grant + R"(,"assertedBy":"1001"})"), false, false,
          0, 0 },
        { "authority with a text originalContributor",
          authority (R"({"kind":"permission-grant-v1","grantId":)" + grant +
                     R"(,"originalContributor":"x","assertedBy":"1001"})"),
          false, false, 0, 0 },
        { "authority asserted by another account",
          authority (R"({"kind":"permission-grant-v1","grantId":)" + grant +
                     R"(,"originalContributor":null,"assertedBy":"1002"})"),
          false, false, 0, 0 },
        { "authority of another kind",
          authority (R"({"kind":"x","grantId":)" + grant + R"(,"originalContributor":null,"assertedBy":"1001"})"),
          false, false, 0, 0 },
        // Numbers that do not fit their fields are bad rows, never wrapped.
        { "tickStart 2^31", R"({"tickStart":2147483648,"tickEnd":2147483649,"contentHash":"1a"})", false, false, 0, 0 },
        { "tickEnd below -2^31", R"({"tickStart":0,"tickEnd":-2147483649,"contentHash":"1a"})", false, false, 0, 0 },
        { "peerId 2^32", rowWith (R"("peerId":4294967296)"), false, false, 0, 0 },
        { "negative peerId", rowWith (R"("peerId":-1)"), false, false, 0, 0 },
        { "infinite size", rowWith (R"("sizeBytes":1e999)"), false, false, 0, 0 },
        { "size past 2^63", rowWith (R"("sizeBytes":1e19)"), false, false, 0, 0 },
        { "size as a text", rowWith (R"("sizeBytes":"12")"), false, false, 0, 0 },
        { "expiry as an array", rowWith (R"("expiresMs":[1])"), false, false, 0, 0 },
        { "largest fitting numbers",
          R"({"peerId":4294967295,"tickStart":-2147483648,"tickEnd":2147483647,"contentHash":"1a","sizeBytes":9.2e18})",
          false, true, 1, 0 },
    };

    for (const auto& c : cases)
    {
        // Three rows and a count of 5 are there beforehand. An accepted reply replaces the rows,
        // so the empty list gives 0 and not 3, while bad rows are added to the count: one skipped
        // row makes it 6.
        std::vector<CloudChunkEntry> rows (3);
        std::int64_t bad = 5;
        const auto ok = parseCloudChunkIndex ("{\"chunks\":[" + juce::String (c.rows) + "]}", rows, c.skipBadRows, bad);
        EXPECT_EQ (ok, c.ok) << c.name;
        EXPECT_EQ (rows.size(), c.ok ? c.rowCount : 3u) << c.name << ": a refused reply leaves the list";
        EXPECT_EQ (bad, 5 + c.badRows) << c.name;
    }

    std::vector<CloudChunkEntry> rows;
    std::int64_t bad = 0;
    // Skipping bad rows does not excuse a wrong outer shape: chunks must be an array and the root
    // must be an object, or the reply is refused.
    EXPECT_FALSE (parseCloudChunkIndex (R"({"chunks":{"a":1}})", rows, true, bad));
    EXPECT_FALSE (parseCloudChunkIndex (R"([{"chunks":[]}])", rows, true, bad));
}

TEST (CloudChunkIndex, ReadsEveryFieldOfARow)
{
    // Each field has a value other than its default where possible, so a field the reader forgets
    // shows up below. Several are written in unusual forms: the hash with an upper-case prefix and
    // digits, the size with a fraction, the project id as a number and selectionRequired as 1.
    const auto text = R"({"chunks":[{"peerId":2,"streamId":7,"streamType":1,"tickStart":-960,"tickEnd":960,
        "contentHash":"0X00000000000000FF","sizeBytes":4096.9,"uploadedMs":1700000000000,"expiresMs":-5,
        "uploaderId":"up","accountId":"1001","epochId":"ep","placementId":")" +
                      hex64 ('c') + R"(",
        "projectId":77,"legacySessionId":"amber","selected":true,"selectionRequired":1,"selectionRevision":3,
        "uploadAuthority":{"kind":"permission-grant-v1","grantId":")" +
                      hex64 ('b') + R"(",
            "originalContributor":null,"assertedBy":"1001"},
        "derivedDeclaration":{"declarationVersion":1,"kind":"creator-declared-cloud-v1","revision":2,"redacted":true}}]})";

    std::vector<CloudChunkEntry> rows;
    std::int64_t bad = 0;
    ASSERT_TRUE (parseCloudChunkIndex (text, rows, false, bad));
    ASSERT_EQ (rows.size(), 1u);
    const auto& r = rows[0];
    EXPECT_EQ (r.key.peer, 2u);
    EXPECT_EQ (r.key.streamId, 7);
    EXPECT_EQ (r.key.streamType, 1);
    EXPECT_EQ (r.key.tickStart, -960);
    EXPECT_EQ (r.key.tickEnd, 960);
    // The 0X prefix is accepted and the digits are read whatever their case: FF is 255.
    EXPECT_EQ (r.contentHash, 255u);
    // The fraction is cut off and not rounded up, so 4096.9 becomes 4096.
    EXPECT_EQ (r.sizeBytes, 4096);
    EXPECT_EQ (r.uploadedMs, 1700000000000);
    // A negative expiry is kept as it is; the reader does not turn it into 0 or refuse the row.
    EXPECT_EQ (r.expiresMs, -5);
    EXPECT_EQ (r.uploaderId, "up");
    EXPECT_EQ (r.accountId, "1001");
    EXPECT_EQ (r.epochId, "ep");
    EXPECT_EQ (r.placementId, hex64 ('c'));
    EXPECT_EQ (r.projectId, "77") << "a numeric project id gets its decimal text";
    EXPECT_EQ (r.legacySessionId, "amber");
    EXPECT_TRUE (r.selected);
    // The number 1 counts as true here, beside the real true used for selected.
    EXPECT_TRUE (r.selectionRequired);
    EXPECT_EQ (r.selectionRevision, 3);
    EXPECT_EQ (r.grantId, hex64 ('b'));
    EXPECT_EQ (r.assertedBy, "1001");
    EXPECT_EQ (r.declarationState, CloudChunkEntry::declared);
    EXPECT_EQ (r.declarationRevision, 2);
    EXPECT_TRUE (r.declarationRedacted);
}

TEST (CloudChunkIndex, ProjectIdsAndDeclarationsThatDoNotSpoilTheRow)
{
    // State 0 means that no declaration was sent, 1 that it was accepted and 2 that one was
    // present but not usable. An extra key, version 2, revision 0, a text for redacted and a plain
    // null all lead to 2. The last case shows that 1.0 and 4.0 pass as whole numbers.
    const struct
    {
        const char* fields;
        const char* projectId;
        std::int32_t declarationState;
    } cases[] = {
        { R"("projectId":null)", "", 0 },
        { R"("projectId":"")", "", 0 },
        { R"("derivedDeclaration":{"declarationVersion":1,"kind":"creator-declared-cloud-v1","revision":1,"redacted":false,"x":1})",
          "", 2 },
        { R"("derivedDeclaration":{"declarationVersion":2,"kind":"creator-declared-cloud-v1","revision":1,"redacted":false})",
          "", 2 },
        { R"("derivedDeclaration":{"declarationVersion":1,"kind":"creator-declared-cloud-v1","revision":0,"redacted":false})",
          "", 2 },
        { R"("derivedDeclaration":{"declarationVersion":1,"kind":"creator-declared-cloud-v1","revision":1,"redacted":"true"})",
          "", 2 },
        { R"("derivedDeclaration":null)", "", 2 },
        { R"("derivedDeclaration":{"declarationVersion":1.0,"kind":"creator-declared-cloud-v1","revision":4.0,"redacted":false})",
          "", 1 },
    };
    for (const auto& c : cases)
    {
        std::vector<CloudChunkEntry> rows;
        std::int64_t bad = 0;
        // Strict reading is used, so a bad declaration would refuse the reply if it counted as a
        // bad row. It only changes the state.
        ASSERT_TRUE (
            parseCloudChunkIndex ("{\"chunks\":[" + juce::String (rowWith (c.fields)) + "]}", rows, false, bad))
            << c.fields;
        ASSERT_EQ (rows.size(), 1u);
        EXPECT_EQ (rows[0].projectId, c.projectId) << c.fields;
        EXPECT_EQ (rows[0].declarationState, c.declarationState) << c.fields;
        // An unusable declaration leaves nothing behind: the case with the extra key sends
        // revision 1, yet the row keeps 0. Code that reads the revision therefore has to look at
        // the state first.
        if (c.declarationState != 1)
        {
            EXPECT_EQ (rows[0].declarationRevision, 0) << c.fields;
            EXPECT_FALSE (rows[0].declarationRedacted) << c.fields;
        }
    }
}

//==============================================================================================================
// URL replies.

TEST (CloudUrlReplies, DownloadUrls)
{
    // An element needs its content hash in any case, and a getUrl unless it says found is false.
    // An expiry that is no number refuses the whole reply, even for an element that was not found.
    const struct
    {
        const char* text;
        bool ok;
    } cases[] = {
        { R"({"urls":[{"contentHash":"1a","found":false}]})", true },
        { R"({"urls":[{"contentHash":"1a","found":true}]})", false },
        { R"({"urls":[{"contentHash":"1a","getUrl":"https://s/x"}]})", true },
        { R"({"urls":[{"found":false}]})", false },
        { R"({"urls":{}})", false },
        { R"({"urls":[{"contentHash":"1a","found":false,"expiresMs":"soon"}]})", false },
    };
    for (const auto& c : cases)
    {
        // Two elements are there beforehand, so the size tells the outcomes apart: 1 after an
        // accepted reply, still 2 after a refused one.
        std::vector<DownloadUrl> urls (2);
        EXPECT_EQ (parseDownloadUrls (c.text, urls), c.ok) << c.text;
        EXPECT_EQ (urls.size(), c.ok ? 1u : 2u) << c.text;
    }

    std::vector<DownloadUrl> urls;
    ASSERT_TRUE (parseDownloadUrls (R"({"urls":[{"contentHash":"1a","getUrl":"https://s/x","expiresMs":9}]})", urls));
    EXPECT_EQ (urls[0].contentHash, 0x1au);
    // The element has no found field, so the download URL alone makes it count as found.
    EXPECT_TRUE (urls[0].found);
    EXPECT_EQ (urls[0].getUrl, "https://s/x");
    EXPECT_EQ (urls[0].expiresMs, 9);
}

// The extra fields go in before the closing brace and have to start with a comma. The default hash
// has upper-case digits, which the reader accepts, unlike upper-case letters in a placement id.
std::string placementElement (const std::string& extra, const char* hash = "00000000000000AB")
{
    return "{\"placementId\":\"" + hex64 ('a').toStdString() + "\",\"contentHash\":\"" + hash +
           "\",\"accountId\":\"1001\"" + extra + "}";
}

// Wraps the elements in a reply. Fields for the root follow the array and also need their own
// leading comma.
std::string urlsOf (const std::string& elements, const std::string& rootExtra = "")
{
    return "{\"urls\":[" + elements + "]" + rootExtra + "}";
}

TEST (CloudUrlReplies, PlacementUrls)
{
    // This id is made of b while the element's own placement id is made of a, so the service
    // answers with another placement than the one asked for.
    const auto requested = ",\"requestedPlacementId\":\"" + hex64 ('b').toStdString() + "\"";
    const auto grant = ",\"uploadAuthority\":{\"kind\":\"permission-grant-v1\",\"grantId\":\"" +
                       hex64 ('c').toStdString() + "\",\"originalContributor\":null,\"assertedBy\":\"1001\"}";
    // Exactly the largest number of rows accepted in one reply; the case with 1001 adds one more
    // of the same.
    std::string thousand;
    for (int i = 0; i < 1000; ++i)
        thousand += (i > 0 ? "," : "") + placementElement ("");

    // On an upload, a differing requested id is accepted only when the content is already present,
    // as the two first cases show by changing just that flag. A download does not look at the
    // field, so even junk passes. The hash must have exactly 16 digits here, while the chunk index
    // also takes 1a.
    const struct
    {
        const char* name;
        std::string text;
        bool uploadMode;
        bool ok;
    } cases[] = {
        { "upload, requested and present", urlsOf (placementElement (requested + ",\"alreadyPresent\":true")), true,
          true },
        { "upload, requested and not present", urlsOf (placementElement (requested + ",\"alreadyPresent\":false")),
          true, false },
        { "download ignores a requested id", urlsOf (placementElement (",\"requestedPlacementId\":\"junk\"")), false,
          true },
        { "hash of 15 digits", urlsOf (placementElement ("", "0000000000000AB")), false, false },
        { "hash of 17 digits", urlsOf (placementElement ("", "00000000000000ABC")), false, false },
        { "upper-case placement id",
          "{\"urls\":[{\"placementId\":\"" + hex64 ('A').toStdString() + "\",\"contentHash\":\"0000000000000001\"}]}",
          false, false },
        { "1000 rows", urlsOf (thousand), false, true },
        { "1001 rows", urlsOf (thousand + "," + placementElement ("")), false, false },
        { "a grant", urlsOf (placementElement (grant), ",\"uploadPermissionVersion\":1"), true, true },
        { "a grant without originalContributor",
          urlsOf (placementElement (",\"uploadAuthority\":{\"kind\":\"permission-grant-v1\",\"grantId\":\"" +
                                    hex64 ('c').toStdString() + "\",\"assertedBy\":\"1001\"}")),
          true, false },
        { "an element that is no object", urlsOf ("[]"), false, false },
    };
    for (const auto& c : cases)
    {
        std::vector<PlacementUrl> urls (1);
        EXPECT_EQ (parsePlacementUrls (c.text, c.uploadMode, urls), c.ok) << c.name;
        // The size is compared only after a refusal, because accepted cases hold 1 or 1000 rows.
        if (! c.ok)
        {
            EXPECT_EQ (urls.size(), 1u) << c.name;
        }
    }

    std::vector<PlacementUrl> urls;
    // Combines the grant, the presence flag, the URL and the requested id in one element, so the
    // fields are shown to be read together. The permission version stands in the root and not in
    // the element, and shows up as grantVersionOk on the row.
    ASSERT_TRUE (parsePlacementUrls (
        urlsOf (placementElement (grant + ",\"alreadyPresent\":true,\"putUrl\":\"https://s/p\"" + requested),
                ",\"uploadPermissionVersion\":1"),
        true, urls));
    EXPECT_EQ (urls[0].contentHash, 0xabu);
    EXPECT_TRUE (urls[0].present);
    EXPECT_EQ (urls[0].url, "https://s/p");
    EXPECT_EQ (urls[0].accountId, "1001");
    EXPECT_EQ (urls[0].requestedPlacementId, hex64 ('b'));
    EXPECT_EQ (urls[0].grantId, hex64 ('c'));
    EXPECT_EQ (urls[0].assertedBy, "1001");
    EXPECT_TRUE (urls[0].grantVersionOk);
}

TEST (CloudUrlReplies, CommittedPlacementIds)
{
    juce::String ids;
    // Joins 1000 quoted ids with commas, the most one reply may hold. They are all the same id, so
    // repeated ids must be counted and kept, not merged.
    for (int i = 0; i < 1000; ++i)
        ids << (i > 0 ? "," : "") << "\"" << hex64 ('a') << "\"";

    juce::StringArray out;
    EXPECT_TRUE (parseCommittedPlacementIds ("{\"committedPlacementIds\":[" + ids + "]}", out));
    EXPECT_EQ (out.size(), 1000);
    // The 1001st id takes the reply over the limit and refuses it.
    EXPECT_FALSE (
        parseCommittedPlacementIds ("{\"committedPlacementIds\":[" + ids + ",\"" + hex64 ('a') + "\"]}", out));

    EXPECT_FALSE (parseCommittedPlacementIds (
        "{\"committedPlacementIds\":[\"" + hex64 ('a') + "\",7,\"" + hex64 ('b') + "\"]}", out));
    // The thousand ids from the first call are gone and only the one before the 7 is left; the
    // valid id behind it is not read. Unlike the other readers, this one changes its output on a
    // refusal, so its return value has to be checked before the list is used.
    EXPECT_EQ (out, juce::StringArray (hex64 ('a'))) << "filled up to the first bad id";
}

//==============================================================================================================
// Strict replies of the upload attempts.

CloudConfig attemptConfig()
{
    // The account, the project and the epoch are the ones written into the replies below. The
    // account is text here and the number 1001 in a reply, so the readers have to compare across
    // the two forms.
    CloudConfig config;
    config.apiBase = "https://cloud.example";
    config.accountIdentity = "ann@example";
    config.accountId = "1001";
    config.projectId = "prj-abc";
    config.epochId = "ep-1";
    return config;
}

TEST (CloudStrictReplies, UploadContext)
{
    const auto generation = hex64 ('9').toStdString();
    // Has exactly the four keys that the reader expects. Each refused case is this text with one
    // thing changed.
    const auto valid =
        R"({"generation":")" + generation + R"(","accountId":1001,"projectId":"prj-abc","uploadAttemptVersion":1})";
    // Trailing spaces change nothing but the length, so the two padded cases isolate the limit of
    // 16384 bytes. A parsed object holds one value for each name, so a key written twice can only
    // be noticed in the raw text. Version 1.0 is refused although it equals 1, because the number
    // must be written as an integer.
    const struct
    {
        const char* name;
        std::string text;
        bool ok;
    } cases[] = {
        { "valid", valid, true },
        { "padded to 16384 bytes", valid + std::string (16384 - valid.size(), ' '), true },
        { "16385 bytes", valid + std::string (16385 - valid.size(), ' '), false },
        { "a fifth key",
          R"({"generation":")" + generation +
              R"(","accountId":1001,"projectId":"prj-abc","uploadAttemptVersion":1,"x":1})",
          false },
        { "a key written twice",
          R"({"generation":")" + generation + R"(","generation":")" + generation +
              R"(","accountId":1001,"projectId":"prj-abc","uploadAttemptVersion":1})",
          false },
        { "version 1.0",
          R"({"generation":")" + generation + R"(","accountId":1001,"projectId":"prj-abc","uploadAttemptVersion":1.0})",
          false },
        { "upper-case generation",
          R"({"generation":")" + hex64 ('F').toStdString() +
              R"(","accountId":1001,"projectId":"prj-abc","uploadAttemptVersion":1})",
          false },
        { "nested five deep",
          R"({"generation":")" + generation +
              R"(","accountId":1001,"projectId":"prj-abc","uploadAttemptVersion":1,"x":[[[[1]]]]})",
          false },
        { "a missing key", R"({"generation":")" + generation + R"(","accountId":1001,"uploadAttemptVersion":1})",
          false },
    };
    for (const auto& c : cases)
    {
        // A text no reply contains, so any write to the output on a refusal would show.
        juce::String out = "unchanged";
        EXPECT_EQ (parseUploadContextReply (c.text, attemptConfig(), out), c.ok) << c.name;
        EXPECT_EQ (out, c.ok ? juce::String (generation) : juce::String ("unchanged")) << c.name;
    }
}

// A config, an attempt identity and a reply that agree with each other. A test changes one side
// and sees whether the reader notices.
struct AttemptFixture
{
    CloudConfig config = attemptConfig();
    CloudUploadAttemptProtocol::Identity identity;

    AttemptFixture()
    {
        identity.key.streamId = 1;
        identity.key.tickEnd = 3840;
        identity.contentHash = 0xabc;
        // The placement id is computed from the epoch, the key and the content hash, so those have
        // to be set before this line. Changing one of them later would leave an id that no longer
        // belongs to the identity.
        identity.placementId = chunkIdentityDigest (config.epochId, identity.key, identity.contentHash);
        identity.wireSha256 = hex64 ('d');
        identity.sizeBytes = 1000;
        identity.expectedRevision = 4;
        // Starts with expiry 0 and no stage, as before the first answer of the service. The test
        // below overwrites both for each case.
        identity.progress = { hex64 ('a'), hex64 ('9'), 0, CloudUploadAttemptProtocol::stageNone };
    }

    // Echoes the ids and the digest from the identity, while epoch, revision 4, size 1000, account
    // and project are written out and have to be kept equal to the constructor and attemptConfig.
    // Extra fields need a leading comma. The default expiry of 5000 is the one the test expects in
    // each accepted receipt.
    juce::String reply (const juce::String& state, const juce::String& extra = {}, juce::int64 expires = 5000) const
    {
        return "{\"attemptId\":\"" + identity.progress.attemptId + "\",\"accountId\":1001,\"placementId\":\"" +
               identity.placementId + "\",\"generation\":\"" + identity.progress.generation + "\",\"wireSha256\":\"" +
               identity.wireSha256 + "\",\"epochId\":\"ep-1\",\"expectedRevision\":4,\"sizeBytes\":1000,\"state\":\"" +
               state + "\",\"expiresMs\":" + juce::String (expires) +
               ",\"projectId\":\"prj-abc\",\"uploadAttemptVersion\":1" + extra + "}";
    }
};

TEST (CloudStrictReplies, AttemptReceipts)
{
    // Stands in for the caller's rule on where an upload may go: only URLs under this storage
    // address pass.
    const auto onStorage = [] (const juce::String& url) { return url.startsWith ("https://storage.example/"); };
    const auto put = juce::String (",\"putUrl\":\"https://storage.example/p?sig=1\"");

    // The stage may stay or move forward but not back: from sealed (2), a sealed or committed (3)
    // reply passes and a reserved (1) one does not. Once an expiry is held, the reply must repeat
    // it, so 6000 against 5000 is refused, while a held 0 accepts the first one sent. A put URL is
    // accepted only while reserved and only when the check approves it.
    const struct
    {
        const char* name;
        std::int32_t identityStage;
        juce::int64 identityExpires;
        // A plain function pointer, which works because the lambdas in the table capture nothing.
        // Each gets the fixture and the put URL fragment as arguments and ignores what it does not
        // need.
        juce::String (*reply) (const AttemptFixture&, const juce::String&);
        bool withCheck;
        bool ok;
        std::int32_t stage;
    } cases[] = {
        { "reserved with its put URL", 0, 0,
          [] (const AttemptFixture& f, const juce::String& p) { return f.reply ("reserved", p); }, true, true, 1 },
        { "reserved without a put URL", 0, 0,
          [] (const AttemptFixture& f, const juce::String&) { return f.reply ("reserved"); }, true, true, 1 },
        { "a put URL without a check", 0, 0,
          [] (const AttemptFixture& f, const juce::String& p) { return f.reply ("reserved", p); }, false, false, 0 },
        { "a put URL the check refuses", 0, 0,
          [] (const AttemptFixture& f, const juce::String&)
          { return f.reply ("reserved", ",\"putUrl\":\"https://elsewhere/p\""); },
          true, false, 0 },
        { "a put URL while sealed", 0, 0,
          [] (const AttemptFixture& f, const juce::String& p) { return f.reply ("sealed", p); }, true, false, 0 },
        { "sealed moving back to reserved", 2, 5000,
          [] (const AttemptFixture& f, const juce::String&) { return f.reply ("reserved"); }, true, false, 0 },
        { "sealed staying sealed", 2, 5000,
          [] (const AttemptFixture& f, const juce::String&) { return f.reply ("sealed"); }, true, true, 2 },
        { "committed after sealed", 2, 5000,
          [] (const AttemptFixture& f, const juce::String&) { return f.reply ("committed"); }, true, true, 3 },
        { "another expiry than journalled", 2, 5000,
          [] (const AttemptFixture& f, const juce::String&) { return f.reply ("sealed", {}, 6000); }, true, false, 0 },
        { "an unknown state", 0, 0, [] (const AttemptFixture& f, const juce::String&) { return f.reply ("open"); },
          true, false, 0 },
        { "an extra key", 0, 0,
          [] (const AttemptFixture& f, const juce::String&) { return f.reply ("reserved", ",\"x\":1"); }, true, false,
          0 },
        { "a key written twice", 0, 0,
          [] (const AttemptFixture& f, const juce::String&) { return f.reply ("reserved", ",\"state\":\"reserved\""); },
          true, false, 0 },
        { "an invalidated attempt", 4, 5000,
          [] (const AttemptFixture& f, const juce::String&) { return f.reply ("committed"); }, true, false, 0 },
        { "revision as a float", 0, 0,
          [] (const AttemptFixture& f, const juce::String&)
          { return f.reply ("reserved").replace ("\"expectedRevision\":4", "\"expectedRevision\":4.0"); },
          true, false, 0 },
    };
    for (const auto& c : cases)
    {
        // Built anew for each case, so the stage and expiry of one case do not reach the next.
        AttemptFixture fixture;
        fixture.identity.progress.stage = c.identityStage;
        fixture.identity.progress.expiresMs = c.identityExpires;
        AttemptReceipt receipt;
        receipt.putUrl = "unchanged";
        // Without a check an empty function is passed. The reader then has no means to approve a
        // put URL and must refuse a reply that carries one.
        const auto ok =
            parseAttemptReply (c.reply (fixture, put), fixture.config, fixture.identity,
                               c.withCheck ? std::function<bool (const juce::String&)> (onStorage) : nullptr, receipt);
        EXPECT_EQ (ok, c.ok) << c.name;
        if (ok)
        {
            EXPECT_EQ (receipt.stage, c.stage) << c.name;
            EXPECT_EQ (receipt.expiresMs, 5000) << c.name;
            EXPECT_EQ (receipt.attemptId, fixture.identity.progress.attemptId) << c.name;
        }
        else
            EXPECT_EQ (receipt.putUrl, "unchanged") << c.name;
    }
}

//==============================================================================================================
// Error bodies and JSON values.

TEST (CloudErrorBody, ReadsTheCodeAndLeavesTheOutputsOnARefusal)
{
    // An error object with a code property is accepted even when the code is unusable; the code is
    // then empty. A missing code, an error that is plain text or a body that is no JSON is a
    // refusal, and both outputs keep their values. The numeric code 409 is turned into text.
    const struct
    {
        const char* body;
        bool ok;
        const char* code;
        const char* message;
    } cases[] = {
        { R"({"error":{"code":"project_forbidden"}})", true, "project_forbidden", "" },
        { R"({"error":{"code":"x","message":"Not yours."}})", true, "x", "Not yours." },
        { R"({"error":{"code":409}})", true, "409", "" },
        // A code that is no code (a line break, a forged log entry, a sentence) reads as none: callers then
        // name the HTTP status.
        { R"({"error":{"code":"x)\r\n5 Mar 2026 9:04:07  +0ms  CLOUD: forged"}})", true, "", "" },
        { R"({"error":{"code":"quota exceeded"}})", true, "", "" },
        { R"({"error":{"code":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}})", true, "", "" },
        { R"({"error":"project_forbidden"})", false, "kept", "kept" },
        { R"({"code":"x"})", false, "kept", "kept" },
        { R"({"error":{"message":"no code"}})", false, "kept", "kept" },
        { "not json", false, "kept", "kept" },
    };
    for (const auto& c : cases)
    {
        juce::String code = "kept", message = "kept";
        EXPECT_EQ (parseCloudErrorBody (c.body, code, message), c.ok) << c.body;
        EXPECT_EQ (code, c.code) << c.body;
        EXPECT_EQ (message, c.message) << c.body;
    }
}

TEST (CloudJsonValues, IntegersNumbersAndPropertyCounts)
{
    // The value big is 2^53 + 1, which a double cannot hold. It would come back as
    // 9007199254740992 if it passed through one, so the exact comparison below shows that it stays
    // a 64-bit integer.
    const auto parsed = juce::JSON::parse (R"({"i":7,"big":9007199254740993,"f":7.0,"neg":-2.9,"t":"7","inf":1e999})");
    EXPECT_TRUE (isJsonInteger (parsed["i"]));
    EXPECT_TRUE (isJsonInteger (parsed["big"]));
    // Written with a decimal point, 7.0 is stored as a floating-point number and is no integer
    // here, although its value is whole.
    EXPECT_FALSE (isJsonInteger (parsed["f"]));
    EXPECT_FALSE (isJsonInteger (parsed["t"]));

    // The fraction is cut towards zero, so -2.9 gives -2 and not -3.
    EXPECT_EQ (readJsonInt64Property (parsed, "neg"), -2);
    EXPECT_EQ (readJsonInt64Property (parsed, "big"), 9007199254740993);
    // A text, a missing property and an infinite number all read as -1, so a caller cannot tell
    // these three apart by the result.
    EXPECT_EQ (readJsonInt64Property (parsed, "t"), -1);
    EXPECT_EQ (readJsonInt64Property (parsed, "missing"), -1);
    EXPECT_EQ (readJsonInt64Property (parsed, "inf"), -1);

    std::int64_t out = 0;
    // This reader goes by the value and not by how it is stored, so 7.0 passes as 7. Refused are
    // numbers above 2^53 - 1, zero, negative ones and those with a fraction such as 2.5.
    EXPECT_TRUE (readPositiveSafeInteger (parsed["f"], out));
    EXPECT_EQ (out, 7);
    EXPECT_FALSE (readPositiveSafeInteger (parsed["big"], out));
    EXPECT_FALSE (readPositiveSafeInteger (parsed["neg"], out));
    EXPECT_FALSE (readPositiveSafeInteger (juce::var (0), out));
    EXPECT_FALSE (readPositiveSafeInteger (juce::var (2.5), out));

    // The four are a, x, b and y: objects inside arrays are searched too, while the bare 2 is no
    // property.
    EXPECT_EQ (countPropertiesDeep (juce::JSON::parse (R"({"a":{"x":1},"b":[{"y":1},2]})")), 4);
    // Works on the raw text and counts only the colons that follow a key of the root: a, b with
    // its escaped quote and colon, and d. The colons inside the text x:y, inside the second key
    // and in the nested objects do not count.
    EXPECT_EQ (countRootPropertyColons (R"({"a":"x:y","b\":":{"c":1},"d":[{"e":2}]})"), 3);
}

} // namespace
} // namespace kestrove::rewrite::engine
