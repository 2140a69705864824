/*
 * Checks how the session tempo is decided: host tempo is captured into a map during playback, a
 * named authority is matched to a member, a peer's policy is translated into local slot numbers
 * and applied only from the current authority, and stored chunks are merged into covered tick
 * ranges. Most tests walk a table of cases. The capture steps and the policy steps each share one
 * state, so their order matters, while the name and view cases stand alone.
 */
#include "chunks/ChunkTestSupport.h"

#include "hub/TempoAuthority.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace
{
using namespace kestrove::rewrite;
using namespace kestrove::rewrite::testing;
namespace ta = kestrove::rewrite::tempo_authority;
using engine::StreamType;

HostTransportSnapshot host (double bpm, double ppq, bool playing)
{
    HostTransportSnapshot snapshot;
    snapshot.bpm = bpm;
    snapshot.ppqPosition = ppq;
    snapshot.isPlaying = playing;
    return snapshot;
}

TEST (TempoAuthority, HostTempoCapture)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Step
    {
        const char* what;
        HostTransportSnapshot snapshot;
        bool changes;
        std::vector<TempoPoint> map;
    };
    // A quarter note is 960 ticks, so position 0.5 is tick 480, and 4.0005 gives 3840.48, rounded
    // to 3840. The tempo of 400 is stored as 300, and the third step reports 300, so it counts as
    // unchanged.
    const std::vector<Step> steps {
        { "stopped: nothing, whatever the tempo", host (97.0, 1.0, false), false, {} },
        { "the first capture while playing", host (400.0, 0.5, true), true, { { 480, 300.0 } } },
        { "a steady tempo adds nothing", host (300.0, 2.0, true), false, { { 480, 300.0 } } },
        { "a change at the play position (ticks rounded)",
          host (90.0, 4.0005, true),
          true,
          { { 480, 300.0 }, { 3840, 90.0 } } },
        { "a tempo that is not finite reads 120",
          host (nan, 8.0, true),
          true,
          { { 480, 300.0 }, { 3840, 90.0 }, { 7680, 120.0 } } },
    };

    SessionTempoState state;
    for (const auto& s : steps)
    {
        SCOPED_TRACE (s.what);
        // Cleared before each step so that a flag left by an earlier capture cannot pass for a new
        // change.
        state.changed = false;
        EXPECT_EQ (ta::captureHostTempo (state, s.snapshot), s.changes);
        EXPECT_EQ (state.changed, s.changes);
        EXPECT_EQ (state.currentTempoMap, s.map);
        EXPECT_EQ (state.tempoMap, s.map) << "the published copy follows";
    }
}

TEST (TempoAuthority, NamedAuthorityResolution)
{
    const std::vector<ta::NamedPeer> peers { { 1, "Producer" }, { 2, "Drums" }, { 4, "producer" } };
    const std::vector<ta::NamedPeer> twins { { 1, "Producer" }, { 3, "Producer" } };
    struct Case
    {
        const char* what;
        juce::String name;
        juce::String own;
        std::vector<ta::NamedPeer> peers;
        std::int32_t expected;
    };
    // The result is a peer's slot, 0 for this instance, or -1 when there is no match or more than
    // one. "producer" in slot 4 does not compete with "Producer" in slot 1, as case counts.
    const std::vector<Case> cases {
        { "one peer carries the name (case counts)", "Producer", "Me", peers, 1 },
        { "this instance carries it", "Me", "Me", peers, 0 },
        { "nobody here", "Bass", "Me", peers, -1 },
        { "two peers with the name", "Producer", "Me", twins, -1 },
        { "this instance and a peer", "Producer", "Producer", peers, -1 },
        { "an empty own name never matches", "", "", {}, -1 },
    };
    for (const auto& c : cases)
        EXPECT_EQ (ta::resolveNamed (c.name, c.own, c.peers), c.expected) << c.what;

    SessionTempoState state;
    state.tempoAuthority = ta::namedAuthority;
    state.tempoAuthName = "Drums";
    ta::resolveNamedAuthority (state, "Me", peers);
    EXPECT_EQ (state.tempoAuthPeer, 2);
    // Nobody in this list is called "Drums", so the slot found before is replaced by -1 and not
    // kept.
    ta::resolveNamedAuthority (state, "Me", twins);
    EXPECT_EQ (state.tempoAuthPeer, -1) << "re-resolved on every pass: the named member left";
}

