#pragma once

#include <juce_core/juce_core.h>

namespace kestrove::rewrite::host
{
// Drops files on the window at a screen point as a file manager would, through the X drag-and-drop protocol
// (XDND) on a connection of its own: the window under the point that takes drops is told the drag entered,
// moved there and dropped, and is handed the files as a "text/uri-list" when it asks for them. True once the
// window said it finished with the drop within the bound. The window answers from its own event loop (which may
// be this process's message loop), so call it off the message thread.
bool dropFiles (const juce::StringArray& paths, int x, int y, int timeoutMs);
} // namespace kestrove::rewrite::host
