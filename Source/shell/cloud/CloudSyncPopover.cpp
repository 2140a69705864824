/*
 * Shows a cloud sync status card over a dimmed background, with a backup toggle, status rows,
 * notes and up to three buttons. Everything is derived from one `view` value: static helpers turn
 * it into a height, rows and notes, and refreshButtons() turns it into button states. Painting
 * stacks the text down from the card's top, while layoutControls() places the buttons up from its
 * bottom. The two meet correctly only while contentHeight() adds up exactly what is painted, so a
 * new row or note has to be added there too. A press outside the card closes it.
 */
#include "shell/cloud/CloudSyncPopover.h"

#include "widgets/Typography.h"
#include "widgets/WidgetStyle.h"

#include <cmath>

namespace kestrove::rewrite::shell
{
namespace
{
constexpr float kPopoverCorner = 7.0f;
constexpr int kInset = 14;
constexpr int kRowHeight = 18;
constexpr int kNoteHeight = 32;
constexpr int kButtonHeight = 28;
constexpr int kMinRetryWidth = 96;
constexpr double kGiB = 1073741824.0;

constexpr const char* kTitle = "Cloud sync";
constexpr const char* kDescription =
    "Keeps a copy of this session's chunks in your cloud so peers can pull them when you're offline.";
constexpr const char* kPartnerSong = "A session partner shared this song, and this DAW project records into it.";
constexpr const char* kOwnSong = "You chose this song, and this DAW project records into it.";
constexpr const char* kStorageFull = "Cloud storage is nearly full. New recordings stop uploading when it fills.";
constexpr const char* kLoading = "Loading...";

// Body text: between the strong and the muted text of the theme.
juce::Colour textBody (const tokens::Tokens& t)
{
    return t.textStrong.interpolatedWith (t.textMuted, 0.35f);
}

juce::String gigabytes (std::int64_t bytes)
{
    // Units are 2^30 bytes. From 10 upwards the number is rounded to a whole one, below that it
    // keeps one decimal: 12.6 gives "13" and 1.5 gives "1.5".
    const double gb = (double) bytes / kGiB;
    return gb >= 10.0 ? juce::String ((juce::int64) std::llround (gb)) : juce::String (gb, 1);
}

juce::String countOf (std::int64_t n, const char* one, const char* many)
{
    // The suffixes carry their own leading space. Only exactly 1 takes the singular, so zero reads
    // "0 chunks".
    return juce::String (n) + (n == 1 ? one : many);
}
} // namespace

CloudSyncPopover::CloudSyncPopover()
{
    backupToggle.setLabel (kTitle);
    backupToggle.setSubLabel ("Back up this session's audio");
    // The lambda reads the callback when the toggle changes, not now, so the owner can assign it
    // after construction. The button handlers below work the same way.
    backupToggle.onChange = [this] (bool on) { widgets::invokeIfSet (onBackupChanged, on); };
    addAndMakeVisible (backupToggle);

    const std::pair<widgets::KSButton*, const char*> buttons[] = { { &retryButton, "Try again" },
                                                                   { &browseButton, "Browse projects" },
                                                                   { &audioLanesButton, "Audio lanes" } };
    for (const auto& [button, text] : buttons)
    {
        button->setText (text);
        button->setVariant (widgets::KSButton::Variant::secondary);
        button->setSize (widgets::KSButton::Size::small);
        // Added without being shown: refreshButtons() decides from the view which buttons appear.
        addChildComponent (*button);
    }
    retryButton.onClick = [this] { widgets::invokeIfSet (onRetry); };
    browseButton.onClick = [this] { widgets::invokeIfSet (onBrowseProjects); };
    audioLanesButton.onClick = [this] { widgets::invokeIfSet (onAudioLanes); };
}

CloudSyncPopover::~CloudSyncPopover() = default;

// Gives the card's height without its bottom inset. 137 is where paint() starts the rows, and each
// note takes 42, a gap of 10 plus 32 of text. A button line takes 38, a gap of 10 plus 28, so an
// error with a retry takes 80. Six rows, a cloud project and saved audio give 108 + 137 + 42 + 38
// = 325.
int CloudSyncPopover::contentHeight (const CloudSyncView& v)
{
    if (! v.available)
        return kUnavailableContent;
    // Four rows are unconditional in rowsOf(), and the two conditions here must stay the same as
    // the ones there.
    const int rows = 4 + (v.showSavedAudio ? 1 : 0) + (v.quotaBytes > 0 ? 1 : 0);
    int b = kRowHeight * rows + 137;
    b += v.hasCloudProject ? 42 : 0;
    b += v.storageNearlyFull ? 42 : 0;
    b += v.noticeText.isNotEmpty() ? 42 : 0;
    if (v.errorText.isNotEmpty())
        b += v.canRetry ? 80 : 42;
    b += v.showSavedAudio ? 38 : 0;
    return b;
}

juce::Rectangle<int> CloudSyncPopover::cardBounds() const
{
    const int h = contentHeight (view) + kInset;
    // The card's right edge goes 24 px past the anchor, then the card is moved to stay kEdge
    // inside the component. If the component is too small for that, the inner maximum gives kEdge,
    // so the top left corner stays in view. The height follows the view, so a taller card near the
    // bottom moves up.
    int x = anchor.x - (kCardWidth - 24);
    x = x <= kEdge - 1 ? kEdge : juce::jmin (x, juce::jmax (getWidth() - kCardWidth - kEdge, kEdge));
    int y = anchor.y + 10;
    y = y <= kEdge - 1 ? kEdge : juce::jmin (y, juce::jmax (getHeight() - h - kEdge, kEdge));
    return { x, y, kCardWidth, h };
}

bool CloudSyncPopover::retryOffered() const
{
    // Decides both whether the retry button is visible and whether it is placed. It has to agree
    // with the case in contentHeight() that reserves the button's space.
    return view.available && view.canRetry && view.errorText.isNotEmpty();
}

void CloudSyncPopover::refreshButtons()
{
    backupToggle.setEnabled (view.available);
    // A toggle that takes no clicks lets them through to the popover, where mouseDown() ignores
    // them because they are inside the card.
    backupToggle.setInterceptsMouseClicks (view.available, view.available);
    backupToggle.setOn (view.backupOn);
    retryButton.setVisible (retryOffered());
    const bool project = view.available && view.showSavedAudio;
    browseButton.setVisible (project);
    audioLanesButton.setVisible (project);
    // While saved audio is loading, the two project buttons stay visible but disabled, so the card
    // keeps its layout.
    browseButton.setEnabled (project && ! view.savedAudioLoading);
    audioLanesButton.setEnabled (project && view.audioLanesEnabled && ! view.savedAudioLoading);
}

void CloudSyncPopover::layoutControls()
{
    const auto card = cardBounds();
    const int cx = card.getX(), cy = card.getY(), cw = card.getWidth();
    const int bottom = card.getBottom();
    // The toggle fills the gap that paint() leaves between the description, which ends at 70, and
    // the divider at 126.
    backupToggle.setBounds (cx + kInset, cy + 80, cw - 2 * kInset, 36);
    // 34 is the two insets of 14 plus the 6 px between the buttons. A card 300 wide gives two
    // buttons of 133.
    const int half = (cw - 34) / 2;
    browseButton.setBounds (cx + kInset, bottom - 42, half, kButtonHeight);
    audioLanesButton.setBounds (cx + kInset + half + 6, bottom - 42, half, kButtonHeight);
    // The retry button moves up by one button line of 38 when the project buttons occupy the
    // bottom one.
    if (retryOffered())
        retryButton.setBounds (cx + kInset, view.showSavedAudio ? bottom - 80 : bottom - 42,
                               juce::jmax (retryButton.getIdealWidth(), kMinRetryWidth), kButtonHeight);
}

void CloudSyncPopover::resized()
{
    // A size change while the popover is hidden leaves the controls where they were.
    if (isVisible())
        layoutControls();
}

juce::String CloudSyncPopover::storageText (std::int64_t usedBytes, std::int64_t quotaBytes)
{
    // A negative used amount counts as zero. With 1.5 units used out of 15 the text is "1.5 of 15
    // GB".
    return gigabytes (juce::jmax<std::int64_t> (usedBytes, 0)) + " of " + gigabytes (quotaBytes) + " GB";
}

// The third field marks a value for the warning colour and the fourth for the strong text colour.
std::vector<CloudSyncPopover::Row> CloudSyncPopover::rowsOf (const CloudSyncView& v)
{
    std::vector<Row> rows;
    rows.push_back ({ "Right now", v.stateText.isNotEmpty() ? v.stateText : juce::String ("Unknown") });
    rows.push_back ({ "Cloud project",
                      ! v.hasCloudProject               ? juce::String ("None")
                      : v.cloudProjectName.isNotEmpty() ? v.cloudProjectName
                                                        : juce::String ("Active"),
                      false, v.hasCloudProject });
    if (v.showSavedAudio)
    {
        const bool invites = v.pendingInvites >= 1;
        // Loading takes priority over waiting invites, and invites over the saved audio text.
        const auto value = v.savedAudioLoading ? juce::String (kLoading)
                           : invites           ? countOf (v.pendingInvites, " invite waiting", " invites waiting")
                                               : v.savedAudioText;
        rows.push_back ({ "Saved audio", value, invites });
    }
    if (v.quotaBytes > 0)
        rows.push_back ({ "Storage", storageText (v.usedBytes, v.quotaBytes), v.storageNearlyFull });
    rows.push_back ({ "Waiting to upload", countOf (v.pendingChunks, " chunk", " chunks"), v.pendingChunks >= 1 });
    rows.push_back ({ "This session", juce::String ((juce::int64) v.chunksUp) + " up" +
                                          juce::String::fromUTF8 (" \xc2\xb7 ") +
                                          juce::String ((juce::int64) v.chunksDown) + " down" });
    return rows;
}

// Tone 0 is plain body text, 1 a warning and 2 an error. The error comes last so that the retry
// button sits directly beneath it.
std::vector<CloudSyncPopover::Note> CloudSyncPopover::notesOf (const CloudSyncView& v)
{
    std::vector<Note> notes;
    if (! v.available)
        return notes;
    if (v.hasCloudProject)
        notes.push_back ({ v.projectSharedByPartner ? kPartnerSong : kOwnSong, 0 });
    if (v.storageNearlyFull)
        notes.push_back ({ kStorageFull, 1 });
    if (v.noticeText.isNotEmpty())
        notes.push_back ({ v.noticeText, 0 });
    if (v.errorText.isNotEmpty())
        notes.push_back ({ v.errorText, 2 });
    return notes;
}

void CloudSyncPopover::mouseDown (const juce::MouseEvent& e)
{
    if (cardBounds().contains (e.getPosition()))
        return;
    // The popover is hidden before the owner is told, so the callback already finds it invisible.
    setVisible (false);
    widgets::invokeIfSet (onClose);
}

void CloudSyncPopover::applyTokens (const tokens::Tokens* newTokens)
{
    Region::applyTokens (newTokens);
    backupToggle.repaint();
    for (auto* button : { &retryButton, &browseButton, &audioLanesButton })
    {
        button->refreshIcon();
        button->repaint();
    }
}

void CloudSyncPopover::paint (juce::Graphics& g)
{
    if (themeTokens == nullptr)
        return;
    const auto& t = *themeTokens;
    g.fillAll (juce::Colours::black.withAlpha (0.25f));

    const auto card = cardBounds();
    g.setColour (t.surface2);
    g.fillRoundedRectangle (card.toFloat(), kPopoverCorner);
    g.setColour (t.surface4);
    g.drawRoundedRectangle (
        card.toFloat()
            .translated (0.5f, 0.5f)
            .withSizeKeepingCentre ((float) card.getWidth() - 1.0f, (float) card.getHeight() - 1.0f),
        kPopoverCorner, 1.0f);

    const int x = card.getX() + kInset;
    const int w = card.getWidth() - 2 * kInset;
    int y = card.getY() + kInset;
    g.setColour (t.textStrong);
    g.setFont (widgets::boldFont13());
    g.drawText (kTitle, juce::Rectangle<int> (x, y, w, 20), juce::Justification::centredLeft, true);
    y += 24;
    g.setColour (t.textMuted);
    g.setFont (widgets::regularFont12());
    // Two lines at a minimum scale of 1.0: text that is too long is cut short instead of squeezed.
    g.drawFittedText (kDescription, juce::Rectangle<int> (x, y, w, kNoteHeight), juce::Justification::topLeft, 2, 1.0f);
    // Skips the description and the toggle, which is a child component and paints itself.
    y += 88;
    g.setColour (t.surface4);
    g.fillRect (x, y, w, 1);
    y += 11;

    if (! view.available)
    {
        g.setColour (t.warning);
        g.drawFittedText (view.unavailableText.isNotEmpty() ? view.unavailableText : juce::String (kUnavailableNote),
                          juce::Rectangle<int> (x, y, w, kNoteHeight), juce::Justification::topLeft, 2, 1.0f);
        // The card has only its fixed unavailable height here, so rows and notes would not fit.
        return;
    }

    const auto mono = widgets::monoFont (11.0f * widgets::kUiFontScale);
    for (const auto& row : rowsOf (view))
    {
        g.setColour (t.textMuted);
        g.setFont (widgets::regularFont12());
        g.drawText (row.label, juce::Rectangle<int> (x, y, w / 2, kRowHeight), juce::Justification::centredLeft, true);
        // The warning colour wins when a row is marked both warning and strong.
        g.setColour (row.warning ? t.warning : row.strong ? t.textStrong : textBody (t));
        g.setFont (mono);
        // The value's half takes the spare pixel when the width is odd.
        g.drawText (row.value, juce::Rectangle<int> (x + w / 2, y, w - w / 2, kRowHeight),
                    juce::Justification::centredRight, true);
        y += kRowHeight;
    }

    g.setFont (widgets::regularFont12());
    for (const auto& note : notesOf (view))
    {
        // This gap and the note height are the 42 px per note counted in contentHeight().
        y += 10;
        g.setColour (note.tone == 2 ? t.danger : note.tone == 1 ? t.warning : textBody (t));
        g.drawFittedText (note.text, juce::Rectangle<int> (x, y, w, kNoteHeight), juce::Justification::topLeft, 2,
                          1.0f);
        y += kNoteHeight;
    }
}
} // namespace kestrove::rewrite::shell
