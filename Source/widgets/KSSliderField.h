#pragma once

#include "tokens/TokenHolder.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace kestrove::rewrite::widgets
{
// A slider with an 80 px value box on its right (settings rows). Dragging reports every value through onChange
// and the final one through onCommit on release; setting the value from code reports nothing.
class KSSliderField : public juce::Component, public tokens::TokenHolder
{
public:
    static constexpr int kValueBoxWidth = 80;
    static constexpr int kTrackReserve = 94; // the value box plus the gap before it

    KSSliderField () = default;
    ~KSSliderField () override = default;

    // Keeps the value inside the new range.
    void setRange (float newMinimum, float newMaximum);
    float getMinimum () const noexcept { return minimum; }
    float getMaximum () const noexcept { return maximum; }

    // Clamps to the range.
    void setValue (float newValue);
    float getValue () const noexcept { return value; }

    void setUnit (const juce::String& newUnit);
    void setZeroText (const juce::String& newZeroText);

    // What the value box shows: the rounded value and the unit, or the zero text when that rounds to 0.
    juce::String valueText () const;

    std::function<void (float)> onChange;
    std::function<void (float)> onCommit;

    void applyTokens (const tokens::Tokens* newTokens) override;
    void paint (juce::Graphics& g) override;
    void mouseDown (const juce::MouseEvent& e) override;
    void mouseDrag (const juce::MouseEvent& e) override;
    void mouseUp (const juce::MouseEvent& e) override;

private:
    void dragTo (float x);

    float minimum = 0.0f, maximum = 1.0f, value = 0.0f;
    juce::String unit, zeroText;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (KSSliderField)
};
} // namespace kestrove::rewrite::widgets
