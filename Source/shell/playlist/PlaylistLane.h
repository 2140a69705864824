#pragma once

#include "shell/Region.h"
#include "shell/playlist/LaneClips.h"
#include "shell/playlist/LaneSpec.h"
#include "widgets/KSGainSlider.h"

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace kestrove::rewrite::shell
{
// One row of the playlist: a header (identity, gain, mute/solo, sharing switch, badges) and a timeline on which
// the lane's recorded chunks show as clips on the beat grid. It owns the clip list, the selection and the mouse
// gestures on them, and never talks to a service: the view copies the lane description in, hands it shared
// immutable data and forwards what it raises. Message thread only.
class PlaylistLane : public Region, public juce::TooltipClient
{
public:
    // The selected clip as the clip actions need it. An invalid info has every other field zero or empty.
    struct SelectedClipInfo
    {
        bool valid = false;
        std::int32_t slot = 0;
        std::vector<engine::Chunk::Key> keys;
        std::int32_t startTick = 0;
        std::int32_t endTick = 0;
        double offsetBeats = 0.0; // the previewed offset while a move preview shows, else the stored one
        juce::Rectangle<int> bounds;
    };

    // One chunk of a clip, as a double-click names it.
    struct ClipHit
    {
        juce::Point<int> position; // click x, half the lane height (lane coordinates)
        std::int32_t slot = 0;
        juce::String label;
        std::int32_t colourIndex = -1;
        std::int32_t chunkNumber = 0; // 1-based index of the key within its group
        float startBeat = 0.0f;
        float endBeat = 0.0f;
        engine::Chunk::Key key;
        bool fromLaneSlot = false; // the key's peer is this lane's slot
    };

    static constexpr int kNarrowHeaderWidth = 156;
    static constexpr int kWideHeaderWidth = 248;
    static constexpr int kTicksPerBeat = 960;

    PlaylistLane();
    ~PlaylistLane() override;

    // Copies the description and brings the gain slider (value, colour, opacity) in line with it.
    void applySpec (const playlist::LaneSpec& spec);

    // Ranges (start beat, end beat) still being received; repaints the timeline only when they changed.
    void setClipRanges (const std::vector<std::pair<float, float>>& ranges);
    const std::vector<std::pair<float, float>>& getClipRanges() const noexcept { return receivingRanges; }

    // Rebuilds the clips from `lanePeaks` and `clipOffsets`, finds the selection again, refreshes pinned flags.
    void rebuildSegments();
    void refreshPinnedFlags();

    // Hands over a clip-edit snapshot and rebuilds. Outside a drag it also ends a move preview, whether or not
    // the snapshot changed: the editor answers a move it refused by republishing the edits it has.
    void setClipOffsets (std::shared_ptr<const engine::ClipEdits> offsets);

    // Ends a move preview left by a released drag, so the clip shows at its stored offset again. Nothing
    // happens while a drag runs.
    void cancelMovePreview();

    // Clears this lane's selection (the playlist keeps one selection across its lanes).
    void clearSelection();

    // The key that names the selected clip across rebuilds (its first chunk), when a clip is selected.
    std::optional<engine::Chunk::Key> selectionKey() const;

    // Selects the clip holding `key` as a click on it would (raising onClipClicked, then onSelectionChanged), or
    // clears the selection when no clip holds it: how a selection comes back after the lane set was rebuilt.
    void restoreSelectionTo (const engine::Chunk::Key& key);

    // Takes the gain the editor reports; true when the shown gain changed. While the mouse is held on the
    // slider, slider and readout keep what the user is dragging to: the report still carries the gain from
    // before the drag, and writing it would make the slider jump back under the pointer. The first report after
    // the release sets it.
    bool updateGain (float newGain);

    SelectedClipInfo buildSelectedClipInfo() const;
    juce::Rectangle<float> clipBoundsFor (const playlist::ClipSegment& segment, bool selected) const;
    int clipIndexAt (juce::Point<int> point) const;
    juce::Rectangle<int> restoreBadgeBounds() const;

    const std::vector<playlist::ClipSegment>& getSegments() const noexcept { return segments; }
    const std::vector<std::uint8_t>& getPinnedFlags() const noexcept { return pinnedFlags; }
    int getSelectedIndex() const noexcept { return selectedIndex; }
    bool isDragging() const noexcept { return dragging; }
    bool hasMovePreview() const noexcept { return dragPreview; }
    const widgets::KSGainSlider& getGainSlider() const noexcept { return gainSlider; }
    widgets::KSGainSlider& getGainSlider() noexcept { return gainSlider; }

    // The header's gain readout: one decimal place of dB, or minus infinity at or below 0.001.
    static juce::String decibelText (float gain);
    // The words inside a silence block of `width` pixels (empty when it is too narrow for any).
    static juce::String silenceText (bool ownLane, float width);

    juce::String getTooltip() override;

    void mouseDown (const juce::MouseEvent& e) override;
    void mouseDrag (const juce::MouseEvent& e) override;
    void mouseUp (const juce::MouseEvent& e) override;
    void mouseDoubleClick (const juce::MouseEvent& e) override;
    void mouseWheelMove (const juce::MouseEvent& e, const juce::MouseWheelDetails& wheel) override;
    void paint (juce::Graphics& g) override;
    void resized() override;
    void applyTokens (const tokens::Tokens* newTokens) override;

    // From the lane description.
    std::int32_t kind = 0;
    std::int32_t sharingState = 0;
    std::int32_t slot = 0;
    std::uint16_t streamId = 0;
    juce::String label, status, title, subtitle;
    std::int32_t colourIndex = -1;
    bool offline = false;
    float gain = 0.8f;
    bool muted = false;
    bool soloed = false;

    // Written by the view.
    const playlist::ViewState* viewState = nullptr;
    std::int32_t headerWidth = kWideHeaderWidth;
    std::int32_t rowIndex = 0;
    double timelineOffsetBeats = 0.0;
    std::int32_t restoreCount = 0;
    bool tempoMismatch = false;
    std::shared_ptr<const playlist::LanePeaks> lanePeaks;
    std::shared_ptr<const engine::ClipEdits> clipOffsets;
    std::shared_ptr<const playlist::PinnedKeys> pinnedKeys;

    std::function<void (float)> onGainChanged;
    std::function<void (bool)> onMuteToggled;
    std::function<void (bool)> onSoloToggled;
    std::function<void (bool)> onSharingToggled;
    std::function<void (juce::Point<int>)> onHeaderClicked;
    std::function<void()> onClipClicked;
    std::function<void()> onSelectionChanged;
    std::function<void (bool)> onClipDragStateChanged;
    std::function<void (const SelectedClipInfo&, double)> onClipMoved;
    std::function<void (const SelectedClipInfo&)> onMidiClipDragOut;
    std::function<void()> onRestoreClicked;
    std::function<void (const ClipHit&)> onClipDoubleClicked;
    std::function<void (const juce::MouseEvent&, const juce::MouseWheelDetails&)> onWheel;

    // The sharing switch's square in the header (drawn and pressed only while sharingState is not 0).
    juce::Rectangle<int> sharingSwitchArea() const noexcept;

private:
    struct HeaderRows
    {
        int top;     // y0
        int bottom;  // y1, the M/S row
        int caption; // yc
        bool hasCaption;
    };

    HeaderRows headerRows() const noexcept;
    bool isWide() const noexcept { return headerWidth > kNarrowHeaderWidth; }
    juce::Rectangle<int> timelineArea() const noexcept;
    juce::Rectangle<int> colourDotArea() const noexcept;
    juce::Rectangle<int> muteArea() const noexcept;
    juce::Rectangle<int> soloArea() const noexcept;
    juce::Colour laneColour() const noexcept;
    juce::String headerTitle() const;
    float pixelsPerBeat() const noexcept;
    float beatToX (double beat) const noexcept;
    double laneShiftTicks() const noexcept;
    std::int64_t shownOffsetTicks (const playlist::ClipSegment& segment, bool selected) const noexcept;
    const playlist::ClipSegment* selectedSegment() const noexcept;

    bool handleHeaderPress (juce::Point<int> p);
    void handleTimelinePress (juce::Point<int> p);
    void restoreSelection();
    void gainSliderChanged (float value);

    void paintHeader (juce::Graphics& g) const;
    void paintHeaderCaption (juce::Graphics& g, const HeaderRows& rows) const;
    void paintSquare (juce::Graphics& g, juce::Rectangle<int> area, bool on, juce::Colour onColour,
                      const juce::String& letter) const;
    void paintTimeline (juce::Graphics& g) const;
    void paintGrid (juce::Graphics& g) const;
    void paintReceivingRanges (juce::Graphics& g) const;
    void paintSilence (juce::Graphics& g) const;
    void paintClips (juce::Graphics& g) const;
    void paintClip (juce::Graphics& g, std::size_t index) const;
    void paintPin (juce::Graphics& g, juce::Rectangle<float> bounds) const;
    void paintWaveform (juce::Graphics& g, const playlist::ClipSegment& segment, juce::Rectangle<float> bounds,
                        bool selected) const;
    // The waveform of a clip as a shape and its edge strips, appended; x kept within [clipLeft, clipRight].
    // Whether any bin sounds; false with nothing appended when the lane has no picture at this zoom.
    bool buildWaveform (const playlist::ClipSegment& segment, juce::Rectangle<float> bounds, bool selected,
                        float clipLeft, float clipRight, juce::Path& shape, juce::RectangleList<float>& edges) const;
    bool hasNoteBands() const noexcept;
    // Which of the lane's peaks a clip shows now, and where each one lies.
    struct WaveSpan
    {
        const engine::WaveformPeakCache::Level* level = nullptr;
        std::size_t first = 0, last = 0;
        double origin = 0.0, bpb = 1.0, shift = 0.0, scroll = 0.0, ppb = 1.0, w = 0.0;
        float xOf (std::size_t bin) const noexcept;
    };
    bool waveSpan (const playlist::ClipSegment& segment, juce::Rectangle<float> bounds, bool selected,
                   WaveSpan& span) const;

    widgets::KSGainSlider gainSlider;

    std::vector<playlist::ClipSegment> segments;
    std::vector<std::uint8_t> pinnedFlags;
    std::vector<std::pair<float, float>> receivingRanges;
    int selectedIndex = -1;
    engine::Chunk::Key rememberedKey;
    bool rememberedValid = false;
    int pressIndex = -1;
    int pressX = 0;
    bool dragging = false;
    bool dragPreview = false;
    std::int32_t dragOffsetTicks = 0;
    bool midiDragSent = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PlaylistLane)
};
} // namespace kestrove::rewrite::shell
