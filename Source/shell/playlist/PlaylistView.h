#pragma once

#include "shell/Region.h"
#include "shell/SlimScrollBar.h"
#include "shell/playlist/AnnotationOverlay.h"
#include "shell/playlist/ClipToolbar.h"
#include "shell/playlist/LaneSignature.h"
#include "shell/playlist/PlaylistLane.h"

#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace kestrove::rewrite::shell
{
// The playlist of the session body: one PlaylistLane per lane the editor core describes, stacked in a vertically
// scrolling viewport under a 34 px top strip (header toggle, zoom, bar ruler, chat markers), all on one timeline.
// It owns the lanes and what floats over them (annotation overlay, clip toolbar, playhead line, reveal flash,
// timeline scroll bar), keeps the per-lane data it is handed so that rebuilt lanes are complete at once, and keeps
// the one clip selection of the playlist. It never calls a service and takes no lock: the editor core pushes
// descriptions and shared immutable data, and every gesture leaves through a callback. Message thread only.
class PlaylistView : public Region, public juce::ScrollBar::Listener
{
public:
    using ViewState = playlist::ViewState;
    using BeatRanges = std::vector<std::pair<float, float>>;

    struct ChatMarker
    {
        std::uint64_t messageId = 0;
        std::int32_t bar = 0;          // 0-based; the marker sits at beat 4 x bar
        std::int32_t colourIndex = -1; // -1 accent, else lane colour
    };

    // The vertical viewport over the lane rows; reports every change of its visible area.
    class NotifyingViewport : public juce::Viewport
    {
    public:
        void visibleAreaChanged (const juce::Rectangle<int>& newVisibleArea) override;
        std::function<void()> onVisibleAreaChanged;
    };

    // The playhead line over the whole view. It repaints only the strips the line leaves and enters.
    class PlayheadOverlay : public juce::Component, public tokens::TokenHolder
    {
    public:
        PlayheadOverlay();

        // Moves the line to `newX` (view x, -1 hidden) and returns the strips it repainted: none when the line
        // moved less than a quarter pixel, else 13 px around the old line (when shown) and around the new one.
        std::vector<juce::Rectangle<int>> moveTo (float newX);
        float getLineX() const noexcept { return x; }

        void applyTokens (const tokens::Tokens* newTokens) override;
        void paint (juce::Graphics& g) override;

    private:
        float x = -1.0f;
    };

    // The short-lived highlight of a revealed range on one lane.
    class RevealFlash : public juce::Component, public juce::Timer
    {
    public:
        RevealFlash();
        ~RevealFlash() override;

        void timerCallback() override;
        void paint (juce::Graphics& g) override;

        juce::Colour colour { 0u };
    };

    static constexpr int kStripHeight = 34;
    static constexpr int kWideViewWidth = 700;
    static constexpr int kMaxChatMarkers = 32;
    static constexpr float kMinLengthBeats = 16.0f;
    static constexpr int kRevealFlashMs = 1200;

    PlaylistView();
    ~PlaylistView() override;

    // Lane set ----------------------------------------------------------------------------------------------------
    void setLanes (const juce::Array<playlist::LaneSpec>& specs);
    PlaylistLane* findLaneByKey (std::int32_t key) const noexcept;
    void refreshClipToolbar();

    int getNumLanes() const noexcept { return lanes.size(); }
    PlaylistLane* getLane (int index) const noexcept { return lanes[index]; }

    // Per-lane data ---------------------------------------------------------------------------------------------
    void setChunkIndex (std::shared_ptr<const engine::ClipEdits>&& edits);
    void setLanePeaks (std::int32_t key, std::shared_ptr<const playlist::LanePeaks> peaks);
    void storeLanePeaks (std::int32_t key, const std::shared_ptr<const playlist::LanePeaks>& peaks);
    void setLaneReceivingRanges (std::int32_t key, const BeatRanges& ranges);
    void setLaneSilenceCount (std::int32_t key, std::int32_t count);
    void setSlotStoredKeys (std::uint32_t slot, std::shared_ptr<const playlist::PinnedKeys> keys);
    void setSlotTimelineOffset (std::uint32_t slot, double beats);
    void setSlotTempoMismatch (std::uint32_t slot, bool mismatch);

    // Timeline --------------------------------------------------------------------------------------------------
    void setPlayhead (bool isPlaying, float beat);
    void setTimelineLength (float beats);
    void revealLaneRange (std::int32_t key, float startBeat, float endBeat);
    void setReduceMotion (bool shouldReduce);
    void zoomBy (int step, float anchorX);
    void applyScroll();
    void updatePlayheadOverlay();
    void syncScrollBar();
    void handleWheel (const juce::MouseEvent& e, const juce::MouseWheelDetails& wheel);

    const ViewState& getViewState() const noexcept { return viewState; }
    bool isFollowingPlayhead() const noexcept { return followPlayhead; }
    float getPlayheadBeat() const noexcept { return playheadBeat; }
    int headerWidth() const noexcept;
    float visibleWidth() const noexcept;
    float visibleSpan() const noexcept;
    float largestScroll() const noexcept;

    // Layout and top strip --------------------------------------------------------------------------------------
    void setChatMarkers (std::vector<ChatMarker> markers);
    const std::vector<ChatMarker>& getChatMarkers() const noexcept { return chatMarkers; }
    void setCacheLoadState (int state);
    void setWorkingAlone (bool alone);
    bool getCompactHeaders() const noexcept { return compactHeaders; }
    // The empty-state text shown now, or empty when none shows.
    juce::String emptyStateText() const;
    static juce::String zoomLabelText (int zoomIndex);
    // Bars between ruler numbers at `pixelsPerBeat`: 1, 2, 4, 8 for 16, 8, 4, 2 px per beat.
    static int rulerLabelStep (float pixelsPerBeat) noexcept;

    NotifyingViewport& getViewport() noexcept { return viewport; }
    SlimScrollBar& getScrollBar() noexcept { return scrollBar; }
    ClipToolbar& getClipToolbar() noexcept { return clipToolbar; }
    AnnotationOverlay& getAnnotationOverlay() noexcept { return annotationOverlay; }
    PlayheadOverlay& getPlayheadOverlay() noexcept { return *playheadOverlay; }
    RevealFlash* getRevealFlash() noexcept { return revealFlash.get(); }

    void mouseDown (const juce::MouseEvent& e) override;
    void mouseDrag (const juce::MouseEvent& e) override;
    void mouseUp (const juce::MouseEvent& e) override;
    void mouseWheelMove (const juce::MouseEvent& e, const juce::MouseWheelDetails& wheel) override;
    void paint (juce::Graphics& g) override;
    void resized() override;
    void applyTokens (const tokens::Tokens* newTokens) override;
    void scrollBarMoved (juce::ScrollBar* bar, double newRangeStart) override;

    std::function<void (std::uint64_t)> onChatMarkerClick;
    std::function<void (std::uint32_t, std::uint16_t, std::uint8_t, float)> onLaneGainChange;
    std::function<void (std::uint32_t, std::uint16_t, std::uint8_t, bool)> onLaneMuteToggle;
    std::function<void (std::uint32_t, std::uint16_t, std::uint8_t, bool)> onLaneSoloToggle;
    std::function<void (std::uint32_t, std::uint16_t, std::uint8_t, bool)> onLaneShareToggle;
    std::function<void (std::uint32_t, juce::Point<int>)> onLaneHeaderClick;
    std::function<void (const PlaylistLane::ClipHit&)> onClipInspect;
    std::function<void()> onLanesRebuilt;
    std::function<ClipToolbar::State (const PlaylistLane::SelectedClipInfo&)> onQueryClipActions;
    std::function<void (const PlaylistLane::SelectedClipInfo&)> onAuditionClip;
    std::function<void (const PlaylistLane::SelectedClipInfo&)> onRestoreClip;
    std::function<void (const PlaylistLane::SelectedClipInfo&, bool)> onPinClip;
    std::function<void (const PlaylistLane::SelectedClipInfo&)> onDeleteClip;
    std::function<void (const PlaylistLane::SelectedClipInfo&, double)> onMoveClip;
    std::function<void (const PlaylistLane::SelectedClipInfo&)> onDragClipOut;
    std::function<void (std::uint32_t, std::uint16_t, std::uint8_t)> onRestoreLaneClips;

    // The millisecond counter of the reduced-motion throttle (wraps like juce::Time::getMillisecondCounter).
    std::function<juce::uint32()> millisecondCounter = [] { return juce::Time::getMillisecondCounter(); };

private:
    // Lane set (PlaylistView.cpp).
    void updateLaneInPlace (PlaylistLane& lane, const playlist::LaneSpec& spec);
    void rebuildLanes (const juce::Array<playlist::LaneSpec>& specs, const juce::String& signature);
    void installLaneHooks (PlaylistLane& lane);
    void clearOtherSelections (const PlaylistLane* keep);
    bool anyLaneSelected() const noexcept;
    PlaylistLane::SelectedClipInfo selectedClipInfo() const;
    void raiseForSelection (const std::function<void (const PlaylistLane::SelectedClipInfo&)>& callback) const;
    int laneIndexFor (const AnnotationOverlay::LaneKey& key) const noexcept;

    // Per-lane data (PlaylistLaneData.cpp).
    void handStoresTo (PlaylistLane& lane, std::int32_t key);
    void pruneStores (const juce::Array<playlist::LaneSpec>& specs);
    static void repaintTimeline (PlaylistLane& lane);
    static void repaintHeader (PlaylistLane& lane);
    static void announceSelection (PlaylistLane& lane);

    // Timeline (PlaylistTimeline.cpp).
    float pixelsPerBeat() const noexcept;
    float areaWidth() const noexcept;
    float clampScroll (float candidate) const noexcept;
    float clampScroll (float candidate, float span) const noexcept;
    void userScroll (float candidate);
    void repaintAfterScroll();
    void scrollLanesVertically (float deltaY);
    juce::Colour laneColour (std::int32_t colourIndex) const noexcept;

    // Layout and painting (PlaylistLayout.cpp).
    void layoutLanes (int headerW, int viewportHeight);
    void paintTopStrip (juce::Graphics& g, int headerW) const;
    void paintRuler (juce::Graphics& g, int headerW) const;
    void paintChatMarkers (juce::Graphics& g, int headerW) const;
    float chatMarkerX (const ChatMarker& marker, int headerW) const noexcept;

    ViewState viewState;
    juce::OwnedArray<PlaylistLane> lanes;
    NotifyingViewport viewport;
    juce::Component laneContent;
    SlimScrollBar scrollBar { false };
    juce::String laneSignature;
    std::unique_ptr<PlayheadOverlay> playheadOverlay;
    std::unique_ptr<RevealFlash> revealFlash;
    AnnotationOverlay annotationOverlay;
    ClipToolbar clipToolbar;

    std::map<std::int32_t, std::shared_ptr<const playlist::LanePeaks>> lanePeaks;
    std::map<std::int32_t, BeatRanges> laneReceivingRanges;
    std::map<std::int32_t, std::int32_t> laneSilenceCounts;
    std::shared_ptr<const engine::ClipEdits> clipEdits;
    std::map<std::uint32_t, std::shared_ptr<const playlist::PinnedKeys>> slotPinnedKeys;
    std::map<std::uint32_t, double> slotTimelineOffsets;
    std::map<std::uint32_t, bool> slotTempoMismatch;

    float playheadBeat = 0.0f;
    bool playing = false;
    bool reduceMotion = false;
    int cacheLoadState = 0;
    bool workingAlone = true;
    juce::String lastLoggedSignature;
    int lastLoggedLaneCount = -1;
    bool compactHeaders = false;
    bool followPlayhead = true;
    bool scrollBarSyncing = false;
    float throttleBeat = -1.0f;
    juce::uint32 throttleMs = 0;
    float dragStartScroll = 0.0f;
    bool rulerDragging = false;
    std::vector<ChatMarker> chatMarkers;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PlaylistView)
};
} // namespace kestrove::rewrite::shell
