// The start screen's two costs, each against the plain work it cannot do without.
//
// paint: the start screen (1008 x 856, the body of a 1056 x 984 window) with 20 recent sessions, painted with its
// children (buttons, fields, the list viewport and the rows in view) into a software image.
// Baseline: the same texts and shapes drawn with plain Graphics calls into the same image: the title, the
// wrapped introduction, the two cards with their wrapped descriptions, the buttons, field boxes and field texts,
// the headings, the footer line, and for each row in view its fill, line, title, meta pieces, avatars and
// buttons, plus the scroll bar's thumb.
// Counters: ratio = paint time / baseline time (must stay at or below 1.3).
//
// rebuild: SessionStartBody::rebuildRows for 20 entries (row texts, avatars, child buttons, layout).
// Baseline: copying the same 20 entries into a reused vector.
// Counters: ratio = rebuild time / copy time (for information).

#include "shell/BrandTypeLookAndFeel.h"
#include "shell/start/SessionStartBody.h"
#include "tokens/Tokens.h"
#include "widgets/Typography.h"

#include <benchmark/benchmark.h>

#include <chrono>

namespace
{
using namespace kestrove::rewrite;
using Clock = std::chrono::steady_clock;

// The row count sets the number of entries made and the content height of the scroll bar sum in
// drawPlain, 20 rows of 52 px being 1040 px, so both follow a change here.
constexpr int kRows = 20;
constexpr int kWidth = 1008;
constexpr int kHeight = 856;
// A fixed present moment in milliseconds. The entries are dated backwards from it and the screen's
// clock returns it, so the ages do not drift between runs.
constexpr juce::int64 kNowMs = 1765000000000;

// Order matters at both ends: the gui member is built before the constructor body, so JUCE is up
// when the look and feel is installed, and the destructor body clears the default before gui shuts
// JUCE down.
struct JuceGui
{
    juce::ScopedJuceInitialiser_GUI gui;
    JuceGui() { shell::BrandTypeLookAndFeel::installAsDefault(); }
    ~JuceGui() { juce::LookAndFeel::setDefaultLookAndFeel (nullptr); }
};

// JUCE's GUI layer is set up once per process: it does not come back after a shutdown.
void gui()
{
    // Built by whichever benchmark calls first and destroyed at process exit; later calls do
    // nothing. Each benchmark calls it before it creates a component.
    static JuceGui instance;
}

double seconds (Clock::duration d)
{
    return std::chrono::duration<double> (d).count();
}

// The entries are derived from the index alone, so each call returns the same list, with a mix of
// cases. Entry 2, for example, has an empty label, three peers (Chen Wei, Dara, Eli Moss), belongs
// to this-project and was opened 4.5 hours before kNowMs.
std::vector<engine::RecentSessionEntry> twentyEntries()
{
    const char* labels[] = { "Night drive", "Bass ideas", "", "Chorus take", "Live set" };
    const char* peers[] = { "Ana Lopez", "Bo", "Chen Wei", "Dara", "Eli Moss", "Femi" };
    std::vector<engine::RecentSessionEntry> entries;
    for (int i = 0; i < kRows; ++i)
    {
        engine::RecentSessionEntry e;
        e.sessionId = "quiet-azure-otter" + juce::String (i);
        e.label = labels[i % 5];
        // One to three peers, taken as consecutive names modulo 6, so no name occurs twice within
        // an entry.
        for (int p = 0; p < 1 + i % 3; ++p)
            e.peers.add (peers[(i + p) % 6]);
        // Steps of 1.5 hours: entry 0 is 1.5 hours old and entry 19 is 30 hours old, so the list
        // runs from newest to oldest.
        e.lastOpenedMs = kNowMs - (juce::int64) (i + 1) * 5400000;
        e.projectId = i % 4 == 0 ? "other-project" : "this-project";
        e.cachedBytes = (juce::int64) (i + 1) * 3500000;
        entries.push_back (e);
    }
    return entries;
}

// A start screen filled with fixed content and laid out without a window. The painting benchmark
// measures it and also hands it to drawPlain, which reads its bounds and rows, so the constructor
// has to finish with a completed layout.
struct StartScreen
{
    shell::SessionStartBody body;

