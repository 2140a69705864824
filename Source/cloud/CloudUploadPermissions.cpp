/*
 * Gives every distinct recording version one verdict for a given account, project and epoch. The
 * evidence about the folder is read once up front: ownership rows, saved grants and the marker.
 * Each version then runs through a chain of tests in which the first match sets the reason, and
 * only a version that matches none becomes eligible. Confirming picks a message and saves nothing.
 */
#include "cloud/CloudUploadPermissions.h"

#include "engine/cloud/CaptureOwnershipFiles.h"
#include "engine/cloud/UploadPermissionGrants.h"

#include <map>
#include <set>

#include <sys/stat.h>

namespace kestrove::rewrite
{
namespace
{
using PermissionTexts = CloudUploadPermissions::Texts;
using Accounts = std::map<engine::CaptureRecord, std::set<juce::String>>;

// A marker that is there but holds no text accountId returns an empty string with exists true, so
// assess still compares it with the account under review.
juce::String markerAccount (const juce::File& folder, bool& exists)
{
    const auto file = folder.getChildFile (engine::ownership_files::markerName);
    struct stat info
    {
    };
    // lstat looks at the entry itself, so a symbolic link counts as a marker even when its target
    // is gone.
    exists = ::lstat (file.getFullPathName().toRawUTF8(), &info) == 0;
    if (! exists)
        return {};
    const auto marker = engine::readJsonFileCapped (file, engine::upload_grants::maxFileBytes);
    return marker["accountId"].isString() ? marker["accountId"].toString() : juce::String();
}
} // namespace

std::vector<CloudUploadReviewRow> CloudUploadPermissions::assess (const juce::File& folder,
                                                                  const std::vector<Version>& versions,
                                                                  const juce::String& accountId,
                                                                  const juce::String& projectId,
                                                                  const juce::String& epochId)
{
    // Which accounts the ownership files record each version under, gathered in the pass that summarises the
    // folder. One row that is not a recording's capture row (the silence marker included) leaves the history
    // unreadable.
    Accounts history;
    bool rowsReadable = true;
    const auto provenance = engine::readCaptureProvenanceWithRows (
        folder,
        [&history, &rowsReadable] (const juce::var& row, const juce::String& ownerId)
        {
            engine::CaptureRecord record;
            if (engine::parseCaptureRecord (row, record))
                history[record].insert (ownerId);
            else
                rowsReadable = false;
        });

    std::map<juce::String, engine::UploadPermissionGrant> grants;
    const bool grantsReadable = engine::readUploadPermissionGrants (folder, grants);
    // One unreadable source settles every row, since lost evidence could otherwise pass for a
    // version nobody has recorded.
    const bool historyUnreadable = provenance.evidenceCorrupt || ! grantsReadable || ! rowsReadable;

    bool markerExists = false;
    const auto marker = markerAccount (folder, markerExists);

    std::vector<CloudUploadReviewRow> rows;
    std::set<juce::String> seen;
    for (const auto& version : versions)
    {
        CloudUploadReviewRow row;
        row.key = version.key;
        row.hash = version.hash;
        row.wireBytes = version.wireBytes;
        row.id = engine::cloudRecordingId (version.key, version.hash, version.wireBytes);
        // The id covers key, hash and size, so a repeat of all three is dropped and the first
        // keeps its place.
        if (! seen.insert (row.id).second)
            continue;

        // Looked up without the size. Owners {A} reviewed for A give recordedHere; {A, B} give
        // recordedElsewhere, although A is among them.
        const auto recorded = history.find ({ version.key, version.hash });
        const auto grant = grants.find (row.id);
        // The order matters: a version with both an ownership row and a saved grant is reported by
        // its ownership, and its grant is not looked at.
        if (historyUnreadable)
            row.reason = PermissionTexts::historyUnreadable;
        else if (version.key.peer != 0 || version.hash == engine::silenceMarkerHash ||
                 version.key.streamType == engine::streamTypeByte (engine::StreamType::file))
            row.reason = PermissionTexts::notEligible;
        else if (provenance.copiedSource)
            row.reason = PermissionTexts::copied;
        else if (markerExists && marker != accountId)
            row.reason = PermissionTexts::olderAttribution;
        else if (recorded != history.end())
            row.reason = recorded->second.size() == 1 && *recorded->second.begin() == accountId
                             ? PermissionTexts::recordedHere
                             : PermissionTexts::recordedElsewhere;
        else if (grant != grants.end())
        {
            const auto& saved = grant->second;
            // All three must match: this account's grant for another epoch gives otherContext, and
            // the row gets no grantId.
            const bool ours = saved.assertedBy == accountId && saved.projectId == projectId && saved.epochId == epochId;
            row.reason = ours ? PermissionTexts::permissionSaved : PermissionTexts::otherContext;
            if (ours)
                row.grantId = saved.grantId;
        }
        else
        {
            row.reason = PermissionTexts::permissionRequired;
            row.eligible = true;
        }
        rows.push_back (std::move (row));
    }
    return rows;
}

CloudUploadPermissions::Result CloudUploadPermissions::confirmationResult (bool shuttingDown, bool confirmed)
{
    Result result;
    // Closing outranks the answer given, so a confirmed request during shutdown still gets the
    // closing text.
    result.message = shuttingDown ? PermissionTexts::closing
                                  : (! confirmed ? PermissionTexts::notConfirmed : PermissionTexts::unavailable);
    return result;
}

} // namespace kestrove::rewrite
