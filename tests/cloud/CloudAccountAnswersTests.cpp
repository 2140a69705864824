/*
 * Checks how parsed JSON answers of the cloud account service become projects, capabilities,
 * invites, members and invite codes. Most tests run a table: each case's text goes through parse,
 * then through one reader, and the result is compared field by field. A row that breaks a rule is
 * skipped while its neighbours are kept, and an answer of the wrong shape yields empty results.
 * The tables also pin the limits, the defaults for missing fields and which of two competing
 * fields wins.
 */
#include "cloud/CloudAccountAnswers.h"

#include <gtest/gtest.h>

namespace kestrove::rewrite
{
namespace
{
// JUCE returns a void value for text it cannot parse, and the readers would treat that as an empty
// answer. The check makes a typing mistake in a test's JSON fail here instead of passing as a case
// that expects nothing.
juce::var parse (const juce::String& json)
{
    const auto value = juce::JSON::parse (json);
    EXPECT_FALSE (value.isVoid()) << json;
    return value;
}

// Folds the two state flags into the id so that one list comparison covers all three: a project
// that was left reads \"prj-x1 left\", a tombstoned one \"prj-b ended\".
juce::StringArray idsOf (const std::vector<CloudProject>& projects)
{
    juce::StringArray ids;
    for (const auto& p : projects)
        ids.add (p.projectId + (p.left ? " left" : "") + (p.tombstoned ? " ended" : ""));
    return ids;
}

TEST (CloudAccountAnswers, ReadsTheProjectsAnswer)
{
    // With the four characters of the prefix this id has 65 characters, one too many, while maxId
    // has exactly 64 and is the longest accepted.
    const auto longId = "prj-" + juce::String::repeatedString ("a", 61);
    const auto maxId = "prj-" + juce::String::repeatedString ("b", 60);
    // A fragment without outer braces, spliced into the cases below. The line break inside the raw
    // string is plain JSON whitespace.
    const auto allCaps = R"("capabilities":{"placementsV2":true,"placementWrites":true,"permissionGrantsV1":true,
                           "uploadAttemptsV1":true,"uploadAttemptStorageOrigin":"https://store.test"})";
    struct Case
    {
        const char* name;
        juce::String json;
        const char* accountId;
        juce::StringArray projects;
        // The expected values after the dependencies are applied, not the flags as sent: a
        // capability that was sent as true is still false here when one it depends on is missing.
        bool placementsV2, placementWrites, permissionGrants, uploadAttempts;
        const char* storageOrigin;
    };
    // The account id may come as text or as a number, and a project counts as left or ended only
    // when its time is a positive number: leftMs 5 does, while 0, -3 and the text \"5\" do not.
    // Capabilities build on each other, from placements to placement writes to upload attempts,
    // and the storage origin is dropped when upload attempts are off. Without an account id the
    // projects are still read but every capability is off.
    const Case cases[] = {
        { "the Part's example: accountId, id fallback, leftMs 5",
          R"({"accountId":"a1","projects":[{"id":"prj-x1","title":"","role":"owner","leftMs":5}]})",
          "a1",
          { "prj-x1 left" },
          false,
          false,
          false,
          false,
          "" },
        { "selfAccountId over accountId, projectId over id",
          R"({"selfAccountId":"1001","accountId":"9","projects":[{"projectId":"prj-a","id":"prj-b"}]})",
          "1001",
          { "prj-a" },
          false,
          false,
          false,
          false,
          "" },
        { "invalid ids skipped",
          "{\"accountId\":\"7\",\"projects\":[{\"id\":\"prj-\"},{\"id\":\"" + longId +
              "\"},{\"id\":\"prj-a/b\"},"
              "{\"id\":\"x-abc\"},{\"id\":5},{\"id\":\"" +
              maxId + "\"},7,\"prj-z\"]}",
          "7", juce::StringArray (maxId), false, false, false, false, "" },
        { "tombstonedMs 0 and positive, leftMs 0 and negative",
          R"({"accountId":"7","projects":[{"id":"prj-a","tombstonedMs":0,"leftMs":0},
              {"id":"prj-b","tombstonedMs":12},{"id":"prj-c","leftMs":-3},{"id":"prj-d","leftMs":"5"}]})",
          "7",
          { "prj-a", "prj-b ended", "prj-c", "prj-d" },
          false,
          false,
          false,
          false,
          "" },
        { "every capability",
          "{\"accountId\":\"7\"," + juce::String (allCaps) + "}",
          "7",
          {},
          true,
          true,
          true,
          true,
          "https://store.test" },
        { "placement writes need placements",
          R"({"accountId":"7","capabilities":{"placementsV2":false,"placementWrites":true,"permissionGrantsV1":true,
              "uploadAttemptsV1":true}})",
          "7",
          {},
          false,
          false,
          false,
          false,
          "" },
        { "upload attempts need placement writes",
          R"({"accountId":"7","capabilities":{"placementsV2":true,"uploadAttemptsV1":true,
              "uploadAttemptStorageOrigin":"https://s"}})",
          "7",
          {},
          true,
          false,
          false,
          false,
          "" },
        { "\"true\" as text is false",
          R"({"accountId":"7","capabilities":{"placementsV2":"true","placementWrites":true}})",
          "7",
          {},
          false,
          false,
          false,
          false,
          "" },
        { "text only for the storage origin",
          R"({"accountId":"7","capabilities":{"placementsV2":true,"placementWrites":true,"uploadAttemptsV1":true,
              "uploadAttemptStorageOrigin":5}})",
          "7",
          {},
          true,
          true,
          false,
          true,
          "" },
        { "no account: rows read, no capabilities",
          "{\"projects\":[{\"id\":\"prj-a\"}]," + juce::String (allCaps) + "}",
          "",
          { "prj-a" },
          false,
          false,
          false,
          false,
          "" },
        { "numeric account id", R"({"selfAccountId":1001})", "1001", {}, false, false, false, false, "" },
        { "not an object", "[1,2]", "", {}, false, false, false, false, "" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // The reader must cope with a root that is an array as well; it then gives no account, no
        // projects and no capabilities.
        const auto read = readProjectsAnswer (parse (c.json));
        EXPECT_EQ (read.accountId, c.accountId);
        EXPECT_EQ (idsOf (read.projects), c.projects);
        EXPECT_EQ (read.capabilities.placementsV2, c.placementsV2);
        EXPECT_EQ (read.capabilities.placementWrites, c.placementWrites);
        EXPECT_EQ (read.capabilities.permissionGrants, c.permissionGrants);
        EXPECT_EQ (read.capabilities.uploadAttempts, c.uploadAttempts);
        EXPECT_EQ (read.capabilities.uploadAttemptStorageOrigin, c.storageOrigin);
    }

    // The title and the role are checked apart, because idsOf leaves them out of the lists
    // compared above.
    const auto example =
        readProjectsAnswer (parse (R"({"accountId":"a1","projects":[{"id":"prj-x1","title":"Song","role":"owner"}]})"));
    ASSERT_EQ (example.projects.size(), 1u);
    EXPECT_EQ (example.projects[0].title, "Song");
    EXPECT_EQ (example.projects[0].role, "owner");
}

