#pragma once

#include <juce_core/juce_core.h>

namespace kestrove::rewrite::shell
{
// `count` cells of which the first count x fraction (fraction limited to 0..1, rounded to the nearest cell with
// halves to even) are covered; empty for a count of 0 or less.
juce::Array<bool> makeCoverageMask (int count, float fraction);

// A made-up waveform of `count` bar heights 0..1 shown before real data arrives; the phase keeps neighbouring
// lanes from looking alike. Empty for a count of 0 or less.
juce::Array<float> makePlaceholderPeaks (int count, float phase);

// Single-precision rounding to the nearest integer, halves to even, as the cell counts use.
int roundHalfEven (float value) noexcept;
} // namespace kestrove::rewrite::shell
