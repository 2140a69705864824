// Whether the transport's audio becomes chunks: the session capture gate, the session's capture codec and chunk
// length, and the DAW-project fingerprint that holds capture when takes were recorded in another project.

#include "plugin/PluginProcessor.h"

#include "engine/foundation/DiagnosticsLog.h"

#include <cmath>

namespace kestrove::rewrite
{

namespace
{
// A match settles the check in checkDawProjectFingerprint only when this many fields could be
// compared: sample rate, host, tempo and lane count.
constexpr int fingerprintFieldCount = 4;
constexpr int flacWireCodec = 1;
constexpr int midiStreamType = engine::streamTypeByte (engine::StreamType::midi);

// Brings a requested length into the range from minChunkBeats to maxChunkBeats. NaN and both
// infinities give the minimum, so positive infinity does not end up at the maximum.
double clampSessionChunkBeats (double beats)
{
    // The finite test is needed: NaN fails every comparison, so it would slip past the lower bound
    // and come out of std::min unchanged.
    if (! std::isfinite (beats) || beats < PluginProcessor::minChunkBeats)
        return PluginProcessor::minChunkBeats;
    return std::min (beats, PluginProcessor::maxChunkBeats);
}

const char* codecName (bool lossless)
{
    return lossless ? "FLAC" : "Opus";
}
} // namespace

// Answers from the edition, the role and that role's own switch. Neither the capture gate nor the
// fingerprint hold is consulted, so true means this role contributes audio, not that chunks are
// being made now.
bool PluginProcessor::isCapturingAudio() const
{
    if (midiCaptureEdition)
        return false;
    switch (instanceRole.load())
    {
        case roleHub:
            return hubCaptureMaster.load();
        case roleTrackSend:
            return sendContributeEnabled.load() && sendStreamType.load() != midiStreamType;
        default:
            return false;
    }
}

void PluginProcessor::openCaptureGate (const juce::String& reason)
{
    // The exchange lets one caller make the change from closed to open; a repeated or simultaneous
    // call finds the gate open and leaves without a second consent refresh or log line.
    if (captureGateOpen.exchange (true))
        return;
    refreshCloudCaptureConsent();
    engine::logToDiagnostics ("SESSION: capture gate OPEN - " + reason +
                              " (in a session; the transport's audio is captured)");
}

void PluginProcessor::closeCaptureGate (const juce::String& reason)
{
    {
        // The authority is reset even when the gate is already closed, which is why this comes
        // before the early return. The block ends the lock before the consent refresh and the log.
        const std::lock_guard<std::mutex> lock (sessionAuthority.mutex);
        sessionAuthority.resetLocked();
    }
    if (! captureGateOpen.exchange (false))
        return;
    refreshCloudCaptureConsent();

    auto line = "SESSION: capture gate CLOSED - " + reason + " (no session; nothing the transport plays is captured)";
    if (getCloudProjectId().isNotEmpty())
        line << " - cloud project active, cloud sync stays consented";
    engine::logToDiagnostics (line);
}

void PluginProcessor::setSessionLossless (bool lossless) noexcept
{
    // The flag is what applySessionCodec compares against and the encoder does the work, so both
    // are set here together; setting one alone would make the next comparison wrong.
    sessionLossless.store (lossless);
    encoder.setLossless (lossless);
}

void PluginProcessor::refreshSessionCodec()
{
    // Peer links and what their HELLOs announced belong to the connectivity service.
    const auto [connected, lossless] = connectivity.countPeersForCodec();
    applySessionCodec (PeerCounts { connected, lossless });
}

// Decides the codec if this instance is a Hub that follows no authority and is not joining one.
// FLAC needs the own wish and a capable count that covers the connected peers: 3 connected with 2
// capable gives Opus, while 0 connected gives the own wish, since 0 >= 0.
void PluginProcessor::applySessionCodec (PeerCounts peers)
{
    const int n = peers.connected;
    const int capable = peers.losslessCapable;
    const bool wish = getSettingsMirror().losslessEnabled;

    bool decides = instanceRole.load() == roleHub;
    if (decides)
    {
        // The answer is copied out and the lock dropped here, because the broadcast further down
        // takes this mutex again while encoding.
        const std::lock_guard<std::mutex> lock (sessionAuthority.mutex);
        decides = sessionAuthority.authoritySlot == 0 &&
                  sessionAuthority.pendingIntent != engine::RemoteSessionAuthority::Intent::join;
    }

    if (! decides)
    {
        // Another instance decides the session's codec; alone again, capture follows the own wish.
        if (n == 0 && sessionLossless.load() != wish)
        {
            setSessionLossless (wish);
            engine::logToDiagnostics (juce::String ("LOSSLESS: session over, capture reverts to own wish -> ") +
                                      codecName (wish));
        }
        return;
    }

    const bool flac = wish && capable >= n;
    // An unchanged codec raises no revision and sends nothing, so refreshSessionCodec can be
    // called after any change of peers or settings.
    if (flac == sessionLossless.load())
        return;

    // The codec is stored before the revision rises, so whoever reads the new revision finds the
    // new codec already in place.
    setSessionLossless (flac);
    {
        const std::lock_guard<std::mutex> lock (sessionConfigMutex);
        ++sessionConfigRevision;
    }
    engine::logToDiagnostics (juce::String ("LOSSLESS: session codec -> ") + codecName (flac) +
                              " | enabled=" + (wish ? "1" : "0") + " connected=" + juce::String (n) +
                              " capable=" + juce::String (capable));
    // Peers greeted before this change took the old codec; the raised revision makes them take the new one.
    hubLink.broadcastSessionConfig();

    // Reached only on a switch from FLAC to Opus while the user still wants lossless, for example
    // when a peer without it joins.
    if (! flac && wish && n > 0)
        deliverMessageThreadEvent (
            [this]
            {
                if (onLosslessPaused)
                    onLosslessPaused();
            });
}

// Applies a configuration announced by the instance this one follows, then passes it on. Messages
// from other slots, from an earlier connection or with an older revision are dropped without
// effect.
void PluginProcessor::onPeerSessionConfig (std::uint32_t slot, std::uint64_t generation, double chunkBeats,
                                           std::uint32_t revision, int codec)
{
    if (slot < 1 || slot > (std::uint32_t) PeerSlotTable::slotCount)
        return;

    {
        const std::lock_guard<std::mutex> lock (sessionAuthority.mutex);
        auto& authority = sessionAuthority;
        // A slot can be reused, so the generation must match too; otherwise a late message from a
        // previous connection on the same slot would be obeyed.
        if (! authority.authorityConnected || slot != authority.authoritySlot ||
            generation != authority.authorityGeneration)
            return;
        // Revisions are serial numbers: they may wrap.
        if (authority.configApplied && (std::int32_t) (revision - authority.lastConfigRevision) < 0)
            return;

        const double beats = clampSessionChunkBeats (chunkBeats);
        {
            // Taken while the authority mutex is held. Code that holds the config mutex must
            // therefore not go on to take the authority mutex, or two threads could block each
            // other.
            const std::lock_guard<std::mutex> configLock (sessionConfigMutex);
            sessionChunkBeats = beats;
            // The authority's number is taken over, not counted up as in applySessionCodec.
            sessionConfigRevision = revision;
        }
        encoder.setChunkBeats (beats);
        setSessionLossless (codec == flacWireCodec);
        // Kept for the next call's order test: revision 0 after 0xFFFFFFFF differs by 1 and is
        // taken, while 5 after 7 gives -2 and is dropped.
        authority.lastConfigRevision = revision;
        authority.configApplied = true;
    }
    // The configuration spreads from member to member. Encoding asks the announce rule, which takes the
    // authority mutex again: hence outside it.
    hubLink.broadcastSessionConfig();
}

void PluginProcessor::setChunkBeats (double beats)
{
    {
        const std::lock_guard<std::mutex> lock (sessionConfigMutex);
        sessionChunkBeats = beats;
    }
    // Only the encoder's copy is clamped; getChunkBeats returns the request as given, and
    // captureState saves that.
    encoder.setChunkBeats (clampSessionChunkBeats (beats));
}

double PluginProcessor::getChunkBeats() const
{
    const std::lock_guard<std::mutex> lock (sessionConfigMutex);
    return sessionChunkBeats;
}

std::uint32_t PluginProcessor::getSessionConfigRevision() const
{
    const std::lock_guard<std::mutex> lock (sessionConfigMutex);
    return sessionConfigRevision;
}

void PluginProcessor::setSelfDryGain (float gain)
{
    // Written as gain >= 0 so that NaN, which fails the test, gives silence like a negative gain;
    // 1.5 becomes 1.
    selfDryGain.store (gain >= 0.0f ? std::min (gain, 1.0f) : 0.0f);
}

//==============================================================================================================
// DAW-project fingerprint.

double PluginProcessor::recordedOrCurrentSampleRate() const
{
    const double recorded = hostSampleRate.load();
    return recorded > 0.0 ? recorded : getSampleRate();
}

DawFingerprint PluginProcessor::currentDawFingerprint()
{
    DawFingerprint current;
    current.sampleRate = recordedOrCurrentSampleRate();

    const juce::String host (juce::PluginHostType().getHostDescription());
    if (host.isNotEmpty() && ! host.equalsIgnoreCase ("Unknown"))
        current.host = host;

    if (status.snapshot.sequenceWord() != 0)
        current.bpm = readHostSnapshot (status).bpm;

    current.lanes = 0;
    for (std::uint32_t slot = 1; slot <= (std::uint32_t) PeerSlotTable::slotCount; ++slot)
        if (getPeerDisplayName (slot).isNotEmpty())
            ++current.lanes;
    return current;
}

// Starts the check afresh for a restored project. Text over the length limit is dropped whole,
// since a cut fingerprint could compare wrongly, and empty text means there is nothing to check.
void PluginProcessor::setSavedDawFingerprint (const juce::String& text)
{
    const std::lock_guard<std::mutex> lock (fingerprintMutex);
    savedFingerprint = text.length() > DawFingerprint::maxSavedLength ? juce::String() : text;
    fingerprintSettled = false;
    fingerprintPrompted = false;
    captureHeld.store (false);
}

bool PluginProcessor::keepRecordingInThisProject()
{
    {
        const std::lock_guard<std::mutex> lock (fingerprintMutex);
        if (fingerprintSettled)
            return false;
        fingerprintSettled = true;
        // Cleared under the same mutex that the check holds when it sets the hold, so a check
        // running alongside cannot hold capture again after the user's choice.
        captureHeld.store (false);
    }
    engine::logToDiagnostics (
        "IMPORT: the user chose to keep recording in this project; the earlier takes stay on stream 0");
    return true;
}

// Compares the saved fingerprint with the present one and reports a mismatch on each call until
// the matter is settled; the hold and the log line happen only the first time.
FingerprintCheck PluginProcessor::checkDawProjectFingerprint()
{
    juce::String savedText;
    {
        const std::lock_guard<std::mutex> lock (fingerprintMutex);
        if (savedFingerprint.isEmpty() || fingerprintSettled)
            return {};
        savedText = savedFingerprint;
    }
    // Until the cache has loaded, the own takes are not known yet.
    if (! projectCacheLoaded.load())
        return {};

    const auto saved = parseDawFingerprint (savedText);
    const auto current = currentDawFingerprint();
    int compared = 0;
    const int score = scoreDawFingerprints (saved, current, compared);

    const bool hasTakes = ownStore.countOfStream (0, 0, engine::streamTypeByte (engine::StreamType::audio)) > 0 ||
                          ownStore.countOfStream (0, 0, engine::streamTypeByte (engine::StreamType::midi)) > 0;

    // The comparison ran without the lock, so the user may have chosen meanwhile. The flags are
    // therefore read again before anything is changed.
    const std::lock_guard<std::mutex> lock (fingerprintMutex);
    if (! hasTakes)
    {
        // No takes to protect.
        if (! fingerprintSettled && ! fingerprintPrompted)
            fingerprintSettled = true;
        return {};
    }
    if (fingerprintSettled)
        return {};

    // A score of 1 is tolerated; from 2 upwards capture is held.
    if (score > 1)
    {
        const auto savedSummary = formatImportSessionSummary (saved);
        const auto currentSummary = formatImportSessionSummary (current);
        if (! fingerprintPrompted)
        {
            fingerprintPrompted = true;
            captureHeld.store (true);
            engine::logToDiagnostics ("IMPORT: this DAW project differs from the one the takes were saved in (" +
                                      savedSummary + " -> " + currentSummary +
                                      "); capture is held until the user chooses");
        }
        return { true, savedSummary, currentSummary };
    }

    // With fewer fields compared the check stays open and runs again on a later call. After a
    // prompt, a low score does not settle it either: the hold waits for keepRecordingInThisProject
    // or a newly set fingerprint.
    if (! fingerprintPrompted && compared == fingerprintFieldCount)
        fingerprintSettled = true;
    return {};
}

} // namespace kestrove::rewrite
