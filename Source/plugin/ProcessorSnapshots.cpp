/*
 * Builds the reference and text parts of a cloud snapshot from state the caller passes in. One
 * function obtains the reference part without blocking on a busy library, another names its lanes
 * for display, and the last picks one status and one notice from competing sources. That choice
 * works by order: later assignments override or only fill gaps, so moving a step changes which
 * message wins.
 */
#include "plugin/ProcessorSnapshots.h"

#include "engine/cloud/CloudSyncWorker.h"

#include <map>

namespace kestrove::rewrite
{

namespace
{

constexpr int referenceRestoreFailed = (int) engine::CloudSyncWorker::statusRetrying;
constexpr int referenceError = (int) engine::CloudSyncWorker::statusNeedsAttention;

} // namespace

std::shared_ptr<const CloudSnapshot::ReferencePart>
readReferencePart (std::mutex& libraryMutex, const std::function<CloudSnapshot::ReferencePart()>& buildLocked,
                   PublishedRecord<CloudSnapshot::ReferencePart>& lastPublished)
{
    // The calling thread must not already hold this mutex, since trying to lock a std::mutex twice
    // is undefined.
    std::unique_lock<std::mutex> lock (libraryMutex, std::try_to_lock);

    if (! lock.owns_lock())
    {
        if (auto last = lastPublished.latest())
            return last;

        return std::make_shared<const CloudSnapshot::ReferencePart>();
    }

    auto part = std::make_shared<const CloudSnapshot::ReferencePart> (buildLocked());
    // Published while the library lock is still held, so an older part can't replace one built
    // later.
    lastPublished.publish (part);
    return part;
}

void labelReferenceLanes (std::vector<CloudSnapshot::ReferenceLane>& lanes, const juce::String& accountId,
                          const std::vector<CloudProjectMember>& members)
{
    std::map<juce::String, juce::String> names;
    std::map<juce::String, int> lanesSeen;
    int contributors = 0;

    for (auto& lane : lanes)
    {
        const auto& key = lane.contributorKey;

        if (names.count (key) == 0)
        {
            juce::String name;

            if (key == accountId)
            {
                name = "You";
            }
            else
            {
                // Counts contributors with a handle too: if the first other account has one and
                // the second has none, the second becomes "Contributor 2".
                ++contributors;

                for (const auto& member : members)
                    if (member.accountId == key && member.handle.isNotEmpty())
                        name = member.handle;

                if (name.isEmpty())
                    name = "Contributor " + juce::String (contributors);
            }

            names[key] = name;
        }

        // Audio and MIDI lanes share this count, so an account's audio lane followed by its MIDI
        // lane reads "You audio", "You MIDI 2".
        const auto nth = ++lanesSeen[key];
        lane.label = names[key] + (lane.streamType == 1 ? " MIDI" : " audio");

        if (nth > 1)
            lane.label << " " << nth;

        if (lane.unknownContributor)
            lane.label << snapshot_texts::unknownContributor;
    }
}

void composeSnapshotTexts (CloudSnapshot& snapshot, const SnapshotTextSources& sources)
{
    // The two worker states replace the library's own status, while missing recordings only fill
    // an empty one.
    if (sources.referenceWorkerState == referenceError)
        snapshot.statusText = sources.referenceWorkerErrorText;
    else if (sources.referenceWorkerState == referenceRestoreFailed)
        snapshot.statusText = snapshot_texts::restoreFailed;
    else if (sources.referenceMissingRecordings > 0 && snapshot.statusText.isEmpty())
        snapshot.statusText = snapshot_texts::recordingsMissing;

    if (sources.cloudErrorText.isNotEmpty())
        snapshot.statusText = sources.cloudErrorText;

    if (snapshot.statusText.isEmpty())
        snapshot.statusText = sources.cloudLibraryMessage;

    if (sources.cloudNoticeText.isNotEmpty())
        snapshot.noticeText = sources.cloudNoticeText;

    if (snapshot.noticeText.isEmpty())
    {
        snapshot.noticeText = sources.mainWorkerIssueText;

        if (snapshot.noticeText.isEmpty() && sources.projectListLoaded && snapshot.unconfirmedRecordings > 0)
        {
            // With both flags set, unreadable history wins over the source restriction.
            if ((sources.inventoryFlags & capture_inventory_flags::historyUnreadable) != 0)
                snapshot.noticeText = snapshot_texts::historyUnreadable;
            else if ((sources.inventoryFlags & capture_inventory_flags::sourceRestricted) != 0)
                snapshot.noticeText = snapshot_texts::sourceRestricted;
            else
                snapshot.noticeText = snapshot_texts::unconfirmed;
        }
    }

    // Last fallback, reached only when the worker, cloud error and library message all left the
    // status empty.
    if (snapshot.statusText.isEmpty())
        snapshot.statusText = sources.libraryServiceStatus;

    if (snapshot.loopBoundaryNotReady && snapshot.noticeText.isEmpty())
        snapshot.noticeText = snapshot_texts::loopBoundary;

    // Must stay last, so that no other status hides it.
    if (snapshot.blockExceedsWindow)
        snapshot.statusText = snapshot_texts::blockExceedsWindow;
}

} // namespace kestrove::rewrite
