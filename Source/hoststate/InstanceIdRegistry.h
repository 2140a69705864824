#pragma once

#include <juce_core/juce_core.h>

namespace kestrove::rewrite
{

/** Which live plug-in instance of this host process holds which project cache id, and which of them are Hubs.
    One process-wide table under one mutex; an instance enters it when it starts and leaves it when it is
    destroyed. Two entries never claim the same id, so that a duplicated track cannot take over the cache (and
    the recordings) of the instance it was copied from. Any thread. */
namespace instance_ids
{

/** Adds or replaces the instance's entry. */
void enter (const void* instance, const juce::String& cacheId, bool hub);

/** Moves the instance's entry to the id (adding one when it has none); false, changing nothing, when another
    entry carries the id. */
bool claim (const void* instance, const juce::String& cacheId);

/** Updates the id and role of an existing entry; an instance without an entry stays without one. */
void update (const void* instance, const juce::String& cacheId, bool hub);

void remove (const void* instance);

bool isHeldByAnother (const void* instance, const juce::String& cacheId);
bool isUsedByAnotherHub (const void* instance, const juce::String& cacheId);

} // namespace instance_ids
} // namespace kestrove::rewrite
