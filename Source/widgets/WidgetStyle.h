#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace kestrove::rewrite::widgets
{
// A disabled control draws every colour with its alpha multiplied by this.
constexpr float kDisabledAlpha = 0.45f;

// Outlines are 1 px wide on the rectangle inset by half a pixel.
constexpr float kOutlineInset = 0.5f;

// `colour` as a control in the given enablement draws it.
juce::Colour inked (juce::Colour colour, bool enabled);

// Each channel moved 1/11 of the way to white (truncated), alpha unchanged: the hover lightening.
juce::Colour lightened (juce::Colour colour);

// Alpha raised by `amount`, capped at 1.
juce::Colour withRaisedAlpha (juce::Colour colour, float amount);

// The bounding box of `text` set on one line in `font`.
juce::Rectangle<float> textBounds (const juce::Font& font, const juce::String& text);

// The width of `text` on one line in `font`, raised to the next whole pixel.
int textWidthCeil (const juce::Font& font, const juce::String& text);

// Fills and outlines a rounded rectangle the way every widget does (outline 1 px on the rect inset by 0.5).
void fillRounded (juce::Graphics& g, juce::Rectangle<float> area, float corner, juce::Colour colour);
void outlineRounded (juce::Graphics& g, juce::Rectangle<float> area, float corner, juce::Colour colour,
                     float thickness = 1.0f);

// Calls a copy of `callback` when it is set: the callee may delete the component that owns the original.
template<typename... Args, typename... Given>
void invokeIfSet (const std::function<void (Args...)>& callback, Given&&... given)
{
    if (callback)
    {
        auto copy = callback;
        copy (std::forward<Given> (given)...);
    }
}

// The pointing hand while enabled, the parent's cursor while disabled.
void updateCursorForEnablement (juce::Component& component);
} // namespace kestrove::rewrite::widgets
