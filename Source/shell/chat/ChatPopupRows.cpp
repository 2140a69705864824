// The chat panel's log: bubble measuring, the bottom-anchored row layout, scrolling and the painting of the
// panel. Nothing is cached between paints: the layout is rebuilt for every paint, press and move over the log.

#include "shell/chat/ChatPopup.h"

#include "widgets/Typography.h"
#include "widgets/WidgetStyle.h"

#include <cmath>

namespace kestrove::rewrite::shell
{
namespace
{
// The narrowest limit at which message text wraps. A message that was not sent wraps at its status
// text's width when that is larger, so kStatusMaxWidth is the upper limit. Both exclude the
// bubble's 20 px of side padding.
constexpr int kWrapWidth = 195;
constexpr int kStatusMaxWidth = 256;
constexpr int kLineHeight = 17;
// Distance from a row's top to its bubble when a bar pill sits in between: the pill starts at 14
// and is 18 high, which leaves 3 px before 35. rowHeight() has both offsets built into its 45 and
// 24, so they have to change together.
constexpr int kPinnedBubbleOffset = 35;
constexpr int kBubbleOffset = 14;
constexpr float kRowCorner = 5.0f;

// Code 0 and unknown codes give an empty string. The layout and the painting test the code itself
// against 0, not this text.
juce::String sendStatusText (int sendStatus)
{
    if (sendStatus == 1)
        return "Not sent - no hub is reachable";
    if (sendStatus == 2)
        return "Not sent - too many messages at once";
    return {};
}

juce::String barLabel (int bar)
{
    // Bars are stored from zero and shown from one: bar 0 reads "bar 1". Negative values mean no
    // bar, and callers filter them out first.
    return "bar " + juce::String (bar + 1);
}

// The layout breaks lines only between words, so a word wider than the bubble would run out of it: such a word
// is cut into pieces that fit, the same way for measuring and for drawing. Words too short to reach the width
// (no glyph is wider than 1.5 times the font's height) are not measured.
juce::String breakLongWords (const juce::String& text, const juce::Font& font, float maxWidth)
{
    // With a font height of 13 and a width of 195, each character is allowed 19.5 px, so texts of
    // up to 10 characters skip the glyph measuring.
    const auto cannotReach = [&] (int chars) { return (float) chars * font.getHeight() * 1.5f <= maxWidth; };
    if (cannotReach (text.length()))
        return text;
    juce::String out;
    const auto addWord = [&] (const juce::String& word)
    {
        if (cannotReach (word.length()))
        {
            out << word;
            return;
        }
        juce::Array<int> glyphs;
        juce::Array<float> offsets;
        font.getGlyphPositions (word, glyphs, offsets);
        float lineStart = 0.0f;
        auto p = word.getCharPointer();
        for (int i = 0; ! p.isEmpty(); ++i)
        {
            const auto c = p.getAndAdvance();
            // Entry i is a glyph's left edge and entry i + 1 its right edge. The array can be
            // shorter than the character count when characters share a glyph, so the last offset
            // stands in for missing ones.
            const auto right = i + 1 < offsets.size() ? offsets[i + 1] : offsets.getLast();
            const auto left = i < offsets.size() ? offsets[i] : right;
            // The second condition keeps at least one glyph on each piece, or a glyph wider than
            // the limit would start with an empty line. With glyphs 20 px wide and a limit of 195,
            // the tenth ends at 200, so the break goes before it and the next piece is measured
            // from 180.
            if (right - lineStart > maxWidth && left > lineStart)
            {
                out << '\n';
                lineStart = left;
            }
            out << juce::String::charToString (c);
        }
    };
    juce::String word;
    for (auto p = text.getCharPointer(); ! p.isEmpty();)
    {
        const auto c = p.getAndAdvance();
        // Whitespace is copied through unchanged, so the sender's own line breaks and runs of
        // spaces survive. Only the words between them are cut.
        if (juce::CharacterFunctions::isWhitespace (c))
        {
            addWord (word);
            word.clear();
            out << juce::String::charToString (c);
        }
        else
        {
            word << juce::String::charToString (c);
        }
    }
    // The last word has no whitespace after it to flush it from the loop.
    addWord (word);
    return out;
}

// The message laid out within `width`, its long words cut at `wrap` (the measuring width), so that the bubble
// drawn at its measured width shows the lines it was measured with.
juce::TextLayout layoutText (const juce::String& text, float wrap, float width,
                             juce::Colour colour = juce::Colours::black)
{
    const auto font = widgets::regularFont13();
    juce::AttributedString s;
    s.setJustification (juce::Justification::topLeft);
    s.setWordWrap (juce::AttributedString::byWord);
    s.append (breakLongWords (text, font, wrap), font, colour);
    juce::TextLayout layout;
    layout.createLayout (s, width);
    return layout;
}

struct Wrap
{
    // The defaults describe a message without a send error: no status width, the normal wrap and
    // no extra height.
    int statusWidth = 0, wrap = kWrapWidth, extra = 0;
};

Wrap wrapOf (int sendStatus)
{
    if (sendStatus == 0)
        return {};
    // The bubble has to be wide enough for its status line, so a status 230 px wide also raises
    // the text's wrap from 195 to 230. The final 17 reserves one more line of height for it.
    const int sw =
        std::min (kStatusMaxWidth, widgets::textWidthCeil (widgets::regularFont12(), sendStatusText (sendStatus)));
    return { sw, std::max (kWrapWidth, sw), 17 };
}

// The two icons are parsed once and kept for the life of the program.
const juce::Path& pinIcon()
{
    static const juce::Path path = []
    {
        auto p =
            juce::Drawable::parseSVGPath ("M12 21 C9.2 18.2 6 14.4 6 11 a6 6 0 0 1 12 0 C18 14.4 14.8 18.2 12 21 Z");
        p.addEllipse (10.0f, 9.0f, 4.0f, 4.0f);
        return p;
    }();
    return path;
}

const juce::Path& clipIcon()
{
    static const juce::Path path =
        juce::Drawable::parseSVGPath ("M7 6 V15 a5 5 0 0 0 10 0 V6 a3 3 0 0 0 -6 0 V15 a1.5 1.5 0 0 0 3 0 V8");
    return path;
}

void strokeIcon (juce::Graphics& g, const juce::Path& icon, juce::Rectangle<float> box, juce::Colour colour)
{
    auto p = icon;
    p.applyTransform (p.getTransformToScaleToFit (box, true));
    g.setColour (colour);
    g.strokePath (p, juce::PathStrokeType (1.7f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
}
} // namespace

juce::Point<int> ChatPopup::measureMessage (const ChatLogEntry& entry) const
{
    const auto [sw, wrap, extra] = wrapOf (entry.sendStatus);
    const auto layout = layoutText (entry.text, (float) wrap, (float) wrap);
    const int tw = (int) std::ceil (layout.getWidth());
    const float th = layout.getHeight();
    const int lines = std::max (1, juce::roundToInt (th / (float) kLineHeight));
    return { std::max (std::min (tw, wrap), sw) + 20, extra + lines * kLineHeight + 12 };
}

// Has to match the positions set in layoutRows(): 24 is the bubble's offset of 14 plus a gap of 10
// below it, and 45 is 35 plus the same gap. A one-line message takes 53 px, or 74 with a bar pill.
int ChatPopup::rowHeight (const ChatLogEntry& entry) const
{
    if (entry.isAttachment)
        return attachmentRowHeight;
    return measureMessage (entry).y + (entry.bar < 0 ? 24 : 45);
}

// Walks from the newest entry upwards, with `cursor` as the bottom edge of the next row, and
// returns the visible rows newest first. At scroll 0 the newest row ends at h - 142, so one 53 px
// high starts at h - 195. The rows point into `entries` and must not be kept once that container
// changes.
std::vector<ChatRowLayout> ChatPopup::layoutRows() const
{
    const int w = getWidth(), h = getHeight();
    std::vector<ChatRowLayout> rows;
    int cursor = h + scrollOffset - 142;
    for (auto it = entries.rbegin(); it != entries.rend(); ++it)
    {
        const auto& entry = *it;
        // From here on every older row would end above the log's visible area.
        if (cursor <= h - 448)
            break;
        const bool mine = ! entry.isNotice && entry.colourIndex < 0;
        const int top = cursor - rowHeight (entry);
        // The row lies wholly below the log because of scrolling. It gets no layout, but its
        // height must still move the cursor or the older rows would slide down.
        if (top >= h - 134)
        {
            cursor = top;
            continue;
        }
        ChatRowLayout row;
        row.entry = &entry;
        row.authorArea = { w - 304, top, 276, 12 };
        if (! entry.isAttachment)
        {
            int bubbleTop = top + kBubbleOffset;
            if (entry.bar >= 0)
            {
                const int lw = widgets::textWidthCeil (widgets::regularFont12(), barLabel (entry.bar));
                // Own messages are aligned to the right margin at w - 28, all others to the left
                // one at w - 304. The 28 px added to the label hold the 17 px that paintRow()
                // leaves for the marker, plus 11 px after the text.
                row.barPill = { mine ? w - 28 - (lw + 28) : w - 304, top + 14, lw + 28, 18 };
                bubbleTop = top + kPinnedBubbleOffset;
            }
            const auto size = measureMessage (entry);
            row.body = { mine ? w - 28 - size.x : w - 304, bubbleTop, size.x, size.y };
            // Fills the extra line that measureMessage() added, ending 6 px above the bubble's
            // bottom edge.
            if (entry.sendStatus != 0)
                row.statusLine = { row.body.getX() + 10, bubbleTop + size.y - 23, std::max (0, size.x - 20), 17 };
        }
        else
        {
            // The card has a fixed width of 237, so w - 265 puts its right edge on the same w - 28
            // margin as the message bubbles.
            row.body = { mine ? w - 265 : w - 304, top + 14, 237, 46 };
            const auto acts = attachmentActions (entry.attachmentId);
            const int by = row.body.getY() + 13, right = row.body.getX() + 229;
            if (acts.actionable)
            {
                // Both buttons are placed from an edge 8 px inside the card. After a failure the
                // discard button is 58 wide and the retry button spans right - 105 to right - 63,
                // which leaves 5 px between them.
                const int d = acts.failed ? 58 : 22;
                row.discardButton = { right - d, by, d, 20 };
            }
            if (acts.failed)
                row.retryButton = { right - 105, by, 42, 20 };
        }
        rows.push_back (row);
        cursor = top;
    }
    return rows;
}

// Measures every entry, so the cost grows with the log. Content shorter than 298 px forces the
// offset to 0. With 500 px of rows the limit is 202, which brings the oldest row's top to h - 440,
// just inside the clip.
void ChatPopup::clampScroll()
{
    int total = 0;
    for (const auto& entry : entries)
        total += rowHeight (entry);
    scrollOffset = std::max (0, std::min (scrollOffset, std::max (0, total - 298)));
}

// Needs tokens to be set, since the pointer is dereferenced unchecked. Notices are tested first,
// so their colour index has no effect, and indexes above 11 share the last lane colour.
juce::Colour ChatPopup::rowColour (const ChatLogEntry& entry) const
{
    const auto& t = *getTokens();
    if (entry.isNotice)
        return t.textFaint;
    if (entry.colourIndex < 0)
        return t.accent;
    return t.lane (std::min (entry.colourIndex, 11));
}

void ChatPopup::paint (juce::Graphics& g)
{
    // The row, footer, banner and overlay painters dereference the tokens without a check and rely
    // on this return.
    if (getTokens() == nullptr || ! open)
        return;
    const auto& t = *getTokens();
    const int w = getWidth(), h = getHeight();
    const auto card = cardBounds().toFloat();

    juce::Path cardPath;
    cardPath.addRoundedRectangle (card, kRowCorner);
    cardShadow.draw (g, juce::DropShadow (juce::Colours::black.withAlpha (0.45f), shadowRadius, { 0, shadowOffsetY }),
                     cardPath);
    widgets::fillRounded (g, card, kRowCorner, t.surface2);
    widgets::outlineRounded (g, card, kRowCorner, t.surface5);

    g.setFont (widgets::boldFont13());
    g.setColour (t.textStrong);
    g.drawText ("Session chat", w - 304, h - 484, 200, 36, juce::Justification::centredLeft, true);
    g.setFont (widgets::regularFont13());
    g.setColour (closeHover ? t.textStrong : t.textFaint);
    g.drawText ("-", minimiseButton(), juce::Justification::centred, false);

    if (restoreCount > 0)
    {
        const auto r = restoreButton().toFloat();
        widgets::fillRounded (g, r, kRowCorner, restoreHover ? t.surface3 : t.surface2);
        widgets::outlineRounded (g, r, kRowCorner, t.surface4);
        g.setFont (widgets::regularFont12());
        g.setColour (restoreHover ? t.textStrong : t.textFaint);
        g.drawText ("Restore " + juce::String (restoreCount), restoreButton(), juce::Justification::centred, false);
    }
    g.setColour (t.surface4);
    g.fillRect (w - 316, h - 449, 300, 1);

    if (entries.empty())
    {
        g.setFont (widgets::regularFont12());
        g.setColour (t.textFaint);
        g.drawText ("No messages yet. Say hi.", logArea(), juce::Justification::centred, false);
    }
    else
    {
        // Rows at either end may be only partly scrolled into view, and the clip keeps them off
        // the header and footer. The saved state ends with this block, so what is painted
        // afterwards is not clipped.
        juce::Graphics::ScopedSaveState state (g);
        g.reduceClipRegion (w - 315, h - 447, 298, 312);
        for (const auto& row : layoutRows())
            paintRow (g, row);
    }
    g.setColour (t.surface4);
    g.fillRect (w - 316, h - 134, 300, 1);

    paintFooterButtons (g);
    // The banner covers the lowest part of the log, so it must come after the rows. The drop
    // overlay comes last because it tints the whole card.
    if (pinNextToBar)
        paintPinBanner (g);
    if (dropHover)
        paintDropOverlay (g);
}

void ChatPopup::paintFooterButtons (juce::Graphics& g) const
{
    const auto& t = *getTokens();
    const auto pin = pinToggle().toFloat();
    juce::Colour pinColour;
    if (! pinNextToBar)
    {
        widgets::fillRounded (g, pin, kRowCorner, pinHover ? t.surface3 : t.surface2);
        widgets::outlineRounded (g, pin, kRowCorner, t.surface4);
        pinColour = pinHover ? t.textMuted : t.textFaint;
    }
    else
    {
        widgets::fillRounded (g, pin, kRowCorner, t.accent.withAlpha (0.14f));
        widgets::outlineRounded (g, pin, kRowCorner, t.accent);
        pinColour = t.accent;
    }
    // The insets centre the icon in a 30 px square: 7.2 + 15.6 + 7.2. The clip icon below does the
    // same with 7.8 and 14.4.
    strokeIcon (g, pinIcon(), { pin.getX() + 7.2f, pin.getY() + 7.2f, 15.6f, 15.6f }, pinColour);

    const auto attach = attachButton().toFloat();
    widgets::fillRounded (g, attach, kRowCorner, attachEnabled && attachHover ? t.surface3 : t.surface2);
    widgets::outlineRounded (g, attach, kRowCorner, t.surface4);
    const auto clipColour = ! attachEnabled ? t.textFaint.withMultipliedAlpha (0.4f)
                            : attachHover   ? t.textMuted
                                            : t.textFaint;
    strokeIcon (g, clipIcon(), { attach.getX() + 7.8f, attach.getY() + 7.8f, 14.4f, 14.4f }, clipColour);
}

void ChatPopup::paintPinBanner (juce::Graphics& g) const
{
    const auto& t = *getTokens();
    const juce::Rectangle<int> b { getWidth() - 308, getHeight() - 158, 284, 20 };
    // The surface colour goes down first because the 12% tint alone would leave the messages
    // readable behind the banner's text.
    widgets::fillRounded (g, b.toFloat(), kRowCorner, t.surface2);
    widgets::fillRounded (g, b.toFloat(), kRowCorner, t.accent.withAlpha (0.12f));
    widgets::outlineRounded (g, b.toFloat(), kRowCorner, t.accent.withAlpha (0.5f));
    // The current bar counts from zero. Without a callback the banner names bar 1.
    const int n = (getCurrentBar ? getCurrentBar() : 0) + 1;
    g.setFont (widgets::regularFont13());
    g.setColour (t.accent);
    g.drawText ("Pinning next message to bar " + juce::String (n) +
                    juce::String::fromUTF8 (" \xc2\xb7 pin again cancels"),
                b, juce::Justification::centred, true);
}

void ChatPopup::paintDropOverlay (juce::Graphics& g) const
{
    const auto& t = *getTokens();
    const auto p = cardBounds().toFloat();
    widgets::fillRounded (g, p, kRowCorner, t.accent.withAlpha (0.1f));
    g.setColour (t.accent);
    // The inset of 1.5 px on each side of a 300 by 400 card keeps the whole 2 px stroke inside the
    // card's edge.
    g.drawRoundedRectangle (p.getX() + 1.5f, p.getY() + 1.5f, 297.0f, 397.0f, kRowCorner, 2.0f);
    g.setFont (widgets::boldFont13());
    g.drawText ("Drop to share", cardBounds(), juce::Justification::centred, false);
}

void ChatPopup::paintRow (juce::Graphics& g, const ChatRowLayout& row) const
{
    const auto& t = *getTokens();
    const auto& entry = *row.entry;
    const auto c = rowColour (entry);
    const bool mine = ! entry.isNotice && entry.colourIndex < 0;

    if (entry.id == highlightedEntryId)
    {
        // Runs from 3 px above the author line to 3 px below the body, and 8 px past the row
        // margins on both sides. It is painted first so that the row's content stays on top.
        const juce::Rectangle<int> flash { getWidth() - 312, row.authorArea.getY() - 3, 292,
                                           row.body.getBottom() - row.authorArea.getY() + 6 };
        widgets::fillRounded (g, flash.toFloat(), kRowCorner, c.withAlpha (0.14f));
        widgets::outlineRounded (g, flash.toFloat(), kRowCorner, c.withAlpha (0.55f));
    }
    g.setFont (widgets::boldFont12());
    g.setColour (c);
    g.drawText (entry.author, row.authorArea,
                mine ? juce::Justification::centredRight : juce::Justification::centredLeft, true);

    if (entry.isAttachment)
    {
        paintAttachmentCard (g, row, c);
        return;
    }
    if (! row.barPill.isEmpty())
    {
        const auto pill = row.barPill.toFloat();
        widgets::fillRounded (g, pill, 4.0f, c.withAlpha (0.12f));
        widgets::outlineRounded (g, pill, 4.0f, c.withAlpha (0.45f));
        juce::Path marker;
        marker.addRoundedRectangle (-3.0f, -3.0f, 6.0f, 6.0f, 1.05f);
        // The square is built around the origin so that the rotation turns it into a diamond in
        // place; translating first would swing it away from the pill.
        marker.applyTransform (juce::AffineTransform::rotation (juce::MathConstants<float>::pi / 4.0f)
                                   .translated (pill.getX() + 10.0f, pill.getCentreY()));
        g.setColour (c);
        g.fillPath (marker);
        g.setFont (widgets::regularFont12());
        g.drawText (barLabel (entry.bar), row.barPill.getX() + 17, row.barPill.getY(),
                    std::max (0, row.barPill.getWidth() - 17), row.barPill.getHeight(),
                    juce::Justification::centredLeft, false);
    }
    const auto body = row.body.toFloat();
    widgets::fillRounded (g, body, kRowCorner, t.surface1);
    widgets::outlineRounded (g, body, kRowCorner, entry.sendStatus != 0 ? t.danger.withAlpha (0.7f) : t.surface4);

    // Long words are cut at the measuring wrap, not at the bubble's inner width, which is smaller
    // for short text. Cutting at that width could add breaks that the bubble's height does not
    // allow for.
    const auto layout = layoutText (entry.text, (float) wrapOf (entry.sendStatus).wrap, body.getWidth() - 20.0f,
                                    entry.sendStatus != 0 ? t.textMuted : t.textStrong);
    // The first baseline sits 18 px below the bubble's top.
    const float ascent = layout.getNumLines() > 0 ? layout.getLine (0).ascent : 0.0f;
    layout.draw (g, { body.getX() + 10.0f, body.getY() + 18.0f - ascent, body.getWidth() - 20.0f, body.getHeight() });

    if (entry.sendStatus != 0 && ! row.statusLine.isEmpty())
    {
        g.setFont (widgets::regularFont12());
        g.setColour (t.danger);
        g.drawText (sendStatusText (entry.sendStatus), row.statusLine, juce::Justification::centredLeft, false);
    }
}
} // namespace kestrove::rewrite::shell
