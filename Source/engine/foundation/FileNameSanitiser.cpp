/*
 * Turns arbitrary text into a single usable file name. Unwanted characters are dropped once, then
 * dot folding, trimming, the reserved-name prefix and the byte limit are applied in repeated
 * passes, because one step can undo the work of another. The passes end when nothing changes any
 * more, and a fixed name stands in for an empty result.
 */
#include "engine/foundation/FileNameSanitiser.h"

namespace kestrove::rewrite::engine
{

namespace
{

constexpr int maxNameBytes = 255;
constexpr int maxCleanPasses = 4;

// Dropping both slashes keeps the result a single path component: "a/b" becomes "ab". The
// remaining punctuation is what Windows refuses in file names.
bool isDroppedCharacter (juce::juce_wchar c) noexcept
{
    if (c < 0x20 || c == 0x7f || (c >= 0x80 && c <= 0x9f))
        return true;

    switch (c)
    {
        case '"':
        case '*':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '\\':
        case '|':
            return true;
        default:
            break;
    }

    // Bidirectional formatting marks can make a name display as something it is not.
    return c == 0x061c || c == 0x200e || c == 0x200f || (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

juce::String foldDotRuns (const juce::String& text)
{
    juce::String out;
    juce::juce_wchar previous = 0;

    for (auto p = text.getCharPointer (); !p.isEmpty ();)
    {
        const auto c = p.getAndAdvance ();

        // Only a dot directly after a dot is skipped, so "a...b" becomes "a.b" while "a. .b" stays
        // as it is.
        if (!(c == '.' && previous == '.'))
            out += juce::String::charToString (c);

        previous = c;
    }

    return out;
}

juce::String trimDotsAndSpaces (const juce::String& text)
{
    // The argument is a set of characters, so mixed runs such as ". . " go in one call.
    return text.trimCharactersAtStart (". ").trimCharactersAtEnd (". ");
}

bool isReservedDeviceName (const juce::String& name)
{
    // Windows reserves these names with an extension too, so only the part before the first dot
    // counts: "com1.txt" gives "COM1" and is reserved, while "COM10" fails the length test below.
    const auto stem = name.upToFirstOccurrenceOf (".", false, false).toUpperCase ();

    if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL")
        return true;

    return stem.length () == 4 && (stem.startsWith ("COM") || stem.startsWith ("LPT")) && stem[3] >= '1' &&
           stem[3] <= '9';
}

juce::String cutToBytes (const juce::String& text, int maxBytes)
{
    if ((int)text.getNumBytesAsUTF8 () <= maxBytes)
        return text;

    juce::String out;
    int used = 0;

    for (auto p = text.getCharPointer (); !p.isEmpty ();)
    {
        const auto c = p.getAndAdvance ();
        const auto bytes = (int)juce::CharPointer_UTF8::getBytesRequiredFor (c);

        // A character that does not fit whole ends the text: with 254 bytes used and a limit of
        // 255, a two-byte character is left out and the result stays at 254.
        if (used + bytes > maxBytes)
            break;

        out += juce::String::charToString (c);
        used += bytes;
    }

    return out;
}

} // namespace

juce::String sanitiseFileName (const juce::String& name)
{
    juce::String kept;

    for (auto p = name.getCharPointer (); !p.isEmpty ();)
    {
        const auto c = p.getAndAdvance ();

        if (!isDroppedCharacter (c))
            kept += juce::String::charToString (c);
    }

    // Cutting can expose an ending that needs cleaning again. "CON", 252 spaces and "b" make 256
    // bytes: the first pass cuts the "b", the second trims the spaces and prefixes the bare "CON",
    // and the third finds "_CON" unchanged and stops.
    for (int pass = 0; pass < maxCleanPasses; ++pass)
    {
        auto next = trimDotsAndSpaces (foldDotRuns (kept));

        if (isReservedDeviceName (next))
            next = "_" + next;

        next = cutToBytes (next, maxNameBytes);

        if (next == kept)
            break;

        kept = next;
    }

    return kept.isEmpty () ? juce::String ("file") : kept;
}

} // namespace kestrove::rewrite::engine