TEST (TempoAuthority, PeerPolicyInThisInstancesView)
{
    const std::vector<ta::NamedPeer> peers { { 2, "Keys" }, { 3, "Host" } };
    struct Case
    {
        const char* what;
        std::uint8_t kind;
        std::int32_t authPeer;
        juce::String name;
        std::int32_t expected;
    };
    // The policy comes from slot 3, and its authPeer uses the sender's numbering. Its 0 is the
    // sender, slot 3 here, while its 2 has no meaning here and gives -1. For kind 1 a name
    // outranks the number, so "Me" gives 0 despite the 5.
    const std::vector<Case> cases {
        { "the sender names itself", 1, 0, "", 3 },
        { "the sender names one of its own peers", 1, 2, "", -1 },
        { "a name is resolved here", 1, 0, "Keys", 2 },
        { "a name that is this instance", 1, 5, "Me", 0 },
        { "the per-section kind passes unchanged", 0, 4, "", 4 },
        { "an unknown kind passes unchanged", 2, 5, "Keys", 5 },
    };
    for (const auto& c : cases)
    {
        engine::TempoPolicy policy;
        policy.authority = c.kind;
        policy.authPeer = c.authPeer;
        policy.authName = c.name;
        EXPECT_EQ (ta::toLocalView (policy, 3, "Me", peers).authPeer, c.expected) << c.what;
    }
}

TEST (TempoAuthority, PeerPolicyIsAppliedOnlyFromTheAuthorityInSerialOrder)
{
    engine::RemoteSessionAuthority authority;
    authority.authoritySlot = 2;
    // The authority is one particular connection, so slot 2 with generation 6 is refused just like
    // another slot.
    authority.authorityGeneration = 7;
    authority.authorityConnected = true;

    SessionTempoState state;
    state.tempoAutoApply = true;

    struct Step
    {
        const char* what;
        std::uint32_t slot;
        std::uint64_t generation;
        std::int32_t epoch;
        bool applied;
    };
    // Epochs are compared by their wrapped 32-bit difference: from the maximum to the minimum is a
    // step of +1 and counts as newer, while the maximum minus 1 is then 2 behind. An equal epoch
    // is applied again.
    const std::vector<Step> steps {
        { "another slot", 3, 7, 1, false },
        { "an old connection of the authority", 2, 6, 1, false },
        { "a slot outside the table", 6, 7, 1, false },
        { "the first epoch, near the wrap", 2, 7, std::numeric_limits<std::int32_t>::max(), true },
        { "past the wrap counts as newer", 2, 7, std::numeric_limits<std::int32_t>::min(), true },
        { "an older epoch", 2, 7, std::numeric_limits<std::int32_t>::max() - 1, false },
        { "the same epoch again", 2, 7, std::numeric_limits<std::int32_t>::min(), true },
    };

    for (const auto& s : steps)
    {
        SCOPED_TRACE (s.what);
        engine::TempoPolicy policy;
        policy.authority = 1;
        policy.authPeer = (std::int32_t) s.slot;
        // Each step brings its own name, so the state shows whether the policy was taken even
        // where the epoch repeats.
        policy.authName = s.what;
        policy.epoch = s.epoch;
        policy.epochMine = 1;
        // The opposite of the local setting, so the last check would fail if the sender's value
        // were copied.
        policy.autoApply = 0;
        const auto nameBefore = state.tempoAuthName;

        EXPECT_EQ (ta::applyPeerTempoPolicy (authority, state, s.slot, s.generation, policy), s.applied);
        EXPECT_EQ (state.tempoAuthName, s.applied ? juce::String (s.what) : nameBefore);
        if (s.applied)
        {
            EXPECT_EQ (state.tempoEpoch, s.epoch);
            EXPECT_EQ (state.epochOwnerSlot, 2u) << "the sender that says the epoch is its own hosts the session";
        }
        EXPECT_TRUE (state.tempoAutoApply) << "auto-apply stays this instance's own choice";
    }
}

TEST (TempoAuthority, CoveredRangesMergeAudioAndMidiButNotFiles)
{
    engine::ChunkStore store;
    const auto put = [&store] (std::uint16_t id, StreamType type, int start, int end) {
        store.put (makeChunk (makeKey (0, id, type, start, end), { 1, 2, (std::uint8_t) start }), false);
    };
    put (0, StreamType::audio, 0, 960);
    put (3, StreamType::midi, 960, 1920); // touching: joined
    put (0, StreamType::audio, 4800, 5760);
    put (0, StreamType::audio, 5000, 5200); // inside
    put (9, StreamType::file, 2000, 2001);  // file parts never count
    put (0, StreamType::audio, 3000, 3000); // empty

    // The ranges 0 to 960 and 960 to 1920 join across stream and type, and 5000 to 5200 vanishes
    // inside 4800 to 5760. A counted file part or empty chunk would add a span between the two.
    const auto spans = ta::coveredTickRanges (store);
    ASSERT_EQ (spans.size(), 2u);
    EXPECT_EQ (spans[0].start, 0);
    EXPECT_EQ (spans[0].end, 1920);
    EXPECT_EQ (spans[1].start, 4800);
    EXPECT_EQ (spans[1].end, 5760);
}

} // namespace
