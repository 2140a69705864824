/*
 * Lays out and draws the window's top bar and runs the timed unmasking of the session text. Layout
 * and painting are split: resized() measures the texts and stores brandX, brandWidth and codeBox,
 * and paint() draws from those stored values. The session fields are plain public members, so a
 * new label or code needs resized() and then repaint() before the box fits it. Streamer mode and
 * the reveal flag both feed maskIfStreaming(), which measuring and drawing share, so the box is
 * sized for the text that is really shown.
 */
#include "shell/header/HeaderRegion.h"

#include "widgets/Typography.h"
#include "widgets/WidgetStyle.h"

namespace kestrove::rewrite::shell
{
namespace
{
const char* const kBrand = "Tavorine";
const char* const kAnnotateTip = "Annotate - draw on the playlist";
const char* const kAnnotateUnavailableTip = "Annotate - available once the playlist is on screen";
const char* const kShowCodeTip = "Show code briefly";
const char* const kHideCodeTip = "Hide code";
const char* const kCloudPrefix = "Cloud sync - ";
// Holds UTF-8 bytes beyond ASCII, so it has to go through juce::String::fromUTF8; the plain const
// char* constructor of juce::String expects ASCII.
const char* const kCodeSeparator = " \xc2\xb7 ";
constexpr juce::juce_wchar kBullet = 0x2022;
constexpr float kBrandHeightFactor = 0.38f;
constexpr float kBrandMinHeight = 16.0f * widgets::kUiFontScale;
constexpr float kMonoFont11 = 11.0f * widgets::kUiFontScale;
constexpr float kChipFont = 12.0f * widgets::kUiFontScale;
constexpr int kSide = 16;
constexpr int kIconSize = 34;
constexpr int kBoxGap = 14;
constexpr int kBoxHeight = 26;
// Sum of the 21 px before the text, which hold the dot, and 9 px after it. paint() uses 21 and 30
// as literals, so these numbers must change together.
constexpr int kBoxPadding = 30;
constexpr int kGap = 6;
constexpr int kChipHeight = 26;
constexpr int kCompactChip = 26;
constexpr int kChipExtra = 35;
constexpr float kHeaderCorner = 5.0f;

juce::Font chipMeasureFont()
{
    return widgets::monoFont (kChipFont);
}
} // namespace

// A JUCE timer keeps firing until it is stopped, so it is stopped here to make the reveal end
// once.
void HeaderRegion::RevealTimer::timerCallback()
{
    stopTimer();
    owner.hideCode();
}

HeaderRegion::HeaderRegion()
{
    sendChip.setLabel ("Send");
    receiveChip.setLabel ("Receive");
    receiveChip.setOn (true);
    receiveChip.setTooltip ("Take in what the session shares");
    freezeChip.setLabel ("Freeze");
    freezeChip.setTooltip ("Keep playback stable while new audio caches behind it");
    annotateButton.setIcon (widgets::IconId::pencil);
    annotateButton.setTooltip (kAnnotateTip);
    inviteButton.setText ("Invite");
    inviteButton.setVariant (widgets::KSButton::Variant::primary);
    inviteButton.setSize (widgets::KSButton::Size::small);
    joinButton.setText ("Join");
    joinButton.setVariant (widgets::KSButton::Variant::secondary);
    joinButton.setSize (widgets::KSButton::Size::small);
    cloudButton.setIcon (widgets::IconId::cloud);
    cloudButton.setTooltip (juce::String (kCloudPrefix) + "off");
    settingsButton.setIcon (widgets::IconId::settings);
    settingsButton.setTooltip ("Settings");
    revealButton.setIcon (widgets::IconId::eye);
    revealButton.setTooltip (kShowCodeTip);
    revealButton.onClick = [this] { toggleCodeReveal(); };

    for (auto* c :
         std::initializer_list<juce::Component*> { &sendChip, &receiveChip, &freezeChip, &annotateButton, &inviteButton,
                                                   &joinButton, &cloudButton, &settingsButton })
        addAndMakeVisible (c);
    // Added without being made visible: resized() alone decides when the reveal button shows, as
    // it depends on the streamer mode and the session code.
    addChildComponent (revealButton);
    for (auto* b : { &annotateButton, &cloudButton, &settingsButton, &revealButton })
        b->refreshIcon();
}

// The timer calls back into this object through a reference, so it is stopped before the members
// go away.
HeaderRegion::~HeaderRegion()
{
    revealTimer.stopTimer();
}

// The height follows the bar until the minimum takes over: a 48 px bar gives 18.24 px, while a 40
// px bar would give 15.2 and so gets 17.92. resized() and paint() must pass the same height, or
// the measured width won't match the drawn text.
juce::Font HeaderRegion::brandFont (int height)
{
    const float h = juce::jmax (kBrandHeightFactor * (float) height, kBrandMinHeight);
    return widgets::FontOptions (juce::Font::getDefaultMonospacedFontName(), "Bold", h).toFont();
}

juce::Font HeaderRegion::monoFont11()
{
    return widgets::monoFont (kMonoFont11);
}

// The button's own enabled flag serves as the stored state, so repeated calls cost nothing. This
// relies on the constructor having set the tooltip that goes with an enabled button, the state a
// component starts in.
void HeaderRegion::setAnnotateAvailable (bool available)
{
    if (available == annotateButton.isEnabled())
        return;
    annotateButton.setEnabled (available);
    annotateButton.setTooltip (available ? kAnnotateTip : kAnnotateUnavailableTip);
}

// Either direction ends a running reveal, so switching the mode on starts with the text masked.
// The flags must be settled before resized(), which measures the masked or plain text and places
// the reveal button by them. It is called directly because the component's size hasn't changed and
// JUCE would not call it.
void HeaderRegion::setStreamerMode (bool on)
{
    if (on == streamerMode)
        return;
    streamerMode = on;
    revealTimer.stopTimer();
    codeRevealed = false;
    showRevealIcon (false);
    resized();
    repaint();
}

// The first matching case wins: disabled, then trouble, then on or off. A disabled button
// therefore stays neutral even while cloudTrouble is set. The trouble text replaces the whole
// tooltip, without the prefix; when it is empty the tooltip falls back to the on or off wording
// and the danger variant alone signals the trouble.
void HeaderRegion::refreshCloudButton()
{
    int variant = widgets::KSIconButton::neutral;
    juce::String tip;
    if (! cloudButton.isEnabled())
        tip = kCloudPrefix +
              (cloudUnavailableReason.isNotEmpty() ? cloudUnavailableReason : juce::String ("unavailable"));
    else if (cloudTrouble)
    {
        variant = widgets::KSIconButton::danger;
        tip =
            cloudTroubleText.isNotEmpty() ? cloudTroubleText : kCloudPrefix + juce::String (cloudSyncOn ? "on" : "off");
    }
    else if (cloudSyncOn)
    {
        variant = widgets::KSIconButton::accent;
        tip = kCloudPrefix + juce::String ("on");
    }
    else
        tip = kCloudPrefix + juce::String ("off");
    cloudButton.setTooltip (tip);
    // The tooltip is set on each call, but the icon is rebuilt and repainted just when the variant
    // differs.
    if (variant != cloudButton.getVariant())
    {
        cloudButton.setVariant (variant);
        cloudButton.refreshIcon();
        cloudButton.repaint();
    }
}

// Replaces each character with a bullet but keeps hyphens and spaces, so the grouping stays
// readable: "AB-12" becomes two bullets, a hyphen and two bullets. The length in characters is
// kept. The loop walks the character pointer, so a multi-byte character yields one bullet.
juce::String HeaderRegion::maskIfStreaming (const juce::String& text) const
{
    if (! streamerMode || codeRevealed || text.isEmpty())
        return text;
    juce::String masked;
    for (auto p = text.getCharPointer(); ! p.isEmpty(); ++p)
        masked += juce::String::charToString ((*p == '-' || *p == ' ') ? *p : kBullet);
    return masked;
}

// A second click during the reveal hides the text early. Otherwise the flag is set before
// resized(), so that the box is measured for the plain text.
void HeaderRegion::toggleCodeReveal()
{
    if (codeRevealed)
    {
        hideCode();
        return;
    }
    codeRevealed = true;
    showRevealIcon (true);
    revealTimer.startTimer (kRevealMs);
    resized();
    repaint();
}

// Reached from the timer and from a click. The timer is stopped before the early return, so no
// tick stays pending even when nothing is revealed.
void HeaderRegion::hideCode()
{
    revealTimer.stopTimer();
    if (! codeRevealed)
        return;
    codeRevealed = false;
    showRevealIcon (false);
    resized();
    repaint();
}

void HeaderRegion::showRevealIcon (bool revealed)
{
    revealButton.setIcon (revealed ? widgets::IconId::eyeOff : widgets::IconId::eye);
    revealButton.refreshIcon();
    revealButton.repaint();
    revealButton.setTooltip (revealed ? kHideCodeTip : kShowCodeTip);
}

// This must build the same string that paint() draws in two parts, since the box's width comes
// from it.
juce::String HeaderRegion::shownSessionText() const
{
    auto shown = maskIfStreaming (sessionLabel);
    if (sessionCode.isNotEmpty())
        shown << juce::String::fromUTF8 (kCodeSeparator) << maskIfStreaming (sessionCode);
    return shown;
}

void HeaderRegion::resized()
{
    const int w = getWidth(), h = getHeight(), cy = h / 2;
    // The thresholds act separately: at 900 px the chips are dots but annotate still shows, at 700
    // px annotate is gone, and below 620 px the session box goes too.
    const bool compact = w < kCompactBelow;
    for (auto* chip : { &sendChip, &receiveChip, &freezeChip })
        if (chip->isDotOnly() != compact)
        {
            chip->setDotOnly (compact);
            chip->repaint();
        }
    const bool wide = w >= kWideFrom;
    annotateButton.setVisible (wide);

    brandX = kSide;
    brandWidth = widgets::textWidthCeil (brandFont (h), kBrand);

    if (sessionLabel.isEmpty() || w < kSessionBoxFrom)
    {
        // An empty rectangle is the signal to paint() to skip the session box.
        codeBox = {};
        revealButton.setVisible (false);
    }
    else
    {
        const int t = widgets::textWidthCeil (monoFont11(), shownSessionText());
        codeBox = { brandX + brandWidth + kBoxGap, cy - kBoxHeight / 2, t + kBoxPadding, kBoxHeight };
        const bool reveal = streamerMode && sessionCode.isNotEmpty();
        if (reveal)
            revealButton.setBounds (codeBox.getRight() + kGap, cy - kIconSize / 2, kIconSize, kIconSize);
        revealButton.setVisible (reveal);
    }

    settingsButton.setBounds (w - 50, cy - kIconSize / 2, kIconSize, kIconSize);
    cloudButton.setBounds (w - 90, cy - kIconSize / 2, kIconSize, kIconSize);
    // From here the controls are placed from right to left, with r as the right edge of the next
    // one. It starts 6 px left of the cloud button: at a width of 1000, cloud begins at 910 and r
    // is 904.
    int r = w - 96;
    const int buttonHeight = inviteButton.getSize() == widgets::KSButton::Size::small    ? 26
                             : inviteButton.getSize() == widgets::KSButton::Size::medium ? 32
                                                                                         : 40;
    const int top = cy - buttonHeight / 2;
    for (auto* b : { &inviteButton, &joinButton })
    {
        const int bw = b->getIdealWidth();
        b->setBounds (r - bw, top, bw, buttonHeight);
        r -= bw + kGap;
    }
    if (wide)
    {
        annotateButton.setBounds (r - kIconSize, cy - kIconSize / 2, kIconSize, kIconSize);
        r -= kIconSize + kGap;
    }
    // Widens the gap between the chips and the buttons from 6 to 18 px.
    r -= 12;
    // Listed in reverse, so they read Send, Receive, Freeze from the left. A label 40 px wide
    // gives a 75 px chip and moves r by 81.
    for (auto* chip : { &freezeChip, &receiveChip, &sendChip })
    {
        const int label = widgets::textWidthCeil (chipMeasureFont(), chip->getLabel());
        const int cw = compact ? kCompactChip : label + kChipExtra;
        chip->setBounds (r - cw, cy - kChipHeight / 2, cw, kChipHeight);
        r -= compact ? kCompactChip + kGap : label + kChipExtra + kGap;
    }
}

void HeaderRegion::paint (juce::Graphics& g)
{
    if (themeTokens == nullptr)
        return;
    const auto& t = *themeTokens;
    const int w = getWidth(), h = getHeight();
    g.fillAll (t.surface1);
    g.setColour (t.surface4);
    g.fillRect (0, h - 1, w, 1);
    g.setColour (t.textStrong);
    g.setFont (brandFont (h));
    g.drawText (kBrand, brandX, 0, brandWidth, h, juce::Justification::centredLeft, true);

    if (codeBox.getWidth() <= 0 || codeBox.getHeight() <= 0)
        return;
    const auto box = codeBox.toFloat();
    widgets::fillRounded (g, box, kHeaderCorner, t.surface2);
    widgets::outlineRounded (g, box, kHeaderCorner, t.surface5);
    g.setColour (t.info);
    g.fillEllipse (box.getX() + 9.0f, box.getY() + box.getHeight() / 2.0f - 3.0f, 6.0f, 6.0f);
    const auto font = monoFont11();
    g.setFont (font);
    const auto label = maskIfStreaming (sessionLabel);
    const int tw = widgets::textWidthCeil (font, label);
    g.drawText (label, codeBox.getX() + 21, codeBox.getY(), tw, codeBox.getHeight(), juce::Justification::centredLeft,
                false);
    if (sessionCode.isEmpty())
        return;
    g.setColour (t.textMuted);
    // The code follows the label in a muted colour. The width left is the box less the label and
    // the 30 px of padding: with 120 px of text in a 150 px box and a 70 px label, 50 px remain.
    g.drawText (juce::String::fromUTF8 (kCodeSeparator) + maskIfStreaming (sessionCode), codeBox.getX() + 21 + tw,
                codeBox.getY(), codeBox.getWidth() - tw - 30, codeBox.getHeight(), juce::Justification::centredLeft,
                true);
}

// After the null check the new colours are handed to the chips and the icons are rebuilt, because
// these don't come from this class's paint().
void HeaderRegion::applyTokens (const tokens::Tokens* newTokens)
{
    Region::applyTokens (newTokens);
    if (newTokens == nullptr)
        return;
    sendChip.setOnDotColour (newTokens->accent);
    receiveChip.setOnDotColour (newTokens->info);
    freezeChip.setOnDotColour (newTokens->danger);
    freezeChip.setOnTextColour (newTokens->danger);
    for (auto* chip : { &sendChip, &receiveChip, &freezeChip })
        chip->repaint();
    for (auto* b : { &annotateButton, &cloudButton, &settingsButton, &revealButton })
    {
        b->refreshIcon();
        b->repaint();
    }
    for (auto* b : { &inviteButton, &joinButton })
    {
        b->refreshIcon();
        b->repaint();
    }
    resized();
}
} // namespace kestrove::rewrite::shell
