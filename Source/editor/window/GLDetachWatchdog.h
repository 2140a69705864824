#pragma once

#include <juce_core/juce_core.h>

#include <atomic>

namespace kestrove::rewrite
{
// Watches the OpenGL detach of a closing window from a thread of its own. When the detach has not returned
// within the limit, the graphics driver is taken to be stuck: the watchdog logs it and writes one line to the
// standard error stream, and then leaves the detach to finish in its own time. It never ends the process: the
// host holds the user's unsaved project, and a hang the user can see and report costs less than losing it.
class GLDetachWatchdog : private juce::Thread
{
public:
    static constexpr int defaultLimitMs = 4000;
    static constexpr int pollMs = 25;
    static constexpr const char* hangLogLine = "EDITOR: OpenGL detach still blocked after 4000ms - the graphics "
                                               "driver has not returned; waiting for it rather than ending the host";
    static constexpr const char* hangStderrLine = "Kestrove: OpenGL detach blocked for 4000 ms; waiting for the "
                                                  "graphics driver rather than ending the host.";

    // Starts watching at once.
    explicit GLDetachWatchdog (int limitMs = defaultLimitMs);
    // Marks the detach done and joins the thread.
    ~GLDetachWatchdog() override;

    // The detach returned: the watchdog stops without a word if it has not fired yet.
    void markDone();

    bool hasFired() const noexcept { return fired.load(); }

private:
    void run() override;

    const int limitMs;
    std::atomic<bool> done { false };
    std::atomic<bool> fired { false };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (GLDetachWatchdog)
};
} // namespace kestrove::rewrite
