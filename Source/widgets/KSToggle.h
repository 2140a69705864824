#pragma once

#include "tokens/TokenHolder.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace kestrove::rewrite::widgets
{
// A switch with a label and an optional explanatory line. A click flips it with a 150 ms ease-out knob
// animation (snapped while reduce motion is on) and then reports the new state.
class KSToggle : public juce::Component, public tokens::TokenHolder, public juce::Timer
{
public:
    static constexpr int kTimerIntervalMs = 16;
    static constexpr double kTickSeconds = 1.0 / 60.0;
    static constexpr double kAnimationSeconds = 0.15;

    KSToggle ();
    ~KSToggle () override;

    // Sets the state without animation and without calling onChange; the same value does nothing at all.
    void setOn (bool shouldBeOn);
    bool isOn () const noexcept { return on; }

    void setLabel (const juce::String& newLabel);
    const juce::String& getLabel () const noexcept { return label; }

    void setSubLabel (const juce::String& newSubLabel);
    const juce::String& getSubLabel () const noexcept { return subLabel; }

    // Turning reduce motion on while the knob moves snaps it to its end position.
    void setReduceMotion (bool shouldReduce);
    bool getReduceMotion () const noexcept { return reduceMotion; }

    // 0 (off) .. 1 (on); follows the animation.
    float getKnobPosition () const noexcept { return knob; }

    std::function<void (bool)> onChange;

    void applyTokens (const tokens::Tokens* newTokens) override;
    void paint (juce::Graphics& g) override;
    void mouseDown (const juce::MouseEvent& e) override;
    void enablementChanged () override;
    void timerCallback () override;

private:
    void snapKnob ();

    bool on = true;
    bool reduceMotion = false;
    float knob = 1.0f;
    float animationStart = 1.0f;
    double elapsedSeconds = 0.0;
    juce::String label, subLabel;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (KSToggle)
};

// Sets the reduce-motion flag of every KSToggle in the tree under `root` (a toggle's own children are not
// visited).
void applyReduceMotion (juce::Component& root, bool reduce);
} // namespace kestrove::rewrite::widgets
