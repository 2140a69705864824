#pragma once

#include <juce_core/juce_core.h>

namespace kestrove::rewrite::testing
{

/** folder / "child" for any folder, as TempDir offers it. */
inline juce::File operator/ (const juce::File& folder, const juce::String& child)
{
    return folder.getChildFile (child);
}

} // namespace kestrove::rewrite::testing
