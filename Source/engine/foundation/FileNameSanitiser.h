#pragma once

#include <juce_core/juce_core.h>

namespace kestrove::rewrite::engine
{

/** A text usable as one file name on every desktop system: control, bidirectional-formatting and path
    characters (and " * : < > ? \ |) dropped, runs of dots folded, dots and spaces trimmed from both ends, a
    "_" before a reserved device name (CON, PRN, AUX, NUL, COM1-9, LPT1-9, also with an extension), at most
    255 bytes of UTF-8 cut at a character boundary; "file" when nothing is left. */
juce::String sanitiseFileName (const juce::String& name);

} // namespace kestrove::rewrite::engine
