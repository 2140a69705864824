/*
 * Turns compiled-in RGB rows into complete theme records and hands out one shared record per
 * theme. A lookup by theme id picks a template instance whose static is filled on its first call:
 * the row is unpacked into a palette, then lane6..lane11 are computed from lane0..lane5. Later
 * lookups return the same object, so holders can keep plain pointers to it. Two tables of member
 * pointers tie array positions to named colours, so their order has to agree with the rows.
 */
#include "tokens/Tokens.h"

#include <algorithm>

namespace kestrove::rewrite::tokens
{
namespace
{
// A palette as compiled in: RRGGBB of members 0..21 followed by success, warning and danger. The derived lane
// colours are not stored; they follow from lane0..lane5.
struct PaletteRgb
{
    // Values carry no alpha; paletteFor adds it. The 25 entries are the 31 members of Tokens less
    // the six derived lanes.
    std::array<juce::uint32, 25> rgb;
};

// Indexed by ThemeId.
constexpr std::array<PaletteRgb, kNumThemes> kPalettes { {
    // 0 Kestrove
    { { 0x08051A, 0x110A26, 0x1A0F36, 0x221645, 0x2E1F55, 0x3D2B6E, 0xF5F0FF, 0xC2B3E8, 0x7D6DA0,
        0x4F4275, 0x7C3AED, 0xA78BFA, 0x06B6D4, 0x86EFAC, 0xFCD34D, 0xFCA5A5, 0x06B6D4, 0xF0398F,
        0xFBBF24, 0x4ADE80, 0x38BDF8, 0xFB7185, 0x22C55E, 0xF59E0B, 0xEF4444 } },
    // 1 Midnight
    { { 0x020812, 0x061020, 0x0C1830, 0x142340, 0x1F3050, 0x2D4368, 0xE0EAFF, 0x8AA3CF, 0x4F6485,
        0x2F3F5A, 0x3B82F6, 0x93C5FD, 0x06B6D4, 0x86EFAC, 0xFCD34D, 0xFCA5A5, 0x67E8F9, 0xC4B5FD,
        0x5EEAD4, 0xFBCFE8, 0xFDE047, 0xFDA4AF, 0x22C55E, 0xF59E0B, 0xEF4444 } },
    // 2 Sunset
    { { 0x160805, 0x1F0C08, 0x2A140D, 0x381C14, 0x4A281C, 0x5F3624, 0xFFF0E0, 0xD4A585, 0x876247,
        0x553E2C, 0xF97316, 0xFDBA74, 0xE07856, 0x86EFAC, 0xFCD34D, 0xFCA5A5, 0xFDBA74, 0xE07856,
        0xFDE047, 0xC4B5FD, 0xF97373, 0xD4A574, 0x22C55E, 0xF59E0B, 0xEF4444 } },
    // 3 Mint
    { { 0x03100A, 0x061A12, 0x0C2418, 0x133024, 0x1C4030, 0x2A5743, 0xE8FFF2, 0x82B89E, 0x4D7560,
        0x2E4A3A, 0x10B981, 0x6EE7B7, 0x84CC16, 0x86EFAC, 0xFCD34D, 0xFCA5A5, 0x6EE7B7, 0xFACC15,
        0xA78BFA, 0xFB7185, 0x38BDF8, 0xF59E0B, 0x22C55E, 0xF59E0B, 0xEF4444 } },
    // 4 Studio
    { { 0x100A04, 0x18110A, 0x221810, 0x2D2117, 0x3D2E1F, 0x503E2B, 0xF5E8D0, 0xB89C78, 0x785F44,
        0x4A3A2A, 0xC8A06E, 0xE5C898, 0xA89272, 0x86EFAC, 0xFCD34D, 0xFCA5A5, 0xE8B87A, 0xD28E74,
        0x95B89A, 0xB09CC8, 0xC8A89C, 0x8AA0B0, 0x22C55E, 0xF59E0B, 0xEF4444 } },
    // 5 Vapor
    { { 0x0A0214, 0x14062A, 0x1C0A3E, 0x251353, 0x371D72, 0x4A2A96, 0xFFE8FF, 0xD4A5F0, 0x8A6DB8,
        0x5A4080, 0xFF6EC7, 0xFF9EE0, 0x5EEAD4, 0x86EFAC, 0xFCD34D, 0xFCA5A5, 0xFF8ED8, 0x5EEAD4,
        0xC7A3FF, 0xFFD966, 0xFF7EB6, 0x94F0FF, 0x22C55E, 0xF59E0B, 0xEF4444 } },
    // 6 Daylight
    { { 0xF6F3EE, 0xEDE8DF, 0xFFFFFF, 0xF9F6F0, 0xE0D8C8, 0xCBC0A8, 0x1A1814, 0x5A544A, 0x8A8270,
        0xB5AD9C, 0x7C3AED, 0x6D28D9, 0x0891B2, 0x15803D, 0xA16207, 0xB91C1C, 0x0E7490, 0xBE185D,
        0xB45309, 0x15803D, 0x0369A1, 0x9333EA, 0x22C55E, 0xF59E0B, 0xEF4444 } },
    // 7 Minimal
    { { 0x121212, 0x181818, 0x1E1E1E, 0x262626, 0x333333, 0x404040, 0xE6E6E6, 0xA8A8A8, 0x6E6E6E,
        0x4A4A4A, 0x4A90D9, 0x7FB3E8, 0x64748B, 0x86EFAC, 0xFCD34D, 0xFCA5A5, 0x5B9BD5, 0x4DB6AC,
        0xD4A14E, 0xD97583, 0x9B8EC4, 0x5BBCD6, 0x22C55E, 0xF59E0B, 0xEF4444 } },
    // 8 Tavorine
    { { 0x0B0E12, 0x0D1116, 0x12171D, 0x161C23, 0x20272E, 0x2C353D, 0xE6EBF0, 0x9AA6B2, 0x6B7682,
        0x48525C, 0xF0D77A, 0xD8BD5A, 0x8FB2C9, 0x86B89B, 0xF0D77A, 0xCF8B93, 0xF0D77A, 0x8FB2C9,
        0xCF8B93, 0x86B89B, 0xA596C8, 0x6FA3AB, 0x86B89B, 0xF0D77A, 0xCF8B93 } },
} };

// Position is the lane index, and buildTokens relies on entry 6 + k being the colour derived from
// entry k.
constexpr juce::Colour Tokens::*kLaneMembers[Tokens::numLaneColours] = {
    &Tokens::lane0, &Tokens::lane1, &Tokens::lane2, &Tokens::lane3, &Tokens::lane4,  &Tokens::lane5,
    &Tokens::lane6, &Tokens::lane7, &Tokens::lane8, &Tokens::lane9, &Tokens::lane10, &Tokens::lane11,
};

// Entry i names the member that receives rgb[i], so reordering either side alone would silently
// swap colours. The derived lanes are skipped: success is entry 22 here but member 28 of Tokens.
constexpr juce::Colour Tokens::*kPaletteMembers[25] = {
    &Tokens::surface0,   &Tokens::surface1,     &Tokens::surface2,  &Tokens::surface3,    &Tokens::surface4,
    &Tokens::surface5,   &Tokens::textStrong,   &Tokens::textMuted, &Tokens::textFaint,   &Tokens::textDim,
    &Tokens::accent,     &Tokens::accentStrong, &Tokens::info,      &Tokens::successText, &Tokens::warningText,
    &Tokens::dangerText, &Tokens::lane0,        &Tokens::lane1,     &Tokens::lane2,       &Tokens::lane3,
    &Tokens::lane4,      &Tokens::lane5,        &Tokens::success,   &Tokens::warning,     &Tokens::danger,
};

// A fraction of the full hue circle, about 30 degrees.
constexpr float kLaneHueRotation = 0.083f;
constexpr float kLaneSaturationFactor = 0.9f;
constexpr float kLaneDarkenFactor = 0.8f;
constexpr float kLaneBrightenFactor = 1.2f;
// Compared strictly, so a brightness of exactly 0.6 is still brightened. The brightened result
// stays near 0.72 at most and does not clip.
constexpr float kLaneBrightnessThreshold = 0.6f;

// The index is not checked and must be 0..8. Lanes 6..11 are left transparent black until
// buildTokens fills them.
Tokens paletteFor (int index)
{
    Tokens palette {};
    const auto& source = kPalettes[(size_t)index].rgb;
    // The OR makes each colour opaque: 0x08051A becomes 0xFF08051A. Without it the alpha would be
    // zero and nothing would show.
    for (size_t i = 0; i < source.size (); ++i)
        palette.*kPaletteMembers[i] = juce::Colour (0xff000000u | source[i]);
    return palette;
}

// Bright lanes get darker and dark ones lighter, so the derived colour stands apart from its base.
// For example 0xF0D77A has brightness 240/255, about 0.94, and drops to about 0.75; 0x15803D has
// about 0.50 and rises to about 0.60.
juce::Colour deriveLaneColour (juce::Colour base)
{
    // Each step is a full HSB round trip in JUCE's own arithmetic, so the result matches what juce::Colour
    // gives for the same three calls, rounding included.
    const bool bright = base.getBrightness () > kLaneBrightnessThreshold;
    return base.withRotatedHue (kLaneHueRotation)
        .withMultipliedSaturation (kLaneSaturationFactor)
        .withMultipliedBrightness (bright ? kLaneDarkenFactor : kLaneBrightenFactor);
}

Tokens makeRecord (int index)
{
    Tokens record;
    buildTokens (record, paletteFor (index));
    return record;
}

// Each Index has its own static, whose initialisation C++ guarantees to run once even when threads
// race to the first call.
template<int Index>
const Tokens& recordFor ()
{
    static const Tokens record = makeRecord (Index);
    return record;
}
} // namespace

juce::Colour Tokens::lane (int index) const noexcept
{
    if (index < 0)
        return accent;
    // Clamping keeps the table access in range: index 15 reads entry 11, lane11.
    return this->*kLaneMembers[std::min (index, numLaneColours - 1)];
}

// The palette is taken by value, so it can be modified here without touching the caller's copy,
// even if that is `out` itself. Any lane6..lane11 it brings are overwritten.
void buildTokens (Tokens& out, Tokens palette)
{
    // Reads only entries 0..5 and writes only 6..11, so no derived colour feeds another; k = 2
    // sets lane8 from lane2.
    for (int k = 0; k < 6; ++k)
        palette.*kLaneMembers[6 + k] = deriveLaneColour (palette.*kLaneMembers[k]);
    out = palette;
}

const Tokens& tokensForTheme (ThemeId id)
{
    // A template argument must be a compile-time constant, hence one case per theme. The unsigned
    // cast turns -1 into a huge value, which lands in the default branch together with 8.
    switch ((unsigned int)id)
    {
        case 0:
            return recordFor<0> ();
        case 1:
            return recordFor<1> ();
        case 2:
            return recordFor<2> ();
        case 3:
            return recordFor<3> ();
        case 4:
            return recordFor<4> ();
        case 5:
            return recordFor<5> ();
        case 6:
            return recordFor<6> ();
        case 7:
            return recordFor<7> ();
        default:
            return recordFor<8> ();
    }
}
} // namespace kestrove::rewrite::tokens
