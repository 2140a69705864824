/*
 * Paints a centred panel over a darkened background and turns one snapshot of figures into its
 * text. paint() fetches the snapshot and passes it to the static formatters, which have their own
 * wording for the case without figures and can be called without a drawer. Positions are offsets
 * from panel(), which painting, button layout and the click test share, so they move together. The
 * drawer never hides itself: the button and a click beside the panel only call onClose, and the
 * owner has to act on it.
 */
#include "shell/diagnostics/DiagnosticsDrawer.h"

#include "widgets/Icons.h"
#include "widgets/Typography.h"

namespace kestrove::rewrite::shell
{
namespace
{
constexpr float cornerRadius = 14.0f, tileCorner = 7.0f;
// The colour is opaque here; paint() gives it its alpha of 0.7.
constexpr juce::uint32 scrimArgb = 0xFF020008;
const juce::String middleDot = juce::String::fromUTF8 (" \xc2\xb7 ");
const juce::String ellipsis = juce::String::fromUTF8 ("\xe2\x80\xa6");
const juce::String dash = juce::String::fromUTF8 ("\xe2\x80\x94");

juce::Font labelFont()
{
    return widgets::fontWithStyle ("Bold", 12.32f).withExtraKerningFactor (0.12f);
}

juce::Font monoBold (float height)
{
    return widgets::monoFont (height).boldened();
}

void outline (juce::Graphics& g, juce::Rectangle<int> r, float corner, juce::Colour colour)
{
    g.setColour (colour);
    g.drawRoundedRectangle (r.toFloat()
                                .translated (0.5f, 0.5f)
                                .withSizeKeepingCentre ((float) r.getWidth() - 1.0f, (float) r.getHeight() - 1.0f),
                            corner, 1.0f);
}

void box (juce::Graphics& g, juce::Rectangle<int> r, const tokens::Tokens& t)
{
    g.setColour (t.surface1);
    g.fillRoundedRectangle (r.toFloat(), tileCorner);
    outline (g, r, tileCorner, t.surface4);
}
} // namespace

DiagnosticsDrawer::DiagnosticsDrawer()
{
    hideButton.setVariant (widgets::KSButton::Variant::ghost);
    hideButton.setSize (widgets::KSButton::Size::small);
    hideButton.setIcon (widgets::IconId::close);
    hideButton.setText ("Hide");
    // The callback is looked up at the time of the click, so the owner may set or replace onClose
    // after construction.
    hideButton.onClick = [this]
    {
        if (onClose)
            onClose();
    };
    addAndMakeVisible (hideButton);
}

DiagnosticsDrawer::~DiagnosticsDrawer() = default;

// In a component smaller than the panel the origin turns negative and the panel is cut equally on
// both sides: a width of 700 gives x = -50.
juce::Rectangle<int> DiagnosticsDrawer::panel() const
{
    return { (getWidth() - panelWidth) / 2, (getHeight() - panelHeight) / 2, panelWidth, panelHeight };
}

// Only a press outside the panel closes the drawer. The hide button is a child component and
// receives its own clicks.
void DiagnosticsDrawer::mouseDown (const juce::MouseEvent& e)
{
    if (! panel().contains (e.getPosition()) && onClose)
        onClose();
}

// Claims every point, so a press beside the panel reaches mouseDown() and not a component
// underneath.
bool DiagnosticsDrawer::hitTest (int, int)
{
    return true;
}

void DiagnosticsDrawer::resized()
{
    const auto p = panel();
    const int iw = hideButton.getIdealWidth();
    // The right edge stays 24 pixels inside the panel, at 776 of 800, whatever width the button
    // asks for.
    hideButton.setBounds (p.getX() + 776 - iw, p.getY() + 24, iw, 28);
}

void DiagnosticsDrawer::applyTokens (const tokens::Tokens* newTokens)
{
    Region::applyTokens (newTokens);
    hideButton.applyTokens (newTokens);
    hideButton.refreshIcon();
    hideButton.repaint();
    repaint();
}

std::array<DiagnosticsDrawer::Tile, 6> DiagnosticsDrawer::tilesFor (const std::optional<DiagnosticsFigures>& figures)
{
    if (! figures.has_value())
    {
        // Labels go through fromUTF8 because two of them contain arrows, which a plain char string
        // would not carry correctly.
        const auto waiting = [] (const char* label) {
            return Tile { juce::String::fromUTF8 (label), dash, "Waiting for audio" };
        };
        return { waiting ("CAPTURED"),
                 waiting ("ENCODED"),
                 waiting ("CACHE"),
                 waiting ("NETWORK \xe2\x86\x91"),
                 waiting ("NETWORK \xe2\x86\x93"),
                 waiting ("PLAYBACK") };
    }
    const auto& f = *figures;
    // Whole kilobytes come first, by integer division, then megabytes with a fraction: 1572864
    // bytes are 1536 KB and show as 1.5 MB.
    const auto cacheMb = (double) (f.cacheBytes / 1024) / 1024.0;
    // The seconds under the sample count assume 48000 samples per second, so 480000 samples read
    // "10.0s".
    return { Tile { "CAPTURED", juce::String (f.capturedSamples),
                    juce::String ((double) f.capturedSamples / 48000.0, 1) + "s" + middleDot +
                        juce::String (f.dropped) + " dropped" },
             Tile { "ENCODED", juce::String (f.encodedChunks),
                    "chunks" + middleDot + juce::String (f.skippedChunks) + " skipped" },
             Tile { "CACHE", juce::String (cacheMb, 1) + " MB", juce::String (f.cacheChunks) + " chunks" },
             Tile { "TRANSPORT", f.playing ? "PLAYING" : "STOPPED", juce::String (f.tempoBpm, 1) + " BPM" },
             Tile { "POSITION", juce::String (f.positionPpq, 2), "ppq (beats)" },
             Tile { "PLAYBACK", juce::String (f.decodedChunks),
                    "decoded" + middleDot + juce::String (f.decodeErrors) + " errors" } };
}

std::vector<DiagnosticsDrawer::Link> DiagnosticsDrawer::linksFor (const std::optional<DiagnosticsFigures>& figures)
{
    std::vector<Link> links;
    if (! figures.has_value())
        return links;
    // The slot number is the array position plus 1, and absent peers are skipped without
    // renumbering: entries 0 and 3 give "Peer 1" and "Peer 4".
    for (size_t i = 0; i < figures->peerLinks.size(); ++i)
    {
        const auto& record = figures->peerLinks[i];
        if (! record.present)
            continue;
        const auto route = record.route == 1                        ? juce::String ("LAN")
                           : record.route == 2 || record.route == 3 ? juce::String ("DIRECT")
                           : record.route == 4                      ? juce::String ("RELAY")
                                                                    : ellipsis;
        // The flag lets paint() pick the warning colour for relayed links without comparing route
        // texts.
        links.push_back ({ (int) i + 1, route, record.route == 4 });
    }
    return links;
}

juce::String DiagnosticsDrawer::countersLine (const std::optional<DiagnosticsFigures>& figures)
{
    if (! figures.has_value())
        return "-";
    const auto& f = *figures;
    auto line =
        "NaN scrubbed: " + juce::String (f.nanScrubbed) + middleDot + "silent gated: " + juce::String (f.silentGated);
    // An unavailable codec takes precedence, and the count of prepare failures is then left out.
    if (! f.captureCodecAvailable)
        line << middleDot << "capture: OFF (codec unavailable)";
    else if (f.prepareFailures != 0)
        line << middleDot << "prepare failures: " << juce::String (f.prepareFailures);
    // The two counts are shown as one sum, and the part is omitted while neither is above 0.
    if (f.notPersistedA > 0 || f.notPersistedB > 0)
        line << middleDot << "NOT PERSISTED: " << juce::String (f.notPersistedA + f.notPersistedB) << " take(s)";
    return line;
}

juce::String DiagnosticsDrawer::modeText (const std::optional<DiagnosticsFigures>& figures)
{
    // Before any figures arrive the text is the same as for sending.
    return ! figures.has_value() || figures->sendOn ? "Send on" : "Receiver mode";
}

void DiagnosticsDrawer::paint (juce::Graphics& g)
{
    if (themeTokens == nullptr)
        return;
    const auto& t = *themeTokens;
    // Read once per paint, so tiles, links and footer all show the same moment. An unset reader
    // counts as having no figures.
    const auto figures = readFigures ? readFigures() : std::optional<DiagnosticsFigures>();
    const auto p = panel();

    g.fillAll (juce::Colour (scrimArgb).withAlpha (0.7f));
    juce::Path shape;
    shape.addRoundedRectangle (p.toFloat(), cornerRadius);
    // The shadow goes under the panel's fill, which hides the part of it that falls inside the
    // shape.
    panelShadow.draw (g, juce::DropShadow (juce::Colours::black.withAlpha (0.6f), 70, { 0, 30 }), shape);
    g.setColour (t.surface2);
    g.fillPath (shape);
    outline (g, p, cornerRadius, t.surface5);

    g.setColour (t.textStrong);
    g.setFont (widgets::fontWithStyle ("Bold", 16.0f));
    g.drawText ("Diagnostics drawer", p.getX() + 24, p.getY() + 24, 400, 20, juce::Justification::topLeft, true);
    g.setColour (t.textMuted);
    g.setFont (widgets::fontWithStyle ({}, 12.0f));
    g.drawText ("Hidden by default; producer-grade telemetry on demand.", p.getX() + 24, p.getY() + 46, 460, 16,
                juce::Justification::topLeft, true);

    const auto tiles = tilesFor (figures);
    for (int i = 0; i < (int) tiles.size(); ++i)
    {
        // Three tiles to a row, with steps of 254 and 96 that leave gaps of 12 around tiles of 242
        // by 84. Tile 4 is in column 1 of row 1, at 278, 176 from the panel's corner.
        const juce::Rectangle<int> r (p.getX() + 24 + (i % 3) * 254, p.getY() + 80 + (i / 3) * 96, 242, 84);
        box (g, r, t);
        const auto& tile = tiles[(size_t) i];
        g.setColour (t.textMuted);
        g.setFont (labelFont());
        g.drawText (tile.label, r.getX() + 12, r.getY() + 10, 218, 14, juce::Justification::topLeft, true);
        g.setColour (t.textStrong);
        g.setFont (monoBold (22.0f));
        g.drawText (tile.value, r.getX() + 12, r.getY() + 28, 218, 26, juce::Justification::topLeft, true);
        g.setColour (t.textMuted);
        g.setFont (widgets::monoFont (12.32f));
        g.drawText (tile.note, r.getX() + 12, r.getY() + 55, 218, 14, juce::Justification::topLeft, true);
    }

    const auto links = linksFor (figures);
    // An empty list still takes one line, for the message drawn in its place. linksBoxHeight()
    // uses the same minimum, which keeps the footer 12 pixels below the box. With 5 links the box
    // ends at 400 and the footer starts at 412.
    const int listHeight = 18 * juce::jmax (1, (int) links.size());
    box (g, { p.getX() + 24, p.getY() + 272, 752, linksBoxHeight ((int) links.size()) }, t);
    g.setColour (t.textMuted);
    g.setFont (labelFont());
    g.drawText ("PEER LINKS", p.getX() + 36, p.getY() + 280, 728, 14, juce::Justification::topLeft, true);
    g.setFont (widgets::monoFont (12.32f));
    if (links.empty())
        g.drawText (figures.has_value() ? "No peers connected" : "Waiting for audio", p.getX() + 36, p.getY() + 302,
                    728, 18, juce::Justification::centredLeft, true);
    for (size_t k = 0; k < links.size(); ++k)
    {
        const int y = p.getY() + 302 + 18 * (int) k;
        g.setColour (t.textStrong);
        g.setFont (widgets::monoFont (12.32f));
        g.drawText ("Peer " + juce::String (links[k].slot), p.getX() + 36, y, 110, 18, juce::Justification::centredLeft,
                    true);
        g.setColour (links[k].relay ? t.warning : t.textStrong);
        g.setFont (monoBold (12.32f));
        g.drawText (links[k].route, p.getX() + 146, y, 618, 18, juce::Justification::centredLeft, true);
    }

    const juce::Rectangle<int> footer (p.getX() + 24, p.getY() + 322 + listHeight, 752, 40);
    box (g, footer, t);
    const auto mono11 = widgets::monoFont (11.0f);
    g.setFont (mono11);
    const auto version = versionText.isNotEmpty() ? versionText : juce::String ("v?");
    // The version is measured because the dash and the counters are placed after it; the extra 12
    // pixels are the gap.
    const int vw = (int) std::ceil (mono11.getStringWidthFloat (version)) + 12;
    g.setColour (t.warning);
    g.drawText (version, p.getX() + 38, footer.getY(), vw, 40, juce::Justification::centredLeft, false);
    g.setColour (t.textMuted);
    g.drawText ("-", p.getX() + 38 + vw, footer.getY(), 18, 40, juce::Justification::centredLeft, false);
    g.setColour (t.textStrong);
    // The width is worked out from a fixed right end at 616, so a longer version text leaves less
    // room and the counters are shortened with an ellipsis.
    g.drawText (countersLine (figures), p.getX() + 56 + vw, footer.getY(), p.getX() + 616 - (p.getX() + 56 + vw), 40,
                juce::Justification::centredLeft, true);
    g.setColour (t.textMuted);
    g.drawText (modeText (figures), p.getX() + 602, footer.getY(), 160, 40, juce::Justification::centredRight, true);
}
} // namespace kestrove::rewrite::shell
