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
