#pragma once

#include "support/VirtualDisplay.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace kestrove::rewrite::testing
{
/** Starts this process's private X server (startVirtualDisplay) and has JUCE read its screens again: whether
    windows (questions, guides, menus) have a screen to open on. Without a server of its own a test process would
    open them on ":0" whenever another program runs a server there, and nowhere otherwise. */
inline bool displayReady()
{
    if (! startVirtualDisplay())
        return false;
    const_cast<juce::Displays&> (juce::Desktop::getInstance().getDisplays()).refresh();
    return juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() != nullptr;
}
} // namespace kestrove::rewrite::testing
