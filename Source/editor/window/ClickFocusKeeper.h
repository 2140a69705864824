#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace kestrove::rewrite::editor
{
// Keeps the keyboard focus on what a click gave it to when that click also brought the focus back to the window.
// On X11 the window asks for the input focus while it handles the press and gives the focus to the pressed field
// at once; the server's focus-in event is handled after that, in the same batch, and hands the focus back to
// whatever held it when the window last lost it (or to the window's first focusable component). A click-to-focus
// window manager, or a DAW that focuses its plug-in window, does this on every press: it first gives the input
// focus to its own window, so each press into a field is followed by a focus-out and a focus-in. Without this the
// name, the code or the chat line typed next goes to the playlist instead of the field the person clicked. A key
// that comes before the check ran (typed at once after the press) makes it run first and goes to the field.
// Message thread only; it listens to the whole module's desktop and acts only for components of its window.
class ClickFocusKeeper : private juce::MouseListener,
                         private juce::FocusChangeListener,
                         private juce::AsyncUpdater,
                         private juce::KeyListener
{
public:
    explicit ClickFocusKeeper (juce::Component& window);
    ~ClickFocusKeeper() override;

private:
    void mouseDown (const juce::MouseEvent& e) override;
    void globalFocusChanged (juce::Component* focused) override;
    // Runs once the batch of window events that carried the press has been handled.
    void handleAsyncUpdate() override;
    // A key the window's focused component left unhandled while the check is pending.
    bool keyPressed (const juce::KeyPress& key, juce::Component* origin) override;
    // Gives the focus back to the pressed component when a focus-in took it away; that component, or null.
    juce::Component* restorePressedFocus();
    bool owns (const juce::Component* c) const { return c != nullptr && window.isParentOf (c); }
    // Whether `focused` is what a focus-in hands the focus to: the component that held it before the press, or
    // the window's first focusable component.
    bool isRestoredHolder (juce::Component* focused) const;

    juce::Component& window;
    // The window's own focused component seen last (the focus callbacks come after the events that moved it).
    juce::Component::SafePointer<juce::Component> lastOwn;
    // The component the latest press gave the focus to, and what held it before that press.
    juce::Component::SafePointer<juce::Component> pressedInto, heldBefore;
};
} // namespace kestrove::rewrite::editor
