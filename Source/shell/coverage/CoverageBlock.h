#pragma once

#include "shell/CellInspectHit.h"
#include "shell/Region.h"
#include "shell/coverage/SyncGrid.h"
#include "shell/playlist/LaneSpec.h"
#include "widgets/KSBeatRuler.h"
#include "widgets/KSCoverageFlashTape.h"

#include <functional>

namespace kestrove::rewrite::shell
{
// One peer lane as the editor hands it to the coverage block: the peer's display name, lane colour index
// (-1 none), the estimated share 0..1 of the timeline it covered, and whether it is offline (drawn dimmed).
struct CoverageLane
{
    juce::String name;
    std::int32_t colour = -1;
    float fraction = 0.0f;
    bool offline = false;
};

// The coverage view of the session body: a row per lane (own lane first, then one per peer) split into cells
// along the timeline, a cell being covered when that stretch holds captured or received audio. New cells
// flash, real updates are counted over a sliding 250 ms window, and a status line says what the session does.
// In compact mode the tapes and the ruler hide and a text grid ("SYNC n%") is painted instead. The block never
// calls a service; the editor calls its setters from the 50 ms pass. Message thread only.
class CoverageBlock : public Region, private juce::Timer
{
public:
    struct Lane
    {
        juce::String name;
        std::int32_t colourIndex = -1;
        juce::Array<bool> cells;
        juce::Array<float> peaks;
        float coveredFraction = 0.0f;
        std::int32_t coveredCount = 0;
        float coveredBeats = 0.0f;
        float playhead = 0.0f;
        bool dim = false;
    };

    static constexpr int kMinCells = 24;
    static constexpr int kMaxCells = 480;
    static constexpr float kDefaultTimelineBeats = 16.0f;
    static constexpr juce::uint32 kUpdateWindowMs = 250;
    static constexpr int kUpdateCheckMs = 300;
    static constexpr int kTapeHeight = 22;
    static constexpr int kTapePitch = 30;
    static constexpr int kTapeX = 90;

    static constexpr const char* kWorkingAloneText = "Working alone \xc2\xb7 start a session to capture";
    static constexpr const char* kCapturingText = "Capturing your master \xc2\xb7 press play";
    static constexpr const char* kStreamingText = "Ready to play \xc2\xb7 streaming";

    CoverageBlock();
    ~CoverageBlock() override;

    // The number of cells of a lane on a timeline of `beats` (1.7 per beat, 24..480).
    static int cellCountFor (float beats) noexcept;

    void setTimelineBeats (float beats);
    void setPlayhead (bool capturingNow, float beats);
    // The beat ranges received so far for peer lane `laneIndex`; ignored until the lane list built live lanes.
    void setLaneCells (int laneIndex, const juce::Array<juce::Range<float>>& ranges);
    void noteRealUpdates (int count);
    // The peer lane list, one entry per connected peer. Same names and colours in the same order update the
    // lanes in place; anything else rebuilds them. The first empty list after a non-empty one puts the block
    // into the capturing state; later empty lists change nothing.
    void setCoverageLanes (const juce::Array<CoverageLane>& entries);
    void setLanePlayhead (int laneIndex, float fraction);
    void setLaneSpecs (const juce::Array<playlist::LaneSpec>& specs);
    void setCapturing (bool capturingNow);
    void setWorkingAlone (bool alone);
    void refreshStatusText();
    void setCompact (bool compactNow);
    void setReduceMotion (bool reduce);
    // The own lane's label and colour index (-1 none); recolours tape 0 on a change.
    void setOwnLane (const juce::String& name, int colourIndex);
    void applyMotionState();
    void updateAnimationTimer();
    void rebuildTapes();

    // Compact mode's grid for the current lanes in at most `maxColumns` columns.
    SyncGrid buildCompactGrid (int maxColumns) const;
    std::vector<SyncGrid::Source> compactSources() const;
    // "0 → 16 beats · 0:08" for the current timeline.
    juce::String summaryText() const;
    static juce::String statisticsText (const Lane& lane);
    // The lane colour: textStrong for a negative index, else lane0..lane11; opaque white without tokens.
    juce::Colour laneColour (int colourIndex) const;

    const Lane& getOwnLane() const noexcept { return ownLane; }
    const juce::Array<Lane>& getLanes() const noexcept { return lanes; }
    float getTimelineBeats() const noexcept { return timelineBeats; }
    const juce::String& getStatusText() const noexcept { return statusText; }
    bool isCapturing() const noexcept { return capturing; }
    bool isWorkingAlone() const noexcept { return workingAlone; }
    bool isCompact() const noexcept { return compact; }
    bool areLanesLive() const noexcept { return lanesLive; }
    bool isOwnLive() const noexcept { return ownLive; }
    int getRecentUpdates() const noexcept { return recentUpdates; }
    int getNumTapes() const noexcept { return tapes.size(); }
    widgets::KSCoverageFlashTape* getTape (int index) const noexcept { return tapes[index]; }
    widgets::KSBeatRuler& getRuler() noexcept { return ruler; }

    std::function<void (const CellInspectHit&)> onCellInspect;

    void paint (juce::Graphics& g) override;
    void resized() override;
    void applyTokens (const tokens::Tokens* newTokens) override;

private:
    void timerCallback() override;
    void pruneUpdates();
    void applyStatusRule();
    void recolourTapes();
    void raiseCellHit (int tapeIndex, int cell, juce::Point<int> point);
    void rebuildPeerLanes (const juce::Array<CoverageLane>& entries);
    void updatePeerLanesInPlace (const juce::Array<CoverageLane>& entries);
    bool sameLanes (const juce::Array<CoverageLane>& entries) const;
    void paintTapeMode (juce::Graphics& g);
    void paintCompact (juce::Graphics& g);
    void paintHeader (juce::Graphics& g);
    void paintFooter (juce::Graphics& g);
    int verticalSlack() const;

    Lane ownLane;
    juce::Array<Lane> lanes;
    juce::Array<juce::Array<juce::Range<float>>> laneRanges;
    juce::Array<playlist::LaneSpec> laneSpecs;
    bool capturing = false;
    bool workingAlone = true;
    juce::OwnedArray<widgets::KSCoverageFlashTape> tapes;
    widgets::KSBeatRuler ruler;
    float timelineBeats = kDefaultTimelineBeats;
    juce::String statusText;
    bool compact = false;
    bool reduceMotion = false;
    bool ownLive = false;
    bool lanesLive = false;
    bool noCoverageLanes = false;
    juce::Array<juce::uint32> updateTimes;
    int recentUpdates = 0;

    // The one-shot check 300 ms after the last update that lets the rate fall back. Owned by the block, so that
    // nothing is left pending once the block is gone.
    struct UpdateCheck : juce::Timer
    {
        std::function<void()> fire;
        void timerCallback() override
        {
            stopTimer();
            if (fire)
                fire();
        }
    } updateCheck;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (CoverageBlock)
};
} // namespace kestrove::rewrite::shell
