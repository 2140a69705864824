// The chat popup in the module's real window, pressed and typed into through the X server as a person would:
// the footer's chat chip opens the panel, the message field takes the typed line and Return sends it, and the
// line shows as this user's bubble. Where to press comes from a twin of the module's editor built in this
// process; the test checks that both windows have the same size. Another program's window holds the keyboard when
// the press into the field comes, and the line is typed at once: every key must still reach the field.

#include "editor/PluginEditor.h"
#include "engine/foundation/SettingsKeys.h"
#include "host/EditorHost.h"
#include "plugin/PluginProcessor.h"
#include "support/ForeignFocus.h"
#include "support/ScriptedShellSources.h"
#include "support/WaitUntil.h"
#include "tokens/Tokens.h"

#include <atomic>
#include <thread>

namespace kestrove::rewrite::testing
{
namespace
{
const juce::String kLine = "hello-from-the-window";

TEST (ChatHostWindow, TheChatChipOpensThePopupAndATypedLineShowsAsOwnBubble)
{
    const XvfbSession x;
    if (! x.usable())
        GTEST_SKIP() << x.whyNot();
    const SavedSettings settings ({ { engine::settings_keys::firstRunTourSeen, true } });
    const auto folder = captureFolder ("chat");
    folder.deleteRecursively();

    // The twin: where the chip, the field and the bubble of the sent line are.
    juce::Point<int> chip, field;
    juce::Rectangle<int> card, bubble;
    int twinWidth = 0, twinHeight = 0;
    {
        PluginProcessor processor { false };
        PluginEditor::Seams seams;
        seams.counter = [] { return 0x40000000u; };
        seams.sources = std::make_unique<ScriptedShellSources>();
        seams.startTimer = false;
        auto twin = std::make_unique<PluginEditor> (processor, std::move (seams));
        auto& footer = twin->getFooter();
        auto& pop = twin->getChatPopup();
        chip = twin->getLocalArea (&footer, footer.chatChip()).getCentre();
        field = twin->getLocalArea (&pop, pop.getInput().getBounds()).getCentre();
        card = twin->getLocalArea (&pop, pop.cardBounds());
        pop.setOpen (true);
        shell::ChatLogEntry own;
        own.author = "You";
        own.text = kLine;
        pop.appendEntry (own);
        bubble = twin->getLocalArea (&pop, pop.layoutRows().front().body);
        twinWidth = twin->getWidth();
        twinHeight = twin->getHeight();
        twin.reset();
        juce::LookAndFeel::setDefaultLookAndFeel (nullptr);
    }
    const auto xy = [] (juce::Point<int> p) { return juce::String (p.x) + " " + juce::String (p.y); };
    const auto& t = tokens::tokensForTheme (tokens::kDefaultTheme);
    const auto inCard = card.getTopLeft().translated (8, 60);
    const auto inBubble = juce::Point<int> (bubble.getX() + 4, bubble.getCentreY());
    // Each picture is taken once the screen shows what it is for: a loaded machine may hold a repaint back
    // well past any fixed pause. The two surface shades are closer than the host's usual tolerance.
    const auto awaitPixel = [&] (juce::Point<int> p, juce::Colour c)
    { return "0 await-pixel " + xy (p) + " " + c.toDisplayString (false) + " 3"; };
    // Once the popup is open another window takes the focus; the host presses into the field and types in the same
    // turn of its loop, before its window can have taken the focus back.
    const auto focusTaken = folder.getChildFile ("focus-taken");
    const juce::StringArray steps { "0 " + shellShownAwait(),
                                    "0 click " + xy (chip),
                                    awaitPixel (inCard, t.surface2),
                                    "0 capture open.png",
                                    "0 await " + focusTaken.getFullPathName(),
                                    "0 click " + xy (field),
                                    "0 type " + kLine,
                                    "0 key Return",
                                    awaitPixel (inBubble, t.surface1),
                                    "0 capture sent.png" };

    ForeignFocus other (x.display());
    bool otherHadTheFocus = false;
    std::atomic<bool> hostEnded { false };
    std::thread thief (
        [&]
        {
            const auto open = folder.getChildFile ("open.png");
            if (waitUntil ([&] { return hostEnded || open.existsAsFile(); }, kHostRunBoundMs) && ! hostEnded)
                otherHadTheFocus = other.take();
            focusTaken.create(); // the host goes on either way, and the check below says why
        });
    const auto run = runEditorHost (
        x, { "--editor-ms", "1000", "--capture-dir", folder.getFullPathName(), "--act", steps.joinIntoString ("; ") });
    hostEnded = true;
    thief.join();
    EXPECT_TRUE (otherHadTheFocus);
    ASSERT_TRUE (run.result.finished) << run.result.output;
    EXPECT_EQ (run.result.exitCode, 0) << run.result.output << run.stderrText;
    auto facts = run.result.keyValues();
    ASSERT_EQ (facts["editor.0.width"], juce::String (twinWidth)) << "the twin's layout is not the module's";
    ASSERT_EQ (facts["editor.0.height"], juce::String (twinHeight)) << "the twin's layout is not the module's";

    const auto open = loadPng (folder.getChildFile ("open.png"));
    const auto sent = loadPng (folder.getChildFile ("sent.png"));
    ASSERT_TRUE (open.isValid());
    ASSERT_TRUE (sent.isValid());
    // The card is open over the body, its log still empty where the bubble will be.
    EXPECT_TRUE (pixelIs (open, inCard.x, inCard.y, t.surface2));
    EXPECT_TRUE (pixelIs (open, inBubble.x, inBubble.y, t.surface2));
    // After Return the line is this user's bubble on the right, and the field is empty again.
    EXPECT_TRUE (pixelIs (sent, inBubble.x, inBubble.y, t.surface1));
    EXPECT_TRUE (pixelIs (sent, bubble.getRight() + 6, bubble.getCentreY(), t.surface2));
}
} // namespace
} // namespace kestrove::rewrite::testing
