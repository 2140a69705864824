// The diagnostics drawer: opened from the footer's build label, closed by its Hide button or a press outside
// its panel, repainted every pass while it shows. Each paint reads the instance's live counters (atomics and
// the transport's sequence-locked snapshot, never a lock) into a fresh record.

#include "editor/PluginEditor.h"
#include "plugin/PluginProcessor.h"

namespace kestrove::rewrite
{
namespace
{
shell::DiagnosticsFigures readDiagnosticsFigures (PluginProcessor& processor)
{
    auto& status = processor.getCaptureStatus();
    constexpr auto relaxed = std::memory_order_relaxed;
    shell::DiagnosticsFigures f;
    f.capturedSamples = status.capturedFrames.load (relaxed);
    f.dropped = (std::uint64_t) juce::jmax<std::int64_t> (0, status.ringOverrunFrames.load (relaxed));
    f.nanScrubbed = (std::uint64_t) juce::jmax<std::int64_t> (0, status.nonFiniteSamples.load (relaxed));
    const auto transport = readHostSnapshot (status);
    f.tempoBpm = transport.bpm;
    f.positionPpq = transport.ppqPosition;
    f.playing = transport.isPlaying;
    f.encodedChunks = status.chunksStored.load (relaxed);
    f.skippedChunks = status.dedupSkipped.load (relaxed);
    f.silentGated = (std::int32_t) status.silenceMarkersStored.load (relaxed);
    f.cacheBytes = status.ownStoreBytes.load (relaxed);
    f.cacheChunks = (std::uint32_t) juce::jmax (0, status.ownStoreChunks.load (relaxed));
    f.decodedChunks = status.chunksDecoded.load (relaxed);
    f.decodeErrors = status.decodeErrors.load (relaxed);
    f.captureCodecAvailable = status.encoderCodecReady.load (relaxed);
    f.prepareFailures = status.codecPrepareFailures.load (relaxed) + (std::uint32_t) processor.getPrepareFailures();
    f.notPersistedA = status.takesNotPersisted.load (relaxed);
    f.notPersistedB = status.pendingWritesDropped.load (relaxed);
    auto& links = processor.getConnectivity();
    // The route is the local candidate type the link came up on: 1 host, 2 and 3 reflexive, 4 relayed.
    for (unsigned slot = 1; slot <= (unsigned) f.peerLinks.size(); ++slot)
        if (links.isLinkOpen (slot))
            f.peerLinks[slot - 1] = { true, (std::uint32_t) juce::jmax (
                                                0, links.getPeerFigures (slot).routeKind.load (relaxed)) };
    f.sendOn = processor.isSendContributeEnabled();
    return f;
}
} // namespace

void PluginEditor::wireDiagnosticsDrawer()
{
    root.addChildComponent (diagnosticsDrawer);
    diagnosticsDrawer.versionText = footer.versionText;
    diagnosticsDrawer.readFigures = [this]() -> std::optional<shell::DiagnosticsFigures>
    {
        // Nothing to show before the instance has prepared its capture.
        if (! processor.getCaptureStatus().encoderCodecReady.load (std::memory_order_relaxed) &&
            processor.getCaptureStatus().capturedFrames.load (std::memory_order_relaxed) == 0)
            return std::nullopt;
        return readDiagnosticsFigures (processor);
    };
    diagnosticsDrawer.onClose = [this] { setDiagnosticsOpen (false); };
    footer.onInfoClick = [this] { setDiagnosticsOpen (true); };
}

void PluginEditor::setDiagnosticsOpen (bool open)
{
    if (! open)
    {
        diagnosticsDrawer.setVisible (false);
        return;
    }
    diagnosticsDrawer.applyTokens (&tokens::tokensForTheme (themeId));
    diagnosticsDrawer.setBounds (root.getLocalBounds());
    diagnosticsDrawer.setVisible (true);
    diagnosticsDrawer.toFront (false);
}

void PluginEditor::repaintDiagnosticsIfOpen()
{
    if (diagnosticsDrawer.isVisible())
        diagnosticsDrawer.repaint();
}
} // namespace kestrove::rewrite
