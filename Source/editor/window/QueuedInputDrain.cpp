// JUCE's X11 declarations (its display and symbol table) are opt-in: this file alone asks for them, and is compiled
// on its own (outside the unity batches and the precompiled headers) so that Xlib's macros reach nothing else.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1

#include "editor/window/QueuedInputDrain.h"

#include <juce_events/native/juce_linux_EventLoopInternal.h>
#include <juce_gui_basics/juce_gui_basics.h>

namespace kestrove::rewrite::editor
{
QueuedInputDrain::QueuedInputDrain()
{
    startTimer (periodMs);
}

QueuedInputDrain::~QueuedInputDrain()
{
    stopTimer();
}

void QueuedInputDrain::timerCallback()
{
    auto* windowing = juce::XWindowSystem::getInstanceWithoutCreating();
    if (windowing == nullptr || windowing->getDisplay() == nullptr)
        return;
    // JUCE's handler for the connection dispatches everything Xlib holds (and reads what the socket has) and returns
    // at once when both are empty.
    juce::LinuxEventLoopInternal::invokeEventLoopCallbackForFd (
        juce::X11Symbols::getInstance()->xConnectionNumber (windowing->getDisplay()));
}
} // namespace kestrove::rewrite::editor
