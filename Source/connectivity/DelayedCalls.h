#pragma once

#include <juce_events/juce_events.h>

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace kestrove::rewrite
{

/** One-shot calls on the message thread that belong to their owner: a call still pending when the owner goes
    is dropped with it, instead of waiting in the process's timer list (and keeping what it captured) after
    the instance has gone. Destroy it on the message thread, where the calls run. */
class DelayedCalls
{
public:
    DelayedCalls();
    ~DelayedCalls();

    DelayedCalls (const DelayedCalls&) = delete;
    DelayedCalls& operator= (const DelayedCalls&) = delete;

    /** Runs the call once, on the message thread, after the delay; any thread. */
    void callAfterDelay (int delayMs, std::function<void()> call);

    /** Calls waiting to run. */
    std::size_t pendingCount() const;

private:
    class Pending;

    /** Takes the fired call's timer out of the list and hands it back for destruction. */
    std::unique_ptr<Pending> release (Pending* fired);

    mutable std::mutex mutex;
    std::vector<std::unique_ptr<Pending>> pending;
};

} // namespace kestrove::rewrite
