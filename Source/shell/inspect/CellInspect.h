#pragma once

#include "shell/Region.h"
#include "widgets/CachedDropShadow.h"
#include "widgets/KSButton.h"
#include "widgets/KSIconButton.h"

#include <functional>
#include <vector>

namespace kestrove::rewrite::shell
{
// What the inspector shows of the inspected take, as the editor reads it from the stores.
struct CellInspectView
{
    bool stored = false;
    juce::String formatText;
    int encodedBytes = 0;
    int frameCount = 0;
    double storedStartBeat = 0.0;
    double storedEndBeat = 0.0;
    juce::String cacheText;
    int takeCount = 0;
    bool pinned = false;
    bool canPlay = false;
    bool playing = false;
    bool canReRequest = false;
    juce::String previewTitle;
    juce::String previewHint;
    juce::String unitWord = "frames";
    /** The take's picture for the preview box: lowest and highest sample per column, left to right; empty when
        there is none. */
    std::vector<float> waveform;

    bool operator== (const CellInspectView& other) const noexcept;
    bool operator!= (const CellInspectView& other) const noexcept { return ! (*this == other); }
};

// The inspector of one coverage cell or clip: a scrim over the window, a line and a glowing dot at the inspected
// point and a card beside it with the lane and chunk, the span and its time, the take's details and the take
// buttons. It knows nothing of the stores: the editor copies the hit's fields in, hands it a view and refreshes
// that view while it is open. A press outside the card closes it. Message thread only.
class CellInspect : public Region
{
public:
    static constexpr int kCardWidth = 360;
    static constexpr int kCardHeight = 314;

    CellInspect();
    ~CellInspect() override;

    // Replaces the view; the editor then calls refreshTakeButtons and repaints.
    void setView (const CellInspectView& newView) { view = newView; }
    const CellInspectView& getView() const noexcept { return view; }
    void refreshTakeButtons();

    juce::Rectangle<int> cardBounds() const noexcept;
    juce::String titleText() const;
    juce::String subtitleText() const;
    juce::String encodedText() const;
    juce::String spanText() const;
    juce::String noteText() const;

    // "m:ss.ss" of a beat at two beats a second.
    static juce::String timeOfBeat (float beat);

    void mouseDown (const juce::MouseEvent& e) override;
    bool hitTest (int x, int y) override;
    void paint (juce::Graphics& g) override;
    void resized() override;
    void applyTokens (const tokens::Tokens* newTokens) override;

    widgets::KSIconButton closeButton;
    widgets::KSButton reRequestButton, playButton, restoreButton, pinButton;

    std::function<void()> onClose;
    std::function<void()> onRestoreTake;
    std::function<void (bool)> onSetPinned;
    std::function<void (bool)> onPlayToggle;
    std::function<void()> onReRequest;

    // From the inspected hit.
    int anchorX = 480, anchorY = 408;
    juce::String laneLabel;
    int colourIndex = -1;
    int chunkNumber = 0;
    float spanStartBeat = 0.0f, spanEndBeat = 0.0f;

private:
    void paintDetails (juce::Graphics& g, int x0, int y0) const;
    void paintWaveform (juce::Graphics& g, juce::Rectangle<int> area, juce::Colour colour) const;

    CellInspectView view;
    widgets::CachedDropShadow anchorGlow, cardShadow;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (CellInspect)
};
} // namespace kestrove::rewrite::shell
