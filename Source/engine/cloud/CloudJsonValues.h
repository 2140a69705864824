#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>

namespace kestrove::rewrite::engine
{

/** The value was written as a JSON integer (held as a 32- or 64-bit integer), not as a floating-point
    number. */
bool isJsonInteger (const juce::var& value);

/** An integer, or a finite floating-point number truncated towards zero that fits a signed 64-bit integer;
    false (out unchanged) for every other value, so that no out-of-range number is ever wrapped. */
bool readJsonNumber (const juce::var& value, std::int64_t& out);

/** The property's number (readJsonNumber); -1 when it is absent, of another type or out of range. */
std::int64_t readJsonInt64Property (const juce::var& object, const juce::Identifier& name);

/** An integer, or a finite integral floating-point number, in 1..2^53 - 1. */
bool readPositiveSafeInteger (const juce::var& value, std::int64_t& out);

/** Object properties anywhere in the value: each property counts one plus what its value holds; an array
    counts what its elements hold. */
std::int64_t countPropertiesDeep (const juce::var& value);

/** The colons outside string literals at nesting depth 1 of a raw JSON text (backslash escapes honoured):
    the number of properties the text's root object was written with, duplicates included. */
std::int64_t countRootPropertyColons (const juce::String& jsonText);

/** The text parsed as a JSON object whose properties were each written once: within the byte and depth
    limits, and as many root properties in the parsed object as were written in the text. */
bool parseStrictJsonObject (const juce::String& jsonText, int maxBytes, int maxDepth, juce::var& object);

/** The text parsed as JSON when it is within the byte and depth limits and its root is an object. */
bool parseJsonObject (const juce::String& jsonText, int maxBytes, int maxDepth, juce::var& object);

} // namespace kestrove::rewrite::engine
