/*
 * Draws a centred badge whose text and colours follow two flags, peers present and monitor on; the
 * live look needs both. The text decides the width: getText feeds getIdealWidth, which feeds
 * badgeArea, and paint places everything relative to that rectangle. There is no timer here, so
 * the glow moves only when setPulsePhase is called.
 */
#include "widgets/KSMixBadge.h"

#include "widgets/Typography.h"
#include "widgets/WidgetStyle.h"

#include <cmath>

namespace kestrove::rewrite::widgets
{
namespace
{
constexpr float kBadgeCorner = 6.0f;
constexpr int kTextPadding = 40;
constexpr float kBadgeDotSize = 8.0f;
constexpr float kBadgeDotX = 10.0f;
constexpr float kDotY = 8.0f;
constexpr float kBadgeTextX = 26.0f;
constexpr float kInnerRingAlpha = 0.22f;
constexpr float kOuterRingAlpha = 0.11f;
constexpr float kRingThickness = 2.0f;

const char* const kLiveText = "MIX LIVE";
// The escapes are the UTF-8 bytes of the middle dot, which is why getText uses fromUTF8. The space
// after them also ends the hex escape; a letter such as D directly behind would be read as part of
// it.
const char* const kMonitorOffText = "DRY \xc2\xb7 MONITOR OFF";
const char* const kNoPeersText = "DRY \xc2\xb7 NO PEERS";
} // namespace

void KSMixBadge::setMonitorOn (bool isOn)
{
    monitorOn = isOn;
    repaint ();
}

void KSMixBadge::setHasPeers (bool peers)
{
    hasPeers = peers;
    repaint ();
}

void KSMixBadge::setEmphasis (bool emphasised)
{
    emphasis = emphasised;
    repaint ();
}

void KSMixBadge::setMotionOff (bool off)
{
    motionOff = off;
    repaint ();
}

void KSMixBadge::setPulsePhase (float phase)
{
    pulsePhase = phase;
    repaint ();
}

juce::String KSMixBadge::getText () const
{
    // Missing peers take priority: with the monitor off as well, the text still says that there
    // are no peers.
    if (!hasPeers)
        return juce::String::fromUTF8 (kNoPeersText);
    return juce::String::fromUTF8 (monitorOn ? kLiveText : kMonitorOffText);
}

int KSMixBadge::getIdealWidth () const
{
    return textWidthCeil (badgeFont11(), getText()) + kTextPadding;
}

juce::Rectangle<float> KSMixBadge::badgeArea () const
{
    const int w = getIdealWidth ();
    // In a component 200 px wide, a badge of 120 starts at 40. When the badge is wider than the
    // component it starts at 0, so the start of the text stays visible and the right end is cut.
    const int x0 = juce::jmax (0, (getWidth () - w) / 2);
    const int y0 = juce::jmax (0, (getHeight () - kBadgeHeight) / 2);
    return { (float)x0, (float)y0, (float)w, (float)kBadgeHeight };
}

void KSMixBadge::applyTokens (const tokens::Tokens* newTokens)
{
    themeTokens = newTokens;
    repaint ();
}

void KSMixBadge::paint (juce::Graphics& g)
{
    if (themeTokens == nullptr)
        return;

    const auto& t = *themeTokens;
    const auto badge = badgeArea ();
    const bool live = isLive ();

    if (live && !motionOff)
    {
        const float pulse = std::isfinite (pulsePhase) ? pulsePhase : 0.0f;
        // The phase counts whole cycles. The sine is mapped to 0..1 and then to 0.35..1, so the
        // rings never vanish: phase 0 gives 0.675, 0.25 gives 1 and 0.75 gives 0.35.
        const float a = ((float)std::sin (juce::MathConstants<double>::twoPi * pulse) * 0.5f + 0.5f) * 0.65f + 0.35f;
        g.setColour (t.accent.withAlpha (kInnerRingAlpha * a));
        // With a 2 px stroke this ring covers 0.5 to 2.5 px outside the badge and the next one 2.5
        // to 4.5, so they meet without overlapping. Their radii are the badge corner plus the
        // expansion, 6 + 1.5 and 6 + 3.5, which keeps the curves parallel.
        g.drawRoundedRectangle (badge.expanded (1.5f), 7.5f, kRingThickness);
        g.setColour (t.accent.withAlpha (kOuterRingAlpha * a));
        g.drawRoundedRectangle (badge.expanded (3.5f), 9.5f, kRingThickness);
    }

    juce::Colour fill, outline, dot, text;
    if (live)
    {
        fill = t.accent.withAlpha (emphasis ? 0.24f : 0.16f);
        outline = t.accent.withAlpha (emphasis ? 0.7f : 0.5f);
        dot = t.accent;
        text = t.accentStrong;
    }
    else if (emphasis)
    {
        fill = t.textFaint.withAlpha (0.16f);
        outline = t.textFaint;
        dot = t.textFaint;
        text = t.textMuted;
    }
    else
    {
        fill = t.textFaint.withAlpha (0.1f);
        outline = t.surface4;
        dot = t.textFaint;
        text = t.textFaint;
    }

    fillRounded (g, badge, kBadgeCorner, fill);
    g.setColour (outline);
    g.drawRoundedRectangle (badge, kBadgeCorner, 1.0f);

    g.setColour (dot);
    g.fillEllipse (badge.getX () + kBadgeDotX, badge.getY () + kDotY, kBadgeDotSize, kBadgeDotSize);

    g.setColour (text);
    g.setFont (badgeFont11());
    // The width less 40 is the measured text width again; the 40 splits into 26 before the text
    // and 14 after it.
    g.drawText (getText (),
                juce::Rectangle<float> (badge.getX () + kBadgeTextX, badge.getY (),
                                        badge.getWidth () - (float)kTextPadding, (float)kBadgeHeight),
                juce::Justification::centredLeft, true);
}
} // namespace kestrove::rewrite::widgets
