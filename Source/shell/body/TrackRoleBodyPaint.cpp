// The track-role body's painting and its stream rows.

#include "shell/body/TrackRoleBody.h"

#include "widgets/Typography.h"

#include <cmath>

namespace kestrove::rewrite::shell
{
namespace
{
constexpr int kRoleContribute = 1;
constexpr int kRolePlayback = 2;
constexpr float kFootnoteHeight = 11.2f;
constexpr float kLinkTextHeight = 14.56f;
constexpr float kRowLetterHeight = 11.2f;
constexpr float kDetailHeight = 13.44f;

// Indexed by the role number, as are the descriptions below, so the order must stay 0, 1, 2.
const char* const kRoleNames[] = { "Hub", "Contribute", "Playback" };
const char* const kRoleDescriptions[] = { "Collects everyone's tracks into one synced timeline (you host).",
                                          "Captures THIS track and shares it to the session.",
                                          "Plays a chosen peer stream here." };
constexpr const char* kNoStreams = "No streams shared yet. They appear here as the Hub captures or receives audio.";
constexpr const char* kFootnote = "Your own audio is never streamed out. Only audio received from peers is "
                                  "re-shared; Tavorine never sends your input back through itself.";
constexpr const char* kHubLocked =
    "Session live. The Hub can't leave its role mid-session. Disconnect peers (or end the session) first.";

// Body text: between the strong and the muted text of the theme.
juce::Colour textBody (const tokens::Tokens& t)
{
    // 65 percent strong and 35 percent muted.
    return t.textStrong.interpolatedWith (t.textMuted, 0.35f);
}

// The softer info colour of section labels and the MIDI tag.
juce::Colour infoSoft (const tokens::Tokens& t)
{
    return t.info.interpolatedWith (t.textStrong, 0.3f);
}

// Colours both the headline dot and the link dot. State 2 takes the warning colour, and any value
// other than 1 and 2 is muted.
juce::Colour stateColour (const tokens::Tokens& t, int state)
{
    if (state == 1)
        return t.success;
    if (state == 2)
        return t.warning;
    return t.textMuted;
}

void line (juce::Graphics& g, const juce::String& text, juce::Rectangle<int> area,
           juce::Justification justification = juce::Justification::centredLeft)
{
    // The true makes text that is too long end in an ellipsis.
    g.drawText (text, area, justification, true);
}

void fitted (juce::Graphics& g, const juce::String& text, juce::Rectangle<int> area, int lines)
{
    // A minimum scale of 1.0 forbids squeezing the letters: the text wraps to the given number of
    // lines and is then cut short.
    g.drawFittedText (text, area, juce::Justification::topLeft, lines, 1.0f);
}

// Leaves its colour and font set on the graphics context, so callers set their own again before
// drawing other text.
void caps (juce::Graphics& g, const juce::String& text, juce::Colour colour, juce::Rectangle<int> area,
           juce::Justification justification = juce::Justification::centredLeft)
{
    g.setColour (colour);
    g.setFont (widgets::boldCapsFont10Tight());
    line (g, text, area, justification);
}

int textWidth (const juce::Font& font, const juce::String& text)
{
    // Rounded up, so text drawn in a box of this width isn't cut for a fraction of a pixel.
    return (int) std::ceil (font.getStringWidthFloat (text));
}
} // namespace

void TrackRoleBody::paintTitle (juce::Graphics& g, const tokens::Tokens& t, juce::Rectangle<int> col, int top)
{
    const int colX = col.getX(), colW = col.getWidth();
    // The role is a public field; limiting it keeps the array lookup in range.
    const juce::String name = kRoleNames[juce::jlimit (0, 2, role)];
    // The compact form puts the headline in the large title line, so without a headline the role
    // name has to stay there.
    const bool compact = compactTitle && roleHeadline.isNotEmpty();
    if (compact)
    {
        caps (g, name.toUpperCase(), t.textMuted, { colX, top, colW, 14 });
        g.setColour (t.textStrong);
        g.setFont (widgets::boldFont20());
        line (g, roleHeadline, { colX, top + 16, colW, 26 });
    }
    else
    {
        g.setColour (t.textStrong);
        g.setFont (widgets::boldFont20());
        line (g, name, { colX, top, colW, 26 });
        if (roleHeadline.isNotEmpty())
        {
            g.setColour (stateColour (t, headlineState));
            // The dot and the headline text beside it are both centred on top + 46.
            g.fillEllipse ((float) colX, (float) top + 42.0f, 8.0f, 8.0f);
            g.setColour (t.textStrong);
            g.setFont (widgets::boldFont14());
            line (g, roleHeadline, { colX + 16, top + 36, colW - 16, 20 });
        }
    }
    if (roleExplainer.isNotEmpty())
    {
        g.setColour (t.textMuted);
        g.setFont (widgets::regularFont13());
        // The explainer lines up with the headline text, which starts 16 px in to clear the dot;
        // the compact form has no dot. Its 54 px end at top + 114, where the role section begins.
        const int inset = compact ? 0 : 16;
        fitted (g, roleExplainer, { colX + inset, top + 60, colW - inset, 54 }, 3);
    }
}

// The labels, hints and activity line of the current role; the y the guide must stay below (0: none).
int TrackRoleBody::paintRoleSection (juce::Graphics& g, const tokens::Tokens& t, juce::Rectangle<int> col, int top)
{
    const int colX = col.getX(), colW = col.getWidth();
    // Follows the same steps as g in resized(), so the captions stay next to their controls. If
    // one of the offsets changes, the other has to follow.
    int m = hubButton.isVisible() || openSettingsButton.isVisible() ? top + 160 : top + 114;
    if (hubPicker.isVisible())
    {
        // The caption sits in the gap just above the picker, whose top edge is m before the 44 px
        // are added.
        caps (g, "HUB", t.textMuted, { colX, m - 14, colW, 12 });
        m += 44;
    }
    const bool streams = role == kRolePlayback && showHubStreams;
    if (streams)
        caps (g, "HUB STREAMS", t.textMuted, { colX, m, colW, 14 });
    else if (role == kRoleContribute)
        caps (g, "STREAM NAME", t.textMuted, { colX, m, colW, 14 });

    if (streams)
    {
        // The activity line shares the caption's row, taking its right half but at most 260 px: a
        // 560 px column gives 260, a 400 px one gives 200.
        const int a = juce::jmin (colW / 2, 260);
        paintLinkActivity (g, t, { colX + colW - a, m - 2, a, 16 });
        // Matches listTop(): 22 px below the caption, or 74 when the routing caption and its text
        // stand in between.
        int listY = m + 22;
        if (midiRoutingText.isNotEmpty())
        {
            caps (g, "MIDI ROUTING", infoSoft (t), { colX, m + 22, colW, 12 });
            g.setColour (t.textMuted);
            g.setFont (widgets::regularFont13());
            fitted (g, midiRoutingText, { colX, m + 36, colW, 36 }, 3);
            listY = m + 74;
        }
        // The hint goes where the first row would be.
        if (streamRows.empty())
        {
            g.setColour (t.textMuted);
            g.setFont (widgets::regularFont13());
            fitted (g, kNoStreams, { colX, listY, colW, 36 }, 2);
        }
    }
    // Only Contribute draws more here. For Playback, 0 is enough as the limit, because resized()
    // already sizes the list with the guide's space in mind.
    if (role != kRoleContribute)
        return 0;

    // Clears the controls placed by resized(): the name editor ends at m + 50 and the toggle at m
    // + 94.
    paintLinkActivity (g, t, { colX, m + 100, colW, 16 });
    const auto hint = rolemodel::captureKindHint (isMidiInstance);
    // Stands at the right end of the name editor's row, in place of the chooser, and is skipped if
    // the chooser is ever shown.
    if (! hint.chooserShown && hint.label.isNotEmpty())
        caps (g, hint.label + " CAPTURE", infoSoft (t), { colX, m + 22, colW, 14 }, juce::Justification::centredRight);
    g.setColour (t.textMuted);
    g.setFont (widgets::regularFont13());
    fitted (g, hint.hint, { colX, m + 120, colW, 36 }, 2);
    // The hint ends at m + 156. Each note that follows adds 38 px, 36 for its two lines and 2 for
    // the gap, so with both notes the result is m + 234. The notes use the colour and font set for
    // the hint.
    int e = m + 158;
    if (contributeNote.isNotEmpty())
    {
        fitted (g, contributeNote, { colX, e, colW, 36 }, 2);
        e += 38;
    }
    if (isMidiInstance && midiRoutingText.isNotEmpty())
    {
        fitted (g, midiRoutingText, { colX, e, colW, 36 }, 2);
        e += 38;
    }
    return e;
}

void TrackRoleBody::paintGuide (juce::Graphics& g, const tokens::Tokens& t, juce::Rectangle<int> col, int bottom, int e)
{
    // The guide is dropped when the role section reaches into its space or its first row would
    // start above the component. In a 560 px column the limit is top + 361: a Contribute section
    // from top + 114 with both notes ends at 348 and leaves the guide visible, while one from top
    // + 160 ends at 394 and hides it.
    if (! (e < bottom - 199 && bottom - 166 >= 0))
        return;
    const int colX = col.getX(), colW = col.getWidth();
    caps (g, "WHAT EACH ROLE DOES", t.textMuted, { colX, bottom - 184, colW, 14 });
    for (int i = 0; i < 3; ++i)
    {
        // Three rows of 32 px run from bottom - 166 to bottom - 70, where the footnote starts.
        const int y = bottom - 166 + 32 * i;
        const bool current = i == role;
        g.setColour (current ? t.accent : t.textMuted);
        g.fillEllipse ((float) colX, (float) y + 5.0f, 6.0f, 6.0f);
        const auto font = current ? widgets::boldFont14() : widgets::regularFont13();
        const juce::String name = kRoleNames[i];
        // Measured in the font it is drawn with, since the current role's name is bold and wider.
        // The description starts 8 px after the name.
        const int n = textWidth (font, name);
        g.setColour (current ? t.textStrong : t.textMuted);
        g.setFont (font);
        line (g, name, { colX + 14, y, n, 16 });
        g.setColour (t.textMuted);
        g.setFont (widgets::regularFont13());
        fitted (g, juce::String ("- ") + kRoleDescriptions[i], { colX + 22 + n, y, colW - 22 - n, 32 }, 2);
    }
}

void TrackRoleBody::paintLinkActivity (juce::Graphics& g, const tokens::Tokens& t, juce::Rectangle<int> area)
{
    float alpha = 1.0f;
    // A cosine wave between 1.0 and 0.45, so the dot dims but never vanishes: phase 0 gives 1.0,
    // 0.25 gives 0.725 and 0.5 gives 0.45. An idle link or reduced motion keeps the dot steady at
    // full strength.
    if (linkActive && ! reduceMotion)
        alpha = 0.45f + 0.55f * (0.5f + 0.5f * std::cos (juce::MathConstants<float>::twoPi * linkPulsePhase));
    g.setColour (stateColour (t, linkState).withMultipliedAlpha (alpha));
    g.fillEllipse ((float) area.getX(), (float) area.getY() + 4.0f, 8.0f, 8.0f);
    juce::String text = linkText;
    if (linkDetail.isNotEmpty())
        text << juce::String (juce::CharPointer_UTF8 (" \xc2\xb7 ")) << linkDetail;
    g.setColour (linkActive ? textBody (t) : t.textMuted);
    g.setFont (widgets::fontWithStyle ("Regular", kLinkTextHeight));
    line (g, text, { area.getX() + 16, area.getY(), juce::jmax (area.getWidth() - 16, 0), 16 });
}

// Without a theme nothing is drawn. The role section is painted before the guide, because its
// returned y decides whether the guide still fits.
void TrackRoleBody::paint (juce::Graphics& g)
{
    const auto* tokens = getTokens();
    if (tokens == nullptr)
        return;
    const auto& t = *tokens;
    const auto col = column();
    const int top = col.getY(), bottom = col.getBottom();
    paintTitle (g, t, col, top);
    const int e = paintRoleSection (g, t, col, top);
    paintGuide (g, t, col, bottom, e);

    g.setColour (t.textMuted);
    g.setFont (widgets::fontWithStyle ("Regular", kFootnoteHeight));
    // The footnote ends at bottom - 40, which leaves the last 28 px free for the lock notice.
    fitted (g, kFootnote, { col.getX(), bottom - 70, col.getWidth(), 30 }, 2);
    if (hubLocked)
    {
        g.setColour (t.warning);
        g.setFont (widgets::regularFont13());
        fitted (g, kHubLocked, { col.getX(), bottom - 28, col.getWidth(), 28 }, 2);
    }
}

//==============================================================================================================
TrackRoleBody::StreamRow::StreamRow (rolemodel::StreamRowVM model,
                                     std::function<void (const rolemodel::StreamRowVM&)> onClick)
    : vm (std::move (model)), click (std::move (onClick))
{
}

TrackRoleBody::StreamRow::~StreamRow() = default;

// Acts on the press, not the release, and for any mouse button.
void TrackRoleBody::StreamRow::mouseDown (const juce::MouseEvent&)
{
    // What the click leads to rebuilds the rows, this one included: it runs on copies, and nothing of the row is
    // touched after it.
    const auto raise = click;
    const auto model = vm;
    if (raise)
        raise (model);
}

// Keeps the pointer itself, so the theme must stay alive until another one, or null, is handed in.
void TrackRoleBody::StreamRow::applyTokens (const tokens::Tokens* newTokens)
{
    themeTokens = newTokens;
    repaint();
}

// The right side is laid out first, from the edge inwards: data dot, detail text, kind tag. The
// label then gets whatever width is left after the avatar.
void TrackRoleBody::StreamRow::paint (juce::Graphics& g)
{
    const auto* tokens = getTokens();
    if (tokens == nullptr)
        return;
    const auto& t = *tokens;
    const int w = getWidth(), h = getHeight();
    // Inset by half a pixel so the 1 px outline falls on whole pixels and stays sharp. The limits
    // keep a row without a size from getting a negative rectangle.
    const juce::Rectangle<float> r (0.5f, 0.5f, (float) juce::jmax (w - 1, 0), (float) juce::jmax (h - 1, 0));
    const float cy = r.getCentreY();

    g.setColour (vm.selected ? t.accent.withAlpha (0.12f) : t.surface2);
    g.fillRoundedRectangle (r, 5.0f);
    g.setColour (vm.selected ? t.accent : t.surface4);
    g.drawRoundedRectangle (r, 5.0f, 1.0f);

    // A negative index marks a stream without a peer slot. The cap at 11 keeps larger values
    // within the twelve lane colours.
    const auto c = vm.colourIndex < 0 ? t.accent : t.lane (juce::jmin (vm.colourIndex, 11));
    const juce::Rectangle<float> avatar (12.0f, cy - 10.0f, 20.0f, 20.0f);
    g.setColour (c.withAlpha (0.16f));
    g.fillEllipse (avatar);
    g.setColour (c);
    g.setFont (widgets::fontWithStyle ("Bold", kRowLetterHeight));
    // The avatar shows the first letter of the label, which begins with the owner, so "Peer 2"
    // gives "P".
    g.drawText (vm.label.substring (0, 1).toUpperCase(), avatar, juce::Justification::centred, false);

    const juce::Rectangle<float> dot ((float) w - 19.0f, cy - 3.5f, 7.0f, 7.0f);
    // A filled dot means the stream holds something, a faint ring that it is empty.
    if (vm.hasData)
    {
        g.setColour (t.success);
        g.fillEllipse (dot);
    }
    else
    {
        g.setColour (t.textMuted.withAlpha (0.5f));
        g.drawEllipse (dot, 1.0f);
    }

    const auto mono = widgets::monoFont (kDetailHeight);
    const int d = textWidth (mono, vm.detail);
    g.setColour (t.textMuted);
    g.setFont (mono);
    // Ends at w - 27, 8 px left of the dot, in a box exactly as wide as the text.
    g.drawText (vm.detail, juce::Rectangle<int> (w - 27 - d, 0, d, h), juce::Justification::centredRight, true);

    const auto capsFont = widgets::boldCapsFont10Tight();
    const int k = textWidth (capsFont, vm.kindLabel);
    // The tag has 6 px of padding on each side of its text and ends 10 px left of the detail.
    const float tagX = (float) (w - 37 - d - (k + 12)), tagY = cy - 8.0f;
    // The colour depends on the label text, so renaming "MIDI" in buildStreamRows would turn the
    // tag muted.
    const auto tag = vm.kindLabel == "MIDI" ? infoSoft (t) : t.textMuted;
    g.setColour (tag.withAlpha (0.55f));
    g.drawRoundedRectangle (tagX + 0.5f, tagY + 0.5f, (float) juce::jmax (k + 11, 0), 15.0f, 4.0f, 1.0f);
    g.setColour (tag);
    g.setFont (capsFont);
    g.drawText (vm.kindLabel, juce::Rectangle<float> (tagX, tagY, (float) (k + 12), 16.0f),
                juce::Justification::centred, false);

    // The 62 px are the 40 px before the label, the tag's 12 px of padding and a 10 px gap. With w
    // = 550, d = 45 and k = 25 the label gets 381 px and ends at 421, with the tag starting at
    // 431.
    const int labelWidth = w - 37 - d - k - 62;
    // A row too narrow for a label keeps its other parts and simply omits it.
    if (labelWidth <= 0)
        return;
    g.setColour (vm.selected ? t.textStrong : textBody (t));
    g.setFont (widgets::regularFont13());
    g.drawFittedText (vm.label, { 40, 0, labelWidth, h }, juce::Justification::centredLeft, 2, 1.0f);
}
} // namespace kestrove::rewrite::shell
