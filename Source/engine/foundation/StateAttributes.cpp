/*
 * Reads saved-state attributes through one saturating integer parser, which the clamped, boolean
 * and hash readers share.
 */
#include "engine/foundation/StateAttributes.h"

#include "engine/foundation/SettingsFile.h"

namespace kestrove::rewrite::engine::stateattr
{

std::int64_t readInt64 (const juce::XmlElement& element, juce::StringRef name, std::int64_t defaultValue)
{
    // Checked first because the parser returns 0 for empty text, which would hide the default.
    if (! element.hasAttribute (name))
        return defaultValue;

    return leadingDecimalInteger (element.getStringAttribute (name));
}

std::int64_t readClamped (const juce::XmlElement& element, juce::StringRef name, std::int64_t defaultValue,
                          std::int64_t lowest, std::int64_t highest)
{
    // The default is clamped too.
    return juce::jlimit (lowest, highest, readInt64 (element, name, defaultValue));
}

bool readNonZero (const juce::XmlElement& element, juce::StringRef name, bool defaultValue)
{
    return readInt64 (element, name, defaultValue ? 1 : 0) != 0;
}

bool hasTag (const juce::XmlElement& element, const char* tag)
{
    return element.getTagName().equalsIgnoreCase (tag);
}

std::uint64_t readHash (const juce::XmlElement& element, juce::StringRef name)
{
    // The cast wraps modulo 2^64, so "-1" gives 18446744073709551615 and negative text restores
    // hashes with the top bit set.
    return static_cast<std::uint64_t> (readInt64 (element, name, 0));
}

} // namespace kestrove::rewrite::engine::stateattr
