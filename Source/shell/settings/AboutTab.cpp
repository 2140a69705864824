/*
 * Shows product information and settings in nine fixed rows, with the texts painted and the
 * controls placed as child components. State comes in through the apply methods and
 * setUpdateStatus, which store it, adjust the controls and ask for a new layout or repaint where
 * needed. User actions go out through the public callbacks. The role is shared state: it decides
 * the descriptions, which capture switches are enabled and whether the resume button shows.
 * paint() and resized() work out row positions separately and must agree.
 */
#include "shell/settings/AboutTab.h"

#include "shell/settings/SettingsFormat.h"
#include "widgets/Typography.h"
#include "widgets/WidgetStyle.h"

namespace kestrove::rewrite::shell::settings_tabs
{
// A const at namespace scope is normally local to its source file; the extern declaration in the
// included header is what lets other files link to this one.
const char* const productLogoSvg =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 20 20">)"
    R"(<circle cx="10" cy="10" r="9" fill="#5b8cff"/>)"
    R"(<path d="M5 11 L8 7 L11 12 L15 6" fill="none" stroke="#ffffff" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round"/>)"
    R"(</svg>)";

namespace
{
// Titles and descriptions end at 220 and the controls start at 244, which leaves a gap of 24
// pixels between the columns.
constexpr int rowTitleWidth = 220;
constexpr int aboutControlX = 244;
constexpr int statusWidth = 320;
constexpr int statusToButtonGap = 12;

// The index is the row number shared with rowDescription() and the multiples of rowPitch in
// resized(). "Hub capture" is index 5, so its text is case 5 and its switch sits at r + 5 *
// rowPitch. Moving a row means changing all three.
const char* const rowTitles[9] = { "Updates",
                                   "Crash reports",
                                   "Third-party notices",
                                   "Tour",
                                   "Instance role",
                                   "Hub capture",
                                   "Accept track captures",
                                   "Send crash reports",
                                   "Share bandwidth stats" };

void smallButton (widgets::KSButton& b, const juce::String& text, widgets::KSButton::Variant v)
{
    b.setText (text);
    b.setVariant (v);
    b.setSize (widgets::KSButton::Size::small);
}
} // namespace

AboutTab::AboutTab()
{
    // Parsing can yield no drawable, which is why paint() checks the pointer before drawing.
    logo = juce::Drawable::createFromImageData (productLogoSvg, std::strlen (productLogoSvg));
    updatePill.setShowDot (true);
    addAndMakeVisible (updatePill);
    using V = widgets::KSButton::Variant;
    smallButton (checkNowButton, "Check now", V::ghost);
    smallButton (openReportsButton, "Open report folder", V::ghost);
    smallButton (viewLicensesButton, "View licenses", V::ghost);
    smallButton (showTourButton, "Show tour", V::ghost);
    smallButton (resumeButton, "Resume paused", V::secondary);
    addAndMakeVisible (checkNowButton);
    // Added hidden; applyCrashReports shows it once at least one report is stored.
    addChildComponent (openReportsButton);
    addAndMakeVisible (viewLicensesButton);
    addAndMakeVisible (showTourButton);
    fillRoleMenu();
    // Menu ids are the role plus one, because a ComboBox uses id 0 for "nothing selected". Role 0,
    // the Hub, is therefore id 1.
    roleMenu.setSelectedId (1, juce::dontSendNotification);
    addAndMakeVisible (roleMenu);
    hubCaptureToggle.setOn (true);
    acceptCapturesToggle.setOn (true);
    sendCrashReportsToggle.setOn (false);
    shareStatsToggle.setOn (false);
    for (auto* t : { &hubCaptureToggle, &acceptCapturesToggle })
        addAndMakeVisible (t);
    addChildComponent (resumeButton);
    for (auto* t : { &sendCrashReportsToggle, &shareStatsToggle })
        addAndMakeVisible (t);

    // The handlers are attached after the starting values are set, so the setup above cannot reach
    // them. They look up the public callbacks when a control is used, so the owner may assign
    // those after construction.
    roleMenu.onChange = [this] { roleMenuChanged(); };
    hubCaptureToggle.onChange = [this] (bool on) { widgets::invokeIfSet (onHubCaptureChanged, on); };
    acceptCapturesToggle.onChange = [this] (bool on) { widgets::invokeIfSet (onAcceptTrackCapturesChanged, on); };
    sendCrashReportsToggle.onChange = [this] (bool on) { widgets::invokeIfSet (onSendCrashReportsChanged, on); };
    shareStatsToggle.onChange = [this] (bool on) { widgets::invokeIfSet (onShareBandwidthStatsChanged, on); };
    resumeButton.onClick = [this] { widgets::invokeIfSet (onResumePausedTracks); };

    // Gives the pill a text and tone from a default result, before any check has reported.
    setUpdateStatus ({});
}

juce::String AboutTab::subtitle() const
{
    return juce::String ("Tavorine v") + settings_text::productVersion;
}

// Clearing the menu drops its selection, so the caller has to select the current role again
// afterwards. The ids stay the same without the Hub entry: Contribute is still 2.
void AboutTab::fillRoleMenu()
{
    roleMenu.clear (juce::dontSendNotification);
    if (! hubUnavailable)
        roleMenu.addItem ("Hub", 1);
    roleMenu.addItem ("Contribute", 2);
    roleMenu.addItem ("Playback", 3);
}

void AboutTab::roleMenuChanged()
{
    // Id 3 becomes role 2. An empty selection, id 0, is clamped to role 0, so the test below has
    // to look at the raw id to avoid taking it for the Hub.
    const int picked = juce::jlimit (0, 2, roleMenu.getSelectedId() - 1);
    if (roleMenu.getSelectedId() < 1 || picked == instanceRole)
        return;
    // The role changes only when the callback agrees. On a refusal, or with no callback set, the
    // menu goes back to the old role without notification, which would otherwise run this handler
    // again.
    if (onRoleChangeRequested && onRoleChangeRequested (picked))
        instanceRole = picked;
    else
        roleMenu.setSelectedId (instanceRole + 1, juce::dontSendNotification);
    repaint();
}

void AboutTab::setUpdateStatus (const engine::UpdateCheckResult& result)
{
    setUpdateStatus (result, juce::Time::currentTimeMillis());
}

// Taking the time as a parameter lets a caller get the pill for a chosen moment; the other
// overload passes the current time.
void AboutTab::setUpdateStatus (const engine::UpdateCheckResult& result, juce::int64 nowMs)
{
    const auto pill = updatePillFor (result, nowMs);
    updatePill.setShowDot (true);
    updatePill.setText (pill.text);
    updatePill.setKind (pill.tone);
    checkNowButton.setEnabled (pill.checkEnabled);
    // The pill's width follows its text and the check button is placed 12 pixels after it, so a
    // new text needs a new layout.
    relayoutIfSized();
    repaint();
}

bool AboutTab::applyCrashReports (int count, int captureState)
{
    crashReportCount = juce::jmax (0, count);
    crashCaptureState = captureState;
    const bool show = crashReportCount > 0;
    // Reports a change only when the button appears or disappears: going from 0 to 3 reports gives
    // true, from 3 to 5 false. The layout is refreshed in both cases, because the status text in
    // front of the button may have changed width.
    const bool moved = openReportsButton.isVisible() != show;
    openReportsButton.setVisible (show);
    relayoutIfSized();
    repaint();
    return moved;
}

void AboutTab::applyHubUnavailable (bool unavailable)
{
    if (unavailable == hubUnavailable)
        return;
    hubUnavailable = unavailable;
    // The Hub can no longer be chosen, so the role falls back to Contribute. When the Hub becomes
    // available again, this method does not restore the earlier role.
    if (hubUnavailable && instanceRole == 0)
        instanceRole = 1;
    fillRoleMenu();
    roleMenu.setSelectedId (instanceRole + 1, juce::dontSendNotification);
}

void AboutTab::applyRole (int role, bool locked)
{
    instanceRole = juce::jlimit (0, 2, role);
    // Repeats the fallback of applyHubUnavailable, so that the two methods give the same role in
    // whichever order they are called.
    if (hubUnavailable && instanceRole == 0)
        instanceRole = 1;
    roleLocked = locked;
    // Set without notification, because a role that comes from outside must not be requested again
    // through onRoleChangeRequested.
    roleMenu.setSelectedId (instanceRole + 1, juce::dontSendNotification);
    roleMenu.setEnabled (! locked);
    refreshRoleControls();
}

void AboutTab::applyCaptureToggles (bool hubCapture, bool acceptTrackCaptures)
{
    if (hubCaptureToggle.isOn() != hubCapture)
        hubCaptureToggle.setOn (hubCapture);
    if (acceptCapturesToggle.isOn() != acceptTrackCaptures)
        acceptCapturesToggle.setOn (acceptTrackCaptures);
}

void AboutTab::applyPausedTracks (int count)
{
    pausedTrackCount = juce::jmax (0, count);
    // The label is set before the refresh because resized() takes the button's width from its
    // text.
    resumeButton.setText (resumeLabel (pausedTrackCount));
    refreshRoleControls();
}

// Brings the Hub's controls in line with the role, the paused count and the layout. The switches
// are only disabled for other roles and keep their on or off state.
void AboutTab::refreshRoleControls()
{
    const bool hub = instanceRole == 0;
    hubCaptureToggle.setEnabled (hub);
    acceptCapturesToggle.setEnabled (hub);
    resumeButton.setVisible (hub && pausedTrackCount >= 1);
    relayoutIfSized();
    repaint();
}

juce::String AboutTab::rowDescription (int row) const
{
    switch (row)
    {
        case 0:
            return "Weekly manifest check; inert until a cloud origin is configured.";
        case 1:
            return "Written locally when the plugin crashes.";
        case 2:
            return "License texts for the open-source components Tavorine uses.";
        case 3:
            return "Replay the 4-step intro overlay.";
        case 4:
            // The lock is tested first, so a locked role shows how to unlock it instead of what
            // the role does.
            if (roleLocked)
                return "End the session to change role.";
            if (instanceRole == 1)
                return "Captures THIS track and shares it to the session.";
            if (instanceRole == 2)
                return "Plays a chosen peer stream here.";
            return "Collects everyone's tracks into one synced timeline (you host).";
        case 5:
            return instanceRole != 0 ? "Hub role only."
                                     : "On: capture your master bus. Off: hub-only (relay and aggregate peers, no "
                                       "master of your own).";
        case 6:
            if (instanceRole != 0)
                return "Hub role only.";
            // This is the same limit that refreshRoleControls uses for the resume button, so the
            // text speaks of Resume exactly when the Hub role has paused tracks to resume.
            if (pausedTrackCount < 1)
                return "On: contributing tracks may add captures to this session. Off: none of them can, whatever "
                       "their own pause chip in the playlist says.";
            return "On: contributing tracks may add captures to this session. Some tracks are paused individually; "
                   "Resume clears every one of them, including tracks not currently showing a lane.";
        case 7:
            return "Off by default. When on, stored crash reports (a machine hash, stack trace, app version and OS) "
                   "are uploaded so we can fix crashes.";
        case 8:
            return "Off by default. Anonymous: a scrambled session id, whether the link went through our servers, "
                   "bytes sent and received, peer count, window start and end times. No IPs, no names.";
        default:
            return {};
    }
}

juce::String AboutTab::crashStatusText() const
{
    // Any state other than 1 or 2 reads as not installed. Three reports with state 2 give "3
    // stored, capture active".
    const char* capture = crashCaptureState == 2   ? "active"
                          : crashCaptureState == 1 ? "partial (a host can silence it)"
                                                   : "not installed";
    return juce::String (crashReportCount) + " stored, capture " + capture;
}

// The card in paint() is 84 pixels high, so the rows start 18 pixels below it. paint() adds the
// same 102 itself; change both together.
int AboutTab::firstRowTop() const
{
    return headerHeight() + 102;
}

void AboutTab::resized()
{
    const int r = firstRowTop();
    const auto place = [] (widgets::KSButton& b, int x, int y) { b.setBounds (x, y, b.getIdealWidth(), 26); };
    updatePill.setBounds (aboutControlX, r, updatePill.getIdealWidth(), 22);
    // The button is 26 high and the pill 22, so starting two pixels higher puts both on the same
    // centre line.
    place (checkNowButton, updatePill.getRight() + 12, r - 2);
    // The report folder button sits after the measured status text, so neither covers the other.
    const int statusRight =
        aboutControlX + juce::jmin (statusWidth, widgets::textWidthCeil (monoFont12(), crashStatusText()));
    // The text is measured in the font paint() uses and capped at the width it is drawn in, so the
    // button starts at 244 + 320 + 12 = 576 at the latest.
    place (openReportsButton, statusRight + statusToButtonGap, r + rowPitch);
    place (viewLicensesButton, aboutControlX, r + 2 * rowPitch);
    place (showTourButton, aboutControlX, r + 3 * rowPitch);
    // The menu follows the tab's width within limits: a width of 400 gives 144, 700 gives the
    // maximum of 220, and 380 gives the minimum of 140.
    roleMenu.setBounds (aboutControlX, r + 4 * rowPitch, juce::jlimit (140, 220, getWidth() - 256), 28);
    hubCaptureToggle.setBounds (aboutControlX, r + 5 * rowPitch, 44, 24);
    acceptCapturesToggle.setBounds (aboutControlX, r + 6 * rowPitch, 44, 24);
    place (resumeButton, acceptCapturesToggle.getRight() + 12, r + 6 * rowPitch - 2);
    sendCrashReportsToggle.setBounds (aboutControlX, r + 7 * rowPitch, 44, 24);
    shareStatsToggle.setBounds (aboutControlX, r + 8 * rowPitch, 44, 24);
    // The last row starts 646 pixels below the header and its pitch ends at 714; the total of 756
    // leaves 42 pixels under it.
    contentHeight = headerHeight() - 42 + 798;
}

void AboutTab::paint (juce::Graphics& g)
{
    TabBase::paint (g);
    // The colours below all come from the tokens, so nothing more can be drawn without them.
    if (themeTokens == nullptr)
        return;
    const auto& t = *themeTokens;
    const int width = getWidth();
    const int y0 = headerHeight();
    widgets::fillRounded (g, { 0.0f, (float) y0, (float) (width - 32), 84.0f }, 7.0f, t.surface3);
    // The outline is inset by half a pixel on each side, 83 high against the fill's 84, so its
    // line stays on the card.
    widgets::outlineRounded (g, { 0.5f, (float) y0 + 0.5f, (float) juce::jmax (0, width - 33), 83.0f }, 7.0f,
                             t.accent.withAlpha (0.3f));
    if (logo != nullptr)
        logo->drawWithin (g, { 16.0f, (float) y0 + 14.0f, 20.0f, 20.0f }, juce::RectanglePlacement::centred, 1.0f);
    g.setColour (t.textStrong);
    g.setFont (widgets::monoFont (15.0f).boldened());
    g.drawText ("Tavorine", 40, y0 + 12, 120, 20, juce::Justification::centredLeft, true);
    g.setColour (t.textFaint);
    g.setFont (monoFont12());
    g.drawText (juce::String ("v") + settings_text::productVersion, 132, y0 + 14, 80, 16,
                juce::Justification::centredLeft, true);
    g.setColour (t.textMuted);
    g.setFont (widgets::regularFont13());
    g.drawFittedText ("Async master-bus collaboration over WebRTC. Drop in, share a session, mix together, across "
                      "time zones, across DAWs.",
                      16, y0 + 38, width - 64, 34, juce::Justification::topLeft, 3, 1.0f);

    const int yr = y0 + 102;
    for (int i = 0; i < 9; ++i)
    {
        const int y = yr + rowPitch * i;
        g.setColour (t.textStrong);
        g.setFont (widgets::regularFont13());
        g.drawText (rowTitles[i], 0, y, rowTitleWidth, 18, juce::Justification::topLeft, true);
        g.setColour (t.textFaint);
        // The title takes 18 pixels and the description runs from 20 to 56, which leaves 12 before
        // the next row at 68.
        g.drawFittedText (rowDescription (i), 0, y + 20, rowTitleWidth, 36, juce::Justification::topLeft, 2, 1.0f);
    }
    g.setColour (t.textMuted);
    g.setFont (monoFont12());
    g.drawText (crashStatusText(), aboutControlX, yr + rowPitch, statusWidth, 26, juce::Justification::centredLeft,
                true);
}

void AboutTab::restyle (const tokens::Tokens* newTokens)
{
    // The child widgets receive the pointer even when it is null. The role menu takes plain
    // colours, so it is skipped then and keeps the ones it has.
    updatePill.applyTokens (newTokens);
    for (auto* b : { &checkNowButton, &openReportsButton, &viewLicensesButton, &showTourButton, &resumeButton })
        b->applyTokens (newTokens);
    for (auto* t : { &hubCaptureToggle, &acceptCapturesToggle, &sendCrashReportsToggle, &shareStatsToggle })
        t->applyTokens (newTokens);
    if (newTokens == nullptr)
        return;
    roleMenu.setColour (juce::ComboBox::backgroundColourId, newTokens->surface1);
    roleMenu.setColour (juce::ComboBox::textColourId, newTokens->textStrong);
    roleMenu.setColour (juce::ComboBox::outlineColourId, newTokens->surface4);
    roleMenu.setColour (juce::ComboBox::arrowColourId, newTokens->textFaint);
    roleMenu.setColour (juce::ComboBox::focusedOutlineColourId, newTokens->accent);
}
} // namespace kestrove::rewrite::shell::settings_tabs
