#pragma once

#include <juce_core/juce_core.h>

namespace kestrove::rewrite::host
{
// The text the X clipboard (the CLIPBOARD selection) holds, asked of its owner as a program pasting it would, on a
// connection of its own; empty when nobody owns it or no answer came within the bound. The owner answers from its
// own event loop: a window of this process that owns the clipboard answers only while the message loop turns, so
// call it off the message thread.
juce::String readClipboardText (int timeoutMs);
} // namespace kestrove::rewrite::host
