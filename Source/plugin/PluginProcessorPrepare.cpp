// Audio preparation, release and the offline-rendering switch. These run on the host's preparation thread while
// the host does not call the audio callback; worker threads are stopped before what they read is resized.

#include "plugin/PluginProcessor.h"

#include "engine/foundation/DiagnosticsLog.h"
#include "engine/foundation/WorkerStop.h"

#include <algorithm>
#include <cmath>

namespace kestrove::rewrite
{

namespace
{
constexpr double captureRingSeconds = 8.0;
constexpr const char* mixerStopName = "PlaybackMixer";
constexpr const char* prepareEncoderStopName = "ChunkEncoder";

float clampCrossfade (float milliseconds)
{
    return std::isfinite (milliseconds) ? juce::jlimit (0.0f, PluginProcessor::maxCrossfadeMs, milliseconds) : 0.0f;
}
} // namespace

void PluginProcessor::stopAudioRateThreads()
{
    hubLink.stopReceiveMixer();
    stopOwnLaneMixersAndEncoder();
    {
        const std::lock_guard<std::mutex> lock (importedLanes.mutex);
        importedLanes.retiredMixers.clear();
    }
    stopPeerMixers();
}

void PluginProcessor::stopOwnLaneMixersAndEncoder()
{
    engine::stopWorkerThread (ownLaneMixer, mixerStopName);
    {
        const std::lock_guard<std::mutex> lock (importedLanes.mutex);
        importedLanes.running = false;
        for (auto& mixer : importedLanes.mixers)
            if (mixer != nullptr)
                engine::stopWorkerThread (*mixer, mixerStopName);
    }
    engine::stopWorkerThread (encoder, prepareEncoderStopName);
}

void PluginProcessor::stopPeerMixers()
{
    // Slot pointers are copied under the table mutex; the mixers are stopped outside it. A slot freed meanwhile
    // is kept alive by the table until the audio thread has let go of it, and stops its own mixers.
    std::vector<engine::PlaybackMixer*> mixers;
    {
        const std::lock_guard<std::mutex> lock (peerSlots.getMutex());
        for (int slot = 1; slot <= PeerSlotTable::slotCount; ++slot)
            if (auto* peer = peerSlots.slotLocked (slot))
                for (auto* mixer : mixersOfSlot (*peer))
                    mixers.push_back (mixer);
    }
    for (auto* mixer : mixers)
        engine::stopWorkerThread (*mixer, mixerStopName);
}

void PluginProcessor::reportMixerPrepare (bool ok, const juce::String& label)
{
    if (ok)
        return;
    prepareFailures.fetch_add (1);
    engine::logToDiagnostics ("PROC[" + instanceLogTag() + "] prepare FAILED for " + label +
                              " - that lane stays silent until the next prepare");
}

void PluginProcessor::prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock)
{
    const double sr = sampleRate > 0.0 ? sampleRate : fallbackSampleRate;
    tornDown.store (false);
    engineStopped.store (false);
    housekeepingStop.clear();
    prepareReferenceLanes (sr);
    connectivity.rearm();

    finishTakeInProgress();
    stopAudioRateThreads();
    // A pass cannot survive a new device or rate: it ends cancelled, and its file is deleted.
    exportPass.prepareForHost (std::max (1, getMainBusNumInputChannels()), sampleRate);

    // Eight seconds of host audio; a host that gives no rate gets the smallest ring.
    const int ringFrames =
        std::max (CaptureRing::minimumCapacityFrames, sampleRate > 0.0 ? (int) (captureRingSeconds * sampleRate) : 0);
    const int inputChannels = getMainBusNumInputChannels();
    captureRing.prepare (ringFrames, std::max (1, inputChannels));

    status.resetBlockAnchor();
    midiCapture.reset();
    ownStore.setByteBudget (projectCache.cacheBudgetBytes.load());

    const double chunkBeats = getChunkBeats();
    if (! encoder.prepare (sr, chunkBeats))
        engine::logToDiagnostics ("PROC[" + instanceLogTag() +
                                  "] prepareToPlay: chunk encoder prepare FAILED - no chunks will be captured until "
                                  "its retry succeeds");

    engine::logToDiagnostics (
        "PROC[" + instanceLogTag() + "] AUDIO-FORMAT: sampleRate=" + juce::String (sampleRate, 1) +
        " maxBlock=" + juce::String (maximumExpectedSamplesPerBlock) + " inputs=" + juce::String (inputChannels) +
        " outputs=" + juce::String (getMainBusNumOutputChannels()) + " chunkBeats=" + juce::String (chunkBeats, 4) +
        " captureCodec=" + (sessionLossless.load() ? "FLAC" : "Opus"));

    offlineRendering.store (isNonRealtime());
    encoder.setOffline (isNonRealtime());
    offlineWait.rearm();
    offlineLaneWaitGaveUp.store (false);
    hostSampleRate.store (sampleRate);

    if (! encoder.isThreadRunning())
        encoder.startThread();

    // The own lane plays what this instance has stored. Its mixer bakes and renders only while switched on, and
    // the processor, as its owner, switches it on before it starts the mixer's thread.
    ownLaneMixer.crossfadeMs.store (clampCrossfade (getSettingsMirror().crossfadeMs));
    reportMixerPrepare (ownLaneMixer.prepare (0, 0, engine::streamTypeByte (engine::StreamType::audio), sampleRate),
                        "self monitor mixer");
    ownLaneMixer.active.store (true);
    if (! ownLaneMixer.isThreadRunning())
        ownLaneMixer.startThread();

    prepareImportedLanes (sr);
    // A preview built for the old rate does not play on.
    previewPlayer.prepare (sr);

    // The receive mirror plays the Hub's stream on a track-receive instance; the link passes start with it.
    hubLink.receiveMixer.crossfadeMs.store (clampCrossfade (getSettingsMirror().crossfadeMs));
    reportMixerPrepare (hubLink.prepare (sampleRate), "receive mirror mixer");

    // The session worker runs for the instance's whole life; one stopped by an unload runs again with the engine.
    {
        const std::lock_guard<std::mutex> runLock (cloudWorkerRunMutex);
        if (! engineStopped.load() && ! cloudSync.isThreadRunning())
            cloudSync.startThread (juce::Thread::Priority::low);
    }

    projectCache.reattachDiskStores();
    preparePeerSlots (sampleRate);
}

