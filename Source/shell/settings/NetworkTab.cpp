/*
 * Builds the network page: three pairing cards on top, then the settings rows. User edits leave
 * through callbacks, and the set and apply methods bring the current state back in. The account
 * name decides who owns the display name: while it is set, the editor is hidden and nothing is
 * committed from it. The helpers, dropped-frames and session-data rows have no widget; the tab
 * paints their values at the rows' positions, so layout has to run before painting. Some setters
 * lay the tab out themselves, while applyAccountName leaves that to its caller.
 */
#include "shell/settings/NetworkTab.h"

#include "engine/rtc/IceConfig.h"
#include "shell/settings/SettingsFormat.h"
#include "widgets/Typography.h"
#include "widgets/WidgetStyle.h"

namespace kestrove::rewrite::shell::settings_tabs
{
namespace
{
constexpr int networkCardHeight = 64;
constexpr int networkCardPitch = 72;
// Begins with a comma and ends with a full stop because it is appended to sentences left open, in
// the cloud sync help and on the server pairing card.
constexpr const char* relayClause = ", or through a relay server when no direct route exists.";
constexpr const char* noOriginHelp =
    "No cloud origin is configured for this build, so sync stays off and makes no network calls.";

juce::String cloudSyncHelpWithOrigin()
{
    return juce::String ("One switch for every project you open on this computer. It is saved with Tavorine, not "
                         "with the project, and a new install starts with it on. Turning it off here turns it off "
                         "everywhere, not just for this project. While it is on, finalized chunks back up to your "
                         "cloud storage and come back on your other computers. Audio still flows peer-to-peer") +
           relayClause;
}

juce::String hostOrNotConfigured (const juce::String& origin)
{
    // An origin that yields no host gets the same text the pairing card starts with.
    const auto host = originHost (origin);
    return host.isEmpty() ? juce::String ("not configured") : host;
}
} // namespace

void NetworkTab::ConnRow::applyTokens (const tokens::Tokens* newTokens)
{
    themeTokens = newTokens;
    repaint();
}

void NetworkTab::ConnRow::paint (juce::Graphics& g)
{
    if (themeTokens == nullptr)
        return;
    const auto& t = *themeTokens;
    const float w = (float) getWidth(), h = (float) getHeight();
    widgets::fillRounded (g, getLocalBounds().toFloat(), 8.0f, t.surface1);
    widgets::outlineRounded (g, getLocalBounds().toFloat().reduced (0.5f), 8.0f, t.surface4);
    // Centres the 28 pixel icon tile: on a 64 pixel card it starts at 18 and its middle, cy, is
    // 32. The icon shapes are placed around cy.
    const float tileY = (h - 28.0f) / 2.0f;
    const float cy = tileY + 14.0f;
    widgets::fillRounded (g, { 14.0f, tileY, 28.0f, 28.0f }, 6.0f, t.accent.withAlpha (0.14f));

    g.setColour (t.accentStrong);
    const juce::PathStrokeType stroke (1.4f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded);
    juce::Path icon;
    // The constructor sets kind to the card's index: 0 draws arcs for LAN discovery, 1 two joined
    // links for server pairing, and anything else a divided box for the paste link.
    if (kind == 0)
    {
        icon.addCentredArc (28.0f, cy + 1.0f, 8.0f, 8.0f, 0.0f, -1.0f, 1.0f, true);
        icon.addCentredArc (28.0f, cy + 1.0f, 5.0f, 5.0f, 0.0f, -0.9f, 0.9f, true);
        g.fillEllipse (26.5f, cy + 2.0f, 3.0f, 3.0f);
    }
    else if (kind == 1)
    {
        icon.addRoundedRectangle (21.0f, cy - 2.5f, 7.0f, 5.0f, 2.5f);
        icon.addRoundedRectangle (28.0f, cy - 2.5f, 7.0f, 5.0f, 2.5f);
        g.fillRect (26.5f, cy - 0.7f, 3.0f, 1.4f);
    }
    else
    {
        icon.addRoundedRectangle (21.0f, cy - 4.0f, 14.0f, 8.0f, 1.5f);
        icon.startNewSubPath (21.0f, cy);
        icon.lineTo (35.0f, cy);
    }
    // Draws the outlines collected in the path in one go; the filled parts were painted directly
    // in the branches above.
    g.strokePath (icon, stroke);

    g.setColour (t.textStrong);
    g.setFont (widgets::boldFont13());
    // Title and description end at width - 118, which leaves 14 pixels before the badge at width -
    // 104. The space is kept free even when the badge is empty.
    g.drawFittedText (title, 54, 8, getWidth() - 172, 18, juce::Justification::topLeft, 1, 1.0f);
    g.setColour (t.textFaint);
    g.setFont (widgets::regularFont13());
    g.drawFittedText (description, 54, 26, getWidth() - 172, getHeight() - 30, juce::Justification::topLeft, 3, 1.0f);
    if (badge.isNotEmpty())
    {
        const juce::Rectangle<float> pill (w - 104.0f, (h - 18.0f) / 2.0f, 90.0f, 18.0f);
        widgets::fillRounded (g, pill, 4.0f, t.accent.withAlpha (0.12f));
        g.setColour (t.accentStrong);
        g.setFont (widgets::monoFont (10.0f));
        g.drawText (badge, pill, juce::Justification::centred, true);
    }
}

// The editor and the account label share the same place and take turns being visible. The label
// starts hidden, which matches the empty account name of a signed-out instance.
NetworkTab::NameCell::NameCell()
{
    editor.setFont (widgets::fontWithStyle ({}, 13.0f));
    accountLabel.setFont (widgets::fontWithStyle ({}, 13.0f));
    accountLabel.setInterceptsMouseClicks (false, false);
    addAndMakeVisible (editor);
    addChildComponent (accountLabel);
}

void NetworkTab::NameCell::resized()
{
    editor.setBounds (getLocalBounds());
    accountLabel.setBounds (2, 0, juce::jmax (0, getWidth() - 4), getHeight());
}

NetworkTab::CloudSyncCell::CloudSyncCell()
{
    addAndMakeVisible (toggle);
}

void NetworkTab::CloudSyncCell::applyTokens (const tokens::Tokens* newTokens)
{
    themeTokens = newTokens;
    toggle.applyTokens (newTokens);
    repaint();
}

void NetworkTab::CloudSyncCell::paint (juce::Graphics& g)
{
    if (themeTokens == nullptr)
        return;
    const auto colour = themeTokens->textMuted;
    // Fades the status text along with the switch when cloud sync cannot be used, by scaling the
    // theme colour's own alpha.
    g.setColour (colour.withMultipliedAlpha (enabled ? 1.0f : 0.45f));
    g.setFont (monoFont12());
    // Starts 12 pixels to the right of the 30 pixel wide toggle and stops 12 pixels before the
    // cell's edge.
    g.drawText (statusText, 42, 0, getWidth() - 54, getHeight(), juce::Justification::centredLeft, true);
}

void NetworkTab::CloudSyncCell::resized()
{
    // Centred vertically: in a 30 pixel high cell the toggle sits at y 6.
    toggle.setBounds (0, (getHeight() - 18) / 2, 30, 18);
}

NetworkTab::NetworkTab()
{
    const char* titles[] = { "LAN auto-discover", "Server pairing", "Paste link (for locked-down networks)" };
    const juce::String descriptions[] = {
        "Find collaborators on the same Wi-Fi, discovered automatically. No code needed.",
        juce::String ("Pair across the internet via Orbanvale-hosted signaling. Audio still flows P2P") + relayClause,
        "Fallback for restrictive networks. Use one fresh exchange per peer. Always available.",
    };
    const char* badges[] = { "multicast", "not configured", "always on" };
    for (int i = 0; i < 3; ++i)
    {
        auto& card = pairingCards[(size_t) i];
        // The index picks the icon in ConnRow::paint, and setServiceOrigins addresses the server
        // pairing card as number 1, so the order of these arrays matters.
        card.kind = i;
        card.title = titles[i];
        card.description = descriptions[i];
        card.badge = badges[i];
        addAndMakeVisible (card);
    }

    // Starting list, shown until setStunServers replaces it.
    for (const auto& url : engine::IceConfig::defaultStunUrls())
        stunServers.add (url);

    uploadSlider.setRange (0.0f, (float) maxUploadKBps);
    uploadSlider.setUnit ("KB/s");
    uploadSlider.setZeroText ("off");
    uploadSlider.setValue (0.0f);
    pauseToggle.setOn (false);
    // Cloud sync starts off and unclickable. applyCloudSyncState unlocks it once an origin is
    // configured.
    cloudSyncCell.enabled = false;
    cloudSyncCell.toggle.setOn (false);
    cloudSyncCell.toggle.setEnabled (false);
    cloudSyncCell.toggle.setInterceptsMouseClicks (false, false);

    // Passed without a control: paint draws the server list in this row, and likewise the values
    // of the dropped-frames and session-data rows.
    helpersRow = addRow ("Connection helpers (STUN)",
                         "Helpers Tavorine asks for a route to your collaborators. Read-only.", nullptr);
    droppedRow = addRow ("Dropped frames (backpressure)",
                         "Frames dropped when the encode queue overflows. Not reported yet.", nullptr);
    nameRow = addRow ("Display name", settings_text::signedOutNameHelp, &nameCell);
    cloudSyncRow = addRow ("Cloud sync", noOriginHelp, &cloudSyncCell);
    addRow ("Upload limit",
            "Cap outbound sync bandwidth. Off = unlimited. Chunks queue and send within the cap, nothing is dropped.",
            &uploadSlider);
    addRow ("Pause sync",
            "Receive-only until resumed. Peers keep sending to you; your own chunks queue and flush when you resume.",
            &pauseToggle);
    sessionDataRow = addRow ("Session data", "Bytes exchanged with peers this session.", nullptr);

    // Return and loss of focus both commit, so pressing Return and then leaving the field reports
    // the same name twice. The receiver has to accept repeats.
    nameCell.editor.onReturnKey = [this] { commitName(); };
    nameCell.editor.onFocusLost = [this] { commitName(); };
    cloudSyncCell.toggle.onChange = [this] (bool on) { widgets::invokeIfSet (onCloudSyncChanged, on); };
    // Reported in whole KB/s, with false while the slider moves and true once the value is
    // settled.
    uploadSlider.onChange = [this] (float v)
    { widgets::invokeIfSet (onUploadLimitChanged, juce::roundToInt (v), false); };
    uploadSlider.onCommit = [this] (float v)
    { widgets::invokeIfSet (onUploadLimitChanged, juce::roundToInt (v), true); };
    pauseToggle.onChange = [this] (bool on) { widgets::invokeIfSet (onPauseSyncChanged, on); };
}

void NetworkTab::commitName()
{
    // While signed in the name belongs to the account, so text left in the hidden editor must not
    // be reported as a new display name.
    if (nameCell.accountName.isNotEmpty())
        return;
    // Only outer spaces are removed. An empty name is passed on as well, so the receiver decides
    // what it means.
    widgets::invokeIfSet (onDisplayNameCommitted, nameCell.editor.getText().trim());
}

void NetworkTab::setServiceOrigins (const juce::String& brokerOrigin, const juce::String& cloudOriginIn)
{
    pairingCards[1].badge = hostOrNotConfigured (brokerOrigin);
    pairingCards[1].repaint();
    cloudOrigin = cloudOriginIn;
    // The origin appears only in the signed-in help. When signed out it is just stored, and
    // applyAccountName uses it at the next sign-in. Layout runs only if the help change calls for
    // it.
    if (nameCell.accountName.isNotEmpty() && Field::setHelp (nameRow, signedInNameHelp (cloudOrigin)))
        relayoutIfSized();
}

void NetworkTab::setStunServers (const juce::StringArray& servers)
{
    stunServers = servers;
    repaint();
}

// Leaves the field alone while the user is typing, so an arriving snapshot cannot wipe a
// half-entered name. Focus may sit on a child of the editor, hence the isParentOf check. The false
// argument makes setText send no change notification.
void NetworkTab::setName (const juce::String& displayName)
{
    auto* focused = juce::Component::getCurrentlyFocusedComponent();
    const bool typing = focused != nullptr && (focused == &nameCell.editor || nameCell.editor.isParentOf (focused));
    if (! typing && nameCell.editor.getText() != displayName)
        nameCell.editor.setText (displayName, false);
}

bool NetworkTab::applyAccountName (const juce::String& accountUserName)
{
    if (accountUserName == nameCell.accountName)
        return false;
    // Read before the name is overwritten, as the check further down compares the old state with
    // the new one.
    const bool wasSignedIn = nameCell.accountName.isNotEmpty();
    // Set before the editor is hidden: hiding a focused editor takes its focus away, and the
    // commit that follows is then ignored because an account name is present.
    nameCell.accountName = accountUserName;
    nameCell.accountLabel.setText (accountUserName, juce::dontSendNotification);
    nameCell.editor.setVisible (accountUserName.isEmpty());
    nameCell.accountLabel.setVisible (accountUserName.isNotEmpty());
    nameCell.repaint();
    // The help depends on being signed in, not on which account it is. Going from one username to
    // another swaps the label and needs no new layout.
    if (wasSignedIn == accountUserName.isNotEmpty())
        return false;
    return Field::setHelp (nameRow, accountUserName.isEmpty() ? juce::String (settings_text::signedOutNameHelp)
                                                              : signedInNameHelp (cloudOrigin));
}

bool NetworkTab::applyCloudSyncState (bool originConfigured, bool syncOn, const juce::String& status)
{
    auto& cell = cloudSyncCell;
    // Enablement and mouse handling are touched only when the origin appears or disappears, while
    // the switch position and status below are refreshed on each call.
    if (cell.enabled != originConfigured)
    {
        cell.enabled = originConfigured;
        cell.toggle.setEnabled (originConfigured);
        cell.toggle.setInterceptsMouseClicks (originConfigured, originConfigured);
        cell.repaint();
    }
    // Without an origin the switch shows off even when the saved setting is on.
    cell.toggle.setOn (originConfigured && syncOn);
    if (cell.statusText != status)
    {
        cell.statusText = status;
        cell.repaint();
    }
    const bool moved =
        Field::setHelp (cloudSyncRow, originConfigured ? cloudSyncHelpWithOrigin() : juce::String (noOriginHelp));
    // Unlike applyAccountName, this lays the tab out itself and also returns the flag.
    if (moved)
        relayoutIfSized();
    repaint();
    return moved;
}

void NetworkTab::applyUploadLimit (int kbps)
{
    // Values outside the slider's range are pulled to its ends: -5 becomes 0, which the slider
    // displays as "off".
    uploadSlider.setValue ((float) juce::jlimit (0, maxUploadKBps, kbps));
}

void NetworkTab::applyPaused (bool paused)
{
    pauseToggle.setOn (paused);
}

void NetworkTab::applySessionBytes (juce::int64 sent, juce::int64 received)
{
    // Unchanged totals return early, so repeated snapshots cause no repaint.
    if (sessionBytesShown[0] == sent && sessionBytesShown[1] == received)
        return;
    sessionBytesShown[0] = sent;
    sessionBytesShown[1] = received;
    repaint();
}

juce::String NetworkTab::sessionDataText() const
{
    // The arrows and the dot are written as UTF-8 bytes and need CharPointer_UTF8, because
    // juce::String expects plain char literals to be ASCII.
    return juce::String (juce::CharPointer_UTF8 ("\xe2\x86\x91 ")) + formatBytes (sessionBytesShown[0]) +
           juce::String (juce::CharPointer_UTF8 (" sent  \xc2\xb7  \xe2\x86\x93 ")) +
           formatBytes (sessionBytesShown[1]) + " received";
}

void NetworkTab::restyle (const tokens::Tokens* newTokens)
{
    for (auto& card : pairingCards)
        card.applyTokens (newTokens);
    cloudSyncCell.applyTokens (newTokens);
    uploadSlider.applyTokens (newTokens);
    pauseToggle.applyTokens (newTokens);
    // Null tokens are still passed to the children above, but the colours below are read from
    // them, so the method has to stop here.
    if (newTokens == nullptr)
        return;
    auto& e = nameCell.editor;
    e.setColour (juce::TextEditor::backgroundColourId, newTokens->surface1);
    e.setColour (juce::TextEditor::textColourId, newTokens->textStrong);
    e.setColour (juce::TextEditor::outlineColourId, newTokens->surface4);
    e.setColour (juce::TextEditor::focusedOutlineColourId, newTokens->accent);
    e.setColour (juce::CaretComponent::caretColourId, newTokens->accentStrong);
    // Setting the text colour affects only text entered later, so the text already in the editor
    // is recoloured separately.
    e.applyColourToAllText (newTokens->textStrong);
    setColour (juce::Label::textColourId, newTokens->textStrong);
}

// First y below the cards. With a header height of 60, s is 18 and the rows start at 18 + 84 + 72
// * 3 = 318, which is 22 pixels below the last card's end at 296.
int NetworkTab::rowsTop() const
{
    const int s = headerHeight() - 42;
    return s + 84 + networkCardPitch * (int) pairingCards.size();
}

void NetworkTab::resized()
{
    const int s = headerHeight() - 42;
    // The cards start 28 pixels below the header, which leaves room for the 18 pixel caption that
    // paint draws there.
    int y = s + 70;
    for (auto& card : pairingCards)
    {
        card.setBounds (0, y, getWidth(), networkCardHeight);
        y += networkCardPitch;
    }
    y = rowsTop();
    for (auto& row : rows)
    {
        int h = row->preferredHeight();
        // These two rows hold painted text and no control, so their minimum height is set here: 64
        // leaves room for two server lines, and 28 matches the height of the dropped-frames text.
        if (row.get() == helpersRow)
            h = juce::jmax (h, 64);
        if (row.get() == droppedRow)
            h = juce::jmax (h, 28);
        row->setBounds (0, y, getWidth(), h);
        y += h + rowGap;
    }
    // Takes off the gap added after the last row.
    contentHeight = y - rowGap;
    // Placed after the loop, with fixed offsets that stay the same wherever the row ends up. The
    // jmax keeps the width from going negative on a narrow tab.
    nameCell.setBounds (Field::controlX, 13, juce::jmax (0, getWidth() - 256), 30);
    uploadSlider.setSize (juce::jmax (0, juce::jmin (uploadSlider.getWidth(), 380)), 36);
    pauseToggle.setBounds (Field::controlX, 6, 46, 22);
}

void NetworkTab::paint (juce::Graphics& g)
{
    TabBase::paint (g);
    // Nothing below can be drawn without colours or without the rows that give the positions. The
    // session row is checked on its own further down, so its absence would cost only that line.
    if (themeTokens == nullptr || helpersRow == nullptr || droppedRow == nullptr)
        return;
    const auto& t = *themeTokens;
    const int width = getWidth();
    g.setColour (t.textFaint);
    g.setFont (widgets::boldCapsFont10());
    g.drawText ("PAIRING METHODS", 0, headerHeight(), width, 18, juce::Justification::topLeft, true);

    const juce::Rectangle<int> box (Field::controlX, helpersRow->getY(), juce::jmax (0, width - Field::controlX),
                                    helpersRow->getHeight());
    widgets::fillRounded (g, box.toFloat(), 5.0f, t.surface1);
    widgets::outlineRounded (g, box.toFloat().reduced (0.5f), 5.0f, t.surface4);
    g.setColour (t.textMuted);
    g.setFont (monoFont12());
    // An empty list shows one placeholder line instead of a blank box.
    const auto lines = stunServers.isEmpty() ? juce::StringArray (settings_text::noStunServers) : stunServers;
    // Lines are 22 pixels apart and start 10 below the row's top, so the first two sit at 10 and
    // 32.
    for (int i = 0; i < lines.size(); ++i)
        g.drawText (lines[i], 256, helpersRow->getY() + 10 + 22 * i, width - 268, 22, juce::Justification::centredLeft,
                    true);

    g.setColour (t.textStrong);
    g.setFont (widgets::monoFont (18.0f).boldened());
    // A fixed dash, not a value: the tab holds no dropped-frame count, which is also what the
    // row's help text tells the user.
    g.drawText (juce::CharPointer_UTF8 ("\xe2\x80\x94"), Field::controlX, droppedRow->getY(), 30, 28,
                juce::Justification::centredLeft, true);
    g.setColour (t.textFaint);
    g.setFont (widgets::regularFont13());
    g.drawText ("dropped this session", 288, droppedRow->getY(), width - 288, 28, juce::Justification::centredLeft,
                true);

    if (sessionDataRow != nullptr)
    {
        g.setColour (t.textMuted);
        g.setFont (monoFont12());
        g.drawText (sessionDataText(), Field::controlX, sessionDataRow->getY(), width - Field::controlX, 28,
                    juce::Justification::centredLeft, true);
    }
}
} // namespace kestrove::rewrite::shell::settings_tabs
