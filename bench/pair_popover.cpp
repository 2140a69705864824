// The pairing popover's repaint on a pulse tick, against the plain drawing it cannot do without.
//
// paint: PairPopover::paint of a 1000 x 800 popover in hosting with a code, the invite sentence and five session
// peers (three connected with round-trip pills, two offline), into a software image, the pulse phase advancing
// by one tick per iteration.
// Baseline: the same backdrop, shadow, rounded cards, rules, dots, avatar circles with their glow and gradient,
// icon and texts, in the same fonts and colours, drawn with plain Graphics calls from values prepared once.
// Counters: ratio = paint time / baseline time (must stay at or below 1.3).

#include "shell/BrandTypeLookAndFeel.h"
#include "shell/pairing/PairPopover.h"
#include "tokens/Tokens.h"
#include "widgets/Icons.h"
#include "widgets/Typography.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>

namespace
{
using namespace kestrove::rewrite;
using Clock = std::chrono::steady_clock;
using Pop = shell::PairPopover;
// A fixed time in milliseconds that stands in for the clock. The popover's wallClock returns it
// and fivePeers counts back from it, so the status texts do not change with the moment the
// benchmark runs.
constexpr juce::int64 kNow = 1800000000000;

// Member and body order matter here. The gui member is built before the constructor body, so JUCE
// is running when the look and feel is installed, and the destructor body clears the default
// before that member shuts JUCE down.
struct JuceGui
{
    juce::ScopedJuceInitialiser_GUI gui;
    JuceGui() { shell::BrandTypeLookAndFeel::installAsDefault(); }
    ~JuceGui() { juce::LookAndFeel::setDefaultLookAndFeel (nullptr); }
};

// The function-local static is built on the first call and lives until the process exits, so
// repeated calls cost nothing and JUCE is not shut down between benchmarks.
void gui()
{
    static JuceGui instance;
}

double seconds (Clock::duration d)
{
    return std::chrono::duration<double> (d).count();
}

// Rows 0 to 2 are connected, with round trips of 10, 11 and 12 ms. Rows 3 and 4 are offline, and
// only row 3 can be reconnected.
std::vector<Pop::PeerRow> fivePeers()
{
    std::vector<Pop::PeerRow> rows;
    const char* names[] = { "Ana Lima", "Bo", "Yvonne", "Sam", "Kit" };
    for (int i = 0; i < 5; ++i)
    {
        Pop::PeerRow r;
        r.name = names[i];
        r.slot = i + 1;
        r.colourIndex = i;
        r.offline = i >= 3;
        r.reconnectable = i == 3;
        // Each row is two minutes older than the one before: row 0 dates from 120000 ms before
        // kNow, row 4 from 600000 ms.
        r.sinceMs = kNow - (i + 1) * 120000;
        r.rttMs = 10.0 + i;
        rows.push_back (r);
    }
    return rows;
}

// What the baseline draws: the shapes and texts of the popover's paint, prepared once.
struct Plain
{
    struct Text
    {
        juce::String text;
        juce::Font font;
        juce::Colour colour;
        juce::Rectangle<int> box;
        juce::Justification just;
    };
    struct Box
    {
        juce::Rectangle<float> area;
        float corner;
        juce::Colour fill, outline;
    };
    // Drawn in insertion order, so the card has to come first or it would cover the others. Index
    // 1 must stay the icon's tile, because draw() places the icon by that index.
    std::vector<Box> boxes;
    std::vector<Text> texts;
    std::vector<std::pair<juce::Rectangle<float>, juce::Colour>> avatars, dots;
    juce::Path cardPath;
    std::unique_ptr<juce::Drawable> icon;
    juce::Colour backdrop;

