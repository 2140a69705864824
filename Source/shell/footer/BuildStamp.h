#pragma once

#include <juce_core/juce_core.h>

namespace kestrove::rewrite::shell
{
// The time of the commit this build was made from, in UTC ("Sep 10 2026 04:18:29 UTC"): the same tree always
// gives the same stamp. "unknown" when the build had no commit to read.
juce::String buildStamp();
} // namespace kestrove::rewrite::shell
