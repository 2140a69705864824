/*
 * Gathers a plain-value snapshot of everything the settings dialog shows: stored settings, cache
 * usage, folder health, tempo, account and transfer totals. buildSettingsSnapshot reads the
 * settings file and the processor in turn, cacheRowFor shapes the cache rows, and fillTempo adds
 * the tempo group. fillTempo runs after the session authority has been read, because it takes that
 * result as the tempo menu's editable flag. Session tempo and session authority have a mutex each,
 * and the two are locked in separate scopes, never nested.
 */
#include "editor/settings/SettingsSnapshotSource.h"

#include "editor/session/TempoAuthorityChoice.h"
#include "editor/settings/SettingsSnapshotTexts.h"
#include "engine/foundation/CrashReporter.h"
#include "engine/foundation/Environment.h"
#include "engine/foundation/SettingsFile.h"
#include "engine/foundation/SettingsKeys.h"
#include "plugin/PluginProcessor.h"
#include "projectcache/CacheRoot.h"
#include "tokens/Tokens.h"

#include <cmath>

namespace kestrove::rewrite::editor
{
int cacheRowLaneColour (int slot)
{
    // Peer slots count from 1 and colours from 0, hence the shift: slot 1 takes colour 0, and slot
    // numLaneColours + 1 wraps round to 0 again. -1 stands for no colour.
    return slot <= 0 ? -1 : (slot - 1) % tokens::Tokens::numLaneColours;
}

std::optional<shell::SettingsSnapshot::CacheRow> cacheRowFor (std::int32_t slot, const juce::String& name,
                                                              std::int64_t entryCount, std::int64_t totalBytes,
                                                              std::int64_t audioBytes, std::int64_t midiBytes,
                                                              std::int64_t fileBytes, bool live)
{
    // A connected peer with nothing cached still gets a row, and so does an absent one whose
    // entries remain. The own store passes even when it is empty.
    if (slot > 0 && ! live && entryCount == 0)
        return std::nullopt;
    // Trimming first makes a name of blanks count as empty, so slot 3 then shows as "Peer 3".
    const auto peerName = name.trim();
    const auto shown =
        slot <= 0 ? juce::String ("You") : (peerName.isNotEmpty() ? peerName : "Peer " + juce::String (slot));
    // The count narrows from 64 bits to int, so it is clamped before the cast: 3,000,000,000
    // entries show as 2,147,483,647, and a negative count shows as 0.
    return shell::SettingsSnapshot::CacheRow { shown,
                                               cacheRowLaneColour (slot),
                                               (int) juce::jlimit<std::int64_t> (0, INT32_MAX, entryCount),
                                               totalBytes,
                                               audioBytes,
                                               midiBytes,
                                               fileBytes };
}

namespace
{
// Why the apply switch cannot move the host's own tempo: no plug-in interface this build uses writes it.
juce::String tempoWriteNote()
{
    const juce::PluginHostType hostType;
    if (hostType.isReaper())
        return "Not supported yet: REAPER's native API could take tempo changes, but no plugin API this build uses "
               "exposes a tempo write. Tavorine warns on mismatch instead.";
    auto host = juce::String (hostType.getHostDescription());
    // JUCE describes a host it does not recognise as "Unknown", which would not read as a name in
    // the sentence below.
    if (host.isEmpty() || host == "Unknown")
        host = "this host";
    return "Not supported by " + host +
           ": no plugin API exposes a tempo write here. Tavorine warns on mismatch instead.";
}

// Copies what it needs while holding the tempo mutex, then builds the menu and the texts from
// those copies, so the lock is not held during the peer lookup or the text work.
void fillTempo (shell::SettingsSnapshot& s, PluginProcessor& processor, bool authorityEditable)
{
    std::vector<TempoPoint> points;
    AuthorityChoice authority;
    {
        auto& tempo = processor.getSessionTempo();
        const std::lock_guard<std::mutex> lock (tempo.mutex);
        points = engine::TempoMap::fromSessionTempo (tempo).getPoints();
        // Both conditions must hold: an own map that is flagged but empty does not count as
        // captured. The dialog's clear action resets both.
        s.capturedTempoPresent = tempo.hasOwnMap && ! tempo.currentTempoMap.empty();
        authority = { tempo.tempoAuthority, tempo.tempoAuthPeer, tempo.tempoAuthName };
        s.applySessionTempo = tempo.tempoAutoApply;
    }
    const auto menu = authorityMenu (authority, collectPeerChoices (processor));
    s.tempoAuthorityChoices = menu.choices;
    s.tempoAuthorityIndex = menu.index;
    s.tempoAuthorityEditable = authorityEditable;
    s.applySessionTempoHint = tempoWriteNote();
    auto& status = processor.getCaptureStatus();
    const auto host = readHostSnapshot (status);
    // The timeSigSeen flag only decides whether the chip line ends in "(assumed)"; its relaxed
    // load orders no other read.
    const auto texts = tempoTexts (points, host.ppqPosition, host.timeSigNumerator, host.timeSigDenominator,
                                   status.timeSigSeen.load (std::memory_order_relaxed));
    s.sessionTempoText = texts.summary;
    s.tempoMapLines = texts.steps;
    s.tempoMapChipLabel = texts.mapLine;
}
} // namespace

shell::SettingsSnapshot buildSettingsSnapshot (PluginProcessor& processor, engine::SettingsFile& settings)
{
    namespace bools = engine::bool_settings;
    shell::SettingsSnapshot s;
    s.crossfadeMs = (float) engine::readCrossfadeMs (settings);
    s.silenceGateEnabled = engine::readSetting (settings, bools::silenceGateEnabled);
    s.losslessEnabled = engine::readSetting (settings, bools::losslessEnabled);

    // The own row comes last, after every peer's; a peer that left and holds nothing has no row but its bytes
    // still count in the total.
    std::optional<shell::SettingsSnapshot::CacheRow> ownRow;
    // The lambda refers to locals, and ownRow is read straight after the call, so this relies on
    // visitCacheUsage making its calls before it returns.
    processor.visitCacheUsage (
        [&s, &ownRow] (const PluginProcessor::CacheUsageRow& row)
        {
            s.cacheUsageBytes += row.totalBytes;
            auto shown = cacheRowFor (row.slot, row.name, row.entryCount, row.totalBytes, row.audioBytes, row.midiBytes,
                                      row.fileBytes, row.live);
            // Holding the own row back keeps it last whatever order the visit uses; the peers keep
            // the order in which they are visited.
            if (row.slot <= 0)
                ownRow = std::move (shown);
            else if (shown)
                s.cacheRows.push_back (std::move (*shown));
        });
    if (ownRow)
        s.cacheRows.push_back (std::move (*ownRow));
    // The setting is stored in MB; converting it gives the limit the same unit as cacheUsageBytes.
    s.cacheMaxBytes = engine::cacheBudgetBytesForMb (engine::readCacheMaxMb (settings));

    auto& cache = processor.getProjectCache();
    // One reading feeds both the flag and the line, so they describe the same trash contents.
    const auto trash = cache.getTrashStats();
    s.resetTrashPresent = trash.hasTrashedTakes;
    s.resetRecoveryText = trashLineText (trash.trashedTakes, trash.trashBytes, trash.trashModifiedMs);
    const auto root = cache.cacheRoot();
    s.cacheFolderPath = root.getFullPathName();
    // A problem with the path itself comes first; the cache's own rootFollowProblem is asked only
    // when the path has none.
    auto pathProblem = cacheFolderPathProblem (root);
    if (pathProblem.isEmpty())
        pathProblem = cache.rootFollowProblem();
    // No folder-change message is passed from here, so the path problem leads the note's order of
    // precedence.
    const auto note = cacheFolderNote ({}, pathProblem, root, (int) cache.getCacheRootState());
    // Only a warning reaches the hint. The neutral "Cached chunks persist here across sessions."
    // is dropped, leaving the hint empty.
    s.cacheFolderHint = note.warning ? note.text : juce::String();
    s.cacheFolderProblem = note.warning;
    // This compares locations, not how the folder was set: picking the default folder by hand
    // still counts as not custom.
    s.cacheFolderCustom = root != engine::defaultCacheFolder();
    s.referenceSaveFailed = processor.isReferenceMarkerUnsaved();

    s.chunkBeats = processor.getChunkBeats();
    {
        // Slot and intent are read under one lock so that they belong to the same moment. Editing
        // needs the Hub role, authority slot 0 and no join pending: a Hub that has begun to join
        // another session loses the controls before its slot changes.
        auto& authority = processor.getSessionAuthority();
        const std::lock_guard<std::mutex> lock (authority.mutex);
        s.chunkBeatsEditable = processor.getInstanceRole() == PluginProcessor::roleHub &&
                               authority.authoritySlot == 0 &&
                               authority.pendingIntent != engine::RemoteSessionAuthority::Intent::join;
    }

    s.displayName = engine::readDisplayName (settings);
    // The account's user name arrives with its friends roster; the rest is what the credential provider holds.
    s.accountUserName = processor.getAccountDisplayName();
    // Taken once, so that the three fields below come from one reading. Only the presence of a
    // bearer token goes into the snapshot, not the token.
    const auto account = processor.getAccountCredentials().account();
    s.accountSignedIn = account.bearer.isNotEmpty();
    s.accountIdentity = account.identity;
    s.accountCloudAccess = account.cloudAccess;
    s.cloudOriginConfigured = engine::resolveCloudApiBase (settings).isNotEmpty();
    s.cloudSyncOn = engine::readSetting (settings, bools::cloudSyncEnabled);
    s.uploadLimitKBps = engine::readUploadThrottleKBps (settings);
    auto& links = processor.getConnectivity();
    // Peer slots run from 1 to slotCount inclusive. Each slot is added whether or not a peer is
    // connected on it now.
    for (unsigned slot = 1; slot <= (unsigned) PeerSlotTable::slotCount; ++slot)
    {
        s.sessionBytesSent += (juce::int64) links.getLinkBytesSent (slot);
        s.sessionBytesReceived += (juce::int64) links.getLinkBytesReceived (slot);
    }

    s.reduceMotion = engine::readSetting (settings, bools::reduceMotion);
    s.streamerMode = engine::readSetting (settings, bools::streamerMode);
    s.lanDiscovery = engine::readSetting (settings, bools::lanAutoConnectEnabled);
    s.midiDragWholeStream = engine::readSetting (settings, bools::midiDragWholeStream);
    // Streamer mode forces approval on in the snapshot only. The stored choice is not written, so
    // it shows again once streamer mode is off.
    s.requireJoinApproval = s.streamerMode || engine::readSetting (settings, bools::requireJoinApproval);
    s.approvalForced = s.streamerMode;
    // Rounding matters because a scale such as 1.15 has no exact binary form: times 100 it lands
    // just under 115, and a plain cast would give 114.
    s.uiScalePercent = (int) std::lround (engine::readUiScale (settings) * 100.0);

    fillTempo (s, processor, s.chunkBeatsEditable);

    s.themeId = engine::readThemeId (settings);
    // Only 0 and 2 are produced here, for inactive and active.
    s.crashCaptureState = engine::crashReporterStatus().active() ? 2 : 0;
    s.sendCrashReports = engine::readSetting (settings, bools::crashReportUploadConsent);
    s.shareBandwidthStats = engine::readSetting (settings, bools::usageMetricsConsent);
    // The clamp keeps the dialog's role index within 0 to 2, even if the enum yields a value
    // outside it.
    s.instanceRole = juce::jlimit (0, 2, (int) processor.getInstanceRole());
    // The MIDI edition sits on an instrument track: it never takes the Hub role.
    s.hubUnavailable = processor.isMidiVariant();
    s.syncPaused = processor.isSendPaused();
    s.roleLocked = ! processor.canChangeRole();
    s.hubCapture = processor.isHubCaptureMaster();
    s.acceptTrackCaptures = processor.isHubAcceptingSpokeCaptures();
    s.pausedTrackCount = processor.getHubLink().pausedTrackCount();
    s.updateCheck = processor.getLastUpdateCheck();

    s.settingsSaved = settings.isPersisted();
    s.settingsSaveError = settings.getStatusText();
    return s;
}
} // namespace kestrove::rewrite::editor
