// The audio callback and its bypassed twin. Everything here runs on the host's audio thread: no allocation, no
// mutex, no I/O; the only waits are the offline-rendering waits for room in the capture ring and for the lanes'
// windows.

#include "plugin/PluginProcessor.h"

#include "engine/foundation/DiagnosticsLog.h"

#include <cmath>

namespace kestrove::rewrite
{

namespace
{
constexpr double simulatedBpm = 120.0;
constexpr int simulatedTimeSigNumerator = 4;
constexpr int simulatedTimeSigDenominator = 4;
constexpr float simulatedToneLevel = 0.25f;
constexpr int midiStreamType = engine::streamTypeByte (engine::StreamType::midi);
constexpr double offlineLaneWaitMs = 4000.0;
} // namespace

bool PluginProcessor::admitBlock() noexcept
{
    // Paired with the quiescing side: it raises the flag, then waits for the counter to reach 0.
    if (quiescing.load())
        return false;
    blocksInFlight.fetch_add (1);
    if (quiescing.load())
    {
        blocksInFlight.fetch_sub (1);
        return false;
    }
    return true;
}

juce::Optional<juce::AudioPlayHead::PositionInfo> PluginProcessor::readPlayHead (juce::AudioBuffer<float>& buffer,
                                                                                 int numFrames)
{
    if (simTransportHz <= 0.0)
    {
        const auto* playHead = getPlayHead();
        return playHead != nullptr ? playHead->getPosition() : juce::Optional<juce::AudioPlayHead::PositionInfo> {};
    }

    // The simulated transport: always playing at 120 bpm in 4/4 from the first block on, with a tone as input.
    const double rate = getSampleRate() > 0.0 ? getSampleRate() : fallbackSampleRate;
    juce::AudioPlayHead::PositionInfo info;
    info.setIsPlaying (true);
    info.setBpm (simulatedBpm);
    info.setTimeSignature (
        juce::AudioPlayHead::TimeSignature { simulatedTimeSigNumerator, simulatedTimeSigDenominator });
    info.setTimeInSamples (simSamplePosition);
    info.setTimeInSeconds ((double) simSamplePosition / rate);
    info.setPpqPosition ((double) simSamplePosition / rate * simulatedBpm / 60.0);

    const double step = juce::MathConstants<double>::twoPi * simTransportHz / rate;
    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
    {
        float* x = buffer.getWritePointer (ch);
        for (int i = 0; i < numFrames; ++i)
            x[i] = simulatedToneLevel * (float) std::sin (step * (double) (simSamplePosition + i));
    }
    simSamplePosition += numFrames;
    return info;
}

void PluginProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    const juce::ScopedNoDenormals noDenormals;
    const engine::AudioThreadLogScope logScope;
    const int n = buffer.getNumSamples();
    const double sampleRate = getSampleRate();
    // The preview's stretch of its take is loaded in parts between the steps below, ready when it is added last.
    previewPlayer.beginBlock (n);

    // Transport publication.
    const auto position = readPlayHead (buffer, n);
    if (position.hasValue())
        if (const auto samples = position->getTimeInSamples(); samples.hasValue())
            engine::storeLastHostSamplePosition (*samples);
    publishHostSnapshot (status, position);
    const auto transport = readHostSnapshot (status);

    // Outputs without an input hold whatever the host left there: cleared before the lanes and the preview play
    // into them (on an instrument track without audio input, that is every output).
    for (auto ch = getTotalNumInputChannels(); ch < getTotalNumOutputChannels(); ++ch)
        buffer.clear (ch, 0, n);

    const bool admitted = admitBlock();
    CaptureBlock::scrubNonFiniteSamples (status, buffer, n);
    previewPlayer.fetchNextPart();

