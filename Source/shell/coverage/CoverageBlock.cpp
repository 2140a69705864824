/*
 * Keeps the coverage rows of a session, the widgets that draw them and the figures derived from
 * them. Setters write into `ownLane` or `lanes`, then push copies of the cells, playhead and
 * dimming to the matching tape; tape 0 belongs to the own lane and tape i + 1 to `lanes[i]`, a
 * pairing that each lookup here relies on. Peer lanes start from an estimated fraction and switch
 * to received beat ranges once `setLaneCells` delivers them, which it can do only after
 * `rebuildPeerLanes` has set `lanesLive`. A change of timeline length or lane list recreates the
 * tapes, so pointers to them do not outlast such a call. Compact mode reads the same lanes through
 * `compactSources` instead of the tapes.
 */
#include "shell/coverage/CoverageBlock.h"

#include "shell/coverage/CoveragePlaceholders.h"
#include "shell/playlist/LaneSignature.h"
#include "widgets/WidgetStyle.h"

#include <cmath>

namespace kestrove::rewrite::shell
{
namespace
{
constexpr float kPeerPhases[] = { 3.1f, 5.7f, 8.2f, 11.4f, 14.0f, 17.3f };

float peerPhase (int laneIndex)
{
    // The phases repeat after six lanes, so lane 6 gets 3.1 again. The index must not be negative.
    return kPeerPhases[laneIndex % (int) std::size (kPeerPhases)];
}

float unitOrZero (float v)
{
    // Infinity gives 0 like a NaN does, not 1; only finite values are clamped to the range.
    return std::isfinite (v) ? juce::jlimit (0.0f, 1.0f, v) : 0.0f;
}

int countCovered (const juce::Array<bool>& cells)
{
    int n = 0;
    for (const bool c : cells)
        n += c ? 1 : 0;
    return n;
}

// Cell i (of `span` beats) is covered by (start, end) when it overlaps the range.
bool rangeCovers (const juce::Range<float>& r, int i, float span)
{
    // Both comparisons are strict, so touching an edge does not count. With a span of 0.5 the
    // range 1..2 covers cells 2 and 3, but neither cell 1, which ends at 1, nor cell 4, which
    // starts at 2.
    return (float) i * span < r.getEnd() && (float) (i + 1) * span > r.getStart();
}

// The first cell index at or below `beats / span` + `bias`, limited to 0..count before the conversion so that no
// position, however far out, overflows the int.
int cellIndexNear (double cells, int bias, int count)
{
    return (int) juce::jlimit (0.0, (double) count, cells + bias);
}

// The cells of `count` that the ranges cover. Each range only visits the cells around it, so that a lane of ten
// thousand chunks costs about as much as its chunks, not chunks times cells. A zero-length chunk holds no audio
// and covers nothing; a range that is not a number covers nothing either.
juce::Array<bool> coveredCellsOf (const juce::Array<juce::Range<float>>& ranges, int count, float span)
{
    juce::Array<bool> cells;
    cells.insertMultiple (0, false, count);
    for (const auto& r : ranges)
    {
        const float start = r.getStart(), end = r.getEnd();
        if (std::isnan (start) || std::isnan (end) || ! (end > start))
            continue;
        // The bounds are one cell wider on each side than the division asks for, so rounding
        // cannot lose an edge cell; `rangeCovers` makes the final choice. On 16 beats in 27 cells,
        // the range 4..6 visits cells 5 to 11 and covers 6 to 10. An infinite start or end means
        // the first or last cell.
        const int lo = std::isfinite (start) ? cellIndexNear (std::floor ((double) start / span), -1, count) : 0;
        const int hi = std::isfinite (end) ? cellIndexNear (std::ceil ((double) end / span), 1, count) : count;
        for (int i = lo; i < hi; ++i)
            if (! cells.getReference (i) && rangeCovers (r, i, span))
                cells.set (i, true);
    }
    return cells;
}

float spanOf (float beats, int count)
{
    // A lane without cells counts as one cell here, which avoids a division by zero.
    return beats / (float) juce::jmax (1, count);
}

std::vector<bool> toVector (const juce::Array<bool>& cells)
{
    return std::vector<bool> (cells.begin(), cells.end());
}

std::vector<float> toVector (const juce::Array<float>& values)
{
    return std::vector<float> (values.begin(), values.end());
}
} // namespace

// The own lane gets its empty mask and peaks before `rebuildTapes`, because making tape 0 copies
// them. From then on tape 0 exists even when there are no peers.
CoverageBlock::CoverageBlock()
{
    addAndMakeVisible (ruler);
    ruler.setTotalBeats (timelineBeats);
    updateCheck.fire = [this]
    {
        pruneUpdates();
        repaint();
    };
    ownLane.name = "You";
    ownLane.cells = makeCoverageMask (cellCountFor (timelineBeats), 0.0f);
    ownLane.peaks = makePlaceholderPeaks (ownLane.cells.size(), 0.0f);
    applyStatusRule();
    rebuildTapes();
}

CoverageBlock::~CoverageBlock()
{
    stopTimer();
    updateCheck.stopTimer();
    for (int i = tapes.size(); --i >= 0;)
        tapes.remove (i);
}

int CoverageBlock::cellCountFor (float beats) noexcept
{
    // 16 beats give 27.2, so 27 cells; 8 beats give 13.6 and are raised to 24; from about 283
    // beats on the count stays at 480.
    return juce::jlimit (kMinCells, kMaxCells, roundHalfEven (1.7f * beats));
}

// Recomputes all that depends on the cell count, then recreates the tapes, since they hold their
// own copies of cells and levels. Lengths below one beat become one beat, which keeps later
// divisions by the length valid.
void CoverageBlock::setTimelineBeats (float beats)
{
    // A length that is not a number keeps the timeline it had.
    if (! std::isfinite (beats))
        return;
    timelineBeats = juce::jmax (beats, 1.0f);
    ruler.setTotalBeats (timelineBeats);
    ruler.repaint();
    const int n = cellCountFor (timelineBeats);

    // Once live, the own lane keeps its cells by index: added cells start uncovered and cells past
    // the new end are dropped. Its count and beats are worked out again in the next `setPlayhead`.
    // Before that, the mask is simply made anew from the fraction.
    if (ownLive)
    {
        const int old = ownLane.cells.size();
        ownLane.cells.resize (n);
        for (int i = old; i < n; ++i)
            ownLane.cells.set (i, false);
    }
    else
    {
        ownLane.cells = makeCoverageMask (n, ownLane.coveredFraction);
        ownLane.coveredBeats = ownLane.coveredFraction * timelineBeats;
        ownLane.coveredCount = roundHalfEven ((float) n * ownLane.coveredFraction);
    }
    ownLane.peaks = makePlaceholderPeaks (n, 0.0f);

    for (int i = 0; i < lanes.size(); ++i)
    {
        auto& lane = lanes.getReference (i);
        lane.peaks = makePlaceholderPeaks (n, peerPhase (i));
        // An empty range list means that nothing has arrived for this lane yet, so it keeps
        // showing its estimate.
        const bool received = lanesLive && i < laneRanges.size() && ! laneRanges.getReference (i).isEmpty();
        if (received)
        {
            const auto& ranges = laneRanges.getReference (i);
            lane.cells = coveredCellsOf (ranges, n, spanOf (timelineBeats, n));
            // For a lane with received audio this is the number of ranges, not of cells; the
            // estimated branch below counts cells instead.
            lane.coveredCount = ranges.size();
            lane.coveredFraction = (float) countCovered (lane.cells) / (float) n;
        }
        else
        {
            lane.cells = makeCoverageMask (n, lane.coveredFraction);
            lane.coveredCount = roundHalfEven ((float) n * lane.coveredFraction);
        }
        lane.coveredBeats = lane.coveredFraction * timelineBeats;
    }
    rebuildTapes();
    repaint();
}

// Takes an absolute position and wraps it into the timeline. While capturing, it covers the cells
// from the start up to the playhead; covered cells stay covered after a wrap, as nothing here
// clears them again.
void CoverageBlock::setPlayhead (bool capturingNow, float beats)
{
    const int c = ownLane.cells.size();
    if (c == 0)
    {
        ownLive = true;
        return;
    }
    // The first call drops the estimated mask, so that only captured cells count from here on.
    if (! ownLive)
    {
        ownLive = true;
        ownLane.cells.fill (false);
    }
    // A position that is not a number counts as the start.
    const float b = std::isfinite (beats) ? juce::jmax (beats, 0.0f) : 0.0f;
    // Position 20 on a 16 beat timeline wraps to 4 and gives 0.25. Exactly 16 gives 0, not 1.
    const float f = timelineBeats > 0.0f ? std::fmod (b, timelineBeats) / timelineBeats : 0.0f;
    if (capturingNow)
    {
        // With 27 cells, 0.25 gives 6.75, rounded to 7, so cells 0 to 6 are covered.
        const int g = juce::jmin (c, (int) std::round (f * (float) c));
        for (int i = 0; i < g; ++i)
            ownLane.cells.set (i, true);
    }
    ownLane.coveredCount = countCovered (ownLane.cells);
    ownLane.coveredBeats = (float) ownLane.coveredCount / (float) c * timelineBeats;
    ownLane.playhead = f;
    if (auto* tape = tapes[0])
    {
        tape->setCells (toVector (ownLane.cells));
        tape->setPlayhead (unitOrZero (f));
    }
    repaint();
}

// `ranges` is the full list for the lane, not an addition: a cell that it no longer covers is
// cleared. Newly covered cells flash and count as updates, so sending the same list twice in a row
// raises nothing the second time.
void CoverageBlock::setLaneCells (int laneIndex, const juce::Array<juce::Range<float>>& ranges)
{
    if (! lanesLive || laneIndex < 0 || laneIndex >= lanes.size() || tapes[laneIndex + 1] == nullptr)
        return;
    // The ranges are kept because `setTimelineBeats` has to map them onto a different number of
    // cells later.
    if (laneIndex < laneRanges.size())
        laneRanges.set (laneIndex, ranges);
    auto& lane = lanes.getReference (laneIndex);
    const int c = lane.cells.size();
    if (c == 0)
        return;

    auto* tape = tapes[laneIndex + 1];
    const int tapeCells = (int) tape->getCells().size();
    const auto covered = coveredCellsOf (ranges, c, spanOf (timelineBeats, c));
    int fresh = 0;
    for (int i = 0; i < c; ++i)
    {
        const bool now = covered[i];
        // This must look at the old cell before it is overwritten below, or no cell would ever
        // count as new.
        if (now && ! lane.cells[i])
        {
            ++fresh;
            // The tape may hold fewer cells than the lane until `setCells` runs below, so flashes
            // are limited to those it has.
            if (i < tapeCells)
                tape->addFlash (i);
        }
        lane.cells.set (i, now);
    }
    lane.coveredCount = ranges.size();
    lane.coveredFraction = (float) countCovered (lane.cells) / (float) c;
    lane.coveredBeats = lane.coveredFraction * timelineBeats;
    tape->setCells (toVector (lane.cells));
    if (fresh > 0)
        noteRealUpdates (fresh);
    repaint();
}

void CoverageBlock::noteRealUpdates (int count)
{
    const auto now = juce::Time::getMillisecondCounter();
    for (int i = 0; i < count; ++i)
        updateTimes.add (now);
    pruneUpdates();
    // Each update restarts the countdown. As 300 ms is longer than the 250 ms window, the check
    // finds the last updates expired and the count drops to 0.
    updateCheck.startTimer (kUpdateCheckMs);
}

void CoverageBlock::pruneUpdates()
{
    const auto now = juce::Time::getMillisecondCounter();
    // The times are in order of arrival, so the loop can stop at the first recent one. The
    // unsigned difference survives the counter's wrap: a time 10 ms before it and a reading of 5
    // after it differ by 15.
    while (! updateTimes.isEmpty() && (juce::uint32) (now - updateTimes.getFirst()) > kUpdateWindowMs)
        updateTimes.remove (0);
    recentUpdates = updateTimes.size();
}

void CoverageBlock::setCoverageLanes (const juce::Array<CoverageLane>& entries)
{
    if (entries.isEmpty())
    {
        if (noCoverageLanes)
            return;
        noCoverageLanes = true;
        // This clears the peer lanes and `lanesLive`, so the next list with entries goes through a
        // rebuild.
        if (! capturing)
            setCapturing (true);
        repaint();
        return;
    }
    noCoverageLanes = false;
    if (lanesLive && sameLanes (entries))
        updatePeerLanesInPlace (entries);
    else
        rebuildPeerLanes (entries);
}

// Fraction and offline state are left out on purpose of the comparison, since
// `updatePeerLanesInPlace` can change both without new tapes.
bool CoverageBlock::sameLanes (const juce::Array<CoverageLane>& entries) const
{
    if (entries.size() != lanes.size())
        return false;
    for (int i = 0; i < entries.size(); ++i)
        if (entries.getReference (i).colour != lanes.getReference (i).colourIndex ||
            entries.getReference (i).name != lanes.getReference (i).name)
            return false;
    return true;
}

// Keeps the tape objects and the lane playheads, and applies the new fraction and offline state to
// them.
void CoverageBlock::updatePeerLanesInPlace (const juce::Array<CoverageLane>& entries)
{
    for (int k = 0; k < entries.size() && k < lanes.size() && tapes[k + 1] != nullptr; ++k)
    {
        const auto& entry = entries.getReference (k);
        auto& lane = lanes.getReference (k);
        auto* tape = tapes[k + 1];
        const float f = unitOrZero (entry.fraction);
        const int n = lane.cells.size();
        lane.coveredFraction = f;
        lane.cells = makeCoverageMask (n, f);
        lane.coveredBeats = f * timelineBeats;
        lane.coveredCount = roundHalfEven ((float) n * f);
        tape->setCells (toVector (lane.cells));
        repaint();
        if (entry.offline != lane.dim)
        {
            lane.dim = entry.offline;
            tape->setDimmed (lane.dim);
            repaint();
        }
    }
}

void CoverageBlock::rebuildPeerLanes (const juce::Array<CoverageLane>& entries)
{
    const int n = cellCountFor (timelineBeats);
    juce::Array<Lane> next;
    for (int j = 0; j < entries.size(); ++j)
    {
        const auto& entry = entries.getReference (j);
        const float f = unitOrZero (entry.fraction);
        Lane lane;
        lane.name = entry.name;
        lane.colourIndex = entry.colour;
        lane.coveredFraction = f;
        lane.cells = makeCoverageMask (n, f);
        lane.peaks = makePlaceholderPeaks (n, peerPhase (j));
        lane.coveredCount = roundHalfEven ((float) n * f);
        lane.coveredBeats = timelineBeats * f;
        // The playhead stands at the end of the estimated share until `setLanePlayhead` moves it.
        lane.playhead = f;
        lane.dim = entry.offline;
        next.add (std::move (lane));
    }
    lanes = std::move (next);
    // Set before `applyStatusRule`, which picks the status text from it.
    capturing = lanes.isEmpty();
    applyStatusRule();
    lanesLive = false;
    laneRanges.clear();
    rebuildTapes();
    // One empty list per lane keeps `laneRanges` parallel to `lanes`; `setLaneCells` stores only
    // at an index that exists.
    for (int i = 0; i < lanes.size(); ++i)
        laneRanges.add ({});
    lanesLive = true;
    repaint();
}

void CoverageBlock::setLanePlayhead (int laneIndex, float fraction)
{
    if (! lanesLive || laneIndex < 0 || laneIndex >= lanes.size())
        return;
    const float f = unitOrZero (fraction);
    lanes.getReference (laneIndex).playhead = f;
    if (auto* tape = tapes[laneIndex + 1])
        tape->setPlayhead (f);
    repaint();
}

void CoverageBlock::setLaneSpecs (const juce::Array<playlist::LaneSpec>& specs)
{
    if (playlist::laneSignatures (specs) == playlist::laneSignatures (laneSpecs))
        return;
    laneSpecs = specs;
    // Only `compactSources` reads the specs, so the tape view needs no repaint.
    if (compact)
        repaint();
}

// Either value ends the live state and drops the received ranges, so `setLaneCells` and
// `setLanePlayhead` are ignored until the peer lanes are rebuilt. Only entering the capturing
// state also removes the lanes.
void CoverageBlock::setCapturing (bool capturingNow)
{
    capturing = capturingNow;
    lanesLive = false;
    laneRanges.clear();
    if (capturing)
        lanes.clear();
    applyStatusRule();
    rebuildTapes();
    repaint();
}

void CoverageBlock::setWorkingAlone (bool alone)
{
    if (alone == workingAlone)
        return;
    workingAlone = alone;
    applyStatusRule();
    repaint();
}

void CoverageBlock::refreshStatusText()
{
    applyStatusRule();
}

void CoverageBlock::applyStatusRule()
{
    // Working alone wins over capturing. The texts hold a middle dot as UTF-8 bytes, hence the
    // explicit conversion.
    statusText =
        juce::String::fromUTF8 (workingAlone ? kWorkingAloneText : (capturing ? kCapturingText : kStreamingText));
}

void CoverageBlock::setCompact (bool compactNow)
{
    if (compactNow == compact)
        return;
    compact = compactNow;
    for (auto* tape : tapes)
        tape->setVisible (! compact);
    ruler.setVisible (! compact);
    applyMotionState();
    updateAnimationTimer();
    repaint();
}

void CoverageBlock::setReduceMotion (bool reduce)
{
    if (reduce == reduceMotion)
        return;
    reduceMotion = reduce;
    applyMotionState();
    updateAnimationTimer();
    repaint();
}

void CoverageBlock::setOwnLane (const juce::String& name, int colourIndex)
{
    if (name == ownLane.name && colourIndex == ownLane.colourIndex)
        return;
    ownLane.name = name;
    ownLane.colourIndex = colourIndex;
    if (auto* tape = tapes[0])
    {
        // Without tokens `laneColour` would give white; the colour is then set by `recolourTapes`
        // once tokens arrive.
        if (themeTokens != nullptr)
            tape->setTapeColour (laneColour (colourIndex));
        tape->repaint();
    }
    repaint();
}

// Brings each tape in line with compact mode and reduced motion. A tape that still has flashes
// keeps its timer when motion goes off; one without them is stopped and painted once more.
void CoverageBlock::applyMotionState()
{
    const bool still = compact || reduceMotion;
    for (auto* tape : tapes)
    {
        if (tape->isMotionOff() == still)
            continue;
        tape->setMotionOff (still);
        if (still && tape->getFlashes().empty())
        {
            tape->stopTimer();
            tape->repaint();
        }
        else if (! tape->isTimerRunning())
        {
            tape->startTimer (widgets::KSCoverageFlashTape::kTickMs);
        }
    }
}

void CoverageBlock::updateAnimationTimer()
{
    // The block has no animation of its own; its timer only ever needs stopping.
    if (isTimerRunning())
        stopTimer();
}

void CoverageBlock::timerCallback()
{
    stopTimer();
}

// Deletes and recreates the tapes from the current lanes, so `lanes` must be final before the
// call. Cells, levels, playhead and dimming are carried over from the lanes, while running flashes
// are lost.
void CoverageBlock::rebuildTapes()
{
    for (int i = tapes.size(); --i >= 0;)
        tapes.remove (i);

    auto makeTape = [this] (const Lane& lane, int index)
    {
        auto* tape = tapes.add (new widgets::KSCoverageFlashTape());
        addAndMakeVisible (tape);
        tape->startTimer (widgets::KSCoverageFlashTape::kTickMs);
        tape->setPlayheadStyle (index == 0 ? 0 : 1);
        tape->setCells (toVector (lane.cells));
        tape->setLevels (toVector (lane.peaks));
        if (themeTokens != nullptr)
        {
            tape->applyTokens (themeTokens);
            tape->setTapeColour (laneColour (lane.colourIndex));
        }
        tape->setPlayhead (unitOrZero (lane.playhead));
        tape->setDimmed (lane.dim);
        // The click handler keeps the tape index, which stays right because a new lane list also
        // brings new tapes.
        tape->onCellClick = [this, index] (int cell, juce::Point<int> point) { raiseCellHit (index, cell, point); };
    };
    makeTape (ownLane, 0);
    for (int i = 0; i < lanes.size(); ++i)
        makeTape (lanes.getReference (i), i + 1);

    for (auto* tape : tapes)
        tape->setVisible (! compact);
    applyMotionState();
    // A tape made after the motion flags were last applied starts moving; a still block keeps it still.
    if (compact || reduceMotion)
        for (auto* tape : tapes)
            if (! tape->isMotionOff())
                tape->setMotionOff (true);
    // New tapes have no bounds yet, so the layout has to run again.
    resized();
}

void CoverageBlock::raiseCellHit (int tapeIndex, int cell, juce::Point<int> point)
{
    if (! onCellInspect)
        return;
    auto* tape = tapes[tapeIndex];
    if (tape == nullptr || (tapeIndex > 0 && tapeIndex - 1 >= lanes.size()))
        return;
    const auto& lane = tapeIndex == 0 ? ownLane : lanes.getReference (tapeIndex - 1);
    const float span = spanOf (timelineBeats, lane.cells.size());
    CellInspectHit hit;
    // The tape reports the point in its own coordinates; adding its position turns it into the
    // block's.
    hit.point = point + tape->getPosition();
    hit.laneLabel = lane.name;
    hit.colourIndex = lane.colourIndex;
    // Chunk numbers start at 1. Cell 3 of 27 on 16 beats is chunk 4, from about 1.78 to 2.37
    // beats.
    hit.chunkNumber = cell + 1;
    hit.startBeat = (float) cell * span;
    hit.endBeat = (float) (cell + 1) * span;
    widgets::invokeIfSet (onCellInspect, hit);
}

void CoverageBlock::recolourTapes()
{
    if (themeTokens == nullptr)
        return;
    for (int i = 0; i < tapes.size(); ++i)
    {
        if (i > 0 && i - 1 >= lanes.size())
            break;
        const auto& lane = i == 0 ? ownLane : lanes.getReference (i - 1);
        tapes[i]->applyTokens (themeTokens);
        tapes[i]->setTapeColour (laneColour (lane.colourIndex));
        tapes[i]->repaint();
    }
}

void CoverageBlock::applyTokens (const tokens::Tokens* newTokens)
{
    Region::applyTokens (newTokens);
    ruler.applyTokens (newTokens);
    ruler.repaint();
    recolourTapes();
}

juce::Colour CoverageBlock::laneColour (int colourIndex) const
{
    if (themeTokens == nullptr)
        return juce::Colours::white;
    if (colourIndex < 0)
        return themeTokens->textStrong;
    // An index past the last lane colour uses the last one instead of wrapping round.
    return themeTokens->lane (juce::jmin (colourIndex, tokens::Tokens::numLaneColours - 1));
}

std::vector<SyncGrid::Source> CoverageBlock::compactSources() const
{
    std::vector<SyncGrid::Source> sources;
    // An own lane that has gone live is not dimmed by its own flag, though an offline spec still
    // dims it below.
    const bool ownDim = ownLane.dim && ! ownLive;
    if (laneSpecs.isEmpty())
    {
        sources.push_back ({ ownLane.name.isEmpty() ? juce::String ("You") : ownLane.name, -1, ownLane.cells,
                             ownLane.playhead, ownDim, false });
        for (const auto& lane : lanes)
            sources.push_back ({ lane.name, lane.colourIndex, lane.cells, lane.playhead, lane.dim, false });
        return sources;
    }
    // Specs carry no lane index, so peers are handed out in order: each spec with stream 0 other
    // than the own one takes the next lane. With more such specs than lanes, the rest keep empty
    // cells.
    int nextPeer = 0;
    for (const auto& spec : laneSpecs)
    {
        SyncGrid::Source s;
        s.name = spec.label;
        s.colourIndex = spec.colourIndex;
        if (spec.slot == 0 && spec.streamId == 0)
        {
            s.cells = ownLane.cells;
            s.playhead = ownLane.playhead;
            s.dim = ownDim;
        }
        else if (spec.streamId == 0 && nextPeer < lanes.size())
        {
            const auto& lane = lanes.getReference (nextPeer++);
            s.cells = lane.cells;
            s.playhead = lane.playhead;
            s.dim = lane.dim;
        }
        s.dim = s.dim || spec.offline;
        // Specs with a stream id never receive cells above, so they are the ones marked as
        // placeholders.
        s.placeholder = spec.streamId != 0 && s.cells.isEmpty();
        sources.push_back (std::move (s));
    }
    return sources;
}

SyncGrid CoverageBlock::buildCompactGrid (int maxColumns) const
{
    return buildSyncGrid (compactSources(), maxColumns);
}
} // namespace kestrove::rewrite::shell
