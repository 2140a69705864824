/*
 * Turns the facts of a DAW project into a short text and back, and scores how far two sets of
 * facts lie apart. Formatting and parsing share one grammar, key=value parts joined by semicolons,
 * and one host clean-up, so that a host name cannot split the text in the wrong place. The
 * functions keep no state. A fact counts as known by its value alone: a rate or tempo above zero,
 * a host that is not empty, a lane count that is not negative.
 */
#include "hoststate/DawFingerprint.h"

#include <cmath>
#include <cstdlib>

namespace kestrove::rewrite
{

namespace
{
constexpr const char* separatorCharacters = ";=\r\n\t";
constexpr double maxSampleRate = 10000000.0;
constexpr double fingerprintMaxBpm = 1000.0;
constexpr int maxLanes = 64;
constexpr double sampleRateTolerance = 0.5;
constexpr double relativeBpmTolerance = 0.005;
constexpr double wholeNumberTolerance = 0.05;

// Drops the characters the saved text uses as structure: "My;Host=2" becomes "MyHost2".
juce::String cleanHost (const juce::String& host)
{
    return host.removeCharacters (separatorCharacters).trim ();
}

/** The whole text as a finite number, or false. */
bool parseNumber (const juce::String& text, double& out)
{
    if (text.isEmpty ())
        return false;
    const auto utf8 = text.toStdString ();
    char* end = nullptr;
    // strtod stops at the first character it cannot use, so "48000Hz" leaves end on the H and is
    // refused. Overflow such as "1e999" gives infinity and fails the finite test.
    const double value = std::strtod (utf8.c_str (), &end);
    if (end == utf8.c_str () || *end != '\0' || !std::isfinite (value))
        return false;
    out = value;
    return true;
}

juce::String wholeOrDecimals (double value, int decimals)
{
    const double whole = std::round (value);
    // 119.97 lies within 0.05 of 120 and shows as "120"; 44.1 is 0.1 away from 44 and keeps its
    // decimals.
    if (std::abs (value - whole) <= wholeNumberTolerance)
        return juce::String ((juce::int64)whole);
    return juce::String (value, decimals);
}
} // namespace

juce::String formatDawFingerprint (const DawFingerprint& fingerprint)
{
    const auto host = cleanHost (fingerprint.host);
    // Written as a negated comparison so that a NaN rate counts as unknown too. Tempo and lanes
    // alone produce no text.
    if (!(fingerprint.sampleRate > 0.0) && host.isEmpty ())
        return {};

    juce::StringArray parts;
    // Rounding moves the rate by at most 0.5 Hz, which the score still accepts as the same rate.
    if (fingerprint.sampleRate > 0.0)
        parts.add ("sr=" + juce::String ((juce::int64)std::llround (fingerprint.sampleRate)));
    if (host.isNotEmpty ())
        parts.add ("host=" + host);
    if (fingerprint.bpm > 0.0)
        parts.add ("bpm=" + juce::String (fingerprint.bpm, 2));
    if (fingerprint.lanes >= 0)
        parts.add ("lanes=" + juce::String (fingerprint.lanes));
    return parts.joinIntoString (";");
}

DawFingerprint parseDawFingerprint (const juce::String& text)
{
    DawFingerprint result;
    if (text.isEmpty () || text.length () > DawFingerprint::maxSavedLength)
        return result;

    for (const auto& part : juce::StringArray::fromTokens (text, ";", {}))
    {
        const int equals = part.indexOfChar ('=');
        // Skips a part without "=" (-1) and one with an empty key (0).
        if (equals <= 0)
            continue;
        const auto key = part.substring (0, equals).trim ();
        const auto value = part.substring (equals + 1).trim ();
        double number = 0.0;

        // When a key repeats, the last accepted value wins; a refused number leaves the earlier
        // one standing. Lane text is limited to two digits before it is converted, so a long run
        // of digits never reaches getIntValue.
        if (key == "sr" && parseNumber (value, number) && number > 0.0 && number < maxSampleRate)
            result.sampleRate = number;
        else if (key == "host")
            result.host = cleanHost (value).substring (0, DawFingerprint::maxHostLength);
        else if (key == "bpm" && parseNumber (value, number) && number > 0.0 && number < fingerprintMaxBpm)
            result.bpm = number;
        else if (key == "lanes" && value.isNotEmpty () && value.containsOnly ("0123456789") && value.length () <= 2 &&
                 value.getIntValue () <= maxLanes)
            result.lanes = value.getIntValue ();
    }
    return result;
}

int scoreDawFingerprints (const DawFingerprint& saved, const DawFingerprint& current, int& compared)
{
    int score = 0;
    compared = 0;
    if (saved.sampleRate > 0.0 && current.sampleRate > 0.0)
    {
        ++compared;
        if (std::abs (saved.sampleRate - current.sampleRate) > sampleRateTolerance)
            score += 2;
    }
    if (saved.host.isNotEmpty () && current.host.isNotEmpty ())
    {
        ++compared;
        if (!saved.host.equalsIgnoreCase (current.host))
            score += 2;
    }
    if (saved.bpm > 0.0 && current.bpm > 0.0)
    {
        ++compared;
        // The limit scales with the faster tempo, so swapping the sides changes nothing. For 120
        // against 120.5 it is 0.6025 and the tempos match; for 120 against 121 it is 0.605 and the
        // score rises by 1.
        if (std::abs (saved.bpm - current.bpm) > relativeBpmTolerance * std::max (saved.bpm, current.bpm))
            score += 1;
    }
    if (saved.lanes >= 0 && current.lanes >= 0)
    {
        ++compared;
        if (saved.lanes != current.lanes)
            score += 1;
    }
    return score;
}

juce::String formatImportSessionSummary (const DawFingerprint& fingerprint)
{
    juce::StringArray parts;
    if (fingerprint.sampleRate > 0.0)
        parts.add (wholeOrDecimals (fingerprint.sampleRate / 1000.0, 1) + " kHz");
    if (fingerprint.bpm > 0.0)
        parts.add (wholeOrDecimals (fingerprint.bpm, 2) + " BPM");
    if (fingerprint.lanes >= 0)
        parts.add (juce::String (fingerprint.lanes) +
                   (fingerprint.lanes == 1 ? " collaborator lane" : " collaborator lanes"));
    return parts.joinIntoString (", ");
}

} // namespace kestrove::rewrite
