// The header bar: its children, streamer masking and the timed code reveal, the cloud button, the adaptive
// layout and its painting.

#include "shell/RegionTestSupport.h"
#include "shell/header/HeaderRegion.h"
#include "widgets/Typography.h"
#include "widgets/WidgetStyle.h"

using namespace kestrove::rewrite;
using namespace kestrove::rewrite::testing;

namespace
{

// A header 52 px high with tokens applied. Tests write its fields directly, so they have to run
// the layout or a refresh themselves before looking at the result.
struct HeaderRig
{
    shell::HeaderRegion header;

    explicit HeaderRig (int width = 1200)
    {
        header.setSize (width, 52);
        header.applyTokens (&t);
    }

    void setTexts (const juce::String& label, const juce::String& code)
    {
        header.sessionLabel = label;
        header.sessionCode = code;
        // The code box is sized from the text, so its bounds are stale until the layout runs
        // again.
        header.resized();
    }
};

TEST (HeaderRegion, ChildrenTextsAndTooltips)
{
    HeaderRig rig;
    auto& h = rig.header;
    EXPECT_EQ (h.sendChip.getLabel(), "Send");
    // The starting state is send and freeze off, receive on. The painting test relies on this when
    // it switches on the other two.
    EXPECT_FALSE (h.sendChip.isOn());
    EXPECT_EQ (h.receiveChip.getLabel(), "Receive");
    EXPECT_TRUE (h.receiveChip.isOn());
    EXPECT_EQ (h.receiveChip.getTooltip(), "Take in what the session shares");
    EXPECT_EQ (h.freezeChip.getLabel(), "Freeze");
    EXPECT_FALSE (h.freezeChip.isOn());
    EXPECT_EQ (h.freezeChip.getTooltip(), "Keep playback stable while new audio caches behind it");
    EXPECT_EQ (h.annotateButton.getIcon(), widgets::IconId::pencil);
    EXPECT_EQ (h.annotateButton.getTooltip(), "Annotate - draw on the playlist");
    EXPECT_EQ (h.inviteButton.getText(), "Invite");
    EXPECT_EQ (h.inviteButton.getVariant(), widgets::KSButton::Variant::primary);
    EXPECT_EQ (h.inviteButton.getSize(), widgets::KSButton::Size::small);
    EXPECT_EQ (h.joinButton.getText(), "Join");
    EXPECT_EQ (h.joinButton.getVariant(), widgets::KSButton::Variant::secondary);
    EXPECT_EQ (h.cloudButton.getIcon(), widgets::IconId::cloud);
    EXPECT_EQ (h.cloudButton.getTooltip(), "Cloud sync - off");
    EXPECT_EQ (h.settingsButton.getTooltip(), "Settings");
    EXPECT_EQ (h.revealButton.getIcon(), widgets::IconId::eye);
    EXPECT_FALSE (h.revealButton.isVisible());

    h.setAnnotateAvailable (true);
    EXPECT_EQ (h.annotateButton.getTooltip(), "Annotate - draw on the playlist");
    // The tooltip explains why the button is disabled, and the normal text has to come back when
    // the button does.
    h.setAnnotateAvailable (false);
    EXPECT_FALSE (h.annotateButton.isEnabled());
    EXPECT_EQ (h.annotateButton.getTooltip(), "Annotate - available once the playlist is on screen");
    h.setAnnotateAvailable (true);
    EXPECT_TRUE (h.annotateButton.isEnabled());
    EXPECT_EQ (h.annotateButton.getTooltip(), "Annotate - draw on the playlist");
}

TEST (HeaderRegion, StreamerModeMasksEveryCodePointButHyphenAndSpace)
{
    HeaderRig rig;
    auto& h = rig.header;
    const auto label = utf8 ("a b-c");
    // Nine bytes but three code points, of 2, 4 and 3 bytes. Masking by byte would give nine
    // bullets, and by UTF-16 unit four.
    const auto accented = utf8 ("\xc3\xa9\xf0\x9f\x8e\xb5\xe6\x97\xa5");
    EXPECT_EQ (h.maskIfStreaming (label), label);
    h.setStreamerMode (true);
    EXPECT_EQ (h.maskIfStreaming (label), bullets (1) + " " + bullets (1) + "-" + bullets (1));
    EXPECT_EQ (h.maskIfStreaming (accented), bullets (3));
    // Hyphens and spaces stay, so the shape of a code remains visible: five, five and five bullets
    // here.
    EXPECT_EQ (h.maskIfStreaming ("quiet-azure otter"), bullets (5) + "-" + bullets (5) + " " + bullets (5));
    EXPECT_EQ (h.maskIfStreaming (""), "");
    // A running reveal shows the text although streamer mode is still on.
    h.codeRevealed = true;
    EXPECT_EQ (h.maskIfStreaming (label), label);
}

TEST (HeaderRegion, RevealLastsFiveSecondsAndAStreamerModeChangeEndsIt)
{
    HeaderRig rig;
    auto& h = rig.header;
    rig.setTexts ("Friday jam", "quiet-azure-otter");
    EXPECT_FALSE (h.revealButton.isVisible());
    h.setStreamerMode (true);
    ASSERT_TRUE (h.revealButton.isVisible());
    // Bullets and letters differ in width, so the box changes size during a reveal. The masked
    // width is kept to check that the layout returns to it.
    const int maskedWidth = h.codeBox.getWidth();

    // The click handler is called directly, so no mouse event or message loop is needed.
    h.revealButton.onClick();
    EXPECT_TRUE (h.codeRevealed);
    EXPECT_EQ (h.revealButton.getIcon(), widgets::IconId::eyeOff);
    EXPECT_EQ (h.revealButton.getTooltip(), "Hide code");
    EXPECT_TRUE (h.revealTimer.isTimerRunning());
    EXPECT_EQ (h.revealTimer.getTimerInterval(), shell::HeaderRegion::kRevealMs);
    // The same value changes nothing, not even a running reveal.
    h.setStreamerMode (true);
    EXPECT_TRUE (h.codeRevealed);

    // Calling the timer by hand stands for the elapsed time and keeps the test from waiting five
    // seconds.
    h.revealTimer.timerCallback(); // the 5000 ms tick
    EXPECT_FALSE (h.codeRevealed);
    EXPECT_FALSE (h.revealTimer.isTimerRunning());
    EXPECT_EQ (h.revealButton.getIcon(), widgets::IconId::eye);
    EXPECT_EQ (h.revealButton.getTooltip(), "Show code briefly");
    EXPECT_EQ (h.codeBox.getWidth(), maskedWidth);

    // A click during a reveal hides it; the next click starts a fresh one.
    h.revealButton.onClick();
    h.revealButton.onClick();
    // The second click must also stop the timer; otherwise an old tick could cut the next reveal
    // short.
    EXPECT_FALSE (h.codeRevealed);
    EXPECT_FALSE (h.revealTimer.isTimerRunning());
    h.revealButton.onClick();
    EXPECT_TRUE (h.revealTimer.isTimerRunning());

    // Turning streamer mode off ends the reveal at once; the timer never ticks.
    h.setStreamerMode (false);
    EXPECT_FALSE (h.codeRevealed);
    EXPECT_FALSE (h.revealTimer.isTimerRunning());
    EXPECT_FALSE (h.revealButton.isVisible());
    // The hidden button has its resting tooltip back, so it is right when streamer mode is next
    // turned on.
    EXPECT_EQ (h.revealButton.getTooltip(), "Show code briefly");

    // Streamer mode with no code: no reveal button, the label stays masked.
    rig.setTexts ("Friday jam", "");
    h.setStreamerMode (true);
    EXPECT_FALSE (h.revealButton.isVisible());
}

TEST (HeaderRegion, CloudButtonPresentations)
{
    struct Case
    {
        bool enabled, trouble, on;
        const char* troubleText;
        const char* reason;
        int variant;
        const char* tooltip;
    };
    // Being disabled outranks everything: the fifth row ignores both the trouble and its text, and
    // shows the reason or, without one, "unavailable". Next comes trouble, which turns the button
    // to danger even with sync off. If the trouble has no text, the tooltip falls back to the sync
    // state, as in the second row.
    const Case cases[] = {
        { true, true, true, "Cloud sync - retrying", "", widgets::KSIconButton::danger, "Cloud sync - retrying" },
        { true, true, false, "", "", widgets::KSIconButton::danger, "Cloud sync - off" },
        { true, false, true, "", "", widgets::KSIconButton::accent, "Cloud sync - on" },
        { true, false, false, "", "", widgets::KSIconButton::neutral, "Cloud sync - off" },
        { false, true, true, "x", "signed out", widgets::KSIconButton::neutral, "Cloud sync - signed out" },
        { false, false, false, "", "", widgets::KSIconButton::neutral, "Cloud sync - unavailable" },
    };
    for (const auto& c : cases)
    {
        // A fresh header for each row, so no state is carried over from the row before.
        HeaderRig rig;
        auto& h = rig.header;
        h.cloudButton.setEnabled (c.enabled);
        h.cloudTrouble = c.trouble;
        h.cloudSyncOn = c.on;
        h.cloudTroubleText = c.troubleText;
        h.cloudUnavailableReason = c.reason;
        // The fields were set directly, so the button shows them only after this call.
        h.refreshCloudButton();
        EXPECT_EQ (h.cloudButton.getVariant(), c.variant) << c.tooltip;
        EXPECT_EQ (h.cloudButton.getTooltip(), c.tooltip);
    }
}

// What the layout should do at one width: compact reduces the chips to dots, annotate keeps that
// button, and box keeps the code box with its reveal button.
struct LayoutCase
{
    int width;
    bool compact, annotate, box;
};

TEST (HeaderRegion, LayoutAtTheBreakpoints)
{
    // Widths come in pairs on either side of a breakpoint. Below 940 the chips shrink to dots,
    // below 780 the annotate button goes, and below 620 the code box goes.
    const LayoutCase cases[] = {
        { 1200, false, true, true }, { 940, false, true, true }, { 939, true, true, true },   { 780, true, true, true },
        { 779, true, false, true },  { 620, true, false, true }, { 619, true, false, false },
    };
    const auto chipFont = widgets::monoFont (12.0f * widgets::kUiFontScale);
    for (const auto& c : cases)
    {
        HeaderRig rig (c.width);
        auto& h = rig.header;
        // Streamer mode is on so that the reveal button takes part in the layout.
        h.setStreamerMode (true);
        rig.setTexts ("Friday jam", "quiet-azure-otter");
        const int w = c.width;
        SCOPED_TRACE (w);
        // The settings button ends 16 px from the right edge and the cloud button follows after a
        // 6 px gap. At a width of 1200 they start at 1150 and 1110.
        EXPECT_EQ (h.settingsButton.getBounds(), juce::Rectangle<int> (w - 50, 9, 34, 34));
        EXPECT_EQ (h.cloudButton.getBounds(), juce::Rectangle<int> (w - 90, 9, 34, 34));
        EXPECT_EQ (h.inviteButton.getRight(), w - 96);
        // Buttons 26 px high sit at y = 13 and those of 34 px at y = 9, which centres both in the
        // 52 px bar.
        EXPECT_EQ (h.inviteButton.getY(), 13);
        EXPECT_EQ (h.inviteButton.getHeight(), 26);
        EXPECT_EQ (h.inviteButton.getWidth(), h.inviteButton.getIdealWidth());
        EXPECT_EQ (h.joinButton.getRight(), h.inviteButton.getX() - 6);
        EXPECT_EQ (h.annotateButton.isVisible(), c.annotate);
        // From here r is the right edge free for the next item, moving left as each one is placed.
        int r = h.joinButton.getX() - 6;
        if (c.annotate)
        {
            EXPECT_EQ (h.annotateButton.getBounds(), juce::Rectangle<int> (r - 34, 9, 34, 34));
            // 34 px for the button and 6 px for the gap.
            r -= 40;
        }
        // An extra 12 px sets the chips apart from the buttons.
        r -= 12;
        // Placed from right to left, so send ends up leftmost.
        for (auto* chip : { &h.freezeChip, &h.receiveChip, &h.sendChip })
        {
            EXPECT_EQ (chip->isDotOnly(), c.compact);
            const int label = widgets::textWidthCeil (chipFont, chip->getLabel());
            // A full chip is its label plus 35 px wide and a compact one is 26 px. The step below
            // adds a 6 px gap to either: 41 is 35 + 6, and 32 is 26 + 6.
            const int cw = c.compact ? 26 : label + 35;
            EXPECT_EQ (chip->getBounds(), juce::Rectangle<int> (r - cw, 13, cw, 26)) << chip->getLabel();
            r -= c.compact ? 32 : label + 41;
        }
        EXPECT_EQ (h.brandX, 16);
        // The brand font depends on the bar height, so the width is measured for 52 px.
        EXPECT_EQ (h.brandWidth, widgets::textWidthCeil (shell::HeaderRegion::brandFont (52), "Tavorine"));
        EXPECT_EQ (h.codeBox.isEmpty(), ! c.box);
        EXPECT_EQ (h.revealButton.isVisible(), c.box);
        if (c.box)
        {
            // Label and code are masked alike, but the separator between them is not: "Friday jam"
            // gives six and three bullets around its space.
            const auto shown = bullets (6) + " " + bullets (3) + utf8 (" \xc2\xb7 ") + bullets (5) + "-" + bullets (5) +
                               "-" + bullets (5);
            const int tw = widgets::textWidthCeil (shell::HeaderRegion::monoFont11(), shown);
            // The box starts 14 px after the brand, since 30 is the brand's x of 16 plus 14. Its
            // text gets 30 px of extra width.
            EXPECT_EQ (h.codeBox, juce::Rectangle<int> (30 + h.brandWidth, 13, tw + 30, 26));
            EXPECT_EQ (h.revealButton.getBounds(), juce::Rectangle<int> (h.codeBox.getRight() + 6, 9, 34, 34));
        }
    }

    // Hiding the annotate button moves the chips 40 px right (relative to the right edge).
    HeaderRig at780 (780), at779 (779);
    EXPECT_EQ ((at779.header.sendChip.getX() - 779) - (at780.header.sendChip.getX() - 780), 40);

    // The font is 0.38 of the bar height: 52 gives 19.76 and 60 gives 22.8. There is a lower
    // bound, as 40 would give 15.2 but yields 17.92.
    EXPECT_FLOAT_EQ (shell::HeaderRegion::brandFont (52).getHeight(), 19.76f);
    EXPECT_FLOAT_EQ (shell::HeaderRegion::brandFont (40).getHeight(), 17.92f);
    EXPECT_FLOAT_EQ (shell::HeaderRegion::brandFont (60).getHeight(), 22.8f);

    // An empty label hides the box even with a code.
    HeaderRig noLabel;
    noLabel.setTexts ("", "quiet-azure-otter");
    EXPECT_TRUE (noLabel.header.codeBox.isEmpty());
}

TEST (HeaderRegion, PaintsBarBoxAndChipColoursOnlyWithTokens)
{
    shell::HeaderRegion bare;
    bare.setSize (1200, 52);
    EXPECT_TRUE (isFullyTransparent (snapshot (bare)));

    HeaderRig rig;
    auto& h = rig.header;
    rig.setTexts ("Friday jam", "quiet-azure-otter");
    // Send and freeze start off and receive on, so after these two calls all three chips show
    // their lit colours.
    h.sendChip.setOn (true);
    h.freezeChip.setOn (true);
    const auto image = snapshotOver (h, juce::Colours::black);
    // x = 600 lies between the code box and the chips, so only the bar is sampled: its fill near
    // the top and its border in the last row.
    EXPECT_TRUE (coloursNear (image.getPixelAt (600, 3), t.surface1));
    EXPECT_TRUE (coloursNear (image.getPixelAt (600, 51), t.surface4));
    // A point near the top right corner of the box, clear of the text, shows its fill.
    EXPECT_TRUE (coloursNear (image.getPixelAt (h.codeBox.getRight() - 3, h.codeBox.getY() + 3), t.surface2));
    EXPECT_TRUE (anyPixelNear (image, h.codeBox, t.surface5, 4));
    EXPECT_TRUE (anyPixelNear (image, h.codeBox, t.info, 4));      // dot and label
    EXPECT_TRUE (anyPixelNear (image, h.codeBox, t.textMuted, 4)); // the code
    EXPECT_TRUE (anyPixelNear (image, { 16, 0, h.brandWidth, 52 }, t.textStrong, 4));
    EXPECT_TRUE (anyPixelNear (image, h.sendChip.getBounds(), t.accent, 4));
    EXPECT_TRUE (anyPixelNear (image, h.receiveChip.getBounds(), t.info, 4));
    EXPECT_TRUE (anyPixelNear (image, h.freezeChip.getBounds(), t.danger, 4));
    // Each chip has a colour of its own, so the one used by receive must not turn up in send.
    EXPECT_FALSE (anyPixelNear (image, h.sendChip.getBounds(), t.info, 4));
}
} // namespace
