#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace kestrove::rewrite::editor
{
// Keeps the keyboard focus on what a click gave it to when that click also brought the focus back to the window.
// On X11 the window asks for the input focus while it handles the press and gives the focus to the pressed field
// at once; the server's focus-in event is handled after that, in the same batch, and hands the focus back to
// whatever held it when the window last lost it. Without this, the first click into the chat's message field
// after working in another window leaves the field unfocused and the line typed next goes nowhere.
// Message thread only; it listens to the whole module's desktop and acts only for components of its window.
class ClickFocusKeeper : private juce::MouseListener, private juce::FocusChangeListener
{
public:
    explicit ClickFocusKeeper (juce::Component& window);
    ~ClickFocusKeeper() override;

private:
    void mouseDown (const juce::MouseEvent& e) override;
    void globalFocusChanged (juce::Component* focused) override;
    bool owns (const juce::Component* c) const { return c != nullptr && window.isParentOf (c); }

    juce::Component& window;
    // The window's own focused component seen last, the one that held the focus when the window lost it (what the
    // focus-in hands it back to), and where the first press after that put it.
    juce::Component::SafePointer<juce::Component> lastOwn, heldAtLoss, pressedInto;
};
} // namespace kestrove::rewrite::editor