    // Capture decision.
    const int role = instanceRole.load();
    // A contributing track sends one stream: its notes when it contributes MIDI (an instrument track), else its
    // audio.
    const bool hubCaptures = role == roleHub && hubCaptureMaster.load();
    const bool trackContributes = role == roleTrackSend && sendContributeEnabled.load();
    const bool trackSendsMidi = sendStreamType.load() == midiStreamType;
    const bool audioPermitted = hubCaptures || (trackContributes && ! trackSendsMidi);
    const bool midiPermitted = hubCaptures || (trackContributes && trackSendsMidi);
    const bool gateOpen = captureGateOpen.load();
    const bool notHeld = ! captureHeld.load();
    const bool captureOpen = gateOpen && notHeld;
    const bool captured = audioPermitted && transport.isPlaying && admitted && captureOpen;

    if (captured)
    {
        const auto blockPosition = CaptureBlock::makeBlockPosition (position, transport, sampleRate);
        const bool offline = offlineRendering.load();
        if (offline && n > 0)
            offlineWait.beforePush (captureRing, n, encoder);
        const auto stored = CaptureBlock::push (status, captureRing, buffer, n, blockPosition, transport.ppqPosition);
        if (offline)
            offlineWait.afterPush (stored, n, encoder);
    }

    std::uint32_t gate = 2u;
    gate |= transport.isPlaying ? CaptureGate::playing : 0u;
    gate |= admitted ? CaptureGate::admitted : 0u;
    gate |= gateOpen ? CaptureGate::sessionOpen : 0u;
    gate |= notHeld ? CaptureGate::noImportPrompt : 0u;
    gate |= audioPermitted ? CaptureGate::rolePermits : 0u;
    gate |= captured ? CaptureGate::captureOpen : 0u;
    status.captureGate.store (gate);

    if (transport.isPlaying && midiPermitted && admitted && captureOpen)
        midiCapture.pushHostBlock (midi, n, transport.ppqPosition, transport.bpm, sampleRate);

    CaptureBlock::copyRingCounters (status, captureRing);
    previewPlayer.fetchNextPart();

    // The export pass records what is captured: the input block before the dry gain and any playback.
    exportPass.processBlock (buffer, transport.isPlaying, transport.ppqPosition, transport.bpm, sampleRate,
                             audioPermitted && admitted);

    previewPlayer.fetchNextPart();

    // Captured audio was taken above, before the own dry gain.
    if (role != roleTrackReceive)
    {
        applyDryGain (buffer, n);
        // Notes the Hub's stream left sounding when this instance stopped receiving end here, once.
        releaseHubReceiveNotes (midi);
        awaitReferenceLaneWindows (transport, n);
        const auto receiveWindowKey = referenceLibrary.renderBlock (buffer, midi, transport.isPlaying,
                                                                    transport.ppqPosition, transport.bpm, sampleRate);
        renderLanes (buffer, transport, receiveWindowKey);
    }
    else
    {
        // The Hub's MIDI stream takes the place of the host's incoming notes; cleared before the reference lanes
        // write theirs, so their notes and note-offs reach the host.
        if (const auto* player = hubReceiveMidi.load(); player != nullptr && player->enabled.load())
            midi.clear();
        awaitReferenceLaneWindows (transport, n);
        referenceLibrary.renderBlock (buffer, midi, transport.isPlaying, transport.ppqPosition, transport.bpm,
                                      sampleRate);
        renderHubReceiveLane (buffer, midi, transport, sampleRate);
        peerSlots.acknowledgeWithoutRendering();
    }
    previewPlayer.render (buffer, n);

    if (admitted)
        blocksInFlight.fetch_sub (1);
}

void PluginProcessor::applyDryGain (juce::AudioBuffer<float>& buffer, int numFrames) noexcept
{
    const bool silenced = selfMuted.load() || (anyLaneSoloed.load() && ! selfSoloed.load());
    const float target = silenced ? 0.0f : selfDryGain.load();
    // An empty block (VST3 hosts send them to pass parameter changes) has no samples to ramp over: the ramp waits
    // for the next block instead of the gain jumping there.
    if ((target == 1.0f && currentDryGain == 1.0f) || numFrames <= 0)
        return;

    if (! buffer.hasBeenCleared())
        for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
            buffer.applyGainRamp (ch, 0, numFrames, currentDryGain, target);
    currentDryGain = target;
}

