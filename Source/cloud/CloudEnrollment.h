#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <set>

namespace kestrove::rewrite
{

/** What the session's peers told this instance about cloud projects, and this instance's session enrollment
    capability: the projects peers shared (with the slot), the projects this account was refused, the offered
    capabilities already tried and the capability minted here. One leaf mutex guards it all; no other lock is
    taken while it is held. */
class CloudEnrollment
{
public:
    static constexpr int maxSharedProjects = 32;
    static constexpr int maxRedeemKeys = 64;
    static constexpr int maxRedeemRequests = 3;
    static constexpr int maxMintFailures = 3;
    static constexpr std::int64_t renewBeforeExpiryMs = 300000;

    /** The session-scoped invite token of the bound project, as the cloud returned it. */
    struct Capability
    {
        juce::String projectId;
        juce::String projectHandle;
        juce::String token;
        std::int64_t expiresMs = 0;
        bool mintInFlight = false;
        int mintFailures = 0;
    };

    /** 8..512 bytes, each printable ASCII '!'..'~' other than '"' and '\\'. */
    static bool isUsableToken (const juce::String& token);

    /** Remembers that a peer (slot 1..5, -1 unknown) shared this project; at most 32 ids. */
    void noteShared (const juce::String& projectId, int slot);
    /** The slot that shared the project; false when no peer did. */
    bool sharedSlot (const juce::String& projectId, int& slot) const;

    void noteRefused (const juce::String& projectId, const juce::String& code);
    bool isRefused (const juce::String& projectId) const;
    /** The account is back in the project (a rejoin): peers' shares of it are heard again. */
    void forgetRefusal (const juce::String& projectId);

    enum class Redeem
    {
        send,
        own,
        refusedMembership,
        flood,
        spent
    };
    /** Decides whether an offered capability is requested now, and counts the request when it is. */
    Redeem beginRedeem (const juce::String& projectId, const juce::String& token);
    /** The offered capability joined this account: never asked again, the project no longer refused. */
    void redeemSucceeded (const juce::String& projectId, const juce::String& token);
    /** The cloud refused: forbidden marks the project refused for membership; spent or permanent codes never
        ask that capability again; a retryable code changes nothing. */
    void redeemFailed (const juce::String& projectId, const juce::String& token, bool forbidden, bool final);

    enum class Mint
    {
        none,
        broadcast,
        send
    };
    /** Decides whether a capability for (projectId, handle) is minted now, re-offered, or left alone. */
    Mint beginMint (const juce::String& projectId, const juce::String& handle, std::int64_t nowMs);
    /** A mint reply: true when the token is usable and stored. */
    bool mintAnswered (const juce::String& projectId, const juce::String& handle, const juce::String& token,
                       std::int64_t expiresMs);
    void mintFailed();

    /** The capability to offer for the bound project; empty token when there is none to offer. */
    Capability offerFor (const juce::String& boundProjectId, std::int64_t nowMs) const;
    Capability capability() const;

    /** A sign-in, sign-out or another account: everything but the shared projects, a mint under way included. */
    void resetForAccount();

private:
    static juce::String keyOf (const juce::String& projectId, const juce::String& token);

    mutable std::mutex mutex;
    std::map<juce::String, int> sharedProjects;
    std::set<juce::String> refusedProjects;
    juce::String lastRefusedProject, lastRefusalCode;
    Capability minted;
    std::map<juce::String, int> redeemAttempts;
    std::set<juce::String> refusedMemberships;
};

} // namespace kestrove::rewrite
