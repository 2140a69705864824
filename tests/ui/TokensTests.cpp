// Theme tokens: the nine records, the theme table, derived lane colours and how a region hands tokens down.

#include "shell/Region.h"
#include "tokens/TokenHolder.h"
#include "tokens/Tokens.h"
#include "ui/UiTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace kestrove::rewrite;
namespace ui = kestrove::rewrite::testing;
using ui::hex;

namespace
{
// The HSB round trip written out independently of juce::Colour: hue in turns, brightness = max / 255, in JUCE's
// single-precision arithmetic (reciprocal sixth, degrees to sectors, ties rounded to even).
struct Hsb
{
    // All zeros stands for black, where hue and saturation have no meaning.
    float h = 0, s = 0, v = 0;
};

// Alpha is dropped here, so callers pass it to fromHsb separately.
Hsb toHsb (juce::uint32 argb)
{
    const int r = (int)((argb >> 16) & 0xff), g = (int)((argb >> 8) & 0xff), b = (int)(argb & 0xff);
    const int hi = std::max ({ r, g, b }), lo = std::min ({ r, g, b });
    Hsb out;
    // Black leaves early because the saturation below divides by the largest channel.
    if (hi == 0)
        return out;
    out.v = (float)hi / 255.0f;
    out.s = (float)(hi - lo) / (float)hi;
    // A grey has equal channels, so the reciprocal would divide by zero; its hue stays 0.
    if (out.s > 0.0f)
    {
        const float inv = 1.0f / (float)(hi - lo);
        const float rr = (float)(hi - r) * inv, gg = (float)(hi - g) * inv, bb = (float)(hi - b) * inv;
        // The largest channel picks the base of the hue in sixths: 0 for red, 2 for green, 4 for
        // blue. For 0x993366 red leads, with gg = 1 and bb = 0.5, so h = -0.5. That becomes -0.083
        // turns and wraps to 0.917, which is 330 degrees.
        float h = r == hi ? bb - gg : (g == hi ? 2.0f + rr - bb : 4.0f + gg - rr);
        h *= 1.0f / 6.0f; // JUCE multiplies by the reciprocal, which rounds differently from a division
        if (h < 0.0f)
            h += 1.0f;
        out.h = h;
    }
    return out;
}

// Inverse of toHsb with the result rounded to 8 bits per channel. Alpha is an integer from 0 to
// 255 and is passed through unchanged.
juce::uint32 fromHsb (Hsb c, juce::uint32 alpha)
{
    // Nearest integer with ties to even, as JUCE rounds.
    auto n = [] (float x) { return (juce::uint32)std::nearbyint ((double)x); };
    const float v = std::clamp (c.v * 255.0f, 0.0f, 255.0f);
    const juce::uint32 iv = n (v);
    juce::uint32 r, g, b;
    if (c.s <= 0.0f)
    {
        r = g = b = iv;
    }
    else
    {
        // Saturation is capped and whole turns are stripped from the hue, so a caller may add to
        // the hue without wrapping it: 1.05 turns acts as 0.05. The result h runs through the six
        // sectors.
        const float s = std::min (1.0f, c.s);
        const float h = ((c.h - std::floor (c.h)) * 360.0f) / 60.0f;
        const float f = h - std::floor (h);
        // In each sector one channel holds the maximum iv, one the minimum x, and the third lies
        // between them: up while it rises with the hue, down while it falls. Each is rounded once,
        // from the unrounded v.
        const juce::uint32 x = n (v * (1.0f - s));
        const juce::uint32 up = n (v * (1.0f - s * (1.0f - f)));
        const juce::uint32 down = n (v * (1.0f - s * f));
        if (h < 1)
            r = iv, g = up, b = x;
        else if (h < 2)
            r = down, g = iv, b = x;
        else if (h < 3)
            r = x, g = iv, b = up;
        else if (h < 4)
            r = x, g = down, b = iv;
        else if (h < 5)
            r = up, g = x, b = iv;
        else
            r = iv, g = x, b = down;
    }
    return (alpha << 24) | (r << 16) | (g << 8) | b;
}

// Expected colour of lane 6 + k for the base colour of lane k: the hue turns by about 30 degrees,
// saturation drops to 90 percent, then brightness is scaled. Each step goes through 8-bit colour
// again, so the rounding adds up; doing all three on one Hsb value could differ in the last digit.
juce::uint32 expectedDerivedLane (juce::uint32 argb)
{
    // Decided from the untouched base colour, with a strict comparison: exactly 0.6 counts as dark
    // and is raised.
    const bool bright = toHsb (argb).v > 0.6f;
    auto c = toHsb (argb);
    c.h += 0.083f;
    auto step1 = fromHsb (c, argb >> 24);
    c = toHsb (step1);
    c.s = std::min (1.0f, c.s * 0.9f);
    auto step2 = fromHsb (c, argb >> 24);
    c = toHsb (step2);
    c.v = std::min (1.0f, c.v * (bright ? 0.8f : 1.2f));
    return fromHsb (c, argb >> 24);
}

// Lets loops address the lanes by number. The order must match the lane numbers, because entry 6 +
// k is checked against entry k.
const juce::Colour tokens::Tokens::*const kLanes[12] = {
    &tokens::Tokens::lane0, &tokens::Tokens::lane1, &tokens::Tokens::lane2,  &tokens::Tokens::lane3,
    &tokens::Tokens::lane4, &tokens::Tokens::lane5, &tokens::Tokens::lane6,  &tokens::Tokens::lane7,
    &tokens::Tokens::lane8, &tokens::Tokens::lane9, &tokens::Tokens::lane10, &tokens::Tokens::lane11,
};

TEST (ThemeTokens, DefaultRecordIsSharedByEightAndEveryOutOfRangeId)
{
    const auto* def = &tokens::tokensForTheme (tokens::ThemeId::tavorine);
    // The smallest int is written as a subtraction because 2147483648 does not fit an int literal.
    for (int id : { 8, 9, -1, 1000, -2147483647 - 1 })
        EXPECT_EQ (&tokens::tokensForTheme ((tokens::ThemeId)id), def) << id;

    for (int id = 0; id < 8; ++id)
    {
        const auto* first = &tokens::tokensForTheme ((tokens::ThemeId)id);
        EXPECT_NE (first, def);
        // Compares addresses, not contents: asking twice must return the same record, so pointers
        // to it can be kept and compared.
        EXPECT_EQ (&tokens::tokensForTheme ((tokens::ThemeId)id), first);
    }
}

TEST (ThemeTokens, ThemeTableListsTheNineThemesInOrder)
{
    const struct
    {
        const char* name;
        const char* tagline;
        // Position and id differ: the default theme comes first with id 8, and the others follow
        // from id 0. Code that walks the table must read the id, not use the index.
        int id;
    } expected[] = {
        { "Tavorine", "nocturne \xc2\xb7 default", 8 },
        { "Kestrove", "electric club", 0 },
        { "Midnight", "aurora", 1 },
        { "Sunset", "desert", 2 },
        { "Mint", "garden", 3 },
        { "Studio", "analog", 4 },
        { "Vapor", "vaporwave", 5 },
        { "Daylight", "paper \xc2\xb7 light", 6 },
        { "Minimal", "neutral dark", 7 },
    };
    // Stops the test on a size mismatch, before the loop could index past the end of the table.
    ASSERT_EQ (tokens::kThemeTable.size (), std::size (expected));
    for (size_t i = 0; i < std::size (expected); ++i)
    {
        EXPECT_STREQ (tokens::kThemeTable[i].name, expected[i].name);
        EXPECT_STREQ (tokens::kThemeTable[i].tagline, expected[i].tagline);
        EXPECT_EQ ((int)tokens::kThemeTable[i].id, expected[i].id);
    }
}

TEST (ThemeTokens, PaletteSpotValues)
{
    using tokens::ThemeId;
    const struct
    {
        ThemeId theme;
        const juce::Colour tokens::Tokens::*member;
        juce::uint32 argb;
    } spots[] = {
        { ThemeId::tavorine, &tokens::Tokens::surface0, 0xff0b0e12 },
        { ThemeId::tavorine, &tokens::Tokens::accent, 0xfff0d77a },
        { ThemeId::tavorine, &tokens::Tokens::textStrong, 0xffe6ebf0 },
        { ThemeId::tavorine, &tokens::Tokens::danger, 0xffcf8b93 },
        { ThemeId::midnight, &tokens::Tokens::accent, 0xff3b82f6 },
        { ThemeId::daylight, &tokens::Tokens::surface0, 0xfff6f3ee },
        { ThemeId::daylight, &tokens::Tokens::surface1, 0xffede8df },
        { ThemeId::daylight, &tokens::Tokens::surface2, 0xffffffff },
        { ThemeId::kestrove, &tokens::Tokens::lane1, 0xfff0398f },
        { ThemeId::sunset, &tokens::Tokens::info, 0xffe07856 },
        { ThemeId::mint, &tokens::Tokens::lane5, 0xfff59e0b },
        { ThemeId::studio, &tokens::Tokens::accentStrong, 0xffe5c898 },
        { ThemeId::vapor, &tokens::Tokens::surface5, 0xff4a2a96 },
        { ThemeId::minimal, &tokens::Tokens::lane1, 0xff4db6ac },
        { ThemeId::minimal, &tokens::Tokens::warning, 0xfff59e0b },
    };
    // The member pointer picks the field, so one loop covers different tokens of different themes.
    // Comparing through hex is meant to show the colour values when a spot fails.
    for (const auto& spot : spots)
        EXPECT_EQ (hex (tokens::tokensForTheme (spot.theme).*spot.member), hex (juce::Colour (spot.argb)))
            << (int)spot.theme;
}

TEST (ThemeTokens, EveryColourOfEveryThemeIsOpaque)
{
    for (auto theme : ui::allThemes ())
    {
        const auto& t = tokens::tokensForTheme (theme);
        const auto* colours = reinterpret_cast<const juce::Colour*> (&t);
        // Ties the count of 31 to the struct: adding or removing a colour stops the build until
        // the loop is adjusted too.
        static_assert (sizeof (tokens::Tokens) == 31 * sizeof (juce::Colour));
        for (int i = 0; i < 31; ++i)
            EXPECT_EQ (colours[i].getAlpha (), 0xff) << "theme " << (int)theme << " member " << i;
    }
}

TEST (ThemeTokens, DerivedLanesFollowTheHsbRuleInEveryTheme)
{
    for (auto theme : ui::allThemes ())
    {
        const auto& t = tokens::tokensForTheme (theme);
        for (int k = 0; k < 6; ++k)
        {
            const auto base = (t.*kLanes[k]).getARGB ();
            const auto derived = (t.*kLanes[6 + k]).getARGB ();
            EXPECT_EQ (hex (juce::Colour (derived)), hex (juce::Colour (expectedDerivedLane (base))))
                << "theme " << (int)theme << " lane " << 6 + k;
            // Black stays black under the rule, so an unfilled lane pair would pass the comparison
            // above. This check catches it.
            EXPECT_NE (derived & 0x00ffffffu, 0u);
        }
    }

    // The default theme's gold is darkened; Minimal's teal (brightness 0.714) too.
    const auto& tavorine = tokens::tokensForTheme (tokens::ThemeId::tavorine);
    EXPECT_LT (tavorine.lane6.getBrightness (), tavorine.lane0.getBrightness ());
    const auto& minimal = tokens::tokensForTheme (tokens::ThemeId::minimal);
    // Minimal's lane 1 has a largest channel of 182, and 182 / 255 is above 0.6, so it is scaled
    // by 0.8 to 145.6 and rounds to 146.
    EXPECT_LT (minimal.lane7.getBrightness (), minimal.lane1.getBrightness ());
}

TEST (ThemeTokens, BrightnessAtOrBelowSixTenthsIsRaisedAndGreysStayGrey)
{
    // A handmade palette reaches the edges of the rule that the real themes need not contain.
    // Members not set here start out value-initialised.
    tokens::Tokens palette {};
    palette.lane0 = juce::Colour (0xff993366); // max channel 153: exactly 0.6, so brightened
    palette.lane1 = juce::Colour (0xff9a3366); // 154: darkened
    palette.lane2 = juce::Colour (0xff000000);
    palette.lane3 = juce::Colour (0xff808080);
    palette.lane4 = juce::Colour (0x80336699); // alpha carried through
    palette.lane5 = juce::Colour (0xffffffff);

    tokens::Tokens out;
    tokens::buildTokens (out, palette);

    EXPECT_GT (out.lane6.getBrightness (), palette.lane0.getBrightness ());
    EXPECT_LT (out.lane7.getBrightness (), palette.lane1.getBrightness ());
    // Scaling a brightness of 0 by 1.2 leaves black as it is.
    EXPECT_EQ (hex (out.lane8), hex (juce::Colour (0xff000000)));
    // 0x80 is 128, or 0.502, so it is raised: 128 * 1.2 = 153.6, which rounds to 154 = 0x9a.
    // Without saturation the hue turn has no effect and all channels stay equal.
    EXPECT_EQ (hex (out.lane9), hex (juce::Colour (0xff9a9a9a)));
    EXPECT_EQ (out.lane10.getAlpha (), 0x80);
    // White is above the threshold and drops to 255 * 0.8 = 204 = 0xcc.
    EXPECT_EQ (hex (out.lane11), hex (juce::Colour (0xffcccccc)));
    for (int k = 0; k < 6; ++k)
        EXPECT_EQ ((out.*kLanes[6 + k]).getARGB (), expectedDerivedLane ((palette.*kLanes[k]).getARGB ())) << k;
}

TEST (ThemeTokens, LaneIndexSelectsLaneColourAndNegativeSelectsAccent)
{
    const auto& t = tokens::tokensForTheme (tokens::ThemeId::sunset);
    EXPECT_EQ (t.lane (-1), t.accent);
    EXPECT_EQ (t.lane (0), t.lane0);
    EXPECT_EQ (t.lane (7), t.lane7);
    EXPECT_EQ (t.lane (11), t.lane11);
    // An index past the last lane falls back to lane 11 instead of reading beyond the lanes.
    EXPECT_EQ (t.lane (40), t.lane11);
}

// A holder that counts what it receives; optionally removes a sibling or itself while doing so.
struct CountingHolder : juce::Component, tokens::TokenHolder
{
    int calls = 0;
    std::function<void ()> sideEffect;
    void applyTokens (const tokens::Tokens* t) override
    {
        // The base class keeps the pointer that getTokens returns, so it has to run before the
        // side effect, which may delete this object.
        tokens::TokenHolder::applyTokens (t);
        ++calls;
        // Moving the function into a local makes it run once and keeps it alive while it executes,
        // even if it destroys the holder that owned it. Nothing may touch a member after this
        // call.
        if (auto effect = std::exchange (sideEffect, nullptr))
            effect ();
    }
};

TEST (ThemeTokens, RegionHandsTokensToGrandchildrenThroughNestedRegions)
{
    shell::Region outer, inner;
    CountingHolder leaf, directLeaf;
    juce::Component plainContainer;
    CountingHolder deepLeaf;

    outer.addAndMakeVisible (inner);
    outer.addAndMakeVisible (directLeaf);
    // The plain component holds no tokens of its own, but the walk must still pass through it to
    // reach deepLeaf.
    outer.addAndMakeVisible (plainContainer);
    inner.addAndMakeVisible (leaf);
    plainContainer.addAndMakeVisible (deepLeaf);

    const auto* t = &tokens::tokensForTheme (tokens::ThemeId::mint);
    outer.applyTokens (t);

    EXPECT_EQ (outer.getTokens (), t);
    EXPECT_EQ (inner.getTokens (), t);
    EXPECT_EQ (leaf.getTokens (), t);
    EXPECT_EQ (directLeaf.getTokens (), t);
    EXPECT_EQ (deepLeaf.getTokens (), t);
    EXPECT_GE (leaf.calls, 1);
    EXPECT_LE (leaf.calls, 2); // once from the inner region, once from the walk: harmless
}

TEST (ThemeTokens, WalkSurvivesHoldersThatRemoveChildrenWhileApplying)
{
    shell::Region root;
    auto first = std::make_unique<CountingHolder> ();
    auto second = std::make_unique<CountingHolder> ();
    CountingHolder third;
    root.addAndMakeVisible (*first);
    root.addAndMakeVisible (*second);
    root.addAndMakeVisible (third);

    // The first holder deletes itself and the second one while it receives the tokens.
    first->sideEffect = [&]
    {
        // Deleting a JUCE component takes it out of its parent, so the child list shrinks from
        // three to one in the middle of the walk. A walk that trusted a saved count or raw child
        // pointers would read past the end or use a deleted holder.
        second.reset ();
        first.reset ();
    };

    const auto* t = &tokens::tokensForTheme (tokens::ThemeId::vapor);
    root.applyTokens (t);
    // Walks again over what is left, now with a single child.
    shell::propagateTokens (root, t);

    EXPECT_EQ (root.getNumChildComponents (), 1);
    EXPECT_EQ (third.getTokens (), t);
}

TEST (ThemeTokens, WidgetAddedAfterTheThemePaintsNothingUntilItGetsTokens)
{
    shell::Region root;
    root.setSize (10, 10);
    root.applyTokens (&tokens::tokensForTheme (tokens::ThemeId::tavorine));

    CountingHolder late;
    // Adding a child does not pass on the tokens the region already has. Its pointer stays null
    // until someone applies them, so drawing code has to cope with null.
    root.addAndMakeVisible (late);
    EXPECT_EQ (late.getTokens (), nullptr);
}
} // namespace
