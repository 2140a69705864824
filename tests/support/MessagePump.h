#pragma once

#include <juce_events/juce_events.h>

namespace juce
{
// JUCE's own single step of the message loop (defined in juce_events, not declared in its headers).
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
} // namespace juce

namespace kestrove::rewrite::testing
{

/** Delivers the messages already posted to this (the message) thread. */
inline void pumpMessages()
{
    for (int i = 0; i < 1000 && juce::dispatchNextMessageOnSystemQueue (true); ++i)
    {
    }
}

} // namespace kestrove::rewrite::testing
