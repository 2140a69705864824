#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace kestrove::rewrite::testing
{
/** Polls the condition every millisecond until it holds or the bound has passed: for what other threads
    bring about, so that no test sleeps for a fixed time. False when the bound passed first. */
inline bool waitUntil (const std::function<bool()>& condition, int timeoutMs = 10000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);
    while (! condition())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }
    return true;
}
} // namespace kestrove::rewrite::testing
