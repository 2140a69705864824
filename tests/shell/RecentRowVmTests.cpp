// The recent-session row texts: relative time, cached size, initials, avatar colour and the row record.

#include "shell/start/RecentRowVm.h"

#include <gtest/gtest.h>

using namespace kestrove::rewrite;
using namespace kestrove::rewrite::shell::sessions;

namespace
{
// The ages sit on both sides of each unit change, and counts are cut down, not rounded: 3599999 ms
// is 59.99 minutes and reads as 59, while one millisecond more becomes an hour.
TEST (RecentRowVm, RelativeTimeByAge)
{
    const juce::int64 now = 1800000000000; // 2027-01-15
    struct Case
    {
        juce::int64 age;
        const char* text;
    };
    const Case cases[] = {
        { 59999, "just now" },     { 60000, "1 min ago" },      { 3599999, "59 min ago" },
        { 3600000, "1 hour ago" }, { 7200000, "2 hours ago" },  { 86399999, "23 hours ago" },
        { 86400000, "yesterday" }, { 172800000, "2 days ago" }, { 604799999, "6 days ago" },
        { -5000000, "just now" }, // a time in the future
    };
    for (const auto& c : cases)
        EXPECT_EQ (relativeTimeText (now - c.age, now), c.text) << c.age;

    // Exactly seven days is the first age shown as a date. Noon local time keeps the expected day
    // the same in whatever time zone the test runs.
    const auto marchFifth = juce::Time (2026, 2, 5, 12, 0).toMilliseconds(); // local time, month 0-based
    EXPECT_EQ (relativeTimeText (marchFifth, marchFifth + 604800000), "Mar 5");
    // Zero and negative times count as unknown, not as a date around 1970.
    EXPECT_EQ (relativeTimeText (0, now), "a while ago");
    EXPECT_EQ (relativeTimeText (-12, now), "a while ago");
}

// Units are powers of 1024. Anything from one byte up shows at least 1 KB, and KB is cut down, so
// 1048575 bytes stay at 1023 KB. Below 10 GB one decimal is shown, so one byte short of 10 GB
// rounds to "10.0 GB", and from 10 GB on the decimal goes. The largest value is just under
// 8589934592 GB and must be cut down as an integer, since a double would round it up.
TEST (RecentRowVm, CachedSizeByMagnitude)
{
    struct Case
    {
        juce::int64 bytes;
        const char* text;
    };
    const Case cases[] = {
        { 1, "1 KB" },
        { 500, "1 KB" },
        { 1048575, "1023 KB" },
        { 1048576, "1 MB" },
        { 1610612736, "1.5 GB" },
        { 10737418239, "10.0 GB" },
        { 10737418240, "10 GB" },
        { std::numeric_limits<juce::int64>::max(), "8589934591 GB" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (cachedSizeText (c.bytes), c.text) << c.bytes;
}

// Two words give the first letter of each. A single word gives its first letter and the next one
// that is not a vowel: "guitar" skips u and i and yields GT. With no such letter the second one is
// used, as in "Aeiou" to AE. Outer and repeated spaces are ignored, and a blank name gives a
// question mark.
TEST (RecentRowVm, InitialsFromNames)
{
    struct Case
    {
        const char* name;
        const char* initials;
    };
    const Case cases[] = {
        { "Ana Lima", "AL" },
        { "guitar", "GT" },
        { "Bo", "BO" },
        { "Yvonne", "YV" },
        { "Aeiou", "AE" },
        { "   ", "?" },
        { "", "?" },
        { "  ana   lima ", "AL" },
        { "A", "A" },
        { "bo ", "BO" },
        { "\xc3\xa9mile", "\xc3\xa9M" }, // a non-ASCII first letter is kept as it is
        { "\xf0\x9f\x8e\xb8 band", "\xf0\x9f\x8e\xb8"
                                   "B" }, // an emoji counts as one character
        { "\xf0\x9f\x8e\xb8\xf0\x9f\x8e\xb9", "\xf0\x9f\x8e\xb8\xf0\x9f\x8e\xb9" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (peerInitials (juce::String::fromUTF8 (c.name)), juce::String::fromUTF8 (c.initials)) << c.name;
    // Malformed UTF-8 reaches here as whatever JUCE made of it; it must give some initials and not crash.
    const char malformed[] = { 'a', (char) 0xc3, (char) 0x28, 'x', 0 };
    // The byte 0xc3 announces a two-byte character but 0x28 cannot continue it. Only a non-empty
    // result is required, because the exact letters depend on the decoding.
    EXPECT_FALSE (peerInitials (juce::String (juce::CharPointer_UTF8 (malformed))).isEmpty());
}

TEST (RecentRowVm, ColourIsFnv1aOfTheUtf8BytesModTwelve)
{
    // FNV-1a 32 of "a" is 0xe40c292c (3826002220), of "Ana Lima" computed by hand below.
    EXPECT_EQ (peerColourIndex ("a"), (int) (3826002220u % 12u));
    std::uint32_t h = 0x811c9dc5u;
    // The byte is mixed in before the multiplication, and the product wraps at 32 bits. The cast
    // matters for bytes from 0x80 up, which would be sign-extended where char is signed.
    for (auto c : std::string ("Ana Lima"))
        h = (h ^ (std::uint8_t) c) * 16777619u;
    EXPECT_EQ (peerColourIndex ("Ana Lima"), (int) (h % 12u));
    // With no bytes to mix in, the hash stays at its start value 2166136261, which leaves 1 modulo
    // 12.
    EXPECT_EQ (peerColourIndex (""), 1);
    EXPECT_NE (peerColourIndex (" Bo"), -1); // untrimmed names are hashed as they are
    for (const char* name : { "x", "Bo", "Yvonne", "\xf0\x9f\x8e\xb8" })
    {
        // The index picks a lane colour, so it must stay in 0 to 11. Taking the remainder of a
        // hash held as a signed int could make it negative.
        const int c = peerColourIndex (juce::String::fromUTF8 (name));
        EXPECT_GE (c, 0);
        EXPECT_LT (c, 12);
    }
}

TEST (RecentRowVm, RecordFromAnEntry)
{
    const juce::int64 now = 1800000000000;
    engine::RecentSessionEntry e;
    e.sessionId = "quiet-azure-otter";
    // A label of spaces counts as no label, so the title falls back to the session id.
    e.label = "  ";
    e.peers = juce::StringArray { "Ana Lima", "Bo", "Cy", "Dee", "Eve", "Fay" };
    e.lastOpenedMs = now - 120000;
    e.projectId = "proj-a";
    e.cachedBytes = 1048576;

    auto vm = makeRecentRowVm (e, "proj-a", now);
    EXPECT_EQ (vm.title, "quiet-azure-otter");
    EXPECT_FALSE (vm.hasLabel);
    EXPECT_EQ (vm.timeText, "2 min ago");
    EXPECT_EQ (vm.peersText, "with Ana Lima, Bo, Cy, Dee, Eve, Fay");
    EXPECT_EQ (vm.cachedText, "1 MB cached");
    // Avatars stop at four, while the text above still names all six peers.
    ASSERT_EQ (vm.avatars.size(), 4u);
    EXPECT_EQ (vm.avatars[0].initials, "AL");
    EXPECT_FALSE (vm.fromOtherProject);
    // The state is 0 outside the cloud even with cached bytes, 1 in the cloud with nothing cached,
    // and 2 in the cloud with some bytes cached.
    EXPECT_EQ (vm.cloudState, 0);
    EXPECT_FALSE (vm.showCloudChip);

    EXPECT_TRUE (makeRecentRowVm (e, "proj-b", now).fromOtherProject);
    EXPECT_TRUE (makeRecentRowVm (e, "proj-b", now).canOpenAsReference);
    // With no current project to compare with, an entry that has a project is not treated as
    // foreign.
    EXPECT_FALSE (makeRecentRowVm (e, "", now).fromOtherProject);

    e.label = " Friday jam ";
    e.inCloud = true;
    e.cachedBytes = 0;
    e.peers.clear();
    vm = makeRecentRowVm (e, "", now);
    EXPECT_EQ (vm.title, "Friday jam");
    EXPECT_TRUE (vm.hasLabel);
    EXPECT_EQ (vm.cloudState, 1);
    EXPECT_TRUE (vm.showCloudChip);
    EXPECT_TRUE (vm.cachedText.isEmpty());
    EXPECT_TRUE (vm.peersText.isEmpty());
    // A negative size is handled like zero: no size text, and the state stays 1.
    e.cachedBytes = -5;
    EXPECT_EQ (makeRecentRowVm (e, "", now).cloudState, 1);
    EXPECT_TRUE (makeRecentRowVm (e, "", now).cachedText.isEmpty());
    e.cachedBytes = 7;
    EXPECT_EQ (makeRecentRowVm (e, "", now).cloudState, 2);
}
} // namespace
