#include "cloud/CloudUploadPermissions.h"

#include "engine/cloud/CaptureOwnershipFiles.h"
#include "engine/cloud/UploadPermissionGrants.h"

#include <filesystem>
#include <map>
#include <set>

#include <sys/stat.h>

namespace kestrove::rewrite
{
namespace
{
namespace fs = std::filesystem;
using Texts = CloudUploadPermissions::Texts;
using Accounts = std::map<engine::CaptureRecord, std::set<juce::String>>;

/** Which accounts the folder's ownership files record each version under. False when the history cannot be
    read in full: a file beyond 256 or beyond the 16 MiB budget, one without a "captures" array, or one row
    that is not a capture row. File names are not compared with their account ids here. */
bool readHistory (const juce::File& folder, Accounts& accounts)
{
    using namespace engine::ownership_files;
    std::int64_t budget = maxScannedOwnershipBytes;
    int count = 0;
    std::error_code error;
    for (fs::directory_iterator it (folder.getFullPathName().toStdString(), error), end; ! error && it != end;
         it.increment (error))
    {
        std::error_code statusError;
        const auto status = it->symlink_status (statusError);
        const auto name = juce::String (it->path().filename().string());
        if (statusError || fs::is_directory (status) || ! name.startsWith (ownershipPrefix) ||
            ! name.endsWith (ownershipSuffix))
            continue;

        // A symbolic link counts with its own size and is then refused by the reader.
        struct stat info
        {
        };
        const auto size = ::lstat (it->path().c_str(), &info) == 0 ? (std::int64_t) info.st_size : 0;
        if (++count > maxScannedOwnershipFiles || size > budget)
            return false;

        std::int64_t bytesRead = 0;
        const auto content = engine::readJsonFileCapped (folder.getChildFile (name), budget, &bytesRead);
        budget -= bytesRead;
        const auto* captures = content["captures"].getArray();
        if (captures == nullptr)
            return false;
        const auto accountId = content["accountId"].toString();
        for (const auto& row : *captures)
        {
            engine::CaptureRecord record;
            if (! engine::parseCaptureRecord (row, record))
                return false;
            accounts[record].insert (accountId);
        }
    }
    return ! error;
}

juce::String markerAccount (const juce::File& folder, bool& exists)
{
    const auto file = folder.getChildFile (engine::ownership_files::markerName);
    struct stat info
    {
    };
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
    const auto provenance = engine::readCaptureProvenance (folder);

    std::map<juce::String, engine::UploadPermissionGrant> grants;
    const bool grantsReadable = engine::readUploadPermissionGrants (folder, grants);

    Accounts history;
    bool historyUnreadable = provenance.evidenceCorrupt;
    if (! historyUnreadable)
        historyUnreadable = ! grantsReadable || ! readHistory (folder, history);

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
        if (! seen.insert (row.id).second)
            continue;

        const auto recorded = history.find ({ version.key, version.hash });
        const auto grant = grants.find (row.id);
        if (historyUnreadable)
            row.reason = Texts::historyUnreadable;
        else if (version.key.peer != 0 || version.hash == engine::silenceMarkerHash ||
                 version.key.streamType == engine::streamTypeByte (engine::StreamType::file))
            row.reason = Texts::notEligible;
        else if (provenance.copiedSource)
            row.reason = Texts::copied;
        else if (markerExists && marker != accountId)
            row.reason = Texts::olderAttribution;
        else if (recorded != history.end())
            row.reason = recorded->second.size() == 1 && *recorded->second.begin() == accountId
                             ? Texts::recordedHere
                             : Texts::recordedElsewhere;
        else if (grant != grants.end())
        {
            const auto& saved = grant->second;
            const bool ours = saved.assertedBy == accountId && saved.projectId == projectId && saved.epochId == epochId;
            row.reason = ours ? Texts::permissionSaved : Texts::otherContext;
            if (ours)
                row.grantId = saved.grantId;
        }
        else
        {
            row.reason = Texts::permissionRequired;
            row.eligible = true;
        }
        rows.push_back (std::move (row));
    }
    return rows;
}

CloudUploadPermissions::Result CloudUploadPermissions::confirmationResult (bool shuttingDown, bool confirmed)
{
    Result result;
    result.message = shuttingDown ? Texts::closing : (! confirmed ? Texts::notConfirmed : Texts::unavailable);
    return result;
}

} // namespace kestrove::rewrite
