#pragma once

#include "tokens/TokenHolder.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace kestrove::rewrite::shell
{
// Base of every region and popover of the window: a component that hands a new theme to all of its themed
// descendants and repaints. Changing the theme re-creates nothing.
class Region : public juce::Component, public tokens::TokenHolder
{
public:
    using juce::Component::Component;

    void applyTokens (const tokens::Tokens* newTokens) override;
};

// Gives `newTokens` to every descendant of `root` (not to root itself) that is a TokenHolder, depth first in
// child order. The child count is re-read after each child, so a holder that adds or removes children while it
// applies the tokens does not break the walk.
void propagateTokens (juce::Component& root, const tokens::Tokens* newTokens);

// Lays the component out again and repaints all of it.
void relayoutAndRepaint (juce::Component& component);
} // namespace kestrove::rewrite::shell
