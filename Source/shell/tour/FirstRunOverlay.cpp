/*
 * Paints a four-step introduction as a card over the rest of the window, with real buttons and, on
 * the name step, a real text field on top. The step number picks a FirstRunStep through current,
 * and that step's kind selects the illustration and any special text. An account name replaces the
 * editable name with a fixed one in the body text, the illustration and the commit logic alike.
 * resized and paint both measure from the component's centre, so the controls stay in line with
 * the painted boxes only if their offsets change together.
 */
#include "shell/tour/FirstRunOverlay.h"

#include "engine/foundation/SessionCodes.h"
#include "widgets/Typography.h"
#include "widgets/WidgetStyle.h"

namespace kestrove::rewrite::shell
{
// current looks steps up by position, with step 1 at index 0. The count of four is also written
// into the labels, the clamp in current and the loop over the progress dots, so adding or removing
// a step means changing all of them.
const std::array<FirstRunStep, 4> firstRunSteps { {
    { "STEP 1 OF 4", "Put Tavorine on your master bus",
      "Tavorine captures your master output and shares it with collaborators as you play, in the background. For "
      "that it belongs on your master bus, as the last device in the chain. On a single track it would only capture "
      "that one track. You can move it any time.",
      FirstRunStepKind::masterBus },
    { "STEP 2 OF 4", "Set your name",
      "This is how collaborators see you: on their peer list, in chat, and on every track you send. It is prefilled "
      "from your computer name. Change it below if you like, or leave it. You can edit it any time from Settings.",
      FirstRunStepKind::name },
    { "STEP 3 OF 4", "Start a session as host",
      "When you close this tour, click Host session on the start screen. Tavorine hands you a share code, three "
      "words like quiet-azure-otter. Send it to your collaborator any way you like (chat, email, a text) and keep the "
      "plugin open. They can join whenever they are ready.",
      FirstRunStepKind::host },
    { "STEP 4 OF 4", "Join with a share code",
      "Got a code from someone? On the start screen, type it into the Join field and click Join. You drop into their "
      "session and their audio fills in as it plays. On the same Wi-Fi, peers can also appear automatically, no code "
      "needed.",
      FirstRunStepKind::join },
} };

// Takes the place of the first entry when midiEdition is set; the other three steps are shared,
// which is why it carries the same "STEP 1 OF 4" label.
const FirstRunStep instrumentTrackStep {
    "STEP 1 OF 4", "Put Tavorine MIDI on an instrument track",
    "Tavorine MIDI captures the notes its track plays and shares them with your session through the Tavorine on your "
    "master bus. Put it on the instrument track ahead of the instrument, so that it gets the notes as you play them. "
    "Your master bus keeps its own Tavorine for the audio.",
    FirstRunStepKind::instrumentTrack
};

namespace
{
// Ends just before the site's domain, which bodyText appends together with the full stop.
const char* const kAccountBody = "This is how collaborators see you: on their peer list, in chat, and on every track "
                                 "you send. It is your account username. Change it on your account page at ";
// Held as UTF-8 bytes, so shownCode decodes it with fromUTF8.
const char* const kNoCode = "\xe2\x80\x94";
const juce::Colour kNamePlaceholderColour { 0xff48525c };
const juce::Colour kDarkLabel { 0xff14100a };
// Perceived brightness runs from 0 to 1. An accent at 0.7 gets the dark label and one at 0.5 gets
// white.
constexpr float kBrightAccent = 0.62f;
constexpr float kCardCorner = 12.0f;
constexpr float kMonoBold11 = 11.0f * widgets::kUiFontScale;
constexpr float kSpaced = 0.14f;
constexpr float kLabelSpacing = 0.18f;
constexpr float kArrowThickness = 1.6f;
// Half of this, 244, appears as a literal offset from the centre in resized and paint, and as the
// middle of the panel in the host illustration.
constexpr int kPanelWidth = 488;
constexpr int kPanelHeight = 150;
// Measured downwards from the component's vertical centre, not from the card's edge.
constexpr int kButtonRowOffset = 158;
constexpr int kButtonHeight = 32;
constexpr int kBodyMaxLines = 5;
// The MIDI edition's box is wider than the others: its name is longer than "Tavorine".
constexpr int kEditionBoxWidth = 164;

// The kerning is a proportion of the font height, so the letter spacing grows with the text.
juce::Font spacedBold (float height, float kerning)
{
    return widgets::FontOptions ({}, "Bold", height).withKerningFactor (kerning).toFont();
}

// A right-pointing arrow from xa + 5 to xa + 21 on the line ym.
void drawRightArrow (juce::Graphics& g, float xa, float ym)
{
    g.drawLine (xa + 5.0f, ym, xa + 21.0f, ym, kArrowThickness);
    g.drawLine (xa + 21.0f, ym, xa + 16.0f, ym - 4.0f, kArrowThickness);
    g.drawLine (xa + 21.0f, ym, xa + 16.0f, ym + 4.0f, kArrowThickness);
}
} // namespace

FirstRunOverlay::FirstRunOverlay()
{
    backButton.setText ("Back");
    backButton.setVariant (widgets::KSButton::Variant::ghost);
    skipButton.setText ("Skip");
    skipButton.setVariant (widgets::KSButton::Variant::ghost);
    nextButton.setText ("Next");
    nextButton.setVariant (widgets::KSButton::Variant::primary);
    for (auto* b : { &backButton, &skipButton, &nextButton })
    {
        b->setSize (widgets::KSButton::Size::medium);
        addAndMakeVisible (*b);
    }
    nameField.setMultiLine (false);
    nameField.setFont (widgets::fontWithStyle ({}, 15.0f));
    nameField.setBorder ({});
    nameField.setJustification (juce::Justification::centredLeft);
    nameField.setTextToShowWhenEmpty (juce::String::fromUTF8 ("Your name\xe2\x80\xa6"), kNamePlaceholderColour);
    // Return and loss of focus both commit, so a name can be reported again unchanged.
    nameField.onReturnKey = [this] { commitName(); };
    nameField.onFocusLost = [this] { commitName(); };
    // Added hidden: resized shows it when wantsNameField says so.
    addChildComponent (nameField);
    // The card's 60 px shadow is costly to draw; whatever repaints under the tour (animations, the body) would
    // otherwise draw it again each time.
    setBufferedToImage (true);
}

FirstRunOverlay::~FirstRunOverlay() = default;

const FirstRunStep& FirstRunOverlay::current() const
{
    // An out-of-range step shows the nearest valid one, 0 as 1 and 7 as 4, which keeps the array
    // index below within bounds.
    const int shown = juce::jlimit (1, 4, step);
    if (shown == 1 && midiEdition)
        return instrumentTrackStep;
    return firstRunSteps[(size_t) shown - 1];
}

// The field is offered only when the name can be edited here. With an account name,
// paintIllustration draws that name as plain text in the same box.
bool FirstRunOverlay::wantsNameField() const
{
    return current().kind == FirstRunStepKind::name && accountName.isEmpty();
}

// The name step has two texts: the stored one invites an edit, while the one for account holders
// says where the name is changed instead.
juce::String FirstRunOverlay::bodyText() const
{
    if (current().kind == FirstRunStepKind::name && accountName.isNotEmpty())
        return kAccountBody + accountSiteDomain + ".";
    return current().body;
}

juce::String FirstRunOverlay::shownCode() const
{
    // Tested before masking, so the placeholder appears as it is in streamer mode too.
    if (sessionCode.isEmpty())
        return juce::String::fromUTF8 (kNoCode);
    return streamerMode ? engine::maskSessionCode (sessionCode) : sessionCode;
}

// Reports a typed name to the owner. An account name takes precedence, so the field's content is
// then ignored, and a blank entry is dropped instead of clearing the earlier name.
void FirstRunOverlay::commitName()
{
    if (accountName.isNotEmpty())
        return;
    const auto name = nameField.getText().trim();
    if (name.isNotEmpty())
        widgets::invokeIfSet (onNameEntered, name);
}

// Picks a readable label for the drawn accent buttons. It dereferences themeTokens without a check
// and relies on being reached through paint, which returns early when there are none.
juce::Colour FirstRunOverlay::accentLabelColour() const
{
    return themeTokens->accent.getPerceivedBrightness() > kBrightAccent ? kDarkLabel : juce::Colours::white;
}

void FirstRunOverlay::resized()
{
    // The row is built from right to left, each button placed 8 px before the one to its right, so
    // Next must be placed first and Skip before Back. The right edge at cx + 244 is also the right
    // edge of the illustration panel.
    const int cx = getWidth() / 2, cy = getHeight() / 2;
    const int iw = nextButton.getIdealWidth();
    nextButton.setBounds (cx + 244 - iw, cy + kButtonRowOffset, iw, kButtonHeight);
    const int iw2 = skipButton.getIdealWidth();
    skipButton.setBounds (nextButton.getX() - 8 - iw2, cy + kButtonRowOffset, iw2, kButtonHeight);
    if (step > 1)
    {
        const int iw3 = backButton.getIdealWidth();
        backButton.setBounds (skipButton.getX() - 8 - iw3, cy + kButtonRowOffset, iw3, kButtonHeight);
    }
    // Sits inside the 380 by 44 box drawn for the name step: 14 px in from each side, and (44 -
    // 26) / 2 = 9 px below its top at cy - 128.
    nameField.setBounds (cx - 176, cy - 119, 352, 26);
    // Visibility is settled here, so a change of step or account name reaches the field through a
    // call to resized.
    nameField.setVisible (wantsNameField());
}

// Draws the picture for the current step. px and py are the panel's top left corner; cx and cy are
// the component's centre, which the name step uses so that its box matches the real field placed
// by resized. Everything here is only drawn: the buttons and fields in the pictures do not respond
// to the mouse.
void FirstRunOverlay::paintIllustration (juce::Graphics& g, int cx, int cy, int px, int py) const
{
    const auto& t = *themeTokens;
    const auto fx = (float) px, fy = (float) py;
    switch (current().kind)
    {
        case FirstRunStepKind::masterBus:
        {
            g.setColour (t.textFaint);
            g.setFont (spacedBold (kMonoBold11, kSpaced));
            g.drawText ("MASTER BUS", px + 4, py + 12, 200, 14, juce::Justification::centredLeft, false);
            const int y = py + 63;
            // Three 118 px boxes with 26 px arrow gaps: 41 + 118 + 26 = 185, and 185 + 144 = 329.
            // The last ends at 447, leaving 41 px of the 488 on the right as on the left.
            const int xs[] = { px + 41, px + 185, px + 329 };
            const char* labels[] = { "EQ", "Comp" };
            for (int i = 0; i < 2; ++i)
            {
                const juce::Rectangle<float> box ((float) xs[i], (float) y, 118.0f, 40.0f);
                widgets::fillRounded (g, box, 8.0f, t.surface1);
                widgets::outlineRounded (g, box, 8.0f, t.surface4);
                g.setColour (t.textFaint);
                g.setFont (widgets::regularFont13());
                g.drawText (labels[i], box, juce::Justification::centred, false);
                const auto xa = box.getRight(), ym = (float) y + 20.0f;
                drawRightArrow (g, xa, ym);
            }
            const juce::Rectangle<float> plug ((float) xs[2], (float) y, 118.0f, 40.0f);
            widgets::fillRounded (g, plug, 8.0f, t.surface0);
            widgets::outlineRounded (g, plug, 8.0f, t.accent, 1.4f);
            g.setColour (t.success);
            g.fillEllipse (plug.getX() + 14.0f, plug.getY() + 16.0f, 8.0f, 8.0f);
            g.setColour (t.textStrong);
            g.setFont (widgets::boldFont13());
            g.drawText ("Tavorine", xs[2] + 30, y, 88, 40, juce::Justification::centredLeft, false);
            break;
        }
        case FirstRunStepKind::instrumentTrack:
        {
            g.setColour (t.textFaint);
            g.setFont (spacedBold (kMonoBold11, kSpaced));
            g.drawText ("INSTRUMENT TRACK", px + 4, py + 12, 200, 14, juce::Justification::centredLeft, false);
            // The edition's box, an arrow, and the instrument it feeds, centred in the panel.
            const int y = py + 63;
            // The group is 164 + 26 + 118 = 308 wide, so (488 - 308) / 2 leaves 90 px at each
            // side.
            const int x = px + (kPanelWidth - (kEditionBoxWidth + 26 + 118)) / 2;
            const juce::Rectangle<float> plug ((float) x, (float) y, (float) kEditionBoxWidth, 40.0f);
            widgets::fillRounded (g, plug, 8.0f, t.surface0);
            widgets::outlineRounded (g, plug, 8.0f, t.accent, 1.4f);
            g.setColour (t.success);
            g.fillEllipse (plug.getX() + 14.0f, plug.getY() + 16.0f, 8.0f, 8.0f);
            g.setColour (t.textStrong);
            g.setFont (widgets::boldFont13());
            // The text starts 30 px in, past the status dot, and the 36 taken off the width leaves
            // 6 px free at the right.
            g.drawText ("Tavorine MIDI", x + 30, y, kEditionBoxWidth - 36, 40, juce::Justification::centredLeft, false);
            g.setColour (t.textFaint);
            drawRightArrow (g, plug.getRight(), (float) y + 20.0f);
            const juce::Rectangle<float> synth (plug.getRight() + 26.0f, (float) y, 118.0f, 40.0f);
            widgets::fillRounded (g, synth, 8.0f, t.surface1);
            widgets::outlineRounded (g, synth, 8.0f, t.surface4);
            g.setFont (widgets::regularFont13());
            g.drawText ("Instrument", synth, juce::Justification::centred, false);
            break;
        }
        case FirstRunStepKind::name:
        {
            g.setColour (t.textFaint);
            g.setFont (spacedBold (kMonoBold11, kSpaced));
            g.drawText ("YOUR NAME", cx - 190, cy - 150, 380, 14, juce::Justification::centredLeft, false);
            // Must stay in step with nameField's bounds in resized, since the editor is
            // transparent and this box is its visible frame.
            const juce::Rectangle<float> box ((float) cx - 190.0f, (float) cy - 128.0f, 380.0f, 44.0f);
            widgets::fillRounded (g, box, 5.0f, t.surface0);
            // An account name is drawn as fixed text with a neutral outline; the accent outline in
            // the other branch marks a box that can be typed in.
            if (accountName.isNotEmpty())
            {
                widgets::outlineRounded (g, box, 5.0f, t.surface5);
                g.setColour (t.textStrong);
                g.setFont (widgets::fontWithStyle ({}, 15.0f));
                g.drawText (accountName, cx - 176, cy - 128, 352, 44, juce::Justification::centredLeft, true);
            }
            else
                widgets::outlineRounded (g, box, 5.0f, t.accent);
            break;
        }
        case FirstRunStepKind::host:
        {
            // Button, arrow and code box share the panel's middle at 244: 166 + 156 / 2 and 110 +
            // 268 / 2 both give it. The arrow runs from 63 to 73, 2 px clear of the button's
            // bottom at 61 and of the box's top at 75.
            const juce::Rectangle<float> button (fx + 166.0f, fy + 29.0f, 156.0f, 32.0f);
            g.setColour (t.accent);
            g.fillRoundedRectangle (button, 7.0f);
            g.setColour (accentLabelColour());
            g.setFont (widgets::boldFont13());
            g.drawText ("Host session", button, juce::Justification::centred, false);
            g.setColour (t.textFaint);
            g.drawLine (fx + 244.0f, fy + 63.0f, fx + 244.0f, fy + 73.0f, kArrowThickness);
            g.drawLine (fx + 244.0f, fy + 73.0f, fx + 240.0f, fy + 68.0f, kArrowThickness);
            g.drawLine (fx + 244.0f, fy + 73.0f, fx + 248.0f, fy + 68.0f, kArrowThickness);
            const juce::Rectangle<float> box (fx + 110.0f, fy + 75.0f, 268.0f, 46.0f);
            widgets::fillRounded (g, box, 8.0f, t.surface0);
            widgets::outlineRounded (g, box, 8.0f, t.accent.withAlpha (0.3f));
            g.setColour (t.success);
            g.fillEllipse (fx + 126.0f, fy + 94.0f, 8.0f, 8.0f);
            // A missing code is shown faint, so that the placeholder does not look like something
            // to share.
            g.setColour (sessionCode.isEmpty() ? t.textFaint : t.textStrong);
            g.setFont (widgets::monoFont (15.0f));
            // The last argument allows an ellipsis, so a code too long for the 232 px is shortened
            // within the box.
            g.drawText (shownCode(), px + 144, py + 75, 232, 46, juce::Justification::centredLeft, true);
            break;
        }
        case FirstRunStepKind::join:
        {
            // Field and button are centred as a pair: 210 + 8 + 66 = 284, which leaves 102 px of
            // the panel at each side.
            const juce::Rectangle<float> field (fx + 102.0f, fy + 57.0f, 210.0f, 36.0f);
            widgets::fillRounded (g, field, 5.0f, t.surface0);
            widgets::outlineRounded (g, field, 5.0f, t.surface5);
            g.setColour (t.textMuted);
            g.setFont (widgets::monoFont (13.0f));
            g.drawText ("e.g. quiet-azure-otter", px + 114, py + 57, 190, 36, juce::Justification::centredLeft, false);
            const juce::Rectangle<float> button (fx + 320.0f, fy + 57.0f, 66.0f, 36.0f);
            g.setColour (t.accent);
            g.fillRoundedRectangle (button, 7.0f);
            g.setColour (accentLabelColour());
            g.setFont (widgets::boldFont13());
            g.drawText ("Join", button, juce::Justification::centred, false);
            break;
        }
    }
}

void FirstRunOverlay::paint (juce::Graphics& g)
{
    // Everything below, including paintIllustration and accentLabelColour, relies on this check.
    if (themeTokens == nullptr)
        return;
    const auto& t = *themeTokens;
    const int cx = getWidth() / 2, cy = getHeight() / 2;
    const int cardX = cx - kCardWidth / 2, cardY = cy - kCardHeight / 2;
    // The same panel origin is handed to paintIllustration. 244 is half the panel's width, and the
    // top at cy - 190 puts its bottom at cy - 40.
    const int px = cx - 244, py = cy - 190;

    // Painted from back to front: the backdrop dims the whole view, then come the shadow, the card
    // that covers the shadow's middle, the panel and the picture.
    g.fillAll (juce::Colour (kBackdrop).withAlpha (kBackdropAlpha));
    const juce::Rectangle<float> card ((float) cardX, (float) cardY, (float) kCardWidth, (float) kCardHeight);
    juce::Path outline;
    outline.addRoundedRectangle (card, kCardCorner);
    cardShadow.draw (g, juce::DropShadow (juce::Colours::black.withAlpha (0.6f), 60, { 0, 30 }), outline);
    widgets::fillRounded (g, card, kCardCorner, t.surface2);
    widgets::outlineRounded (g, card, kCardCorner, t.surface5);
    const juce::Rectangle<float> panel ((float) px, (float) py, (float) kPanelWidth, (float) kPanelHeight);
    widgets::fillRounded (g, panel, 10.0f, t.surface1);
    widgets::outlineRounded (g, panel, 10.0f, t.surface4);
    paintIllustration (g, cx, cy, px, py);

    // The text is stacked down from the panel's bottom edge, pb, so a change in panel height moves
    // the label, title and body together but not the button row.
    const int tx = cardX + 36, pb = py + kPanelHeight;
    g.setColour (t.accentStrong);
    g.setFont (spacedBold (kMonoBold11, kLabelSpacing));
    g.drawText (current().label, tx, pb + 24, kPanelWidth, 14, juce::Justification::topLeft, false);
    g.setColour (t.textStrong);
    g.setFont (widgets::boldFont20());
    g.drawText (current().title, tx, pb + 42, kPanelWidth, 32, juce::Justification::topLeft, false);
    g.setColour (t.textMuted);
    g.setFont (widgets::regularFont13());
    // The body has 90 px from pb + 80, that is from cy + 40 to cy + 130, which ends 28 px above
    // the buttons at cy + 158. drawFittedText squeezes or shortens text that does not fit in
    // kBodyMaxLines, so longer step texts lose legibility instead of running into the buttons.
    g.drawFittedText (bodyText(), tx, pb + 80, kPanelWidth, 90, juce::Justification::topLeft, kBodyMaxLines);

    const int lineY = cardY + kCardHeight - 56;
    for (int i = 1; i <= 4; ++i)
    {
        const bool isCurrent = i == step;
        g.setColour (isCurrent ? t.accent : t.surface5);
        g.fillRoundedRectangle ((float) (tx + 12 * (i - 1)), (float) lineY, isCurrent ? 18.0f : 6.0f, 6.0f, 3.0f);
    }
}

void FirstRunOverlay::applyTokens (const tokens::Tokens* newTokens)
{
    Region::applyTokens (newTokens);
    if (newTokens == nullptr)
        return;
    const auto& t = *newTokens;
    // The editor's own background and outlines are made invisible because the frame comes from
    // paintIllustration.
    nameField.setColour (juce::TextEditor::backgroundColourId, juce::Colours::transparentBlack);
    nameField.setColour (juce::TextEditor::outlineColourId, juce::Colours::transparentBlack);
    nameField.setColour (juce::TextEditor::focusedOutlineColourId, juce::Colours::transparentBlack);
    nameField.setColour (juce::TextEditor::textColourId, t.textStrong);
    nameField.setColour (juce::TextEditor::highlightedTextColourId, t.textStrong);
    nameField.setColour (juce::TextEditor::highlightColourId, t.accent.withAlpha (0.3f));
    nameField.setColour (juce::CaretComponent::caretColourId, t.accent);
    // Replaces the fixed placeholder colour from the constructor with the theme's. The text has to
    // be repeated because JUCE sets both in one call.
    nameField.setTextToShowWhenEmpty (juce::String::fromUTF8 ("Your name\xe2\x80\xa6"), t.textDim);
    // Setting textColourId does not recolour text already in the editor, so a name typed before a
    // theme change is updated here.
    nameField.applyColourToAllText (t.textStrong);
}
} // namespace kestrove::rewrite::shell
