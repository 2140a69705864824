/*
 * Draws a small popover with an automatic row above a grid of colour swatches and reports the
 * choice through a callback. The same layout constants serve painting and hit testing, so the two
 * must change together. Picking does not alter the current colour here; the owner passes it back
 * through setCurrent, which repaints.
 */
#include "shell/ColorPickerPopover.h"

#include "widgets/Typography.h"
#include "widgets/WidgetStyle.h"

namespace kestrove::rewrite::shell
{
namespace
{
constexpr int kPadding = 8;
constexpr int kAutoRowHeight = 24;
constexpr float kRowCorner = 5.0f;
constexpr float kSwatchCorner = 5.0f;
constexpr int kSwatchSize = 24;
constexpr int kSwatchPitch = 30;
constexpr int kSwatchX = 11;
constexpr int kSwatchY = 43;
// A cell is the 30-pixel square around a 24-pixel swatch and starts 3 pixels before it on both
// axes (8 against 11, 40 against 43), so clicks in the gaps still reach the nearest swatch.
constexpr int kCellX = 8;
constexpr int kCellY = 40;
constexpr int kColumns = 6;
constexpr int kRows = 2;
constexpr float kTakenAlpha = 56.0f / 255.0f;
const char* const kAutoText = "Auto \xc2\xb7 by name";
} // namespace

ColorPickerPopover::ColorPickerPopover ()
{
    setSize (kWidth, kHeight);
}

void ColorPickerPopover::setCurrent (int laneColourIndex)
{
    current = laneColourIndex;
    repaint ();
}

void ColorPickerPopover::setTaken (std::set<int> takenIndexes)
{
    taken = std::move (takenIndexes);
    repaint ();
}

void ColorPickerPopover::applyTokens (const tokens::Tokens* newTokens)
{
    themeTokens = newTokens;
    paintTokens = newTokens;
    repaint ();
}

// Index 7 is column 1 of row 1, which puts its corner at x 11 + 30 = 41 and y 43 + 30 = 73.
juce::Rectangle<float> ColorPickerPopover::swatchArea (int index)
{
    return { (float)(kSwatchX + kSwatchPitch * (index % kColumns)),
             (float)(kSwatchY + kSwatchPitch * (index / kColumns)), (float)kSwatchSize, (float)kSwatchSize };
}

int ColorPickerPopover::pickAt (int x, int y) const
{
    if (x >= kPadding && x < getWidth () - kPadding && y >= kPadding && y < kPadding + kAutoRowHeight)
        return kAutomatic;

    // Tested before dividing, because integer division rounds toward zero: x = 0 would give (0 -
    // 8) / 30 = 0 and count as column 0.
    if (x < kCellX || y < kCellY)
        return kNoPick;
    const int column = (x - kCellX) / kSwatchPitch;
    const int row = (y - kCellY) / kSwatchPitch;
    if (column >= kColumns || row >= kRows)
        return kNoPick;

    const int index = row * kColumns + column;
    // The lane's own colour stays pickable even when it is listed as taken; paint uses the same
    // rule to dim and strike out a swatch.
    if (taken.count (index) > 0 && index != current)
        return kNoPick;
    return index;
}

void ColorPickerPopover::paint (juce::Graphics& g)
{
    if (paintTokens == nullptr)
        return;

    const auto& t = *paintTokens;
    g.fillAll (t.surface2);
    g.setColour (t.surface5);
    g.drawRect (getLocalBounds (), 1);

    const juce::Rectangle<float> autoRow ((float)kPadding, (float)kPadding, (float)(getWidth () - 2 * kPadding),
                                          (float)kAutoRowHeight);
    const bool automatic = current == kAutomatic;
    if (automatic)
    {
        widgets::fillRounded (g, autoRow, kRowCorner, t.accent.withAlpha (0.22f));
        widgets::outlineRounded (g, autoRow, kRowCorner, t.accent, 1.6f);
    }
    else
    {
        widgets::fillRounded (g, autoRow, kRowCorner, t.surface3);
        widgets::outlineRounded (g, autoRow, kRowCorner, t.surface5);
    }
    g.setColour (automatic ? t.accent : t.textMuted);
    g.setFont (widgets::fontWithStyle ("Regular", 12.0f));
    g.drawText (juce::String::fromUTF8 (kAutoText), autoRow, juce::Justification::centred, true);

    for (int i = 0; i < tokens::Tokens::numLaneColours; ++i)
    {
        const auto swatch = swatchArea (i);
        const bool blocked = taken.count (i) > 0 && i != current;
        g.setColour (blocked ? t.lane (i).withAlpha (kTakenAlpha) : t.lane (i));
        g.fillRoundedRectangle (swatch, kSwatchCorner);

        if (blocked)
        {
            g.setColour (t.textFaint);
            g.drawLine (swatch.getX () + 2.0f, swatch.getBottom () - 2.0f, swatch.getRight () - 2.0f,
                        swatch.getY () + 2.0f, 1.5f);
        }
        else if (i == current)
        {
            g.setColour (t.textStrong);
            // The ring's centre line lies 1.5 pixels outside the swatch and its stroke is 2 wide,
            // so it reaches 2.5 pixels out and stays within the 3-pixel margin of the cell.
            g.drawRoundedRectangle (swatch.expanded (1.5f), 6.0f, 2.0f);
        }
    }
}

void ColorPickerPopover::mouseUp (const juce::MouseEvent& e)
{
    // The release position alone decides, wherever the press began, and a release on a blocked
    // swatch or outside the cells calls nothing.
    const int choice = pickAt (e.x, e.y);
    if (choice != kNoPick)
        widgets::invokeIfSet (onPick, choice);
}
} // namespace kestrove::rewrite::shell
