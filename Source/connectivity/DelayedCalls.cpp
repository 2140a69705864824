/*
 * Runs each scheduled call from its own one-shot timer. callAfterDelay lists a Pending and starts
 * it; when it fires, it takes itself out through release, deletes itself and then runs the call.
 * The mutex guards the list and is never held while a call runs, so a call may schedule another.
 */
#include "connectivity/DelayedCalls.h"

#include <algorithm>

namespace kestrove::rewrite
{

class DelayedCalls::Pending final : public juce::Timer
{
public:
    Pending (DelayedCalls& o, std::function<void()> c) : owner (o), call (std::move (c)) {}

    void timerCallback() override
    {
        stopTimer();
        // The timer is deleted before the call runs: the call may schedule more, or destroy the owner.
        auto run = std::move (call);
        auto self = owner.release (this);
        // This deletes the object whose method is running, so only the local `run` may be used
        // from here on.
        self.reset();
        if (run)
            run();
    }

private:
    DelayedCalls& owner;
    std::function<void()> call;
};

DelayedCalls::DelayedCalls() = default;

DelayedCalls::~DelayedCalls()
{
    // Declared outside the locked block, so the timers are destroyed after the mutex is released.
    std::vector<std::unique_ptr<Pending>> dropped;
    {
        const std::lock_guard<std::mutex> lock (mutex);
        dropped.swap (pending);
    }
    for (auto& timer : dropped)
        timer->stopTimer();
}

void DelayedCalls::callAfterDelay (int delayMs, std::function<void()> call)
{
    auto timer = std::make_unique<Pending> (*this, std::move (call));
    auto* started = timer.get();
    const std::lock_guard<std::mutex> lock (mutex);
    // Listed before it starts, so release finds the entry however short the delay.
    pending.push_back (std::move (timer));
    started->startTimer (delayMs);
}

std::size_t DelayedCalls::pendingCount() const
{
    const std::lock_guard<std::mutex> lock (mutex);
    return pending.size();
}

std::unique_ptr<DelayedCalls::Pending> DelayedCalls::release (Pending* fired)
{
    const std::lock_guard<std::mutex> lock (mutex);
    const auto it = std::find_if (pending.begin(), pending.end(),
                                  [fired] (const std::unique_ptr<Pending>& timer) { return timer.get() == fired; });
    if (it == pending.end())
        return {};
    auto found = std::move (*it);
    pending.erase (it);
    return found;
}

} // namespace kestrove::rewrite
