#pragma once

#include <juce_events/juce_events.h>

namespace kestrove::rewrite::editor
{
// Hands the X events that wait in Xlib's queue to JUCE's dispatcher. JUCE dispatches the window's X events when the
// connection's socket turns readable, but every round trip made elsewhere on the message thread (JUCE's pointer
// poll every 100 ms while any text field or tooltip is open, a focus query, a paint's completion check) first reads
// all input waiting on the socket into Xlib's queue. What it read sits there, the socket quiet, until more input
// comes: a click, or the name typed after it, waited for the musician's next key or mouse move, however long that
// took. On a loaded machine the gap between the input's arrival and its dispatch grows and such a read falls into
// it often. Message thread only; does nothing while JUCE has no X display open.
class QueuedInputDrain : private juce::Timer
{
public:
    QueuedInputDrain();
    ~QueuedInputDrain() override;

    // How long input can wait in the queue at most, as far as the message thread keeps up.
    static constexpr int periodMs = 20;

private:
    void timerCallback() override;
};
} // namespace kestrove::rewrite::editor
