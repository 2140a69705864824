/*
 * Draws one recent session as a row and handles its presses. Space is shared out from the right
 * edge inwards: resized places the cross and the buttons, then paint derives the avatar and text
 * limits from buttonEdge, so it relies on resized having run. Hovering the row or a button shows
 * the cross, and a press in its area reports onForget. The buttons report through onResume and
 * onOpenAsReference.
 */
#include "engine/foundation/SessionCodes.h"
#include "shell/start/SessionStartBody.h"
#include "widgets/Typography.h"
#include "widgets/WidgetStyle.h"

namespace kestrove::rewrite::shell
{
namespace
{
// Holds non-ASCII UTF-8 bytes, so it has to go through rowUtf8; juce::String's plain const char*
// constructor expects ASCII.
const char* const kDot = " \xc2\xb7 ";
const char* const kCloud = "CLOUD";
const char* const kCloudWarning = "Opening it will download its files.";
constexpr int kCross = 18;
constexpr int kTextLeft = 14;
constexpr int kAvatar = 18;
constexpr int kAvatarStep = 12;
constexpr float kSmallBold = 10.0f * widgets::kUiFontScale;
constexpr float kMono11 = 11.0f * widgets::kUiFontScale;
constexpr float kIdAlpha = 0.85f;
constexpr float kCloudFillAlpha = 0.14f;
constexpr float kAvatarAlpha = 0.13f;
constexpr float kCrossThickness = 1.4f;

juce::String rowUtf8 (const char* s)
{
    return juce::String::fromUTF8 (s);
}

// Draws one piece of the meta line at the pen and moves the pen past it.
void drawMetaPiece (juce::Graphics& g, const juce::String& piece, juce::Colour colour, int& pen, int right)
{
    // Text that overruns still moves the pen its full width. With right at 100, an 80 px piece
    // drawn at pen 26 gets 74 px and leaves the pen at 106, so later pieces are dropped.
    if (piece.isEmpty() || pen >= right)
        return;
    g.setColour (colour);
    g.drawText (piece, pen, 27, right - pen, 15, juce::Justification::centredLeft, true);
    // Measures with the font currently set on g, so callers must choose the font before the call.
    pen += widgets::textWidthCeil (g.getCurrentFont(), piece);
}
} // namespace

SessionStartBody::RecentRow::RecentRow (sessions::RecentRowVm model) : vm (std::move (model))
{
    resumeButton.setText (vm.canOpenAsReference ? "Continue here" : "Resume");
    resumeButton.setVariant (widgets::KSButton::Variant::secondary);
    resumeButton.setSize (widgets::KSButton::Size::small);
    referenceButton.setText ("Open as reference");
    referenceButton.setVariant (widgets::KSButton::Variant::secondary);
    referenceButton.setSize (widgets::KSButton::Size::small);
    resumeButton.onClick = [this] { widgets::invokeIfSet (onResume); };
    referenceButton.onClick = [this] { widgets::invokeIfSet (onOpenAsReference); };
    addAndMakeVisible (resumeButton);
    addChildComponent (referenceButton);
    referenceButton.setVisible (vm.canOpenAsReference);
    // Hovering a button still counts as hovering the row (the cross stays). Only the children are listened to:
    // listening to the row itself as well would deliver each of its own presses twice.
    resumeButton.addMouseListener (this, false);
    referenceButton.addMouseListener (this, false);
}

SessionStartBody::RecentRow::~RecentRow()
{
    // The buttons are members and outlive this body, so they must stop calling the row before it
    // is torn down.
    resumeButton.removeMouseListener (this);
    referenceButton.removeMouseListener (this);
}

int SessionStartBody::RecentRow::buttonEdge() const
{
    return vm.canOpenAsReference ? referenceButton.getX() : resumeButton.getX();
}

bool SessionStartBody::RecentRow::showsCross() const
{
    return hovered;
}

// The title and the meta line both take the id from here, so streamer mode masks it in either
// place.
juce::String SessionStartBody::RecentRow::shownSessionId() const
{
    return streamerMode ? engine::maskSessionCode (vm.sessionId) : vm.sessionId;
}

void SessionStartBody::RecentRow::mouseEnter (const juce::MouseEvent& e)
{
    hovered = true;
    // The event may come from a button and carry that button's coordinates, so it is converted
    // before being compared with forgetArea.
    mousePosition = e.getEventRelativeTo (this).getPosition();
    repaint();
}

void SessionStartBody::RecentRow::mouseExit (const juce::MouseEvent&)
{
    hovered = false;
    repaint();
}

void SessionStartBody::RecentRow::mouseMove (const juce::MouseEvent& e)
{
    mousePosition = e.getEventRelativeTo (this).getPosition();
    // Only the cross's colour depends on the pointer position, so the rest of the row need not be
    // redrawn.
    repaint (forgetArea);
}

void SessionStartBody::RecentRow::mouseDown (const juce::MouseEvent& e)
{
    // Acts on press, not release. Presses on the buttons arrive here too, but the buttons end 8 px
    // left of forgetArea.
    if (forgetArea.contains (e.getEventRelativeTo (this).getPosition()))
        widgets::invokeIfSet (onForget);
}

void SessionStartBody::RecentRow::resized()
{
    const int w = getWidth(), h = getHeight();
    // The cross keeps its space even when hidden, so the buttons do not shift on hover. In a row
    // 600 wide it sits at x 568; a 70 px resume button then starts at 568 - 70 - 8 = 490, and a
    // 120 px reference button at 364.
    forgetArea = { w - 32, (h - kCross) / 2, kCross, kCross };
    const int iw = resumeButton.getIdealWidth();
    resumeButton.setBounds (forgetArea.getX() - iw - 8, (h - 26) / 2, iw, 26);
    if (vm.canOpenAsReference)
    {
        const int iw2 = referenceButton.getIdealWidth();
        referenceButton.setBounds (resumeButton.getX() - iw2 - 6, (h - 26) / 2, iw2, 26);
    }
}

void SessionStartBody::RecentRow::paint (juce::Graphics& g)
{
    if (themeTokens == nullptr)
        return;
    const auto& t = *themeTokens;
    const int w = getWidth(), h = getHeight();
    g.fillAll (t.surface2);
    if (! isLast)
    {
        g.setColour (t.surface4);
        g.fillRect (0, h - 1, w, 1);
    }

    const int n = (int) vm.avatars.size();
    const int bx = buttonEdge();
    // Text stops 12 px before the first avatar: with bx 364 and three avatars, b is 364 - 64 = 300
    // and the first avatar starts at 312.
    const int b = n > 0 ? bx - (kAvatarStep * n + 28) : bx - 12;
    const int right = b > 13 ? juce::jmin (w, b) : kTextLeft;
    {
        // The clip must end with this block, since the avatars and the cross lie to the right of
        // it.
        juce::Graphics::ScopedSaveState clip (g);
        g.reduceClipRegion (kTextLeft, 0, juce::jmax (right - kTextLeft, 0), h);

        const auto titleFont = vm.hasLabel ? widgets::fontWithStyle ("Bold", 13.0f) : widgets::monoFont (kMono11);
        const auto title = vm.hasLabel ? vm.title : shownSessionId();
        g.setFont (titleFont);
        g.setColour (t.accent);
        g.drawText (title, kTextLeft, 9, juce::jmax (right - kTextLeft, 0), 16, juce::Justification::centredLeft, true);

        if (vm.showCloudChip)
        {
            const auto chipFont = widgets::fontWithStyle ("Bold", kSmallBold);
            const int cw = widgets::textWidthCeil (chipFont, kCloud) + 10;
            // Starts 8 px after the title, which begins at 14, or is held at the right limit: with
            // right 300 and a 50 px chip, a 100 px title gives 122 and a 400 px one gives 250.
            const int x = juce::jmin (widgets::textWidthCeil (titleFont, title) + 22, right - cw);
            if (x > 13)
            {
                g.setColour (t.warning.withAlpha (kCloudFillAlpha));
                g.fillRoundedRectangle ((float) x, 9.0f, (float) cw, 14.0f, 3.0f);
                g.setColour (t.warning);
                g.drawRoundedRectangle ((float) x + 0.5f, 9.5f, (float) juce::jmax (cw - 1, 0), 13.0f, 3.0f, 1.0f);
                g.setFont (chipFont);
                g.drawText (kCloud, x, 9, cw, 14, juce::Justification::centred, false);
            }
        }

        const auto status = vm.showCloudChip ? t.warning : t.textFaint;
        g.setColour (status);
        g.fillEllipse (14.0f, 31.0f, 7.0f, 7.0f);
        int pen = 26;
        const auto metaFont = widgets::regularFont13();
        g.setFont (metaFont);
        // The wording follows cloudState but the colour follows showCloudChip; a state other than
        // 1 or 2 reads as on this computer.
        drawMetaPiece (g,
                       vm.cloudState == 1   ? "In the cloud"
                       : vm.cloudState == 2 ? "Synced"
                                            : "On this computer",
                       status, pen, right);
        drawMetaPiece (g, rowUtf8 (kDot), t.textFaint, pen, right);
        if (vm.cloudState == 1)
            drawMetaPiece (g, kCloudWarning, t.warning, pen, right);
        else
        {
            if (vm.hasLabel && vm.sessionId.isNotEmpty())
            {
                g.setFont (widgets::monoFont (kMono11));
                drawMetaPiece (g, shownSessionId(), t.accent.withAlpha (kIdAlpha), pen, right);
                g.setFont (metaFont);
                drawMetaPiece (g, rowUtf8 (kDot), t.textFaint, pen, right);
            }
            drawMetaPiece (g, vm.timeText, t.textFaint, pen, right);
            if (vm.peersText.isNotEmpty())
                drawMetaPiece (g, rowUtf8 (kDot) + vm.peersText, t.textFaint, pen, right);
            if (vm.fromOtherProject)
                drawMetaPiece (g, rowUtf8 (kDot) + "another project", t.textFaint, pen, right);
            if (vm.cachedText.isNotEmpty())
            {
                drawMetaPiece (g, rowUtf8 (kDot), t.textFaint, pen, right);
                drawMetaPiece (g, vm.cachedText, t.success, pen, right);
            }
        }
    }

    int x = bx - kAvatarStep * n - 16;
    const int y = (h - kAvatar) / 2;
    g.setFont (widgets::fontWithStyle ("Bold", kSmallBold));
    for (const auto& avatar : vm.avatars)
    {
        const auto c = t.lane (juce::jlimit (0, 11, avatar.colourIndex));
        g.setColour (t.surface2);
        // Avatars are 18 px wide but step by 12, so neighbours overlap by 6. This larger disc in
        // the row colour leaves a 2 px ring that keeps them apart.
        g.fillEllipse ((float) x - 2.0f, (float) y - 2.0f, 22.0f, 22.0f);
        g.setColour (c.withAlpha (kAvatarAlpha));
        g.fillEllipse ((float) x, (float) y, (float) kAvatar, (float) kAvatar);
        g.setColour (c);
        g.drawText (avatar.initials, x, y, kAvatar, kAvatar, juce::Justification::centred, false);
        x += kAvatarStep;
    }

    if (! showsCross())
        return;
    const bool overCross = forgetArea.contains (mousePosition);
    g.setColour (overCross ? t.textStrong : t.textFaint);
    const auto fx = (float) forgetArea.getX() + 5.5f, fy = (float) forgetArea.getY() + 5.5f;
    // The 18 px area inset by 5.5 on each side leaves a cross 7 px wide.
    const auto side = (float) juce::jmax (forgetArea.getWidth() - 11, 0);
    g.drawLine (fx, fy, fx + side, fy + side, kCrossThickness);
    g.drawLine (fx + side, fy, fx, fy + side, kCrossThickness);
}

void SessionStartBody::RecentRow::applyTokens (const tokens::Tokens* newTokens)
{
    themeTokens = newTokens;
    for (auto* b : { &resumeButton, &referenceButton })
    {
        b->applyTokens (newTokens);
        b->refreshIcon();
        b->repaint();
    }
    repaint();
}
} // namespace kestrove::rewrite::shell
