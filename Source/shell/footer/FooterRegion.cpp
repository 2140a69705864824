/*
 * Lays out, paints and hit-tests the footer bar as one component. The chips are plain rectangles
 * that chipRects works out afresh from the callbacks, flags, labels and width, so painting,
 * hovering and pressing agree without stored geometry. The badge is a real child, but it lets the
 * mouse through, so its hover and clicks are handled here too. Info text fills the room between
 * the left margin and the leftmost chip or the badge. resized must have placed the badge before
 * that room is measured.
 */
#include "shell/footer/FooterRegion.h"

#include "shell/footer/BuildStamp.h"
#include "widgets/Typography.h"
#include "widgets/WidgetStyle.h"

namespace kestrove::rewrite::shell
{
namespace
{
const char* const kMaker = "Orbanvale";
const char* const kBuildPrefix = "[rtc] built ";
constexpr float kFooterMonoFont11 = 11.0f * widgets::kUiFontScale;
constexpr int kBadgeRight = 16;
constexpr int kBadgeExtra = 32;
constexpr int kBadgeMaxHeight = 40;
constexpr int kFooterChipHeight = 22;
constexpr int kChipPadding = 12;
constexpr int kChipGap = 12;
constexpr int kInfoX = 20;
// The step of 25 is 12 px of space, the 1 px separator and 12 px more, so kSeparatorOffset has to
// follow if this changes.
constexpr int kInfoStep = 25;
constexpr int kSeparatorOffset = 12;
constexpr int kSeparatorHeight = 14;
constexpr float kFooterCorner = 5.0f;

// Indexes into chipRects, numbered from the badge leftwards. The present and labels arrays there
// are written in the same order and must stay so.
enum Chip
{
    chat = 0,
    friends = 1,
    updates = 2,
    sessions = 3
};
} // namespace

FooterRegion::FooterRegion()
{
    mixBadge.setMonitorOn (true);
    mixBadge.setInterceptsMouseClicks (false, false);
    addAndMakeVisible (mixBadge);
}

FooterRegion::~FooterRegion() = default;

// Measuring and painting share this font; with two different ones the chip widths and item
// positions would no longer fit the drawn text.
juce::Font FooterRegion::monoFont11()
{
    return widgets::monoFont (kFooterMonoFont11);
}

// A count of 3 gives "Chat (3)", zero or less plain "Chat". The text sets the chip's width, so a
// new count also shifts the chips to its left.
juce::String FooterRegion::chatLabel() const
{
    return chatCount <= 0 ? juce::String ("Chat") : "Chat (" + juce::String (chatCount) + ")";
}

juce::String FooterRegion::friendsLabel() const
{
    return friendsCount <= 0 ? juce::String ("Friends") : "Friends (" + juce::String (friendsCount) + ")";
}

// The order decides what a narrow bar loses first, since drawnInfoItems stops at the first item
// that does not fit. Empty status and warning texts add no item.
juce::StringArray FooterRegion::infoItems() const
{
    juce::StringArray items { kMaker };
    if (getWidth() >= kVersionFrom)
        items.add (versionText);
    if (statusText.isNotEmpty())
        items.add (statusText);
    if (warningText.isNotEmpty())
        items.add (warningText);
    if (getWidth() >= kBuildStampFrom)
        items.add (kBuildPrefix + buildStamp());
    return items;
}

// An absent chip takes no room, so the others close up. With a width of 1000 and an ideal badge
// width of 100 the anchor starts at 840; a chip whose text is 40 wide gets x 788 and width 52, and
// the next one ends at 776.
std::array<juce::Rectangle<int>, 4> FooterRegion::chipRects() const
{
    const bool present[] = { onChatClick != nullptr, onFriendsClick != nullptr,
                             onUpdatesClick != nullptr && updatesShown, onSessionsClick != nullptr && sessionsShown };
    const juce::String labels[] = { chatLabel(), friendsLabel(), "Updates", "Sessions" };
    std::array<juce::Rectangle<int>, 4> rects;
    const int w = getWidth(), h = getHeight();
    // The 48 is kBadgeRight plus kBadgeExtra, which puts the anchor one gap left of the badge as
    // resized places it.
    int anchor = w - mixBadge.getIdealWidth() - 48 - kChipGap;
    for (int i = 0; i < 4; ++i)
    {
        if (! present[i])
            continue;
        const int t = widgets::textWidthCeil (monoFont11(), labels[i]);
        rects[(size_t) i] = { anchor - t - kChipPadding, (h - kFooterChipHeight) / 2, t + kChipPadding,
                              kFooterChipHeight };
        anchor = rects[(size_t) i].getX() - kChipGap;
    }
    return rects;
}

juce::Rectangle<int> FooterRegion::chatChip() const
{
    return chipRects()[chat];
}

juce::Rectangle<int> FooterRegion::friendsChip() const
{
    return chipRects()[friends];
}

juce::Rectangle<int> FooterRegion::updatesChip() const
{
    return chipRects()[updates];
}

juce::Rectangle<int> FooterRegion::sessionsChip() const
{
    return chipRects()[sessions];
}

// Counts the items drawnInfoItems drops as well, so the area can reach under the chips; areaAt
// therefore tests it last. The 36 is the left inset of 20 plus 16 at the right.
juce::Rectangle<int> FooterRegion::infoArea() const
{
    int sum = 0;
    for (const auto& item : infoItems())
        sum += widgets::textWidthCeil (monoFont11(), item) + kInfoStep;
    return { kInfoX, 0, juce::jmin (getWidth() - 36, sum), getHeight() };
}

bool FooterRegion::badgeTakesClicks() const
{
    return onMixBadgeClick != nullptr && mixBadgeClickable;
}

int FooterRegion::infoLimit() const
{
    int left = mixBadge.getX();
    // An absent chip has an empty rectangle at x 0, which would pull the limit to the left edge if
    // it were counted.
    for (const auto& r : chipRects())
        if (! r.isEmpty())
            left = juce::jmin (left, r.getX());
    return left - kChipGap;
}

// With a limit of 200 and items 70, 60 and 50 wide, the first goes at 20 and the second at 115;
// the third would start at 200 and is left out.
std::vector<std::pair<juce::String, int>> FooterRegion::drawnInfoItems() const
{
    std::vector<std::pair<juce::String, int>> drawn;
    const int limit = infoLimit();
    int x = kInfoX;
    for (const auto& item : infoItems())
    {
        const int t = widgets::textWidthCeil (monoFont11(), item);
        if (x + t > limit)
            break;
        drawn.emplace_back (item, x);
        x += t + kInfoStep;
    }
    return drawn;
}

FooterRegion::Area FooterRegion::areaAt (juce::Point<int> p) const
{
    const auto chips = chipRects();
    if (chips[sessions].contains (p))
        return Area::sessions;
    if (chips[updates].contains (p))
        return Area::updates;
    if (chips[friends].contains (p))
        return Area::friends;
    if (chips[chat].contains (p))
        return Area::chat;
    if (badgeTakesClicks() && mixBadge.getBounds().contains (p))
        return Area::badge;
    if (onInfoClick != nullptr && infoArea().contains (p))
        return Area::info;
    return Area::none;
}

void FooterRegion::mouseMove (const juce::MouseEvent& e)
{
    const auto p = e.getPosition();
    const auto chips = chipRects();
    // Each entry pairs by index with the flag of the same place in flags, so the two lists must be
    // changed together.
    const bool next[] = { onInfoClick != nullptr && infoArea().contains (p),
                          chips[chat].contains (p),
                          chips[friends].contains (p),
                          chips[updates].contains (p),
                          chips[sessions].contains (p),
                          badgeTakesClicks() && mixBadge.getBounds().contains (p) };
    bool* flags[] = { &hoverInfo, &hoverChat, &hoverFriends, &hoverUpdates, &hoverSessions, &hoverBadge };
    bool any = false, changed = false;
    for (size_t i = 0; i < 6; ++i)
    {
        any = any || next[i];
        if (*flags[i] != next[i])
        {
            *flags[i] = next[i];
            changed = true;
        }
    }
    setMouseCursor (any ? juce::MouseCursor::PointingHandCursor : juce::MouseCursor::NormalCursor);
    mixBadge.setEmphasis (hoverBadge);
    if (changed)
        repaint();
}

void FooterRegion::mouseExit (const juce::MouseEvent&)
{
    setMouseCursor (juce::MouseCursor::NormalCursor);
    // The badge shows its own emphasis, so losing its hover alone needs no repaint of the footer.
    if (hoverBadge)
    {
        hoverBadge = false;
        mixBadge.setEmphasis (false);
    }
    if (hoverInfo || hoverChat || hoverFriends || hoverUpdates || hoverSessions)
    {
        hoverInfo = hoverChat = hoverFriends = hoverUpdates = hoverSessions = false;
        repaint();
    }
}

void FooterRegion::mouseDown (const juce::MouseEvent& e)
{
    switch (areaAt (e.getPosition()))
    {
        case Area::sessions:
            widgets::invokeIfSet (onSessionsClick);
            break;
        case Area::updates:
            widgets::invokeIfSet (onUpdatesClick);
            break;
        case Area::friends:
            widgets::invokeIfSet (onFriendsClick);
            break;
        case Area::chat:
            widgets::invokeIfSet (onChatClick);
            break;
        case Area::badge:
            widgets::invokeIfSet (onMixBadgeClick);
            break;
        case Area::info:
            widgets::invokeIfSet (onInfoClick);
            break;
        case Area::none:
            break;
    }
}

// chipRects reads the ideal width on each call while the badge's bounds change only here, so a new
// ideal width needs another layout pass to keep chips and badge aligned.
void FooterRegion::resized()
{
    const int a = mixBadge.getIdealWidth();
    const int h = juce::jmin (getHeight(), kBadgeMaxHeight);
    mixBadge.setBounds (getWidth() - kBadgeRight - (a + kBadgeExtra), (getHeight() - h) / 2, a + kBadgeExtra, h);
}

void FooterRegion::paint (juce::Graphics& g)
{
    if (themeTokens == nullptr)
        return;
    const auto& t = *themeTokens;
    const int w = getWidth(), h = getHeight();
    g.fillAll (t.surface1);
    g.setColour (t.surface4);
    g.fillRect (0, 0, w, 1);

    const auto font = monoFont11();
    g.setFont (font);
    const auto base = (hoverInfo && onInfoClick != nullptr) ? t.textMuted : t.textFaint;
    for (const auto& [item, x] : drawnInfoItems())
    {
        const int tw = widgets::textWidthCeil (font, item);
        // Items are told apart by their text and the warning is tested first, so a status equal to
        // the warning takes the warning colour.
        g.setColour (warningText.isNotEmpty() && item == warningText ? t.warning
                     : statusText.isNotEmpty() && item == statusText ? t.info
                                                                     : base);
        g.drawText (item, x, 0, tw + 2, h, juce::Justification::centredLeft, true);
        g.setColour (t.surface4);
        g.fillRect (x + tw + kSeparatorOffset, (h - kSeparatorHeight) / 2, 1, kSeparatorHeight);
    }

    const auto chips = chipRects();
    const auto byHover = [&t] (bool hovered) { return hovered ? t.textMuted : t.textFaint; };
    // The index names the chip's rectangle, which lets this list run in an order other than that
    // of chipRects.
    struct Paint
    {
        int index;
        juce::String label;
        bool hovered;
        juce::Colour text;
    };
    const Paint order[] = {
        { chat, chatLabel(), hoverChat, chatCount > 0 ? t.accent : byHover (hoverChat) },
        { friends, friendsLabel(), hoverFriends, friendsCount > 0 ? t.accent : byHover (hoverFriends) },
        { sessions, "Sessions", hoverSessions, byHover (hoverSessions) },
        { updates, "Updates", hoverUpdates, t.accent },
    };
    for (const auto& chip : order)
    {
        const auto r = chips[(size_t) chip.index];
        if (r.isEmpty())
            continue;
        widgets::fillRounded (g, r.toFloat(), kFooterCorner, chip.hovered ? t.surface3 : t.surface1);
        widgets::outlineRounded (g, r.toFloat(), kFooterCorner, t.surface4);
        g.setColour (chip.text);
        g.drawText (chip.label, r, juce::Justification::centred, false);
    }
}

void FooterRegion::applyTokens (const tokens::Tokens* newTokens)
{
    Region::applyTokens (newTokens);
    mixBadge.applyTokens (newTokens);
    mixBadge.repaint();
}
} // namespace kestrove::rewrite::shell
