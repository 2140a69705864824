#pragma once

#include <atomic>
#include <cstdint>

namespace kestrove::rewrite::editor
{
// Time since `since` on JUCE's 32-bit millisecond counter; unsigned, so the counter's wrap is harmless.
constexpr std::uint32_t elapsedMs (std::uint32_t now, std::uint32_t since) noexcept
{
    return now - since;
}

// A duty of the 50 ms pass that runs when more than period - 1 ms passed since it last ran.
class PassGate
{
public:
    explicit PassGate (std::uint32_t periodMs) noexcept : period (periodMs) {}

    // True (and the duty counts as run now) when the period has passed.
    bool fire (std::uint32_t now) noexcept
    {
        if (elapsedMs (now, last) <= period - 1)
            return false;
        last = now;
        return true;
    }

private:
    std::uint32_t period;
    std::uint32_t last = 0;
};

// The same gate shared by every editor of the process, so that several open windows together run the duty
// once per period. Message thread only in the product; atomic so that tests may drive it from anywhere.
class SharedPassGate
{
public:
    explicit SharedPassGate (std::uint32_t periodMs) noexcept : period (periodMs) {}

    bool fire (std::uint32_t now) noexcept
    {
        auto seen = last.load();
        while (elapsedMs (now, seen) > period - 1)
            if (last.compare_exchange_weak (seen, now))
                return true;
        return false;
    }

private:
    std::uint32_t period;
    std::atomic<std::uint32_t> last { 0 };
};

constexpr std::uint32_t kHeartbeatPeriodMs = 3000;

// The process-wide gate of the message-thread heartbeat line.
SharedPassGate& processHeartbeatGate();
} // namespace kestrove::rewrite::editor
