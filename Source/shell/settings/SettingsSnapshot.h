#pragma once

#include "housekeeping/UpdateChecker.h"

#include <juce_core/juce_core.h>

#include <vector>

namespace kestrove::rewrite::shell
{
// The settings dialog's view model: built by the editor on the message thread from the processor, the settings
// store and the services, and compared field by field by the dialog so that an unchanged 50 ms refresh does
// nothing. Fields of services that are not running keep these defaults.
struct SettingsSnapshot
{
    struct CacheRow
    {
        juce::String name;
        int laneColour = -1; // 0..11, or -1 for a lane without colour (not from peers)
        int chunkCount = 0;
        juce::int64 bytes = 0, audioBytes = 0, midiBytes = 0, fileBytes = 0;

        bool operator== (const CacheRow& o) const;
        bool operator!= (const CacheRow& o) const { return ! (*this == o); }
    };

    // Audio.
    float crossfadeMs = 5.0f;
    bool silenceGateEnabled = true;
    bool losslessEnabled = false;
    double chunkBeats = 1.0;
    bool chunkBeatsEditable = true; // the Hub that holds the session authority itself

    // Cache.
    std::vector<CacheRow> cacheRows;
    juce::int64 cacheUsageBytes = 0;
    juce::int64 cacheMaxBytes = 0;
    bool resetTrashPresent = false;
    juce::String resetRecoveryText { "Nothing to restore." };
    juce::String cacheFolderPath;
    juce::String cacheFolderHint;
    bool cacheFolderProblem = false;
    bool cacheFolderCustom = false;
    double sessionCoverage = 0.0;
    bool hasAudibleReferences = false;
    double exportProgress = 0.0;
    bool exporting = false;
    juce::String exportStatusText;
    juce::String exportPassHint;
    juce::String exportPassArmLabel;
    bool exportPassArmEnabled = false;
    bool exportPassSendEnabled = false;
    bool exportPassShowEnabled = false;
    bool referenceSaveFailed = false;

    // Network.
    juce::String displayName;
    juce::String accountUserName; // empty while signed out
    // The account page: the credential provider's account (never its credential).
    bool accountSignedIn = false;
    juce::String accountIdentity;
    bool accountCloudAccess = false;
    bool cloudOriginConfigured = false;
    bool cloudSyncOn = false;
    juce::String cloudSyncStatus;
    int uploadLimitKBps = 0;
    bool syncPaused = false;
    juce::int64 sessionBytesSent = 0;
    juce::int64 sessionBytesReceived = 0;

    // Display.
    bool reduceMotion = false;
    bool streamerMode = false;
    bool lanDiscovery = false;
    bool midiDragWholeStream = false;
    bool requireJoinApproval = false; // the setting, or streamer mode
    bool approvalForced = false;      // streamer mode is on
    int uiScalePercent = 100;

    // Display, tempo group.
    juce::String sessionTempoText { "No session tempo captured yet." };
    juce::StringArray tempoMapLines;
    juce::StringArray tempoAuthorityChoices;
    int tempoAuthorityIndex = 0;
    bool tempoAuthorityEditable = false;
    bool applySessionTempo = false;
    juce::String applySessionTempoHint;
    bool capturedTempoPresent = false;
    juce::String tempoMapChipLabel { "Tempo map" };

    // Theme.
    int themeId = 8;

    // About.
    int crashReportCount = 0;
    int crashCaptureState = 0; // 0 not installed, 1 partial, 2 active
    bool sendCrashReports = false;
    bool shareBandwidthStats = false;
    int instanceRole = 0; // 0 Hub, 1 Contribute, 2 Playback
    bool hubUnavailable = false;
    bool roleLocked = false;
    bool hubCapture = false;
    bool acceptTrackCaptures = false;
    int pausedTrackCount = 0;
    engine::UpdateCheckResult updateCheck;

    // The settings store's last save.
    bool settingsSaved = true;
    juce::String settingsSaveError;
};

// Field comparison for change detection: numbers by exact value, except that two NaNs count as the same, so a
// snapshot that keeps repeating a NaN is no change.
bool sameNumber (double a, double b);
bool sameUpdateCheck (const engine::UpdateCheckResult& a, const engine::UpdateCheckResult& b);
} // namespace kestrove::rewrite::shell
