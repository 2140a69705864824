/*
 * Tests the path from live state to a change report. buildShellSnapshot reads a PluginProcessor
 * and a source object into a plain SessionShellSnapshot, and diffSnapshots compares two snapshots
 * field by field into flags. Most tests drive the builder with scripted sources whose answers are
 * set beforehand, while the ConnectivityShellSources tests put the real source on the same
 * processor. The previous snapshot passed to a build matters when the body is hidden, because part
 * of it is then copied forward. State must be put into the processor or the sources before the
 * build, since a snapshot is a copy that does not follow later changes.
 */
#include "editor/pairing/ConnectivityShellSources.h"
#include "editor/session/SessionShellSnapshot.h"
#include "editor/window/EditorReaders.h"
#include "editor/window/ShellSnapshotBuilder.h"
#include "engine/foundation/SettingsFile.h"
#include "plugin/PluginProcessor.h"
#include "support/ScriptedShellSources.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace kestrove::rewrite::testing
{
namespace
{
using namespace shell::shellsnap;

// The slot is ensured first so that the callback has a slot to write the name into. Tests use this
// to turn a blank row into a named peer.
void nameSlot (PluginProcessor& processor, int slot, const juce::String& name)
{
    processor.getPeerSlots().ensureSlot (slot);
    processor.getPeerSlots().withSlot (slot, [&] (engine::PeerSlot& s) { s.displayName = name; });
}

// Builds the smallest chunk these tests treat as sounding: a key, four non-zero payload bytes and
// one frame. Passing equal start and end ticks gives a zero-length chunk, and passing another
// stream type gives one that is not audio, which the coverage test relies on.
engine::Chunk soundingChunk (std::uint32_t peer, int tickStart, int tickEnd, std::uint16_t streamId = 0,
                             engine::StreamType type = engine::StreamType::audio)
{
    engine::Chunk chunk;
    chunk.key = { peer, tickStart, tickEnd, streamId, engine::streamTypeByte (type) };
    const char bytes[] = { 1, 2, 3, 4 };
    chunk.payload = juce::MemoryBlock (bytes, sizeof (bytes));
    // The hash depends on the start tick alone, so start 960 gives 0x1234 + 960 = 0x15f4. Chunks
    // with the same start share a hash even when peer or stream differs.
    chunk.contentHash = 0x1234 + (std::uint64_t) tickStart;
    chunk.frames = 1;
    return chunk;
}

// GoogleTest constructs a new fixture for each test, so scripted answers and stored chunks do not
// leak from one test to the next.
struct SnapshotFixture : ::testing::Test
{
    PluginProcessor processor { false };
    ScriptedShellSources sources;

    // With no arguments this is a visible body and a default previous snapshot. Pass both when the
    // test is about what a build carries over.
    SessionShellSnapshot build (bool bodyVisible = true, const SessionShellSnapshot& previous = {})
    {
        return buildShellSnapshot (processor, sources, bodyVisible, previous);
    }
};

TEST_F (SnapshotFixture, FreshProcessorGivesFiveSlotsAndTheFirstDiffFlagsOnlyNonDefaultFields)
{
    // The defaults are pinned first because the diff below is measured against them; a changed
    // default would shift which flags a first diff raises.
    const SessionShellSnapshot defaults;
    EXPECT_EQ (defaults.selfColorIndex, -1);
    EXPECT_EQ (defaults.slotCount, 0);
    EXPECT_EQ (defaults.chunkBeats, 1.0);
    EXPECT_TRUE (defaults.hubCaptureMaster && defaults.sendContributeEnabled && defaults.hubAcceptSpokeCaptures);

    const auto s = build();
    EXPECT_EQ (s.slotCount, 5);
    ASSERT_EQ (s.peers.size(), 5);
    // Slots are numbered from 1 while rows are indexed from 0, so row i holds slot i + 1. Later
    // tests depend on this, for example reading slot 2 from peers[1].
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ (s.peers[i].slot, i + 1);
    EXPECT_EQ (s.roleLabel, "Hub");
    EXPECT_TRUE (s.peerProgress.isEmpty());
    EXPECT_TRUE (s.hasFreeSeat);

    const auto d = diffSnapshots (defaults, s);
    EXPECT_TRUE (d.slotCountChanged);
    EXPECT_TRUE (d.peersChanged);
    EXPECT_TRUE (d.roleLabelChanged);
    EXPECT_TRUE (d.freeSeatChanged);
    // These three expectations are computed from the built snapshot, because the test does not fix
    // the processor's value. The flag has to agree with whether the field left its default,
    // whichever value that is.
    EXPECT_EQ (d.selfColorChanged, s.selfColorIndex != -1);
    EXPECT_EQ (d.chunkBeatsChanged, s.chunkBeats != 1.0);
    EXPECT_EQ (d.sendContributeChanged, ! s.sendContributeEnabled);
    EXPECT_FALSE (d.roleChanged);
    EXPECT_FALSE (d.streamsChanged);
    // The friends key always names the service's state (signed out, an empty roster), never the default's empty key.
    EXPECT_TRUE (d.friendsChanged);
    EXPECT_FALSE (d.sessionFullChanged);

    // Building again with nothing changed must raise no flag at all, otherwise every refresh of an
    // idle session would look like a change.
    const auto again = diffSnapshots (s, build (true, s)).flags();
    for (bool flag : again)
        EXPECT_FALSE (flag);
}

// A setting from 0 to 11 is the colour itself and the name is ignored, so { 0, "Sam" } gives 0. A
// negative setting, -7 as much as -1, hashes the name's UTF-8 bytes and takes the remainder by 12.
// An empty name hashes to the FNV offset basis 0x811c9dc5, whose remainder is 1.
TEST (ShellSnapshotColour, AutomaticColourIsTheNamesFnv1a32ModuloTwelve)
{
    struct Case
    {
        int setting;
        juce::String name;
        int colour;
    };
    const Case cases[] = {
        { -1, "", 1 },
        { -1, "Ann", 4 },                                 // 0x77b5f6b8
        { -1, "Sam", 8 },                                 // 0x3fa7357c
        { -1, juce::String::fromUTF8 ("Zo\xc3\xab"), 0 }, // 0xc2a2bddc over the UTF-8 bytes
        { -7, "Sam", 8 },
        { 0, "Sam", 0 },
        { 11, "", 11 },
    };
    for (const auto& c : cases)
        EXPECT_EQ (selfColourFor (c.setting, c.name), c.colour) << c.name;
    EXPECT_EQ (fnv1a32 ("a"), 0xe40c292cu);

    // A name that arrived as malformed UTF-8 still maps into 0..11, the same way every time.
    const auto malformed = juce::String::fromUTF8 ("\xc3\x28\xff\xfe", 4);
    const auto colour = selfColourFor (-1, malformed);
    EXPECT_GE (colour, 0);
    EXPECT_LT (colour, 12);
    EXPECT_EQ (selfColourFor (-1, malformed), colour);

    // Only 1 and 2 have labels of their own; the other values tried here, including negative and
    // out-of-range ones, fall back to "Hub".
    for (int role : { 0, 3, -1, 99 })
        EXPECT_EQ (roleLabelFor (role), "Hub");
    EXPECT_EQ (roleLabelFor (1), "Contribute");
    EXPECT_EQ (roleLabelFor (2), "Playback");
}

// The scripted arrays are indexed by slot - 1, so element 1 is Ann in slot 2. Slots 1 and 5 stay
// unnamed on purpose: they have scripted lane states, times and counts that must not reach their
// rows.
TEST_F (SnapshotFixture, PeerRowsCopyOnlyWhatTheirConnectionStateAllows)
{
    nameSlot (processor, 2, "Ann");
    nameSlot (processor, 3, "Bob");
    nameSlot (processor, 4, "Cy");
    for (auto& v : sources.lastSeen)
        v = 1700000000000;
    sources.lanes = { 1, 1, 3, 2, 1 };
    sources.connected[1] = true; // Ann
    sources.chunkCounts = { 9, 12, 30, 40, 50 };
    sources.positions = { 0.0, 8.5, std::numeric_limits<double>::quiet_NaN(), 2.0, 0.0 };

    const auto s = build();
    // Slot 1 was given a last-seen time and lane state 1, yet its row stays blank because the slot
    // has no name.
    const auto& empty = s.peers[0];
    EXPECT_TRUE (empty.name.isEmpty());
    EXPECT_FALSE (empty.connected || empty.mixerEnabled || empty.reconnectable);
    EXPECT_EQ (empty.lastSeenMs, 0);

    const auto& ann = s.peers[1];
    // Ann is connected, so her scripted last-seen time is dropped to 0, and lane state 1 does not
    // make her reconnectable. Both are meant for peers that are away.
    EXPECT_TRUE (ann.connected);
    EXPECT_EQ (ann.lastSeenMs, 0);
    EXPECT_FALSE (ann.reconnectable);
    EXPECT_EQ (s.peers[2].lastSeenMs, 1700000000000);
    EXPECT_TRUE (s.peers[2].reconnectable);  // lane state 3
    EXPECT_FALSE (s.peers[3].reconnectable); // lane state 2

    // Progress rows exist for the three named slots only, so progress row 0 is slot 2 and not slot
    // 1. Look rows up by their slot field, as the index does not match the peers array. Bob has a
    // row although he is not connected.
    ASSERT_EQ (s.peerProgress.size(), 3);
    EXPECT_EQ (s.peerProgress[0].slot, 2);
    EXPECT_EQ (s.peerProgress[0].chunkCount, 12);
    EXPECT_FLOAT_EQ (s.peerProgress[0].playPosition, 8.5f);
    EXPECT_EQ (s.peerProgress[1].playPosition, 0.0f); // a non-finite report reads 0
}

// Two of the six directory entries have id 0 and are dropped, which leaves Keys, Pad, Bass and
// Quiet in directory order. The refused set decides acceptance for slot 0 rows, while slot 2 rows
// take their audible flag from that peer's chunk store.
TEST_F (SnapshotFixture, StreamRowsSkipIdZeroAndTakeTheirFlagsFromTheirOwner)
{
    processor.getPeerSlots().ensureSlot (2);
    processor.getPeerSlots().withStore (2,
                                        [] (engine::ChunkStore& store)
                                        {
                                            store.put (soundingChunk (2, 0, 960, 7), false);
                                            // Stream 8 has a chunk in the store, but it is a
                                            // silence marker, so the stream must still count as
                                            // having nothing audible.
                                            store.put (engine::makeSilenceMarker ({ 2, 0, 960, 8, 0 }), false);
                                        });
    sources.refused = { 4 };
    sources.directory = { { 0, 0, 0, "Master" }, { 0, 3, 0, "Keys" },  { 0, 4, 0, "Pad" },
                          { 2, 7, 0, "Bass" },   { 2, 8, 0, "Quiet" }, { 2, 0, 0, "Peer master" } };
    sources.revision = 42;

    const auto s = build();
    EXPECT_EQ (s.streamDirectoryRevision, 42u);
    ASSERT_EQ (s.streams.size(), 4);
    for (const auto& row : s.streams)
        EXPECT_NE (row.streamId, 0);
    EXPECT_TRUE (s.streams[0].accepted);
    EXPECT_FALSE (s.streams[1].accepted);
    EXPECT_FALSE (s.streams[0].hasAudibleChunks);
    EXPECT_TRUE (s.streams[2].hasAudibleChunks);
    // Stream 7 is not in the refused set, yet a peer's row reads neither accepted nor monitored
    // here: acceptance is reported on slot 0 rows.
    EXPECT_FALSE (s.streams[2].accepted || s.streams[2].monitored);
    EXPECT_FALSE (s.streams[3].hasAudibleChunks);
}

TEST_F (SnapshotFixture, FiveConnectedPeersFillTheSessionAndPairingInFlightStopsAtTheFirstHit)
{
    // Four connected peers leave the session open and the fifth fills it, matching the five slots.
    processor.setConnectedPeerCount (4);
    EXPECT_FALSE (build().sessionFull);
    processor.setConnectedPeerCount (5);
    sources.freeSeat = false;
    auto s = build();
    EXPECT_TRUE (s.sessionFull);
    EXPECT_FALSE (s.hasFreeSeat);
    EXPECT_EQ (s.connectedPeers, 5);

    sources.pairing[1] = true;
    sources.pairing[3] = true;
    // The earlier builds have already asked about pairing, so the counter is reset to measure one
    // build. Slot 1 answers no and slot 2 answers yes, which makes two queries; a scan that
    // carried on to the second hit in slot 4 would make four.
    sources.pairingQueries = 0;
    s = build();
    EXPECT_TRUE (s.pairingInFlight);
    EXPECT_EQ (sources.pairingQueries, 2);
}

TEST_F (SnapshotFixture, TransportAndCoverageGroupIsCarriedOverWhileTheActiveBodyIsHidden)
{
    // The previous values are ones a fresh processor would not report, so finding them in the
    // hidden snapshot shows they were copied and not read again.
    SessionShellSnapshot previous;
    previous.hostPlayPosition = 33.25f;
    previous.hostPlaying = true;
    previous.capturing = true;
    previous.coverageStatus = 3;
    previous.peaksRevision = 77;
    previous.clipEditsRevision = 78;
    previous.previewActive = true;

    // This chunk makes a freshly computed coverage non-zero, as the visible build at the end
    // confirms. The hidden build must still return the old value 3.
    processor.getOwnStore().put (soundingChunk (0, 0, 960), false);
    const auto hidden = build (false, previous);
    EXPECT_EQ (hidden.hostPlayPosition, 33.25f);
    EXPECT_TRUE (hidden.hostPlaying && hidden.capturing && hidden.previewActive);
    EXPECT_EQ (hidden.coverageStatus, 3);
    EXPECT_EQ (hidden.peaksRevision, 77u);
    EXPECT_EQ (hidden.clipEditsRevision, 78u);
    // Carrying the group over keeps its five flags down while the body is hidden. The remaining
    // flags are left out because the other fields are still built afresh and may differ from
    // previous.
    const auto d = diffSnapshots (previous, hidden);
    EXPECT_FALSE (d.transportChanged || d.coverageStatusChanged || d.peaksChanged || d.clipEditsChanged ||
                  d.previewChanged);

    const auto shown = build (true, previous);
    EXPECT_FALSE (shown.hostPlaying);
    EXPECT_NE (shown.coverageStatus, 0);
}

// Everything that must not count is piled into the own store and one peer store together, so a
// single zero result covers all of it. Adding one 960-tick audio chunk then has to lift the
// status, which shows that the peer store is really looked at.
TEST_F (SnapshotFixture, CoverageIsNothingPlayableForSilenceFilePartsAndZeroLengthChunks)
{
    const std::function<void (engine::ChunkStore&)> fillers[] = {
        [] (engine::ChunkStore& s) {
            s.put (engine::makeSilenceMarker ({ 0, 0, 960, 0, 0 }), false);
        },
        [] (engine::ChunkStore& s) { s.put (soundingChunk (0, 480, 480), false); },
        [] (engine::ChunkStore& s) { s.put (soundingChunk (0, 0, 1, 5, engine::StreamType::file), false); },
    };
    for (const auto& fill : fillers)
        fill (processor.getOwnStore());
    processor.getPeerSlots().ensureSlot (3);
    processor.getPeerSlots().withStore (3,
                                        [] (engine::ChunkStore& store)
                                        {
                                            store.put (engine::makeSilenceMarker ({ 3, 960, 1920, 0, 0 }), false);
                                            store.put (soundingChunk (3, 0, 0), false);
                                        });
    EXPECT_EQ (build().coverageStatus, 0);

    processor.getPeerSlots().withStore (3, [] (engine::ChunkStore& store)
                                        { store.put (soundingChunk (3, 1920, 2880), false); });
    EXPECT_NE (build().coverageStatus, 0);
}

TEST (ConnectivityShellSources, AKeptLaneReadsAsAnOfflinePeerWithItsLastSeenTime)
{
    PluginProcessor processor (false);
    ConnectivityShellSources sources (processor);
    EXPECT_TRUE (sources.hasFreeSeat());
    // Slots 0 and 6 lie just outside the valid 1 to 5, and the real source has to answer false for
    // them too.
    for (int slot = 0; slot <= 6; ++slot)
    {
        EXPECT_FALSE (sources.isPeerLinkConnected (slot));
        EXPECT_FALSE (sources.isPairingInFlight (slot));
    }

    // Restoring a lane fills in the name and last-seen time without any connection. The snapshot
    // is built with the body hidden, which does not affect peer and progress rows.
    processor.restoreKeptLane (2, "Ann", 1700000000000);
    const auto s = buildShellSnapshot (processor, sources, false, {});
    const auto& ann = s.peers[1];
    EXPECT_EQ (ann.name, "Ann");
    EXPECT_FALSE (ann.connected);
    EXPECT_EQ (ann.lastSeenMs, 1700000000000);
    const int lane = sources.laneState (2);
    // The expected value is worked out from whatever lane state the processor reports: 1 and 3
    // allow a reconnect for a peer that is offline. The scripted test covers states 3 and 2
    // directly.
    EXPECT_EQ (ann.reconnectable, lane == 1 || lane == 3);
    ASSERT_EQ (s.peerProgress.size(), 1);
    EXPECT_EQ (s.peerProgress[0].slot, 2);
}

TEST (ConnectivityShellSources, TheHubLinkAndTheCloudWorkerFeedTheDirectoryRefusalsAndStatus)
{
    PluginProcessor processor (false);
    ConnectivityShellSources sources (processor);
    auto& link = processor.getHubLink();
    // The revision is compared with its earlier value and not with a fixed number, so the test
    // needs only that directory edits raise it.
    const auto before = sources.streamDirectoryRevision();
    ASSERT_TRUE (link.directory.setLabel (5, 0, "Bass"));
    ASSERT_TRUE (link.directory.noteStream (2, 3, 1));
    EXPECT_GT (sources.streamDirectoryRevision(), before);
    // A label set on the link is listed under slot 0, and a noted stream under the slot it was
    // noted for.
    const auto rows = sources.streamDirectory();
    ASSERT_EQ (rows.size(), 2u);
    EXPECT_EQ (rows[0].slot, 0);
    EXPECT_EQ (rows[0].streamId, 5);
    EXPECT_EQ (rows[0].name, "Bass");
    EXPECT_EQ (rows[1].slot, 2);
    EXPECT_EQ (rows[1].streamType, 1);

    EXPECT_FALSE (sources.isSpokeStreamRefused (5));
    {
        const std::lock_guard<std::mutex> lock (link.blockedMutex);
        link.blockedStreams.insert (5);
    }
    EXPECT_TRUE (sources.isSpokeStreamRefused (5));
    processor.setHubAcceptSpokeCaptures (false);
    const auto s = buildShellSnapshot (processor, sources, false, {});
    EXPECT_FALSE (s.hubAcceptSpokeCaptures);
    ASSERT_EQ (s.streams.size(), 2);
    // Stream 5 is still in the blocked set, so its slot 0 row reads not accepted.
    EXPECT_FALSE (s.streams[0].accepted);

    EXPECT_EQ (sources.cloudSyncStatus().state, (int) processor.getCloudSyncWorker().getStatus().status);
    EXPECT_EQ (editor::cloudSyncStatusText (sources.cloudSyncStatus(), 0), "Not set up");
    // With no invite open the remaining time is -1, which keeps it distinct from an invite that
    // has just reached 0.
    EXPECT_EQ (sources.inviteRemainingMs(), -1);
    EXPECT_TRUE (sources.liveSessionCode().isEmpty());
    for (int slot = 1; slot <= 5; ++slot)
    {
        EXPECT_EQ (sources.peerTransportBpm (slot), 0.0) << "no link, no tempo";
        EXPECT_EQ (sources.peerRoundTripMs (slot), 0.0);
    }
}

// Each case changes one field on a copy of the same base, then checks the whole flag array, so a
// flag that fails to rise and one that rises wrongly are both caught. The numbers are positions in
// flags(), so reordering that array means renumbering the table. Changing role raises flag 2 and
// not the label's flag 3, because the diff compares stored fields and derives nothing.
TEST (ShellSnapshotDiff, EveryFlagAnswersToItsOwnFieldOnly)
{
    // At 1000 the next float up is about 0.00006 away, which must count as no movement, while
    // 1000.5 must count as a change.
    const float position = 1000.0f;
    struct Case
    {
        const char* name;
        std::function<void (SessionShellSnapshot&)> change;
        int flag; // -1: no flag
    };
    const Case cases[] = {
        { "displayName", [] (auto& s) { s.displayName = "Ann"; }, 0 },
        { "selfColor", [] (auto& s) { s.selfColorIndex = 3; }, 1 },
        { "role", [] (auto& s) { s.role = 2; }, 2 },
        { "roleLabel", [] (auto& s) { s.roleLabel = "Playback"; }, 3 },
        { "hubCaptureMaster", [] (auto& s) { s.hubCaptureMaster = false; }, 4 },
        { "sendContribute", [] (auto& s) { s.sendContributeEnabled = false; }, 5 },
        { "hubAcceptSpoke", [] (auto& s) { s.hubAcceptSpokeCaptures = false; }, 6 },
        { "slotCount", [] (auto& s) { s.slotCount = 5; }, 7 },
        { "chunkBeats", [] (auto& s) { s.chunkBeats = 2.0; }, 8 },
        { "chunkBeats NaN", [] (auto& s) { s.chunkBeats = std::numeric_limits<double>::quiet_NaN(); }, 8 },
        { "peer name", [] (auto& s) { s.peers.getReference (0).name = "Bo"; }, 9 },
        { "peer lastSeen", [] (auto& s) { s.peers.getReference (1).lastSeenMs = 5; }, 9 },
        { "peer reconnectable", [] (auto& s) { s.peers.getReference (1).reconnectable = true; }, 9 },
        { "peer row count", [] (auto& s) { s.peers.add ({}); }, 9 },
        { "progress count", [] (auto& s) { s.peerProgress.getReference (0).chunkCount = 8; }, 10 },
        { "progress position", [] (auto& s) { s.peerProgress.getReference (0).playPosition = 4.5f; }, 10 },
        { "progress sub-tolerance",
          [position] (auto& s) { s.peerProgress.getReference (0).playPosition = std::nextafter (position, 2e3f); },
          -1 },
        { "connectedPeers", [] (auto& s) { s.connectedPeers = 1; }, 11 },
        { "captureGate", [] (auto& s) { s.captureGateOpen = true; }, 12 },
        { "stream name", [] (auto& s) { s.streams.getReference (0).name = "Pad"; }, 13 },
        { "stream flag", [] (auto& s) { s.streams.getReference (0).monitored = true; }, 13 },
        { "directory", [] (auto& s) { s.streamDirectoryRevision = 9; }, 14 },
        { "freeSeat", [] (auto& s) { s.hasFreeSeat = true; }, 15 },
        { "sessionFull", [] (auto& s) { s.sessionFull = true; }, 16 },
        { "pairing", [] (auto& s) { s.pairingInFlight = true; }, 17 },
        { "position", [] (auto& s) { s.hostPlayPosition = 1000.5f; }, 18 },
        { "position sub-tolerance", [position] (auto& s) { s.hostPlayPosition = std::nextafter (position, 2e3f); },
          -1 },
        { "position NaN", [] (auto& s) { s.hostPlayPosition = std::numeric_limits<float>::quiet_NaN(); }, 18 },
        { "playing", [] (auto& s) { s.hostPlaying = true; }, 18 },
        { "capturing", [] (auto& s) { s.capturing = true; }, 18 },
        { "coverage", [] (auto& s) { s.coverageStatus = 2; }, 19 },
        { "peaks", [] (auto& s) { s.peaksRevision = 1; }, 20 },
        { "clipEdits", [] (auto& s) { s.clipEditsRevision = 1; }, 21 },
        { "preview", [] (auto& s) { s.previewActive = true; }, 22 },
        { "friends", [] (auto& s) { s.friendsSignature = "1|0|0|0|0|||0|"; }, 23 },
    };

    // The base needs two peers, one progress row and one stream, because the cases edit those rows
    // by index.
    SessionShellSnapshot base;
    base.hostPlayPosition = position;
    base.peers.add ({ 1, "Ann" });
    base.peers.add ({ 2, "" });
    base.peerProgress.add ({ 1, 4, position });
    base.streams.add ({ 0, 3, 0, "Keys" });
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto next = base;
        c.change (next);
        const auto flags = diffSnapshots (base, next).flags();
        // A case with flag -1 never equals i, so it demands that all flags stay down.
        for (int i = 0; i < SessionShellDiff::numFlags; ++i)
            EXPECT_EQ (flags[(size_t) i], i == c.flag) << "flag " << i;
    }
    // NaN never equals itself: a NaN chunk length keeps counting as a change.
    auto nan = base;
    nan.chunkBeats = std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE (diffSnapshots (nan, nan).chunkBeatsChanged);
    // Next to zero a tolerance scaled by the values shrinks to almost nothing, so the smallest
    // normal float must be accepted on absolute size.
    EXPECT_TRUE (approximatelyEqual (0.0f, std::numeric_limits<float>::min()));
    // Infinity needs its own handling: the difference and a tolerance scaled by the larger value
    // would both be infinite, and a plain comparison would call them equal.
    EXPECT_FALSE (approximatelyEqual (std::numeric_limits<float>::infinity(), 1e38f));
}
} // namespace
} // namespace kestrove::rewrite::testing
