#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>

namespace kestrove::rewrite::shell
{
// What the cloud sync card shows, rebuilt by the editor on every cloud refresh and copied into the card as a
// whole. The card keeps no other state.
struct CloudSyncView
{
    // A cloud origin is configured; without one the card shows only the unavailable note.
    bool available = false;
    // The session sync's on flag (the cloud-sync consent as applied).
    bool backupOn = false;
    // Why sync is unavailable; empty stands for the card's own sentence.
    juce::String unavailableText;
    // The one-line sync status ("Right now"); empty reads "Unknown".
    juce::String stateText;
    std::int32_t pendingChunks = 0;
    std::uint64_t chunksUp = 0, chunksDown = 0;

    // The DAW project records into a cloud project; its title when the account's list names it.
    bool hasCloudProject = false;
    juce::String cloudProjectName;
    // The bound project is the one a session partner shared.
    bool projectSharedByPartner = false;

    // Copies of the cloud snapshot's flags, read by the menus.
    bool placementsV2 = false;
    bool referencesEnabled = false;
    bool busy = false;

    // The "Saved audio" row and the two project buttons.
    bool showSavedAudio = false;
    bool audioLanesEnabled = false;
    bool savedAudioLoading = false;
    juce::String savedAudioText;
    std::int32_t pendingInvites = 0;

    // Storage, shown only when the quota is known.
    std::int64_t usedBytes = 0, quotaBytes = 0;
    bool storageNearlyFull = false;

    juce::String noticeText;
    // The issue the user should know of, and whether "Try again" goes with it.
    juce::String errorText;
    bool hasIssue = false;
    bool canRetry = false;

    bool operator== (const CloudSyncView& o) const noexcept
    {
        return available == o.available && backupOn == o.backupOn && unavailableText == o.unavailableText &&
               stateText == o.stateText && pendingChunks == o.pendingChunks && chunksUp == o.chunksUp &&
               chunksDown == o.chunksDown && hasCloudProject == o.hasCloudProject &&
               cloudProjectName == o.cloudProjectName && projectSharedByPartner == o.projectSharedByPartner &&
               placementsV2 == o.placementsV2 && referencesEnabled == o.referencesEnabled && busy == o.busy &&
               showSavedAudio == o.showSavedAudio && audioLanesEnabled == o.audioLanesEnabled &&
               savedAudioLoading == o.savedAudioLoading && savedAudioText == o.savedAudioText &&
               pendingInvites == o.pendingInvites && usedBytes == o.usedBytes && quotaBytes == o.quotaBytes &&
               storageNearlyFull == o.storageNearlyFull && noticeText == o.noticeText && errorText == o.errorText &&
               hasIssue == o.hasIssue && canRetry == o.canRetry;
    }
    bool operator!= (const CloudSyncView& o) const noexcept { return ! (*this == o); }
};
} // namespace kestrove::rewrite::shell