// Index 3 gives inv-3 in project prj-p3, so each row can be told apart. Extra fields must begin
// with a comma, as they are placed straight after the project id.
juce::String inviteJson (int index, const juce::String& extra = {})
{
    return "{\"inviteId\":\"inv-" + juce::String (index) + "\",\"projectId\":\"prj-p" + juce::String (index) + "\"" +
           extra + "}";
}

TEST (CloudAccountAnswers, ReadsInvitesWithTheirLimitsAndDefaults)
{
    // Seventy valid rows are six more than the limit of 64 for each direction.
    juce::StringArray seventy;
    for (int i = 0; i < 70; ++i)
        seventy.add (inviteJson (i));
    const auto many = parse ("{\"incoming\":[" + seventy.joinIntoString (",") + "],\"outgoing\":[" +
                             seventy.joinIntoString (",") + "]}");
    EXPECT_EQ (readInviteRows (many, true).size(), 64u);
    EXPECT_EQ (readInviteRows (many, false).size(), 64u);
    // The last row kept is number 63, so the reader takes the first 64 in their order and drops
    // the tail.
    EXPECT_EQ (readInviteRows (many, true).back().inviteId, "inv-63");

    // Multi-byte characters count as one each.
    const auto note = juce::String::repeatedString (juce::CharPointer_UTF8 ("\xc3\xa9"), 300);
    // Each of these characters takes four bytes in UTF-8, so 150 of them are 600 bytes. A limit
    // counted in bytes would cut far earlier than the 128 characters expected below.
    const auto name = juce::String::repeatedString (juce::CharPointer_UTF8 ("\xf0\x9f\x8e\xb8"), 150);
    // The row carries both the sender's and the receiver's names, so that each direction has to
    // pick its own pair and leave the other empty.
    const auto row = "\"title\":\"" + note + "\",\"message\":\"" + note + note + "\",\"fromHandle\":\"" + name +
                     "\",\"fromDisplayName\":\"" + name + "\",\"toHandle\":\"" + name + "\",\"toDisplayName\":\"" +
                     name + "\",\"state\":\"" + note + "\",\"createdMs\":12.9,\"expiresMs\":99";
    const auto cut = parse ("{\"incoming\":[{\"inviteId\":\"i1\",\"projectId\":\"prj-a\"," + row +
                            "}],\"outgoing\":[{\"inviteId\":\"o1\",\"projectId\":\"prj-a\"," + row + "}]}");

    struct Case
    {
        const char* name;
        juce::String json;
        bool incoming;
        juce::StringArray ids;
    };
    // In the first case only two of the nine elements survive: the id of exactly 64 characters and
    // the one made of letters, a digit and the signs . ~ - and _. One bad row does not end the
    // reading, since both good rows come after bad ones.
    const Case cases[] = {
        { "a slash in the invite id, no prj- prefix, 65 characters, empty, not text",
          "{\"incoming\":[{\"inviteId\":\"a/b\",\"projectId\":\"prj-a\"},{\"inviteId\":\"x\",\"projectId\":\"a\"},"
          "{\"inviteId\":\"" +
              juce::String::repeatedString ("k", 65) +
              "\",\"projectId\":\"prj-a\"},"
              "{\"inviteId\":\"\",\"projectId\":\"prj-a\"},{\"inviteId\":5,\"projectId\":\"prj-a\"},"
              "{\"inviteId\":\"" +
              juce::String::repeatedString ("k", 64) +
              "\",\"projectId\":\"prj-a\"},"
              "{\"inviteId\":\"A.b~c-_9\",\"projectId\":\"prj-a\"},\"x\",null]}",
          true, juce::StringArray (juce::String::repeatedString ("k", 64), "A.b~c-_9") },
        { "the other direction is not read", "{\"incoming\":[" + inviteJson (1) + "]}", false, {} },
        { "a direction that is no array", "{\"incoming\":{\"inviteId\":\"a\"}}", true, {} },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        juce::StringArray ids;
        for (const auto& invite : readInviteRows (parse (c.json), c.incoming))
            ids.add (invite.inviteId);
        EXPECT_EQ (ids, c.ids);
    }

    const auto in = readInviteRows (cut, true);
    const auto out = readInviteRows (cut, false);
    ASSERT_EQ (in.size(), 1u);
    ASSERT_EQ (out.size(), 1u);
    // The title is cut from 300 characters to 200, the message from 600 to 512, each name from 150
    // to 128 and the state from 300 to 32.
    EXPECT_EQ (in[0].title, note.substring (0, 200));
    EXPECT_EQ (in[0].message, (note + note).substring (0, 512));
    EXPECT_EQ (in[0].fromHandle, name.substring (0, 128));
    EXPECT_EQ (in[0].fromDisplayName, name.substring (0, 128));
    EXPECT_EQ (in[0].state, note.substring (0, 32));
    EXPECT_TRUE (in[0].toHandle.isEmpty() && in[0].toDisplayName.isEmpty());
    EXPECT_EQ (out[0].toHandle, name.substring (0, 128));
    EXPECT_TRUE (out[0].fromHandle.isEmpty() && out[0].fromDisplayName.isEmpty());
    // A fractional time loses its fraction, so 12.9 becomes 12.
    EXPECT_EQ (in[0].createdMs, 12);
    EXPECT_EQ (in[0].expiresMs, 99);

    // Without a state an incoming invite is pending and an outgoing one says nothing.
    const auto bare = parse ("{\"incoming\":[" + inviteJson (1) + "],\"outgoing\":[" + inviteJson (2) + "]}");
    EXPECT_EQ (readInviteRows (bare, true)[0].state, "pending");
    EXPECT_EQ (readInviteRows (bare, false)[0].state, "");
    EXPECT_EQ (readInviteRows (bare, true)[0].createdMs, 0);
}

