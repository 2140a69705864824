#include "widgets/KSToast.h"

#include "widgets/Typography.h"
#include "widgets/WidgetStyle.h"

#include <cmath>

namespace kestrove::rewrite::widgets
{
namespace
{
constexpr int kCharsPerLine = 46;
constexpr int kMaxBodyLines = 3;
// A body is shown whole up to this many lines; a longer one (no notice of the window's comes near) is cut there.
constexpr int kMaxWrappedBodyLines = 12;
constexpr int kLineHeight = 15;
constexpr int kMinHeight = 48;
constexpr int kActionRowHeight = 36;
constexpr float kToastCorner = 10.0f;
constexpr float kToastShadowAlpha = 0.3f;
constexpr float kTowardKind = 0.08f;
constexpr float kTintedBorderAlpha = 0.4f;
constexpr float kStripeAlpha = 0.75f;
constexpr float kBadgeAlpha = 0.16f;
constexpr float kAvatarDarken = 0.4f;
constexpr int kTextX = 48;
constexpr int kTextRightTrim = 86;
constexpr int kButtonHeight = 28;
constexpr int kButtonBottomOffset = 40;
constexpr int kMinButtonWidth = 48;
constexpr int kTitleTop = 12;
constexpr int kTitleLineHeight = 16;
constexpr int kMaxTitleLines = 2;
constexpr int kTextWidth = KSToast::kWidth - kTextRightTrim;

juce::Font titleFont()
{
    return fontWithStyle ("Bold", 13.0f);
}

juce::Font bodyFont()
{
    return fontWithStyle ("Regular", 12.0f);
}

/** The text wrapped by words within the toast's text column, its lines `lineHeight` apart, as it is measured and
    drawn. */
juce::TextLayout wrapped (const juce::String& text, const juce::Font& font, int lineHeight,
                          juce::Colour colour = juce::Colours::black)
{
    juce::AttributedString s;
    s.setJustification (juce::Justification::topLeft);
    s.setWordWrap (juce::AttributedString::byWord);
    s.setLineSpacing (juce::jmax (0.0f, (float) lineHeight - font.getHeight()));
    s.append (text, font, colour);
    juce::TextLayout layout;
    layout.createLayout (s, (float) kTextWidth);
    return layout;
}

/** Draws the text in the text column from `top` on at most `lines` lines of `lineHeight`: wrapped as it was
    measured when it fits, else cut with an ellipsis on the last line. */
void drawWrapped (juce::Graphics& g, const juce::String& text, const juce::Font& font, juce::Colour colour, int top,
                  int lines, int lineHeight)
{
    // A word wider than the column stays whole on its line and would run past the card: cut instead.
    const auto layout = wrapped (text, font, lineHeight, colour);
    if (layout.getNumLines() <= lines && layout.getWidth() <= (float) kTextWidth)
    {
        layout.draw (g, { (float) kTextX, (float) top, (float) kTextWidth, layout.getHeight() });
        return;
    }
    g.setColour (colour);
    g.setFont (font);
    g.drawFittedText (text, kTextX, top, kTextWidth, lineHeight * lines, juce::Justification::topLeft, lines, 1.0f);
}

struct KindStyle
{
    juce::Colour colour;
    bool hasIcon;
    IconId icon;
};

KindStyle styleFor (const tokens::Tokens& t, int kind)
{
    switch (kind)
    {
        case KSToast::success:
            return { t.success, true, IconId::check };
        case KSToast::invite:
            return { t.accent, false, IconId::info };
        case KSToast::warning:
            return { t.warning, true, IconId::warning };
        case KSToast::error:
            return { t.danger, true, IconId::warning };
        default:
            return { t.textMuted, true, IconId::info };
    }
}

juce::String avatarInitial (const juce::String& name)
{
    return juce::String::charToString (name[0]).toUpperCase();
}

bool isPlainKind (int kind)
{
    return kind != KSToast::success && kind != KSToast::invite && kind != KSToast::warning && kind != KSToast::error;
}
} // namespace

KSToast::KSToast ()
{
    for (auto* button : { &actionButton, &secondaryButton })
    {
        button->setVariant (KSButton::Variant::secondary);
        button->setSize (KSButton::Size::small);
        addChildComponent (*button);
    }
    closeButton.setIcon (IconId::close);
    addAndMakeVisible (closeButton);

    // Each click goes through a copy: the callee may close and delete this toast.
    actionButton.onClick = [this] { invokeIfSet (onAction); };
    secondaryButton.onClick = [this] { invokeIfSet (onSecondary); };
    closeButton.onClick = [this] { invokeIfSet (onClose); };
}

KSToast::~KSToast () = default;

void KSToast::setContent (const Content& newContent)
{
    content = newContent;

    const bool hasAction = content.actionLabel.isNotEmpty ();
    const bool hasSecondary = hasAction && content.secondaryLabel.isNotEmpty ();
    actionButton.setText (content.actionLabel);
    actionButton.setVisible (hasAction);
    secondaryButton.setText (content.secondaryLabel);
    secondaryButton.setVisible (hasSecondary);

    resized ();
    repaint ();
}

int KSToast::bodyLines (const juce::String& body)
{
    const int n = body.length ();
    if (n == 0)
        return 0;
    const int estimated = juce::jmin (kMaxBodyLines, (n + kCharsPerLine - 1) / kCharsPerLine);
    return juce::jlimit (estimated, kMaxWrappedBodyLines, wrapped (body, bodyFont (), kLineHeight).getNumLines ());
}

int KSToast::titleLines (const juce::String& title)
{
    return juce::jlimit (1, kMaxTitleLines, wrapped (title, titleFont (), kTitleLineHeight).getNumLines ());
}

int KSToast::heightFor (const juce::String& title, const juce::String& body, bool hasAction)
{
    int c = body.isEmpty () ? 28 : 30 + kLineHeight * bodyLines (body);
    c += kTitleLineHeight * (titleLines (title) - 1);
    if (hasAction)
        c += kActionRowHeight;
    return juce::jmax (kMinHeight, c + 12);
}

int KSToast::preferredHeight () const
{
    return heightFor (content.title, content.body, content.actionLabel.isNotEmpty ());
}

void KSToast::clearCallbacks ()
{
    onAction = nullptr;
    onSecondary = nullptr;
    onClose = nullptr;
}

void KSToast::applyTokens (const tokens::Tokens* newTokens)
{
    themeTokens = newTokens;
    actionButton.applyTokens (newTokens);
    secondaryButton.applyTokens (newTokens);
    closeButton.applyTokens (newTokens);
    repaint ();
}

void KSToast::resized ()
{
    closeButton.setBounds (getWidth () - 36, 12, 22, 22);

    if (content.actionLabel.isEmpty ())
        return;

    const int y = getHeight () - kButtonBottomOffset;
    const int actionIdeal = actionButton.getIdealWidth ();
    if (!secondaryButton.isVisible ())
    {
        actionButton.setBounds (kTextX, y, actionIdeal, kButtonHeight);
        return;
    }

    const int available = getWidth () - 70;
    const int secondaryIdeal = secondaryButton.getIdealWidth ();
    const int actionW =
        juce::jmax (kMinButtonWidth, juce::jmin (actionIdeal, available - juce::jmin (secondaryIdeal, available / 2)));
    actionButton.setBounds (kTextX, y, actionW, kButtonHeight);
    secondaryButton.setBounds (
        actionW + 56, y, juce::jmax (kMinButtonWidth, juce::jmin (secondaryIdeal, available - actionW)), kButtonHeight);
}

void KSToast::paint (juce::Graphics& g)
{
    if (themeTokens == nullptr)
        return;

    const auto& t = *themeTokens;
    const auto style = styleFor (t, content.kind);
    const bool plain = isPlainKind (content.kind);
    const auto cardFill = plain ? t.surface2 : t.surface2.interpolatedWith (style.colour, kTowardKind);
    const auto border = plain ? t.surface4 : style.colour.withAlpha (kTintedBorderAlpha);
    const float w = (float)getWidth ();
    const float h = (float)getHeight ();

    g.setColour (juce::Colours::black.withAlpha (kToastShadowAlpha));
    g.fillRoundedRectangle ({ 0.0f, 3.0f, w, h }, kToastCorner);
    g.setColour (cardFill);
    g.fillRoundedRectangle ({ 0.0f, 0.0f, w, h }, kToastCorner);
    outlineRounded (g, { 0.0f, 0.0f, w, h }, kToastCorner, border);

    g.setColour (style.colour.withAlpha (kStripeAlpha));
    g.fillRect (juce::Rectangle<float> (0.0f, 8.0f, 3.0f, juce::jmax (0.0f, h - 16.0f)));

    const juce::Rectangle<float> badge (12.0f, 12.0f, 24.0f, 24.0f);
    if (content.avatarColour < 0)
    {
        g.setColour (style.colour.withAlpha (kBadgeAlpha));
        g.fillEllipse (badge);
        // A person without a lane colour yet (a nearby peer asking to pair) still gets their initial, in the
        // kind's colour: an empty circle would read as a picture that failed to load.
        if (content.avatarName.isNotEmpty())
        {
            g.setColour (style.colour);
            g.setFont (fontWithStyle ("Bold", 11.0f));
            g.drawText (avatarInitial (content.avatarName), badge, juce::Justification::centred, false);
        }
        else if (style.hasIcon)
            if (auto icon = makeIconDrawable (style.icon, style.colour))
                icon->drawWithin (g, { 18.0f, 18.0f, 12.0f, 12.0f }, juce::RectanglePlacement::centred, 1.0f);
    }
    else
    {
        const auto lane = t.lane (content.avatarColour);
        g.setGradientFill (juce::ColourGradient (
            lane, 12.0f, 12.0f, lane.interpolatedWith (juce::Colours::black, kAvatarDarken), 36.0f, 36.0f, false));
        g.fillEllipse (badge);
        if (content.avatarName.isNotEmpty ())
        {
            g.setColour (juce::Colours::white);
            g.setFont (fontWithStyle ("Bold", 11.0f));
            g.drawText (avatarInitial (content.avatarName), badge, juce::Justification::centred, false);
        }
    }

    if (getWidth () - kTextRightTrim <= 0)
        return;

    // A title too long for one line takes a second; one longer still ends in an ellipsis there. The body is
    // drawn at its full width, wrapped by words exactly as the card's height was measured.
    const int shownTitleLines = titleLines (content.title);
    drawWrapped (g, content.title, titleFont (), t.textStrong, kTitleTop, shownTitleLines, kTitleLineHeight);
    if (content.body.isNotEmpty ())
        drawWrapped (g, content.body, bodyFont (), t.textMuted, 30 + kTitleLineHeight * (shownTitleLines - 1),
                     bodyLines (content.body), kLineHeight);
}
} // namespace kestrove::rewrite::widgets
