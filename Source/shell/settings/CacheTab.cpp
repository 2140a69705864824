/*
 * Lays out and paints the cache page, turns its controls into callbacks, and shows the values
 * handed to it. The constructor builds the rows and wires the controls; the apply methods then
 * update texts, enablement and visibility. None of them lays the tab out again, so the caller has
 * to act on the returned flag. Two drawing paths meet here: child widgets paint themselves, while
 * the lane list is painted by the tab from cacheRows into the area of chunksRow.
 */
#include "shell/settings/CacheTab.h"

#include "shell/settings/SettingsFormat.h"
#include "widgets/Typography.h"
#include "widgets/WidgetStyle.h"

#include <cmath>

namespace kestrove::rewrite::shell::settings_tabs
{
namespace
{
// Binary megabytes: the slider's top value of 2000 stands for 2097152000 bytes.
constexpr juce::int64 bytesPerMb = 1048576;
constexpr int buttonHeight = 32;
constexpr int buttonPitch = 40;
constexpr int flowGap = 8;
constexpr int resetButtonShift = 24;
constexpr int laneRowMin = 40;
constexpr int laneRowMax = 56;
const juce::String resetRecoveryNothing = "Nothing to restore.";
} // namespace

void CacheTab::PathLabel::applyTokens (const tokens::Tokens* newTokens)
{
    themeTokens = newTokens;
    repaint();
}

void CacheTab::PathLabel::paint (juce::Graphics& g)
{
    if (themeTokens == nullptr)
        return;
    const auto& t = *themeTokens;
    auto r = getLocalBounds().toFloat();
    widgets::fillRounded (g, r, 5.0f, t.surface1);
    // The outline is inset by half a pixel on each side so that its line stays inside the
    // component. The jmax calls keep the size from going negative before the label has any bounds.
    widgets::outlineRounded (
        g, { 0.5f, 0.5f, juce::jmax (0.0f, r.getWidth() - 1.0f), juce::jmax (0.0f, r.getHeight() - 1.0f) }, 5.0f,
        problem ? t.danger : t.surface4);
    const auto font = monoFont12();
    g.setFont (font);
    g.setColour (problem ? t.danger : t.textMuted);
    const juce::Rectangle<int> area (10, 0, juce::jmax (0, getWidth() - 20), getHeight());
    // The path is already shortened to the same width it is drawn in, so drawText is told not to
    // add an ellipsis of its own.
    g.drawText (elidePath (text, font, (float) area.getWidth()), area, juce::Justification::centredLeft, false);
}

CacheTab::CacheTab()
{
    maxSizeSlider.setRange ((float) minCacheMb, (float) maxCacheMb);
    maxSizeSlider.setUnit ("MB");
    maxSizeSlider.setValue ((float) maxCacheMb);
    usageBar.setText ("0 B / 2 GB");
    chunkListArea.setSize (100, listMinHeight);
    // This component only reserves space in its row. The lanes are painted by the tab, so there is
    // nothing in it to click.
    chunkListArea.setInterceptsMouseClicks (false, false);
    for (auto* box : { &folderBox, &exportMixBox, &recoveryBox, &exportCacheBox, &exportPassBox })
        box->setSize (100, 36);

    const auto button = [] (widgets::KSButton& b, const juce::String& text, widgets::KSButton::Variant v)
    {
        b.setText (text);
        b.setVariant (v);
        b.setSize (widgets::KSButton::Size::medium);
    };
    using V = widgets::KSButton::Variant;
    button (changeButton, juce::CharPointer_UTF8 ("Change\xe2\x80\xa6"), V::secondary);
    button (openButton, "Open folder", V::secondary);
    button (resetButton, "Reset cache", V::danger);
    button (retryReferenceButton, "Retry reference save", V::primary);
    button (exportMixButton, "Export mix", V::primary);
    button (exportClickButton, "Export guide click", V::secondary);
    button (exportFlacButton, "Export cache (FLAC)", V::secondary);
    button (exportWavButton, "Export cache (WAV)", V::secondary);
    button (armPassButton, "Arm export pass", V::primary);
    button (sendPassButton, "Send to session chat", V::secondary);
    button (showPassButton, "Show in folder", V::secondary);
    button (defaultFolderButton, "Use default folder", V::secondary);
    button (undoResetButton, "Undo last reset", V::secondary);
    button (emptyTrashButton, "Empty trash folder", V::secondary);
    // These four start disabled; applyExportPass and applyResetRecovery switch them on once the
    // state allows it.
    sendPassButton.setEnabled (false);
    showPassButton.setEnabled (false);
    undoResetButton.setEnabled (false);
    emptyTrashButton.setEnabled (false);

    for (auto* b : { &changeButton, &openButton, &resetButton })
        folderBox.addAndMakeVisible (b);
    // Added hidden, unlike its neighbours. applyFolderCustom shows it, and the flow skips it until
    // then.
    folderBox.addChildComponent (defaultFolderButton);
    exportMixBox.addAndMakeVisible (exportMixButton);
    exportMixBox.addAndMakeVisible (exportClickButton);
    recoveryBox.addAndMakeVisible (undoResetButton);
    recoveryBox.addAndMakeVisible (emptyTrashButton);
    exportCacheBox.addAndMakeVisible (exportFlacButton);
    exportCacheBox.addAndMakeVisible (exportWavButton);
    for (auto* b : { &armPassButton, &sendPassButton, &showPassButton })
        exportPassBox.addAndMakeVisible (b);

    addRow ("Maximum cache size", "Each replay overwrites the last take at the same timecode.", &maxSizeSlider);
    usageRow = addRow ("Current usage", settings_text::noCachedChunks, &usageBar);
    folderRow = addRow ("Cache folder", settings_text::defaultFolderHint, &folderPath);
    folderButtonsRow = addRow ({}, {}, &folderBox);
    // The height is computed on request because it depends on how many lines the buttons wrap to
    // at the current width, and on whether the default-folder button is visible.
    folderButtonsRow->heightFn = [this] { return flowFolderButtons (getWidth()).height; };
    referenceRow = addRow ("Reference not saved",
                           "The reference plays, but may not return after closing. Keep this project open, restore "
                           "a writable cache folder, then retry saving.",
                           &retryReferenceButton);
    // Hidden until applyReferenceSaveFailed reports a failure; resized gives a hidden reference
    // row no space.
    referenceRow->setVisible (false);
    referenceRow->setEnabled (false);
    chunksRow = addRow ("Cached chunks", "Reloaded from disk when this project reopens.", &chunkListArea);
    // Two lanes need 52 * 2 + 16 = 120 pixels, so the minimum of 124 wins; three lanes need 172
    // and the row grows.
    chunksRow->heightFn = [this] { return juce::jmax (listMinHeight, laneRowPitch * (int) cacheRows.size() + 16); };
    exportMixRow = addRow ("Export mix",
                           "Render the session to a stereo WAV or lossless FLAC (pick the format in the save "
                           "dialog). Guide click renders a metronome that follows the session tempo map.",
                           &exportMixBox);
    exportMixRow->minHeight = 96;
    recoveryRow = addRow ("Reset recovery", resetRecoveryNothing, &recoveryBox);
    recoveryRow->minHeight = 88;
    auto* exportCacheRow =
        addRow ("Export cache files",
                "Write every lane as a stem plus each cached take as its own bar-named file, with a manifest. Full "
                "quality of what was captured and shared (Opus 192 kbps, or FLAC where FLAC streaming was on). "
                "Decoded to FLAC/WAV for portability; this is not a lossless recording.",
                &exportCacheBox);
    exportCacheRow->minHeight = 96;
    exportPassRow = addRow ("Export pass",
                            "Arm, then play the project once from the top. Records this machine's own bus, before "
                            "peer audio is mixed in, straight to one 24-bit FLAC at the host sample rate (no Opus "
                            "anywhere). The file always stays on disk; if a collaborator is connected you can send "
                            "it through session chat.",
                            &exportPassBox);
    // Three stacked buttons take 40 + 40 + 32 = 112 pixels, which this minimum has to cover even
    // when the help text is short.
    exportPassRow->minHeight = 128;

    // Both events report through the same callback; the flag tells a value still being dragged
    // from a settled one.
    maxSizeSlider.onChange = [this] (float v) { reportMaxCache (v, false); };
    maxSizeSlider.onCommit = [this] (float v) { reportMaxCache (v, true); };
    // The lambda keeps a reference to the callback member, not a copy, so a callback assigned
    // after construction is still found at click time. The reference must stay valid, so pass only
    // members of this tab.
    const auto wire = [] (widgets::KSButton& b, std::function<void()>& callback)
    { b.onClick = [&callback] { widgets::invokeIfSet (callback); }; };
    wire (resetButton, onResetCache);
    wire (changeButton, onChangeFolder);
    wire (openButton, onOpenFolder);
    wire (defaultFolderButton, onUseDefaultFolder);
    wire (undoResetButton, onUndoReset);
    wire (emptyTrashButton, onEmptyTrash);
    wire (exportMixButton, onExportMix);
    wire (exportClickButton, onExportGuideClick);
    wire (armPassButton, onArmExportPass);
    wire (sendPassButton, onSendExportPass);
    wire (showPassButton, onShowExportPass);
    wire (retryReferenceButton, onRetryReferenceSave);
    // Both formats share one callback: true asks for FLAC, false for WAV.
    exportFlacButton.onClick = [this] { widgets::invokeIfSet (onExportCache, true); };
    exportWavButton.onClick = [this] { widgets::invokeIfSet (onExportCache, false); };
}

void CacheTab::reportMaxCache (float value, bool final)
{
    // Stored before the callback runs, so when the same limit comes back through applyUsage it
    // counts as unchanged and the slider is left alone. The widening cast below comes before the
    // multiplication, which is therefore done in 64 bits: 500 MB gives 524288000.
    lastMaxMB = juce::roundToInt (value);
    widgets::invokeIfSet (onMaxCacheChanged, (juce::int64) lastMaxMB * bytesPerMb, final);
}

// Tokens are passed to the widgets by name, so a newly added themed widget has to be listed here
// too.
void CacheTab::restyle (const tokens::Tokens* newTokens)
{
    maxSizeSlider.applyTokens (newTokens);
    usageBar.applyTokens (newTokens);
    folderPath.applyTokens (newTokens);
    for (auto* b : { &changeButton, &openButton, &resetButton, &retryReferenceButton, &exportMixButton,
                     &exportClickButton, &exportFlacButton, &exportWavButton, &armPassButton, &sendPassButton,
                     &showPassButton, &defaultFolderButton, &undoResetButton, &emptyTrashButton })
        b->applyTokens (newTokens);
}

// Places the visible buttons from left to right and starts a new line when the next one would
// cross the width. It moves nothing itself, so the row height and the final placement can both use
// it and agree. With width 300 and ideal widths of 100, 110 and 120 for change, open and reset,
// the first two land at x 0 and 108; reset would need 226 + 120 + 24 = 370, so it wraps to y 40
// and the height is 72.
CacheTab::FolderFlow CacheTab::flowFolderButtons (int width) const
{
    FolderFlow flow;
    int x = 0, y = 0;
    for (auto* b : { &changeButton, &openButton, &defaultFolderButton, &resetButton })
    {
        if (! b->isVisible())
            continue;
        const int w = b->getIdealWidth();
        const bool isReset = b == &resetButton;
        const int shift = isReset && x > 0 ? resetButtonShift : 0;
        // The test on x stops a button wider than the whole box from wrapping away from an empty
        // line; it is placed at 0 and overhangs.
        if (x > 0 && x + w + shift > width)
        {
            x = 0;
            y += buttonPitch;
        }
        // Worked out again because the wrap may have reset x to 0, and at the start of a line the
        // reset button gets no extra gap.
        const int bx = x + (isReset && x > 0 ? resetButtonShift : 0);
        // The method is const so that it can serve as a measurement, but resized needs to move the
        // buttons it gets back.
        flow.placed.push_back ({ const_cast<widgets::KSButton*> (b), { bx, y, w, buttonHeight } });
        x = bx + w + flowGap;
    }
    flow.height = y + buttonHeight;
    return flow;
}

int CacheTab::folderRowHeight (int width) const
{
    return flowFolderButtons (width).height;
}

// Shares the box evenly and keeps the result between 40 and 56. Ten lanes in a 536 pixel box get
// 53 each; two lanes in 124 would get 62 and are held at 56. No lanes gives 0, which also avoids a
// division by zero.
int CacheTab::laneRowHeight (int boxHeight, int rowCount)
{
    return rowCount < 1 ? 0 : juce::jlimit (laneRowMin, laneRowMax, boxHeight / rowCount);
}

juce::String CacheTab::rowDetail (const SettingsSnapshot::CacheRow& row)
{
    juce::StringArray parts;
    if (row.audioBytes >= 1)
        parts.add ("audio " + formatBytes (row.audioBytes));
    if (row.midiBytes >= 1)
        parts.add ("MIDI " + formatBytes (row.midiBytes));
    if (row.fileBytes >= 1)
        parts.add ("file " + formatBytes (row.fileBytes));
    // A lane with neither sizes nor chunks gets an empty line, so the dash appears only where
    // chunks exist.
    if (parts.isEmpty())
        return row.chunkCount >= 1 ? juce::String (juce::CharPointer_UTF8 ("\xe2\x80\x94")) : juce::String();
    return parts.joinIntoString (juce::CharPointer_UTF8 ("  \xc2\xb7  "));
}

// Does the whole layout itself instead of calling the base version, because some rows can drop
// out. Rows go first, since the button boxes and the list painting take their positions from them.
void CacheTab::resized()
{
    int y = headerHeight();
    for (auto& row : rows)
    {
        // A dropped row gets empty bounds and leaves y untouched, so the rows below close up
        // without a double gap.
        if ((row.get() == exportPassRow && exportPassHidden) ||
            (row.get() == referenceRow && ! referenceRow->isVisible()))
        {
            row->setBounds ({});
            continue;
        }
        const int h = row.get() == folderButtonsRow ? folderRowHeight (getWidth()) : row->preferredHeight();
        row->setBounds (0, y, getWidth(), h);
        y += h + rowGap;
    }
    // The loop adds a gap after the last placed row as well; it is taken off again here.
    contentHeight = y - rowGap;

    // The box fills the whole row, which is as wide as the tab, so a flow computed for the tab's
    // width fits inside it.
    folderBox.setBounds (folderButtonsRow->getLocalBounds());
    maxSizeSlider.setSize (juce::jmin (maxSizeSlider.getWidth(), 380), 36);
    usageBar.setSize (juce::jmin (usageBar.getWidth(), 240), 28);
    folderPath.setSize (juce::jmin (folderPath.getWidth(), 360), 28);
    retryReferenceButton.setSize (retryReferenceButton.getIdealWidth(), buttonHeight);

    // Puts the buttons of one box under each other, with tops at 0, 40 and 80.
    const auto stack = [] (std::initializer_list<widgets::KSButton*> buttons)
    {
        int by = 0;
        for (auto* b : buttons)
        {
            b->setBounds (0, by, b->getIdealWidth(), buttonHeight);
            by += buttonPitch;
        }
    };
    stack ({ &exportMixButton, &exportClickButton });
    stack ({ &undoResetButton, &emptyTrashButton });
    stack ({ &exportFlacButton, &exportWavButton });
    stack ({ &armPassButton, &sendPassButton, &showPassButton });
    // Uses the same flow and the same width as the row height above, so the last line of buttons
    // ends exactly at the row's bottom.
    for (auto& [b, r] : flowFolderButtons (getWidth()).placed)
        b->setBounds (r);
}

void CacheTab::paint (juce::Graphics& g)
{
    TabBase::paint (g);
    if (themeTokens == nullptr || chunksRow == nullptr)
        return;
    const auto& t = *themeTokens;
    const int width = getWidth();
    const juce::Rectangle<int> box (Field::controlX, chunksRow->getY(), juce::jmax (0, width - Field::controlX),
                                    chunksRow->getHeight());
    widgets::fillRounded (g, box.toFloat(), 5.0f, t.surface1);
    widgets::outlineRounded (g, box.toFloat().reduced (0.5f), 5.0f, t.surface4);
    if (cacheRows.empty())
    {
        g.setColour (t.textFaint);
        g.setFont (widgets::regularFont13());
        g.drawText (settings_text::noCachedChunks, box, juce::Justification::centred, true);
        return;
    }
    // Uses the row's actual height, so the lanes are spread over the box as it was last laid out.
    const int e = laneRowHeight (box.getHeight(), (int) cacheRows.size());
    const auto mono = monoFont12();
    int y = box.getY();
    for (size_t i = 0; i < cacheRows.size(); ++i, y += e)
    {
        const auto& row = cacheRows[i];
        // The first lane has no separator, as it would run along the top edge of the box.
        if (i > 0)
        {
            g.setColour (t.surface4);
            g.fillRect (252, y, width - 260, 1);
        }
        // A negative index means no lane colour and draws a muted dot. Indexes above 11 share the
        // last colour, so 15 looks like 11.
        g.setColour (row.laneColour < 0 ? t.textMuted : t.lane (juce::jmin (row.laneColour, 11)));
        g.fillEllipse (256.0f, (float) y + 11.0f, 8.0f, 8.0f);
        g.setColour (t.textStrong);
        g.setFont (widgets::regularFont13());
        // The name ends at width - 174, 12 pixels before the chunk count starts at width - 162. On
        // a very narrow tab it keeps 24 pixels.
        g.drawText (row.name, 274, y + 4, juce::jmax (24, width - 448), 22, juce::Justification::centredLeft, true);
        g.setFont (mono);
        g.setColour (t.textFaint);
        g.drawText (juce::String (row.chunkCount) + " chunks", width - 162, y + 4, 78, 22,
                    juce::Justification::centredRight, true);
        g.setColour (t.textMuted);
        g.drawText (formatBytes (row.bytes), width - 72, y + 4, 64, 22, juce::Justification::centredRight, true);
        g.setColour (t.textFaint);
        g.setFont (mono.withHeight (mono.getHeight() * 0.86f));
        // Fills what is left of the lane under the name: in a 56 pixel lane it starts at 22 and is
        // 32 high.
        g.drawText (rowDetail (row), 274, y + 22, width - 282, e - 24, juce::Justification::centredLeft, true);
    }
}

bool CacheTab::applyUsage (const std::vector<SettingsSnapshot::CacheRow>& rowsIn, juce::int64 usage, juce::int64 max)
{
    // Compared before cacheRows is overwritten. Only the number of lanes affects the list's
    // height; new values in the same number of lanes need just a repaint.
    const bool countChanged = rowsIn.size() != cacheRows.size();
    cacheRows = rowsIn;
    // Limited to the int range before the cast, so a huge 64-bit limit cannot wrap into a wrong
    // number.
    const int maxMb = (int) juce::jlimit ((juce::int64) std::numeric_limits<int>::min(),
                                          (juce::int64) std::numeric_limits<int>::max(), max / bytesPerMb);
    // The slider moves only when the limit differs from the last one reported or shown. lastMaxMB
    // keeps the real value while the slider gets the limited one: 4096 is remembered as 4096 but
    // shown as 2000, and the next identical snapshot changes nothing.
    if (maxMb != lastMaxMB)
    {
        lastMaxMB = maxMb;
        maxSizeSlider.setValue ((float) juce::jlimit (minCacheMb, maxCacheMb, maxMb));
    }
    // A limit of zero or less shows an empty bar instead of dividing by it; usage above the limit
    // shows a full one.
    usageBar.setFraction (max < 1 ? 0.0f : (float) juce::jlimit (0.0, 1.0, (double) usage / (double) max));
    usageBar.setText (formatBytes (usage) + " / " + formatBytes (max));
    // Called as its own statement so the help is updated even when the lane count already makes
    // the result true.
    const bool helpMoved = Field::setHelp (usageRow, cacheUsageHelp (cacheRows, usage));
    repaint();
    return countChanged || helpMoved;
}

bool CacheTab::applyResetRecovery (bool trashPresent, const juce::String& recoveryText)
{
    undoResetButton.setEnabled (trashPresent);
    emptyTrashButton.setEnabled (trashPresent);
    return Field::setHelp (recoveryRow, recoveryText);
}

bool CacheTab::applyFolder (const juce::String& path, const juce::String& hint, bool problem)
{
    folderPath.text = path;
    folderPath.problem = problem;
    folderPath.repaint();
    // An empty hint brings back the default text, so a hint from an earlier folder does not
    // linger.
    return Field::setHelp (folderRow, hint.isEmpty() ? juce::String (settings_text::defaultFolderHint) : hint);
}

// Returns true on each real change, because one button more or less can alter how the folder row
// wraps.
bool CacheTab::applyFolderCustom (bool custom)
{
    if (defaultFolderButton.isVisible() == custom)
        return false;
    defaultFolderButton.setVisible (custom);
    return true;
}

// Showing or hiding this row shifts the rows below it once the tab is laid out again. Repeating
// the same state reports no change.
bool CacheTab::applyReferenceSaveFailed (bool failed)
{
    if (referenceRow->isVisible() == failed)
        return false;
    referenceRow->setVisible (failed);
    referenceRow->setEnabled (failed);
    return true;
}

bool CacheTab::applyExportMixHelp (double coverage, bool hasAudibleReferences, bool exporting, double progress,
                                   const juce::String& status)
{
    const auto text = status.isNotEmpty() ? status
                      : exporting         ? exportProgressHelp (progress)
                                          : exportMixHelp (coverage, hasAudibleReferences);
    return Field::setHelp (exportMixRow, text);
}

// A running export blocks all four buttons. Otherwise Export mix also works from audible
// references alone, while the other three need coverage: with coverage 0 and an audible reference,
// only Export mix is enabled.
void CacheTab::applyExportEnablement (bool exporting, double coverage, bool hasAudibleReferences)
{
    const bool covered = coverage > 0.0;
    exportMixButton.setEnabled (! exporting && (covered || hasAudibleReferences));
    for (auto* b : { &exportClickButton, &exportFlacButton, &exportWavButton })
        b->setEnabled (! exporting && covered);
}

bool CacheTab::applyExportPass (const SettingsSnapshot& s)
{
    bool moved = false;
    if (armPassButton.getText() != s.exportPassArmLabel)
    {
        armPassButton.setText (s.exportPassArmLabel);
        // A new label changes the button's ideal width, which is applied only in resized, so it
        // counts as a layout change.
        moved = true;
    }
    armPassButton.setEnabled (s.exportPassArmEnabled);
    sendPassButton.setEnabled (s.exportPassSendEnabled);
    showPassButton.setEnabled (s.exportPassShowEnabled);
    // setHelp stands first in the expression so that it runs even when the label has already
    // changed.
    return Field::setHelp (exportPassRow, s.exportPassHint) || moved;
}

bool CacheTab::applyHubUnavailable (bool unavailable)
{
    if (unavailable == exportPassHidden)
        return false;
    // resized goes by this flag and not by the row's visibility, so the two have to change
    // together.
    exportPassHidden = unavailable;
    exportPassRow->setVisible (! unavailable);
    exportPassRow->setEnabled (! unavailable);
    return true;
}
} // namespace kestrove::rewrite::shell::settings_tabs
