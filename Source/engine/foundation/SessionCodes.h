#pragma once

#include <juce_core/juce_core.h>

namespace kestrove::rewrite::engine
{

/** Turns whatever the user typed or pasted into the broker's canonical form: lower-case words
    joined by "-", at most the last three. */
juce::String normaliseSessionCode (const juce::String& text);

/** Hides a code on screen: every character except "-" and blanks becomes one bullet. */
juce::String maskSessionCode (const juce::String& code);

/** A fresh four-word identifier ("adjective-adjective-noun-noun") from a random UUID. */
juce::String makeWordId();

/** The word identifier that a given UUID yields; makeWordId() uses a new random one. */
juce::String makeWordIdFromUuid (const juce::Uuid& uuid);

} // namespace kestrove::rewrite::engine
