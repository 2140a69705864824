/*
 * Puts the focus back after a press whose own focus change was undone. A press records the
 * component that now has the focus and the one that held it before, then posts a check. That
 * check, or a key press that comes sooner, compares the record with the present focus, clears it
 * and grabs the focus back if it was lost. The record of the earlier holder relies on focus
 * callbacks arriving after the press has been handled.
 */
#include "editor/window/ClickFocusKeeper.h"

namespace kestrove::rewrite::editor
{
ClickFocusKeeper::ClickFocusKeeper (juce::Component& w) : window (w)
{
    auto& desktop = juce::Desktop::getInstance();
    desktop.addGlobalMouseListener (this);
    desktop.addFocusChangeListener (this);
    window.addKeyListener (this);
}

ClickFocusKeeper::~ClickFocusKeeper()
{
    auto& desktop = juce::Desktop::getInstance();
    desktop.removeGlobalMouseListener (this);
    desktop.removeFocusChangeListener (this);
    window.removeKeyListener (this);
}

void ClickFocusKeeper::mouseDown (const juce::MouseEvent& e)
{
    // Listeners hear the press after the pressed component took the focus it wanted.
    if (! owns (e.eventComponent))
        return;
    auto* now = juce::Component::getCurrentlyFocusedComponent();
    // When the press left the focus where it was, there is nothing to protect and no check is
    // posted.
    if (! owns (now) || now == lastOwn.getComponent())
        return;
    pressedInto = now;
    heldBefore = lastOwn;
    // The focus-in that may hand the focus back comes in the same batch of events as the press; a message posted
    // now is handled after that batch.
    triggerAsyncUpdate();
}

void ClickFocusKeeper::globalFocusChanged (juce::Component* focused)
{
    if (owns (focused))
        lastOwn = focused;
}

bool ClickFocusKeeper::isRestoredHolder (juce::Component* focused) const
{
    // The caller has already ruled out a null `focused`, so an empty or deleted `heldBefore`
    // cannot match here.
    if (focused == heldBefore.getComponent())
        return true;
    const auto traverser = window.createFocusTraverser();
    return traverser != nullptr && traverser->getDefaultComponent (&window) == focused;
}

void ClickFocusKeeper::handleAsyncUpdate()
{
    restorePressedFocus();
}

bool ClickFocusKeeper::keyPressed (const juce::KeyPress& key, juce::Component*)
{
    if (pressedInto == nullptr)
        return false;
    cancelPendingUpdate();
    auto* field = restorePressedFocus();
    // The key was already on its way to the old holder, so it is passed on by hand; false lets it
    // travel on.
    return field != nullptr && field->hasKeyboardFocus (false) && field->keyPressed (key);
}

juce::Component* ClickFocusKeeper::restorePressedFocus()
{
    auto* pressed = pressedInto.getComponent();
    auto* focused = juce::Component::getCurrentlyFocusedComponent();
    // Focus that moved to a child of the pressed component counts as kept.
    const bool takenBack = pressed != nullptr && owns (focused) && focused != pressed &&
                           ! pressed->isParentOf (focused) && isRestoredHolder (focused);
    // Cleared on each path, so one press leads to one restore at most.
    pressedInto = nullptr;
    heldBefore = nullptr;
    if (! takenBack || ! pressed->isShowing() || ! pressed->getWantsKeyboardFocus())
        return nullptr;
    pressed->grabKeyboardFocus();
    return pressed;
}
} // namespace kestrove::rewrite::editor