void PluginProcessor::renderLanes (juce::AudioBuffer<float>& buffer, const HostTransportSnapshot& transport,
                                   std::uint64_t receiveWindowKey)
{
    const int n = buffer.getNumSamples();
    awaitLaneWindow (ownLaneMixer, transport, n);
    // A reference lane that played this very window of the receive lane this block: the receive lane fades out.
    ownLaneMixer.renderBlock (buffer, transport.isPlaying, receiveWindowKey, transport.ppqPosition);

    for (auto& lane : importedLanes.renderMixers)
        if (auto* mixer = lane.load())
        {
            awaitLaneWindow (*mixer, transport, n);
            mixer->renderBlock (buffer, transport.isPlaying, 0, transport.ppqPosition);
        }

    if (! peerMixLive.load())
    {
        peerSlots.acknowledgeWithoutRendering();
        return;
    }

    const auto& list = peerSlots.acquireRenderList();
    for (int i = 0; i < list.count; ++i)
        if (auto* mixer = list.mixers[(std::size_t) i])
        {
            awaitLaneWindow (*mixer, transport, n);
            mixer->renderBlock (buffer, transport.isPlaying, 0, transport.ppqPosition);
        }
}

bool PluginProcessor::offlineLaneWaitApplies (const HostTransportSnapshot& transport, int numFrames) const noexcept
{
    // An offline render runs far ahead of real time, and so of the mixers' threads, which bake each window a
    // few seconds before the play position reaches its end: without waiting, a lane would be bounced as silence
    // wherever its window was not baked yet. A lane whose window never came ends the waiting for that render.
    return transport.isPlaying && numFrames > 0 && offlineRendering.load() && ! offlineLaneWaitGaveUp.load();
}

void PluginProcessor::awaitLaneWindow (engine::PlaybackMixer& mixer, const HostTransportSnapshot& transport,
                                       int numFrames)
{
    if (offlineLaneWaitApplies (transport, numFrames) &&
        ! mixer.awaitWindowFor (transport.ppqPosition, numFrames, offlineLaneWaitMs))
        offlineLaneWaitGaveUp.store (true);
}

void PluginProcessor::awaitReferenceLaneWindows (const HostTransportSnapshot& transport, int numFrames)
{
    if (offlineLaneWaitApplies (transport, numFrames) &&
        ! referenceLibrary.awaitLaneWindows (transport.ppqPosition, numFrames, offlineLaneWaitMs))
        offlineLaneWaitGaveUp.store (true);
}

void PluginProcessor::renderHubReceiveLane (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi,
                                            const HostTransportSnapshot& transport, double sampleRate)
{
    // A new receive source: the notes still held from the old one end at the top of this block.
    const bool sourceChanged = hubLink.receiveOutputReset.exchange (false);

    if (auto* mixer = hubReceiveMixer.load())
    {
        awaitLaneWindow (*mixer, transport, buffer.getNumSamples());
        mixer->renderBlock (buffer, transport.isPlaying, 0, transport.ppqPosition);
    }

    auto* player = hubReceiveMidi.load();
    if (player == nullptr)
        return;
    if (sourceChanged)
        player->requestRelease();
    player->render (midi, buffer.getNumSamples(), transport.isPlaying, transport.ppqPosition, transport.bpm,
                    sampleRate);
}

void PluginProcessor::releaseHubReceiveNotes (juce::MidiBuffer& midi)
{
    // A render that does not play consumes a pending release request, sends a note-off at sample 0 for every
    // held note and forgets where playback was.
    if (auto* player = hubReceiveMidi.load())
        player->render (midi, 0, false, 0.0, 0.0, 0.0);
}

void PluginProcessor::processBlockBypassed (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    // The input passes through unchanged; only outputs without an input are cleared.
    const int inputs = getMainBusNumInputChannels();
    for (int ch = inputs; ch < buffer.getNumChannels(); ++ch)
        buffer.clear (ch, 0, buffer.getNumSamples());

    releaseHubReceiveNotes (midi);
    referenceLibrary.acknowledgeWithoutRendering (midi);
    peerSlots.acknowledgeWithoutRendering();
}

} // namespace kestrove::rewrite
