/*
 * Draws a two-column grid of theme cards and turns a click into a theme choice. Painting, clicking
 * and the cursor all take card positions from cardBounds, so they agree on where a card lies. A
 * press goes from cardIndexAt through the theme table to an id, which is kept in currentTheme and
 * reported through onThemeChosen. The page adds no Field rows, so resized sets contentHeight
 * itself.
 */
#include "shell/settings/ThemeTab.h"

#include "widgets/Icons.h"
#include "widgets/Typography.h"
#include "widgets/WidgetStyle.h"

namespace kestrove::rewrite::shell::settings_tabs
{
ThemeTab::ThemeTab()
{
    setRepaintsOnMouseActivity (false);
}

// Even cards go left, odd ones right. At width 410 a card is 200 wide, so card 3 sits at x 210, 70
// px below the header.
juce::Rectangle<int> ThemeTab::cardBounds (int card) const
{
    const int cw = (getWidth() - columnGap) / 2;
    return { card % 2 == 0 ? 0 : cw + columnGap, headerHeight() + cardPitch * (card / 2), cw, cardHeight };
}

int ThemeTab::cardIndexAt (juce::Point<int> p) const
{
    for (int i = 0; i < tokens::kNumThemes; ++i)
        if (cardBounds (i).contains (p))
            return i;
    return -1;
}

void ThemeTab::resized()
{
    // Nine cards fill five rows and end at 4 * 70 + 60 = 340, which leaves 22 px below them.
    contentHeight = headerHeight() + 362;
}

void ThemeTab::paint (juce::Graphics& g)
{
    TabBase::paint (g);
    if (themeTokens == nullptr)
        return;
    const auto& t = *themeTokens;
    for (int i = 0; i < tokens::kNumThemes; ++i)
    {
        const auto& entry = tokens::kThemeTable[(size_t) i];
        const auto& p = tokens::tokensForTheme (entry.id);
        // currentTheme holds a theme id, not a table index, so the two must not be compared
        // directly.
        const bool selected = (int) entry.id == currentTheme;
        const auto r = cardBounds (i);
        const float x = (float) r.getX(), y = (float) r.getY(), cw = (float) r.getWidth();
        widgets::fillRounded (g, r.toFloat(), 5.0f,
                              selected ? t.surface1.interpolatedWith (t.accent, 0.08f) : t.surface1);
        widgets::outlineRounded (g, { x + 0.5f, y + 0.5f, juce::jmax (0.0f, cw - 1.0f), 59.0f }, 5.0f,
                                 selected ? t.accent : t.surface4);
        // The swatches show the card's own theme; everything else on the card uses the active
        // tokens.
        const juce::Colour swatches[] = { p.accent, p.lane0, p.lane1, p.lane2 };
        for (int k = 0; k < 4; ++k)
            widgets::fillRounded (g, { x + 12.0f + 21.0f * (float) k, y + 16.0f, 18.0f, 28.0f }, 3.0f, swatches[k]);
        g.setColour (t.textStrong);
        g.setFont (widgets::fontWithStyle ("Bold", 13.0f));
        g.drawText (juce::CharPointer_UTF8 (entry.name), r.getX() + 108, r.getY() + 14, r.getWidth() - 108, 18,
                    juce::Justification::topLeft, true);
        g.setColour (t.textFaint);
        g.setFont (widgets::fontWithStyle ({}, 10.0f));
        g.drawText (juce::CharPointer_UTF8 (entry.tagline), r.getX() + 108, r.getY() + 32, r.getWidth() - 108, 14,
                    juce::Justification::topLeft, true);
        if (selected)
            if (auto check = widgets::makeIconDrawable (widgets::IconId::check, t.accentStrong))
                check->drawWithin (g, { x + cw - 26.0f, y + 23.0f, 14.0f, 14.0f }, juce::RectanglePlacement::centred,
                                   1.0f);
    }
}

void ThemeTab::mouseDown (const juce::MouseEvent& e)
{
    const int card = cardIndexAt (e.getPosition());
    if (card < 0)
        return;
    const auto id = tokens::kThemeTable[(size_t) card].id;
    if ((int) id == currentTheme)
        return;
    // Set before the callback, so code that runs from it and reads currentTheme sees the new
    // choice.
    currentTheme = (int) id;
    repaint();
    widgets::invokeIfSet (onThemeChosen, id);
}

void ThemeTab::mouseMove (const juce::MouseEvent& e)
{
    setMouseCursor (cardIndexAt (e.getPosition()) >= 0 ? juce::MouseCursor::PointingHandCursor
                                                       : juce::MouseCursor::NormalCursor);
}
} // namespace kestrove::rewrite::shell::settings_tabs
