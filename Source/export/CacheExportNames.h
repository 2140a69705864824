#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <set>

namespace kestrove::rewrite::cacheexport
{

/** Texts of the cache export's folder: file names, manifest fields and the README. Pure functions. */

/** A name that is safe as one path component on every file system the folder may be copied to: only ASCII
    letters, digits, blanks, "-", "." and "_" survive (anything else, separators and control characters
    included, becomes "_"), no leading or trailing blanks, no trailing dots, at least one ASCII letter or
    digit (else fallback), and a reserved device name gets a leading "_". */
juce::String sanitizeExportName (const juce::String& name, const juce::String& fallback);

/** name, or name + "_2", "_3", ...: the first whose lower-case form is not in used; that form is entered. */
juce::String uniqueExportName (std::set<juce::String>& used, const juce::String& name);

/** "audio", "midi", "file" or "stream" by stream type, followed by the stream id when it is not 0. */
juce::String streamLabel (std::uint8_t streamType, std::uint16_t streamId);

/** "bar" N, with "_beat" M when the tick does not start a bar; bars and beats 1-based. */
juce::String barLabel (std::int32_t tickStart, int numerator, int denominator);

/** tick / 960 with exactly three decimals. */
juce::String beatText (std::int32_t tick);

/** A CSV field: as it is, or quoted with doubled quotes when it holds a comma, a quote, CR or LF. */
juce::String csvField (const juce::String& text);

/** The README of the export folder; lines end with "\n" (written as CR LF). */
juce::String buildCacheExportReadme (double sampleRate, int numerator, int denominator, bool timeSignatureReported);

constexpr const char* manifestHeader =
    "file,peer,stream,take,bar,tick_start,tick_end,beat_start,beat_end,frames,content_hash,silent,decode";

} // namespace kestrove::rewrite::cacheexport