TEST (CloudAccountAnswers, ReadsMembersAndInviteCodes)
{
    // Having a revokedMs property is enough to drop a member, whatever its value: bob goes
    // although his is null, and so does account 3 with 17. The bare 7 is skipped, and the numeric
    // account id 4 is read as text, which leaves accounts 1 and 4.
    const auto members = readMemberRows (parse (
        R"({"members":[{"accountId":"1","handle":"ann","role":"owner"},{"accountId":"2","handle":"bob","revokedMs":null},
            {"accountId":"3","revokedMs":17},7,{"accountId":4,"handle":"cy","role":"member"}]})"));
    ASSERT_EQ (members.size(), 2u);
    EXPECT_EQ (members[0].accountId, "1");
    EXPECT_EQ (members[0].handle, "ann");
    EXPECT_EQ (members[0].role, "owner");
    EXPECT_EQ (members[1].accountId, "4");
    EXPECT_TRUE (readMemberRows (parse (R"({"members":{}})")).empty());

    struct Case
    {
        const char* json;
        const char* code;
        std::int64_t expiresMs;
    };
    // The invite field wins over the token when both are there. An expiry loses its fraction, and
    // one sent as text reads as 0.
    const Case cases[] = {
        { R"({"token":"t1","expiresMs":1700000000123.7})", "t1", 1700000000123 },
        { R"({"invite":"i1","token":"t1"})", "i1", 0 },
        { R"({"expiresMs":"12"})", "", 0 },
        { R"([])", "", 0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.json);
        const auto code = readInviteCode (parse (c.json));
        EXPECT_EQ (code.code, c.code);
        EXPECT_EQ (code.expiresMs, c.expiresMs);
    }
}

TEST (CloudAccountAnswers, TheIdentityKeyCanNeverBeAnAccountId)
{
    EXPECT_EQ (cloud_account::identityAccountKey ("ann@example.test"), "identity:ann@example.test");
    // No identity gives no key at all, not a bare prefix that all accounts without an identity
    // would share.
    EXPECT_EQ (cloud_account::identityAccountKey (""), "");
    // Account ids are decimal digits: the prefix's letters and colon keep the two kinds apart.
    EXPECT_FALSE (cloud_account::identityAccountKey ("1001").containsOnly ("0123456789"));
}

} // namespace
} // namespace kestrove::rewrite
