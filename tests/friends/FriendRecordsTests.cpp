// The friends records' readers and writers, the strict reply reader and the nickname rule, as tables.

#include "friends/FriendRecords.h"
#include "friends/FriendsService.h"

#include <gtest/gtest.h>

#include <functional>

namespace kestrove::rewrite::engine::friends
{
namespace
{
juce::var recordsJson (const juce::String& text)
{
    // juce::JSON::parse gives a void var for malformed text, so a typing error in a case would
    // look like a reply that is not an object.
    return juce::JSON::parse (text);
}

TEST (FriendRecords, ParseFriendKeepsUsableFieldsAndRejectsUnusableIds)
{
    // The last three columns are compared only for accepted records.
    struct Case
    {
        const char* text;
        bool accepted;
        const char* displayName;
        const char* avatarSeed;
        const char* disambiguator;
    };
    // Only the id decides whether a record is accepted; an unusable optional field is read as
    // empty. A seed of 6 characters is kept, while 5, 33 or one with a space is dropped, and so is
    // a disambiguator of 17 characters.
    const Case cases[] = {
        { R"({"id":"a"})", true, "", "", "" },
        { R"({"id":""})", false, "", "", "" },
        { R"({"displayName":"x"})", false, "", "", "" },
        { R"("not an object")", false, "", "", "" },
        { R"({"id":"a","avatarSeed":"abcde"})", true, "", "", "" },
        { R"({"id":"a","avatarSeed":"abcdef"})", true, "", "abcdef", "" },
        { R"({"id":"a","avatarSeed":"abc def"})", true, "", "", "" },
        { R"({"id":"a","avatarSeed":"abcdefghijabcdefghijabcdefghijabc"})", true, "", "", "" },
        { R"({"id":"a","disambiguator":"abcdefghijklmnopq"})", true, "", "", "" },
        { R"({"id":"a","disambiguator":"x_1-"})", true, "", "", "x_1-" },
        // Control and bidirectional characters never reach the UI.
        { R"({"id":"a","displayName":"Ann\u0007\u202eBell"})", true, "AnnBell", "", "" },
    };
    for (const auto& c : cases)
    {
        // A new record for each case, so no field can carry over from the one before.
        Friend record;
        EXPECT_EQ (parseFriend (recordsJson (c.text), record), c.accepted) << c.text;
        if (! c.accepted)
            continue;
        EXPECT_EQ (record.displayName, c.displayName) << c.text;
        EXPECT_EQ (record.avatarSeed, c.avatarSeed) << c.text;
        EXPECT_EQ (record.disambiguator, c.disambiguator) << c.text;
    }

    Friend record;
    // An id that is too long, here 129 characters, makes the whole record unusable. Long names are
    // treated differently: the 10000 characters below are cut to 64.
    const auto longId = juce::String::repeatedString ("i", 129);
    EXPECT_FALSE (parseFriend (recordsJson ("{\"id\":\"" + longId + "\"}"), record));
    const auto longName = juce::String::repeatedString ("n", 10000);
    ASSERT_TRUE (parseFriend (recordsJson ("{\"id\":\"a\",\"displayName\":\"" + longName + "\",\"nickname\":\"" +
                                           longName + "\",\"sinceMs\":1700000000000}"),
                              record));
    EXPECT_EQ (record.displayName.length(), 64);
    EXPECT_EQ (record.nickname.length(), 64);
    // This value does not fit in 32 bits, so it checks that the time is read at full width.
    EXPECT_EQ (record.sinceMs, 1700000000000);
}

TEST (FriendRecords, FriendToJsonWritesOptionalFieldsOnlyWhenSet)
{
    Friend record;
    record.id = "7";
    record.displayName = "Bea";
    record.sinceMs = 5;
    // The exact text fixes the key order and shows that the empty nickname, avatar seed and
    // disambiguator leave no key behind.
    EXPECT_EQ (juce::JSON::toString (friendToJson (record), true),
               R"({"id": "7", "displayName": "Bea", "sinceMs": 5})");
    record.nickname = "B";
    Friend back;
    // Reads the written record back, so the writer and the reader have to agree on the nickname's
    // key.
    ASSERT_TRUE (parseFriend (friendToJson (record), back));
    EXPECT_EQ (back.nickname, "B");
}

TEST (FriendRecords, RosterRevisionsSafeIntegersAndStrictObjects)
{
    // Revisions are trimmed and may hold letters, digits, '.', '-' and ':'. An underscore or a
    // length of 65 makes the result empty, and an integer such as 42 is accepted as its text.
    EXPECT_EQ (readRosterRev (recordsJson (R"({"r":"  r-1.2:3  "})")["r"]), "r-1.2:3");
    EXPECT_EQ (readRosterRev (recordsJson (R"({"r":"r_1"})")["r"]), "");
    EXPECT_EQ (readRosterRev (recordsJson (R"({"r":42})")["r"]), "42");
    EXPECT_EQ (readRosterRev (juce::String::repeatedString ("a", 65)), "");
    EXPECT_EQ (readRosterRev ({}), "");

    EXPECT_TRUE (isJsonSafeInteger (recordsJson (R"({"n":0})")["n"]));
    // 9007199254740991 is 2^53 - 1, the largest integer up to which a double holds each whole
    // number exactly; one more is refused.
    EXPECT_TRUE (isJsonSafeInteger (recordsJson (R"({"n":9007199254740991})")["n"]));
    EXPECT_FALSE (isJsonSafeInteger (recordsJson (R"({"n":9007199254740992})")["n"]));
    EXPECT_FALSE (isJsonSafeInteger (recordsJson (R"({"n":-1})")["n"]));
    // Whole in value but parsed as a double, so it is refused: the type counts as well as the
    // number.
    EXPECT_FALSE (isJsonSafeInteger (recordsJson (R"({"n":1.0})")["n"]));

    // Stricter than a plain parse: a repeated key is refused, one nested object is allowed but a
    // second level is not, and the top level must be an object. The colon in "x:y" is part of a
    // string and must not be taken for another key. The last text is 4108 characters long and is
    // refused for its length.
    const struct
    {
        juce::String text;
        bool ok;
    } strict[] = {
        { R"({"a":1,"a":2})", false },
        { R"({"a":"x:y"})", true },
        { R"({"a":{"b":1}})", true },
        { R"({"a":{"b":{"c":1}}})", false },
        { R"([1])", false },
        { R"({"a":)", false },
        { "{\"a\":\"" + juce::String::repeatedString ("x", 4100) + "\"}", false },
    };
    for (const auto& c : strict)
    {
        juce::var out;
        // The failure message shows only the first 60 characters, as one of the texts is over 4000
        // long.
        EXPECT_EQ (parseStrictJsonObject (c.text, out), c.ok) << c.text.substring (0, 60);
    }
}

TEST (FriendRecords, DisplayNameFallsBackInOrder)
{
    // With all four sources empty, the placeholder text is used and flagged, so a caller can tell
    // it from a real name.
    const auto none = resolveDisplayName ({}, {}, {}, {});
    EXPECT_EQ (none.text, unnamedFriend);
    EXPECT_TRUE (none.usedPlaceholder);
    const auto last = resolveDisplayName ({}, {}, {}, "Hello name");
    EXPECT_EQ (last.text, "Hello name");
    EXPECT_FALSE (last.usedPlaceholder);
    EXPECT_TRUE (last.secondEmpty);
    // The first source wins alone: the "d1" passed with it is not added to the text.
    EXPECT_EQ (resolveDisplayName ("Nick", "Display", "d1", "x").text, "Nick");
}

TEST (FriendRecords, NicknamesAreCleanedAndChecked)
{
    // Runs of spaces shrink to one, and letters outside ASCII are allowed. Unlike names read from
    // a record, a nickname of 33 characters is refused, not cut. Text made up only of control
    // characters and white space cleans to empty, which is accepted.
    const struct
    {
        juce::String in;
        bool ok;
        juce::String sent;
    } cases[] = {
        { "  Ann   Bell  ", true, "Ann Bell" },
        { juce::String::fromUTF8 ("Zo\xc3\xab"), true, juce::String::fromUTF8 ("Zo\xc3\xab") },
        { "a/b", false, {} },
        { juce::String::repeatedString ("a", 33), false, {} },
        { juce::String::repeatedString ("a", 32), true, juce::String::repeatedString ("a", 32) },
        { "", true, "" },
        { "\t\n\x01", true, "" },
        { "O'Neil_2.-x", true, "O'Neil_2.-x" },
    };
    for (const auto& c : cases)
    {
        juce::String cleaned;
        EXPECT_EQ (FriendsService::cleanNickname (c.in, cleaned), c.ok) << c.in;
        // The cleaned text is compared only on success; what a refused name leaves in it is not
        // checked.
        if (c.ok)
        {
            EXPECT_EQ (cleaned, c.sent) << c.in;
        }
    }
}

TEST (FriendRecords, RosterReaderBoundsItsLists)
{
    // The list opens with an entry whose id is empty. It must be skipped without failing the whole
    // reply, so the first friend read is f0.
    juce::String text = "{\"friends\":[{\"id\":\"\"}";
    for (int i = 0; i < 250; ++i)
        text << ",{\"id\":\"f" << i << "\"}";
    text << "],\"blocked\":[{\"id\":\"b\"}],\"rosterRev\":\"r9\"}";
    std::vector<Friend> friends, blocked;
    juce::String rev;
    juce::StringArray self;
    ASSERT_TRUE (FriendsService::parseRoster (text, friends, blocked, rev, &self));
    // 250 usable entries follow the skipped one, and reading keeps the first 200. Too many friends
    // cut the list but do not fail the reply.
    EXPECT_EQ (friends.size(), 200u);
    EXPECT_EQ (friends.front().id, "f0");
    EXPECT_EQ (blocked.size(), 1u);
    EXPECT_EQ (rev, "r9");
    // Three empty strings joined by "|": the reply has nothing about the user, yet the list still
    // gets its three places.
    EXPECT_EQ (self.joinIntoString ("|"), "||");

    // Refused replies: text that breaks off, then a top-level array, then arrays nested 20 deep.
    EXPECT_FALSE (FriendsService::parseRoster ("{\"friends\":[", friends, blocked, rev, nullptr));
    EXPECT_FALSE (FriendsService::parseRoster ("[]", friends, blocked, rev, nullptr));
    EXPECT_FALSE (
        FriendsService::parseRoster (juce::String::repeatedString ("[", 20) + juce::String::repeatedString ("]", 20),
                                     friends, blocked, rev, nullptr));
}

// The roster digest behind the window's friends change key: whatever the friends panel shows of a roster moves it.
TEST (FriendRecords, TheRosterDigestMovesWithEveryShownChangeOfTheRoster)
{
    // The records are filled by position, so a change in the order of Friend's fields would move
    // these values to other fields.
    const std::vector<Friend> friends { { "f1", "Ann", 100, "seed-ann", "", "" },
                                        { "f2", "Bo", 200, "seed-bo", "", "" } };
    const std::vector<Friend> blocked { { "b1", "Cy", 300, "seed-cy", "", "" } };
    const auto base = rosterDigest (friends, blocked, "7");
    // The same input must give the same digest; otherwise the differences checked below would
    // prove nothing.
    EXPECT_EQ (rosterDigest (friends, blocked, "7"), base);

    struct Case
    {
        const char* what;
        std::function<void (std::vector<Friend>&, std::vector<Friend>&, juce::String&)> change;
    };
    // Each case changes one thing, some by the smallest step, such as a time from 200 to 201.
    // Swapping two friends counts as well, so the digest depends on the order and not just on the
    // set of records.
    const Case cases[] = {
        { "a nickname", [] (auto& f, auto&, auto&) { f[1].nickname = "Bobby"; } },
        { "a display name", [] (auto& f, auto&, auto&) { f[0].displayName = "Anne"; } },
        { "a disambiguator", [] (auto& f, auto&, auto&) { f[0].disambiguator = "#2"; } },
        { "an avatar", [] (auto&, auto& b, auto&) { b[0].avatarSeed = "seed-cy2"; } },
        { "a since time", [] (auto& f, auto&, auto&) { f[1].sinceMs = 201; } },
        { "the revision", [] (auto&, auto&, auto& r) { r = "8"; } },
        { "a friend blocked",
          [] (auto& f, auto& b, auto&)
          {
              // Copied before pop_back() destroys the original. The same three records remain, so
              // the digest has to tell which list a record is in.
              b.push_back (f.back());
              f.pop_back();
          } },
        { "the order", [] (auto& f, auto&, auto&) { std::swap (f[0], f[1]); } },
    };
    for (const auto& c : cases)
    {
        // Fresh copies for each case, so each change is measured alone against the base digest.
        auto f = friends;
        auto b = blocked;
        juce::String rev ("7");
        c.change (f, b, rev);
        EXPECT_NE (rosterDigest (f, b, rev), base) << c.what;
    }
}

TEST (FriendRecords, EndpointUrlsDropTrailingSlashes)
{
    FriendsService service;
    // Both slashes at the end must go, or the joined address would hold a double slash. An empty
    // path gives the base address with no slash after it.
    service.configure ("https://x//", [] { return juce::String(); });
    EXPECT_EQ (service.endpointUrl ("inbox"), "https://x/v1/friends/inbox");
    EXPECT_EQ (service.endpointUrl ({}), "https://x/v1/friends");
    // The time needs 64 bits; as an int64 it is written as a plain integer, without a decimal
    // point.
    EXPECT_EQ (FriendsService::jsonBody ({ { "id", "7" }, { "expiresAtMs", (juce::int64) 1700000000000 } }),
               R"({"id": "7", "expiresAtMs": 1700000000000})");
}

TEST (FriendRecords, AnEmptyOriginLeavesTheServiceIdle)
{
    FriendsService service;
    int requests = 0;
    // A bearer is supplied, so the empty origin is what must keep the service idle, not a missing
    // sign-in.
    service.configure ({}, [] { return juce::String ("bearer"); });
    service.setTransportForTesting (
        [&requests] (const juce::String&, const juce::String&, const juce::String&, const juce::String&,
                     const juce::String&)
        {
            ++requests;
            return engine::TransportResult();
        });
    // Polling is switched on and a poll is started by hand, so the zero count below is not just
    // the result of polling being off.
    service.setInboxPollingEnabled (true);
    service.startInboxPoll (juce::Time::currentTimeMillis());
    const auto snapshot = service.snapshot();
    EXPECT_FALSE (snapshot.signedIn);
    EXPECT_TRUE (snapshot.friends.empty());
    EXPECT_EQ (requests, 0);
}
} // namespace
} // namespace kestrove::rewrite::engine::friends
