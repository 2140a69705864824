#include "editor/ClickFocusKeeper.h"

namespace kestrove::rewrite::editor
{
ClickFocusKeeper::ClickFocusKeeper (juce::Component& w) : window (w)
{
    auto& desktop = juce::Desktop::getInstance();
    desktop.addGlobalMouseListener (this);
    desktop.addFocusChangeListener (this);
}

ClickFocusKeeper::~ClickFocusKeeper()
{
    auto& desktop = juce::Desktop::getInstance();
    desktop.removeGlobalMouseListener (this);
    desktop.removeFocusChangeListener (this);
}

void ClickFocusKeeper::mouseDown (const juce::MouseEvent& e)
{
    // Listeners hear the press after the pressed component took the focus it wanted.
    if (heldAtLoss == nullptr || ! owns (e.eventComponent))
        return;
    auto* now = juce::Component::getCurrentlyFocusedComponent();
    pressedInto = owns (now) ? now : nullptr;
}

void ClickFocusKeeper::globalFocusChanged (juce::Component* focused)
{
    if (! owns (focused))
    {
        // The window lost the focus (to nothing of this window): the focus-in that brings it back restores this.
        if (lastOwn != nullptr)
            heldAtLoss = lastOwn;
        return;
    }
    // The focus callback comes after the whole batch of window events, so it sees the focus-in's restore.
    auto* pressed = pressedInto.getComponent();
    const bool restoredOverThePress = pressed != nullptr && focused == heldAtLoss.getComponent() &&
                                      pressed != focused && pressed->isShowing() && pressed->getWantsKeyboardFocus();
    heldAtLoss = nullptr;
    pressedInto = nullptr;
    lastOwn = focused;
    if (restoredOverThePress)
        pressed->grabKeyboardFocus();
}
} // namespace kestrove::rewrite::editor
