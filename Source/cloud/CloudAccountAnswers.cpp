/*
 * Turns parsed JSON answers of the cloud into plain structs and keeps no state between calls. The
 * small helpers at the top fix the reading rules: text is cut by characters, numbers fall back to
 * 0, flags must be real booleans and rows come only from a real array. The readers build on them,
 * starting from an empty result and skipping rows they cannot use, so a malformed answer yields
 * less data instead of an error. Ids are checked before a project or invite row is kept, while
 * member rows and invite codes are taken over without such a check.
 */
#include "cloud/CloudAccountAnswers.h"

#include "engine/cloud/CloudJsonValues.h"
#include "engine/foundation/SettingsKeys.h"

#include <limits>

namespace kestrove::rewrite
{
namespace
{
// A URL carries all these characters without percent-encoding, so an id made of them needs no
// escaping there.
constexpr const char* idAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._~-";

/** The property as text cut to its first maxChars characters (not bytes); absent or void gives empty. */
juce::String textOf (const juce::var& object, const char* name, int maxChars)
{
    const auto& value = object[name];
    if (value.isVoid() || value.isUndefined())
        return {};
    return value.toString().substring (0, maxChars);
}

/** The property truncated to a whole number; 0 when absent or not a usable number. */
std::int64_t wholeNumberOf (const juce::var& object, const char* name)
{
    std::int64_t out = 0;
    return engine::readJsonNumber (object[name], out) ? out : 0;
}

// Reads a time stamp as a yes or no: 0, a negative value or an unreadable one counts as no, so a
// "leftMs" of 0 does not mark the project as left.
bool positive (const juce::var& object, const char* name)
{
    std::int64_t out = 0;
    return object.hasProperty (name) && engine::readJsonNumber (object[name], out) && out > 0;
}

// Only a JSON true counts. The text "true" and the number 1 would also convert to true, so the
// type is tested first.
bool isTrue (const juce::var& capabilities, const char* name)
{
    return capabilities[name].isBool() && (bool) capabilities[name];
}

// Null when the answer is no object or the property is absent or no array. The pointer reaches
// into the answer, which must outlive its use.
const juce::Array<juce::var>* arrayOf (const juce::var& answer, const char* name)
{
    return answer.isObject() ? answer[name].getArray() : nullptr;
}
} // namespace

namespace cloud_account
{
// An empty identity stays empty, so the bare prefix never becomes a key shared by everyone without
// an identity.
juce::String identityAccountKey (const juce::String& identity)
{
    return identity.isEmpty() ? juce::String() : identityKeyPrefix + identity;
}

bool isValidCloudInviteId (const juce::String& id)
{
    // containsOnly accepts an empty text, so emptiness needs its own test.
    return id.isNotEmpty() && id.length() <= maxInviteIdChars && id.containsOnly (idAlphabet);
}
} // namespace cloud_account

CloudProjectsAnswer readProjectsAnswer (const juce::var& answer)
{
    CloudProjectsAnswer read;
    if (! answer.isObject())
        return read;

    const auto& self = answer["selfAccountId"];
    // The fallback applies when "selfAccountId" is absent or null. An empty text is not void, so
    // it is kept and leaves the account unknown.
    const auto& id = self.isVoid() ? answer["accountId"] : self;
    read.accountId = id.isVoid() ? juce::String() : id.toString();

    // Without an account id the capabilities keep their false defaults whatever the answer offers;
    // the project rows below are still read.
    if (read.accountId.isNotEmpty())
    {
        const auto& c = answer["capabilities"];
        auto& caps = read.capabilities;
        caps.placementsV2 = isTrue (c, "placementsV2");
        // The order of these lines matters, as each dependent flag reads one set above it. With
        // placementsV2 false and "uploadAttemptsV1" true, placementWrites becomes false and then
        // so does uploadAttempts.
        caps.placementWrites = caps.placementsV2 && isTrue (c, "placementWrites");
        caps.permissionGrants = caps.placementsV2 && isTrue (c, "permissionGrantsV1");
        caps.uploadAttempts = caps.placementWrites && isTrue (c, "uploadAttemptsV1");
        if (caps.uploadAttempts && c["uploadAttemptStorageOrigin"].isString())
            caps.uploadAttemptStorageOrigin = c["uploadAttemptStorageOrigin"].toString();
    }

    if (const auto* rows = arrayOf (answer, "projects"))
        for (const auto& row : *rows)
        {
            if (! row.isObject())
                continue;
            // Presence decides here, not content: a null "projectId" is taken as it stands and
            // "id" is not consulted, unlike the account id above.
            const auto& rowId = row.hasProperty ("projectId") ? row["projectId"] : row["id"];
            CloudProject project;
            project.projectId = rowId.isString() ? rowId.toString() : juce::String();
            if (! engine::isValidCloudProjectId (project.projectId))
                continue;
            project.title = row["title"].isVoid() ? juce::String() : row["title"].toString();
            project.role = row["role"].isVoid() ? juce::String() : row["role"].toString();
            // Left and ended projects stay in the list with their mark set, so a caller that wants
            // only active ones must filter.
            project.left = positive (row, "leftMs");
            project.tombstoned = positive (row, "tombstonedMs");
            read.projects.push_back (std::move (project));
        }
    return read;
}

std::vector<CloudProjectInvite> readInviteRows (const juce::var& answer, bool incoming)
{
    using namespace cloud_account;
    std::vector<CloudProjectInvite> rows;
    const auto* elements = arrayOf (answer, incoming ? "incoming" : "outgoing");
    if (elements == nullptr)
        return rows;

    for (const auto& element : *elements)
    {
        // The cap counts kept rows, not elements looked at: of 70 elements whose first 10 are
        // invalid, the other 60 are all kept if valid.
        if ((int) rows.size() >= maxInviteRows)
            break;
        if (! element.isObject())
            continue;

        CloudProjectInvite invite;
        invite.inviteId = element["inviteId"].isString() ? element["inviteId"].toString() : juce::String();
        invite.projectId = element["projectId"].isString() ? element["projectId"].toString() : juce::String();
        if (! isValidCloudInviteId (invite.inviteId) || ! engine::isValidCloudProjectId (invite.projectId))
            continue;

        invite.title = textOf (element, "title", maxTitleChars);
        invite.message = textOf (element, "message", maxMessageChars);
        if (incoming)
        {
            invite.fromHandle = textOf (element, "fromHandle", maxNameChars);
            invite.fromDisplayName = textOf (element, "fromDisplayName", maxNameChars);
        }
        else
        {
            invite.toHandle = textOf (element, "toHandle", maxNameChars);
            invite.toDisplayName = textOf (element, "toDisplayName", maxNameChars);
        }
        // The default stands in only for an absent key. A "state" that is present but null reads
        // as empty text, for incoming invites too.
        invite.state = element.hasProperty ("state") ? textOf (element, "state", maxStateChars)
                                                     : juce::String (incoming ? defaultIncomingState : "");
        invite.createdMs = wholeNumberOf (element, "createdMs");
        invite.expiresMs = wholeNumberOf (element, "expiresMs");
        rows.push_back (std::move (invite));
    }
    return rows;
}

std::vector<CloudProjectMember> readMemberRows (const juce::var& answer)
{
    std::vector<CloudProjectMember> rows;
    if (const auto* elements = arrayOf (answer, "members"))
        for (const auto& element : *elements)
        {
            // A revoked member is left out whatever the value says, a null included.
            if (! element.isObject() || element.hasProperty ("revokedMs"))
                continue;
            // The values fill the struct by position, so they must follow its field order:
            // accountId, handle, role. The largest int as limit leaves the texts uncut.
            rows.push_back ({ textOf (element, "accountId", std::numeric_limits<int>::max()),
                              textOf (element, "handle", std::numeric_limits<int>::max()),
                              textOf (element, "role", std::numeric_limits<int>::max()) });
        }
    return rows;
}

CloudInviteCode readInviteCode (const juce::var& answer)
{
    CloudInviteCode read;
    if (! answer.isObject())
        return read;
    // A present "invite" wins even when null, which gives an empty code without trying "token".
    const auto& code = answer.hasProperty ("invite") ? answer["invite"] : answer["token"];
    read.code = code.isVoid() ? juce::String() : code.toString();
    read.expiresMs = wholeNumberOf (answer, "expiresMs");
    return read;
}

} // namespace kestrove::rewrite
