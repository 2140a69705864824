#pragma once

#include "engine/wire/WireProtocol.h"
#include "shell/Region.h"
#include "shell/playlist/LaneSpec.h"

#include <functional>
#include <vector>

namespace kestrove::rewrite::shell
{
// Freehand marks over the playlist that every peer sees at the same musical place. Strokes are kept in timeline
// terms (beat, lane, height within the lane), so they follow zoom, scroll and lane order. A 28 px tool strip
// along the bottom holds the tools; with the tools off the overlay lets every press outside the strip through to
// the lanes below. Message thread only.
class AnnotationOverlay : public Region
{
public:
    struct LaneKey
    {
        std::uint32_t slot = 0;
        std::uint16_t streamId = 0;
        std::uint8_t streamType = 0;
    };

    // `position` is in ticks, `owner` is the lane's slot (the wire message's form).
    using Point = engine::WireProtocol::AnnotationPoint;

    struct Stroke
    {
        std::int32_t owner = 0; // 0 the local user, else the drawing peer's slot
        std::int32_t id = 0;    // unique per owner
        std::vector<Point> points;
        float minBeat = 0.0f;
        float maxBeat = 0.0f;
    };

    enum Mode
    {
        toolsOff = 0,
        drawMode = 1,
        eraseMode = 2
    };

    static constexpr int kStripHeight = 28;
    static constexpr std::size_t kMaxPointsPerStroke = engine::WireProtocol::maxAnnotationPoints;
    static constexpr std::size_t kMaxStrokesPerOwner = 64;
    static constexpr std::size_t kMaxStrokes = 256;

    AnnotationOverlay();
    ~AnnotationOverlay() override;

    void setMode (int newMode);
    int getMode() const noexcept { return mode; }
    bool isDrawing() const noexcept { return drawing; }

    // Stores a stroke under the limits every stroke obeys (own ones and those the editor adds for peers): more
    // than 512 points are refused (false); an owner's oldest stroke goes when it already has 64, the oldest of
    // all when more than 255 are held.
    bool addStroke (std::int32_t owner, std::int32_t id, std::vector<Point> points);
    void removeStroke (std::int32_t owner, std::int32_t id);
    void removeStrokesOf (std::int32_t owner);

    juce::Point<float> toPixel (const Point& point) const;
    Point toTimelinePoint (float x, float y) const;
    juce::Rectangle<int> drawButtonBounds() const;
    juce::Rectangle<int> eraseButtonBounds() const;
    juce::Rectangle<int> clearButtonBounds() const;

    bool hitTest (int x, int y) override;
    void mouseDown (const juce::MouseEvent& e) override;
    void mouseDrag (const juce::MouseEvent& e) override;
    void mouseUp (const juce::MouseEvent& e) override;
    void paint (juce::Graphics& g) override;

    std::vector<Stroke> strokes; // oldest first
    const playlist::ViewState* viewState = nullptr;
    std::int32_t headerWidth = 0;

    std::function<int()> laneCount;
    std::function<juce::Rectangle<int> (int)> laneBoundsAt;
    std::function<LaneKey (int)> laneKeyAt;
    std::function<int (const LaneKey&)> laneIndexFor;

    std::function<void (unsigned, const std::vector<Point>&)> onStrokeCommitted;
    std::function<void (unsigned)> onStrokeErased;
    std::function<void()> onCleared;

private:
    int drawingAreaHeight() const noexcept;
    juce::Rectangle<int> stripArea() const noexcept;
    int buttonLabelWidth (const juce::String& label) const;
    int laneCountOrOne() const;
    juce::Rectangle<float> laneRect (int index) const;
    bool strokeResolves (const Stroke& stroke) const;
    bool strokeHit (const Stroke& stroke, juce::Point<float> at) const;
    void eraseAt (juce::Point<float> at);
    void clearAll();
    void paintStroke (juce::Graphics& g, const std::vector<Point>& points, juce::Colour colour) const;
    void paintButton (juce::Graphics& g, juce::Rectangle<int> area, const juce::String& label, bool active) const;

    std::vector<Point> currentPoints;
    bool drawing = false;
    juce::Point<float> lastPoint;
    std::int32_t nextStrokeId = 1;
    int mode = toolsOff;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AnnotationOverlay)
};
} // namespace kestrove::rewrite::shell
