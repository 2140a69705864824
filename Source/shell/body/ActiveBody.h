#pragma once

#include "shell/CellInspectHit.h"
#include "shell/Region.h"
#include "shell/playlist/PlaylistView.h"

#include <functional>

namespace kestrove::rewrite::shell
{
// The body of the window while a session is shown: the playlist of every lane over the whole body, with two
// places for parts owned elsewhere. The coverage block lies under the playlist and stays hidden (the playlist is
// the body the user sees); the digest panel hangs over the playlist's top right corner. The body paints nothing
// itself: it lays its children out, hands them the theme and turns a press on a lane header into the popover
// or colour picker request of that lane. Message thread only.
class ActiveBody : public Region
{
public:
    static constexpr int kDigestRightInset = 332; // the panel's 320 px plus its 12 px margin
    static constexpr int kDigestTopInset = 36;
    static constexpr int kPopoverAnchorSize = 1;

    ActiveBody();
    ~ActiveBody() override;

    // Non-owning: the component must outlive the body or be taken out (null) first. Setting one replaces the one
    // held before, which is taken off the body.
    void setCoverageBlock (juce::Component* block);
    void setDigestPanel (juce::Component* panel);
    juce::Component* getCoverageBlock() const noexcept { return coverageBlock; }
    juce::Component* getDigestPanel() const noexcept { return digestPanel; }

    // Where the digest panel's top-left corner belongs, in the body's coordinates.
    juce::Point<int> digestPanelOrigin() const noexcept;

    // A double-click on a clip reaches `f` as an inspection hit with its point in the body's coordinates; an
    // empty f makes clip picks do nothing.
    void setOnClipInspect (std::function<void (const CellInspectHit&)> f);

    void resized() override;
    void applyTokens (const tokens::Tokens* newTokens) override;

    PlaylistView playlist;

    // A press on a peer lane's header (slot 1..5): the per-peer popover opens at `anchor` (body coordinates).
    std::function<void (int slot, juce::Rectangle<int> anchor)> onOpenPeerPopover;
    // A press on the own lane's colour dot: the colour picker opens at `anchor` (body coordinates).
    std::function<void (juce::Rectangle<int> anchor)> onOpenColourPicker;

private:
    void laneHeaderClicked (std::uint32_t slot, juce::Point<int> inPlaylist);
    void placeDigestPanel();

    juce::Component* coverageBlock = nullptr;
    juce::Component* digestPanel = nullptr;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ActiveBody)
};
} // namespace kestrove::rewrite::shell
