#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>
#include <utility>

namespace kestrove::rewrite::engine
{

/** Creates the folder and every missing parent. True when the folder exists afterwards. */
bool createDirectoryTree (const juce::File& folder);

/** Replaces the target with exactly these bytes so that no reader, in this process or another,
    ever sees a half-written file: the bytes go to a temporary sibling that is renamed over the
    target (through a copy when the rename crosses devices). Retries the rename up to five times,
    100 ms apart, so it sleeps the calling thread: never call it on the audio thread. */
bool writeFileAtomically (const juce::File& target, const void* data, size_t numBytes);

/** Moves the source over a target that lies on another device: copies it to a ".xdev-" sibling
    of the target, renames that over the target and deletes the source. On failure the source and
    the target are left as they were and no sibling remains. */
bool replaceFileAcrossDevices (const juce::File& source, const juce::File& target);

/** POSIX rename of the two full paths. On failure crossDevice tells whether the error was EXDEV. */
bool renameFile (const juce::File& from, const juce::File& to, bool& crossDevice);

/** Text from untrusted UTF-8 bytes (up to the first NUL): empty when the bytes are not well-formed
    UTF-8, otherwise without control and bidirectional-formatting characters. */
juce::String sanitisedTextFromUtf8 (const void* data, int numBytes);

/** The same removal of control and bidirectional-formatting characters applied to a text. */
juce::String sanitiseText (const juce::String& text);

/** A service's error code as this program compares and logs it: 1 to maxChars letters, digits, "_", "-" and
    "."; any other text (a line break, a blank, a long message) is no code at all, the empty text. */
juce::String serviceErrorCode (const juce::String& text, int maxChars);

/** Cheap pre-parse guard against JSON nested deeper than the limit (and against unbalanced closers
    or an unterminated string). False means: treat the text as malformed. */
bool jsonDepthWithin (const juce::String& jsonText, int depthLimit);

using JsonPair = std::pair<juce::Identifier, juce::var>;

/** A new JSON object holding the pairs in order (a later duplicate name overwrites an earlier one). */
juce::var makeJsonObject (const JsonPair* pairs, int count);

/** The named property as a 64-bit integer; 0 when the value is not an object or lacks the property. */
juce::int64 getJsonInt64 (const juce::var& value, const juce::Identifier& name);

} // namespace kestrove::rewrite::engine
