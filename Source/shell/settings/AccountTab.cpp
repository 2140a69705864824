/*
 * Shows the account's state as rows whose labels are made once and whose values are worked out
 * from the stored account and cloud origin each time they are needed. The same valueOf text is
 * used to measure a row and to paint it, so the height matches what is drawn. A change of data or
 * width fits the row heights first and then lays the rows out.
 */
#include "shell/settings/AccountTab.h"

#include "shell/settings/SettingsFormat.h"
#include "widgets/Typography.h"

namespace kestrove::rewrite::shell::settings_tabs
{
namespace
{
constexpr int valueTop = 1;
constexpr int valueSlack = 4;
constexpr int rightMargin = 8;
} // namespace

bool AccountTab::Account::operator== (const Account& o) const
{
    // applyAccount ignores an account that compares equal, so a field added to Account must be
    // compared here or its change alone would not show.
    return signedIn == o.signedIn && userName == o.userName && identity == o.identity && cloudAccess == o.cloudAccess;
}

AccountTab::AccountTab()
{
    statusRow = addRow ("Status", {}, nullptr);
    nameRow =
        addRow ("Name", "The account's username, as the cloud service reports it with your friends list.", nullptr);
    identityRow = addRow ("Identity", "The identity text this instance was given for the account.", nullptr);
    accessRow =
        addRow ("Cloud access", "Whether the account may use the cloud: projects, uploads and recordings.", nullptr);
    serviceRow = addRow ("Cloud service", "Where the account's cloud, friends and relay requests go.", nullptr);
    signInRow = addRow ("How to sign in", {}, nullptr);
}

// Rows are told apart by the pointers addRow returned in the constructor; another pointer gives an
// empty text.
juce::String AccountTab::valueOf (const Field* row) const
{
    if (row == statusRow)
        return shown.signedIn ? "Signed in" : "Signed out";
    if (row == nameRow)
    {
        if (shown.userName.isNotEmpty())
            return shown.userName;
        return shown.signedIn ? "Not reported yet" : "None";
    }
    if (row == identityRow)
    {
        if (shown.identity.isNotEmpty())
            return shown.identity;
        return shown.signedIn ? "Not given" : "None";
    }
    if (row == accessRow)
        return shown.signedIn && shown.cloudAccess ? "Yes" : "No";
    if (row == serviceRow)
        return cloudOrigin.isNotEmpty() ? originHost (cloudOrigin) : juce::String ("Not configured");
    if (row == signInRow)
        return signInText;
    return {};
}

int AccountTab::valueWidth() const
{
    return juce::jmax (0, getWidth() - Field::controlX - rightMargin);
}

bool AccountTab::fitRowsToValues()
{
    bool changed = false;
    for (auto& row : rows)
    {
        const int needed = measureTextHeight (valueOf (row.get()), widgets::regularFont13(), valueWidth());
        // A text 34 pixels high asks for 34 + 1 + 4 = 39. An empty value asks for nothing.
        const int height = needed > 0 ? needed + valueTop + valueSlack : 0;
        if (row->minHeight != height)
        {
            // A new minimum need not change the row's preferred height, so the heights are
            // compared before a move is reported.
            const int before = row->preferredHeight();
            row->minHeight = height;
            changed = changed || row->preferredHeight() != before;
        }
    }
    return changed;
}

bool AccountTab::applyAccount (const Account& account)
{
    if (account == shown)
        return false;
    shown = account;
    // Without a width the text cannot be wrapped or measured; resized() does the fitting once
    // there is one.
    const bool moved = getWidth() > 0 && fitRowsToValues();
    if (moved)
        relayoutIfSized();
    repaint();
    return moved;
}

void AccountTab::setCloudOrigin (const juce::String& origin)
{
    if (origin == cloudOrigin)
        return;
    cloudOrigin = origin;
    if (getWidth() > 0 && fitRowsToValues())
        relayoutIfSized();
    repaint();
}

void AccountTab::paint (juce::Graphics& g)
{
    TabBase::paint (g);
    if (themeTokens == nullptr)
        return;
    for (const auto& row : rows)
    {
        const bool instructions = row.get() == signInRow;
        drawWrappedText (g, valueOf (row.get()), widgets::regularFont13(),
                         instructions ? themeTokens->textMuted : themeTokens->textStrong,
                         { Field::controlX, row->getY() + valueTop, valueWidth(), row->getHeight() - valueTop });
    }
}

void AccountTab::resized()
{
    // Wrapping depends on the width, so the heights must be fitted before the base class places
    // the rows.
    fitRowsToValues();
    TabBase::resized();
}
} // namespace kestrove::rewrite::shell::settings_tabs
