/*
 * Reads numbers from parsed JSON without wrapping or silent type changes, and parses JSON text
 * under size and depth limits. The strict parser builds on the plain one and compares the parsed
 * root with a scan of the raw text to find repeated keys. Output parameters are written only on
 * success.
 */
#include "engine/cloud/CloudJsonValues.h"

#include "engine/cloud/CloudIdentifiers.h"
#include "engine/foundation/FileHelpers.h"

#include <cmath>

namespace kestrove::rewrite::engine
{
namespace
{
/** 2^63 as a double: the first value that no longer fits a signed 64-bit integer. */
constexpr double int64Limit = 9223372036854775808.0;
} // namespace

bool isJsonInteger (const juce::var& value)
{
    // Booleans are a type of their own in a var and do not count as integers.
    return value.isInt() || value.isInt64();
}

bool readJsonNumber (const juce::var& value, std::int64_t& out)
{
    if (isJsonInteger (value))
    {
        out = (juce::int64) value;
        return true;
    }
    if (! value.isDouble())
        return false;

    const auto truncated = std::trunc ((double) value);
    // The lower bound is included because -2^63 fits, while 2^63 does not. Converting a double
    // outside this range would be undefined behaviour. -2.7 passes as -2.
    if (! std::isfinite (truncated) || truncated < -int64Limit || truncated >= int64Limit)
        return false;

    out = (std::int64_t) truncated;
    return true;
}

std::int64_t readJsonInt64Property (const juce::var& object, const juce::Identifier& name)
{
    std::int64_t number = 0;
    if (auto* dynamic = object.getDynamicObject();
        dynamic != nullptr && dynamic->hasProperty (name) && readJsonNumber (dynamic->getProperty (name), number))
        return number;
    // A property whose value is really -1 gives the same result as an absent one.
    return -1;
}

bool readPositiveSafeInteger (const juce::var& value, std::int64_t& out)
{
    // A double must be integral and in range before the cast: 3.0 gives 3, 3.5 is refused. The
    // final range test then rejects zero, negatives and oversized integers.
    std::int64_t number = 0;
    if (isJsonInteger (value))
        number = (juce::int64) value;
    else if (value.isDouble() && std::isfinite ((double) value) && std::trunc ((double) value) == (double) value &&
             std::abs ((double) value) <= (double) maxSafeJsonInteger)
        number = (std::int64_t) (double) value;
    else
        return false;

    if (number < 1 || number > maxSafeJsonInteger)
        return false;
    out = number;
    return true;
}

// {"a":1,"b":{"c":2}} counts 3: a, b and c. The recursion goes as deep as the value is nested, so
// the parser's depth limit also bounds the stack used here.
std::int64_t countPropertiesDeep (const juce::var& value)
{
    std::int64_t count = 0;
    if (auto* object = value.getDynamicObject())
    {
        for (const auto& property : object->getProperties())
            count += 1 + countPropertiesDeep (property.value);
    }
    else if (auto* array = value.getArray())
    {
        for (const auto& element : *array)
            count += countPropertiesDeep (element);
    }
    return count;
}

std::int64_t countRootPropertyColons (const juce::String& jsonText)
{
    std::int64_t colons = 0;
    int depth = 0;
    bool inString = false, escaped = false;

    // Scanning bytes is enough, since no byte of a multi-byte UTF-8 character equals an ASCII
    // quote, bracket or colon.
    for (auto* p = jsonText.toRawUTF8(); *p != 0; ++p)
    {
        const char c = *p;
        if (inString)
        {
            // An escape covers exactly one character, so an escaped quote does not end the string
            // but a quote after an escaped backslash does.
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
        }
        else if (c == '"')
            inString = true;
        else if (c == '{' || c == '[')
            ++depth;
        else if (c == '}' || c == ']')
            --depth;
        else if (c == ':' && depth == 1)
            ++colons;
    }
    return colons;
}

bool parseJsonObject (const juce::String& jsonText, int maxBytes, int maxDepth, juce::var& object)
{
    // Both limits are tested on the raw text, before the parser spends memory or recursion on it.
    if (jsonText.getNumBytesAsUTF8() > (size_t) maxBytes || ! jsonDepthWithin (jsonText, maxDepth))
        return false;

    juce::var parsed;
    if (juce::JSON::parse (jsonText, parsed).failed() || ! parsed.isObject())
        return false;

    object = parsed;
    return true;
}

// {"a":1,"a":2} has two colons at depth 1 but one parsed property and is refused. Only the root is
// checked this way; repeated keys in nested objects pass.
bool parseStrictJsonObject (const juce::String& jsonText, int maxBytes, int maxDepth, juce::var& object)
{
    juce::var parsed;
    if (! parseJsonObject (jsonText, maxBytes, maxDepth, parsed))
        return false;

    // The parser keeps the last of two equal keys: only the raw text still shows that one was written twice.
    if (countRootPropertyColons (jsonText) != parsed.getDynamicObject()->getProperties().size())
        return false;

    object = parsed;
    return true;
}

} // namespace kestrove::rewrite::engine
