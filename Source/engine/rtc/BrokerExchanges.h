#pragma once

#include "engine/rtc/BrokerClient.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace kestrove::rewrite::engine
{

/** What a broker job body works with: copies taken when the job was made, never the service itself. */
struct BrokerJobContext
{
    juce::String origin;
    HttpTransport transport;
    /** Waits the delay; false when the job must stop. */
    std::function<bool (int delayMs)> wait;
    std::function<double()> jitter;
    /** Monotonic milliseconds (deadlines) and wall-clock milliseconds (join-request expiry). */
    std::function<std::int64_t()> monotonicMs;
    std::function<std::int64_t()> wallClockMs;
};

/** The host's decision on one join request: 0 undecided, 1 admit, -1 refuse; written once. */
struct BrokerApprovalDecision
{
    std::atomic<int> value { 0 };
};

struct BrokerApprovalRequest
{
    juce::String requestId;
    juce::String joinerName;
    /** What a joiner answering a friend's invite sent to prove it is that friend (64 lower-case hex), else
        empty. Only the friends service can tell whether it holds. */
    juce::String joinerProof;
    /** Local wall clock. */
    std::int64_t expiresAtMs = 0;
};

/** What the host job reports when the broker confirmed the park. */
struct BrokerPark
{
    juce::String code;
    juce::String hostToken;
    std::int64_t expiresAtMs = 0;
    std::int64_t deadlineMs = 0;
};

struct BrokerHostOutcome
{
    BrokerError error = BrokerError::None;
    juce::String code;
    std::int64_t expiresAtMs = 0;
    std::int64_t deadlineMs = 0;
    juce::String answerSDP;
    juce::String joinerName;
    /** The broker's id of the join request whose answer this is. */
    juce::String requestId;
    int attempts = 0;
    bool published = false;
    bool repark = false;
    bool approvedAtBroker = false;
};

/** The host exchange's inputs. */
struct BrokerHostJob
{
    juce::String offerSDP;
    /** Re-park under this live code (no mint); empty to mint a new one. */
    juce::String liveCode;
    /** The code a newly minted one replaces, with its token. */
    juce::String previousCode;
    juce::String hostToken;
    int lifetimeSeconds = 900;
    /** The live code's poll deadline (monotonic); 0 when unknown. */
    std::int64_t deadlineMs = 0;
    /** The park, reported before polling starts. */
    std::function<void (const BrokerPark&)> onPark;
    /** A join request, with the decision the message thread will write. */
    std::function<void (const BrokerApprovalRequest&, std::shared_ptr<BrokerApprovalDecision>)> onJoinRequest;
};

namespace Broker
{
constexpr int pollIntervalMs = 1000;
/** While a join request waits for the host, how often the wait between polls looks for the host's decision. */
constexpr int decisionLookMs = 50;
constexpr int pollFailureLimit = 10;
constexpr int joinPollIntervalMs = 3000;
constexpr std::int64_t joinWaitLimitMs = 149999;
} // namespace Broker

/** Mint (unless a live code is given), park the offer, then poll until an answer, a repark, an error or the
    deadline. Runs on a pool thread. */
BrokerHostOutcome runBrokerHostExchange (const BrokerJobContext& context, const BrokerHostJob& job);

struct BrokerRedeemOutcome
{
    BrokerError error = BrokerError::NotConfigured;
    juce::String offerSDP;
    int attempts = 0;
    juce::String joinToken;
    juce::String requestId;
};

/** token, request, then join every 3000 ms until the host's offer arrives or 150 s passed. A join that gives up
    with both tokens known is cancelled at the broker. */
BrokerRedeemOutcome runBrokerRedeem (const BrokerJobContext& context, const juce::String& code,
                                     const juce::String& joinerName, const juce::String& joinerProof = {});

/** Delivers the joiner's answer; None when the broker accepted it. */
BrokerError runBrokerAnswerSubmit (const BrokerJobContext& context, const juce::String& code,
                                   const BrokerRedeemOutcome& redeem, const juce::String& answerSDP);

/** Revokes a code; the result as the log writes it. */
juce::String runBrokerRevoke (const BrokerJobContext& context, const juce::String& code, const juce::String& hostToken,
                              int attempts);

} // namespace kestrove::rewrite::engine
