#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>

namespace kestrove::rewrite::engine
{

/** Reading numbers out of saved-state XML that may come from anywhere. JUCE's own integer readers wrap around
    (and overflow a signed value on the most negative input), so integers are read here with saturation. */
namespace stateattr
{

/** The decimal integer at the start of the attribute (blanks and a sign allowed), saturated to 64 bits; the
    default when the attribute is absent, 0 when it does not start with a number. */
std::int64_t readInt64 (const juce::XmlElement& element, juce::StringRef name, std::int64_t defaultValue);

/** readInt64 limited to lowest..highest. */
std::int64_t readClamped (const juce::XmlElement& element, juce::StringRef name, std::int64_t defaultValue,
                          std::int64_t lowest, std::int64_t highest);

/** True for a non-zero integer; the default when absent. */
bool readNonZero (const juce::XmlElement& element, juce::StringRef name, bool defaultValue);

/** Tag names of saved state compare without regard to case (JUCE's own check asserts on a case mismatch). */
bool hasTag (const juce::XmlElement& element, const char* tag);

/** 64-bit text as written for hashes (signed decimal) back to the unsigned value. */
std::uint64_t readHash (const juce::XmlElement& element, juce::StringRef name);

} // namespace stateattr
} // namespace kestrove::rewrite::engine
