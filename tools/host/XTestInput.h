#pragma once

#include <juce_core/juce_core.h>

namespace kestrove::rewrite::host
{
// Real input on the X display through the XTEST extension: the server moves its pointer and delivers the
// presses to whatever window is under it, as it would for a person's mouse and keyboard, so a module's window
// receives them through its own toolkit's event handling. Message thread only; every call waits until the
// server has taken the event. False when no display or no XTEST extension is there, or a key name is unknown.
bool fakePointerMove (int x, int y);
bool fakeButton (int button, bool down);
// Makes every later press first give the X input focus to this window (the host's own, 0: no longer), as a
// click-to-focus window manager or a DAW does with its plug-in window: the module's window then meets the
// focus-out, the press and its own focus-in in one batch, as it does in such a host.
void refocusOnPress (unsigned long window);
// An X keysym name ("a", "Return", "Control_L").
bool fakeKey (const juce::String& keysymName, bool down);
// Presses and releases each character in turn (printable ASCII), with Shift where the keyboard map needs it.
bool fakeTyping (const juce::String& text);
// Whether the server sends keys to a window of this process now: the window with its input focus, or one of
// that window's parents, is one this process made. A window takes the focus from a press into its field only
// once its own loop has handled the press and its request has reached the server; keys typed before then go to
// the window that had the focus, another program's in a test with two hosts. Needs prepareXForWindows' handler.
bool keysGoToThisProcess();
} // namespace kestrove::rewrite::host
