/*
 * Lays out four labelled items from a set of flags, then uses their stored widths for measuring,
 * hit testing and painting. Changing the flags has no effect until rebuildItems runs, since
 * presses and painting read the items. Mouse moves only record the item under the pointer, and a
 * press raises the callback of an enabled item.
 */
#include "shell/playlist/ClipToolbar.h"

#include "widgets/Typography.h"
#include "widgets/WidgetStyle.h"

namespace kestrove::rewrite::shell
{
namespace
{
const juce::String kAudition (juce::CharPointer_UTF8 ("\xe2\x96\xb8 Audition"));
const juce::String kStop (juce::CharPointer_UTF8 ("\xe2\x96\xa0 Stop"));
const juce::String kRestore (juce::CharPointer_UTF8 ("\xe2\x86\xa9 Restore"));
const juce::String kPin (juce::CharPointer_UTF8 ("\xe2\x97\x86 Pin"));
const juce::String kUnpin (juce::CharPointer_UTF8 ("\xe2\x97\x86 Unpin"));
const juce::String kDelete (juce::CharPointer_UTF8 ("\xe2\x9c\x95 Delete"));

constexpr int kItemPadding = 18;
constexpr float kCorner = 5.0f;
} // namespace

// Builds the items at once, so the ideal width is usable before the owner has set any flag.
ClipToolbar::ClipToolbar()
{
    rebuildItems();
}

ClipToolbar::~ClipToolbar() = default;

void ClipToolbar::rebuildItems()
{
    items.clear();
    const auto font = widgets::regularFont12();
    auto add = [&] (const juce::String& label, bool enabled, bool danger, const std::function<void()>& callback) {
        // Keeps the address of the member passed in. That works because the parameter has exactly
        // the members' type and binds without a temporary, and because the toolbar can't be
        // copied.
        items.push_back ({ label, enabled, danger, widgets::textWidthCeil (font, label) + kItemPadding, &callback });
    };

    add (state.auditioning ? kStop : kAudition, state.auditionEnabled, false, onAuditionClicked);
    add (kRestore, state.restoreEnabled, false, onRestoreClipClicked);
    add (state.pinned ? kUnpin : kPin, state.pinEnabled, false, onPinClicked);
    add (kDelete, state.deleteEnabled, true, onDeleteClicked);
    if (hoveredIndex >= (int) items.size())
        hoveredIndex = -1;
}

// Item widths of 60, 50, 40 and 50 give 1 + 61 + 51 + 41 + 51 = 205.
int ClipToolbar::getIdealWidth() const noexcept
{
    int width = 1;
    for (const auto& item : items)
        width += item.width + 1;
    return width;
}

// Walks the same x positions as paint, so a change to the spacing must be made in both. With a
// first width of 60, x from 1 to 60 hits item 0, 61 is the separator and item 1 starts at 62.
int ClipToolbar::itemIndexAt (juce::Point<int> point) const noexcept
{
    if (point.y < 0 || point.y >= getHeight())
        return -1;
    int x = 1;
    for (std::size_t i = 0; i < items.size(); ++i)
    {
        if (point.x >= x && point.x < x + items[i].width)
            return (int) i;
        x += items[i].width + 1;
    }
    return -1;
}

void ClipToolbar::mouseMove (const juce::MouseEvent& e)
{
    const int hit = itemIndexAt (e.getPosition());
    // Moves within one item cause no redraw. Disabled items are recorded as well; paint leaves out
    // their highlight.
    if (hit == hoveredIndex)
        return;
    hoveredIndex = hit;
    repaint();
}

void ClipToolbar::mouseExit (const juce::MouseEvent&)
{
    if (hoveredIndex == -1)
        return;
    hoveredIndex = -1;
    repaint();
}

void ClipToolbar::mouseDown (const juce::MouseEvent& e)
{
    const int hit = itemIndexAt (e.getPosition());
    if (hit < 0 || ! items[(std::size_t) hit].enabled)
        return;
    // The item points at the member callback, so a callback set after the last rebuild is still the one raised.
    widgets::invokeIfSet (*items[(std::size_t) hit].callback);
}

void ClipToolbar::paint (juce::Graphics& g)
{
    if (themeTokens == nullptr)
        return;
    const auto& t = *themeTokens;
    const int h = getHeight();
    widgets::fillRounded (g, getLocalBounds().toFloat(), kCorner, t.surface1);

    g.setFont (widgets::regularFont12());
    int x = 1;
    for (std::size_t i = 0; i < items.size(); ++i)
    {
        const auto& item = items[i];
        const juce::Rectangle<int> area (x, 1, item.width, h - 2);
        if ((int) i == hoveredIndex && item.enabled)
        {
            g.setColour (t.surface2);
            g.fillRect (area);
        }
        // Disabled wins over danger, so a delete item that can't be used is dimmed like the
        // others.
        g.setColour (! item.enabled ? t.textDim : item.danger ? t.danger : t.textMuted);
        g.drawText (item.label, area, juce::Justification::centred, true);
        x += item.width;
        // The separator's pixel is added only between items; the one after the last item is the
        // right margin.
        if (i + 1 < items.size())
        {
            g.setColour (t.surface5);
            g.fillRect (x, 1, 1, h - 2);
            ++x;
        }
    }
    // Drawn last so that the square hover fill doesn't cover the rounded border.
    widgets::outlineRounded (g, getLocalBounds().toFloat(), kCorner, t.surface5);
}
} // namespace kestrove::rewrite::shell
