#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <vector>

namespace kestrove::rewrite
{

/** One cloud project of the signed-in account, in the order the projects answer lists them. */
struct CloudProject
{
    juce::String projectId;
    juce::String title;
    juce::String role;
    /** The project has ended. */
    bool tombstoned = false;
    /** The account left it. */
    bool left = false;
    /** Built for the editor: the server has no rejoin route, or refused this project's rejoin for good. */
    bool rejoinUnavailable = false;
    /** Built for the editor: this computer syncs the project. */
    bool syncedHere = true;
};

/** One invite sent to the account (incoming: the from fields) or by it (outgoing: the to fields). */
struct CloudProjectInvite
{
    juce::String inviteId;
    juce::String projectId;
    juce::String title;
    juce::String fromHandle;
    juce::String fromDisplayName;
    juce::String message;
    juce::String toHandle;
    juce::String toDisplayName;
    juce::String state;
    std::int64_t createdMs = 0;
    std::int64_t expiresMs = 0;
};

/** One member of a cloud project. */
struct CloudProjectMember
{
    juce::String accountId;
    juce::String handle;
    juce::String role;
};

/** What the service offers the account, as the projects answer says. Each flag needs the one before it:
    placement writes and permission grants need placements, upload attempts need placement writes. */
struct CloudCapabilities
{
    bool placementsV2 = false;
    bool placementWrites = false;
    bool permissionGrants = false;
    bool uploadAttempts = false;
    /** Only with upload attempts, and only when the answer gives a text. */
    juce::String uploadAttemptStorageOrigin;
};

/** The answer of GET "/v1/projects" as read: the account id ("selfAccountId", else "accountId"), the
    capabilities and the valid project rows in answer order. */
struct CloudProjectsAnswer
{
    juce::String accountId;
    CloudCapabilities capabilities;
    std::vector<CloudProject> projects;
};

namespace cloud_account
{
/** Invite rows kept per direction. */
constexpr int maxInviteRows = 64;
constexpr int maxInviteIdChars = 64;
constexpr int maxTitleChars = 200;
constexpr int maxNameChars = 128;
constexpr int maxMessageChars = 512;
constexpr int maxStateChars = 32;
/** State of an incoming invite that does not say. */
constexpr const char* defaultIncomingState = "pending";

/** Marks an account key made from the account identity text. Cloud account ids are decimal digits, so no
    account id can begin with it. */
constexpr const char* identityKeyPrefix = "identity:";

/** The identity with the prefix; empty when the identity is empty. */
juce::String identityAccountKey (const juce::String& identity);

/** 1..64 characters of the cloud id alphabet. */
bool isValidCloudInviteId (const juce::String& id);
} // namespace cloud_account

/** Reads a projects answer. Rows whose id ("projectId", else "id") is no valid project id are skipped. Never
    throws; any value reads (a non-object as an empty answer). */
CloudProjectsAnswer readProjectsAnswer (const juce::var& answer);

/** The rows of one direction of the invites answer ("incoming" or "outgoing"): invalid rows skipped, at most
    64, texts cut by characters. */
std::vector<CloudProjectInvite> readInviteRows (const juce::var& answer, bool incoming);

/** The members answer's rows, leaving out every element that has the key "revokedMs" whatever its value. */
std::vector<CloudProjectMember> readMemberRows (const juce::var& answer);

/** The invite answer: the code ("invite", else "token") and its expiry ("expiresMs" truncated, 0 when
    absent). */
struct CloudInviteCode
{
    juce::String code;
    std::int64_t expiresMs = 0;
};
CloudInviteCode readInviteCode (const juce::var& answer);

} // namespace kestrove::rewrite
