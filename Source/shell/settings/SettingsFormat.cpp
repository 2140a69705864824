/*
 * Turns byte counts, fractions, paths, times and update states into display text, and measures and
 * paints wrapped paragraphs. No state is kept between calls, so the functions may be called in any
 * order. The longer texts are built from the small converters: both export helps go through
 * wholePercent, and the signed-in name help goes through originHost. measureTextHeight and
 * drawWrappedText build their layouts in the same way, so a change to one has to be made in the
 * other.
 */
#include "shell/settings/SettingsFormat.h"

#include "widgets/KSPill.h"
#include "widgets/Typography.h"

#include <cmath>

namespace kestrove::rewrite::shell
{
namespace
{
constexpr juce::int64 kib = 1024;
constexpr juce::int64 mib = 1048576;
constexpr juce::int64 gib = 1073741824;
constexpr juce::int64 msPerDay = 86400000;
constexpr int minPathTail = 5;
constexpr int pathHead = 3;

// Rounds by adding a half and flooring at the wanted scale: 1536 bytes in KB is 1.5 × 10 + 0.5 =
// 15.5, floored to 15 and printed as "1.5 KB". A `decimals` other than 1 scales by 100, so only 1
// and 2 fit here.
juce::String fixed (juce::int64 count, juce::int64 unit, int decimals, const char* suffix)
{
    const double scale = decimals == 1 ? 10.0 : 100.0;
    const double scaled = std::floor ((double) count / (double) unit * scale + 0.5);
    return juce::String (scaled / scale, decimals) + suffix;
}
} // namespace

juce::String formatBytes (juce::int64 count)
{
    // The unit is chosen from the unrounded count, so each limit belongs to the larger unit: 1023
    // prints as bytes and 1024 as "1.0 KB".
    if (count < kib)
        return juce::String (count) + " B";
    if (count < mib)
        return fixed (count, kib, 1, " KB");
    if (count < gib)
        return fixed (count, mib, 1, " MB");
    return fixed (count, gib, 2, " GB");
}

int measureTextHeight (const juce::String& text, const juce::Font& font, int width)
{
    if (text.isEmpty() || width < 8)
        return 0;
    juce::AttributedString s;
    s.setWordWrap (juce::AttributedString::byWord);
    s.append (text, font);
    juce::TextLayout layout;
    layout.createLayout (s, (float) width);
    // Layout heights are fractional; rounding down would leave a row up to a pixel too short for
    // its last line.
    return (int) std::ceil (layout.getHeight());
}

void drawWrappedText (juce::Graphics& g, const juce::String& text, const juce::Font& font, juce::Colour colour,
                      juce::Rectangle<int> area)
{
    if (text.isEmpty() || area.getWidth() < 8)
        return;
    juce::AttributedString s;
    s.setWordWrap (juce::AttributedString::byWord);
    s.append (text, font, colour);
    juce::TextLayout layout;
    layout.createLayout (s, (float) area.getWidth());
    // Text taller than the area gets a rectangle of its full height, so it runs past the bottom
    // edge at full size, limited only by the clip of the graphics context.
    layout.draw (g, area.toFloat().withHeight (juce::jmax ((float) area.getHeight(), layout.getHeight())));
}

juce::Font monoFont12()
{
    return widgets::monoFont (12.0f * widgets::kUiFontScale);
}

juce::String elidePath (const juce::String& path, const juce::Font& font, float width)
{
    const int length = path.length();
    // The shortened form starts with three characters and an ellipsis, so a path of four
    // characters could not get shorter.
    if (path.isEmpty() || length <= pathHead + 1 || font.getStringWidthFloat (path) <= width)
        return path;
    const auto head = path.substring (0, pathHead) + juce::String::charToString ((juce::juce_wchar) 0x2026);
    // Tries the longest tail first, so the first candidate that fits keeps the most of the path. A
    // 20-character path is tried with tails of 20, 19 and so on down to 5.
    for (int k = length; k >= minPathTail; --k)
    {
        auto candidate = head + path.substring (length - k);
        if (font.getStringWidthFloat (candidate) <= width)
            return candidate;
    }
    return head + path.substring (juce::jmax (0, length - minPathTail));
}

juce::String cacheUsageHelp (const std::vector<SettingsSnapshot::CacheRow>& rows, juce::int64 usageBytes)
{
    juce::int64 chunks = 0, peerBytes = 0;
    for (const auto& row : rows)
    {
        chunks += row.chunkCount;
        if (row.laneColour >= 0)
            peerBytes += row.bytes;
    }
    // Rows that hold no chunks read the same as having no rows.
    if (rows.empty() || chunks == 0)
        return settings_text::noCachedChunks;
    // The total is the caller's usageBytes, not the sum of the rows: 300 peer bytes of 1200 give
    // 25. A total of zero gives 0 instead of a division by zero.
    const int share = usageBytes > 0 ? (int) std::llround (100.0 * (double) peerBytes / (double) usageBytes) : 0;
    return juce::String (chunks) + juce::String (juce::CharPointer_UTF8 (" chunks \xc2\xb7 ")) + juce::String (share) +
           "% from peers.";
}

int wholePercent (double fraction)
{
    // Tested first because a NaN would pass through the clamp, and converting it to int is
    // undefined.
    if (std::isnan (fraction))
        return 0;
    // Clamping before the cast keeps infinities and huge values within int range. 0.125 becomes
    // 12.5 and rounds to 13.
    return (int) juce::jlimit (0.0, 100.0, std::round (100.0 * fraction));
}

juce::String exportMixHelp (double coverage, bool hasAudibleReferences)
{
    juce::String text;
    // A NaN coverage fails this comparison and takes the branch for a session without audio.
    if (coverage > 0.0)
        text = "Session is " + juce::String (wholePercent (coverage)) +
               juce::String (juce::CharPointer_UTF8 ("% covered \xc2\xb7 uncovered ranges export as silence."));
    else
        text = hasAudibleReferences ? "No session audio. Export mix can include audible saved recordings."
                                    : "Nothing captured yet: the session is empty.";
    if (hasAudibleReferences)
        text << " Choose Session only or Session + audible references. Required reference audio must finish "
                "preparing before export.";
    return text;
}

juce::String exportProgressHelp (double progress)
{
    return juce::String (juce::CharPointer_UTF8 ("Exporting\xe2\x80\xa6 ")) + juce::String (wholePercent (progress)) +
           "%";
}

UpdatePill updatePillFor (const engine::UpdateCheckResult& result, juce::int64 nowMs)
{
    using R = engine::UpdateCheckResult;
    // Stays as it is for a skipped check without a recorded time and for states the switch does
    // not name.
    UpdatePill pill { "Not checked yet", widgets::KSPill::neutral, true };
    switch (result.state)
    {
        case R::noSource:
            pill = { "Not available in this build", widgets::KSPill::neutral, false };
            break;
        case R::checking:
            pill = { "Checking...", widgets::KSPill::neutral, false };
            break;
        case R::skipped:
            if (result.timeMs > 0)
            {
                // Counts full 24-hour periods, not calendar dates: 30 hours give 1 day and 49
                // hours give 2. A recorded time later than nowMs gives a negative difference and
                // reads as today.
                const auto days = (nowMs - result.timeMs) / msPerDay;
                if (nowMs - result.timeMs < msPerDay)
                    pill.text = "Checked today";
                else if (days == 1)
                    pill.text = "Checked 1 day ago";
                else
                    pill.text = "Checked " + juce::String (days) + " days ago";
            }
            break;
        case R::failed:
        case R::invalid:
            pill = { "Check failed - try again", widgets::KSPill::warning, true };
            break;
        case R::upToDate:
            pill = { "Up to date", widgets::KSPill::success, true };
            break;
        case R::updateAvailable:
        {
            auto version = result.latestVersion;
            // Strips each leading "v" in either case, so the prefix added below appears once:
            // "V1.2" shows as "v1.2".
            while (version.startsWithIgnoreCase ("v"))
                version = version.substring (1);
            pill = { "Update available: v" + version, widgets::KSPill::warning, true };
            break;
        }
        default:
            break;
    }
    return pill;
}

juce::String resumeLabel (int pausedTracks)
{
    const int count = juce::jmax (0, pausedTracks);
    return count == 1 ? juce::String ("Resume 1 paused track") : "Resume " + juce::String (count) + " paused tracks";
}

juce::String originHost (const juce::String& origin)
{
    // The search yields an empty text when there is no "://", so an origin without a scheme falls
    // back to the whole trimmed text.
    auto rest = origin.trim().fromFirstOccurrenceOf ("://", false, false);
    if (rest.isEmpty())
        rest = origin.trim();
    // The path is cut off before the "@" search, so an "@" inside the path cannot be taken for the
    // end of a user name. "user@host:8443/x" gives "host:8443".
    return rest.upToFirstOccurrenceOf ("/", false, false).fromLastOccurrenceOf ("@", false, false);
}

juce::String signedInNameHelp (const juce::String& cloudOrigin)
{
    const auto host = originHost (cloudOrigin);
    return juce::String (settings_text::signedInNameHelpStart) + (host.isEmpty() ? "not configured" : host) + ".";
}
} // namespace kestrove::rewrite::shell
