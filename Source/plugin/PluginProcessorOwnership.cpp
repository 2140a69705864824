// The processor's side of recording ownership: which account this computer's captures belong to (the capture
// account and the folder's marker), and how many own recordings the account has not confirmed.

#include "plugin/PluginProcessor.h"

#include "engine/cloud/CaptureOwnershipFiles.h"
#include "engine/foundation/DiagnosticsLog.h"
#include "engine/foundation/FileHelpers.h"

#include <sys/stat.h>

namespace kestrove::rewrite
{
namespace
{
constexpr int markerLockWaitMs = 100;
constexpr const char* markerFailedText =
    "Cannot save the recording ownership marker. Cloud uploads are paused; local audio is preserved.";

/** The account the folder's "cloud-provenance.json" names; empty when it is missing, no regular file, too
    large or malformed. */
juce::String readMarkerAccount (const juce::File& folder)
{
    const auto marker = engine::readJsonFileCapped (folder.getChildFile (engine::ownership_files::markerName),
                                                    engine::ownership_files::maxSideFileBytes);
    return marker["accountId"].isString() ? marker["accountId"].toString() : juce::String();
}

juce::String sha256Hex (const juce::String& text)
{
    const auto utf8 = text.toStdString();
    return juce::SHA256 (utf8.data(), utf8.size()).toHexString();
}

/** Writes {"accountId": accountId} as the folder's marker under its inter-process lock, unless it already names
    the account. False when the lock or the write failed. */
bool writeMarker (const juce::File& folder, const juce::String& accountId)
{
    const auto file = folder.getChildFile (engine::ownership_files::markerName);
    juce::InterProcessLock lock ("TavorineCaptureMarker-" + sha256Hex (file.getFullPathName()));
    if (! lock.enter (markerLockWaitMs))
        return false;
    bool ok = readMarkerAccount (folder) == accountId;
    if (! ok)
    {
        const auto text = "{\"accountId\":" + juce::JSON::toString (accountId) + "}";
        ok = engine::writeFileAtomically (file, text.toRawUTF8(), text.getNumBytesAsUTF8());
    }
    lock.exit();
    return ok;
}
} // namespace

void PluginProcessor::adoptCaptureAccount (const juce::String& accountId)
{
    const auto folder = projectCache.projectFolder();
    const auto markerAccount = folder == juce::File() ? juce::String() : readMarkerAccount (folder);

    const std::lock_guard<std::mutex> adoption (captureAccountMutex);
    const bool unchanged = cloudBinding.captureOwner() == accountId && markerAccount == accountId;

    const auto adopt = [this, &accountId, &markerAccount, &folder]
    {
        if (markerAccount != accountId)
            cloudBinding.setCaptureOwner ({});
        if (cloudBinding.captureOwner() != accountId)
        {
            cloudBinding.setCaptureOwner (accountId);
            cloudBinding.renewEpochId();
        }
        captureInventory.bind (folder, accountId);
        captureInventory.flush();

        if (accountId.isEmpty() || folder == juce::File() || writeMarker (folder, accountId))
            return;
        cloudBinding.setCaptureOwner ({});
        {
            const std::lock_guard<std::mutex> lock (cloudStateMutex);
            cloudAccountKnown = false;
            cloudState.statusText = markerFailedText;
        }
        engine::logToDiagnostics ("CLOUD: the recording ownership marker could not be saved in " +
                                  engine::abbreviatePathForLog (folder.getFullPathName()) +
                                  " - uploads pause until it can be");
        applyCloudSyncEnabled();
    };

    // The chunk being captured closes under the ownership file bound until now before the store moves on. With
    // none bound yet (the first account of this instance) there is nothing to close under, and a quiesce would
    // only cut the take being recorded.
    const bool firstAccount = cloudBinding.captureOwner().isEmpty() && captureInventory.boundAccountId().isEmpty();
    if (unchanged || firstAccount)
        adopt();
    else
        runWithEncoderQuiesced (adopt);
}

void PluginProcessor::recountUnconfirmed()
{
    captureInventory.flush();

    const auto storeGeneration = ownStore.getGeneration();
    const auto ownershipGeneration = captureInventory.ownershipGeneration();
    if (recountedOnce && storeGeneration == recountedStoreGeneration &&
        ownershipGeneration == recountedOwnershipGeneration)
        return;

    std::vector<engine::ChunkStore::IndexEntry> rows;
    ownStore.keysOfPeer (0, rows);
    int count = 0;
    for (const auto& row : rows)
    {
        if (row.contentHash == engine::silenceMarkerHash ||
            row.key.streamType == engine::streamTypeByte (engine::StreamType::file))
            continue;
        if (! captureInventory.isConfirmed (row.key, row.contentHash))
            ++count;
    }

    if (unconfirmedRecordingCount.exchange (count) != count)
        engine::logToDiagnostics ("CLOUD-LIB: local recordings without confirmed ownership=" + juce::String (count));
    recountedOnce = true;
    recountedStoreGeneration = storeGeneration;
    recountedOwnershipGeneration = ownershipGeneration;
}

} // namespace kestrove::rewrite
