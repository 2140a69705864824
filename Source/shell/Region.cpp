/*
 * Hands one token pointer down a component tree, giving it to a holder before that holder's
 * descendants. Region::applyTokens stores the pointer, then walks its children as propagateTokens
 * does. A nested Region walks its own subtree and is then walked again from above, so applyTokens
 * on a holder must tolerate repeated calls.
 */
#include "shell/Region.h"

namespace kestrove::rewrite::shell
{
void Region::applyTokens (const tokens::Tokens* newTokens)
{
    themeTokens = newTokens;

    for (int i = 0; i < getNumChildComponents (); ++i)
    {
        juce::Component::SafePointer<juce::Component> child (getChildComponent (i));
        if (auto* holder = dynamic_cast<tokens::TokenHolder*> (child.getComponent ()))
            holder->applyTokens (newTokens);

        // Applying the tokens may have deleted the child.
        if (child != nullptr)
            propagateTokens (*child, newTokens);
    }

    repaint ();
}

void propagateTokens (juce::Component& root, const tokens::Tokens* newTokens)
{
    for (int i = 0; i < root.getNumChildComponents (); ++i)
    {
        juce::Component::SafePointer<juce::Component> child (root.getChildComponent (i));
        if (auto* holder = dynamic_cast<tokens::TokenHolder*> (child.getComponent ()))
            holder->applyTokens (newTokens);

        // Applying the tokens may have deleted the child.
        if (child != nullptr)
            propagateTokens (*child, newTokens);
    }
}

void relayoutAndRepaint (juce::Component& component)
{
    // Called directly because setting unchanged bounds would not trigger a new layout.
    component.resized ();
    component.repaint ();
}
} // namespace kestrove::rewrite::shell
