/*
 * Draws a modal-like card about one take over a dimmed window and turns clicks on it into
 * callbacks. The inspected point and its labels are public fields, while the take's details arrive
 * as one view that the text methods, the buttons and paint() all read. cardBounds() derives the
 * card's place from the anchor and the component's size, and resized(), paint() and mouseDown()
 * each ask it afresh. After moving the anchor, resized() must therefore run, or the card is drawn
 * in its new place while the buttons stay in the old one. After setView(), refreshTakeButtons()
 * and a repaint bring the buttons and the card up to date.
 */
#include "shell/inspect/CellInspect.h"

#include "widgets/Typography.h"
#include "widgets/WidgetStyle.h"

#include <cmath>

namespace kestrove::rewrite::shell
{
namespace
{
constexpr int kHalfCard = 180;
constexpr int kEdge = 16;
// These three belong together with the card's height of 314: 52 + 314 = 366 is the distance from
// the anchor to the card's far edge, and 365 is the offset of its last pixel row. A change of
// height has to be carried into them.
constexpr int kBelowGap = 52;
constexpr int kFitsBelow = 365;
constexpr int kAboveGap = 366;
constexpr float kCorner = 12.0f;
constexpr int kButtonWidth = 160;
constexpr int kButtonHeight = 28;
constexpr int kRowStep = 18;
constexpr float kBytesPerKilobyte = 1024.0f;
// The preview box's midline, from its top, and how far a full-scale sample reaches from it.
constexpr int kPreviewMidline = 28;
constexpr int kWaveformHalfHeight = 24;
const juce::Colour kScrim { 0xff020008 };
const juce::String kArrow = juce::String::fromUTF8 (" \xe2\x86\x92 ");
const juce::String kDot = juce::String::fromUTF8 (" \xc2\xb7 ");

juce::Font sans (const char* style, float height)
{
    return widgets::fontWithStyle (style, height);
}
} // namespace

// Compares each field of the view, with the waveform last so that cheaper differences settle it
// first. A field added to the struct must be added here too, or two views that differ just in it
// count as equal. Beats are compared exactly, without a tolerance.
bool CellInspectView::operator== (const CellInspectView& o) const noexcept
{
    return stored == o.stored && formatText == o.formatText && encodedBytes == o.encodedBytes &&
           frameCount == o.frameCount && storedStartBeat == o.storedStartBeat && storedEndBeat == o.storedEndBeat &&
           cacheText == o.cacheText && takeCount == o.takeCount && pinned == o.pinned && canPlay == o.canPlay &&
           playing == o.playing && canReRequest == o.canReRequest && previewTitle == o.previewTitle &&
           previewHint == o.previewHint && unitWord == o.unitWord && waveform == o.waveform;
}

CellInspect::CellInspect()
{
    closeButton.setIcon (widgets::IconId::close);
    closeButton.onClick = [this] { widgets::invokeIfSet (onClose); };
    addAndMakeVisible (closeButton);

    const auto setUp = [this] (widgets::KSButton& button, widgets::KSButton::Variant variant, const char* text)
    {
        button.setVariant (variant);
        button.setSize (widgets::KSButton::Size::small);
        button.setText (text);
        addAndMakeVisible (button);
    };
    setUp (reRequestButton, widgets::KSButton::Variant::secondary, "Re-request");
    setUp (playButton, widgets::KSButton::Variant::primary, "Play");
    playButton.setIcon (widgets::IconId::play);
    setUp (restoreButton, widgets::KSButton::Variant::secondary, "Restore previous take");
    setUp (pinButton, widgets::KSButton::Variant::secondary, "Pin this take");

    reRequestButton.onClick = [this] { widgets::invokeIfSet (onReRequest); };
    // Passes the present state, so true means the take is playing and the click asks to stop. The
    // view is read at the time of the click, not when the handler is set up.
    playButton.onClick = [this] { widgets::invokeIfSet (onPlayToggle, view.playing); };
    restoreButton.onClick = [this] { widgets::invokeIfSet (onRestoreTake); };
    // Passes the wanted state instead, the opposite of the current one, so true means pin.
    pinButton.onClick = [this] { widgets::invokeIfSet (onSetPinned, ! view.pinned); };
}

CellInspect::~CellInspect() = default;

// Carries the view over to the buttons; setView() doesn't do this itself. Restoring needs an
// earlier take, hence more than one in the count.
void CellInspect::refreshTakeButtons()
{
    restoreButton.setEnabled (view.stored && view.takeCount > 1);
    pinButton.setEnabled (view.stored);
    pinButton.setText (view.pinned ? "Unpin" : "Pin this take");
    playButton.setText (view.playing ? "Stop" : "Play");
    // Stays enabled during playback even if the take can no longer be started, so that it can
    // still be stopped.
    playButton.setEnabled (view.canPlay || view.playing);
    reRequestButton.setEnabled (view.canReRequest);
    for (auto* b : { &restoreButton, &pinButton, &playButton, &reRequestButton })
        b->repaint();
}

// Centres the card on the anchor and keeps it 16 px from the sides. At a width of 1000, anchor 480
// gives x = 300, anchor 100 gives 16, and anchor 950 gives 624, where the card ends at 984. In a
// window too narrow for both margins the left one wins and the card runs past the right.
juce::Rectangle<int> CellInspect::cardBounds() const noexcept
{
    const int w = getWidth();
    const int h = getHeight();
    const int x =
        anchorX - kHalfCard <= kEdge - 1 ? kEdge : juce::jmin (anchorX - kHalfCard, juce::jmax (w - 376, kEdge));
    // Below the anchor is preferred. With a height of 800, anchor 408 gives 773 < 784, so the card
    // spans 460 to 774. Anchor 500 doesn't fit and puts it at 134 to 448, 52 px above the point.
    // When there is no room above either, it is held at 16 and may cover the anchor.
    const int y = anchorY + kFitsBelow < h - kEdge ? anchorY + kBelowGap : juce::jmax (anchorY - kAboveGap, kEdge);
    return { x, y, kCardWidth, kCardHeight };
}

// Half a second per beat, whatever the session's tempo. Beat 125.5 is 62.75 s, which gives one
// minute and 2.75 s; the added zero pads this to "1:02.75".
juce::String CellInspect::timeOfBeat (float beat)
{
    const double s = 0.5 * (double) beat;
    const int minutes = (int) (s / 60.0);
    const double seconds = s - 60.0 * minutes;
    return juce::String (minutes) + ":" + (seconds < 10.0 ? "0" : "") + juce::String (seconds, 2);
}

juce::String CellInspect::titleText() const
{
    return laneLabel + kDot + "chunk #" + juce::String (chunkNumber);
}

// Uses the span of the inspected hit, which is separate from the stored take's own span in
// spanText(). Beats 16 to 20 end with the time "0:08.00", that of the start.
juce::String CellInspect::subtitleText() const
{
    return "beats " + juce::String (spanStartBeat, 1) + kArrow + juce::String (spanEndBeat, 1) + kDot +
           timeOfBeat (spanStartBeat);
}

// The division is done in float to keep the fraction: 1536 bytes read as "1.5 KB".
juce::String CellInspect::encodedText() const
{
    if (! view.stored)
        return "-";
    return view.formatText + kDot + juce::String ((float) view.encodedBytes / kBytesPerKilobyte, 1) + " KB";
}

juce::String CellInspect::spanText() const
{
    if (! view.stored)
        return "-";
    return "beats " + juce::String (view.storedStartBeat, 2) + kArrow + juce::String (view.storedEndBeat, 2) + kDot +
           juce::String (view.frameCount) + " " + view.unitWord;
}

juce::String CellInspect::noteText() const
{
    return juce::String::fromUTF8 (view.pinned ? "Pinned \xc2\xb7 a peer re-take won't overwrite this take."
                                               : "Restore reverts the last re-take \xc2\xb7 pin freezes this take.");
}

// Presses on the buttons go to those child components; a press on the card's bare surface arrives
// here and is ignored.
void CellInspect::mouseDown (const juce::MouseEvent& e)
{
    // The card's right and bottom edges lie outside it.
    if (! cardBounds().contains (e.getPosition()))
        widgets::invokeIfSet (onClose);
}

// Claims each point, the scrim included, so a press beside the card reaches mouseDown() and not
// the components underneath.
bool CellInspect::hitTest (int, int)
{
    return true;
}

void CellInspect::resized()
{
    const auto card = cardBounds();
    const int x = card.getX();
    const int y = card.getY();
    // All offsets are from the card's corner and keep a 16 px margin: the close button ends at 344
    // of 360, the button columns cover 16 to 176 and 184 to 344, and the lower row ends at 298 of
    // 314.
    closeButton.setBounds (x + 322, y + 16, 22, 22);
    restoreButton.setBounds (x + 16, y + 234, kButtonWidth, kButtonHeight);
    pinButton.setBounds (x + 184, y + 234, kButtonWidth, kButtonHeight);
    reRequestButton.setBounds (x + 16, y + 270, kButtonWidth, kButtonHeight);
    playButton.setBounds (x + 184, y + 270, kButtonWidth, kButtonHeight);
}

void CellInspect::applyTokens (const tokens::Tokens* newTokens)
{
    themeTokens = newTokens;
    // Children that don't hold tokens fail the cast and are skipped.
    for (auto* child : getChildren())
        if (auto* holder = dynamic_cast<tokens::TokenHolder*> (child))
            holder->applyTokens (newTokens);
    propagateTokens (*this, newTokens);
    closeButton.refreshIcon();
    for (auto* b : { &reRequestButton, &playButton, &restoreButton, &pinButton })
    {
        // A button without an icon has none to recolour; here Play is the one that is given an
        // icon.
        if (b->hasIcon())
            b->refreshIcon();
        b->repaint();
    }
    repaint();
}

void CellInspect::paint (juce::Graphics& g)
{
    const auto* t = getTokens();
    if (t == nullptr)
        return;
    const auto card = cardBounds();
    const int x0 = card.getX() + 16;
    const int y0 = card.getY() + 16;

    g.fillAll (kScrim.withAlpha (0.45f));

    g.setColour (t->accent.withAlpha (0.4f));
    // The line joins the anchor to the card's top edge on either side. If the card lies above, the
    // line runs down behind it, and the card's fill, painted later, covers that stretch.
    const int top = juce::jmin (card.getY(), anchorY);
    g.fillRect (anchorX, top, 1, juce::jmax (card.getY(), anchorY) - top);

    juce::Path dot;
    dot.addEllipse ((float) anchorX - 3.5f, (float) anchorY - 3.5f, 7.0f, 7.0f);
    anchorGlow.draw (g, juce::DropShadow (t->accent.withAlpha (0.8f), 10, {}), dot);
    g.setColour (t->accent);
    g.fillPath (dot);

    juce::Path cardPath;
    cardPath.addRoundedRectangle (card.toFloat(), kCorner);
    // The shadow is drawn before the fill, which hides the part of it that lies under the card.
    cardShadow.draw (g, juce::DropShadow (juce::Colours::black.withAlpha (0.5f), 60, { 0, 20 }), cardPath);
    g.setColour (t->surface2);
    g.fillPath (cardPath);
    g.setColour (t->accent.withAlpha (0.3f));
    // A 1 px stroke is centred on its path, so the half-pixel shift and the size one less than the
    // card's place it on whole pixels inside the edge.
    g.drawRoundedRectangle (card.toFloat().translated (0.5f, 0.5f).withSize (359.0f, 313.0f), kCorner, 1.0f);

    // A negative index means no lane colour, and indices above 11 share the last one, so 15 is
    // drawn as 11.
    const auto laneColour = colourIndex < 0 ? t->textStrong : t->lane (juce::jmin (colourIndex, 11));
    g.setColour (laneColour);
    g.fillEllipse ((float) x0, (float) y0 + 1.0f, 10.0f, 10.0f);

    g.setColour (t->textStrong);
    g.setFont (sans ("Bold", 13.0f));
    g.drawText (titleText(), x0 + 18, y0 - 2, 304, 16, juce::Justification::topLeft, true);
    g.setColour (t->textMuted);
    g.setFont (widgets::monoFont (10.0f));
    g.drawText (subtitleText(), x0 + 18, y0 + 14, 304, 14, juce::Justification::topLeft, true);

    g.setColour (t->surface1);
    g.fillRoundedRectangle ((float) x0, (float) y0 + 36.0f, 328.0f, 56.0f, 6.0f);
    g.setColour (t->surface4.withAlpha (0.5f));
    g.fillRect (x0 + 10, y0 + 64, 308, 1);
    // A preview title takes precedence over the waveform, and the message comes last. Title and
    // hint sit above and below the midline drawn just before.
    if (view.previewTitle.isNotEmpty())
    {
        g.setColour (t->textStrong);
        g.setFont (sans ("Regular", 11.0f));
        g.drawText (view.previewTitle, x0 + 10, y0 + 36, 308, 28, juce::Justification::centredBottom, true);
        g.setColour (t->textMuted);
        g.setFont (sans ("Regular", 10.0f));
        g.drawText (view.previewHint, x0 + 10, y0 + 64, 308, 28, juce::Justification::centredTop, true);
    }
    else if (! view.waveform.empty())
    {
        paintWaveform (g, { x0 + 10, y0 + 36, 308, 56 }, laneColour);
    }
    else
    {
        g.setColour (t->textMuted);
        g.setFont (sans ("Regular", 11.0f));
        g.drawText (view.stored ? "Waveform preview unavailable" : "No audio stored yet", x0 + 10, y0 + 36, 308, 56,
                    juce::Justification::centred, true);
    }

    paintDetails (g, x0, y0);

    g.setColour (t->textMuted);
    g.setFont (sans ("Regular", 10.0f));
    g.drawText (noteText(), x0, card.getY() + 218, 328, 14, juce::Justification::centredLeft, true);
}

void CellInspect::paintWaveform (juce::Graphics& g, juce::Rectangle<int> area, juce::Colour colour) const
{
    // One bar per column around the box's midline, at least a pixel high so that silence still reads as a line.
    const int columns = (int) view.waveform.size() / 2;
    // Each column takes two values, so an empty or one-element vector ends here, before the
    // division by the column count. An odd last value is ignored.
    if (columns <= 0)
        return;
    const float mid = (float) area.getY() + (float) kPreviewMidline;
    const float halfHeight = (float) kWaveformHalfHeight;
    const float width = (float) area.getWidth() / (float) columns;
    g.setColour (colour.withAlpha (0.85f));
    for (int column = 0; column < columns; ++column)
    {
        const float low = juce::jlimit (-1.0f, 1.0f, view.waveform[(std::size_t) (2 * column)]);
        const float high = juce::jlimit (-1.0f, 1.0f, view.waveform[(std::size_t) (2 * column + 1)]);
        // Screen y grows downwards, so the high sample gives the top. With low -0.5 and high 0.25
        // the bar runs from 6 px above the midline to 12 px below. Samples are clamped, which
        // keeps bars 4 px clear of the box's edges.
        const float top = mid - high * halfHeight;
        const float bottom = juce::jmax (mid - low * halfHeight, top + 1.0f);
        // With 154 columns in 308 px each is 2 px wide and drawn as 1.5, leaving a thin gap.
        // Columns narrower than a pixel are still drawn 1 px wide and overlap.
        g.fillRect ((float) area.getX() + (float) column * width, top, juce::jmax (1.0f, width - 0.5f), bottom - top);
    }
}

void CellInspect::paintDetails (juce::Graphics& g, int x0, int y0) const
{
    const auto* t = getTokens();
    int y = y0 + 104;
    // Each call draws one row and moves the shared y down by 18, so the order of the calls is the
    // order on the card. Four rows end 190 px below the card's top; the note starts at 218, which
    // leaves room for one more row but not two.
    const auto row =
        [&] (const char* label, const juce::String& value, juce::Colour colour, const juce::Font& face, bool check)
    {
        g.setColour (t->textMuted);
        g.setFont (sans ("Regular", 11.0f));
        g.drawText (label, x0, y, 70, 16, juce::Justification::centredLeft, true);
        int vx = x0 + 84;
        int vw = 244;
        if (check)
        {
            if (auto icon = widgets::makeIconDrawable (widgets::IconId::check, t->success))
                icon->drawWithin (g, { (float) vx, (float) y + 2.0f, 11.0f, 11.0f }, juce::RectanglePlacement::centred,
                                  1.0f);
            // Makes room for the check mark by shifting the value 16 px and narrowing it by as
            // much, so both kinds of row end at the same right edge, 328 px from x0.
            vx = x0 + 100;
            vw = 228;
        }
        g.setColour (colour);
        g.setFont (face);
        g.drawText (value, vx, y, vw, 16, juce::Justification::centredLeft, true);
        y += kRowStep;
    };
    const auto mono = widgets::monoFont (11.0f);
    row ("Source", laneLabel, t->textStrong, mono, false);
    row ("Encoded", encodedText(), t->textStrong, mono, false);
    row ("Span", spanText(), t->textStrong, mono, false);
    if (view.stored)
        row ("Cache", "stored" + kDot + view.cacheText, t->success, mono, true);
    else
        row ("Cache", "not stored yet", t->textMuted, sans ("Regular", 11.0f), false);
}
} // namespace kestrove::rewrite::shell
