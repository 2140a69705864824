#pragma once

#include <juce_core/juce_core.h>

namespace kestrove::rewrite::engine
{

/** Turns whatever the user typed or pasted into the broker's canonical form: lower-case words
    joined by "-", at most the last three. */
juce::String normaliseSessionCode (const juce::String& text);

/** Hides a code on screen: every character except "-" and blanks becomes one bullet. */
juce::String maskSessionCode (const juce::String& code);

/** The client-side shape of a share code: three runs of 3 to 12 letters a..z joined by exactly two "-" and
    nothing else. Says nothing about whether the code exists. */
bool isPlausibleShareCode (const juce::String& text);

/** A fresh four-word identifier ("adjective-adjective-noun-noun") from a random UUID. */
juce::String makeWordId();

/** The word identifier that a given UUID yields; makeWordId() uses a new random one. */
juce::String makeWordIdFromUuid (const juce::Uuid& uuid);

} // namespace kestrove::rewrite::engine