    // Reads the card bounds, texts and peer rows from the popover, so its size, code, rows and
    // state must be set before this runs. The results are copied; later changes to the popover do
    // not reach the baseline.
    explicit Plain (const Pop& p, const tokens::Tokens& t)
    {
        const auto card = p.cardBounds();
        const int L = card.getX(), T = card.getY(), X = L + 22;
        backdrop = juce::Colour (Pop::kBackdrop).withAlpha (Pop::kBackdropAlpha);
        cardPath.addRoundedRectangle (card.toFloat(), 12.0f);
        boxes.push_back ({ card.toFloat(), 12.0f, t.surface2, t.surface5 });
        boxes.push_back ({ { (float) L + 22, (float) T + 16, 32, 32 },
                           8.0f,
                           t.accent.withAlpha (0.16f),
                           t.accent.withAlpha (0.4f) });
        boxes.push_back ({ { (float) X, (float) T + 84, 516, 60 }, 10.0f, t.surface1, t.accent.withAlpha (0.35f) });
        boxes.push_back ({ { (float) X, (float) T + 160, 516, 44 }, 8.0f, t.surface0, t.surface4 });
        icon = widgets::makeIconDrawable (widgets::IconId::link, t.accentStrong);
        const auto regular = [] (float h) { return widgets::fontWithStyle ({}, h); };
        const auto boldF = [] (float h) { return widgets::fontWithStyle ("Bold", h); };
        const auto jl = juce::Justification::topLeft, jc = juce::Justification::centredLeft;
        texts.push_back ({ p.titleText(), boldF (15.0f), t.textStrong, { L + 66, T + 12, 438, 20 }, jl });
        texts.push_back ({ p.subtitleText(), regular (11.0f), t.textFaint, { L + 66, T + 32, 438, 28 }, jl });
        texts.push_back ({ p.codeDisplayText(),
                           Pop::fitCodeFont (p.codeDisplayText(), 350.0f, 22.0f),
                           t.accentStrong,
                           { L + 40, T + 84, 350, 60 },
                           jc });
        // The literal holds bytes above 127, which the plain char constructor of juce::String does
        // not read as UTF-8, hence fromUTF8.
        texts.push_back ({ juce::String::fromUTF8 ("Waiting for your collaborator to paste this code\xe2\x80\xa6"),
                           regular (13.0f),
                           t.textMuted,
                           { L + 56, T + 160, 466, 44 },
                           jc });
        texts.push_back ({ p.inviteStatusText(), regular (12.0f), t.textFaint, { L + 24, T + 208, 512, 16 }, jl });
        const int y = T + 272;
        texts.push_back ({ "SESSION PEERS",
                           widgets::FontOptions ({}, "Bold", 9.0f).withKerningFactor (0.12f).toFont(),
                           t.textFaint,
                           { X, y, 516, 16 },
                           jl });
        // Rows repeat every 60 px and are 52 px high, leaving an 8 px gap. With y = T + 272, row 0
        // starts at T + 296 and row 4 at T + 536.
        for (size_t i = 0; i < p.peerRows.size(); ++i)
        {
            const auto& row = p.peerRows[i];
            const int r = y + 24 + 60 * (int) i;
            boxes.push_back ({ { (float) X, (float) r, 516, 52 }, 8.0f, t.surface1, t.surface4 });
            avatars.push_back ({ { (float) X + 14, (float) r + 14, 24, 24 }, t.lane (row.colourIndex) });
            texts.push_back ({ row.name.substring (0, 1),
                               Pop::styledMonoFont ("Bold", 11.0f),
                               juce::Colours::white,
                               { X + 14, r + 14, 24, 24 },
                               juce::Justification::centred });
            texts.push_back ({ row.name, boldF (13.0f), t.textStrong, { X + 48, r + 8, 200, 16 }, jl });
            // Uses the same kNow as the popover's wallClock, so both sides format the same peer
            // age.
            texts.push_back ({ Pop::peerStatusText (row, kNow),
                               Pop::styledMonoFont ({}, 10.0f),
                               t.textFaint,
                               { X + 48, r + 26, 240, 16 },
                               jl });
            // Offline rows get neither pill nor dot, so the five peers yield three pills.
            if (row.offline)
                continue;
            const auto pill = Pop::rttPillText (row.rttMs);
            // A fixed width instead of one measured from the text. The pill spans X + 404 to X +
            // 504, 12 px short of the row's right edge; its dot starts at X + 412 and its text at
            // X + 424.
            const int w = 100;
            boxes.push_back ({ { (float) (X + 504 - w), (float) r + 15, (float) w, 22 },
                               5.0f,
                               t.success.withAlpha (0.18f),
                               juce::Colours::transparentBlack });
            dots.push_back ({ { (float) (X + 512 - w), (float) r + 23, 6, 6 }, t.success });
            texts.push_back (
                { pill, Pop::styledMonoFont ({}, 10.5f), t.success, { X + 524 - w, r + 15, w - 24, 22 }, jc });
        }
        // This dot keeps a constant alpha, so the baseline's work is the same in every iteration
        // while the popover's pulse phase moves.
        dots.push_back ({ { (float) X + 14, (float) T + 177, 10, 10 }, t.accent.withAlpha (0.75f) });
    }

