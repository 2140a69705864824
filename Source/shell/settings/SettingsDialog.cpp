/*
 * Draws the modal settings card and keeps its tabs in step with the application's state. The
 * dialog owns all tabs but puts one at a time into the scrolling page; selectTab changes
 * currentTab, showCurrentTab swaps the viewed component and layoutCurrentTab fits its height.
 * State arrives through refreshFromSnapshot, which compares it with lastSnapshot and pushes just
 * the groups that differ into the tabs. User actions leave through callbacks set by the setOn
 * methods or the public members. Because hidden tabs are not children of the page, themes and
 * reduced motion are handed to each tab directly.
 */
#include "shell/settings/SettingsDialog.h"

#include "shell/settings/SettingsFormat.h"
#include "widgets/KSToggle.h"
#include "widgets/Typography.h"
#include "widgets/WidgetStyle.h"

#include <cmath>

namespace kestrove::rewrite::shell
{
namespace
{
constexpr juce::uint32 dimColour = 0xff04070a;
constexpr float dimAlpha = 0.68f;
constexpr int sidebarWidth = 210;
constexpr int pageX = 240;
// Width taken off the tab for the vertical scroll bar: the bar is 8 thick, which leaves a gap of
// 2.
constexpr int scrollBarRoom = 10;
// Spare pixels under the content, counted when deciding whether the tab must grow beyond the page.
constexpr int contentSlack = 8;

struct TabEntry
{
    // The index is what currentTab holds and what tabFor switches on, so it must agree with the
    // cases there; the order of the entries only sets the order of the buttons.
    const char* label;
    int index;
};
constexpr TabEntry sidebar[] = { { "Audio", 0 }, { "Cache", 1 },   { "Network", 2 }, { "Display", 3 },
                                 { "Theme", 4 }, { "Account", 5 }, { "About", 6 } };

// A value for a control: NaN never reaches one (it takes `fallback`), infinities clamp to the range.
float finiteOr (double value, float fallback)
{
    // NaN has to be caught here because juce::jlimit compares with less-than, which is false for
    // NaN, and would pass it straight through. Infinity is left for the caller's jlimit to cut to
    // the nearest end.
    return std::isnan (value) ? fallback : (float) value;
}
} // namespace

SettingsDialog::TabButton::TabButton (SettingsDialog& owner, int index, juce::String text)
    : dialog (owner), tabIndex (index), label (std::move (text))
{
    setMouseCursor (juce::MouseCursor::PointingHandCursor);
}

void SettingsDialog::TabButton::mouseDown (const juce::MouseEvent&)
{
    // The tab changes on the press, not on the release.
    dialog.selectTab (tabIndex);
}

void SettingsDialog::TabButton::paint (juce::Graphics& g)
{
    // The button keeps no theme or selection of its own but reads both from the dialog, so whoever
    // changes either must repaint the buttons, as selectTab and applyTokens do.
    const auto* t = dialog.getTokens();
    if (t == nullptr)
        return;
    const bool selected = tabIndex == dialog.currentTab;
    if (selected)
        widgets::fillRounded (g, getLocalBounds().toFloat(), 7.0f, t->accent.withAlpha (0.1f));
    g.setColour (selected ? t->accent : t->textMuted);
    g.setFont (widgets::monoFont (13.0f));
    g.drawText (label, 10, 0, getWidth() - 20, getHeight(), juce::Justification::centredLeft, true);
}

SettingsDialog::SettingsDialog()
{
    closeButton.setIcon (widgets::IconId::close);
    // Only the vertical bar may appear; layoutCurrentTab makes the tab narrower than the page, so
    // there is nothing to scroll sideways.
    page.setScrollBarsShown (true, false, false, false);
    page.setScrollBarThickness (8);
    retrySaveButton.setText ("Retry save");
    retrySaveButton.setVariant (widgets::KSButton::Variant::primary);
    retrySaveButton.setSize (widgets::KSButton::Size::small);
    showFileButton.setText ("Show file");
    showFileButton.setVariant (widgets::KSButton::Variant::secondary);
    showFileButton.setSize (widgets::KSButton::Size::small);
    audioTab = std::make_unique<settings_tabs::AudioTab>();
    cacheTab = std::make_unique<settings_tabs::CacheTab>();
    networkTab = std::make_unique<settings_tabs::NetworkTab>();
    syncTab = std::make_unique<settings_tabs::SyncTab>();
    themeTab = std::make_unique<settings_tabs::ThemeTab>();
    accountTab = std::make_unique<settings_tabs::AccountTab>();
    aboutTab = std::make_unique<settings_tabs::AboutTab>();
    notices = std::make_unique<settings_tabs::NoticesOverlay>();
    for (const auto& entry : sidebar)
        tabButtons.push_back (std::make_unique<TabButton> (*this, entry.index, entry.label));

    for (auto& b : tabButtons)
        addAndMakeVisible (*b);
    addAndMakeVisible (closeButton);
    addAndMakeVisible (page);
    // These are added hidden: the two buttons appear when a snapshot reports a failed save, the
    // notices when the About tab asks for them.
    addChildComponent (retrySaveButton);
    addChildComponent (showFileButton);
    addChildComponent (*notices);

    closeButton.onClick = [this] { widgets::invokeIfSet (onClose); };
    retrySaveButton.onClick = [this] { widgets::invokeIfSet (onRetrySave); };
    showFileButton.onClick = [this] { widgets::invokeIfSet (onRevealSettingsFile); };
    // Making the overlay visible is also what loads its text the first time. It is raised above
    // the other children without taking the keyboard focus.
    aboutTab->viewLicensesButton.onClick = [this]
    {
        notices->setVisible (true);
        notices->toFront (false);
    };
    // Puts the first tab into the page. The page has no size yet, so layoutCurrentTab returns
    // early here and the real layout follows from resized.
    showCurrentTab();
}

SettingsDialog::~SettingsDialog()
{
    // The page only borrows the shown tab, which a unique_ptr of the dialog owns, so it lets go of
    // it before the members are destroyed.
    page.setViewedComponent (nullptr, false);
}

juce::Rectangle<int> SettingsDialog::cardBounds (int width, int height)
{
    // The card keeps a margin of 34 at the sides and 24 above and below until it reaches its
    // limits. A 1000 by 700 dialog gives 860 by 620 at (70, 40). Below the minimum the card stays
    // 320 wide and sticks out: a width of 300 puts its left edge at -10.
    const int cw = juce::jlimit (320, 860, width - 68);
    const int ch = juce::jlimit (240, 620, height - 48);
    return { (width - cw) / 2, (height - ch) / 2, cw, ch };
}

void SettingsDialog::setOnCrossfadeMsChanged (std::function<void (float, bool)> f)
{
    // Both slider handlers need the same function, so they share one copy. The flag tells the
    // receiver which one fired: false for onChange, true for onCommit.
    auto shared = std::make_shared<std::function<void (float, bool)>> (std::move (f));
    audioTab->crossfadeSlider.onChange = [shared] (float ms) { widgets::invokeIfSet (*shared, ms, false); };
    audioTab->crossfadeSlider.onCommit = [shared] (float ms) { widgets::invokeIfSet (*shared, ms, true); };
}

void SettingsDialog::wireSwitch (int index, std::function<void (bool)>& member)
{
    // The handler keeps a reference to the member, not a copy, so the argument must be a field
    // that lives as long as the dialog. Passing a setter's own parameter would leave the reference
    // dangling once the setter returned.
    syncTab->switches[(size_t) index].onChange = [&member] (bool on) { widgets::invokeIfSet (member, on); };
}

void SettingsDialog::setOnReduceMotionChanged (std::function<void (bool)> f)
{
    // The function is moved into the member before wiring, because the switch handler refers to
    // the member. The setters below follow the same pattern.
    onReduceMotionChanged = std::move (f);
    wireSwitch (settings_tabs::SyncTab::reduceMotionSwitch, onReduceMotionChanged);
}

void SettingsDialog::setOnStreamerModeChanged (std::function<void (bool)> f)
{
    onStreamerModeChanged = std::move (f);
    wireSwitch (settings_tabs::SyncTab::streamerModeSwitch, onStreamerModeChanged);
}

void SettingsDialog::setOnRequireJoinApprovalChanged (std::function<void (bool)> f)
{
    onRequireJoinApprovalChanged = std::move (f);
    wireSwitch (settings_tabs::SyncTab::requireApprovalSwitch, onRequireJoinApprovalChanged);
}

void SettingsDialog::setOnLanAutoConnectChanged (std::function<void (bool)> f)
{
    onLanAutoConnectChanged = std::move (f);
    wireSwitch (settings_tabs::SyncTab::lanDiscoverySwitch, onLanAutoConnectChanged);
}

void SettingsDialog::setOnMidiDragWholeStreamChanged (std::function<void (bool)> f)
{
    onMidiDragWholeStreamChanged = std::move (f);
    wireSwitch (settings_tabs::SyncTab::midiWholeStreamSwitch, onMidiDragWholeStreamChanged);
}

void SettingsDialog::setOnUiScalePercentChanged (std::function<void (int)> f)
{
    onUiScalePercentChanged = std::move (f);
    // The slider works in floats while the callback takes whole percent, so 124.6 is reported as
    // 125.
    syncTab->scaleSlider.onChange = [this] (float v)
    { widgets::invokeIfSet (onUiScalePercentChanged, juce::roundToInt (v)); };
}

settings_tabs::TabBase* SettingsDialog::tabFor (int index) const
{
    switch (index)
    {
        case 1:
            return cacheTab.get();
        case 2:
            return networkTab.get();
        case 3:
            return syncTab.get();
        case 4:
            return themeTab.get();
        case accountTabIndex:
            return accountTab.get();
        case 6:
            return aboutTab.get();
        default:
            // Index 0 and any unknown index fall back to the Audio tab, so callers get a tab once
            // the constructor has created them.
            return audioTab.get();
    }
}

settings_tabs::TabBase* SettingsDialog::shownTab() const
{
    // Gives null while the page is empty, which lets showCurrentTab install the first tab.
    return dynamic_cast<settings_tabs::TabBase*> (page.getViewedComponent());
}

void SettingsDialog::showCurrentTab()
{
    auto* tab = tabFor (currentTab);
    if (tab == nullptr || shownTab() == tab)
        return;
    // The false keeps ownership with the dialog; with true the viewport would delete the tab when
    // another replaces it. Each newly shown tab starts at the top, whereas the early return above
    // leaves the scroll position alone when the tab is already shown.
    page.setViewedComponent (tab, false);
    page.setViewPosition (0, 0);
    page.resized();
    layoutCurrentTab();
}

void SettingsDialog::layoutCurrentTab()
{
    auto* tab = tabFor (currentTab);
    if (tab == nullptr || page.getWidth() < 1 || page.getHeight() < 1)
        return;
    const int vw = page.getWidth(), vh = page.getHeight();
    const bool shown = shownTab() == tab;
    // The scroll position is read before the resizing below, because shrinking the tab to the page
    // height makes the viewport move back to the top.
    const int offset = shown ? page.getViewPositionY() : 0;
    // A first pass at the final width measures the content; the height then follows it.
    tab->setSize (juce::jmax (0, vw - scrollBarRoom), vh);
    // Content that fits leaves the tab as tall as the page. With a page height of 568, a content
    // height of 900 gives a tab of 908.
    if (tab->contentHeight + contentSlack > vh)
        tab->setSize (tab->getWidth(), tab->contentHeight + contentSlack);
    // Restores the old position, limited to what the new height allows: 908 - 568 = 340, so an
    // offset of 400 from a formerly taller tab becomes 340.
    if (offset > 0 && shown)
        page.setViewPosition (0, juce::jmin (offset, juce::jmax (0, tab->getHeight() - vh)));
}

void SettingsDialog::selectTab (int index)
{
    if (index == currentTab)
        return;
    // Must be set before showCurrentTab, which picks the tab from it, and before the buttons
    // repaint, since they highlight by it.
    currentTab = index;
    showCurrentTab();
    for (auto& b : tabButtons)
        b->repaint();
    repaint();
}

void SettingsDialog::resized()
{
    const auto card = cardBounds();
    const int cx = card.getX(), cy = card.getY(), cw = card.getWidth(), ch = card.getHeight();
    for (size_t k = 0; k < tabButtons.size(); ++k)
        tabButtons[k]->setBounds (cx + 12, cy + 50 + 32 * (int) k, 186, 30);
    closeButton.setBounds (cx + cw - 44, cy + 18, 28, 28);
    if (settingsSaved)
        page.setBounds (cx + pageX, cy + 26, cw - 270, ch - 52);
    else
    {
        // The buttons are placed from the right, each at its ideal width, with Retry save 8 to the
        // left of Show file. The 40 leaves 10 inside the banner, whose right edge is 30 from the
        // card's. A height of 26 starting 6 below the banner's top centres them in its 38.
        const int w1 = showFileButton.getIdealWidth();
        const int x1 = cx + cw - w1 - 40;
        showFileButton.setBounds (x1, cy + 32, w1, 26);
        const int w2 = retrySaveButton.getIdealWidth();
        retrySaveButton.setBounds (x1 - w2 - 8, cy + 32, w2, 26);
        // The page moves down by bannerShift and loses the same height, so its bottom edge stays
        // 26 above the card's bottom with or without the banner.
        page.setBounds (cx + pageX, cy + 26 + bannerShift, cw - 270, ch - 52 - bannerShift);
    }
    // The overlay gets the dialog's full bounds so that cardBounds yields the same card in both.
    notices->setBounds (getLocalBounds());
    layoutCurrentTab();
}

void SettingsDialog::mouseDown (const juce::MouseEvent& e)
{
    // Only asks to be closed; hiding the dialog is left to the onClose callback.
    if (! cardBounds().contains (e.getPosition()))
        widgets::invokeIfSet (onClose);
}

void SettingsDialog::visibilityChanged()
{
    // Otherwise a dialog closed with the notices open would come back with them still covering it.
    if (! isVisible())
        notices->setVisible (false);
}

void SettingsDialog::paint (juce::Graphics& g)
{
    if (themeTokens == nullptr)
        return;
    const auto& t = *themeTokens;
    const auto card = cardBounds();
    const float cx = (float) card.getX(), cy = (float) card.getY(), cw = (float) card.getWidth(),
                ch = (float) card.getHeight();
    // The order matters from here on: dimming, shadow, card, sidebar, then the texts and the
    // banner, each over the one before.
    g.fillAll (juce::Colour (dimColour).withAlpha (dimAlpha));
    juce::Path cardPath;
    cardPath.addRoundedRectangle (card.toFloat(), 12.0f);
    cardShadow.draw (g, juce::DropShadow (juce::Colours::black.withAlpha (0.6f), 80, { 0, 40 }), cardPath);
    widgets::fillRounded (g, card.toFloat(), 12.0f, t.surface2);
    widgets::outlineRounded (g, { cx + 0.5f, cy + 0.5f, juce::jmax (0.0f, cw - 1.0f), juce::jmax (0.0f, ch - 1.0f) },
                             12.0f, t.surface5);
    widgets::fillRounded (g, { cx, cy, (float) sidebarWidth, ch }, 12.0f, t.surface1);
    g.setColour (t.surface4);
    g.fillRect (cx + 209.5f, cy, 1.0f, ch);
    g.setColour (t.textFaint);
    g.setFont (widgets::boldCapsFont10());
    g.drawText ("SETTINGS", (int) cx + 22, (int) cy + 20, 180, 14, juce::Justification::topLeft, false);

    if (! settingsSaved)
    {
        widgets::fillRounded (g, { cx + pageX, cy + 26.0f, cw - 270.0f, 38.0f }, 5.0f, t.danger.withAlpha (0.14f));
        widgets::outlineRounded (g, { cx + pageX + 0.5f, cy + 26.5f, juce::jmax (0.0f, cw - 271.0f), 37.0f }, 5.0f,
                                 t.danger.withAlpha (0.45f));
        g.setColour (t.textStrong);
        g.setFont (widgets::fontWithStyle ({}, 12.0f));
        // The message ends 10 before the Retry save button, so this relies on resized having
        // placed that button. With the card at x 70 and the button at 700, the text starts at 322
        // and is 700 - 310 - 22 = 368 wide, ending at 690. In a narrow card the width stops
        // shrinking at 40.
        const int x2 = retrySaveButton.getX();
        const auto text =
            settingsSaveError.isEmpty() ? juce::String (settings_text::saveFailedFallback) : settingsSaveError;
        // The text may wrap to two lines, and the scale of 1.0 keeps it from being squeezed
        // horizontally.
        g.drawFittedText (text, card.getX() + 252, card.getY() + 30, juce::jmax (40, x2 - (card.getX() + pageX) - 22),
                          30, juce::Justification::centredLeft, 2, 1.0f);
    }
}

void SettingsDialog::applyTokens (const tokens::Tokens* newTokens)
{
    Region::applyTokens (newTokens);
    closeButton.refreshIcon();
    closeButton.repaint();
    retrySaveButton.applyTokens (newTokens);
    showFileButton.applyTokens (newTokens);
    if (newTokens != nullptr)
        page.getVerticalScrollBar().setColour (juce::ScrollBar::thumbColourId, newTokens->textFaint);
    // The cast gives the list one element type, as the tabs are of different classes. A new tab
    // has to be added here and to the similar list for reduced motion in applyToTabs.
    for (auto* tab : { (settings_tabs::TabBase*) audioTab.get(), (settings_tabs::TabBase*) cacheTab.get(),
                       (settings_tabs::TabBase*) networkTab.get(), (settings_tabs::TabBase*) syncTab.get(),
                       (settings_tabs::TabBase*) themeTab.get(), (settings_tabs::TabBase*) accountTab.get(),
                       (settings_tabs::TabBase*) aboutTab.get() })
        tab->applyTokens (newTokens);
    notices->applyTokens (newTokens);
    for (auto& b : tabButtons)
        b->repaint();
}

void SettingsDialog::refreshFromSnapshot (const SettingsSnapshot& s, bool full)
{
    // The first snapshot is applied in full whatever the caller asked, because lastSnapshot then
    // holds only defaults and a value equal to its default would never reach its control.
    applyToTabs (s, full || ! hasSnapshot);
}

void SettingsDialog::applyToTabs (const SettingsSnapshot& s, bool all)
{
    const auto& o = lastSnapshot;
    // With all set, every group counts as changed; otherwise only those whose fields differ from
    // the last snapshot. A new snapshot field has to join a group here, and a new group has to be
    // listed in `anything`, or a change in it alone is dropped by the early return.
    const auto changed = [all] (bool differs) { return all || differs; };

    const bool crossfade = changed (! sameNumber (s.crossfadeMs, o.crossfadeMs));
    const bool gate = changed (s.silenceGateEnabled != o.silenceGateEnabled);
    const bool lossless = changed (s.losslessEnabled != o.losslessEnabled);
    const bool usage = changed (s.cacheRows != o.cacheRows || s.cacheUsageBytes != o.cacheUsageBytes ||
                                s.cacheMaxBytes != o.cacheMaxBytes);
    const bool recovery =
        changed (s.resetTrashPresent != o.resetTrashPresent || s.resetRecoveryText != o.resetRecoveryText);
    const bool folder =
        changed (s.cacheFolderPath != o.cacheFolderPath || s.cacheFolderProblem != o.cacheFolderProblem ||
                 s.cacheFolderHint != o.cacheFolderHint);
    const bool custom = changed (s.cacheFolderCustom != o.cacheFolderCustom);
    const bool reference = changed (s.referenceSaveFailed != o.referenceSaveFailed);
    const bool coverage = changed (! sameNumber (s.sessionCoverage, o.sessionCoverage) ||
                                   s.hasAudibleReferences != o.hasAudibleReferences);
    const bool progress = changed (! sameNumber (s.exportProgress, o.exportProgress));
    const bool status = changed (s.exportStatusText != o.exportStatusText);
    const bool exporting = changed (s.exporting != o.exporting);
    const bool exportPass = changed (
        s.exportPassHint != o.exportPassHint || s.exportPassArmLabel != o.exportPassArmLabel ||
        s.exportPassArmEnabled != o.exportPassArmEnabled || s.exportPassSendEnabled != o.exportPassSendEnabled ||
        s.exportPassShowEnabled != o.exportPassShowEnabled);
    const bool names = changed (s.displayName != o.displayName || s.accountUserName != o.accountUserName);
    const bool account = changed (s.accountSignedIn != o.accountSignedIn || s.accountIdentity != o.accountIdentity ||
                                  s.accountCloudAccess != o.accountCloudAccess);
    const bool cloud = changed (s.cloudOriginConfigured != o.cloudOriginConfigured || s.cloudSyncOn != o.cloudSyncOn ||
                                s.cloudSyncStatus != o.cloudSyncStatus);
    const bool upload = changed (s.uploadLimitKBps != o.uploadLimitKBps);
    const bool paused = changed (s.syncPaused != o.syncPaused);
    const bool bytes =
        changed (s.sessionBytesSent != o.sessionBytesSent || s.sessionBytesReceived != o.sessionBytesReceived);
    const bool motion = changed (s.reduceMotion != o.reduceMotion);
    const bool switches =
        changed (s.streamerMode != o.streamerMode || s.lanDiscovery != o.lanDiscovery ||
                 s.midiDragWholeStream != o.midiDragWholeStream || s.requireJoinApproval != o.requireJoinApproval ||
                 s.approvalForced != o.approvalForced);
    const bool scale = changed (s.uiScalePercent != o.uiScalePercent);
    const bool tempo =
        changed (s.sessionTempoText != o.sessionTempoText || s.tempoMapLines != o.tempoMapLines ||
                 s.tempoAuthorityChoices != o.tempoAuthorityChoices || s.tempoAuthorityIndex != o.tempoAuthorityIndex ||
                 s.tempoAuthorityEditable != o.tempoAuthorityEditable || s.applySessionTempo != o.applySessionTempo ||
                 s.applySessionTempoHint != o.applySessionTempoHint ||
                 s.capturedTempoPresent != o.capturedTempoPresent || s.tempoMapChipLabel != o.tempoMapChipLabel);
    const bool theme = changed (s.themeId != o.themeId);
    const bool crash = changed (s.crashReportCount != o.crashReportCount || s.crashCaptureState != o.crashCaptureState);
    const bool consent =
        changed (s.sendCrashReports != o.sendCrashReports || s.shareBandwidthStats != o.shareBandwidthStats);
    const bool hubGone = changed (s.hubUnavailable != o.hubUnavailable);
    const bool role = changed (s.instanceRole != o.instanceRole || s.roleLocked != o.roleLocked);
    const bool captures = changed (s.hubCapture != o.hubCapture || s.acceptTrackCaptures != o.acceptTrackCaptures);
    const bool pausedTracks = changed (s.pausedTrackCount != o.pausedTrackCount);
    const bool update = changed (! sameUpdateCheck (s.updateCheck, o.updateCheck));
    // Compared with the dialog's own fields rather than the last snapshot, since those are what
    // paint and resized read.
    const bool saved = changed (s.settingsSaved != settingsSaved || s.settingsSaveError != settingsSaveError);

    const bool anything = crossfade || gate || lossless || usage || recovery || folder || custom || reference ||
                          coverage || progress || status || exporting || exportPass || names || account || cloud ||
                          upload || paused || bytes || motion || switches || scale || tempo || theme || crash ||
                          consent || hubGone || role || captures || pausedTracks || update || saved;
    if (! anything)
        return;

    bool relayout = false;
    // Audio.
    auto& audio = *audioTab;
    // A NaN leaves the slider where it is, and an infinite value ends up at 0 or at
    // maxCrossfadeMs.
    if (crossfade)
        audio.crossfadeSlider.setValue (juce::jlimit (0.0f, settings_tabs::AudioTab::maxCrossfadeMs,
                                                      finiteOr (s.crossfadeMs, audio.crossfadeSlider.getValue())));
    if (gate)
        audio.silenceGateToggle.setOn (s.silenceGateEnabled);
    if (lossless)
        audio.flacStreamingToggle.setOn (s.losslessEnabled);

    // Cache.
    auto& cache = *cacheTab;
    // Collects whether any call below reports a moved row. The calls stand on the right of |=, so
    // each still runs when an earlier one has returned true; joining them with || would skip the
    // later ones.
    bool cacheMoved = false;
    if (usage)
        cacheMoved |= cache.applyUsage (s.cacheRows, s.cacheUsageBytes, s.cacheMaxBytes);
    if (recovery)
        cacheMoved |= cache.applyResetRecovery (s.resetTrashPresent, s.resetRecoveryText);
    if (folder)
        cacheMoved |= cache.applyFolder (s.cacheFolderPath, s.cacheFolderHint, s.cacheFolderProblem);
    if (custom)
        cacheMoved |= cache.applyFolderCustom (s.cacheFolderCustom);
    if (reference)
        cacheMoved |= cache.applyReferenceSaveFailed (s.referenceSaveFailed);
    // An unknown coverage (NaN) is treated as 0 for both the help text and the enabling of the
    // export controls.
    const double coverageValue = std::isnan (s.sessionCoverage) ? 0.0 : s.sessionCoverage;
    if (coverage || progress || status || exporting)
        cacheMoved |= cache.applyExportMixHelp (coverageValue, s.hasAudibleReferences, s.exporting, s.exportProgress,
                                                s.exportStatusText);
    // Runs whenever anything at all has changed, without a group of its own.
    cache.applyExportEnablement (s.exporting, coverageValue, s.hasAudibleReferences);
    if (exportPass)
        cacheMoved |= cache.applyExportPass (s);
    if (hubGone)
        cacheMoved |= cache.applyHubUnavailable (s.hubUnavailable);
    if (cacheMoved)
    {
        // JUCE calls resized only when a size really changes, so rows that moved inside an
        // unchanged tab need this explicit layout. It also covers the case where another tab is
        // showing, which layoutCurrentTab would not reach.
        cache.relayoutIfSized();
        relayout = true;
    }
    cache.repaint();

    // Network.
    auto& network = *networkTab;
    if (names)
    {
        network.setName (s.displayName);
        if (network.applyAccountName (s.accountUserName))
        {
            network.relayoutIfSized();
            relayout = true;
        }
    }
    if (cloud)
        relayout |= network.applyCloudSyncState (s.cloudOriginConfigured, s.cloudSyncOn, s.cloudSyncStatus);
    // A negative limit is shown as 0.
    if (upload)
        network.applyUploadLimit (juce::jmax (0, s.uploadLimitKBps));
    if (paused)
        network.applyPaused (s.syncPaused);
    if (bytes)
        network.applySessionBytes (s.sessionBytesSent, s.sessionBytesReceived);

    // Display.
    auto& sync = *syncTab;
    if (motion)
    {
        sync.switches[settings_tabs::SyncTab::reduceMotionSwitch].setOn (s.reduceMotion);
        // Goes through the tabs one by one, because a search from the page would find only the tab
        // currently in it.
        for (auto* tab :
             { (juce::Component*) audioTab.get(), (juce::Component*) cacheTab.get(),
               (juce::Component*) networkTab.get(), (juce::Component*) syncTab.get(), (juce::Component*) themeTab.get(),
               (juce::Component*) accountTab.get(), (juce::Component*) aboutTab.get() })
            widgets::applyReduceMotion (*tab, s.reduceMotion);
    }
    if (switches)
    {
        sync.switches[settings_tabs::SyncTab::streamerModeSwitch].setOn (s.streamerMode);
        sync.switches[settings_tabs::SyncTab::lanDiscoverySwitch].setOn (s.lanDiscovery);
        sync.switches[settings_tabs::SyncTab::midiWholeStreamSwitch].setOn (s.midiDragWholeStream);
        auto& approval = sync.switches[settings_tabs::SyncTab::requireApprovalSwitch];
        approval.setOn (s.requireJoinApproval);
        // While approval is forced the switch still shows the snapshot's value but cannot be
        // operated.
        approval.setEnabled (! s.approvalForced);
    }
    if (scale)
        sync.scaleSlider.setValue ((float) juce::jlimit (settings_tabs::SyncTab::minScalePercent,
                                                         settings_tabs::SyncTab::maxScalePercent, s.uiScalePercent));
    // The braces fill the argument by position, so the order must be kept: capturedTempoPresent
    // comes before applySessionTempoHint, unlike in the comparison above.
    if (tempo)
        relayout |= sync.applyTempo ({ s.sessionTempoText, s.tempoMapLines, s.tempoAuthorityChoices,
                                       s.tempoAuthorityIndex, s.tempoAuthorityEditable, s.applySessionTempo,
                                       s.capturedTempoPresent, s.applySessionTempoHint, s.tempoMapChipLabel });

    // Theme.
    if (theme && themeTab->currentTheme != s.themeId)
    {
        // Skipped even on a full refresh when the tab already holds this id, which saves a
        // repaint.
        themeTab->currentTheme = s.themeId;
        themeTab->repaint();
    }

    // Account.
    if (names || account)
        relayout |= accountTab->applyAccount (
            { s.accountSignedIn, s.accountUserName, s.accountIdentity, s.accountCloudAccess });

    // About.
    auto& about = *aboutTab;
    if (crash)
        relayout |= about.applyCrashReports (s.crashReportCount, s.crashCaptureState);
    if (consent)
    {
        about.sendCrashReportsToggle.setOn (s.sendCrashReports);
        about.shareStatsToggle.setOn (s.shareBandwidthStats);
    }
    if (hubGone)
        about.applyHubUnavailable (s.hubUnavailable);
    // Also repeated when the hub's availability changes, and then after applyHubUnavailable.
    if (role || hubGone)
        about.applyRole (s.instanceRole, s.roleLocked);
    if (captures)
        about.applyCaptureToggles (s.hubCapture, s.acceptTrackCaptures);
    if (pausedTracks)
        about.applyPausedTracks (s.pausedTrackCount);
    if (update)
        about.setUpdateStatus (s.updateCheck);
    // No result is taken from these About calls, so their group flags stand in for a possible
    // change of height; at worst this costs one unneeded layout pass.
    relayout |= role || hubGone || pausedTracks;

    // The dialog.
    if (saved && (all || s.settingsSaved != settingsSaved || s.settingsSaveError != settingsSaveError))
    {
        // The fields are updated first because resized decides by settingsSaved whether to make
        // room for the banner.
        settingsSaved = s.settingsSaved;
        settingsSaveError = s.settingsSaveError;
        retrySaveButton.setVisible (! settingsSaved);
        showFileButton.setVisible (! settingsSaved);
        resized();
        repaint();
    }

    // Stored only after all comparisons, since `o` refers to this same object and would otherwise
    // equal the new snapshot.
    lastSnapshot = s;
    hasSnapshot = true;
    // One layout at the end serves all the groups, however many asked for it. Only the current tab
    // is fitted; the others get their height when they are next shown.
    if (relayout)
        layoutCurrentTab();
}
} // namespace kestrove::rewrite::shell
