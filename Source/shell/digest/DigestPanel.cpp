/*
 * Lists digest rows under a heading and reports clicks on them. Pointer handling and painting both
 * derive row positions from kRowTop and kRowHeight, so the highlighted row is the one a click
 * reports. The hovered row is kept as an index, with -1 for none. Closing and reacting to a row
 * are left to the owner through onDismiss and onLineClicked.
 */
#include "shell/digest/DigestPanel.h"

#include "widgets/Typography.h"
#include "widgets/WidgetStyle.h"

namespace kestrove::rewrite::shell
{
namespace
{
constexpr float kDigestCorner = 5.0f;
constexpr int kCloseSize = 26;
} // namespace

DigestPanel::DigestPanel()
{
    closeButton.setIcon (widgets::IconId::close);
    closeButton.onClick = [this] { widgets::invokeIfSet (onDismiss); };
    addAndMakeVisible (closeButton);
}

DigestPanel::~DigestPanel()
{
    // The handler captures this, so it is dropped before the members are destroyed.
    closeButton.onClick = nullptr;
}

int DigestPanel::rowAt (juce::Point<int> p) const
{
    // Points above the rows must be refused before the division: it rounds towards zero, so a
    // point just above the first row would otherwise count as row 0.
    if (p.x < 0 || p.x >= getWidth() || p.y < kRowTop)
        return -1;
    const int row = (p.y - kRowTop) / kRowHeight;
    return row < (int) lines.size() ? row : -1;
}

void DigestPanel::mouseMove (const juce::MouseEvent& e)
{
    const int row = rowAt (e.getPosition());
    setMouseCursor (row >= 0 ? juce::MouseCursor::PointingHandCursor : juce::MouseCursor::NormalCursor);
    // Repaints only when the row changes, not on every movement of the pointer.
    if (row == hoveredIndex)
        return;
    hoveredIndex = row;
    repaint();
}

void DigestPanel::mouseExit (const juce::MouseEvent&)
{
    setMouseCursor (juce::MouseCursor::NormalCursor);
    if (hoveredIndex == -1)
        return;
    hoveredIndex = -1;
    repaint();
}

void DigestPanel::mouseDown (const juce::MouseEvent& e)
{
    const int row = rowAt (e.getPosition());
    if (row < 0)
        return;
    // A copy: the handler may replace the rows.
    const auto line = lines[(size_t) row];
    widgets::invokeIfSet (onLineClicked, line);
}

void DigestPanel::resized()
{
    // Leaves 4 pixels to the right of the button and 2 above it.
    closeButton.setBounds (getWidth() - 30, 2, kCloseSize, kCloseSize);
}

void DigestPanel::applyTokens (const tokens::Tokens* newTokens)
{
    Region::applyTokens (newTokens);
    closeButton.applyTokens (newTokens);
    closeButton.refreshIcon();
    closeButton.repaint();
}

void DigestPanel::paint (juce::Graphics& g)
{
    if (themeTokens == nullptr)
        return;
    const auto& t = *themeTokens;
    const int w = getWidth();
    const int h = getHeight();
    g.setColour (t.surface2);
    g.fillRoundedRectangle (getLocalBounds().toFloat(), kDigestCorner);
    g.setColour (t.surface4);
    g.drawRoundedRectangle (0.5f, 0.5f, (float) w - 1.0f, (float) h - 1.0f, kDigestCorner, 1.0f);

    g.setColour (t.textFaint);
    g.setFont (widgets::fontWithStyle ("Bold", 11.0f * widgets::kUiFontScale));
    // The heading's area ends at w - 38, 8 pixels before the close button.
    g.drawText ("SINCE YOU LEFT", juce::Rectangle<int> (14, 0, w - 52, kRowTop), juce::Justification::centredLeft,
                true);

    const auto rowFont = widgets::regularFont13();
    for (size_t i = 0; i < lines.size(); ++i)
    {
        const int y = kRowTop + kRowHeight * (int) i;
        // An index left over from a longer list matches no row and highlights nothing.
        const bool hovered = (int) i == hoveredIndex;
        if (hovered)
        {
            g.setColour (t.surface3);
            g.fillRoundedRectangle (4.0f, (float) (y + 1), (float) juce::jmax (w - 8, 0), 24.0f, 4.0f);
        }
        // An index outside the lane colours is moved to the nearest valid one, so -1 uses colour
        // 0.
        g.setColour (t.lane (juce::jlimit (0, tokens::Tokens::numLaneColours - 1, lines[i].colourIndex)));
        g.fillEllipse (14.0f, (float) (y + 9), 8.0f, 8.0f);
        g.setColour (hovered ? t.textStrong : t.textMuted);
        g.setFont (rowFont);
        g.drawText (lines[i].text, juce::Rectangle<int> (30, y, w - 44, kRowHeight), juce::Justification::centredLeft,
                    true);
    }
}
} // namespace kestrove::rewrite::shell
