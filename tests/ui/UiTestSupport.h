#pragma once

#include "tokens/Tokens.h"

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdlib>

#include <vector>

namespace kestrove::rewrite::testing
{
// A mouse event at (x, y) in `target`'s coordinates, as JUCE would deliver it.
inline juce::MouseEvent mouseAt (juce::Component& target, float x, float y, int clicks = 1)
{
    const juce::Point<float> position (x, y);
    return juce::MouseEvent (juce::Desktop::getInstance ().getMainMouseSource (), position,
                             juce::ModifierKeys (juce::ModifierKeys::leftButtonModifier), 1.0f,
                             juce::MouseInputSource::defaultOrientation, juce::MouseInputSource::defaultRotation,
                             juce::MouseInputSource::defaultTiltX, juce::MouseInputSource::defaultTiltY, &target,
                             &target, juce::Time::getCurrentTime (), position, juce::Time::getCurrentTime (), clicks,
                             false);
}

inline void clickAt (juce::Component& target, float x, float y)
{
    target.mouseDown (mouseAt (target, x, y));
    target.mouseUp (mouseAt (target, x, y));
}

// The component painted into an ARGB image at scale 1, as it would appear on screen.
inline juce::Image snapshot (juce::Component& component)
{
    return component.createComponentSnapshot (component.getLocalBounds (), true, 1.0f);
}

// The component painted over an opaque background, so that colours compare as the eye sees them.
inline juce::Image snapshotOver (juce::Component& component, juce::Colour background)
{
    juce::Image image (juce::Image::ARGB, juce::jmax (1, component.getWidth ()), juce::jmax (1, component.getHeight ()),
                       true);
    juce::Graphics g (image);
    g.fillAll (background);
    component.paintEntireComponent (g, true);
    return image;
}

inline bool isFullyTransparent (const juce::Image& image)
{
    for (int y = 0; y < image.getHeight (); ++y)
        for (int x = 0; x < image.getWidth (); ++x)
            if (image.getPixelAt (x, y).getAlpha () != 0)
                return false;
    return true;
}

inline std::vector<tokens::ThemeId> allThemes ()
{
    std::vector<tokens::ThemeId> themes;
    for (const auto& info : tokens::kThemeTable)
        themes.push_back (info.id);
    return themes;
}

// Channel by channel within `tolerance`: translucent paint goes through premultiplied 8-bit arithmetic.
inline ::testing::AssertionResult coloursNear (juce::Colour actual, juce::Colour expected, int tolerance = 2)
{
    const int d[] = { actual.getAlpha () - expected.getAlpha (), actual.getRed () - expected.getRed (),
                      actual.getGreen () - expected.getGreen (), actual.getBlue () - expected.getBlue () };
    for (int x : d)
        if (std::abs (x) > tolerance)
            return ::testing::AssertionFailure () << actual.toDisplayString (true) << " is not within " << tolerance
                                                  << " of " << expected.toDisplayString (true);
    return ::testing::AssertionSuccess ();
}

inline juce::String hex (juce::Colour c)
{
    return c.toDisplayString (true);
}
} // namespace kestrove::rewrite::testing
