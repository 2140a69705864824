#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <deque>

namespace kestrove::rewrite::shell
{
// The window's bookkeeping of nearby pairing requests: which request shows which prompt (at most eight, oldest
// first) and which requests recently expired (at most sixteen), so that a repeated request replaces its prompt
// and a repeated expiry says nothing twice. Message thread only.
class LanConsentPrompt
{
public:
    static constexpr std::size_t maxPrompted = 8;
    static constexpr std::size_t maxExpired = 16;

    // What the window does for one event: take a prompt away (a toast id, -1 none), show a new prompt, and tell
    // the user that the request is gone.
    struct Action
    {
        int dismissToastId = -1;
        bool raise = false;
        bool expired = false;
    };

    Action onRequest (std::uint64_t requestId);
    Action onExpired (std::uint64_t requestId);
    // The prompt just raised for the newest request.
    void setNewestToastId (int toastId);
    // The request's prompt was answered or closed: its entry goes. False when it had none.
    bool forget (std::uint64_t requestId);
    // The toast of the request's prompt; -1 when none is tracked.
    int toastIdOf (std::uint64_t requestId) const;
    std::size_t promptedCount() const noexcept { return prompted.size(); }

private:
    struct Entry
    {
        std::uint64_t requestId = 0;
        int toastId = -1;
    };

    int take (std::uint64_t requestId);

    std::deque<Entry> prompted;
    std::deque<std::uint64_t> expiredIds;
};
} // namespace kestrove::rewrite::shell
