// The chat popup's paint with a full log, against the plain drawing it cannot do without.
//
// paint: ChatPopup::paint of an open 340 x 600 popup after 256 lines were appended (the log keeps 200), lines of
// one to three wrapped lines from three peers and this instance, some pinned to a bar, into a software image.
// The row layout is rebuilt on every paint, as the popup does.
// Baseline: the same card, rules, author names, bubbles and message texts of the rows on screen, drawn with
// plain Graphics calls (drawMultiLineText, which lays out its glyphs on every call) from values taken once.
// Counters: ratio = paint time / baseline time (must stay at or below 1.3). Message thread only.

#include "AlternatingCompare.h"

#include "shell/BrandTypeLookAndFeel.h"
#include "shell/chat/ChatPopup.h"
#include "tokens/Tokens.h"
#include "widgets/Typography.h"
#include "widgets/WidgetStyle.h"

#include <benchmark/benchmark.h>

#include <chrono>

namespace
{
using namespace kestrove::rewrite;
using Clock = std::chrono::steady_clock;
constexpr int kW = 340, kH = 600, kLines = 256;

struct JuceGui
{
    juce::ScopedJuceInitialiser_GUI gui;
    JuceGui() { shell::BrandTypeLookAndFeel::installAsDefault(); }
    ~JuceGui() { juce::LookAndFeel::setDefaultLookAndFeel (nullptr); }
};

void gui()
{
    static JuceGui instance;
}

double seconds (Clock::duration d)
{
    return std::chrono::duration<double> (d).count();
}

void fill (shell::ChatPopup& pop)
{
    const char* authors[] = { "You", "Ana", "Bo", "Cleo" };
    const char* texts[] = { "ok", "Can we loop the bridge one more time before the chorus?",
                            "Sending the stems now, the bass is on lane three and the vocals follow after the break "
                            "once the click is right" };
    for (int i = 0; i < kLines; ++i)
    {
        shell::ChatLogEntry e;
        e.author = authors[i % 4];
        e.colourIndex = i % 4 == 0 ? -1 : 6 + i % 4;
        e.text = texts[i % 3] + juce::String (" #") + juce::String (i);
        e.bar = i % 5 == 0 ? i / 5 : -1;
        pop.appendEntry (std::move (e));
    }
}

struct Plain
{
    struct Row
    {
        juce::String author, text;
        juce::Rectangle<int> authorArea;
        juce::Rectangle<float> body;
        juce::Colour colour;
    };
    std::vector<Row> rows;
    juce::Rectangle<float> card;
    juce::Path cardPath;
    const tokens::Tokens& t;

    Plain (const shell::ChatPopup& pop, const tokens::Tokens& tokens) : t (tokens)
    {
        card = pop.cardBounds().toFloat();
        cardPath.addRoundedRectangle (card, 5.0f);
        for (const auto& r : pop.layoutRows())
            rows.push_back ({ r.entry->author, r.entry->text, r.authorArea, r.body.toFloat(),
                              r.entry->colourIndex < 0 ? t.accent : t.lane (r.entry->colourIndex) });
    }

    void draw (juce::Graphics& g) const
    {
        juce::DropShadow (juce::Colours::black.withAlpha (0.45f), 30, { 0, 10 }).drawForPath (g, cardPath);
        widgets::fillRounded (g, card, 5.0f, t.surface2);
        widgets::outlineRounded (g, card, 5.0f, t.surface5);
        g.setColour (t.textStrong);
        g.setFont (widgets::boldFont13());
        g.drawText ("Session chat", (int) card.getX() + 12, (int) card.getY(), 200, 36,
                    juce::Justification::centredLeft);
        juce::Graphics::ScopedSaveState clip (g);
        g.reduceClipRegion ((int) card.getX() + 1, (int) card.getY() + 37, 298, 312);
        for (const auto& r : rows)
        {
            g.setFont (widgets::boldFont12());
            g.setColour (r.colour);
            g.drawText (r.author, r.authorArea, juce::Justification::centredLeft, true);
            widgets::fillRounded (g, r.body, 5.0f, t.surface1);
            widgets::outlineRounded (g, r.body, 5.0f, t.surface4);
            g.setFont (widgets::regularFont13());
            g.setColour (t.textStrong);
            g.drawMultiLineText (r.text, (int) r.body.getX() + 10, (int) r.body.getY() + 18,
                                 (int) r.body.getWidth() - 20);
        }
    }
};

void BM_ChatPopupPaintOfAFullLogAgainstPlainDrawing (benchmark::State& state)
{
    gui();
    const auto& t = tokens::tokensForTheme (tokens::kDefaultTheme);
    shell::ChatPopup pop;
    pop.setSize (kW, kH);
    pop.applyTokens (&t);
    fill (pop);
    pop.setOpen (true);
    const Plain plain (pop, t);

    juce::Image image (juce::Image::ARGB, kW, kH, true, juce::SoftwareImageType());
    bench::compare (
        state,
        [&]
        {
            const auto start = Clock::now();
            juce::Graphics g (image);
            pop.paint (g);
            return seconds (Clock::now() - start);
        },
        [&]
        {
            const auto start = Clock::now();
            juce::Graphics g (image);
            plain.draw (g);
            return seconds (Clock::now() - start);
        });
}

BENCHMARK (BM_ChatPopupPaintOfAFullLogAgainstPlainDrawing)->Unit (benchmark::kMicrosecond)->UseManualTime();
} // namespace
