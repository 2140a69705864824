#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace kestrove::rewrite::engine
{

/** A stop request with a grace period, shared with requests that may outlive the call that started them (every
    predicate holds the state itself). immediate() turns true as soon as the stop is requested; afterGrace() only
    once the grace given with the request has run out, so that a last request may still go out within a bound. */
class GracedStop
{
public:
    /** Requests the stop; the grace counts from the first request until clear(). Any thread. */
    void request (int graceMs) noexcept
    {
        const auto deadline = nowMs() + graceMs;
        std::int64_t none = 0;
        state->deadlineMs.compare_exchange_strong (none, deadline);
        state->requested.store (true);
    }

    /** Lets requests run again (an instance prepared again after its teardown). */
    void clear() noexcept
    {
        state->requested.store (false);
        state->deadlineMs.store (0);
    }

    bool isRequested() const noexcept { return state->requested.load(); }

    std::function<bool()> immediate() const
    {
        return [shared = state] { return shared->requested.load(); };
    }

    std::function<bool()> afterGrace() const
    {
        return [shared = state] { return shared->requested.load() && nowMs() >= shared->deadlineMs.load(); };
    }

private:
    struct State
    {
        std::atomic<bool> requested { false };
        std::atomic<std::int64_t> deadlineMs { 0 };
    };

    static std::int64_t nowMs() noexcept
    {
        return std::chrono::duration_cast<std::chrono::milliseconds> (
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    std::shared_ptr<State> state = std::make_shared<State>();
};

} // namespace kestrove::rewrite::engine