    // Layout and fonts are already prepared, but shadows, circle paths and gradients are built on
    // each call, so their cost counts towards the baseline.
    void draw (juce::Graphics& g) const
    {
        g.fillAll (backdrop);
        juce::DropShadow (juce::Colours::black.withAlpha (0.65f), 80, { 0, 40 }).drawForPath (g, cardPath);
        for (const auto& b : boxes)
        {
            g.setColour (b.fill);
            g.fillRoundedRectangle (b.area, b.corner);
            g.setColour (b.outline);
            // Insetting by half a pixel keeps the 1 px stroke inside the box's edge. Pills have a
            // transparent outline, so their stroke leaves no mark.
            g.drawRoundedRectangle (b.area.reduced (0.5f), b.corner, 1.0f);
        }
        // Reducing the 32 px tile by 8 px on each side leaves a 16 px square for the icon.
        icon->drawWithin (g, boxes[1].area.reduced (8.0f), juce::RectanglePlacement::centred, 1.0f);
        for (const auto& [area, colour] : avatars)
        {
            juce::Path circle;
            circle.addEllipse (area);
            // The glow goes down before the circle, which then covers its middle and leaves only
            // the rim visible.
            juce::DropShadow (colour.withAlpha (0.5f), 8, {}).drawForPath (g, circle);
            g.setGradientFill (juce::ColourGradient (colour, area.getTopLeft(),
                                                     colour.interpolatedWith (juce::Colours::black, 0.4f),
                                                     area.getBottomRight(), false));
            g.fillEllipse (area);
        }
        for (const auto& [area, colour] : dots)
        {
            g.setColour (colour);
            g.fillEllipse (area);
        }
        for (const auto& t : texts)
        {
            g.setColour (t.colour);
            g.setFont (t.font);
            g.drawText (t.text, t.box, t.just, true);
        }
    }
};

void BM_PulsePaintOfHostingAgainstPlainDrawing (benchmark::State& state)
{
    gui();
    const auto& t = tokens::tokensForTheme (tokens::kDefaultTheme);
    Pop pop;
    pop.wallClock = [] { return kNow; };
    pop.setSize (1000, 800);
    pop.applyTokens (&t);
    pop.setSessionCode ("quiet-azure-otter");
    pop.inviteSecondsLeft = 125;
    pop.setPeerRows (fivePeers());
    pop.setState (Pop::hosting);
    pop.pulseTimer().stopTimer(); // ticks are driven by the loop
    // Built after the last setter, so it captures the hosting layout with all five peers.
    const Plain plain (pop, t);

    juce::Image image (juce::Image::ARGB, 1000, 800, true, juce::SoftwareImageType());
    double paintTime = 0.0, baselineTime = 0.0;
    // Swapped after every iteration so that neither side always runs second, with caches the other
    // has just warmed.
    bool paintFirst = true;
    for (auto _ : state)
    {
        const auto paintOnce = [&]
        {
            // Advanced before the clock starts, so the step is not timed. The fmod keeps the phase
            // below 1 by carrying the excess over: 1.02 becomes 0.02.
            pop.pulsePhase = std::fmod (pop.pulsePhase + Pop::kPulseStep, 1.0f);
            const auto start = Clock::now();
            juce::Graphics g (image);
            pop.paint (g);
            paintTime += seconds (Clock::now() - start);
        };
        // Times the same span as paintOnce, including construction of the Graphics object on the
        // shared image, so that setup weighs equally on both sides.
        const auto baselineOnce = [&]
        {
            const auto start = Clock::now();
            juce::Graphics g (image);
            plain.draw (g);
            baselineTime += seconds (Clock::now() - start);
        };
        if (paintFirst)
        {
            paintOnce();
            baselineOnce();
        }
        else
        {
            baselineOnce();
            paintOnce();
        }
        paintFirst = ! paintFirst;
    }
    // Mean per iteration, converted from seconds to microseconds: 0.5 s over 1000 iterations gives
    // 500.
    state.counters["paint_us"] = paintTime / (double) state.iterations() * 1.0e6;
    state.counters["baseline_us"] = baselineTime / (double) state.iterations() * 1.0e6;
    // Both sums cover the same iterations, so their quotient equals the ratio of the means. A
    // baseline of zero reports 0 instead of dividing by it.
    state.counters["ratio"] = baselineTime > 0.0 ? paintTime / baselineTime : 0.0;
}

// The time the library itself reports per iteration covers both drawings together; only the
// counters separate them.
BENCHMARK (BM_PulsePaintOfHostingAgainstPlainDrawing)->Unit (benchmark::kMicrosecond)->UseRealTime();
} // namespace
