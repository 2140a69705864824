/*
 * Wraps the text the build passes in as a macro, falling back to a fixed word.
 */
#include "shell/footer/BuildStamp.h"

#ifndef TAVORINE_BUILD_STAMP
#define TAVORINE_BUILD_STAMP ""
#endif

namespace kestrove::rewrite::shell
{
juce::String buildStamp()
{
    const juce::String stamp (TAVORINE_BUILD_STAMP);
    return stamp.isNotEmpty() ? stamp : juce::String ("unknown");
}
} // namespace kestrove::rewrite::shell
