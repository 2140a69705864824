/*
 * Pixel and text helpers for the shell region tests, so that they can look for a colour within an
 * area instead of at an exact glyph pixel.
 */
#pragma once

#include "shell/ShellTestSupport.h"
#include "support/MessagePump.h"

namespace kestrove::rewrite::testing
{
// True when some pixel of `area` is within `tolerance` of `colour`.
inline bool anyPixelNear (const juce::Image& image, juce::Rectangle<int> area, juce::Colour colour, int tolerance = 10)
{
    // Clipping keeps reads inside the image. An area wholly outside it becomes empty and gives
    // false, so a check for absence passes there.
    area = area.getIntersection (image.getBounds());
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            if (coloursNear (image.getPixelAt (x, y), colour, tolerance))
                return true;
    return false;
}

inline juce::String utf8 (const char* text)
{
    return juce::String::fromUTF8 (text);
}

inline juce::String bullets (int n)
{
    return juce::String::repeatedString (utf8 ("\xe2\x80\xa2"), n);
}
} // namespace kestrove::rewrite::testing
