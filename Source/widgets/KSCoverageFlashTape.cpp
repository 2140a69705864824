/*
 * Draws a row of cells as bars centred on the tape's middle, with flashes that fade over them and
 * an optional playhead on top. Setters store their value and ask for a repaint; a timer ages the
 * flashes, and paint derives every brightness and size from that age. Painting and clicking share
 * cellWidth, so a click lands on the cell that is seen there. The timer stops itself once motion
 * is off and no flash is left, and addFlash starts it again.
 */
#include "widgets/KSCoverageFlashTape.h"

#include "widgets/WidgetStyle.h"

#include <algorithm>
#include <cmath>

namespace kestrove::rewrite::widgets
{
namespace
{
constexpr float kDefaultLevel = 0.6f;
constexpr float kStubAlpha = 0.4f;
constexpr float kDimmedAlpha = 0.45f;
constexpr float kCellCorner = 1.0f;
constexpr double kMinStepSeconds = 0.001;
constexpr double kMaxStepSeconds = 0.5;
// Radians from one cell to the next, so a full wave spans about 20 cells.
constexpr float kWaveCellPhase = 0.32f;
constexpr float kPlayheadOverhang = 3.0f;

// Levels come from the caller unchecked, so NaN and infinity become 0 and the rest is held within
// 0 to 1.
float unitOrZero (float v)
{
    return std::isfinite (v) ? juce::jlimit (0.0f, 1.0f, v) : 0.0f;
}

// The corner radius grows with the bar, which keeps the ring parallel to the bar's edge.
void strokeAround (juce::Graphics& g, juce::Rectangle<float> bar, float growth, juce::Colour colour)
{
    g.setColour (colour);
    g.drawRoundedRectangle (bar.expanded (growth), kCellCorner + growth, 1.0f);
}
} // namespace

KSCoverageFlashTape::~KSCoverageFlashTape ()
{
    // Ends the ticks before the members they use are destroyed.
    stopTimer ();
}

void KSCoverageFlashTape::setCells (std::vector<bool> newCells)
{
    cells = std::move (newCells);
    repaint ();
}

void KSCoverageFlashTape::setLevels (std::vector<float> newLevels)
{
    levels = std::move (newLevels);
    repaint ();
}

void KSCoverageFlashTape::setFlashes (std::vector<Flash> newFlashes)
{
    flashes = std::move (newFlashes);
    repaint ();
}

double KSCoverageFlashTape::hiResSeconds ()
{
    return juce::Time::getMillisecondCounterHiRes () / 1000.0;
}

void KSCoverageFlashTape::addFlash (int cell)
{
    // The cell number is not checked: one outside the tape matches no bar and simply ages away.
    flashes.push_back ({ cell, 0.0f });
    // An idle still tape stopped its timer; without a restart this flash would never age away.
    if (!isTimerRunning ())
    {
        // The first step is measured from now.
        lastTickSeconds = clock ();
        startTimer (kTickMs);
    }
    repaint ();
}

void KSCoverageFlashTape::setTapeColour (juce::Colour newColour)
{
    colour = newColour;
    repaint ();
}

void KSCoverageFlashTape::setPlayhead (float fractionOfWidth)
{
    playhead = std::isfinite (fractionOfWidth) ? fractionOfWidth : 0.0f;
    repaint ();
}

void KSCoverageFlashTape::setShowPlayhead (bool show)
{
    showPlayhead = show;
    repaint ();
}

void KSCoverageFlashTape::setPlayheadStyle (int newStyle)
{
    playheadStyle = newStyle;
    repaint ();
}

void KSCoverageFlashTape::setDimmed (bool isDimmed)
{
    dimmed = isDimmed;
    repaint ();
}

void KSCoverageFlashTape::setWave (bool on, float phase, float amount)
{
    waveOn = on;
    wavePhase = std::isfinite (phase) ? phase : 0.0f;
    waveAmount = std::isfinite (amount) ? amount : 0.0f;
    repaint ();
}

void KSCoverageFlashTape::setMotionOff (bool off)
{
    motionOff = off;
    repaint ();
}

float KSCoverageFlashTape::cellWidth () const
{
    const auto n = (float)cells.size ();
    if (n <= 0.0f)
        return 1.0f;
    // Cells share the width left after one-pixel gaps: 100 cells in 499 pixels get (499 - 99) /
    // 100 = 4 each. They do not shrink below 1, so a crowded tape runs past its right edge.
    return juce::jmax (1.0f, ((float)getWidth () - (n - 1.0f)) / n);
}

// Positions beyond either end give the first or last cell, and an empty tape gives cell 0.
KSCoverageFlashTape::CellHit KSCoverageFlashTape::cellAt (float x) const
{
    const float cw = cellWidth ();
    // The distance between cell starts, equal to the cell width plus the gap that paint uses.
    const float pitch = cw > 1.0f ? cw + 1.0f : 2.0f;
    const float half = cw > 1.0f ? cw / 2.0f : 0.5f;
    const int last = (int)cells.size () - 1;
    // Clamped before the conversion so that no position, however far out, overflows the int.
    const float raw = std::isfinite (x) ? std::trunc (x / pitch) : 0.0f;
    const int cell = raw <= 0.0f ? 0 : (raw >= (float)last ? juce::jmax (0, last) : (int)raw);
    // With cells 4 wide, x 12 falls in cell 2 (12 / 5 = 2.4), whose centre is 5 * 2 + 2 = 12.
    return { cell, { (int)(pitch * (float)cell + half), getHeight () / 2 } };
}

float KSCoverageFlashTape::flashStrength (int cell) const
{
    // The strongest flash on the cell wins; several do not add up. Strength falls from 1 to 0 in
    // half a second, so an age of 0.1 gives 0.8.
    float strength = 0.0f;
    for (const auto& flash : flashes)
        if (flash.cell == cell)
            strength = juce::jmax (strength, 1.0f - 2.0f * flash.ageSeconds);
    return juce::jmax (0.0f, strength);
}

void KSCoverageFlashTape::tick (double nowSeconds)
{
    // A negative last tick means there is no earlier one to measure from. The upper limit makes a
    // stall of 3 seconds age the flashes by only 0.5, and the lower one keeps time moving if the
    // clock stands still or steps back.
    const double dt = lastTickSeconds < 0.0
                          ? kMinStepSeconds
                          : juce::jlimit (kMinStepSeconds, kMaxStepSeconds, nowSeconds - lastTickSeconds);
    lastTickSeconds = nowSeconds;

    if (flashes.empty ())
    {
        if (motionOff)
        {
            stopTimer ();
            // The next start measures its first step afresh instead of from this old tick.
            lastTickSeconds = -1.0;
        }
        return;
    }

    for (auto& flash : flashes)
        flash.ageSeconds += (float)dt;
    flashes.erase (std::remove_if (flashes.begin (), flashes.end (),
                                   [] (const Flash& f) { return f.ageSeconds >= kFlashLifeSeconds; }),
                   flashes.end ());
    // Also needed when the last flash has just gone: later ticks return early, so this repaint is
    // what clears it.
    repaint ();
}

void KSCoverageFlashTape::timerCallback ()
{
    tick (clock ());
}

void KSCoverageFlashTape::applyTokens (const tokens::Tokens* newTokens)
{
    themeTokens = newTokens;
    repaint ();
}

void KSCoverageFlashTape::paint (juce::Graphics& g)
{
    if (themeTokens == nullptr || cells.empty ())
        return;

    const auto& t = *themeTokens;
    // A transparent colour means none was chosen, and the theme's accent is used.
    const auto tape = colour.isTransparent () ? t.accent : colour;
    const float h = (float)getHeight ();
    const float w = (float)getWidth ();
    const float cw = cellWidth ();
    // Leaves 2 pixels free above and below a full bar, which a flash may then grow into.
    const float maxH = juce::jmax (3.0f, h - 4.0f);

    for (size_t i = 0; i < cells.size (); ++i)
    {
        const float x = (float)i * (cw + 1.0f);
        if (x > w)
            break; // cells past the right edge are invisible

        const float f = flashStrength ((int)i);
        // The list of levels may be shorter than the tape; cells beyond its end get the default.
        const float v = i < levels.size () ? unitOrZero (levels[i]) : kDefaultLevel;

        float barH;
        juce::Colour barColour;
        if (cells[i])
        {
            float b = v * maxH;
            // The wave scales the level: with an amount of 0.5, a level of 0.6 swings between 0.3
            // and 0.9. A growing phase moves the crests to the right.
            if (waveOn && waveAmount > 0.0f)
                b = juce::jlimit (0.0f, 1.0f,
                                  (waveAmount * std::sin (kWaveCellPhase * (float)i - wavePhase) + 1.0f) * v) *
                    maxH;
            // With a height of 24, level 0.6 gives 12, and a flash at half strength lifts it to
            // 15. The 3-pixel minimum keeps a silent covered cell taller than an uncovered one at
            // rest.
            barH = juce::jmin (h, juce::jmax (b, 3.0f) + 6.0f * f);
            barColour = tape.withAlpha (dimmed ? kDimmedAlpha : juce::jmin (1.0f, 0.95f + 0.05f * f));
        }
        else
        {
            // An uncovered cell is a 2-pixel stub, 8 at full flash, and ignores level and wave.
            barH = juce::jmin (h, 6.0f * f + 2.0f);
            barColour = t.textDim.withAlpha (kStubAlpha);
        }

        const juce::Rectangle<float> bar (x, (h - barH) / 2.0f, cw, barH);
        g.setColour (barColour);
        g.fillRoundedRectangle (bar, kCellCorner);

        // Motion off drops the glow and rings, but the bar itself still grows and shrinks with the
        // flash.
        if (f > 0.0f && !motionOff)
        {
            const float grow = 3.0f * f + 1.0f;
            g.setColour (tape.withAlpha (0.3f * f));
            g.fillRoundedRectangle (bar.expanded (grow), kCellCorner + grow);
            // The two growths cancel out, so this ring stays 4 pixels out and only fades.
            strokeAround (g, bar, grow + 3.0f * (1.0f - f), tape.withAlpha (0.26f * f));
            // This one travels outwards as the flash fades, from 4 pixels at full strength to
            // nearly 6.
            strokeAround (g, bar, grow + 5.0f * (1.0f - f), tape.withAlpha (0.14f * f));
            // The sine makes the white outline swell and fade: it is absent at full strength and
            // brightest at half, a quarter of a second in.
            g.setColour (juce::Colours::white.withAlpha (0.6f * std::sin (juce::MathConstants<float>::pi * f)));
            g.drawRoundedRectangle (bar.reduced (kOutlineInset), kCellCorner, 1.0f);
        }
    }

    // Style 1 hides its playhead on a dimmed tape; other styles keep theirs.
    if (showPlayhead && !(dimmed && playheadStyle == 1))
        paintPlayhead (g, tape);
}

void KSCoverageFlashTape::paintPlayhead (juce::Graphics& g, juce::Colour tape)
{
    // The fraction is not held within 0 to 1, so a value outside puts the playhead beyond the
    // tape.
    const float px = (float)getWidth () * playhead;
    const float top = -kPlayheadOverhang;
    const float height = (float)getHeight () + 2.0f * kPlayheadOverhang;
    auto band = [&] (float width, juce::Colour c)
    {
        g.setColour (c);
        g.fillRect (juce::Rectangle<float> (px - width / 2.0f, top, width, height));
    };

    if (playheadStyle == 1)
    {
        // Bands go from wide and faint to narrow and strong, each over the last, which gives a
        // bright core with a soft edge.
        band (5.0f, tape.withAlpha (0.2f));
        band (1.0f, tape.withAlpha (0.8f));
        return;
    }

    const auto strong = themeTokens->accentStrong;
    band (10.0f, strong.withAlpha (0.16f));
    band (5.0f, strong.withAlpha (0.28f));
    band (3.0f, strong.withAlpha (0.95f));
}

void KSCoverageFlashTape::mouseDown (const juce::MouseEvent& e)
{
    if (cells.empty ())
        return;
    // Only the horizontal position counts, so a click above or below a short bar still picks its
    // cell.
    const auto hit = cellAt (e.position.x);
    invokeIfSet (onCellClick, hit.cell, hit.centre);
}
} // namespace kestrove::rewrite::widgets
