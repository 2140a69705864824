#pragma once

#include "engine/cloud/CloudHttpTransport.h"
#include "friends/FriendRecords.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace kestrove::rewrite
{

/** The friends client of one instance: the signed-in account's roster (cached on disk per origin and account),
    its inbox of session invites, friend requests over the session or by code, roster edits, and session
    invites sent to friends and answered.

    Threads: every public operation, reply handler and hook runs on the message thread. Requests run on one
    pool thread that touches nothing but what it captured, `shutdownFlag` and `Principal::valid`; their replies
    come back through the message queue and are dropped when the account changed or the service shut down.
    `rosterMutex` guards the roster lists, which other threads read for peer names; no hook or request runs
    under it. */
class FriendsService
{
public:
    static constexpr int maxRosterEntries = 200;
    static constexpr int maxRosterBytes = 1048576;
    static constexpr int maxCacheBytes = 262144;
    static constexpr int maxReplyBytes = 262144;
    static constexpr int maxJsonDepth = 16;
    static constexpr int maxInvites = 10;
    static constexpr int maxAnnouncedIds = 64;
    static constexpr int maxAcceptances = 64;
    static constexpr int maxPairingCodeChars = 64;
    static constexpr int maxErrorCodeChars = 128;
    static constexpr int maxNicknameChars = 32;
    static constexpr int minOfferChars = 16;
    static constexpr int maxOfferChars = 64;
    static constexpr std::int64_t inboxIntervalMs = 45000;
    static constexpr std::int64_t maxBackoffMs = 360000;
    static constexpr std::int64_t firstBackoffMs = 90000;
    static constexpr std::int64_t passThrottleMs = 999;
    static constexpr std::int64_t tokenReuseMarginMs = 60000;
    static constexpr std::int64_t shareCodeWaitMs = 30000;
    static constexpr int drainTimeoutMs = 2000;
    static constexpr const char* rosterCacheFileName = "Tavorine.friends.json";

    /** Whom requests are made for: an origin and an account. A refreshed bearer of the same account is the same
        Principal (its credential is replaced in place), so a routine sign-in refresh drops nothing in flight. */
    struct Principal
    {
        juce::String baseUrl;
        /** The account's identity when the credential provider names one, else its bearer. Memory only. */
        juce::String accountKey;
        juce::String credential;
        std::int64_t serial = 0;
        std::atomic<bool> valid { true };
    };

    struct HttpReply
    {
        bool ok = false;
        int status = 0;
        juce::String body;
        juce::String errorCode;
    };

    struct Snapshot
    {
        bool signedIn = false;
        bool rosterLoading = false;
        juce::String rosterError;
        std::vector<engine::friends::Friend> friends;
        std::vector<engine::friends::Friend> blocked;
        std::vector<engine::friends::FriendInvite> incomingInvites;
        std::vector<engine::friends::FriendInvite> outgoingInvites;
        juce::String pendingInviteFriendId;
        juce::String selfId, selfDisplayName, selfAvatarSeed;
        /** Roster fetches in flight, and the roster's digest (`engine::friends::rosterDigest`). */
        int rosterFetches = 0;
        std::uint64_t rosterDigest = 0;
    };

    struct Acceptance
    {
        std::shared_ptr<Principal> principal;
        engine::friends::FriendInvite invite;
        juce::String operationId;
        int recoveryMode = 0;
        bool inFlight = false;
        bool answerAccepted = false;
        bool settled = false;
        bool cancelled = false;
        bool declinePending = false;
        std::uint64_t attempt = 0;
    };

    /** The pairing layer's live share code as the invite flow needs it. */
    struct ParkedCode
    {
        juce::String code;
        std::int64_t expiresAtMs = 0;
        /** Not withdrawn, not spent and not expired. */
        bool usable = false;
        /** The code was already shown on the invite surface. */
        bool surfaced = false;
    };

    /** A live lane of the person a friend invite comes from (slot 0: none). */
    struct LiveLane
    {
        std::uint32_t slot = 0;
        /** A second lane may be offered ("Join anyway"). */
        bool offerSecondLane = false;
        juce::String name;
    };

    /** What the service needs of the processor and its pairing layer; the processor fills these before
        `configure`, tests give their own. Message thread only. */
    struct Host
    {
        std::function<void (const juce::String& name)> setAccountDisplayName;
        std::function<juce::String()> ownDisplayName;
        /** The name the slot's peer announced now (empty when none). */
        std::function<juce::String (unsigned slot)> peerName;
        /** Sends one message on the slot's transport; false when the slot has none or is being torn down. */
        std::function<bool (unsigned slot, const juce::MemoryBlock& message)> sendToPeer;
        std::function<ParkedCode()> parkedCode;
        /** Asks the pairing layer to publish (or surface) a share code; true when a publish started. */
        std::function<bool()> publishShareCode;
        std::function<bool()> hasBrokerOrigin;
        /** Auto-admits the answer under the live code for these friends (the name when one was invited). */
        std::function<void (const juce::String& friendName, const juce::StringArray& friendIds)> armAutoAdmit;
        std::function<LiveLane (const juce::String& friendId, const juce::String& name, bool allowSecondLane)>
            findLiveLane;
        /** The joiner side's friend context: the lane seated for this code gets the friend's identity, and the
            join request carries `proof` (empty when there is none) for the inviting host to check. */
        std::function<void (const juce::String& code, const juce::String& friendId, const juce::String& proof)>
            setFriendJoin;
        std::function<void (const juce::String& code)> brokerJoinWithCode;
        /** The slot's peer was shown to be this account by a friend request exchanged over that slot: the
            pairing layer may seat the identity on a lane that was admitted without one (met by code). */
        std::function<void (unsigned slot, const juce::String& accountId)> bindPeerAccount;
    };

    using Transport = engine::CloudHttpTransport::WorkerTransport;

    FriendsService();
    ~FriendsService();

    FriendsService (const FriendsService&) = delete;
    FriendsService& operator= (const FriendsService&) = delete;

    // Hooks the editor binds while it is open.
    std::function<void()> onChanged;
    std::function<void (const engine::friends::FriendInvite&)> onIncomingInvite;
    std::function<void (const juce::String& name)> onFriendAdded;
    std::function<void (const juce::String& title, const juce::String& message)> onNotice;
    std::function<void (const juce::String& code)> onJoinWithCode;
    std::function<void (const juce::String& inviteId, const juce::String& name)> onAlreadyInSession;

    void setHost (Host newHost) { host = std::move (newHost); }
    /** Tests replace the wall clock, the random source of operation ids and the HTTP transport. */
    void setClock (std::function<std::int64_t()> clock) { wallClock = std::move (clock); }
    void setRandomSource (std::function<bool (void* bytes, size_t count)> source) { randomBytes = std::move (source); }
    void setTransportForTesting (Transport replacement) { transport = std::move (replacement); }

    // Core.
    /** `identity` names the signed-in account (empty when unknown); the roster cache and the Principal are keyed
        on it rather than on the bearer, which changes with every refresh and must never name a file. */
    void configure (juce::String origin, std::function<juce::String()> provider,
                    std::function<juce::String()> identity = {});
    std::shared_ptr<Principal> currentPrincipal();
    bool isPrincipalCurrent() const;
    bool isStillCurrent (const std::shared_ptr<Principal>& candidate);
    bool isSignedIn() const;
    Snapshot snapshot() const;
    void notifyChanged();
    void shutdown();
    bool isShutDown() const { return *shutdownFlag; }
    /** The editor opened or closed: the inbox is polled only while one is open. */
    void setInboxPollingEnabled (bool enabled);
    /** The roster friend with this id. Any thread: false as well when the account changed since the roster
        was loaded (the next service pass reloads it). */
    bool findFriend (const juce::String& friendId, engine::friends::Friend& out) const;

    // Roster and inbox.
    void setRosterCacheFile (const juce::File& baseFile);
    void loadCachedRoster();
    static bool parseRoster (const juce::String& text, std::vector<engine::friends::Friend>& friendsOut,
                             std::vector<engine::friends::Friend>& blockedOut, juce::String& revOut,
                             juce::StringArray* selfOut);
    void refreshRoster();
    void requestRefresh();
    void startInboxPoll (std::int64_t nowMs);
    /** The roster cache file of an origin and account beside the base file. */
    static juce::File rosterCacheFileFor (const juce::File& baseFile, const juce::String& baseUrl,
                                          const juce::String& accountId);

    // Request runner.
    juce::String endpointUrl (const juce::String& operation) const;
    static juce::String jsonBody (const std::vector<std::pair<juce::String, juce::var>>& pairs);
    bool startJob (const juce::String& method, const juce::String& url, const juce::String& body,
                   std::function<void (const HttpReply&)> callback);

    // Offers and edits.
    void mintOfferForSharing();
    void addFriendOverSession (unsigned slot, const juce::String& peerName);
    void redeemOffer (const juce::String& offerToken, const juce::String& senderName, unsigned slot);
    /** The slot's peer sent FRIEND_REFRESH: the roster is fetched again, and when this service sent that slot a
        friend request, the one friend the roster gained is that peer. */
    void noteFriendRefreshFrom (unsigned slot);
    void removeFriend (const juce::String& friendId);
    void blockFriend (const juce::String& friendId);
    void unblockFriend (const juce::String& friendId);
    void setFriendNickname (const juce::String& friendId, const juce::String& nickname);
    void postNotice (const juce::String& title, const juce::String& message);
    void postSignedOutNotice (const juce::String& title);
    void postReplyFailure (const HttpReply& reply, const juce::String& title);
    void noteCredentialRevoked();
    /** The nickname as it is sent; false when it breaks the nickname rule. */
    static bool cleanNickname (const juce::String& text, juce::String& cleaned);

    // Session invites.
    void inviteFriendToSession (const juce::String& friendId);
    void servicePendingStart (std::int64_t nowMs);
    void acceptIncomingInvite (const juce::String& inviteId, bool allowSecondLane);
    void declineIncomingInvite (const juce::String& inviteId);
    /** The inviting side: whether `proof`, sent with a join request under `code`, shows the joiner is a friend
        this service invited under that code. The server is asked which of those invites its addressee accepted
        and with what; each invite vouches for one join. `done` gets the friend's id or empty, on the message
        thread, unless the account changed or the service shut down first. */
    void verifyFriendJoin (const juce::String& code, const juce::String& proof,
                           std::function<void (const juce::String& friendId)> done);

private:
    using TokenWaiter = std::function<void (bool)>;

    std::int64_t now() const { return wallClock ? wallClock() : juce::Time::currentTimeMillis(); }
    bool up (const std::shared_ptr<Principal>& p) const { return ! *shutdownFlag && p != nullptr && p->valid.load(); }
    void resetAccountState (const juce::String& credential);
    /** Any thread: the key a credential's Principal has now (empty when signed out). */
    juce::String accountKeyFor (const juce::String& credential) const;
    juce::String configuredIdentity() const { return identityProvider ? identityProvider().trim() : juce::String(); }
    /** Moves the file an earlier build kept under this credential to the account's name, or deletes it. */
    void retireBearerKeyedCache (const juce::File& accountFile);
    std::int64_t nextJitterMs();

    void ensureFriendsTokenThen (const std::shared_ptr<Principal>& p, TokenWaiter callback);
    void submitJob (const std::shared_ptr<Principal>& p, const juce::String& method, const juce::String& url,
                    const juce::String& body, const juce::String& token,
                    std::function<void (const HttpReply&)> callback, bool retryOn401);
    void finishTokenExchange (const std::shared_ptr<Principal>& p, bool ok, const juce::String& token,
                              std::int64_t expiresAt, const juce::String& credential);
    void finishRequest (const std::shared_ptr<Principal>& p, const HttpReply& reply, const juce::String& method,
                        const juce::String& url, const juce::String& body, bool retryOn401,
                        std::function<void (const HttpReply&)> callback);
    void continueWithToken (const std::shared_ptr<Principal>& p, bool ok, const juce::String& method,
                            const juce::String& url, const juce::String& body, bool retryOn401,
                            std::function<void (const HttpReply&)> callback);
    juce::ThreadPool& pool();

    void handleRosterReply (const std::shared_ptr<Principal>& p, const HttpReply& reply);
    void handleInboxReply (const std::shared_ptr<Principal>& p, const HttpReply& reply);
    bool sendToSlot (unsigned slot, const juce::MemoryBlock& message);

    void handleInviteReply (const std::shared_ptr<Principal>& p, const HttpReply& reply, const juce::String& code,
                            const juce::String& name, const juce::String& friendId);
    bool isAcceptanceLive (const std::shared_ptr<Acceptance>& acceptance);
    void submitAcceptance (const std::shared_ptr<Acceptance>& acceptance, bool allowSecondLane);
    void joinAcceptedInvite (const std::shared_ptr<Acceptance>& acceptance, bool allowSecondLane);
    void handleCapabilitiesReply (const std::shared_ptr<Acceptance>& acceptance, bool allowSecondLane,
                                  std::uint64_t attempt, const HttpReply& reply);
    void handleAnswerReply (const std::shared_ptr<Acceptance>& acceptance, bool allowSecondLane, std::uint64_t attempt,
                            const HttpReply& reply);
    void retireAcceptancesFrom (const juce::String& friendId);
    /** False when the live lane test found the friend and told the user. */
    bool passesDuplicateTest (const std::shared_ptr<Acceptance>& acceptance, bool allowSecondLane);
    juce::String makeOperationId() const;
    juce::String matchJoinProof (const HttpReply& reply, const juce::String& code, const juce::String& digest);

    /** A session invite the server took: which friend, under which code, and whether a join used it. */
    struct SentInvite
    {
        juce::String inviteId, friendId, code;
        bool used = false;
    };
    static constexpr int maxSentInvites = 16;
    std::vector<SentInvite> sentInvites;

    /** A friend request sent over a session slot, with the friends the roster held when it went out. */
    struct SentOffer
    {
        unsigned slot = 0;
        juce::StringArray friendIdsBefore;
        bool refreshed = false;
    };
    std::vector<SentOffer> sentOffers;
    void bindNewFriendToSlot();

    std::vector<std::shared_ptr<Acceptance>> acceptances;
    Host host;
    juce::File rosterCacheBaseFile;
    std::shared_ptr<Principal> principal;
    std::int64_t principalSerial = 0;
    juce::String baseUrl;
    std::function<juce::String()> credentialProvider;
    std::function<juce::String()> identityProvider;
    Transport transport;
    std::function<std::int64_t()> wallClock;
    std::function<bool (void*, size_t)> randomBytes;

    juce::String friendsToken;
    std::int64_t friendsTokenExpiresAtMs = 0;
    juce::String friendsTokenCredential;
    bool tokenExchangeInFlight = false;
    bool signInRequired = false;
    bool revocationAnnounced = false;
    std::vector<TokenWaiter> tokenWaiters;

    mutable std::mutex rosterMutex;
    juce::File activeRosterFile;
    // The account key whose roster the lists hold: other threads cannot read the Principal.
    juce::String rosterAccountKey;
    std::vector<engine::friends::Friend> friends;
    std::vector<engine::friends::Friend> blocked;
    juce::String rosterRev;

    juce::String selfId, selfDisplayName, selfAvatarSeed;

    std::unique_ptr<juce::ThreadPool> jobPool;
    std::shared_ptr<std::atomic<bool>> shutdownFlag;

    bool inboxPollingEnabled = false;
    bool lastSignedIn = false;
    std::int64_t lastPollMs = 0;
    std::int64_t nextInboxDueMs = 0;
    bool rosterStale = false;
    int rosterLoading = 0;
    juce::String rosterError;
    std::int64_t inboxBackoffMs = 0;
    bool inboxInFlight = false;
    std::uint64_t jitterSeed = 0;

    std::vector<engine::friends::FriendInvite> incomingInvites;
    std::vector<engine::friends::FriendInvite> outgoingInvites;
    juce::StringArray announcedInviteIds;

    juce::String pendingInviteFriendId;
    std::int64_t pendingInviteStartedMs = 0;
    bool sharePublishRequested = false;
    bool inviteRequestInFlight = false;
    // The auto-admit record of the live code this service armed: which code, and the friends invited under it.
    juce::String autoAdmitCode;
    juce::StringArray autoAdmitFriendIds;

    friend class FriendsServiceProbe;
};

} // namespace kestrove::rewrite
