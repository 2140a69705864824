#pragma once

#include <juce_events/juce_events.h>

#include <atomic>
#include <cstdint>
#include <functional>

namespace kestrove::rewrite
{

/** The processor's 1000 ms message-thread timer of the cloud account: it asks for the projects answer again
    while the account is not known (after 2000, 5000 or 15000 ms following the first three consecutive
    retryable failures, else every 60000 ms), and, while the plug-in window is open, refreshes the invites on
    the first tick after it opened and then whenever more than 44999 ms plus a fresh random offset of
    -5000..4999 ms have passed. It never blocks on the network: the refreshes queue cloud commands. */
class CloudInviteTimer final : public juce::Timer
{
public:
    static constexpr int periodMs = 1000;
    static constexpr std::int64_t invitesPeriodMs = 44999;
    static constexpr int jitterSpanMs = 10000;
    static constexpr int jitterOffsetMs = 5000;

    /** What one tick reads of the cloud state, under the owner's state mutex. */
    struct Due
    {
        /** Signed in, no command in flight, and the account not known and confirmed. */
        bool needProjects = false;
        /** Consecutive retryable failures of the projects request (0 when the last failure was not
            retryable). */
        int failures = 0;
        /** Account known with an id, signed in, no command in flight (the window is checked here). */
        bool needInvites = false;
        /** When the invites were last requested or applied. */
        std::int64_t invitesFetchedMs = 0;
    };

    /** The owner's side; every call comes on the message thread. */
    struct Host
    {
        virtual ~Host() = default;
        virtual Due readCloudRefreshDue() = 0;
        virtual bool isEditorOpen() = 0;
        virtual void refreshCloudProjects() = 0;
        /** Notes the request time (under the state mutex), then queues the invites request. */
        virtual void refreshCloudInvitesAt (std::int64_t nowMs) = 0;
    };

    /** nowMs: the wall clock in milliseconds; randomBelow: a uniform whole number in 0..bound-1. Empty ones
        take the system clock and a per-thread generator seeded from the system. */
    CloudInviteTimer (Host& host, std::function<std::int64_t()> nowMs = {},
                      std::function<int (int bound)> randomBelow = {});
    ~CloudInviteTimer() override;

    void timerCallback() override;

    /** After an account change the projects request is due again at once. Any thread. */
    void resetProjectsAttempt() noexcept { projectsAttemptMs.store (0); }

    /** The wait after the last projects request for this many consecutive retryable failures. */
    static std::int64_t projectsRetryPeriodMs (int failures) noexcept;

    std::int64_t currentJitterMs() const noexcept { return invitesJitterMs; }

private:
    Host& host;
    std::function<std::int64_t()> clock;
    std::function<int (int)> random;

    std::atomic<std::int64_t> projectsAttemptMs { 0 };
    std::int64_t invitesJitterMs = 0;
    bool editorWasOpen = false;

    JUCE_DECLARE_NON_COPYABLE (CloudInviteTimer)
};

} // namespace kestrove::rewrite
