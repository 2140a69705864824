#pragma once

#include "housekeeping/UpdateChecker.h"
#include "shell/settings/SettingsSnapshot.h"

#include <juce_graphics/juce_graphics.h>

namespace kestrove::rewrite::shell
{
// Texts and measures shared by every settings page. Pure functions of their arguments (the fonts read the
// installed look-and-feel).

// "1023 B", "1.5 KB", "12.0 MB", "1.00 GB": fixed decimals, rounded half up; negatives print as bytes.
juce::String formatBytes (juce::int64 count);

// The height of `text` laid out in `font` with word wrapping at `width`, rounded up; 0 for an empty text or a
// width below 8.
int measureTextHeight (const juce::String& text, const juce::Font& font, int width);

// Draws `text` word-wrapped at the area's width, top-left, laid out exactly as measureTextHeight measures it, so
// a row sized by that measure always holds its text at full size.
void drawWrappedText (juce::Graphics& g, const juce::String& text, const juce::Font& font, juce::Colour colour,
                      juce::Rectangle<int> area);

// The monospaced face at 13.44.
juce::Font monoFont12();

// A path that fits `width` in `font`: whole when it fits (or has 4 characters or fewer), else the first three
// characters, an ellipsis and as many of the last characters (at least 5) as fit; the shortest form when none
// fits.
juce::String elidePath (const juce::String& path, const juce::Font& font, float width);

namespace settings_text
{
constexpr const char* noCachedChunks = "No cached chunks yet.";
constexpr const char* defaultFolderHint = "Cached chunks persist here across sessions.";
constexpr const char* saveFailedFallback = "Settings could not be saved to disk.";
constexpr const char* noStunServers = "none configured";
constexpr const char* signedOutNameHelp = "The handle collaborators see when you pair. Used while you are signed out.";
constexpr const char* signedInNameHelpStart =
    "Your account username. This is the name collaborators see. Change it on your account page at ";
constexpr const char* productVersion = "0.99.12";
} // namespace settings_text

// The "Current usage" help: total chunks and the share of bytes on lanes with a colour (from peers).
juce::String cacheUsageHelp (const std::vector<SettingsSnapshot::CacheRow>& rows, juce::int64 usageBytes);

// round(100 × fraction) clamped to 0..100; a NaN counts as 0.
int wholePercent (double fraction);

// The "Export mix" help from the session coverage and whether audible references exist.
juce::String exportMixHelp (double coverage, bool hasAudibleReferences);
juce::String exportProgressHelp (double progress);

// The update pill of the About page for a check result, at `nowMs` (ms since 1970).
struct UpdatePill
{
    juce::String text;
    int tone = 0; // widgets::KSPill kind
    bool checkEnabled = true;
};
UpdatePill updatePillFor (const engine::UpdateCheckResult& result, juce::int64 nowMs);

// "Resume 1 paused track", "Resume 3 paused tracks".
juce::String resumeLabel (int pausedTracks);

// The signed-in "Display name" help, ending with the host of the configured cloud origin (or "not configured").
juce::String signedInNameHelp (const juce::String& cloudOrigin);

// The host part of an origin URL ("https://host:8443/x" gives "host:8443"); empty for an empty origin.
juce::String originHost (const juce::String& origin);
} // namespace kestrove::rewrite::shell
