// The "SINCE YOU LEFT" digest in the window: the pass's digest duty, the panel's rows and slide, its close (the
// peers' chunks become seen) and the footer's "Updates" chip that brings it back. Message thread only.

#include "editor/PluginEditor.h"

#include "editor/session/DigestLines.h"
#include "editor/window/EditorReaders.h"
#include "engine/timeline/HostTransportSnapshot.h"
#include "plugin/PluginProcessor.h"

namespace kestrove::rewrite
{
namespace
{
constexpr int kSlideOffset = 24;
constexpr int kDigestSlideMs = 160;
} // namespace

std::vector<shell::digest::DigestLine> PluginEditor::buildDigestLines (const std::vector<engine::DigestEntry>& entries)
{
    std::array<juce::String, 6> names;
    for (int slot = 1; slot <= PeerSlotTable::slotCount; ++slot)
        names[(size_t) slot] = processor.getPeerDisplayName ((std::uint32_t) slot);
    const auto transport = readHostSnapshot (processor.getCaptureStatus());
    return editor::buildDigestLines (entries, names, transport.timeSigNumerator, transport.timeSigDenominator);
}

void PluginEditor::refreshDigestPanel (const std::vector<engine::DigestEntry>& entries)
{
    digestPanel.lines = buildDigestLines (entries);
    digestPanel.hoveredIndex = -1;
    digestPanel.repaint();

    const auto body = layout.activeBody;
    const juce::Rectangle<int> target (body.getRight() - editor::kDigestWidth - editor::kDigestRightInset,
                                       body.getY() + editor::kDigestTopInset, editor::kDigestWidth,
                                       shell::DigestPanel::heightFor ((int) digestPanel.lines.size()));
    auto& animator = juce::Desktop::getInstance().getAnimator();
    // It keeps its place below the popovers, dialogs and toasts.
    animator.cancelAnimation (&digestPanel, false);
    if (digestReduceMotion)
    {
        digestPanel.setBounds (target);
        digestPanel.setVisible (true);
        digestPanel.repaint();
        return;
    }
    digestPanel.setBounds (target.translated (kSlideOffset, 0));
    digestPanel.setVisible (true);
    animator.animateComponent (&digestPanel, target, 1.0f, kDigestSlideMs, false, 1.0, 0.0);
}

void PluginEditor::hideDigestPanel()
{
    juce::Desktop::getInstance().getAnimator().cancelAnimation (&digestPanel, false);
    digestPanel.setVisible (false);
}

void PluginEditor::runDigestDuty()
{
    bool dirty = digestDirty;
    digestDirty = false;
    for (int slot = 1; slot <= PeerSlotTable::slotCount; ++slot)
    {
        const bool connected = sources->isPeerLinkConnected (slot);
        dirty = dirty || (connected && ! digestSeenConnected[(size_t) slot]);
        digestSeenConnected[(size_t) slot] = connected;
    }

    const auto entries = editor::collectDigestEntries (processor.getPeerDigestBook(), processor.getPeerSlots());
    const auto signature = editor::digestSignature (entries);
    if (signature.isEmpty())
    {
        const bool wasShowing = digestSignature.isNotEmpty();
        digestSignature = {};
        if (wasShowing)
        {
            hideDigestPanel();
            if (footer.updatesShown)
            {
                footer.updatesShown = false;
                footer.repaint();
            }
        }
        return;
    }
    if (digestSignature.isNotEmpty())
    {
        if (signature != digestSignature)
        {
            digestSignature = signature;
            refreshDigestPanel (entries);
        }
        return;
    }
    if (digestDismissed)
    {
        // Dismissed in this window: news waits behind the footer's chip instead of opening the panel.
        if (! footer.updatesShown)
        {
            footer.updatesShown = true;
            footer.repaint();
        }
        return;
    }
    if (! dirty)
        return;
    digestSignature = signature;
    refreshDigestPanel (entries);
    if (footer.updatesShown)
    {
        footer.updatesShown = false;
        footer.repaint();
    }
}

void PluginEditor::markDigestSeen()
{
    editor::markAllDigestChunksSeen (processor.getPeerDigestBook(), processor.getPeerSlots());
    digestDismissed = true;
    digestText = {};
    // What was on screen is seen: news from now on raises the chip rather than this panel again.
    digestSignature = {};
    hideDigestPanel();
    if (footer.updatesShown)
    {
        footer.updatesShown = false;
        footer.repaint();
    }
    repaint();
}

void PluginEditor::reopenDigest()
{
    const auto entries = editor::collectDigestEntries (processor.getPeerDigestBook(), processor.getPeerSlots());
    if (footer.updatesShown)
    {
        footer.updatesShown = false;
        footer.repaint();
    }
    if (entries.empty())
        return;
    // Remembered as shown, so that the pass does not raise the chip for what the panel lists now.
    digestText = digestSignature = editor::digestSignature (entries);
    refreshDigestPanel (entries);
}
} // namespace kestrove::rewrite
