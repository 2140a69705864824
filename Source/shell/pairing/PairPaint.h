#pragma once

#include "tokens/Tokens.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace kestrove::rewrite::shell::pairpaint
{
// The popover names its text colours body, muted and faint; the theme's text tokens hold them in that order
// after textStrong.
inline juce::Colour bodyText (const tokens::Tokens& t)
{
    return t.textMuted;
}
inline juce::Colour mutedText (const tokens::Tokens& t)
{
    return t.textFaint;
}
inline juce::Colour faintText (const tokens::Tokens& t)
{
    return t.textDim;
}

// A rounded rectangle filled with `fill` and outlined 1 px with `outline`.
void card (juce::Graphics& g, juce::Rectangle<float> area, float corner, juce::Colour fill, juce::Colour outline);

// A 1 px dashed outline (6 on, 4 off) on `area` inset by half a pixel.
void dashedOutline (juce::Graphics& g, juce::Rectangle<float> area, float corner, juce::Colour colour);

// A round avatar: a glow of the circle in `colour` at `glowAlpha`, then the circle filled from `colour` at its
// top left to `colour` mixed 40 % with black at its bottom right, then `letter` in white, centred.
void avatar (juce::Graphics& g, juce::Rectangle<float> circle, juce::Colour colour, int glowRadius, float glowAlpha,
             const juce::String& letter, const juce::Font& font);

// A glow around an ellipse: a drop shadow of its outline, no offset.
void glow (juce::Graphics& g, juce::Rectangle<float> ellipse, juce::Colour colour, int radius);

// `icon` drawn in `colour`, fitted centred into `area`.
void icon (juce::Graphics& g, int iconId, juce::Colour colour, juce::Rectangle<float> area);

// The first character of `name`, as an avatar shows it.
juce::String initialOf (const juce::String& name);
} // namespace kestrove::rewrite::shell::pairpaint
