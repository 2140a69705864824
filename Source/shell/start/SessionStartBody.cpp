/*
 * Lays out and paints the start screen and turns clicks and typed text into callbacks. The owner
 * fills recentSessions, currentProjectId and the flags, then calls rebuildRows, which makes one
 * RecentRow per entry and ends in resized. resized computes the card and box rectangles that paint
 * later draws around the child controls, so the two depend on the same geometry. A typed code
 * passes through frameStateOf for the colour of its frame and through attemptJoin for the join
 * itself. The footer links are not components: layoutFooter stores their rectangles, which both
 * painting and mouse handling read.
 */
#include "shell/start/SessionStartBody.h"

#include "engine/foundation/SessionCodes.h"
#include "widgets/Typography.h"
#include "widgets/WidgetStyle.h"

namespace kestrove::rewrite::shell
{
namespace
{
const char* const kTitle = "Start a session";
const char* const kIntro =
    "Sessions are remembered on this machine. Rejoin any time and your collaborators\xe2\x80\x99 "
    "audio is already here.";
const char* const kHostTitle = "Host";
const char* const kHostText = "Get a session code to share. Works across any DAW, anywhere.";
const char* const kJoinTitle = "Join";
const char* const kJoinText = "Got a code from someone? Type it here.";
const char* const kJoinUnavailableText = "Server pairing isn't live in this build. Pair with the paste-link below.";
const char* const kThisSession = "THIS SESSION";
const char* const kRecentSessions = "RECENT SESSIONS";
const char* const kNoRecent = "Sessions you host or join will appear here.";
const char* const kFooterA = "Can't reach the pairing service? ";
const char* const kFooterB = "Pair with a paste-link instead";
const char* const kFooterSeparator = " \xc2\xb7 ";
const char* const kFooterLan = "LAN peers appear automatically";
const juce::Colour kStartPlaceholderColour { 0xff5b5b6a };
// These three limits describe a code while it is still being typed and are used by frameStateOf
// alone. Whether a code is accepted is decided by isPlausibleShareCode.
constexpr int kMaxWordLetters = 12;
constexpr int kMinWordLetters = 3;
constexpr int kMaxHyphens = 2;
// Two cards and the gap fill the column exactly: 274 + 12 + 274 = 560, which is kColumnWidth. A
// change to one of these needs a matching change in the others.
constexpr int kStartCardWidth = 274;
constexpr int kCardGap = 12;
constexpr int kCardTop = 92;
constexpr int kStartCardHeight = 130;
constexpr int kCardInset = 16;
constexpr int kFieldHeight = 22;
constexpr int kFieldInset = 10;
constexpr int kNameTop = 264;
constexpr int kNameHeight = 32;
// Leaves room for the list heading: the name box ends at 264 + 32 = 296, paint puts the 14 px
// heading 18 px lower at 314, and 10 px remain before the list.
constexpr int kListTop = 338;
constexpr int kListBottomSpace = 40;
constexpr float kStartCorner = 5.0f;
constexpr float kTitleFont = 16.0f * widgets::kUiFontScale;
constexpr float kIntroFont = 14.0f * widgets::kUiFontScale;
constexpr float kHeadingFont = 11.0f * widgets::kUiFontScale;
constexpr float kHostTint = 0.12f;

// The literals hold raw UTF-8 bytes for characters outside ASCII, so they are decoded explicitly;
// juce::String's plain const char* constructor expects ASCII.
juce::String utf8Text (const char* utf8)
{
    return juce::String::fromUTF8 (utf8);
}
} // namespace

SessionStartBody::SessionStartBody()
{
    hostButton.setText ("Host session");
    hostButton.setVariant (widgets::KSButton::Variant::primary);
    hostButton.setSize (widgets::KSButton::Size::medium);
    joinButton.setText ("Join");
    joinButton.setVariant (widgets::KSButton::Variant::secondary);
    joinButton.setSize (widgets::KSButton::Size::medium);
    // Starts disabled, as does joinCodeField below, to agree with the initial false of
    // joinEnabled.
    joinButton.setEnabled (false);
    soloButton.setText ("Work solo");
    soloButton.setVariant (widgets::KSButton::Variant::ghost);
    soloButton.setSize (widgets::KSButton::Size::small);

    joinCodeField.setMultiLine (false);
    joinCodeField.setFont (widgets::monoFont (13.0f));
    joinCodeField.setBorder ({});
    joinCodeField.setTextToShowWhenEmpty ("e.g. quiet-azure-otter", kStartPlaceholderColour);
    joinCodeField.setEnabled (false);
    sessionNameField.setMultiLine (false);
    sessionNameField.setFont (widgets::fontWithStyle ({}, 13.0f));
    sessionNameField.setBorder ({});
    sessionNameField.setTextToShowWhenEmpty (utf8Text ("Name this session\xe2\x80\xa6"), kStartPlaceholderColour);

    // The false keeps ownership here: listContent is a member, and the viewport must not delete
    // it.
    listViewport.setViewedComponent (&listContent, false);
    listViewport.setScrollBarsShown (true, false);
    listViewport.setScrollBarThickness (kScrollBarThickness);

    for (auto* c : std::initializer_list<juce::Component*> { &hostButton, &joinButton, &soloButton, &joinCodeField,
                                                             &sessionNameField, &listViewport })
        addAndMakeVisible (c);

    // The handlers read the callback members at the time of the click, so the owner can assign or
    // replace them after construction.
    hostButton.onClick = [this] { widgets::invokeIfSet (onHostSession); };
    joinButton.onClick = [this] { attemptJoin(); };
    soloButton.onClick = [this] { widgets::invokeIfSet (onWorkSolo); };
    joinCodeField.onReturnKey = [this] { attemptJoin(); };
    // Editing the text withdraws an earlier rejection. The whole card is repainted because the
    // field's frame is drawn by paint, outside the editor's own bounds.
    joinCodeField.onTextChange = [this]
    {
        joinError = false;
        repaint (joinCard);
    };
    // Return and loss of focus both commit, so the same name can be reported more than once. An
    // emptied field is reported too, as an empty string.
    sessionNameField.onReturnKey = [this] { commitSessionName(); };
    sessionNameField.onFocusLost = [this] { commitSessionName(); };
}

SessionStartBody::~SessionStartBody()
{
    // Destroys the rows while listContent and the callback members are still alive: each row is a
    // child of listContent and holds lambdas that capture this.
    rows.clear();
}

void SessionStartBody::commitSessionName()
{
    widgets::invokeIfSet (onSessionNameCommitted, sessionNameField.getText().trim());
}

// Classifies unfinished input by walking its letters and hyphens. If normalising leaves them
// unchanged, "quiet-az" is typing: five letters allow the hyphen, then two more letters follow.
// "ab-" is invalid because a hyphen needs at least three letters before it, and a third hyphen or
// a thirteenth letter in one word is invalid as well.
SessionStartBody::FrameState SessionStartBody::frameStateOf (const juce::String& typed)
{
    const auto code = engine::normaliseSessionCode (typed).trim().toLowerCase();
    if (code.isEmpty())
        return FrameState::neutral;
    // Asked before the walk, so a code the engine accepts is complete whatever the limits below
    // would say.
    if (engine::isPlausibleShareCode (code))
        return FrameState::complete;
    int word = 0, hyphens = 0;
    for (auto p = code.getCharPointer(); ! p.isEmpty(); ++p)
    {
        const auto c = *p;
        if (c >= 'a' && c <= 'z')
        {
            if (++word > kMaxWordLetters)
                return FrameState::invalid;
        }
        else if (c == '-' && word >= kMinWordLetters && hyphens < kMaxHyphens)
        {
            ++hyphens;
            word = 0;
        }
        else
            return FrameState::invalid;
    }
    // Well-formed text that the engine does not accept stays here, even with two hyphens, and is
    // not marked as an error until the user tries to join.
    return FrameState::typing;
}

juce::Colour SessionStartBody::frameColour() const
{
    // Without tokens the result is a default juce::Colour, which is fully transparent.
    if (themeTokens == nullptr)
        return {};
    const auto& t = *themeTokens;
    // Tested first, so a disabled field stays neutral even if joinError is set or its text is
    // malformed.
    if (! joinEnabled)
        return t.surface4;
    const auto state = frameStateOf (joinCodeField.getText());
    // joinError outranks a complete code, so a rejection stays visible until the text changes or
    // another attempt clears it.
    if (joinError || state == FrameState::invalid)
        return t.danger;
    return state == FrameState::complete ? t.accent : t.surface5;
}

// Reached from both the Join button and Return in the field. It normalises the text just as
// frameStateOf does, so the code it passes on is one that the frame shows as complete when no
// error is set.
void SessionStartBody::attemptJoin()
{
    // Checked here as well as through the disabled controls, because attemptJoin is public and can
    // be called directly.
    if (! joinEnabled)
        return;
    const auto code = engine::normaliseSessionCode (joinCodeField.getText()).trim().toLowerCase();
    if (code.isNotEmpty() && engine::isPlausibleShareCode (code))
    {
        // Cleared before the callback, so that a handler which sets joinError itself is not
        // overwritten on return.
        joinError = false;
        widgets::invokeIfSet (onJoinWithCode, code);
        return;
    }
    joinError = true;
    repaint (joinCard);
}

void SessionStartBody::setStreamerMode (bool on)
{
    if (on == streamerMode)
        return;
    // Kept as a member as well as in the rows, because rebuildRows copies it into the rows it
    // creates later.
    streamerMode = on;
    for (auto& row : rows)
    {
        row->streamerMode = on;
        row->repaint();
    }
}

// Replaces every row with a fresh one built from recentSessions. Changes to that list, to
// currentProjectId or to the clock show only after this runs. Pointers to earlier rows are invalid
// afterwards.
void SessionStartBody::rebuildRows()
{
    for (auto& row : rows)
        listContent.removeChildComponent (row.get());
    rows.clear();
    // Read once before the loop, so that all rows measure their age from the same instant.
    const auto now = nowMs != nullptr ? nowMs() : juce::Time::currentTimeMillis();
    for (const auto& entry : recentSessions)
    {
        auto row = std::make_unique<RecentRow> (sessions::makeRecentRowVm (entry, currentProjectId, now));
        row->streamerMode = streamerMode;
        // The entry is captured by copy, so the row does not depend on recentSessions keeping its
        // elements in place.
        row->onResume = [this, entry] { widgets::invokeIfSet (onResumeRecent, entry); };
        row->onOpenAsReference = [this, entry] { widgets::invokeIfSet (onOpenRecentAsReference, entry); };
        // The forget handler may rebuild the rows and so delete the row whose press is still being dispatched:
        // it runs from the message queue once that press is over, and not at all once this screen is gone.
        row->onForget = [weak = juce::WeakReference<SessionStartBody> (this), id = entry.sessionId]
        {
            juce::MessageManager::callAsync (
                [weak, id]
                {
                    if (auto* body = weak.get())
                        widgets::invokeIfSet (body->onForgetRecent, id);
                });
        };
        // Before the first theme arrives there is nothing to hand over; applyTokens then reaches
        // these rows through its own loop.
        if (themeTokens != nullptr)
            row->applyTokens (themeTokens);
        listContent.addAndMakeVisible (*row);
        rows.push_back (std::move (row));
    }
    if (! rows.empty())
        rows.back()->isLast = true;
    // Called directly because the component's size has not changed, yet the new rows need bounds
    // and the name and list sections may have to appear or vanish.
    resized();
    repaint();
}

// True while there is neither a remembered session nor a name in the field. resized uses it to
// hide the name field and the list, and paint uses it to leave out their headings and frames.
bool SessionStartBody::isFirstRunEmpty() const
{
    return rows.empty() && sessionNameField.getText().isEmpty();
}

void SessionStartBody::resized()
{
    const int w = getWidth(), h = getHeight();
    // Left edge of the centred column; a component narrower than kColumnWidth makes it negative,
    // and the column is then cut off equally on both sides.
    const int d = (w - kColumnWidth) / 2;
    layoutFooter();
    const int soloWidth = soloButton.getIdealWidth();
    soloButton.setBounds (d + kColumnWidth - soloWidth, 6, soloWidth, 26);
    hostCard = { d, kCardTop, kStartCardWidth, kStartCardHeight };
    joinCard = { d + kStartCardWidth + kCardGap, kCardTop, kStartCardWidth, kStartCardHeight };
    // These numbers follow from the card: 274 - 2 * 16 = 242 wide, and 92 + 130 - 16 - 32 = 174
    // from the top. Changing the card constants does not move this button, though it does move the
    // join row.
    hostButton.setBounds (d + kCardInset, 174, 242, 32);

    // The join row sits at the bottom of its card: m is the inner width, 242, o the row height,
    // 32, and r its top, 222 - 16 - 32 = 174, level with the host button. The button takes its
    // ideal width, capped at m, and the field box gets the rest less a gap of up to 8 px.
    const int m = juce::jmax (joinCard.getWidth() - 2 * kCardInset, 0);
    const int o = juce::jmin (juce::jmax (joinCard.getHeight() - 2 * kCardInset, 0), 32);
    const int r = joinCard.getBottom() - kCardInset - o;
    const int l = juce::jmin (joinButton.getIdealWidth(), m);
    joinButton.setBounds (joinCard.getX() + kCardInset + m - l, r, l, o);
    joinFieldBox = { joinCard.getX() + kCardInset, r, m - l - juce::jmin (m - l, 8), o };
    // The editor is smaller than its painted box: 22 px centred in 32 leaves 5 px above and below,
    // with 10 px at each side.
    joinCodeField.setBounds (joinFieldBox.getX() + kFieldInset,
                             joinFieldBox.getY() + (joinFieldBox.getHeight() - kFieldHeight) / 2,
                             joinFieldBox.getWidth() - 2 * kFieldInset, kFieldHeight);

    const bool shown = ! isFirstRunEmpty();
    sessionNameField.setVisible (shown);
    listViewport.setVisible (shown);
    if (! shown)
    {
        nameBox = {};
        return;
    }
    nameBox = { d, kNameTop, kColumnWidth, kNameHeight };
    sessionNameField.setBounds (d + kFieldInset, kNameTop + 5, kColumnWidth - 2 * kFieldInset, kFieldHeight);
    listViewport.setBounds (d, kListTop, kColumnWidth, juce::jmax (h - kListTop - kListBottomSpace, 0));
    // The height is worked out first because it decides whether a scroll bar takes 6 px of the
    // width. At a component height of 700 the list is 700 - 338 - 40 = 322 high: six rows need 312
    // and keep the full 560, while seven need 364 and get 554.
    const int contentHeight = kRowHeight * (int) rows.size();
    const int contentWidth =
        listViewport.getWidth() - (contentHeight > listViewport.getHeight() ? kScrollBarThickness : 0);
    listContent.setSize (juce::jmax (1, contentWidth), juce::jmax (1, contentHeight));
    for (size_t i = 0; i < rows.size(); ++i)
        rows[i]->setBounds (0, kRowHeight * (int) i, listContent.getWidth(), kRowHeight);
}

// Draws the card's background and text; the buttons and the join field are separate. It
// dereferences themeTokens, which paint has checked before calling.
void SessionStartBody::drawActionCard (juce::Graphics& g, juce::Rectangle<int> card, bool primary,
                                       const juce::String& title, const juce::String& description) const
{
    const auto& t = *themeTokens;
    const auto area = card.toFloat();
    widgets::fillRounded (g, area, kStartCorner,
                          primary ? t.surface2.interpolatedWith (t.accent, kHostTint) : t.surface2);
    widgets::outlineRounded (g, area, kStartCorner, primary ? t.accent : t.surface4);
    const int c = juce::jmax (card.getHeight() - 2 * kCardInset, 0);
    const int e = juce::jmin (c, 20);
    const int innerWidth = juce::jmax (card.getWidth() - 2 * kCardInset, 0);
    g.setColour (primary ? t.accentStrong : t.textStrong);
    g.setFont (widgets::fontWithStyle ("Bold", kTitleFont));
    g.drawText (title, card.getX() + kCardInset, card.getY() + kCardInset, innerWidth, e,
                juce::Justification::centredLeft, false);
    juce::GlyphArrangement glyphs;
    // The y given here is the baseline of the first line: 16 inset, 20 for the title, 6 gap and 11
    // more put it 53 px below the card's top. Text wraps at innerWidth, but nothing limits its
    // height.
    glyphs.addJustifiedText (widgets::regularFont13(), description, (float) (card.getX() + kCardInset),
                             (float) (card.getY() + kCardInset + e + juce::jmin (c - e, 6) + 11), (float) innerWidth,
                             juce::Justification::left);
    g.setColour (t.textMuted);
    glyphs.draw (g);
}

juce::Font SessionStartBody::footerFont()
{
    return widgets::fontWithStyle ({}, 12.0f);
}

void SessionStartBody::layoutFooter()
{
    // The LAN part is offered only while discovery runs: with it off, no nearby peer ever appears.
    const auto font = footerFont();
    // Measured with the same font that paintFooter draws with; a difference between them would
    // shift the text away from its clickable area.
    const int wa = widgets::textWidthCeil (font, utf8Text (kFooterA)),
              wb = widgets::textWidthCeil (font, utf8Text (kFooterB));
    const int ws = lanPeersOffered ? widgets::textWidthCeil (font, utf8Text (kFooterSeparator)) : 0;
    const int wl = lanPeersOffered ? widgets::textWidthCeil (font, utf8Text (kFooterLan)) : 0;
    const int d = (getWidth() - kColumnWidth) / 2;
    // Centres the whole line in the column. With widths of 200, 180, 10 and 150 the total is 540,
    // so the line starts 10 px in and the paste link 210 px in. Without the LAN part its two
    // widths are 0 and the rest is centred alone.
    const int x0 = d + (kColumnWidth - wa - wb - ws - wl) / 2;
    pasteLinkArea = { x0 + wa, getHeight() - 26, wb, 16 };
    // An empty rectangle stands for "not offered": paintFooter stops on it, and it contains no
    // point, so hovering and clicking ignore it.
    lanPeersArea = lanPeersOffered ? juce::Rectangle<int> (pasteLinkArea.getRight() + ws, getHeight() - 26, wl, 16)
                                   : juce::Rectangle<int>();
}

void SessionStartBody::paintFooter (juce::Graphics& g)
{
    const auto& t = *themeTokens;
    const auto font = footerFont();
    const auto a = utf8Text (kFooterA), b = utf8Text (kFooterB);
    const int wa = widgets::textWidthCeil (font, a);
    const int top = pasteLinkArea.getY();
    g.setFont (font);
    g.setColour (t.textFaint);
    // The lead-in text has no stored rectangle; its place is found by stepping back from the paste
    // link by its own width.
    g.drawText (a, pasteLinkArea.getX() - wa, top, wa, 16, juce::Justification::centredLeft, false);
    // Both links read as links: underlined, brighter under the pointer.
    const auto drawLink = [&] (const juce::String& label, juce::Rectangle<int> area, bool hovered)
    {
        g.setColour (hovered ? t.textStrong : t.textMuted);
        g.drawText (label, area, juce::Justification::centredLeft, false);
        g.fillRect (area.getX(), getHeight() - 11, area.getWidth(), 1);
    };
    drawLink (b, pasteLinkArea, pasteLinkHovered);
    if (lanPeersArea.isEmpty())
        return;
    g.setColour (t.textFaint);
    g.drawText (utf8Text (kFooterSeparator), pasteLinkArea.getRight(), top,
                lanPeersArea.getX() - pasteLinkArea.getRight(), 16, juce::Justification::centredLeft, false);
    drawLink (utf8Text (kFooterLan), lanPeersArea, lanPeersHovered);
}

void SessionStartBody::paint (juce::Graphics& g)
{
    if (themeTokens == nullptr)
        return;
    const auto& t = *themeTokens;
    const int d = (getWidth() - kColumnWidth) / 2;

    g.setColour (t.textStrong);
    g.setFont (widgets::fontWithStyle ("Bold", kTitleFont));
    g.drawText (kTitle, d, 8, kColumnWidth, 24, juce::Justification::centredLeft, false);
    juce::GlyphArrangement intro;
    intro.addJustifiedText (widgets::fontWithStyle ({}, kIntroFont), utf8Text (kIntro), (float) d, 44.0f,
                            (float) kColumnWidth, juce::Justification::left);
    g.setColour (t.textMuted);
    intro.draw (g);

    drawActionCard (g, hostCard, true, kHostTitle, kHostText);
    // The card explains why joining is unavailable when joinEnabled is off; setting that flag
    // needs a repaint for the text to follow.
    drawActionCard (g, joinCard, false, kJoinTitle, joinEnabled ? kJoinText : kJoinUnavailableText);
    widgets::fillRounded (g, joinFieldBox.toFloat(), kStartCorner, t.surface0);
    widgets::outlineRounded (g, joinFieldBox.toFloat(), kStartCorner, frameColour());

    if (! isFirstRunEmpty())
    {
        g.setColour (t.textFaint);
        g.setFont (widgets::fontWithStyle ("Bold", kHeadingFont));
        g.drawText (kThisSession, d, nameBox.getY() - 18, kColumnWidth, 14, juce::Justification::centredLeft, false);
        g.drawText (kRecentSessions, d, nameBox.getBottom() + 18, kColumnWidth, 14, juce::Justification::centredLeft,
                    false);
        widgets::fillRounded (g, nameBox.toFloat(), kStartCorner, t.surface0);
        widgets::outlineRounded (g, nameBox.toFloat(), kStartCorner, t.surface5);
        const auto list = listViewport.getBounds();
        // Reached with no rows when a name has been entered: the list area then holds a hint
        // instead of a frame.
        if (rows.empty())
        {
            g.setColour (t.textFaint);
            g.setFont (widgets::fontWithStyle ({}, 13.0f));
            g.drawText (kNoRecent, list.getX(), list.getY(), list.getWidth(), juce::jlimit (0, 40, list.getHeight()),
                        juce::Justification::centredLeft, false);
        }
        else
        {
            g.setColour (t.surface4);
            // The viewport is a child and paints over its parent, so the frame is moved out by
            // half a pixel: its 1 px line then lies just outside the list's bounds.
            g.drawRoundedRectangle (list.toFloat().expanded (0.5f), kStartCorner, 1.0f);
        }
    }
    paintFooter (g);
}

void SessionStartBody::mouseMove (const juce::MouseEvent& e)
{
    const bool overPaste = pasteLinkArea.contains (e.getPosition());
    const bool overLan = lanPeersArea.contains (e.getPosition());
    // Mouse moves arrive in quantity; only a change of link is worth a new cursor and a repaint.
    if (overPaste == pasteLinkHovered && overLan == lanPeersHovered)
        return;
    pasteLinkHovered = overPaste;
    lanPeersHovered = overLan;
    setMouseCursor (overPaste || overLan ? juce::MouseCursor::PointingHandCursor : juce::MouseCursor::NormalCursor);
    repaint (pasteLinkArea.getUnion (lanPeersArea).expanded (2));
}

void SessionStartBody::mouseDown (const juce::MouseEvent& e)
{
    if (pasteLinkArea.contains (e.getPosition()))
        widgets::invokeIfSet (onPasteLink);
    else if (lanPeersArea.contains (e.getPosition()))
        widgets::invokeIfSet (onBrowseLan);
}

void SessionStartBody::setLanPeersOffered (bool offered)
{
    if (offered == lanPeersOffered)
        return;
    lanPeersOffered = offered;
    // The LAN area is about to appear or vanish, so an earlier hover no longer applies. The whole
    // view is repainted since centring moves the other footer text too.
    lanPeersHovered = false;
    layoutFooter();
    repaint();
}

void SessionStartBody::applyTokens (const tokens::Tokens* newTokens)
{
    Region::applyTokens (newTokens);
    if (newTokens == nullptr)
        return;
    const auto& t = *newTokens;
    for (auto* field : { &joinCodeField, &sessionNameField })
    {
        // The editors draw no background or outline of their own, because paint draws the rounded
        // boxes behind them.
        field->setColour (juce::TextEditor::backgroundColourId, juce::Colours::transparentBlack);
        field->setColour (juce::TextEditor::outlineColourId, juce::Colours::transparentBlack);
        field->setColour (juce::TextEditor::focusedOutlineColourId, juce::Colours::transparentBlack);
        field->setColour (juce::TextEditor::textColourId, t.textStrong);
        field->setColour (juce::TextEditor::highlightedTextColourId, t.textStrong);
        field->setColour (juce::TextEditor::highlightColourId, t.accent.withAlpha (0.3f));
        field->setColour (juce::CaretComponent::caretColourId, t.accentStrong);
        // textColourId affects only text added later, so what is already in the field has to be
        // recoloured separately.
        field->applyColourToAllText (t.textStrong);
    }
    for (auto& row : rows)
        row->applyTokens (newTokens);
}
} // namespace kestrove::rewrite::shell
