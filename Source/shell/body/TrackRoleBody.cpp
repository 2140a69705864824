/*
 * Creates the role controls, decides which of them show and places them in the centred column.
 * refreshRoleControls turns the public fields into visibility, and resized reads that visibility
 * to decide what takes up room, so it has to run afterwards. rebuildRows makes rows without
 * bounds, which also get their place only in resized. User input leaves through the optional
 * callbacks, each checked before it is called. The painting code repeats the vertical offsets used
 * here, so the two must change together.
 */
#include "shell/body/TrackRoleBody.h"

#include "widgets/Typography.h"

namespace kestrove::rewrite::shell
{
namespace
{
constexpr int kRoleHub = 0;
constexpr int kBodyRoleContribute = 1;
constexpr int kBodyRolePlayback = 2;
const juce::Colour kRolePlaceholderColour (0xff808080);
// At one step per 50 ms tick, 24 steps make a full pulse last 1.2 seconds.
constexpr float kPulseStep = 1.0f / 24.0f;
} // namespace

// Each control is added hidden with addChildComponent; the closing refreshRoleControls shows those
// that fit the starting field values.
TrackRoleBody::TrackRoleBody()
{
    kindChooser.setSegments ({ "AUDIO", "MIDI" });
    kindChooser.onChange = [this] (int index)
    {
        if (onCaptureKindChanged)
            onCaptureKindChanged (index);
    };
    addChildComponent (kindChooser);

    hubButton.setVariant (widgets::KSButton::Variant::primary);
    hubButton.setSize (widgets::KSButton::Size::medium);
    hubButton.setText ("Make this the Hub");
    addChildComponent (hubButton);

    openSettingsButton.setVariant (widgets::KSButton::Variant::primary);
    openSettingsButton.setSize (widgets::KSButton::Size::medium);
    openSettingsButton.setText ("Open Settings");
    addChildComponent (openSettingsButton);

    streamNameEditor.setMultiLine (false);
    streamNameEditor.setTextToShowWhenEmpty ("Name this stream (e.g. Bass)", kRolePlaceholderColour);
    // Return and loss of focus share this, so pressing Return and then leaving the field reports
    // the same text twice.
    const auto commit = [this]
    {
        if (onStreamNameCommitted)
            onStreamNameCommitted (streamNameEditor.getText());
    };
    streamNameEditor.onReturnKey = commit;
    streamNameEditor.onFocusLost = commit;
    addChildComponent (streamNameEditor);

    contributeToggle.setLabel ("Contribute to session");
    contributeToggle.setSubLabel (
        "On: this track's capture is shared. Off: nothing new is captured or sent; anything already shared stays.");
    contributeToggle.onChange = [this] (bool on)
    {
        if (onContributeChanged)
            onContributeChanged (on);
    };
    addChildComponent (contributeToggle);

    hubPicker.onChange = [this] (int index)
    {
        // hubChoices is a public field that can be replaced apart from the picker's segments, so
        // the index is checked against it before use.
        if (onHubPicked && index >= 0 && index < (int) hubChoices.size())
            onHubPicked (hubChoices[(size_t) index].id);
    };
    addChildComponent (hubPicker);

    // The false keeps the viewport from deleting the content, which is a member of this class.
    streamList.setViewedComponent (&streamListContent, false);
    streamList.setScrollBarsShown (true, false);
    addChildComponent (streamList);

    refreshRoleControls();
}

TrackRoleBody::~TrackRoleBody()
{
    streamRows.clear();
}

void TrackRoleBody::refreshRoleControls()
{
    const bool track = role == kBodyRoleContribute || role == kBodyRolePlayback;
    streamList.setVisible (role == kBodyRolePlayback && showHubStreams);
    streamNameEditor.setVisible (role == kBodyRoleContribute);
    // The capture kind follows the instance type: the hint never offers a choice.
    kindChooser.setVisible (false);
    contributeToggle.setVisible (role == kBodyRoleContribute);
    // The hub button takes precedence over the settings button. They share one place in the
    // column, so at most one may be visible.
    const bool hubOffer = role != kRoleHub && canBecomeHub && ! isMidiInstance;
    hubButton.setVisible (hubOffer);
    openSettingsButton.setVisible (role != kRoleHub && settingsPrompt.isNotEmpty() && ! hubOffer);
    // With fewer than two Hubs there is nothing to choose.
    hubPicker.setVisible (track && hubChoices.size() >= 2);
}

void TrackRoleBody::setLinkActivity (const rolemodel::LinkActivityVm& a)
{
    // An unchanged line returns without a repaint, so this can be called repeatedly at little
    // cost.
    if (a.text == linkText && a.detail == linkDetail && a.state == linkState && a.active == linkActive)
        return;
    const bool wasActive = linkActive;
    linkText = a.text;
    linkDetail = a.detail;
    linkState = a.state;
    linkActive = a.active;
    // The pulse starts from full brightness when the link wakes and is reset when it idles. A text
    // change during activity keeps the phase, so the dot doesn't jump.
    if (! wasActive || ! linkActive)
        linkPulsePhase = 0.0f;
    repaint();
}

bool TrackRoleBody::advancePulse()
{
    if (! linkActive || reduceMotion || (role != kBodyRoleContribute && role != kBodyRolePlayback))
        return false;
    linkPulsePhase += kPulseStep;
    // Subtracting 1 instead of setting 0 keeps any remainder, so the rhythm stays even across the
    // wrap.
    if (linkPulsePhase >= 1.0f)
        linkPulsePhase -= 1.0f;
    repaint();
    return true;
}

void TrackRoleBody::rebuildRows (const std::vector<rolemodel::StreamRowVM>& rows)
{
    const auto signature = rolemodel::rowsSignature (rows);
    // Equal rows are kept as they are, which saves rebuilding the components on each call.
    if (signature == rowsSignature)
        return;
    rowsSignature = signature;
    streamRowVms = rows;
    streamRows.clear();
    for (const auto& vm : streamRowVms)
    {
        auto row = std::make_unique<StreamRow> (vm,
                                                [this] (const rolemodel::StreamRowVM& picked)
                                                {
                                                    if (onStreamPicked)
                                                        onStreamPicked (picked.slot, picked.streamId, picked.kind);
                                                });
        // A new row missed the last applyTokens, so it is given the current theme here. If there
        // is none yet, the row paints nothing until one arrives.
        row->applyTokens (getTokens());
        streamListContent.addAndMakeVisible (*row);
        streamRows.push_back (std::move (row));
    }
}

// A square of at most 560 px, centred, with 24 px free on each side in smaller windows: a width of
// 800 gives 560 px from x = 120, and a width of 500 gives 452 px from x = 24.
juce::Rectangle<int> TrackRoleBody::column() const noexcept
{
    const int w = getWidth(), h = getHeight();
    const int colW = juce::jmin (w - kColumnMargin, kMaxColumn);
    const int colH = juce::jmin (h - kColumnMargin, kMaxColumn);
    return { w / 2 - colW / 2, h / 2 - colH / 2, colW, colH };
}

// The y of the list or name editor for a section starting at g. 22 px leave room for the section
// caption, and 74 px also for the MIDI routing caption and text that paintRoleSection draws above
// the list.
int TrackRoleBody::listTop (int g) const
{
    if (role == kBodyRolePlayback && showHubStreams && midiRoutingText.isNotEmpty())
        return g + 74;
    return g + 22;
}

void TrackRoleBody::resized()
{
    const auto col = column();
    const int colX = col.getX(), colW = col.getWidth(), top = col.getY();
    // The title block takes the first 114 px; a visible button moves the section start to 160.
    // paintRoleSection works out the same start.
    int g = top + 114;
    if (hubButton.isVisible())
    {
        hubButton.setBounds (colX, top + 114, hubButton.getIdealWidth(), 28);
        g = top + 160;
    }
    else if (openSettingsButton.isVisible())
    {
        openSettingsButton.setBounds (colX, top + 114, openSettingsButton.getIdealWidth(), 28);
        g = top + 160;
    }
    if (hubPicker.isVisible())
    {
        hubPicker.setBounds (colX, g, juce::jmin (colW, 320), 26);
        g += 44;
    }
    const int l = listTop (g);
    if (streamList.isVisible())
    {
        const int n = (int) streamRows.size();
        const int need = n * kRowStep;
        // The height is what the rows need, cut to 250 px and to the space above the bottom 200 px
        // kept for guide and footnote, but never less than one row. In a 560 px column with the
        // list 136 px down, 3 rows get their 150 px, while 8 rows need 400 and get 224.
        int r = juce::jmin (need, kMaxListHeight);
        r = juce::jmin (r, juce::jmax (top + col.getHeight() - 200 - l, kRowHeight));
        r = juce::jmax (r, kRowHeight);
        streamList.setBounds (colX, l, colW, r);
        // Rows that don't all fit give up 10 px of width to the scroll bar.
        const int t = r < need ? colW - kScrollBarRoom : colW;
        streamListContent.setSize (t, juce::jmax (r, need));
        for (int i = 0; i < n; ++i)
            streamRows[(size_t) i]->setBounds (0, kRowStep * i, t, kRowHeight);
    }
    const int e = juce::jmax (juce::jmin (colW - 160, 320), 140);
    if (streamNameEditor.isVisible())
        streamNameEditor.setBounds (colX, l, e, 28);
    if (kindChooser.isVisible())
        kindChooser.setBounds (colX + e + 10, l, 150, 28);
    if (contributeToggle.isVisible())
        contributeToggle.setBounds (colX, l + 36, juce::jmin (colW, 360), 36);
}

void TrackRoleBody::applyTokens (const tokens::Tokens* newTokens)
{
    Region::applyTokens (newTokens);
    // The rows get a null theme too, whereas the editor and scroll bar below need real colours and
    // keep their old ones.
    for (auto& row : streamRows)
        row->applyTokens (newTokens);
    if (newTokens == nullptr)
        return;
    const auto& t = *newTokens;
    // setFont alone would reach only text entered later, so the text already in the field is
    // changed as well.
    streamNameEditor.applyFontToAllText (widgets::regularFont13());
    streamNameEditor.setFont (widgets::regularFont13());
    streamNameEditor.setColour (juce::TextEditor::backgroundColourId, t.surface1);
    streamNameEditor.setColour (juce::TextEditor::textColourId, t.textStrong);
    streamNameEditor.setColour (juce::TextEditor::outlineColourId, t.surface4);
    streamNameEditor.setColour (juce::TextEditor::focusedOutlineColourId, t.accent);
    streamList.getVerticalScrollBar().setColour (juce::ScrollBar::thumbColourId, t.surface5);
    repaint();
}
} // namespace kestrove::rewrite::shell
