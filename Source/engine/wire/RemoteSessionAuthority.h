#pragma once

#include <cstdint>
#include <map>
#include <mutex>

namespace kestrove::rewrite::engine
{

/** Who decides the session's tempo and configuration: this instance (authority slot 0) or the peer on one slot
    that this instance joined. One record per instance; every field is read and written under `mutex`. */
struct RemoteSessionAuthority
{
    /** What a pairing is for. */
    enum class Intent : std::int32_t
    {
        none = 0,
        /** This instance hosts: it stays the authority. */
        host = 1,
        /** This instance joins the remote peer, which becomes the authority. */
        join = 2
    };

    /** What an authority announces. */
    enum class Channel : std::int32_t
    {
        tempo = 0,
        sessionConfig = 1
    };

    std::mutex mutex;
    /** 0: no remote peer is the authority. */
    std::uint32_t authoritySlot = 0;
    /** The transport generation of the authority slot's connection. */
    std::uint64_t authorityGeneration = 0;
    /** The authority's connection is up (set when it connects with that generation). */
    bool authorityConnected = false;
    /** Keeps the authority slot when its connection drops. */
    bool keepAuthority = false;
    Intent pendingIntent = Intent::none;
    bool tempoApplied = false;
    std::int32_t lastTempoEpoch = 0;
    bool configApplied = false;
    std::uint32_t lastConfigRevision = 0;
    /** Slot -> the transport generation whose intent was registered. */
    std::map<std::uint32_t, std::uint64_t> preparedGenerations;

    /** Takes the mutex. The link of `generation` on `slot` is gone: an authority on it is no longer connected
        and, unless it is kept, forgotten with the pending intent; the slot's registered intent of that
        generation goes too. */
    void releaseSlot (std::uint32_t slot, std::uint64_t generation)
    {
        const std::lock_guard<std::mutex> lock (mutex);
        if (slot == authoritySlot && generation == authorityGeneration)
        {
            authorityConnected = false;
            if (! keepAuthority)
            {
                authoritySlot = 0;
                pendingIntent = Intent::none;
            }
        }
        if (const auto it = preparedGenerations.find (slot); it != preparedGenerations.end () && it->second == generation)
            preparedGenerations.erase (it);
    }

    /** Mutex held: back to "this instance decides, nothing pending, nothing applied" (the session ended). */
    void resetLocked () noexcept
    {
        authoritySlot = 0;
        authorityGeneration = 0;
        authorityConnected = false;
        keepAuthority = false;
        pendingIntent = Intent::none;
        preparedGenerations.clear ();
        tempoApplied = false;
        configApplied = false;
    }
};

} // namespace kestrove::rewrite::engine
