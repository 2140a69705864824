/*
 * Lays out and paints a settings page of six described rows followed by a tempo group. geometry()
 * works out the vertical positions from the current width and texts; resized() places the controls
 * by them and paint() draws the texts by them, which keeps the two aligned. applyTempo() brings in
 * new tempo state and asks for a new layout and a repaint when what is shown has changed. User
 * actions in the tempo group leave through callback members, and restyle() hands the colours on to
 * the controls.
 */
#include "shell/settings/SyncTab.h"

#include "shell/settings/SettingsFormat.h"
#include "widgets/Typography.h"
#include "widgets/WidgetStyle.h"

#include <cmath>

namespace kestrove::rewrite::shell::settings_tabs
{
namespace
{
constexpr int minWidth = 60;
constexpr int switchW = 30;
constexpr int switchH = 18;

struct RowText
{
    const char* label;
    const char* help;
};

// The position in this table is the row number: switches are paired with rows by index, and the
// last row belongs to the scale slider, so reordering the texts alone would put a description
// beside the wrong control. The UI scale text is split after the dash because a hex escape takes
// in every hex digit that follows and would swallow the 175.
const RowText rowTexts[6] = {
    { "Reduce motion", "Freeze decorative animation and coarsen the playlist playhead glide. The richest CPU saving; "
                       "the look is unchanged." },
    { "Streamer mode", "Hide invite and session codes behind a click-to-reveal, so a code shown on stream can't be "
                       "read off-screen by raiders. Also requires join approval while it's on." },
    { "Require join approval", "On by default: joins using a shared code wait for your approval. A friend you invite "
                               "joins without another prompt. Streamer mode always requires approval." },
    { "Discover peers on this network",
      "Advertise this instance on your LAN and list other Tavorine instances under Browse LAN. Connecting still "
      "takes someone dialling and you accepting. Turn it off and this instance stops advertising and stops "
      "listening: nobody on your network can find you or dial you, and pairing is by typed code or pasted link "
      "only. Useful on a shared studio network, on public Wi-Fi, or when a VPN adapter makes discovery slow." },
    { "Drag MIDI out as the whole stream",
      "Off: dragging a MIDI clip into your DAW writes just that clip, the one you grabbed. On: it writes every take "
      "of that peer's MIDI stream as a single file, in timeline order. Off by default. Audio clips still drag to "
      "move; only MIDI clips export." },
    { "UI scale", "Scale the whole interface up or down (75\xe2\x80\x93"
                  "175%). The window stays resizable; a higher "
                  "scale shows fewer lanes at a larger size." },
};

const char* const authorityHelpEditable =
    "Whose captured tempo map is the session truth. Host-default: whoever worked a section is canonical there; the "
    "host wins on overlap. Only the session hub can change this.";
const char* const authorityHelpReadOnly =
    "Whose captured tempo map is the session truth. Set by the session hub \xc2\xb7 read-only here.";
const char* const dragHelp =
    "Drag this into your DAW to hand over the song's tempo curve and time signature as a MIDI file with no notes in "
    "it. What a DAW does with a dropped file's tempo depends on the DAW and on how it is opened, so check the result "
    "on their side rather than assuming their grid moved.";
const char* const clearHelp =
    "Forget the tempo this instance has captured so far, here and on everyone connected. Use it when a take was "
    "recorded at the wrong project tempo: play the project back afterwards and the map is captured again from what "
    "your DAW actually reports.";

// Some of the literals hold UTF-8 bytes beyond ASCII, which the plain juce::String constructor
// does not decode. Measuring and drawing both convert through here, so they work on the same
// characters.
juce::String syncUtf8 (const char* s)
{
    return juce::String (juce::CharPointer_UTF8 (s));
}
} // namespace

TempoMapDragChip::TempoMapDragChip()
{
    setMouseCursor (juce::MouseCursor::DraggingHandCursor);
}

void TempoMapDragChip::paint (juce::Graphics& g)
{
    // The chip has no colours until SyncTab::restyle hands it tokens, and it draws nothing before
    // that.
    if (chipTokens == nullptr)
        return;
    // The half-pixel inset leaves room for the outline at the component's edges, and the clamps
    // keep a chip without a size from producing a negative rectangle.
    const juce::Rectangle<float> r (0.5f, 0.5f, juce::jmax (0.0f, (float) getWidth() - 1.0f),
                                    juce::jmax (0.0f, (float) getHeight() - 1.0f));
    widgets::fillRounded (g, r, 6.0f, chipTokens->surface1);
    widgets::outlineRounded (g, r, 6.0f, chipTokens->surface4);
    g.setColour (chipTokens->textMuted);
    g.setFont (widgets::fontWithStyle ({}, 13.0f));
    g.drawText (label, 12, 0, juce::jmax (0, getWidth() - 24), getHeight(), juce::Justification::centredLeft, true);
}

// Arms the chip again, so each press can start one drag.
void TempoMapDragChip::mouseDown (const juce::MouseEvent&)
{
    dragStarted = false;
}

void TempoMapDragChip::mouseDrag (const juce::MouseEvent& e)
{
    // Small movements below the threshold still count as a click, and a drag already reported is
    // not reported again before the next press.
    if (dragStarted || juce::roundToInt (e.getDistanceFromDragStart()) < dragThreshold)
        return;
    // Set before the callback runs, so drag events arriving during it cannot start a second one.
    dragStarted = true;
    widgets::invokeIfSet (onDragOut);
}

SyncTab::SyncTab()
{
    for (auto& s : switches)
    {
        s.setOn (false);
        addAndMakeVisible (s);
    }
    scaleSlider.setRange ((float) minScalePercent, (float) maxScalePercent);
    scaleSlider.setUnit ("%");
    scaleSlider.setValue (100.0f);
    addAndMakeVisible (scaleSlider);
    addAndMakeVisible (authorityCombo);
    applyTempoSwitch.setOn (false);
    addAndMakeVisible (applyTempoSwitch);
    addAndMakeVisible (chip);
    clearTempoButton.setText ("Clear captured tempo");
    clearTempoButton.setVariant (widgets::KSButton::Variant::danger);
    clearTempoButton.setSize (widgets::KSButton::Size::medium);
    // Stays disabled until applyTempo() reports captured tempo.
    clearTempoButton.setEnabled (false);
    addAndMakeVisible (clearTempoButton);

    authorityCombo.onChange = [this]
    {
        // Item ids are the index plus one, because a JUCE combo box uses id 0 for "nothing
        // selected". That case becomes -1 here and is ignored, as is picking the current entry
        // again.
        const int index = authorityCombo.getSelectedId() - 1;
        if (index < 0 || index == authorityIndex)
            return;
        // Stored before the callback, so a refresh that brings back the same index finds nothing
        // to change.
        authorityIndex = index;
        widgets::invokeIfSet (onTempoAuthorityChanged, index);
    };
    // These handlers read the callback members when the event happens, so the owner may assign
    // them after construction.
    applyTempoSwitch.onChange = [this] (bool on) { widgets::invokeIfSet (onApplySessionTempoChanged, on); };
    clearTempoButton.onClick = [this] { widgets::invokeIfSet (onClearCapturedTempo); };
    chip.onDragOut = [this] { widgets::invokeIfSet (onTempoMapDragOut); };
}

// Stacks the six rows from the header down, then places the tempo group relative to `c`, the
// bottom of the last row. Nothing is cached, so a change to a measured text needs both a new
// layout and a repaint.
SyncTab::Geometry SyncTab::geometry() const
{
    Geometry geo;
    const int width = getWidth();
    int y = headerHeight();
    for (int i = 0; i < 6; ++i)
    {
        // Switch rows give up 50 pixels on the right: the switch starts 34 from the edge and is 30
        // wide, which leaves a gap of 16 before it and 4 after it. The slider row uses the whole
        // width.
        const int textWidth = i < 5 ? width - 50 : width;
        geo.labelH[i] =
            juce::jmax (18, measureTextHeight (syncUtf8 (rowTexts[i].label), widgets::boldFont13(), textWidth));
        geo.helpH[i] = measureTextHeight (syncUtf8 (rowTexts[i].help), widgets::regularFont13(), textWidth);
        geo.rowY[i] = y;
        // A label of 18 and a help of 34 make a switch row 18 + 34 + 4 = 56 high. The last row
        // adds 44 for the slider, which starts 12 below the texts and is 36 high.
        geo.rowH[i] = juce::jmax (44, geo.labelH[i] + geo.helpH[i] + 4 + (i == 5 ? 44 : 0));
        y += geo.rowH[i] + rowGap;
    }
    geo.c = geo.rowY[5] + geo.rowH[5];
    const int full = juce::jmax (32, width);
    // Measures the same one of the two help texts that paint() draws; choosing differently would
    // misplace everything below it.
    geo.hh =
        juce::jmax (18, measureTextHeight (syncUtf8 (authorityEditable ? authorityHelpEditable : authorityHelpReadOnly),
                                           widgets::regularFont13(), full));
    // The authority help starts at c + 124 plus 16 per tempo line, and 8 pixels follow it. With
    // two lines and a help 36 high, the combo box lands at c + 200.
    geo.g = geo.c + 132 + 16 * tempoLines.size() + geo.hh;
    geo.ah = juce::jmax (18, measureTextHeight (applyTempoHint, widgets::regularFont13(), juce::jmax (32, width - 50)));
    geo.dh = juce::jmax (18, measureTextHeight (syncUtf8 (dragHelp), widgets::regularFont13(), full));
    geo.chipY = geo.g + 108 + geo.ah + geo.dh;
    geo.fh = juce::jmax (18, measureTextHeight (syncUtf8 (clearHelp), widgets::regularFont13(), full));
    return geo;
}

void SyncTab::resized()
{
    const int width = getWidth();
    // Below this width the controls keep their earlier bounds and paint() leaves out the rows and
    // the tempo group, so only the header counts as content.
    if (width < minWidth)
    {
        contentHeight = headerHeight();
        return;
    }
    const auto geo = geometry();
    // Centres each switch on its row: in a row 56 high it sits (56 - 18) / 2 = 19 below the top.
    for (int i = 0; i < numSwitches; ++i)
        switches[(size_t) i].setBounds (width - 34, geo.rowY[i] + (geo.rowH[i] - switchH) / 2, switchW, switchH);
    scaleSlider.setBounds (0, geo.rowY[5] + geo.labelH[5] + geo.helpH[5] + 12, juce::jmin (width, 380), 36);
    authorityCombo.setBounds (0, geo.g, juce::jmin (width, 320), 28);
    applyTempoSwitch.setBounds (width - 34, geo.g + 42, switchW, switchH);
    // The chip's width follows its label, with 24 of the 34 extra pixels matching the margins its
    // paint() keeps, so a new label calls for a new layout.
    const int labelWidth = (int) std::ceil (widgets::fontWithStyle ({}, 13.0f).getStringWidthFloat (chip.label)) + 34;
    chip.setBounds (0, geo.chipY, juce::jmin (width, juce::jlimit (160, 420, labelWidth)), 30);
    // The clear help starts 66 below the chip's top; its height and a gap of 8 come before the
    // button.
    const int buttonY = geo.chipY + 74 + geo.fh;
    clearTempoButton.setBounds (0, buttonY, juce::jmin (width, clearTempoButton.getIdealWidth()), 32);
    // The clear button is the lowest control, so its bottom edge ends the content.
    contentHeight = clearTempoButton.getBottom();
}

void SyncTab::paint (juce::Graphics& g)
{
    TabBase::paint (g);
    if (themeTokens == nullptr || getWidth() < minWidth)
        return;
    const auto& t = *themeTokens;
    const int width = getWidth();
    // The fixed offsets below pair with those in geometry() and resized(): the apply title and its
    // switch, for example, both sit at g + 42. Move them together.
    const auto geo = geometry();
    const auto title = [&] (const juce::String& text, int y, int w)
    {
        g.setColour (t.textStrong);
        g.setFont (widgets::boldFont13());
        g.drawText (text, 0, y, w, 18, juce::Justification::topLeft, true);
    };
    // A minimum horizontal scale of 1.0 rules out squeezing the glyphs, so text needing more than
    // `lines` lines is cut short instead.
    const auto body = [&] (const juce::String& text, int y, int w, int h, int lines)
    {
        g.setColour (t.textFaint);
        g.setFont (widgets::regularFont13());
        g.drawFittedText (text, 0, y, w, h, juce::Justification::topLeft, lines, 1.0f);
    };
    for (int i = 0; i < 6; ++i)
    {
        const int textWidth = i < 5 ? width - 50 : width;
        g.setColour (t.textStrong);
        g.setFont (widgets::boldFont13());
        g.drawFittedText (syncUtf8 (rowTexts[i].label), 0, geo.rowY[i], textWidth, geo.labelH[i],
                          juce::Justification::topLeft, 3, 1.0f);
        body (syncUtf8 (rowTexts[i].help), geo.rowY[i] + geo.labelH[i] + 4, textWidth, geo.helpH[i], 8);
    }
    const int c = geo.c, n = tempoLines.size();
    g.setColour (t.textFaint);
    g.setFont (widgets::boldCapsFont10());
    g.drawText ("TEMPO", 0, c + 26, width, 16, juce::Justification::topLeft, true);
    title ("Session tempo", c + 48, width);
    g.setColour (t.textMuted);
    g.setFont (widgets::regularFont13());
    g.drawText (sessionTempoText, 0, c + 70, width, 18, juce::Justification::topLeft, true);
    g.setColour (t.textFaint);
    for (int i = 0; i < n; ++i)
        g.drawText (tempoLines[i], 0, c + 94 + 16 * i, width, 16, juce::Justification::topLeft, true);
    title ("Tempo authority", c + 102 + 16 * n, width);
    body (syncUtf8 (authorityEditable ? authorityHelpEditable : authorityHelpReadOnly), c + 124 + 16 * n, width, geo.hh,
          6);
    title ("Apply session tempo to this DAW", geo.g + 42, width - 50);
    body (applyTempoHint, geo.g + 64, width - 50, geo.ah, 6);
    title ("Tempo map file", geo.g + 78 + geo.ah, width);
    body (syncUtf8 (dragHelp), geo.g + 100 + geo.ah, width, geo.dh, 6);
    title ("Captured tempo", geo.chipY + 44, width);
    body (syncUtf8 (clearHelp), geo.chipY + 66, width, geo.fh, 6);
}

// Returns whether a shown text, the choices, the selection or the editable state changed. The
// apply switch and the clear button are updated without counting, since they alter no text or
// height.
bool SyncTab::applyTempo (const TempoState& s)
{
    bool changed = false;
    if (s.choices != authorityEntries)
    {
        authorityEntries = s.choices;
        authorityCombo.clear (juce::dontSendNotification);
        for (int i = 0; i < authorityEntries.size(); ++i)
            authorityCombo.addItem (authorityEntries[i], i + 1);
        // Clearing the box dropped its selection, so the stored index is made invalid and the
        // block below selects again even when the incoming index is the same.
        authorityIndex = -1;
        changed = true;
    }
    const int n = authorityEntries.size();
    if (n > 0)
    {
        // An index outside the list moves to the nearest entry: 7 among three choices selects 2.
        // With an empty list nothing is selected.
        const int index = juce::jlimit (0, n - 1, s.index);
        if (index != authorityIndex)
        {
            authorityIndex = index;
            // Selecting without a notification keeps a pushed state from coming back as a user's
            // choice through onTempoAuthorityChanged.
            authorityCombo.setSelectedId (index + 1, juce::dontSendNotification);
            changed = true;
        }
    }
    // Counts as a change because it swaps the authority help, whose height may differ.
    if (authorityEditable != s.editable)
        changed = true;
    authorityEditable = s.editable;
    authorityCombo.setEnabled (s.editable);
    // Serves both the strings and the list of tempo lines, and marks a change only when the value
    // differs, so an identical refresh costs no layout.
    const auto take = [&changed] (auto& field, const auto& value)
    {
        if (field != value)
        {
            field = value;
            changed = true;
        }
    };
    take (sessionTempoText, s.sessionTempoText);
    take (tempoLines, s.lines);
    take (applyTempoHint, s.applyHint);
    applyTempoSwitch.setOn (s.apply);
    if (chip.label != s.chipLabel)
    {
        chip.label = s.chipLabel;
        chipLabelShown = s.chipLabel;
        // The chip is a component of its own and paints its own label.
        chip.repaint();
        changed = true;
    }
    capturedTempoPresent = s.capturedPresent;
    clearTempoButton.setEnabled (s.capturedPresent);
    if (changed)
    {
        // Layout comes before the repaint because the number of tempo lines and the height of the
        // hints move everything below them.
        relayoutIfSized();
        repaint();
    }
    return changed;
}

void SyncTab::restyle (const tokens::Tokens* newTokens)
{
    for (auto& s : switches)
        s.applyTokens (newTokens);
    scaleSlider.applyTokens (newTokens);
    applyTempoSwitch.applyTokens (newTokens);
    // The chip keeps the bare pointer, so the tokens must stay alive until another call replaces
    // them. A null makes it paint nothing.
    chip.chipTokens = newTokens;
    chip.repaint();
    clearTempoButton.applyTokens (newTokens);
    // The combo box takes its colours one by one from the tokens, so without tokens it keeps the
    // last ones.
    if (newTokens == nullptr)
        return;
    authorityCombo.setColour (juce::ComboBox::backgroundColourId, newTokens->surface1);
    authorityCombo.setColour (juce::ComboBox::textColourId, newTokens->textStrong);
    authorityCombo.setColour (juce::ComboBox::outlineColourId, newTokens->surface4);
    authorityCombo.setColour (juce::ComboBox::arrowColourId, newTokens->textFaint);
    authorityCombo.setColour (juce::ComboBox::focusedOutlineColourId, newTokens->accent);
}
} // namespace kestrove::rewrite::shell::settings_tabs
