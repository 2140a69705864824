// The friends panel's painting and the avatars drawn from a seed.

#include "shell/friends/FriendsPanel.h"

#include "widgets/Typography.h"

#include <cmath>

namespace kestrove::rewrite::shell
{

namespace
{
/** Body text: between the strong and the muted text of the theme. */
juce::Colour textBody (const tokens::Tokens& t)
{
    // 0.35 stays nearer the strong colour: for opaque colours, a channel of 200 in strong and 100
    // in muted becomes about 165.
    return t.textStrong.interpolatedWith (t.textMuted, 0.35f);
}

// Turns a fraction into a colour byte, clamping outside 0 to 1 so the cast can't overflow. It
// rounds to nearest instead of truncating: 0.21 * 255 = 53.55 gives 54.
juce::uint8 channel (double x)
{
    if (x <= 0.0)
        return 0;
    if (x >= 1.0)
        return 255;
    return (juce::uint8) std::nearbyint (x * 255.0);
}

// Places the four levels for one 60 degree step of the colour wheel: v is the highest, p the
// lowest, q falls and t rises through the sector. Sector 5 takes the default branch.
juce::Colour hsvSector (int sector, juce::uint8 v, juce::uint8 p, juce::uint8 q, juce::uint8 t)
{
    switch (sector)
    {
        case 0:
            return juce::Colour (v, t, p);
        case 1:
            return juce::Colour (q, v, p);
        case 2:
            return juce::Colour (p, v, t);
        case 3:
            return juce::Colour (p, q, v);
        case 4:
            return juce::Colour (t, p, v);
        default:
            return juce::Colour (v, p, q);
    }
}

// Skips areas with no width or height, which narrow cards produce once the paddings are
// subtracted. Callers can therefore pass clamped sizes without checking them.
void drawFitted (juce::Graphics& g, const juce::String& text, juce::Rectangle<int> area, juce::Justification j,
                 int lines)
{
    if (area.getWidth() > 0 && area.getHeight() > 0)
        g.drawFittedText (text, area, j, lines);
}
} // namespace

// Derives a picture from the seed alone, with no stored state, so the same seed gives the same
// avatar on every repaint. The hash sets the hue and also starts the number sequence that fills
// the cells. Changing a constant or the order of steps changes existing avatars.
FriendsPanel::Avatar FriendsPanel::makeAvatar (const juce::String& seed)
{
    // An empty seed gets a fixed word, so everyone without a seed shares one avatar.
    const auto s = seed.isNotEmpty() ? seed : juce::String ("seedless");
    std::uint32_t h = 0x811C9DC5u;
    for (auto p = s.toUTF16(); *p != 0; ++p)
    {
        // FNV-1a step: xor first, then multiply, wrapping at 32 bits. Only the low byte of each
        // UTF-16 unit counts, so U+0141 and "A" (0x41) contribute the same.
        h ^= (std::uint32_t) (*p & 0xFF);
        h *= 16777619u;
    }

    // Reduces the hash to a whole hue of 0 to 359 degrees, then splits it into a sector and the
    // fraction f within it. Hue 90 gives pos 1.5, sector 1, f 0.5. The min keeps the sector at 5
    // or less whatever float rounding does.
    const float b = (float) (h % 360u) / 360.0f;
    const float pos = b * 360.0f / 60.0f;
    const int sector = std::min (5, (int) std::floor (pos));
    const double f = (double) (pos - (float) sector);

    Avatar avatar;
    // The fixed 201 and 54 are the rounded ends of the two ramps, 0.79 and 0.21, so neighbouring
    // sectors join without a jump. Hue 0 gives f = 0 and the colour (201, 54, 54).
    avatar.cellColour = hsvSector (sector, 201, 54, channel (0.79 - 0.58 * f), channel (0.21 + 0.58 * f));
    // Same hue with a much narrower range, 235 to 244, which makes a pale tile behind the stronger
    // cells.
    avatar.tileColour = hsvSector (sector, 244, 235, channel (0.958 - 0.036 * f), channel (0.922 + 0.036 * f));

    std::array<std::uint32_t, 16> x {};
    x[0] = h;
    // Xorshift sequence in which each value comes from the one before. Zero maps to zero, so a
    // hash of 0 would leave all cells unset.
    for (size_t n = 1; n < x.size(); ++n)
    {
        auto v = x[n - 1];
        v ^= v << 13;
        v ^= v >> 17;
        v ^= v << 5;
        x[n] = v;
    }
    // Fills the left three columns, column by column, from x[1] to x[15]; x[0] is the hash itself
    // and is not used here. Each bit is also written to the mirrored column, so 0 pairs with 4 and
    // 1 with 3, while column 2 writes the same cell twice.
    for (int r = 0; r < 5; ++r)
        for (int c = 0; c < 3; ++c)
        {
            const bool set = (x[(size_t) (1 + 5 * c + r)] & 1u) != 0;
            avatar.cells[(size_t) (5 * r + c)] = set;
            avatar.cells[(size_t) (5 * r + (4 - c))] = set;
        }
    return avatar;
}

void FriendsPanel::paintAvatar (juce::Graphics& g, const Avatar& avatar, float x, float y, float size)
{
    g.setColour (avatar.tileColour);
    g.fillRoundedRectangle (x, y, size, size, 0.12f * size);
    g.setColour (avatar.cellColour);
    // Cells are drawn half a pixel larger than their pitch so that fractional edges leave no
    // seams. At size 28 the pitch is 5.6, and cell 7 is drawn at (11.2, 5.6) with side 6.1.
    const float c = size / 5.0f;
    for (int j = 0; j < 25; ++j)
        if (avatar.cells[(size_t) j])
            g.fillRect (x + (float) (j % 5) * c, y + (float) (j / 5) * c, c + 0.5f, c + 0.5f);
}

void FriendsPanel::paintButton (juce::Graphics& g, juce::Rectangle<int> rect, const juce::String& label,
                                juce::Colour colour, const juce::Font& font) const
{
    // Dereferences the tokens unchecked; this relies on paint() returning early when they are
    // null.
    const auto& t = *getTokens();
    g.setColour (t.surface3);
    g.fillRoundedRectangle (rect.toFloat(), 5.0f);
    g.setColour (t.surface4);
    // The half pixel inset and the size reduced by one put the 1 pixel stroke on pixel centres,
    // inside the filled shape. The max stops an empty rectangle from giving a negative size.
    g.drawRoundedRectangle ((float) rect.getX() + 0.5f, (float) rect.getY() + 0.5f,
                            (float) std::max (rect.getWidth() - 1, 0), (float) std::max (rect.getHeight() - 1, 0), 5.0f,
                            1.0f);
    g.setColour (colour);
    g.setFont (font);
    g.drawText (label, rect, juce::Justification::centred, true);
}

// Draws back to front: card, title strip, own-name block, rows, then the scroll thumb. The null
// check here also covers paintRow(), paintPersonRow() and paintButton().
void FriendsPanel::paint (juce::Graphics& g)
{
    const auto* tokensNow = getTokens();
    if (! open || tokensNow == nullptr)
        return;
    const auto& t = *tokensNow;
    const auto card = cardBounds;

    g.setColour (t.surface0);
    g.fillRoundedRectangle (card.toFloat(), 8.0f);
    g.setColour (t.surface4);
    g.drawRoundedRectangle ((float) card.getX() + 0.5f, (float) card.getY() + 0.5f,
                            (float) std::max (card.getWidth() - 1, 0), (float) std::max (card.getHeight() - 1, 0), 8.0f,
                            1.0f);

    g.setColour (t.textStrong);
    g.setFont (widgets::boldFont13());
    g.drawText ("Friends", card.getX() + 12, card.getY(), std::max (card.getWidth() - 24, 0), 36,
                juce::Justification::centredLeft, true);
    g.setColour (t.textMuted);
    g.setFont (widgets::regularFont13());
    g.drawText (juce::String::fromUTF8 ("\xe2\x80\x94"), card.getRight() - 32, card.getY() + 7, 24, 22,
                juce::Justification::centred, false);
    g.setColour (t.surface4);
    g.fillRect (card.getX(), card.getY() + 35, card.getWidth(), 1);

    if (model.signedIn && model.selfName.isNotEmpty() && card.getWidth() > 0)
    {
        const int cw = std::max (card.getWidth() - 24, 0);
        // The avatar column is 38 wide, 28 for the picture and 10 for the gap, and shrinks with
        // the card. A 400 wide card gives cw 376, box 38 and 338 for the text.
        const int box = std::min (cw, 38);
        const int tx = card.getX() + 12 + box;
        const int tw = cw - box;
        paintAvatar (g, makeAvatar (model.selfAvatarSeed.isNotEmpty() ? model.selfAvatarSeed : model.selfName),
                     (float) (card.getX() + 12 + (std::min (cw, 28) - 28) / 2), (float) (card.getY() + 45), 28.0f);
        g.setColour (t.textStrong);
        g.setFont (widgets::boldFont13());
        drawFitted (g, model.selfName, { tx, card.getY() + 40, tw, 19 }, juce::Justification::bottomLeft, 1);
        g.setColour (t.textMuted);
        g.setFont (widgets::regularFont12());
        drawFitted (g, "This is the name collaborators see", { tx, card.getY() + 59, tw, 19 },
                    juce::Justification::topLeft, 1);
        g.setColour (t.surface4);
        g.fillRect (card.getX(), card.getY() + 81, card.getWidth(), 1);
    }

    {
        // Limits rows to the list so that half-scrolled ones don't cover the header. The block's
        // end restores the clip before the thumb is drawn.
        const juce::Graphics::ScopedSaveState clip (g);
        g.reduceClipRegion (listBounds);
        for (int i = 0; i < (int) rows.size(); ++i)
            paintRow (g, i);
    }

    const int c = contentHeight();
    const int l = listBounds.getHeight();
    // The thumb appears only when the content is taller than the list, which also keeps c - l
    // above zero for the division below.
    if (l > 0 && l < c)
    {
        // The thumb takes the visible share of the list, but at least 18 pixels. With l 400 and c
        // 800 it is 200 high, and at the largest offset, 400, its top sits 200 down, so it ends at
        // the list's bottom.
        const float thumb = std::max ((float) l * (float) l / (float) c, 18.0f);
        const float top = (float) listBounds.getY() + (float) scrollOffset * ((float) l - thumb) / (float) (c - l);
        g.setColour (t.textFaint);
        g.fillRoundedRectangle ((float) (listBounds.getRight() - 5), top, 3.0f, thumb, 1.5f);
    }
}

void FriendsPanel::paintRow (juce::Graphics& g, int index) const
{
    const auto& t = *getTokens();
    const auto& row = rows[(size_t) index];
    const auto l = scrolledLayout (index);
    const auto r = l.row;
    // Skips rows wholly outside the list before any text is measured. Rows that only touch an edge
    // pass, and the clip hides them.
    if (r.getBottom() < listBounds.getY() || r.getY() > listBounds.getBottom())
        return;
    const juce::Rectangle<int> text (r.getX() + 12, r.getY(), std::max (r.getWidth() - 24, 0),
                                     std::max (r.getHeight(), 0));
    const bool hovered = hoveredRow == index;

    switch (row.kind)
    {
        case headerRow:
            g.setColour (t.textMuted);
            g.setFont (widgets::boldFont12());
            // Upper case is applied only while drawing; the row keeps its title as given.
            g.drawText (row.title.toUpperCase(), text, juce::Justification::bottomLeft, true);
            return;
        case inviteRow:
            g.setColour (t.textStrong);
            g.setFont (widgets::regularFont13());
            // The title is centred in the height above the bottom 28 pixels, which are left to the
            // two buttons.
            g.drawText (row.title, text.getX(), r.getY(), text.getWidth(), std::max (r.getHeight() - 28, 0),
                        juce::Justification::centredLeft, true);
            paintButton (g, l.buttonA, "Accept", t.accent, widgets::regularFont12());
            paintButton (g, l.buttonB, "Decline", textBody (t), widgets::regularFont12());
            return;
        case addPeerRow:
        case actionRow:
            g.setColour (hovered ? t.accent : textBody (t));
            g.setFont (widgets::regularFont13());
            g.drawText (row.kind == addPeerRow ? "+ " + row.title : row.title, text, juce::Justification::centredLeft,
                        true);
            return;
        case peerRow:
        {
            const auto font = widgets::regularFont13();
            // The name takes its measured width plus 2 pixels of slack, up to the full line, and
            // the subtitle gets the rest. With 376 available and a name of 50.3, n is 53 and the
            // subtitle starts 57 in with 319 left. A name that fills the line leaves no width, and
            // drawFitted() skips the subtitle.
            const int n = std::min (text.getWidth(), (int) std::ceil (font.getStringWidthFloat (row.title)) + 2);
            g.setColour (textBody (t));
            g.setFont (font);
            drawFitted (g, row.title, { text.getX(), r.getY(), n, text.getHeight() }, juce::Justification::centredLeft,
                        1);
            g.setColour (t.textMuted);
            g.setFont (widgets::regularFont12());
            drawFitted (g, juce::String::fromUTF8 ("\xc2\xb7 ") + row.subtitle,
                        { text.getX() + n + 4, r.getY(), std::max (text.getWidth() - n - 4, 0), text.getHeight() },
                        juce::Justification::centredLeft, 1);
            return;
        }
        case friendRow:
        case blockedRow:
            paintPersonRow (g, index, row, r);
            return;
        case noticeRow:
        case signedOutRow:
        {
            // Rounds up so an odd height loses no pixel: at 41 both halves are 21 high and overlap
            // by one.
            const int half = std::max (r.getHeight() - r.getHeight() / 2, 0);
            g.setColour (textBody (t));
            g.setFont (widgets::regularFont13());
            g.drawText (row.title, text.getX(), r.getY(), text.getWidth(), half, juce::Justification::bottomLeft, true);
            g.setColour (t.textMuted);
            // Keeps the title's font and may wrap to two lines.
            drawFitted (g, row.subtitle, { text.getX(), r.getY() + r.getHeight() / 2, text.getWidth(), half },
                        juce::Justification::topLeft, 2);
            return;
        }
        case signInRow:
            paintButton (g, l.buttonA, row.title, t.accent, widgets::regularFont13());
            return;
        // Row::kind is a plain int, so a value outside the enum draws nothing.
        default:
            return;
    }
}

void FriendsPanel::paintPersonRow (juce::Graphics& g, int index, const Row& row, juce::Rectangle<int> r) const
{
    const auto& t = *getTokens();
    const auto l = scrolledLayout (index);
    const juce::Rectangle<int> text (r.getX() + 12, r.getY(), std::max (r.getWidth() - 24, 0),
                                     std::max (r.getHeight(), 0));
    const bool friendKind = row.kind == friendRow;
    if (hoveredRow == index)
    {
        g.setColour (t.surface3);
        g.fillRoundedRectangle ((float) r.getX() + 4.0f, (float) r.getY() + 1.0f,
                                (float) std::max (r.getWidth() - 8, 0), (float) std::max (r.getHeight() - 2, 0), 5.0f);
    }
    // A friend row gives up to 28 pixels at its bottom to the Remove button, and name, subtitle
    // and avatar share the band above. A blocked row uses its full height but keeps 32 pixels free
    // at the right of its text.
    const int band = friendKind ? r.getHeight() - std::min (r.getHeight(), 28) : r.getHeight();
    const int reserve = friendKind ? 0 : 32;
    // The avatar leaves 6 pixels of the band free and stops at 28. A friend row 68 high has a band
    // of 40, so m is 28, box is 38 and the avatar starts 6 down.
    const int m = std::min (band - 6, 28);
    const int box = std::min (text.getWidth(), m + 10);
    const int nx = text.getX() + box;
    paintAvatar (g, makeAvatar (row.avatarKey), (float) (text.getX() + (std::min (m, box) - m) / 2),
                 (float) (r.getY() + (band - m) / 2), (float) m);

    const int aw = std::max (text.getWidth() - box - reserve, 0);
    const int nh = row.subtitle.isNotEmpty() ? std::max (band - band / 2, 0) : band;
    int nameWidth = aw;
    if (row.disambiguator.isNotEmpty())
    {
        const auto d = " " + row.disambiguator;
        const auto font = widgets::regularFont12();
        const int dw = (int) std::ceil (font.getStringWidthFloat (d));
        // The disambiguator is drawn only if it needs less than half the text width; otherwise it
        // is dropped and the name keeps everything. With aw 338 and dw 40 it starts 298 in, at the
        // right end, and the name is fitted into those 298 pixels.
        if (dw < aw / 2)
        {
            const int shown = std::min (dw, aw);
            g.setColour (t.textMuted);
            g.setFont (font);
            g.drawText (d, nx + aw - shown, r.getY(), shown, nh, juce::Justification::centredLeft, true);
            nameWidth = aw - shown;
        }
    }
    g.setColour (t.textStrong);
    g.setFont (widgets::boldFont13());
    drawFitted (g, row.title, { nx, r.getY(), nameWidth, nh }, juce::Justification::centredLeft, 1);
    if (row.subtitle.isNotEmpty())
    {
        // The order matters: an invitation outranks a nickname, so a nicknamed friend who has been
        // invited still shows the info colour.
        g.setColour (row.subtitle.startsWith (invitedPrefix) ? t.info : row.hasNickname ? textBody (t) : t.textMuted);
        g.setFont (widgets::regularFont12());
        drawFitted (g, row.subtitle, { nx, r.getY() + band / 2, aw, std::max (band - band / 2, 0) },
                    juce::Justification::centredLeft, 1);
    }
    // Drawn only when the layout gave the button an area. Its label follows hoveredRemoveRow, so
    // hovering elsewhere on the row leaves it muted.
    if (friendKind && l.buttonA.getWidth() > 0 && l.buttonA.getHeight() > 0)
        paintButton (g, l.buttonA, "Remove", hoveredRemoveRow == index ? t.textStrong : t.textMuted,
                     widgets::regularFont12());
    g.setColour (hoveredRow == index ? textBody (t) : t.textMuted);
    g.setFont (widgets::boldFont13());
    // Drawn for friend and blocked rows alike, and brightened while the pointer is anywhere on the
    // row.
    g.drawText (juce::String::fromUTF8 ("\xe2\x80\xa6"), l.moreButton, juce::Justification::centred, false);
}

} // namespace kestrove::rewrite::shell
