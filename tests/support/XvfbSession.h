#pragma once

#include <juce_core/juce_core.h>

namespace kestrove::rewrite::testing
{
// A private X server (Xvfb) for the window tests, on a display number no other server uses, stopped (by its
// process id) when the object dies. usable() is false, with the reason in whyNot(), when Xvfb is not installed,
// does not come up, or offers no GLX through Mesa; the tests then skip with that reason.
class XvfbSession
{
public:
    explicit XvfbSession (int width = 2048, int height = 2048);
    ~XvfbSession();

    XvfbSession (const XvfbSession&) = delete;
    XvfbSession& operator= (const XvfbSession&) = delete;

    bool usable() const noexcept { return ready; }
    const juce::String& whyNot() const noexcept { return reason; }
    // ":N", for the DISPLAY of a child process.
    const juce::String& display() const noexcept { return name; }

private:
    int serverPid = -1;
    juce::String name;
    juce::String reason;
    bool ready = false;
};
} // namespace kestrove::rewrite::testing
