/*
 * Builds settings pages from labelled rows: each Field works out its height from its wrapped label
 * and help text, and the page stacks its Fields under a title and subtitle header. A page adds
 * rows with addRow, then resized places them and records the total in contentHeight. Painting
 * draws nothing until applyTokens has supplied theme tokens. A changed help text moves the rows
 * below it only once resized runs again.
 */
#include "shell/settings/TabBase.h"

#include "shell/settings/SettingsFormat.h"
#include "widgets/Typography.h"

namespace kestrove::rewrite::shell
{
namespace
{
constexpr int labelMinHeight = 18;
constexpr int helpGap = 4;
constexpr int headerTextMargin = 32;
constexpr int headerExtra = 42;
constexpr int headerMinHeight = 60;
} // namespace

int Field::labelHeight() const
{
    if (label.isEmpty())
        return 0;
    return juce::jmax (labelMinHeight, measureTextHeight (label, widgets::regularFont13(), labelColumnWidth));
}

// A set heightFn decides alone and skips the minimums. Otherwise a label of 18 px with help of 40
// gives 18 + 40 + 4 + 4 = 66, while 18 with 18 gives 44 and is raised to 56.
int Field::preferredHeight() const
{
    if (heightFn)
        return heightFn();
    int l = labelHeight();
    if (help.isNotEmpty())
        if (const int h = measureTextHeight (help, widgets::regularFont13(), labelColumnWidth); h > 0)
            l += h + helpGap;
    return juce::jmax (minRowHeight, minHeight, l + 4);
}

bool Field::setHelp (Field* field, const juce::String& text)
{
    if (field == nullptr || field->help == text)
        return false;
    const int before = field->preferredHeight();
    field->help = text;
    field->repaint();
    return field->preferredHeight() != before;
}

void Field::applyTokens (const tokens::Tokens* newTokens)
{
    themeTokens = newTokens;
    repaint();
}

void Field::paint (juce::Graphics& g)
{
    if (themeTokens == nullptr)
        return;
    const int l = labelHeight();
    drawWrappedText (g, label, widgets::regularFont13(), themeTokens->textStrong, { 0, 0, labelColumnWidth, l });
    drawWrappedText (g, help, widgets::regularFont13(), themeTokens->textFaint,
                     { 0, l + helpGap, labelColumnWidth, getHeight() - l - helpGap });
}

void Field::resized()
{
    if (control != nullptr)
        control->setBounds (controlX, 0, juce::jmax (0, getWidth() - controlX), getHeight());
}

namespace settings_tabs
{
// The controls are members of the derived page and are already destroyed here, so Field teardown
// must not follow its control pointer.
TabBase::~TabBase()
{
    while (! rows.empty())
        rows.pop_back();
}

Field* TabBase::addRow (juce::String label, juce::String help, juce::Component* control)
{
    auto field = std::make_unique<Field>();
    field->label = std::move (label);
    field->help = std::move (help);
    field->control = control;
    if (control != nullptr)
        field->addAndMakeVisible (control);
    addAndMakeVisible (field.get());
    rows.push_back (std::move (field));
    return rows.back().get();
}

int TabBase::headerHeight() const
{
    const int width = getWidth() < headerTextMargin ? 0 : getWidth() - headerTextMargin;
    const int h = measureTextHeight (subtitle(), widgets::regularFont13(), width);
    // A subtitle 18 px high gives 60, the same as the minimum; one of 36 gives 78, which leaves
    // paint 78 - 42 = 36 to draw it in.
    return h >= labelMinHeight ? h + headerExtra : headerMinHeight;
}

void TabBase::applyTokens (const tokens::Tokens* newTokens)
{
    themeTokens = newTokens;
    for (auto* child : getChildren())
    {
        if (auto* holder = dynamic_cast<tokens::TokenHolder*> (child))
            holder->applyTokens (newTokens);
        propagateTokens (*child, newTokens);
    }
    repaint();
    for (auto& row : rows)
        row->applyTokens (newTokens);
    // Runs last so that what the page sets on its widgets is not overwritten by the token pass
    // above.
    restyle (newTokens);
}

void TabBase::paint (juce::Graphics& g)
{
    if (themeTokens == nullptr)
        return;
    const int w = getWidth() - headerTextMargin;
    g.setColour (themeTokens->textStrong);
    g.setFont (widgets::monoFont (22.0f).boldened());
    g.drawText (title(), 0, 0, w, 26, juce::Justification::topLeft, true);
    g.setColour (themeTokens->textFaint);
    g.setFont (widgets::regularFont13());
    g.drawFittedText (subtitle(), 0, 28, w, juce::jmax (labelMinHeight, headerHeight() - headerExtra),
                      juce::Justification::topLeft, 3, 1.0f);
}

void TabBase::resized()
{
    int y = headerHeight();
    for (auto& row : rows)
    {
        const int h = row->preferredHeight();
        row->setBounds (0, y, getWidth(), h);
        y += h + rowGap;
    }
    // Drops the gap after the last row: a 60 px header and two 56 px rows leave y at 208, so
    // contentHeight is 190.
    contentHeight = y - rowGap;
}

void TabBase::relayoutIfSized()
{
    if (getWidth() > 0)
        resized();
}
} // namespace settings_tabs
} // namespace kestrove::rewrite::shell