void PluginProcessor::prepareImportedLanes (double sampleRate)
{
    int laneCount = 0;
    {
        const std::lock_guard<std::mutex> lock (importedLanes.mutex);
        importedLanes.sampleRate = sampleRate;
        importedLanes.crossfadeMs = clampCrossfade (getSettingsMirror().crossfadeMs);
        importedLanes.retiredMixers.clear();
        laneCount = std::min ((int) importedLanes.lanes.size(), ImportedReferenceLanes::laneCount);

        // Lanes that have a mixer are withdrawn from the audio callback and set up again for the new rate.
        for (int i = 0; i < laneCount; ++i)
        {
            auto& mixer = importedLanes.mixers[(std::size_t) i];
            if (mixer == nullptr)
                continue;
            importedLanes.renderMixers[(std::size_t) i].store (nullptr);
            const auto streamId = importedLanes.lanes[(std::size_t) i].streamId;
            mixer->crossfadeMs.store (importedLanes.crossfadeMs);
            mixer->prepare (0, streamId, engine::streamTypeByte (engine::StreamType::audio), sampleRate);
            const auto mix = importedLanes.laneMix.find (streamId);
            const bool hasMix = mix != importedLanes.laneMix.end();
            mixer->active.store (hasMix ? mix->second.audible : true);
            mixer->gain.store (hasMix ? juce::jlimit (0.0f, 1.0f, mix->second.gain)
                                      : ImportedReferenceLanes::defaultLaneGain);
            mixer->muted.store (hasMix && mix->second.muted);
            mixer->setClipEdits (importedLanes.edits);
            importedLanes.renderMixers[(std::size_t) i].store (mixer.get());
        }
    }

    // Lanes without a mixer get one now that the rate is known.
    for (int i = 0; i < laneCount; ++i)
        importedLanes.ensureLaneMixer (i);

    const std::lock_guard<std::mutex> lock (importedLanes.mutex);
    importedLanes.running = true;
    for (auto& mixer : importedLanes.mixers)
        if (mixer != nullptr && ! mixer->isThreadRunning())
            mixer->startThread();
}

