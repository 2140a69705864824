/*
 * Turns names, stream numbers and tick positions into the strings of a cache export, and composes
 * its explanatory text. Cleaning a name and making it unique are separate steps: sanitizing can
 * map different names to the same text, so uniqueExportName has to run on the finished name. The
 * set passed to it is the only state carried from call to call, and it belongs to the caller. Bar
 * and beat texts share one tick scale, in which a beat is a quarter note.
 */
#include "export/CacheExportNames.h"

#include <cmath>

namespace kestrove::rewrite::cacheexport
{

namespace
{

// Ticks per quarter note, whatever the meter; barLabel converts to beats of the denominator
// itself.
constexpr double ticksPerBeat = 960.0;

bool isAsciiAlnum (juce::juce_wchar c) noexcept
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isKept (juce::juce_wchar c) noexcept
{
    return isAsciiAlnum (c) || c == ' ' || c == '-' || c == '.' || c == '_';
}

bool isReservedDeviceName (const juce::String& stem)
{
    // Compared without regard to case, so "con" and "Con" match too.
    static const juce::StringArray fixed { "CON", "PRN", "AUX", "NUL" };
    if (fixed.contains (stem, true))
        return true;

    // COM1 to COM9 and LPT1 to LPT9 match; "COM0" and "COM10" do not.
    if (stem.length() == 4 && (stem.startsWithIgnoreCase ("COM") || stem.startsWithIgnoreCase ("LPT")))
        return stem.getLastCharacter() >= '1' && stem.getLastCharacter() <= '9';

    return false;
}

/** Three decimals, then trailing zeros and a trailing point removed. */
juce::String trimmedDecimal (double value)
{
    // 2.5 goes from "2.500" to "2.5" and 10 from "10.000" to "10". Zeros are trimmed only behind a
    // point, since "100" would otherwise shrink to "1".
    auto text = juce::String (value, 3);
    if (text.containsChar ('.'))
        text = text.trimCharactersAtEnd ("0").trimCharactersAtEnd (".");
    // A tiny negative value such as -0.0001 rounds to "-0.000" and is trimmed to "-0".
    return text == "-0" ? juce::String ("0") : text;
}

} // namespace

juce::String sanitizeExportName (const juce::String& name, const juce::String& fallback)
{
    juce::String replaced;
    // Kept characters are ASCII and the others become "_", so the result needs one byte per
    // character of name.
    replaced.preallocateBytes (static_cast<size_t> (name.length()));
    for (auto p = name.getCharPointer(); ! p.isEmpty();)
    {
        const auto c = p.getAndAdvance();
        replaced += isKept (c) ? juce::String::charToString (c) : juce::String ("_");
    }

    auto text = replaced.trim();
    // Trims again after each dropped dot, because that can expose a blank and then another dot:
    // "a. ." becomes "a.", then "a".
    while (text.endsWithChar ('.'))
        text = text.dropLastCharacters (1).trim();

    bool anyAlnum = false;
    // The call must stand left of the ||, since it also advances p; the other way round, the loop
    // would stop advancing after the first hit and never end.
    for (auto p = text.getCharPointer(); ! p.isEmpty();)
        anyAlnum = isAsciiAlnum (p.getAndAdvance()) || anyAlnum;
    // A name written wholly in another script is only underscores by now. The fallback is returned
    // unchecked, so it must already be a usable name.
    if (! anyAlnum)
        return fallback;

    // Cut at the first dot, so "nul.tar.gz" is tested as "nul" and becomes "_nul.tar.gz".
    const auto stem = text.upToFirstOccurrenceOf (".", false, false).trim();
    return isReservedDeviceName (stem) ? "_" + text : text;
}

juce::String uniqueExportName (std::set<juce::String>& used, const juce::String& name)
{
    for (int n = 1;; ++n)
    {
        // With "bass" already in used, "Bass" comes back as "Bass_2": the returned name keeps its
        // case, only the entry is lowered. Names bound for one folder must share one set.
        const auto candidate = n == 1 ? name : name + "_" + juce::String (n);
        if (used.insert (candidate.toLowerCase()).second)
            return candidate;
    }
}

juce::String streamLabel (std::uint8_t streamType, std::uint16_t streamId)
{
    juce::String label = streamType == 0 ? "audio" : streamType == 1 ? "midi" : streamType == 2 ? "file" : "stream";
    if (streamId != 0)
        label << juce::String (static_cast<int> (streamId));
    return label;
}

// Example: tick 3360 in 6/8 has 2880 ticks per bar, so bar index 1 and a rest of 480 ticks, which
// is one eighth: "bar2_beat2".
juce::String barLabel (std::int32_t tickStart, int numerator, int denominator)
{
    const double den = denominator > 0 ? denominator : 4;
    // At least 1, so that a numerator of zero or less cannot lead to a division by zero.
    const auto ticksPerBar = std::max<std::int64_t> (1, std::llround (numerator * 4.0 / den * ticksPerBeat));
    // Floor keeps rest non-negative before tick 0: in 4/4, tick -960 gives bar -1 and rest 2880,
    // hence "bar0_beat4". Truncation would give a negative rest.
    const auto bar = static_cast<std::int64_t> (std::floor (tickStart / static_cast<double> (ticksPerBar)));
    const auto rest = tickStart - bar * ticksPerBar;

    juce::String label = "bar" + juce::String (bar + 1);
    if (rest != 0)
        label << "_beat" << trimmedDecimal (rest / ticksPerBeat * den * 0.25 + 1.0);
    return label;
}

juce::String beatText (std::int32_t tick)
{
    // One tick is about 0.00104 beats, more than the last decimal place, so neighbouring ticks
    // keep different texts.
    return juce::String (tick / ticksPerBeat, 3);
}

juce::String csvField (const juce::String& text)
{
    if (! text.containsAnyOf (",\"\r\n"))
        return text;
    return "\"" + text.replace ("\"", "\"\"") + "\"";
}

juce::String buildCacheExportReadme (double sampleRate, int numerator, int denominator, bool timeSignatureReported)
{
    // 6/8 gives 3 and 7/8 gives 3.5 quarter notes.
    const double quarters = numerator * 4.0 / (denominator > 0 ? denominator : 4);
    const double whole = std::round (quarters);
    const auto quarterText = std::abs (quarters - whole) < 1e-9 ? juce::String (static_cast<std::int64_t> (whole))
                                                                : trimmedDecimal (quarters);
    const auto rateText = juce::String (static_cast<std::int64_t> (std::llround (sampleRate)));

    juce::String text;
    text << "Tavorine cache export\n"
         << "=====================\n"
         << "\n"
         << "Full quality of what was captured and shared (Opus 192 kbps). Decoded to FLAC/WAV for portability; "
            "this is not a lossless recording.\n"
         << "\n"
         << "Layout:\n"
         << "  stems/        one file per lane: the lane's covered span from beat 0, gaps rendered\n"
         << "                as silence, at the project sample rate (" << rateText << " Hz), 24-bit.\n"
         << "  chunks/       one file per cached take, named <peer>_<stream>_bar<N>[_beat<M>][.vK],\n"
         << "                48000 Hz, 24-bit. .vK marks an older retained take (v1 = the most\n"
         << "                recent history take; no suffix = the current take).\n"
         << "  manifest.csv  one row per retained take: file, peer, stream, take index, bar label,\n"
         << "                tick span, beat span, frames, content hash, silence flag, decode status.\n"
         << "\n"
         << "Bars are named in " << numerator << "/" << denominator << " (1 bar = " << quarterText << " quarter notes)"
         << (timeSignatureReported ? ""
                                   : ", the default this export falls back to because the host never reported a "
                                     "time signature")
         << ", bars and beats 1-based. Silence markers\n"
         << "(\"this range was played and is silent\") produce no chunk file; stems render them as\n"
         << "the silence they are. MIDI takes are listed in the manifest but only audio decodes to\n"
         << "files. The .kschunk cache format itself is documented in the project's docs/FORMATS.md.\n";
    return text;
}

} // namespace kestrove::rewrite::cacheexport
