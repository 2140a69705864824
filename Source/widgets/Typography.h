#pragma once

#include <juce_graphics/juce_graphics.h>

namespace kestrove::rewrite::widgets
{
// What a font is made of before it becomes a juce::Font: a family name (empty: the default sans-serif face),
// a style, a height, an extra kerning factor, or a typeface that overrides name and style. Options that name a
// typeface are left alone by withFontStyle and withFontName.
class FontOptions
{
public:
    FontOptions() = default;
    FontOptions (juce::String familyName, juce::String styleName, float fontHeight);

    FontOptions withName (const juce::String& newName) const;
    FontOptions withStyle (const juce::String& newStyle) const;
    FontOptions withHeight (float newHeight) const;
    FontOptions withKerningFactor (float newKerning) const;
    FontOptions withTypeface (juce::Typeface::Ptr newTypeface) const;

    const juce::String& getName() const noexcept { return name; }
    const juce::String& getStyle() const noexcept { return style; }
    float getHeight() const noexcept { return height; }
    float getKerningFactor() const noexcept { return kerning; }
    juce::Typeface::Ptr getTypeface() const noexcept { return typeface; }

    juce::Font toFont() const;

private:
    juce::String name, style;
    float height = 14.0f;
    float kerning = 0.0f;
    juce::Typeface::Ptr typeface;
};

// Most UI text is a nominal point size times this factor.
constexpr float kUiFontScale = 1.12f;

juce::Font regularFont12();       // 13.44
juce::Font regularFont13();       // 14.56
juce::Font boldFont12();          // 13.44
juce::Font boldFont13();          // 14.56
juce::Font boldFont14();          // 15.68
juce::Font boldFont20();          // 22.4
juce::Font boldCapsFont10Tight(); // 11.2, kerning 0.08
juce::Font boldCapsFont10();      // 11.2, kerning 0.12
juce::Font badgeFont11();         // 11, kerning 0.16

// The default sans face at `height`, in `style` unless it is empty.
juce::Font fontWithStyle (const juce::String& style, float height);

// The default monospaced face (DM Mono through the look-and-feel) at `height`.
juce::Font monoFont (float height);

// A copy with the style replaced, unless the options already name a typeface.
FontOptions withFontStyle (const FontOptions& options, const juce::String& style);

// A copy with the family name replaced, unless the options already name a typeface. JUCE's default monospaced
// placeholder selects DM Mono.
FontOptions withFontName (const FontOptions& options, const juce::String& familyName);
} // namespace kestrove::rewrite::widgets
