#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

namespace kestrove::rewrite
{

/** One tempo change: from this tick (960 per beat) on, this many beats per minute. */
struct TempoPoint
{
    std::int64_t tick = 0;
    double bpm = 120.0;

    bool operator== (const TempoPoint& other) const noexcept { return tick == other.tick && bpm == other.bpm; }
};

/** A half-open tick range [start, end); empty (and ignored) when start is not below end. */
struct TickSpan
{
    std::int64_t start = 0;
    std::int64_t end = 0;

    bool isEmpty () const noexcept { return !(start < end); }
    bool contains (std::int64_t tick) const noexcept { return start <= tick && tick < end; }
};

/** One member's map as input to the session composition. */
struct TempoContributor
{
    /** 0 this instance, 1..5 a peer slot. */
    std::uint32_t slot = 0;
    std::vector<TempoPoint> points;
    /** The merged tick ranges of the member's audio and MIDI chunks. */
    std::vector<TickSpan> spans;
};

/** The processor's session tempo record. Every field is guarded by `mutex`; the hub-link orchestrator fills it
    during a session, the project state codec saves and restores it, the composition reads it. */
struct SessionTempoState
{
    struct PeerEntry
    {
        std::vector<TempoPoint> points;
        std::vector<TickSpan> spans;
    };

    mutable std::mutex mutex;

    /** This instance's own captured map, as last published. */
    std::vector<TempoPoint> tempoMap;
    /** This instance's own map as it stands now (published copies lag behind it). */
    std::vector<TempoPoint> currentTempoMap;
    /** The bpm of the own map's last point; 120 without points. */
    double currentBpm = 120.0;
    bool hasOwnMap = false;
    /** Raised whenever the own map changes; whoever publishes it clears it. */
    bool changed = false;
    /** Raised whenever the authority fields change; whoever announces them clears it. */
    bool authorityChanged = false;
    /** Peer slot -> the map the peer announced and its spans. */
    std::map<std::uint32_t, PeerEntry> TempoPeers;
    std::vector<TickSpan> ownSpans;
    /** 1: one chosen member's map is the session truth; anything else: the per-section merge. */
    std::uint8_t tempoAuthority = 0;
    /** With tempoAuthority 1: 0 this instance, 1..5 a peer slot, -1 not resolved here. */
    std::int32_t tempoAuthPeer = 0;
    juce::String tempoAuthName;
    bool tempoAutoApply = false;
    bool tempoWarn = true;
    std::int32_t tempoEpoch = 0;
    /** This instance declared the epoch its own. */
    bool tempoEpochMine = false;
    std::int32_t highestEpochSeen = 0;
    /** The peer slot that declared the session's tempo epoch its own (the session host seen from here); 0 none. */
    std::uint32_t epochOwnerSlot = 0;
};

namespace engine
{

/** Which tempo is in force at each tick of the song. A value type; each copy belongs to one thread.

    Points are in strictly ascending tick order within 0..2147483647, tempos within 20..300 bpm, and
    neighbouring points differ by at least 0.001 bpm. An empty map knows no tempo and reads 120 everywhere. */
class TempoMap
{
public:
    static constexpr double defaultBpm = 120.0;
    static constexpr double minBpm = 20.0;
    static constexpr double maxBpm = 300.0;
    static constexpr std::int64_t maxTick = 2147483647;
    static constexpr double sameTempo = 0.001;

    TempoMap () = default;

    /** The tempo in force at the tick; before the first point, the first point's tempo. */
    double bpmAtTick (std::int64_t tick) const noexcept;

    /** Records that the tempo (clamped, non-finite read as 120) is in force from the tick (clamped to
        0..2147483647) on. False when the map already said so. */
    bool setTempoAt (std::int64_t tick, double bpm);

    const std::vector<TempoPoint>& getPoints () const noexcept { return points; }
    bool isEmpty () const noexcept { return points.empty (); }

    /** The session tempo map in force now. The caller holds the state's mutex for the whole call. */
    static TempoMap fromSessionTempo (const SessionTempoState& state);

    /** A tempo as every computation takes it: non-finite reads 120, then within 20..300. */
    static double clampBpm (double bpm) noexcept;

private:
    std::vector<TempoPoint> points;
};

/** The tempo of raw points (which may come from a peer) at a tick; 120 when there are none. */
double bpmAtTick (const std::vector<TempoPoint>& points, std::int64_t tick) noexcept;

/** Composes the session map. Without an authority, whoever worked a section is canonical there and the
    primary (the session host) wins on overlap; with one, the authority's map is followed wherever it has
    points. */
TempoMap composeSessionTempoMap (const std::vector<TempoPoint>& primaryPoints,
                                 const std::vector<TickSpan>& primarySpans,
                                 const std::vector<TempoContributor>& contributors, bool authorityActive,
                                 bool primaryIsAuthority, std::uint32_t authoritySlot);

} // namespace engine
} // namespace kestrove::rewrite
