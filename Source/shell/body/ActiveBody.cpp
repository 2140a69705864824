/*
 * Routes what the playlist reports to the callbacks of the body's owner, and keeps two borrowed
 * components placed and themed around it. Points from the playlist arrive in its own coordinates,
 * so the playlist's position is added before they are passed on. The last theme pointer is kept in
 * themeTokens, which lets a part set after applyTokens get its colours at once; a part set earlier
 * gets them when applyTokens walks the children.
 */
#include "shell/body/ActiveBody.h"

#include "widgets/WidgetStyle.h"

namespace kestrove::rewrite::shell
{
ActiveBody::ActiveBody()
{
    // Clicks on the body itself pass through to whatever lies behind it, while its children still
    // receive theirs.
    setInterceptsMouseClicks (false, true);
    addAndMakeVisible (playlist);
    playlist.onLaneHeaderClick = [this] (std::uint32_t slot, juce::Point<int> p) { laneHeaderClicked (slot, p); };
}

ActiveBody::~ActiveBody()
{
    // The parts held for others outlive nothing of ours: they leave before the playlist does.
    setCoverageBlock (nullptr);
    setDigestPanel (nullptr);
}

void ActiveBody::setCoverageBlock (juce::Component* block)
{
    // Setting the held block again must do nothing, since removing and adding it would be wasted
    // work.
    if (block == coverageBlock)
        return;
    if (coverageBlock != nullptr)
        removeChildComponent (coverageBlock);
    coverageBlock = block;
    if (block == nullptr)
        return;
    // Under the playlist and hidden: it is kept up to date, never shown.
    block->setVisible (false);
    // Z-order 0 is the back, so the playlist stays in front whichever is added first.
    // addChildComponent leaves the visibility as it was set above.
    addChildComponent (block, 0);
    block->setBounds (getLocalBounds());
    if (themeTokens != nullptr)
        if (auto* holder = dynamic_cast<tokens::TokenHolder*> (block))
            holder->applyTokens (themeTokens);
}

void ActiveBody::setDigestPanel (juce::Component* panel)
{
    if (panel == digestPanel)
        return;
    if (digestPanel != nullptr)
        removeChildComponent (digestPanel);
    digestPanel = panel;
    if (panel == nullptr)
        return;
    // Over the playlist; whether it shows and how tall it is belong to its owner.
    addChildComponent (panel);
    placeDigestPanel();
    if (themeTokens != nullptr)
        if (auto* holder = dynamic_cast<tokens::TokenHolder*> (panel))
            holder->applyTokens (themeTokens);
}

juce::Point<int> ActiveBody::digestPanelOrigin() const noexcept
{
    const auto p = playlist.getBounds();
    // With the playlist at (0, 0) and 1000 px wide, the corner is at (668, 36).
    return { p.getRight() - kDigestRightInset, p.getY() + kDigestTopInset };
}

void ActiveBody::placeDigestPanel()
{
    // Moves the panel only, because its size is its owner's to set.
    if (digestPanel != nullptr)
        digestPanel->setTopLeftPosition (digestPanelOrigin());
}

void ActiveBody::setOnClipInspect (std::function<void (const CellInspectHit&)> f)
{
    playlist.onClipInspect = [this, f = std::move (f)] (const PlaylistLane::ClipHit& clip)
    {
        if (! f)
            return;
        CellInspectHit hit;
        hit.point = clip.position + playlist.getPosition();
        hit.laneLabel = clip.label;
        hit.colourIndex = clip.colourIndex;
        hit.chunkNumber = clip.chunkNumber;
        hit.startBeat = clip.startBeat;
        hit.endBeat = clip.endBeat;
        hit.slot = clip.slot;
        hit.fromClip = true;
        hit.key = clip.key;
        hit.fromLaneSlot = clip.fromLaneSlot;
        f (hit);
    };
}

void ActiveBody::resized()
{
    const auto all = getLocalBounds();
    playlist.setBounds (all);
    if (coverageBlock != nullptr)
        coverageBlock->setBounds (all);
    placeDigestPanel();
}

void ActiveBody::applyTokens (const tokens::Tokens* newTokens)
{
    themeTokens = newTokens;
    for (auto* child : getChildren())
    {
        if (auto* holder = dynamic_cast<tokens::TokenHolder*> (child))
            holder->applyTokens (newTokens);
        propagateTokens (*child, newTokens);
    }
    repaint();
}

void ActiveBody::laneHeaderClicked (std::uint32_t slot, juce::Point<int> inPlaylist)
{
    const auto at = inPlaylist + playlist.getPosition();
    const juce::Rectangle<int> anchor (at.x, at.y, kPopoverAnchorSize, kPopoverAnchorSize);
    // Slot 0 is the own lane and has no peer, so it asks for the colour picker; the slot number
    // goes along only for peers.
    if (slot == 0)
        widgets::invokeIfSet (onOpenColourPicker, anchor);
    else
        widgets::invokeIfSet (onOpenPeerPopover, (int) slot, anchor);
}
} // namespace kestrove::rewrite::shell
