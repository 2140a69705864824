/*
 * Builds juce::Font objects for the UI from plain value options. Each "with" method copies the
 * options, changes one field and returns the copy, so a chain of calls leaves its starting object
 * untouched. The choice between a typeface and a name with a style falls in toFont, which also
 * fills in empty names and styles. The sans presets go through sansFont, which leaves the family
 * empty to get the default face.
 */
#include "widgets/Typography.h"

namespace kestrove::rewrite::widgets
{
namespace
{
const juce::String kRegular ("Regular");
const juce::String kBold ("Bold");

// The height is used as given: presets that follow the UI scale multiply by kUiFontScale before
// calling.
juce::Font sansFont (const juce::String& style, float height, float kerning = 0.0f)
{
    return FontOptions ({}, style, height).withKerningFactor (kerning).toFont();
}
} // namespace

FontOptions::FontOptions (juce::String familyName, juce::String styleName, float fontHeight)
    : name (std::move (familyName)), style (std::move (styleName)), height (fontHeight)
{
}

FontOptions FontOptions::withName (const juce::String& newName) const
{
    auto copy = *this;
    copy.name = newName;
    return copy;
}

FontOptions FontOptions::withStyle (const juce::String& newStyle) const
{
    auto copy = *this;
    copy.style = newStyle;
    return copy;
}

FontOptions FontOptions::withHeight (float newHeight) const
{
    auto copy = *this;
    copy.height = newHeight;
    return copy;
}

FontOptions FontOptions::withKerningFactor (float newKerning) const
{
    auto copy = *this;
    copy.kerning = newKerning;
    return copy;
}

FontOptions FontOptions::withTypeface (juce::Typeface::Ptr newTypeface) const
{
    auto copy = *this;
    copy.typeface = std::move (newTypeface);
    return copy;
}

juce::Font FontOptions::toFont() const
{
    // A set typeface wins outright, so name and style are not consulted. The height is set
    // separately because this constructor takes none.
    if (typeface != nullptr)
    {
        juce::Font font (typeface);
        font.setHeight (height);
        font.setExtraKerningFactor (kerning);
        return font;
    }

    const auto family = name.isEmpty() ? juce::Font::getDefaultSansSerifFontName() : name;
    juce::Font font (family, style.isEmpty() ? kRegular : style, height);
    // Kerning is a share of the font height: boldCapsFont10 adds 0.12 * 11.2, about 1.34 units,
    // per character.
    font.setExtraKerningFactor (kerning);
    return font;
}

juce::Font regularFont12()
{
    return sansFont (kRegular, 12.0f * kUiFontScale);
}
juce::Font regularFont13()
{
    return sansFont (kRegular, 13.0f * kUiFontScale);
}
juce::Font boldFont12()
{
    return sansFont (kBold, 12.0f * kUiFontScale);
}
juce::Font boldFont13()
{
    return sansFont (kBold, 13.0f * kUiFontScale);
}
juce::Font boldFont14()
{
    return sansFont (kBold, 14.0f * kUiFontScale);
}
juce::Font boldFont20()
{
    return sansFont (kBold, 20.0f * kUiFontScale);
}
juce::Font boldCapsFont10Tight()
{
    return sansFont (kBold, 10.0f * kUiFontScale, 0.08f);
}
juce::Font boldCapsFont10()
{
    return sansFont (kBold, 10.0f * kUiFontScale, 0.12f);
}
juce::Font badgeFont11()
{
    // Not multiplied by kUiFontScale, so this height stays 11 if the scale changes.
    return sansFont (kBold, 11.0f, 0.16f);
}

juce::Font fontWithStyle (const juce::String& style, float height)
{
    return sansFont (style, height);
}

juce::Font monoFont (float height)
{
    return FontOptions (juce::Font::getDefaultMonospacedFontName(), kRegular, height).toFont();
}

FontOptions withFontStyle (const FontOptions& options, const juce::String& style)
{
    // toFont would ignore the style anyway; returning early also keeps getStyle unchanged.
    if (options.getTypeface() != nullptr)
        return options;
    return options.withStyle (style);
}

FontOptions withFontName (const FontOptions& options, const juce::String& familyName)
{
    if (options.getTypeface() != nullptr)
        return options;
    return options.withName (familyName);
}
} // namespace kestrove::rewrite::widgets
