/*
 * Draws a row of equally wide segments, either in one shared frame or as separate cards, and lets
 * a press choose one. setSelected stores whatever index it gets and calls nothing back; a press
 * goes through indexAt, stores the result, repaints and then reports it. While disabled, presses
 * go to onDisabledClick and the selection stays as it is.
 */
#include "widgets/KSSegmented.h"

#include "widgets/Typography.h"
#include "widgets/WidgetStyle.h"

namespace kestrove::rewrite::widgets
{
namespace
{
constexpr float kSegmentCorner = 7.0f;
constexpr float kSelectedCorner = 5.0f;
constexpr float kPillSelectedAlpha = 0.16f;
constexpr float kCardSelectedAlpha = 0.09f;
constexpr float kCardOutlineTowardAccent = 0.45f;
constexpr int kCardMarginX = 12;
constexpr int kCardMarginY = 6;
constexpr int kCardGap = 8;
constexpr float kCardDot = 6.0f;
constexpr float kCardLabelOffset = 14.0f;
constexpr float kSegmentLabelHeight = 12.0f * kUiFontScale;
} // namespace

KSSegmented::KSSegmented ()
{
    updateCursorForEnablement (*this);
}

void KSSegmented::setSegments (const juce::StringArray& newSegments)
{
    // The selection is kept as a bare index. If the new list is too short for it, no segment is
    // highlighted until another is selected.
    segments = newSegments;
    repaint ();
}

void KSSegmented::setStyle (int newStyle)
{
    style = newStyle;
    repaint ();
}

void KSSegmented::setSelected (int index)
{
    selected = index;
    repaint ();
}

void KSSegmented::applyTokens (const tokens::Tokens* newTokens)
{
    themeTokens = newTokens;
    repaint ();
}

// Returns -1 only for an empty list; otherwise x is clamped to the nearest segment. Whole-pixel
// division can leave a remainder: 100 px in 3 segments gives a unit of 33, so x = 99 yields 3 and
// is limited to 2.
int KSSegmented::indexAt (int x) const
{
    const int n = segments.size ();
    if (n == 0)
        return -1;

    const bool isCards = style == cards;
    // Cards share out the width between the margins, gaps included, so a press in a gap still
    // picks a card. With width 224 and two cards the unit is 100 and the choice changes at x =
    // 112, the middle of the gap from 108 to 116.
    const int span = isCards ? getWidth () - 2 * kCardMarginX : getWidth ();
    // At least 1, because a span smaller than the segment count would make the divisor zero.
    const int unit = juce::jmax (1, span / n);
    const int offset = isCards ? x - kCardMarginX : x;
    return juce::jlimit (0, n - 1, offset / unit);
}

void KSSegmented::paint (juce::Graphics& g)
{
    // Both painters divide by the number of segments and rely on this check for an empty list.
    if (themeTokens == nullptr || segments.isEmpty ())
        return;

    // Any style number other than cards draws as the pill, and indexAt makes the same choice, so
    // presses match what is shown.
    if (style == cards)
        paintCards (g, *themeTokens, isEnabled ());
    else
        paintPill (g, *themeTokens, isEnabled ());
}

void KSSegmented::paintPill (juce::Graphics& g, const tokens::Tokens& t, bool enabled)
{
    const auto bounds = getLocalBounds ().toFloat ();
    fillRounded (g, bounds, kSegmentCorner, t.surface1);
    outlineRounded (g, bounds, kSegmentCorner, inked (t.surface4, enabled));

    const int n = segments.size ();
    const float s = (float)getWidth () / (float)n;
    const float h = (float)getHeight ();

    // The index may be out of range, since setSelected does not check it.
    if (selected >= 0 && selected < n)
    {
        // Inset by 2 px on each side: at width 120 with three segments, index 1 covers x from 42
        // to 78.
        const juce::Rectangle<float> chosen (s * (float)selected + 2.0f, 2.0f, s - 4.0f, h - 4.0f);
        fillRounded (g, chosen, kSelectedCorner, inked (t.accent.withAlpha (kPillSelectedAlpha), enabled));
        outlineRounded (g, chosen, kSelectedCorner, inked (t.accent, enabled));
    }

    g.setFont (regularFont12());
    for (int i = 0; i < n; ++i)
    {
        g.setColour (inked (i == selected ? t.accentStrong : t.textMuted, enabled));
        g.drawText (segments[i], juce::Rectangle<float> (s * (float)i, 0.0f, s, h), juce::Justification::centred, true);
    }
}

void KSSegmented::paintCards (juce::Graphics& g, const tokens::Tokens& t, bool enabled)
{
    g.setColour (t.surface1);
    g.fillRect (getLocalBounds ());
    g.setColour (inked (t.surface4, enabled));
    g.fillRect (0, 0, getWidth (), 1);

    const int n = segments.size ();
    // There is one gap fewer than there are cards: width 224 with two cards gives (200 - 8) / 2 =
    // 96.
    const float cardW = (float)(juce::jmax (0, getWidth () - 2 * kCardMarginX) - (n - 1) * kCardGap) / (float)n;
    const float cardH = (float)juce::jmax (0, getHeight () - 2 * kCardMarginY);
    const auto labelFont = monoFont (kSegmentLabelHeight);

    for (int i = 0; i < n; ++i)
    {
        const juce::Rectangle<float> card ((float)kCardMarginX + (float)i * (cardW + (float)kCardGap),
                                           (float)kCardMarginY, cardW, cardH);
        const bool isSelected = i == selected;
        if (isSelected)
        {
            fillRounded (g, card, kSegmentCorner, inked (t.accent.withAlpha (kCardSelectedAlpha), enabled));
            outlineRounded (g, card, kSegmentCorner,
                            inked (t.surface4.interpolatedWith (t.accent, kCardOutlineTowardAccent), enabled));
        }
        else
        {
            outlineRounded (g, card, kSegmentCorner, inked (t.surface4, enabled));
        }

        const float labelW = textBounds (labelFont, segments[i]).getWidth ();
        // Centres the dot and label as one group. For a card at x = 12, 96 wide, with a 30 px
        // label, the group is 44 wide, so the dot starts at 38 and the label at 52, leaving 26 px
        // on either side.
        const float dotX = card.getX () + cardW / 2.0f - (labelW + kCardLabelOffset) / 2.0f;
        const float middle = card.getCentreY ();

        g.setColour (inked (isSelected ? t.accent : t.textDim, enabled));
        g.fillEllipse (dotX, middle - kCardDot / 2.0f, kCardDot, kCardDot);

        g.setColour (inked (isSelected ? t.accent : t.textFaint, enabled));
        g.setFont (labelFont);
        // The 4 extra pixels keep a label that just fits from being shortened with an ellipsis.
        g.drawText (segments[i], juce::Rectangle<float> (dotX + kCardLabelOffset, card.getY (), labelW + 4.0f, cardH),
                    juce::Justification::centredLeft, true);
    }
}

void KSSegmented::mouseDown (const juce::MouseEvent& e)
{
    if (!isEnabled ())
    {
        invokeIfSet (onDisabledClick, e);
        return;
    }

    const int index = indexAt (e.x);
    // Pressing the segment already selected stays silent, so onChange reports changes only.
    if (index < 0 || index == selected)
        return;

    // Stored before the callback, so a selection that onChange sets through setSelected is not
    // overwritten afterwards.
    selected = index;
    repaint ();
    invokeIfSet (onChange, index);
}

void KSSegmented::enablementChanged ()
{
    updateCursorForEnablement (*this);
    repaint ();
}
} // namespace kestrove::rewrite::widgets
