/*
 * Cleans, masks and checks three-word codes, and derives four-word identifiers from UUIDs.
 * normaliseSessionCode repairs separators and case without checking the words, while
 * isPlausibleShareCode checks strictly and repairs nothing. Identifiers come from a fixed
 * generator and word lists, so equal UUIDs yield equal words.
 */
#include "engine/foundation/SessionCodes.h"

#include "engine/foundation/WordLists.h"

namespace kestrove::rewrite::engine
{
namespace
{
constexpr int sessionCodeWords = 3;
constexpr int shareCodeMinRun = 3;
constexpr int shareCodeMaxRun = 12;
constexpr juce::uint64 lcgMultiplier = 25214903917ull;
constexpr juce::uint64 lcgIncrement = 11;
constexpr juce::uint64 lcgMask = (1ull << 48) - 1;

juce::uint64 nextLcg (juce::uint64 x) noexcept
{
    return (x * lcgMultiplier + lcgIncrement) & lcgMask;
}

/** Maps the upper 32 of the 48 state bits onto 0..count-1; the low bits of this generator are weak. */
int scaledIndex (juce::uint64 x, int count) noexcept
{
    // With count 100, a state of 2^47 shifts to 2^31 and yields index 50.
    return (int) (((x >> 16) * (juce::uint64) count) >> 32);
}

int upperTenBitIndex (juce::uint64 x) noexcept
{
    // Needs a state below 2^48; the result is 0..1023, so the list it indexes needs at least 1024
    // entries.
    return (int) (x >> 38);
}
} // namespace

juce::String normaliseSessionCode (const juce::String& text)
{
    auto code = text.trim().toLowerCase();

    for (const juce::juce_wchar separator :
         { (juce::juce_wchar) ' ', (juce::juce_wchar) '.', (juce::juce_wchar) 0x00B7, (juce::juce_wchar) 0x2022,
           (juce::juce_wchar) 0x2013, (juce::juce_wchar) 0x2014 })
        code = code.replaceCharacter (separator, '-');

    juce::StringArray pieces;
    pieces.addTokens (code, "-", "");
    pieces.removeEmptyStrings (false);

    // Keeps the end of the text: "join Red fox.sun" gives four pieces and becomes "red-fox-sun".
    if (pieces.size() > sessionCodeWords)
        pieces.removeRange (0, pieces.size() - sessionCodeWords);

    return pieces.joinIntoString ("-");
}

juce::String maskSessionCode (const juce::String& code)
{
    const juce::String bullet = juce::String::charToString ((juce::juce_wchar) 0x2022);

    if (code.isEmpty())
        return juce::String::repeatedString (bullet, 4);

    juce::String masked;

    for (auto p = code.getCharPointer(); ! p.isEmpty(); ++p)
    {
        const auto c = *p;
        masked += (c == '-' || c == ' ') ? juce::String::charToString (c) : bullet;
    }

    return masked;
}

bool isPlausibleShareCode (const juce::String& text)
{
    int runs = 1, run = 0;
    for (auto p = text.getCharPointer(); ! p.isEmpty(); ++p)
    {
        const auto c = *p;
        if (c >= 'a' && c <= 'z')
        {
            if (++run > shareCodeMaxRun)
                return false;
            continue;
        }
        // A dash closes a run, which needs 3 letters by then; a third dash would raise runs to 4
        // and fails.
        if (c != '-' || run < shareCodeMinRun || ++runs > sessionCodeWords)
            return false;
        run = 0;
    }
    // No dash follows the last run, so its minimum is checked here: "abc-def-" ends with run at 0
    // and fails.
    return runs == sessionCodeWords && run >= shareCodeMinRun;
}

juce::String makeWordIdFromUuid (const juce::Uuid& uuid)
{
    const auto* bytes = uuid.getRawData();

    juce::uint64 seed = bytes[0];
    // Rotating 8 bits per byte folds 16 bytes into 8: byte 8 lands on byte 0's position and is
    // XORed with it.
    for (int i = 1; i < 16; ++i)
        seed = ((seed << 8) | (seed >> 56)) ^ bytes[i];

    const auto x1 = nextLcg (seed);
    const auto x2 = nextLcg (x1);
    const auto x3 = nextLcg (x2);
    const auto x4 = nextLcg (x3);

    using namespace wordlists;
    return juce::String (characterAdjectives[scaledIndex (x1, characterAdjectiveCount)]) + "-" +
           appearanceAdjectives[scaledIndex (x2, appearanceAdjectiveCount)] + "-" +
           concreteNouns[upperTenBitIndex (x3)] + "-" + concreteNouns[upperTenBitIndex (x4)];
}

juce::String makeWordId()
{
    return makeWordIdFromUuid (juce::Uuid());
}

} // namespace kestrove::rewrite::engine
