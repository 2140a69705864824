/*
 * Pins down how session codes are cleaned up, masked and checked, and how word ids are made. Typed
 * text is normalised to at most three words joined by hyphens, while a share code must match its
 * strict form as it stands. Word ids draw on three word lists: one character adjective, one
 * appearance adjective and two nouns. The lists are checked for strict order first, and the test
 * of fresh ids relies on that order for its binary search.
 */
#include "engine/foundation/SessionCodes.h"
#include "engine/foundation/WordLists.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>

namespace kestrove::rewrite::engine
{
namespace
{
// Building text from code points keeps the source in ASCII and shows which separator a case uses.
juce::String codePoints (std::initializer_list<juce::juce_wchar> points)
{
    juce::String result;
    for (auto cp : points)
        result += juce::String::charToString (cp);
    return result;
}

TEST (SessionCodes, NormaliseTurnsTypedAndPastedTextIntoTheCanonicalForm)
{
    const juce::juce_wchar middleDot = 0x00B7, bullet = 0x2022, enDash = 0x2013, emDash = 0x2014;
    struct Case
    {
        juce::String input, expected;
    };
    // Of more than three words the last three stay: a, b, c, d gives "b-c-d". Spaces, hyphens,
    // full stops, middle dots, bullets and dashes separate words, and a run of them counts once.
    // Underscores, digits and a tab inside the text are kept, though white space at the ends goes.
    const Case cases[] = {
        { "amber-fox-tree", "amber-fox-tree" },
        { codePoints ({ ' ', 'A', 'm', 'b', 'e', 'r', middleDot, 'F', 'o', 'x', ' ', ' ', 'T', 'r', 'e', 'e', ' ' }),
          "amber-fox-tree" },
        { "Amber.Fox.Tree", "amber-fox-tree" },
        { codePoints ({ 'a', bullet, 'b', enDash, 'c', emDash, 'd' }), "b-c-d" },
        { "one two three four five", "three-four-five" },
        { "--amber---fox--", "amber-fox" },
        { "   ", "" },
        { "", "" },
        { "amber_fox\ttree9", "amber_fox\ttree9" },
        { "\n amber fox tree \t", "amber-fox-tree" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (normaliseSessionCode (c.input), c.expected) << c.input;
}

TEST (SessionCodes, MaskKeepsSeparatorsAndHidesEverythingElse)
{
    const auto bullets = [] (int n) { return juce::String::repeatedString (codePoints ({ 0x2022 }), n); };

    EXPECT_EQ (maskSessionCode ("amber-fox-forest"), bullets (5) + "-" + bullets (3) + "-" + bullets (6));
    EXPECT_EQ (maskSessionCode ("crisp-oval-tundra"), bullets (5) + "-" + bullets (4) + "-" + bullets (6));
    EXPECT_EQ (maskSessionCode ("ab cd"), bullets (2) + " " + bullets (2));
    // Counts code points, not bytes: these two take six bytes in UTF-8 and give two bullets.
    EXPECT_EQ (maskSessionCode (codePoints ({ 0xE9, 0x1F3B5 })), bullets (2));
    // An empty code still shows four bullets.
    EXPECT_EQ (maskSessionCode ({}), bullets (4));
}

TEST (SessionCodes, PlausibleShareCodeIsThreeRunsOfThreeToTwelveLowerCaseLetters)
{
    struct Case
    {
        const char* code;
        bool plausible;
    };
    const Case cases[] = {
        { "abc-def-ghi", true },
        { "abcdefghijkl-abc-abc", true },
        { "ab-def-ghi", false },
        { "abc-def-gh", false },
        { "abcdefghijklm-abc-abc", false },
        { "Abc-def-ghi", false },
        { "abc-def-ghi-x", false },
        { "abc-def-gh1", false },
        { "abc def ghi", false },
        { "abc--def-ghi", false },
        { "-abc-def-ghi", false },
        { "abc-def-ghi-", false },
        { "abc-def", false },
        { "", false },
        { "quiet-azure-otter", true },
    };
    for (const auto& c : cases)
        EXPECT_EQ (isPlausibleShareCode (c.code), c.plausible) << c.code;
    // An accented letter is a letter but not one of a to z, so it fails. It stands apart from the
    // table, whose codes are plain char pointers.
    EXPECT_FALSE (isPlausibleShareCode (codePoints ({ 0xE9, 'b', 'c', '-', 'd', 'e', 'f', '-', 'g', 'h', 'i' })));
}

// Checks a whole list for form and order, then its first and last few words.
void expectWordList (const char* const* words, int count, std::initializer_list<const char*> head,
                     std::initializer_list<const char*> tail)
{
    for (int i = 0; i < count; ++i)
    {
        const auto length = std::strlen (words[i]);
        EXPECT_TRUE (length >= 3 && length <= 9) << words[i];
        EXPECT_TRUE (std::all_of (words[i], words[i] + length, [] (char c) { return c >= 'a' && c <= 'z'; }))
            << words[i];
        if (i > 0)
        {
            // Strictly less than the word before means sorted and free of duplicates in one check.
            EXPECT_LT (std::strcmp (words[i - 1], words[i]), 0) << words[i - 1] << " / " << words[i];
        }
    }

    int i = 0;
    for (auto* w : head)
        EXPECT_STREQ (words[i++], w);
    // Moves to the first of the tail words: with 811 words and a tail of two, to index 809.
    i = count - (int) tail.size();
    for (auto* w : tail)
        EXPECT_STREQ (words[i++], w);
}

TEST (SessionCodes, WordListsAreSortedUniqueAndWithinBounds)
{
    using namespace wordlists;
    // A word added or dropped stops the build here, before the fixed ids further down can fail.
    static_assert (characterAdjectiveCount == 811 && appearanceAdjectiveCount == 371 && concreteNounCount == 1024);

    expectWordList (characterAdjectives, characterAdjectiveCount, { "able", "accurate", "active", "adept" },
                    { "zippy", "zooming" });
    expectWordList (appearanceAdjectives, appearanceAdjectiveCount, { "aged", "airy", "amber", "angora" },
                    { "wrinkly", "yellow" });
    expectWordList (concreteNouns, concreteNounCount, { "accordion", "acorn", "airport", "alley" },
                    { "zipper", "zoo", "zucchini" });
}

// Takes up to 16 bytes; those not given stay zero.
juce::Uuid uuidFrom (std::initializer_list<int> bytes)
{
    juce::uint8 raw[16] = {};
    int i = 0;
    for (auto b : bytes)
        raw[i++] = (juce::uint8) b;
    return juce::Uuid (raw);
}

TEST (SessionCodes, WordIdFollowsTheSeededGenerator)
{
    // Golden values: the UUID folded to a 64-bit seed, four steps of the 48-bit generator, one word per step.
    struct Case
    {
        juce::Uuid uuid;
        const char* expected;
    };
    // A change in the generator, or in the order or length of a list, shows up here as a different
    // id. The last three cases give eight bytes, so the second half of the UUID is zero. Their
    // "zooming", "yellow" and "zucchini" are the final entries of the three lists.
    const Case cases[] = {
        { uuidFrom ({}), "able-aged-avocado-chair" },
        { uuidFrom ({ 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15 }), "comical-burnished-lake-raisin" },
        { uuidFrom ({ 0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 0x0f, 0xed, 0xcb, 0xa9, 0x87, 0x65, 0x43, 0x21 }),
          "great-mahogany-flag-crocus" },
        // Both halves equal fold to the seed 0, like the all-zero UUID.
        { uuidFrom ({ 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff }),
          "able-aged-avocado-chair" },
        // Seeds whose first, second or third step reaches the top of the 48-bit range: the last words are reachable,
        // and words 3 and 4 may repeat.
        { uuidFrom ({ 0, 0, 0x81, 0x7b, 0xb2, 0x7b, 0x17, 0x44 }), "zooming-yellow-dock-coin" },
        { uuidFrom ({ 0, 0, 0x85, 0xc9, 0x3a, 0x7c, 0x64, 0x7d }), "lithe-yellow-zucchini-dock" },
        { uuidFrom ({ 0, 0, 0x81, 0xd3, 0x7a, 0xee, 0x16, 0xfa }), "magical-marbled-zucchini-zucchini" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (makeWordIdFromUuid (c.uuid), c.expected) << c.uuid.toString();
}

TEST (SessionCodes, FreshWordIdsAreFourListedWords)
{
    using namespace wordlists;
    const auto inList = [] (const char* const* words, int count, const juce::String& w)
    {
        // Both sides are turned into std::string because comparing two char pointers would compare
        // addresses, not text. The search needs the byte order that expectWordList checks.
        return std::binary_search (words, words + count, w.toStdString(),
                                   [] (const auto& a, const auto& b) { return std::string (a) < std::string (b); });
    };

    std::set<juce::String> seen;
    for (int i = 0; i < 500; ++i)
    {
        const auto id = makeWordId();
        const auto parts = juce::StringArray::fromTokens (id, "-", "");
        ASSERT_EQ (parts.size(), 4) << id;
        EXPECT_TRUE (inList (characterAdjectives, characterAdjectiveCount, parts[0])) << id;
        EXPECT_TRUE (inList (appearanceAdjectives, appearanceAdjectiveCount, parts[1])) << id;
        EXPECT_TRUE (inList (concreteNouns, concreteNounCount, parts[2])) << id;
        // Words three and four come from the same noun list.
        EXPECT_TRUE (inList (concreteNouns, concreteNounCount, parts[3])) << id;
        seen.insert (id);
    }
    // The lists allow about 3 x 10^11 ids (811 x 371 x 1024 x 1024), so 500 draws should hardly
    // repeat; up to nine repeats still pass.
    EXPECT_GT (seen.size(), 490u);
}

} // namespace
} // namespace kestrove::rewrite::engine
