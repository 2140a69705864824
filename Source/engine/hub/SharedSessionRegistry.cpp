/*
 * Keeps a mutex-guarded table from handle to entry, a single one for callers that go through
 * instance(). Publishing or claiming an identity writes the handle into the caller's Registration,
 * and withdrawing needs that handle to remove the entry. The visiting functions run their callback
 * under the same mutex, so no entry can be removed or changed by another thread during a visit.
 */
#include "engine/hub/SharedSessionRegistry.h"

#include <cstdlib>

namespace kestrove::rewrite::engine
{

namespace
{

std::mutex& accessorMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::atomic<SharedSessionRegistry*> publishedRegistry { nullptr };

void dropEntriesAtExit()
{
    if (auto* registry = publishedRegistry.load())
        registry->clear();
}

} // namespace

SharedSessionRegistry& SharedSessionRegistry::instance()
{
    if (auto* registry = publishedRegistry.load (std::memory_order_acquire))
        return *registry;

    const std::lock_guard<std::mutex> lock (accessorMutex());
    // Another thread may have created the registry between the first look and the lock; without
    // this second look it would be replaced and its entries lost to later callers.
    if (auto* registry = publishedRegistry.load (std::memory_order_acquire))
        return *registry;

    auto* created = new SharedSessionRegistry();
    publishedRegistry.store (created, std::memory_order_release);
    std::atexit (dropEntriesAtExit);
    return *created;
}

void SharedSessionRegistry::publish (Registration& registration, const juce::String& identity, int role,
                                     HubEndpoint* endpoint)
{
    if (registration.registry != nullptr && registration.registry != this)
    {
        // Done before this registry's mutex is taken, so the mutexes of two registries are not
        // held together.
        registration.registry->withdraw (registration.handle);
        registration = {};
    }

    const Entry entry { identity, role, role == roleHub ? endpoint : nullptr };
    const std::lock_guard<std::mutex> lock (mutex);

    if (registration.registry == this)
    {
        const auto found = entries.find (registration.handle);
        // Not found when the entry was withdrawn or cleared while the registration kept its
        // handle; the instance then gets a new handle below.
        if (found != entries.end())
        {
            found->second = entry;
            return;
        }
    }

    // Handles count upwards and are not reused, so a stale one cannot hit another instance's
    // entry.
    const auto handle = nextHandle++;
    entries.emplace (handle, entry);
    registration = { this, handle };
}

bool SharedSessionRegistry::claimIdentity (Registration& registration, const juce::String& identity, int roleWhenNew)
{
    if (registration.registry != nullptr && registration.registry != this)
    {
        registration.registry->withdraw (registration.handle);
        registration = {};
    }

    const std::lock_guard<std::mutex> lock (mutex);
    const auto own = registration.registry == this ? entries.find (registration.handle) : entries.end();
    // The caller's own entry is skipped, so claiming the identity it already has succeeds.
    for (const auto& [handle, entry] : entries)
        if ((own == entries.end() || handle != own->first) && entry.identity == identity)
            return false;

    if (own != entries.end())
    {
        // Role and endpoint from an earlier publish stay as they are, and roleWhenNew is ignored.
        own->second.identity = identity;
        return true;
    }

    const auto handle = nextHandle++;
    entries.emplace (handle, Entry { identity, roleWhenNew, nullptr });
    registration = { this, handle };
    return true;
}

void SharedSessionRegistry::withdraw (std::uint64_t handle)
{
    const std::lock_guard<std::mutex> lock (mutex);
    entries.erase (handle);
}

void SharedSessionRegistry::forEachEntry (const EntryVisitor& visitor)
{
    const std::lock_guard<std::mutex> lock (mutex);
    for (const auto& [handle, entry] : entries)
        visitor (handle, entry);
}

void SharedSessionRegistry::withEntries (const std::function<void (const Entries&)>& fn)
{
    const std::lock_guard<std::mutex> lock (mutex);
    fn (entries);
}

void SharedSessionRegistry::clear()
{
    const std::lock_guard<std::mutex> lock (mutex);
    entries.clear();
}

} // namespace kestrove::rewrite::engine