    StartScreen()
    {
        body.nowMs = [] { return kNowMs; };
        body.setSize (kWidth, kHeight);
        body.joinEnabled = true;
        body.joinButton.setEnabled (true);
        body.joinCodeField.setEnabled (true);
        body.applyTokens (&tokens::tokensForTheme (tokens::kDefaultTheme));
        body.sessionNameField.setText ("Night drive", false);
        body.recentSessions = twentyEntries();
        body.currentProjectId = "this-project";
        body.rebuildRows();
        // setSize ran while there were no rows yet, and JUCE does not lay out again when the size
        // stays the same, so the layout is requested directly.
        body.resized();
    }
};

// The button's bounds are relative to its parent, so origin is that parent's top left corner
// within the start screen: zero for the screen's own buttons, the row's corner for buttons in a
// row.
void drawButton (juce::Graphics& g, const tokens::Tokens& t, const widgets::KSButton& b, juce::Point<int> origin)
{
    const auto r = b.getBounds().toFloat() + origin.toFloat();
    g.setColour (t.surface3);
    g.fillRoundedRectangle (r, 5.0f);
    g.setColour (t.surface5);
    // A stroke is centred on its path, so the half pixel inset keeps the 1 px line inside the
    // filled shape instead of straddling its edge.
    g.drawRoundedRectangle (r.reduced (0.5f), 5.0f, 1.0f);
    g.setColour (t.textStrong);
    g.setFont (widgets::fontWithStyle ("Bold", 13.0f));
    g.drawText (b.getText(), r.reduced (12.0f, 0.0f), juce::Justification::centredLeft, true);
}

// Draws one piece of a running line and moves pen past it. The caller must set the font first,
// since the width is measured in the current one. With pen 40, right 100 and a text 70.3 px wide,
// the text is shortened to fit 60 px and pen becomes 111, so the pieces after it are skipped.
void drawPiece (juce::Graphics& g, const juce::String& text, int& pen, int y, int right)
{
    if (text.isEmpty() || pen >= right)
        return;
    g.drawText (text, pen, y, right - pen, 15, juce::Justification::centredLeft, true);
    pen += juce::roundToIntAccurate (std::ceil (g.getCurrentFont().getStringWidthFloat (text)));
}

// The start screen's texts and shapes with plain calls, at the places the screen puts them.
void drawPlain (juce::Graphics& g, const shell::SessionStartBody& body)
{
    const auto& t = tokens::tokensForTheme (tokens::kDefaultTheme);
    // Left edge of the centred column, which the title, introduction and headings share.
    const int d = (body.getWidth() - shell::SessionStartBody::kColumnWidth) / 2;
    const auto regular13 = widgets::fontWithStyle ({}, 14.56f);
    const auto bold16 = widgets::fontWithStyle ("Bold", 17.92f);

    g.setColour (t.textStrong);
    g.setFont (bold16);
    g.drawText ("Start a session", d, 8, 560, 24, juce::Justification::centredLeft, false);
    g.setColour (t.textMuted);
    g.setFont (widgets::fontWithStyle ({}, 15.68f));
    // Here y is the baseline of the first line, whereas drawText takes the top of a box. The text
    // wraps at 560 px.
    g.drawMultiLineText ("Sessions are remembered on this machine. Rejoin any time and your collaborators' audio is "
                         "already here.",
                         d, 56, 560);

    const std::pair<juce::Rectangle<int>, const char*> cards[] = {
        { body.hostCard, "Get a session code to share. Works across any DAW, anywhere." },
        { body.joinCard, "Got a code from someone? Type it here." }
    };
    for (const auto& [card, description] : cards)
    {
        g.setColour (t.surface2);
        g.fillRoundedRectangle (card.toFloat(), 5.0f);
        g.setColour (t.accent);
        g.drawRoundedRectangle (card.toFloat().reduced (0.5f), 5.0f, 1.0f);
        g.setFont (bold16);
        // The loop carries no title, so the card is recognised by its top left corner; this works
        // as long as the two cards do not share one.
        g.drawText (card.getY() == body.hostCard.getY() && card.getX() == body.hostCard.getX() ? "Host" : "Join",
                    card.getX() + 16, card.getY() + 16, card.getWidth() - 32, 20, juce::Justification::centredLeft,
                    false);
        g.setColour (t.textMuted);
        g.setFont (regular13);
        g.drawMultiLineText (description, card.getX() + 16, card.getY() + 53, card.getWidth() - 32);
    }
    for (const auto* b : { &body.hostButton, &body.joinButton, &body.soloButton })
        drawButton (g, t, *b, {});
    for (const auto& box : { body.joinFieldBox, body.nameBox })
    {
        g.setColour (t.surface0);
        g.fillRoundedRectangle (box.toFloat(), 5.0f);
        g.setColour (t.surface5);
        g.drawRoundedRectangle (box.toFloat().reduced (0.5f), 5.0f, 1.0f);
    }
    g.setFont (widgets::monoFont (13.0f));
    g.setColour (t.textDim);
    // StartScreen puts no text into the join code field, so its placeholder is drawn here.
    g.drawText ("e.g. quiet-azure-otter", body.joinCodeField.getBounds(), juce::Justification::centredLeft, true);
    g.setFont (widgets::fontWithStyle ({}, 13.0f));
    g.setColour (t.textStrong);
    g.drawText (body.sessionNameField.getText(), body.sessionNameField.getBounds(), juce::Justification::centredLeft,
                true);
    g.setColour (t.textFaint);
    g.setFont (widgets::fontWithStyle ("Bold", 12.32f));
    g.drawText ("THIS SESSION", d, body.nameBox.getY() - 18, 560, 14, juce::Justification::centredLeft, false);
    g.drawText ("RECENT SESSIONS", d, body.nameBox.getBottom() + 18, 560, 14, juce::Justification::centredLeft, false);

    const auto list = body.listViewport.getBounds();
    g.setColour (t.surface4);
    // Expanded by half a pixel, the line lies just outside the list, where the row fills do not
    // cover it.
    g.drawRoundedRectangle (list.toFloat().expanded (0.5f), 5.0f, 1.0f);
    {
        // The clip cuts off the last row where it is only partly in view. It must end with this
        // block, or the footer drawn afterwards would be clipped to the list too.
        juce::Graphics::ScopedSaveState clip (g);
        g.reduceClipRegion (list);
        const int rowWidth = list.getWidth() - shell::SessionStartBody::kScrollBarThickness;
        for (const auto& row : body.rows)
        {
            // Row positions are taken as they are, which assumes a list scrolled to its top.
            // Stopping at the first row below the list relies on rows being ordered downwards:
            // with a list 300 px high and rows every 52 px, the row at 260 is drawn and the one at
            // 312 ends the loop.
            const int top = list.getY() + row->getY();
            if (top >= list.getBottom())
                break;
            const auto& vm = row->vm;
            g.setColour (t.surface2);
            g.fillRect (list.getX(), top, rowWidth, 52);
            g.setColour (t.surface4);
            g.fillRect (list.getX(), top + 51, rowWidth, 1);
            g.setColour (t.accent);
            g.setFont (vm.hasLabel ? widgets::fontWithStyle ("Bold", 13.0f) : widgets::monoFont (12.32f));
            g.drawText (vm.hasLabel ? vm.title : vm.sessionId, list.getX() + 14, top + 9, 300, 16,
                        juce::Justification::centredLeft, true);
            g.setColour (t.textFaint);
            g.fillEllipse ((float) list.getX() + 14.0f, (float) top + 31.0f, 7.0f, 7.0f);
            int pen = list.getX() + 26;
            // The text line stops 40 px before the row's buttons; drawPiece shortens or skips
            // whatever passes this edge.
            const int right = list.getX() + row->buttonEdge() - 40;
            g.setFont (widgets::fontWithStyle ({}, 14.56f));
            drawPiece (g, "On this computer", pen, top + 27, right);
            drawPiece (g, " · ", pen, top + 27, right);
            if (vm.hasLabel)
            {
                // The session id is in the monospaced font, and the regular one must be restored
                // before the next piece, because drawPiece both draws and measures with the
                // current font.
                g.setFont (widgets::monoFont (12.32f));
                drawPiece (g, vm.sessionId, pen, top + 27, right);
                g.setFont (widgets::fontWithStyle ({}, 14.56f));
                drawPiece (g, " · ", pen, top + 27, right);
            }
            drawPiece (g, vm.timeText, pen, top + 27, right);
            drawPiece (g, " · " + vm.peersText, pen, top + 27, right);
            if (vm.fromOtherProject)
                drawPiece (g, " · another project", pen, top + 27, right);
            drawPiece (g, " · ", pen, top + 27, right);
            g.setColour (t.success);
            drawPiece (g, vm.cachedText, pen, top + 27, right);

            // Avatars advance by 12 px but are 18 px wide, so neighbours overlap by 6. Three of
            // them start 52, 40 and 28 px before the button edge; whatever their number, the last
            // starts 28 px before it.
            int x = list.getX() + row->buttonEdge() - 12 * (int) vm.avatars.size() - 16;
            g.setFont (widgets::fontWithStyle ("Bold", 11.2f));
            for (const auto& avatar : vm.avatars)
            {
                const auto c = t.lane (avatar.colourIndex);
                // A disc in the row's colour, 2 px larger on each side, covers part of the
                // previous avatar and leaves a gap between the two.
                g.setColour (t.surface2);
                g.fillEllipse ((float) x - 2.0f, (float) top + 15.0f, 22.0f, 22.0f);
                g.setColour (c.withAlpha (0.13f));
                g.fillEllipse ((float) x, (float) top + 17.0f, 18.0f, 18.0f);
                g.setColour (c);
                g.drawText (avatar.initials, x, top + 17, 18, 18, juce::Justification::centred, false);
                x += 12;
            }
            const juce::Point<int> origin (list.getX(), top);
            drawButton (g, t, row->resumeButton, origin);
            if (vm.canOpenAsReference)
                drawButton (g, t, row->referenceButton, origin);
        }
        g.setColour (t.textMuted.withAlpha (0.5f));
        // The thumb takes the visible share of the content: a list 416 px high gives 416 * 416 /
        // 1040 = 166.4 px. It sits at the top, matching the unscrolled rows, and is drawn after
        // them so that they do not cover it.
        g.fillRoundedRectangle ((float) (list.getRight() - 6), (float) list.getY(), 6.0f,
                                (float) list.getHeight() * (float) list.getHeight() / (52.0f * kRows), 3.0f);
    }

    g.setFont (widgets::fontWithStyle ({}, 12.0f));
    const auto& link = body.pasteLinkArea;
    g.setColour (t.textFaint);
    // Right aligned in a box that ends where the link begins, so the two texts join without
    // measuring the first.
    g.drawText ("Can't reach the pairing service? ", link.getX() - 200, link.getY(), 200, 16,
                juce::Justification::centredRight, false);
    g.setColour (t.textMuted);
    g.drawText ("Pair with a paste-link instead", link, juce::Justification::centredLeft, false);
    g.fillRect (link.getX(), body.getHeight() - 11, link.getWidth(), 1);
    g.setColour (t.textFaint);
    g.drawText (" · LAN peers appear automatically", link.getRight(), link.getY(), 260, 16,
                juce::Justification::centredLeft, false);
}

void BM_PaintStartScreenAgainstPlainCalls (benchmark::State& state)
{
    gui();
    StartScreen screen;
    // Both halves draw into this one software image, so they share the same renderer and pixel
    // format. It is made once, outside the timed parts.
    juce::Image image (juce::Image::ARGB, kWidth, kHeight, true, juce::SoftwareImageType());
    double paintTime = 0.0, baselineTime = 0.0;
    for (auto _ : state)
    {
        auto start = Clock::now();
        {
            // The inner scope destroys the Graphics before the clock is read, so its teardown is
            // counted, just as in the baseline half.
            juce::Graphics g (image);
            screen.body.paintEntireComponent (g, false);
        }
        paintTime += seconds (Clock::now() - start);

        start = Clock::now();
        {
            juce::Graphics g (image);
            drawPlain (g, screen.body);
        }
        baselineTime += seconds (Clock::now() - start);
    }
    state.counters["rows"] = (double) screen.body.rows.size();
    // Mean per iteration, from seconds to microseconds: 0.5 s over 1000 iterations gives 500. The
    // ratio needs no such division, because both totals cover the same iterations.
    state.counters["paint_us"] = paintTime / (double) state.iterations() * 1.0e6;
    state.counters["baseline_us"] = baselineTime / (double) state.iterations() * 1.0e6;
    state.counters["ratio"] = baselineTime > 0.0 ? paintTime / baselineTime : 0.0;
}

// The time the library reports spans both halves of an iteration; only the counters tell them
// apart.
BENCHMARK (BM_PaintStartScreenAgainstPlainCalls)->Unit (benchmark::kMicrosecond)->UseRealTime();

void BM_RebuildRowsAgainstCopyingTheEntries (benchmark::State& state)
{
    gui();
    StartScreen screen;
    const auto entries = twentyEntries();
    std::vector<engine::RecentSessionEntry> copy;
    double rebuildTime = 0.0, copyTime = 0.0;
    for (auto _ : state)
    {
        auto start = Clock::now();
        // This assignment is inside the timed part, so the rebuild time includes one copy of the
        // entries, the same work that the baseline measures alone.
        screen.body.recentSessions = entries;
        screen.body.rebuildRows();
        benchmark::DoNotOptimize (screen.body.rows.data());
        rebuildTime += seconds (Clock::now() - start);

        start = Clock::now();
        // From the second iteration on the vector already has room for the entries, so they are
        // assigned over the old ones without new vector storage.
        copy = entries;
        benchmark::DoNotOptimize (copy.data());
        copyTime += seconds (Clock::now() - start);
    }
    state.counters["rows"] = (double) screen.body.rows.size();
    state.counters["rebuild_us"] = rebuildTime / (double) state.iterations() * 1.0e6;
    state.counters["copy_us"] = copyTime / (double) state.iterations() * 1.0e6;
    state.counters["ratio"] = copyTime > 0.0 ? rebuildTime / copyTime : 0.0;
}

BENCHMARK (BM_RebuildRowsAgainstCopyingTheEntries)->Unit (benchmark::kMicrosecond)->UseRealTime();
} // namespace
