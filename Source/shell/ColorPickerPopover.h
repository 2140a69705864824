#pragma once

#include "tokens/TokenHolder.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <set>

namespace kestrove::rewrite::shell
{
// The palette from which the user picks the own lane's colour: an "Auto · by name" row and the twelve lane
// colours in two rows of six. Colours other lanes use are dimmed, crossed and cannot be picked.
class ColorPickerPopover : public juce::Component, public tokens::TokenHolder
{
public:
    static constexpr int kWidth = 196;
    static constexpr int kHeight = 108;
    static constexpr int kAutomatic = -1;

    ColorPickerPopover ();
    ~ColorPickerPopover () override = default;

    void setCurrent (int laneColourIndex);
    int getCurrent () const noexcept { return current; }

    void setTaken (std::set<int> takenIndexes);
    const std::set<int>& getTaken () const noexcept { return taken; }

    static constexpr int kNoPick = -2;

    // The choice a release at (x, y) makes: kAutomatic, a lane colour index, or kNoPick.
    int pickAt (int x, int y) const;

    // The square swatch `index` is drawn in.
    static juce::Rectangle<float> swatchArea (int index);

    // Called with the chosen index, kAutomatic meaning "by name".
    std::function<void (int)> onPick;

    void applyTokens (const tokens::Tokens* newTokens) override;
    void paint (juce::Graphics& g) override;
    void mouseUp (const juce::MouseEvent& e) override;

private:
    const tokens::Tokens* paintTokens = nullptr;
    int current = kAutomatic;
    std::set<int> taken;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ColorPickerPopover)
};
} // namespace kestrove::rewrite::shell
