#pragma once

#include <juce_graphics/juce_graphics.h>

#include <array>

namespace kestrove::rewrite::tokens
{
// The 31 colours of one theme. The member order is fixed: lane colour index k is member 16 + k, and callers
// pick colours by member (by role), never by lightness: in the light theme the surfaces are not ordered.
struct Tokens
{
    juce::Colour surface0;     // window background
    juce::Colour surface1;     // panel and card fill
    juce::Colour surface2;     // control fill
    juce::Colour surface3;     // hovered control fill
    juce::Colour surface4;     // hairline borders, toggle track when off
    juce::Colour surface5;     // strong border
    juce::Colour textStrong;   // primary text
    juce::Colour textMuted;    // secondary text
    juce::Colour textFaint;    // tertiary text
    juce::Colour textDim;      // dimmest foreground
    juce::Colour accent;       // primary fill, toggle track when on, edge glow
    juce::Colour accentStrong; // hovered primary, text of accent pills
    juce::Colour info;
    juce::Colour successText; // text drawn on a success tint
    juce::Colour warningText; // text drawn on a warning tint
    juce::Colour dangerText;  // text drawn on a danger tint
    juce::Colour lane0, lane1, lane2, lane3, lane4, lane5;
    juce::Colour lane6, lane7, lane8, lane9, lane10, lane11; // derived from lane0..lane5
    juce::Colour success;
    juce::Colour warning;
    juce::Colour danger;

    static constexpr int numLaneColours = 12;

    // Lane colour index 0..11; larger indexes use lane11, negative ones the accent (a lane without its own colour).
    juce::Colour lane (int index) const noexcept;
};

// Theme number as stored in the setting "themeId"; 8 is the default.
enum class ThemeId : int
{
    kestrove = 0,
    midnight = 1,
    sunset = 2,
    mint = 3,
    studio = 4,
    vapor = 5,
    daylight = 6,
    minimal = 7,
    tavorine = 8
};

constexpr ThemeId kDefaultTheme = ThemeId::tavorine;
constexpr int kNumThemes = 9;

struct ThemeInfo
{
    const char* name;    // UTF-8
    const char* tagline; // UTF-8
    ThemeId id;
};

// The themes in the order the Theme tab lists them.
inline constexpr std::array<ThemeInfo, kNumThemes> kThemeTable { {
    { "Tavorine", "nocturne \xc2\xb7 default", ThemeId::tavorine },
    { "Kestrove", "electric club", ThemeId::kestrove },
    { "Midnight", "aurora", ThemeId::midnight },
    { "Sunset", "desert", ThemeId::sunset },
    { "Mint", "garden", ThemeId::mint },
    { "Studio", "analog", ThemeId::studio },
    { "Vapor", "vaporwave", ThemeId::vapor },
    { "Daylight", "paper \xc2\xb7 light", ThemeId::daylight },
    { "Minimal", "neutral dark", ThemeId::minimal },
} };

// The record of a theme, built once per process on first use. Ids outside 0..7 (negative ones too) select the
// default theme. The reference stays valid for the life of the process.
const Tokens& tokensForTheme (ThemeId id);

// Copies the palette into `out`, deriving lane6..lane11 from lane0..lane5.
void buildTokens (Tokens& out, Tokens palette);
} // namespace kestrove::rewrite::tokens
