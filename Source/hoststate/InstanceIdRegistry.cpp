/*
 * Maps each registered instance's address to its cache id and Hub role. The public functions hold
 * the table's one mutex for their whole work, so no other thread can take an id between claim's
 * test and its store. The address serves purely as a key.
 */
#include "hoststate/InstanceIdRegistry.h"

#include <map>
#include <mutex>

namespace kestrove::rewrite::instance_ids
{

namespace
{

struct Entry
{
    juce::String cacheId;
    bool hub = false;
};

struct Table
{
    std::mutex mutex;
    std::map<const void*, Entry> entries;
};

/** Never destroyed: instances may be torn down during static destruction. */
Table& table()
{
    static auto* instance = new Table();
    return *instance;
}

// Skips the instance's own entry, so holding an id never blocks its holder from claiming it again.
// The caller must hold the table's mutex.
bool anotherCarries (const Table& t, const void* instance, const juce::String& cacheId, bool hubsOnly)
{
    for (const auto& [holder, entry] : t.entries)
        if (holder != instance && entry.cacheId == cacheId && (entry.hub || ! hubsOnly))
            return true;

    return false;
}

} // namespace

void enter (const void* instance, const juce::String& cacheId, bool hub)
{
    auto& t = table();
    const std::lock_guard<std::mutex> lock (t.mutex);
    // Stores the id without looking for another holder; claim is the call that refuses duplicates.
    t.entries[instance] = { cacheId, hub };
}

bool claim (const void* instance, const juce::String& cacheId)
{
    auto& t = table();
    const std::lock_guard<std::mutex> lock (t.mutex);

    if (anotherCarries (t, instance, cacheId, false))
        return false;

    // An existing entry keeps its role; one created here starts as a non-Hub.
    t.entries[instance].cacheId = cacheId;
    return true;
}

void update (const void* instance, const juce::String& cacheId, bool hub)
{
    auto& t = table();
    const std::lock_guard<std::mutex> lock (t.mutex);
    // Uses find instead of the index operator, which would bring back an entry already removed.
    const auto found = t.entries.find (instance);

    if (found != t.entries.end())
        found->second = { cacheId, hub };
}

void remove (const void* instance)
{
    auto& t = table();
    const std::lock_guard<std::mutex> lock (t.mutex);
    t.entries.erase (instance);
}

bool isHeldByAnother (const void* instance, const juce::String& cacheId)
{
    auto& t = table();
    const std::lock_guard<std::mutex> lock (t.mutex);
    return anotherCarries (t, instance, cacheId, false);
}

bool isUsedByAnotherHub (const void* instance, const juce::String& cacheId)
{
    auto& t = table();
    const std::lock_guard<std::mutex> lock (t.mutex);
    return anotherCarries (t, instance, cacheId, true);
}

} // namespace kestrove::rewrite::instance_ids