void PluginProcessor::preparePeerSlots (double sampleRate)
{
    std::vector<engine::PeerSlot*> slots;
    {
        const std::lock_guard<std::mutex> lock (peerSlots.getMutex());
        for (int slot = 1; slot <= PeerSlotTable::slotCount; ++slot)
            if (auto* peer = peerSlots.slotLocked (slot))
                slots.push_back (peer);
    }

    const float crossfade = clampCrossfade (getSettingsMirror().crossfadeMs);
    for (auto* peer : slots)
    {
        const auto slot = (std::uint32_t) peer->slotId;
        if (auto* main = peer->mainMixer.get())
        {
            main->crossfadeMs.store (crossfade);
            reportMixerPrepare (main->prepare (slot, 0, engine::streamTypeByte (engine::StreamType::audio), sampleRate),
                                "peer " + juce::String (slot) + " mixer");
            if (! main->isThreadRunning())
                main->startThread();
        }
        for (auto& stream : peer->streamMixers)
        {
            if (stream.mixer == nullptr)
                continue;
            stream.mixer->crossfadeMs.store (crossfade);
            reportMixerPrepare (stream.mixer->prepare (slot, stream.streamId,
                                                       engine::streamTypeByte (engine::StreamType::audio), sampleRate),
                                "peer " + juce::String (slot) + " stream " + juce::String (stream.streamId) + " mixer");
            if (! stream.mixer->isThreadRunning())
                stream.mixer->startThread();
        }
        if (peer->mainMixer != nullptr && peer->store != nullptr && peer->store->getEntryCount() > 0)
            peer->mainMixer->active.store (true);
    }
}

void PluginProcessor::releaseResources()
{
    engine::logToDiagnostics ("PROC[" + instanceLogTag() + "] releaseAudioResources ENTER");
    referenceLibrary.clear();
    projectCache.waitForAttachPass();
    finishTakeInProgress();
    stopAudioRateThreads();
    projectCache.detachDiskStores();
    engine::logToDiagnostics ("PROC[" + instanceLogTag() + "] releaseAudioResources EXIT");

    captureRing.reset();
    status.resetBlockAnchor();
    previewPlayer.release();
}

void PluginProcessor::setNonRealtime (bool isNonRealtime) noexcept
{
    const bool wasOffline = offlineRendering.load();
    juce::AudioProcessor::setNonRealtime (isNonRealtime);
    offlineRendering.store (isNonRealtime);
    encoder.setOffline (isNonRealtime);

    if (! wasOffline && isNonRealtime)
    {
        offlineStartGeneration = ownStore.getGeneration();
        offlineWait.rearm();
        offlineLaneWaitGaveUp.store (false);
    }
    else if (wasOffline && ! isNonRealtime && ownStore.getGeneration() != offlineStartGeneration)
    {
        offlineRendersWithNewAudio.fetch_add (1);
    }
}

bool PluginProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    const auto out = layouts.getMainOutputChannelSet();
    if (out != juce::AudioChannelSet::mono() && out != juce::AudioChannelSet::stereo())
        return false;
    const auto in = layouts.getMainInputChannelSet();
    // A DAW's instrument track may give its instrument no audio input at all; the MIDI edition captures the
    // track's notes, not its audio, and plays what it receives on its outputs alone.
    if (midiCaptureEdition && in.isDisabled())
        return true;
    return in == out;
}

} // namespace kestrove::rewrite
