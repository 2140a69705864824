// The receiving side of one gossip, fed messages directly with a controlled clock; what it sends is read at
// the far end of an in-memory link.

#include "wire/WireMessageBuilder.h"
#include "wire/WireTestSupport.h"

#include "engine/wire/PeerLinkStats.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace
{
using namespace kestrove::rewrite;
using namespace kestrove::rewrite::testing;
namespace wp = engine::WireProtocol;
using engine::ChunkGossip;

// The slot the receiving gossip files its peer's chunks under. It differs from the peer 0 that the
// test keys carry on the wire, so a lookup or a request using the wrong peer number makes a test
// fail.
constexpr std::uint32_t receiveSlot = 2;

// One receiving gossip with its two stores, and a record of what it sends. The stores and the
// pause flag are declared before the gossip because its constructor takes references and a pointer
// to them. The rig can't be copied, as the atomic member forbids it, and that keeps the captured
// this in the constructor valid.
struct GossipRig
{
    FakeClock clock;
    engine::ChunkStore own, lane;
    // Handed to the gossip by address. It stays false throughout these tests.
    std::atomic<bool> paused { false };
    ChunkGossip gossip;
    InMemoryTransportPair pair;
    std::vector<Bytes> sent;

    // A test that needs two gossips side by side gives the second one another slot number.
    explicit GossipRig (std::uint32_t slotNumber = receiveSlot) : gossip (own, lane, slotNumber, &paused)
    {
        pair.b ().onMessage = [this] (const juce::MemoryBlock& m) { sent.push_back (toBytes (m)); };
        gossip.setTransport (&pair.a ());
    }

    // Passes the message on with the rig's current time, which is how the gossip learns that the
    // clock has moved. The result tells whether the message type belongs to the gossip, not
    // whether its content was kept: a chunk that is refused or dropped still gives true.
    bool feed (const juce::MemoryBlock& message) { return gossip.onMessage (message, clock ()); }
    bool feed (const Bytes& message) { return gossip.onMessage (message.data (), message.size (), clock ()); }

    /** Something that is no chunk message, as a live peer sends ten times a second. */
    void tick () { feed (wp::encodeTransport (0.0, false, 120.0, true)); }

    /** Everything the gossip sent of this type since the last call. */
    std::vector<Bytes> sentOfType (wp::MessageType type)
    {
        // Messages reach sent through the link's far end, so the link is drained before the list
        // is read.
        pair.drain (1000);
        std::vector<Bytes> matching;

        for (const auto& message : sent)
            if (!message.empty () && message[0] == wp::typeByte (type))
                matching.push_back (message);

        // Messages of other types are thrown away as well. Asking for chunk requests therefore
        // also loses a resync request sent in the same stretch, and some tests call this just to
        // start the next count from nothing.
        sent.clear ();
        return matching;
    }

    // Joins the keys of the pending requests in sending order, so a count such as 300 doesn't
    // depend on how many messages carried them. It empties the record just as sentOfType does.
    std::vector<engine::Chunk::Key> requestedKeys ()
    {
        std::vector<engine::Chunk::Key> all;

        for (const auto& message : sentOfType (wp::MessageType::chunkRequest))
        {
            std::vector<engine::Chunk::Key> keys;
            EXPECT_TRUE (wp::decodeChunkRequest (message.data (), message.size (), keys));
            all.insert (all.end (), keys.begin (), keys.end ());
        }

        return all;
    }
};

juce::MemoryBlock receiveOfferOf (const std::vector<engine::ChunkStore::IndexEntry>& entries)
{
    return wp::encodeIndexOffer (entries.data (), entries.size ());
}

// Entries for beats first to first + count - 1, each with its own made-up hash: entriesFor (10, 2)
// gives beats 10 and 11 with hashes 1010 and 1011.
std::vector<engine::ChunkStore::IndexEntry> entriesFor (int first, int count)
{
    std::vector<engine::ChunkStore::IndexEntry> entries;

    for (int i = first; i < first + count; ++i)
        entries.push_back ({ audioKey (0, i), 1000u + (std::uint64_t)i });

    return entries;
}

// The key under which the lane holds a chunk the peer named: the same stream and ticks, with the
// peer field replaced by the slot.
engine::Chunk::Key inLane (engine::Chunk::Key key)
{
    key.peer = receiveSlot;
    return key;
}

// The timeline is counted from the offer. Two of the three keys stay unanswered: they are sent at
// 0, 15000 and 30000 ms, and at 45000 ms they are given up instead of being sent a fourth time.
TEST (ChunkGossipReceive, UnansweredRequestIsSentThreeTimesFifteenSecondsApartThenForgotten)
{
    GossipRig rig;
    rig.feed (receiveOfferOf (entriesFor (0, 3)));
    // Reading the first send also clears the record, so the steps below count only the repeats.
    EXPECT_EQ (rig.requestedKeys ().size (), 3u);
    EXPECT_EQ (rig.gossip.outstandingCount (), 3u);

    // One chunk arrives: it is no longer asked for.
    rig.feed (engine::encodeChunkMessage (opusRecordChunk (audioKey (0, 1), 2, 10, 1)));
    engine::Chunk arrived;
    EXPECT_TRUE (rig.lane.get (inLane (audioKey (0, 1)), arrived));

    const struct
    {
        // Counted from the step before, not from the start: 14999 and then 1 land exactly on the
        // 15000 ms at which a repeat is due.
        std::int64_t advance;
        std::size_t resent;
        std::size_t outstanding;
        // A running total, so it stays at 2 in the last step although nothing more is given up
        // there.
        std::int64_t givenUp;
    } steps[] = {
        { 14999, 0, 2, 0 },                 // not yet due
        { 1, 2, 2, 0 },                     // ~15 s: second send
        { 14999, 0, 2, 0 }, { 1, 2, 2, 0 }, // ~30 s: third send
        { 15000, 0, 0, 2 },                 // ~45 s: given up
        { 60000, 0, 0, 2 },
    };

    for (const auto& step : steps)
    {
        rig.clock.advance (step.advance);
        // Moving the fake clock does nothing by itself. This message hands the gossip the new
        // time, and due retries go out while it is handled, even though its type is not a chunk
        // message.
        rig.tick ();
        const auto keys = rig.requestedKeys ();
        EXPECT_EQ (keys.size (), step.resent);

        for (const auto& key : keys)
            EXPECT_EQ (key.peer, 0u) << "requests name the chunks as the peer does";

        EXPECT_EQ (rig.gossip.outstandingCount (), step.outstanding);
        EXPECT_EQ (rig.gossip.counters ().requestsGivenUp.load (), step.givenUp);
    }
}

// The cap applies to repeats, not to the first request: the offer's 300 keys are asked for at
// once, while the repeat is split into 256 and 44.
TEST (ChunkGossipReceive, RetriesGoOutAtMostTwoHundredFiftySixKeysPerPass)
{
    GossipRig rig;
    rig.feed (receiveOfferOf (entriesFor (0, 300)));
    EXPECT_EQ (rig.requestedKeys ().size (), 300u);

    rig.clock.advance (15000);
    rig.tick ();
    EXPECT_EQ (rig.requestedKeys ().size (), 256u);
    rig.tick ();
    EXPECT_EQ (rig.requestedKeys ().size (), 44u) << "the rest follow on the next message";
    // The clock has not moved since the repeats went out, so no key is due and a further message
    // must not send any of them again.
    rig.tick ();
    EXPECT_TRUE (rig.requestedKeys ().empty ());
}

/** A take of the key with that hash (the lane only compares hashes). */
engine::Chunk takeWithHash (const engine::Chunk::Key& key, std::uint64_t hash)
{
    engine::Chunk chunk;
    chunk.key = key;
    // The hash is set by hand and the payload stays empty, so a test can pick equal or differing
    // hashes without building audio.
    chunk.contentHash = hash;
    return chunk;
}

// Beats 0 to 2999 are filled and the special beats lie outside them. Beats 4000 to 4600 and those
// from 6000 on stay free, so the offers below can use them as missing.
constexpr int laneBeats = 3000;
constexpr std::int32_t replacedBeat = laneBeats;
constexpr std::int32_t silentBeat = laneBeats + 1;
constexpr std::int32_t otherStreamsBeat = 5000;
constexpr std::uint64_t otherStreamsHash = 7;

// Gives each filled beat its own hash from 100 to 3099, so a lookup that lands on the neighbouring
// beat is noticed. Beat 9 has hash 109 and beat 10 has hash 110.
std::uint64_t laneHash (std::int32_t beat)
{
    return 100u + (std::uint64_t)beat;
}

/** A lane as a long session leaves it: stream 0 beats 0..2999, a take replaced at beat 3000 (hash 1, now 2), a
    silence marker at beat 3001, and at beat 5000 the same ticks and hash in stream 1 and in a MIDI stream 0. */
void fillLane (engine::ChunkStore& lane)
{
    for (int beat = 0; beat < laneBeats; ++beat)
        lane.put (takeWithHash (inLane (audioKey (0, beat)), laneHash (beat)), false);

    lane.put (takeWithHash (inLane (audioKey (0, replacedBeat)), 1), false);
    // The second put under the same key replaces hash 1, so an offer that still names hash 1 must
    // count as a different take.
    lane.put (takeWithHash (inLane (audioKey (0, replacedBeat)), 2), false);
    lane.put (engine::makeSilenceMarker (inLane (audioKey (0, silentBeat))), false);
    // Stream 0 has no audio at this beat. An offer for it must be requested although stream 1 and
    // the MIDI stream hold the same ticks and hash, which fails if a lookup ignores part of the
    // key.
    lane.put (takeWithHash (inLane (audioKey (0, otherStreamsBeat, 1)), otherStreamsHash), false);
    auto midi = audioKey (0, otherStreamsBeat);
    midi.streamType = engine::streamTypeByte (engine::StreamType::midi);
    lane.put (takeWithHash (inLane (midi), otherStreamsHash), false);
}

engine::Chunk::Key withPeer (engine::Chunk::Key key, std::uint32_t peer)
{
    key.peer = peer;
    return key;
}

engine::Chunk::Key withType (engine::Chunk::Key key, engine::StreamType type)
{
    key.streamType = engine::streamTypeByte (type);
    return key;
}

/** 1024 entries over the whole lane: every other one a beat the lane lacks, every sixth a held beat with another
    hash. */
std::vector<engine::ChunkStore::IndexEntry> offerAcrossTheLane ()
{
    std::vector<engine::ChunkStore::IndexEntry> entries;

    for (int i = 0; i < 1024; ++i)
    {
        // Even i gives the held beats 0, 4, 8 up to 2044, odd i the missing beats 6001 to 7023.
        // For example, i = 2 is beat 4 with its held hash 104 and is not wanted, while i = 6 is
        // beat 12 offered with 0xbad instead of 112 and is.
        const auto beat = i % 2 == 0 ? i * 2 : 6000 + i;
        entries.push_back ({ audioKey (0, beat), i % 6 == 0 ? 0xbadu : laneHash (beat) });
    }

    return entries;
}

// Picks the expected keys out of the same offer by a rule of its own, without asking the lane.
// That makes 683 keys: 512 missing beats and 171 with the changed hash. No beat in the offer has
// 0xbad as its regular hash, so the comparison can't pick a held one by mistake.
std::vector<engine::Chunk::Key> wantedAcrossTheLane ()
{
    std::vector<engine::Chunk::Key> keys;

    // A beat is 960 ticks long, so this bound is the start of beat 6000.
    for (const auto& entry : offerAcrossTheLane ())
        if (entry.key.tickStart >= 6000 * 960 || entry.contentHash == 0xbadu)
            keys.push_back (entry.key);

    return keys;
}

// Each case offers a list to a freshly filled lane and compares the keys requested, their order
// and the bookkeeping.
TEST (ChunkGossipReceive, OfferRequestsWhatTheLaneLacksOrHoldsWithAnotherHash)
{
    using Entries = std::vector<engine::ChunkStore::IndexEntry>;
    using Keys = std::vector<engine::Chunk::Key>;
    // An entry that agrees with fillLane in key and hash, and so must not be requested.
    const auto held = [] (std::int32_t beat)
    { return engine::ChunkStore::IndexEntry { audioKey (0, beat), laneHash (beat) }; };

    const struct
    {
        const char* what;
        Entries offer;
        // Compared in order and with the keys exactly as offered, peer field included. An empty
        // list means that no request message may be sent at all.
        Keys requested;
    } cases[] = {
        { "new keys, asked for in the offer's order",
          { { audioKey (0, 4500), 1 }, { audioKey (0, 4200), 1 }, { audioKey (0, 4300), 1 } },
          { audioKey (0, 4500), audioKey (0, 4200), audioKey (0, 4300) } },
        { "held with the same hash", { held (0), held (1500), held (laneBeats - 1) }, {} },
        { "held with another hash", { held (9), { audioKey (0, 10), 999 }, held (11) }, { audioKey (0, 10) } },
        { "lacking, changed and held mixed",
          { held (0), { audioKey (0, 1), 42 }, { audioKey (0, 4000), 43 } },
          { audioKey (0, 1), audioKey (0, 4000) } },
        { "a replaced take compares with its current hash only",
          { { audioKey (0, replacedBeat), 1 }, { audioKey (0, replacedBeat), 2 } },
          { audioKey (0, replacedBeat) } },
        { "a silence marker",
          { { audioKey (0, silentBeat), engine::silenceMarkerHash }, { audioKey (0, silentBeat), 5 } },
          { audioKey (0, silentBeat) } },
        { "the same ticks and hash held in other streams",
          { { audioKey (0, otherStreamsBeat), otherStreamsHash },
            { audioKey (0, otherStreamsBeat, 2), otherStreamsHash },
            { audioKey (0, otherStreamsBeat, 1), otherStreamsHash },
            { withType (audioKey (0, otherStreamsBeat), engine::StreamType::midi), otherStreamsHash },
            { withType (audioKey (0, otherStreamsBeat), engine::StreamType::file), otherStreamsHash } },
          { audioKey (0, otherStreamsBeat), audioKey (0, otherStreamsBeat, 2),
            withType (audioKey (0, otherStreamsBeat), engine::StreamType::file) } },
        { "the offer's peer field is the sender's: looked up under the slot, asked for as named",
          { { withPeer (audioKey (0, 20), 5), laneHash (20) }, { withPeer (audioKey (0, 21), 5), 1 } },
          { withPeer (audioKey (0, 21), 5) } },
        { "a key offered twice is asked for twice",
          { { audioKey (0, 4600), 1 }, { audioKey (0, 4600), 1 } },
          { audioKey (0, 4600), audioKey (0, 4600) } },
        { "1024 entries across the lane", offerAcrossTheLane (), wantedAcrossTheLane () },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // A new rig for each case, so requests outstanding from one case can't change the counts
        // of the next.
        GossipRig rig;
        fillLane (rig.lane);
        // Taken after filling, so that only a change made while the offer is handled would show.
        const auto generation = rig.lane.getGeneration ();

        EXPECT_TRUE (rig.feed (receiveOfferOf (c.offer)));
        const auto requests = rig.sentOfType (wp::MessageType::chunkRequest);
        // An assertion rather than an expectation, because the decoding below reads the first
        // message. Even the 683 keys of the largest case must fit into one request.
        ASSERT_EQ (requests.size (), c.requested.empty () ? 0u : 1u) << "one request per offer, none for nothing";

        Keys requested;
        if (!requests.empty ())
        {
            ASSERT_TRUE (wp::decodeChunkRequest (requests[0].data (), requests[0].size (), requested));
        }
        EXPECT_EQ (requested, c.requested);

        // Requests are tracked by lane key, once per key. The key offered twice is sent twice but
        // counts as one outstanding request, which is why the expected number comes from a set.
        std::set<engine::Chunk::Key> tracked;
        for (const auto& key : c.requested)
            tracked.insert (inLane (key));
        EXPECT_EQ (rig.gossip.outstandingCount (), tracked.size ());

        // An offer only reads the lane and counts nothing.
        EXPECT_EQ (rig.lane.getGeneration (), generation);
        const auto& counters = rig.gossip.counters ();
        for (const auto* counter : { &counters.chunksStored, &counters.floodDrops, &counters.storeUnchanged,
                                     &counters.filePartHashMismatch, &counters.requestsDroppedQueueFull,
                                     &counters.requestsGivenUp, &counters.resyncsSent, &counters.resyncsServed,
                                     &counters.requestsRefusedPaused, &counters.retryPasses,
                                     &counters.chunksTranscoded, &counters.chunksUnsendable })
            EXPECT_EQ (counter->load (), 0);
    }

    // An invalid key rejects the whole offer, also the valid entry before it that the lane lacks.
    GossipRig rig;
    // Beat 0 is held with hash 2 and offered with hash 1, so on its own that entry would be
    // requested. The second key differs from the first only in its third field, 5 instead of 0,
    // and that alone must stop both.
    rig.lane.put (takeWithHash (inLane (audioKey (0, 0)), 2), false);
    rig.feed (Msg (4).u32 (2).key (0, 0, 0, 0, 960).u64 (1).key (0, 0, 5, 0, 960).u64 (1).get ());
    EXPECT_TRUE (rig.requestedKeys ().empty ());
    EXPECT_EQ (rig.gossip.outstandingCount (), 0u);
}

// Parts are numbered by the tick fields: part i spans i to i + 1, so three parts are 0 to 1, 1 to
// 2 and 2 to 3, with hashes 7000 to 7002.
std::vector<engine::ChunkStore::IndexEntry> filePartsOf (std::uint16_t streamId, int count)
{
    std::vector<engine::ChunkStore::IndexEntry> entries;

    for (int i = 0; i < count; ++i)
        entries.push_back ({ makeKey (0, streamId, engine::StreamType::file, i, i + 1), 7000u + (std::uint64_t) i });

    return entries;
}

std::size_t fileKeysIn (const std::vector<engine::Chunk::Key>& keys)
{
    return (std::size_t) std::count_if (keys.begin(), keys.end(),
                                        [] (const engine::Chunk::Key& key) {
                                            return key.streamType == engine::streamTypeByte (engine::StreamType::file);
                                        });
}

// Room is the budget of four parts less those held in both lanes and those in flight for both
// slots. The first slot's three requests leave one for the second. Later, with one part held and
// the first slot's others given up, the second slot's three fit exactly.
TEST (ChunkGossipReceive, FilePartsOfEverySlotShareOneBudgetAndPausedSlotsResumeWhenRoomReturns)
{
    GossipRig first, second (receiveSlot + 1);
    engine::FileFetchBudget budget;
    std::vector<std::uint32_t> pausedSlots;
    budget.hooks.budgetBytes = [] { return 4 * engine::FileFetchBudget::partBytes; };
    // Counts both lanes each time it is called, so a part stored in one slot lowers the room of
    // the other.
    budget.hooks.partsHeld = [&] { return (std::int64_t) first.lane.filePartCount() + second.lane.filePartCount(); };
    budget.hooks.onPaused = [&] (std::uint32_t paused) { pausedSlots.push_back (paused); };
    first.gossip.setFileFetchBudget (&budget);
    second.gossip.setFileFetchBudget (&budget);

    // The audio entries stand behind the file parts, so this also shows that running out of room
    // skips the remaining parts without ending the offer.
    const auto offer = [] (std::uint16_t streamId)
    {
        auto entries = filePartsOf (streamId, 3);
        const auto audio = entriesFor (0, 2);
        entries.insert (entries.end(), audio.begin(), audio.end());
        return receiveOfferOf (entries);
    };

    first.feed (offer (5));
    EXPECT_EQ (fileKeysIn (first.requestedKeys()), 3u);

    // One part of room is left for the second slot; its audio is asked for all the same.
    second.feed (offer (6));
    auto keys = second.requestedKeys();
    EXPECT_EQ (fileKeysIn (keys), 1u);
    EXPECT_EQ (keys.size(), 3u);
    EXPECT_EQ (pausedSlots, std::vector<std::uint32_t> { receiveSlot + 1 });
    EXPECT_TRUE (budget.isPaused (receiveSlot + 1));

    // Offered again while paused: the part in flight is asked for again, nothing new, and no second notice.
    second.feed (offer (6));
    EXPECT_EQ (fileKeysIn (second.requestedKeys()), 1u);
    EXPECT_EQ (pausedSlots.size(), 1u);

    // A part that lands moves from in flight to held: still no room.
    engine::Chunk part;
    part.key = makeKey (0, 5, engine::StreamType::file, 0, 1);
    part.payload.append ("part", 4);
    // This is the payload's own hash, not the made-up 7000 under which the part was offered.
    part.contentHash = engine::fnv1a64 (part.payload.getData(), part.payload.getSize());
    first.feed (engine::encodeChunkMessage (part));
    // One part held, two in flight for the first slot and one for the second still add up to four,
    // so the resume below must send nothing.
    EXPECT_EQ (first.lane.filePartCount(), 1);
    second.gossip.resumeFileFetches (second.clock());
    EXPECT_TRUE (second.sentOfType (wp::MessageType::resyncRequest).empty());

    // The first slot's other two requests are given up: their room returns, and the second slot asks its peer for
    // the whole index again and fetches the rest.
    for (int pass = 0; pass < 3; ++pass)
    {
        // Three intervals cover the second send, the third send and the giving up. Only the first
        // rig's clock moves, so the second slot's requests don't age with it.
        first.clock.advance (ChunkGossip::retryIntervalMs);
        first.tick();
    }
    EXPECT_EQ (first.gossip.outstandingCount(), 0u);
    second.gossip.resumeFileFetches (second.clock());
    EXPECT_EQ (second.sentOfType (wp::MessageType::resyncRequest).size(), 1u);
    EXPECT_FALSE (budget.isPaused (receiveSlot + 1));
    second.feed (offer (6));
    EXPECT_EQ (fileKeysIn (second.requestedKeys()), 3u);
    EXPECT_EQ (pausedSlots.size(), 1u);
}

TEST (ChunkGossipReceive, ReceivedChunksAreStoredUnderTheSlot)
{
    GossipRig rig;
    const auto opus = opusRecordChunk (audioKey (0, 4, 3), 3, 20, 7);
    EXPECT_TRUE (rig.feed (engine::encodeChunkMessage (opus)));
    EXPECT_TRUE (rig.feed (engine::encodeChunkMessage (engine::makeSilenceMarker (audioKey (0, 5, 3)))));

    // A CHUNK whose payload its codec refuses (a record running past the end) is not kept.
    auto broken = opus;
    // A key of its own, so the check below that nothing is held can't be met or spoiled by the
    // intact chunk.
    broken.key = audioKey (0, 6, 3);
    broken.payload.setSize (broken.payload.getSize () - 1);
    EXPECT_TRUE (rig.feed (engine::encodeChunkMessage (broken)));

    engine::Chunk held;
    ASSERT_TRUE (rig.lane.get (inLane (opus.key), held));
    EXPECT_EQ (held.contentHash, opus.contentHash);
    EXPECT_EQ (held.payload, opus.payload);
    ASSERT_TRUE (rig.lane.get (inLane (audioKey (0, 5, 3)), held));
    EXPECT_TRUE (held.silenceMarker);
    EXPECT_EQ (held.contentHash, engine::silenceMarkerHash);
    EXPECT_FALSE (rig.lane.get (inLane (broken.key), held));
    // The opus chunk and the silence marker; the refused chunk must not be counted.
    EXPECT_EQ (rig.gossip.counters ().chunksStored.load (), 2);

    // The same chunk again is stored unchanged and counted as such.
    rig.feed (engine::encodeChunkMessage (opus));
    EXPECT_EQ (rig.gossip.counters ().storeUnchanged.load (), 1);

    // Other types are not the gossip's.
    EXPECT_FALSE (rig.feed (wp::encodeHello ("x", "1", true)));
    EXPECT_FALSE (rig.feed (Bytes {}));
}

TEST (ChunkGossipReceive, TakeFlagMarksOnlyATakeTheLaneHolds)
{
    GossipRig rig;
    rig.lane.put (opusRecordChunk (inLane (audioKey (0, 0)), 2, 10, 1), false);
    const auto generation = rig.lane.getGeneration ();

    rig.feed (wp::encodeTakeFlag (audioKey (0, 0), true));
    EXPECT_TRUE (rig.lane.isPinned (inLane (audioKey (0, 0))));
    EXPECT_GT (rig.lane.getGeneration (), generation);

    const auto afterFlag = rig.lane.getGeneration ();
    // The flag for a beat the lane lacks is accepted as a message but must neither create an entry
    // nor change the generation, unlike the flag for the held beat above.
    EXPECT_TRUE (rig.feed (wp::encodeTakeFlag (audioKey (0, 7), true)));
    EXPECT_EQ (rig.lane.getEntryCount (), 1);
    EXPECT_EQ (rig.lane.getGeneration (), afterFlag);

    rig.feed (wp::encodeTakeFlag (audioKey (0, 0), false));
    EXPECT_FALSE (rig.lane.isPinned (inLane (audioKey (0, 0))));
}

TEST (ChunkGossipReceive, ReceiveOffIgnoresEverythingAndOnAsksForAResync)
{
    GossipRig rig;
    rig.feed (receiveOfferOf (entriesFor (0, 2)));
    // Clears the requests of the first offer, so the empty result expected further down covers
    // only what came after switching off.
    rig.requestedKeys ();
    rig.gossip.setReceiveEnabled (false, rig.clock ());
    // Switching off forgets the open requests at once, without waiting for another message.
    EXPECT_EQ (rig.gossip.outstandingCount (), 0u);

    // At 300000 bytes this takes two parts, which brings in the part messages too: while receiving
    // is off they must not even start an assembly.
    const auto flac = losslessChunk (audioKey (0, 9), flacPayloadOfSize (300000, 9600));
    EXPECT_TRUE (rig.feed (receiveOfferOf (entriesFor (10, 2))));
    EXPECT_TRUE (rig.feed (engine::encodeChunkMessage (opusRecordChunk (audioKey (0, 1), 2, 10, 1))));
    EXPECT_TRUE (rig.feed (engine::encodeChunkMessage (engine::makeSilenceMarker (audioKey (0, 2)))));
    EXPECT_TRUE (rig.feed (wp::encodeTakeFlag (audioKey (0, 1), true)));

    for (const auto& part : wp::encodeChunkParts (flac.key, flac.contentHash, (std::uint32_t)flac.frames, flac.payload))
        EXPECT_TRUE (rig.feed (part));

    EXPECT_TRUE (rig.requestedKeys ().empty ());
    EXPECT_EQ (rig.lane.getEntryCount (), 0);
    EXPECT_EQ (rig.gossip.assemblyCount (), 0u);

    // On: a resync request goes out at once.
    rig.gossip.setReceiveEnabled (true, rig.clock ());
    EXPECT_EQ (rig.sentOfType (wp::MessageType::resyncRequest).size (), 1u);

    // Off and on again within 3000 ms: the request is owed and follows on a later message.
    rig.gossip.setReceiveEnabled (false, rig.clock ());
    rig.clock.advance (1000);
    rig.gossip.setReceiveEnabled (true, rig.clock ());
    EXPECT_TRUE (rig.sentOfType (wp::MessageType::resyncRequest).empty ());
    // 1000 and 1999 ms make 2999 since the last resync request, one short of the limit. The next
    // millisecond releases the owed one.
    rig.clock.advance (1999);
    rig.tick ();
    EXPECT_TRUE (rig.sentOfType (wp::MessageType::resyncRequest).empty ());
    rig.clock.advance (1);
    rig.tick ();
    EXPECT_EQ (rig.sentOfType (wp::MessageType::resyncRequest).size (), 1u);
    EXPECT_EQ (rig.gossip.counters ().resyncsSent.load (), 2);
}

// The offer itself is the first chunk message of the window. With the 4095 below that makes 4096,
// and the one after them is over the limit.
TEST (ChunkGossipReceive, FloodIsCutAtFourThousandNinetySixAndFollowedByOneResync)
{
    GossipRig rig;
    rig.feed (receiveOfferOf (entriesFor (0, 5)));
    rig.requestedKeys ();

    // 4095 more chunk messages in the same second are taken; the next is dropped.
    const auto silence = engine::encodeChunkMessage (engine::makeSilenceMarker (audioKey (1, 0)));
    for (int i = 0; i < 4095; ++i)
        rig.feed (silence);

    const auto dropped = engine::encodeChunkMessage (opusRecordChunk (audioKey (0, 40), 2, 10, 1));
    EXPECT_TRUE (rig.feed (dropped));
    EXPECT_EQ (rig.gossip.counters ().floodDrops.load (), 1);
    EXPECT_EQ (rig.lane.getEntryCount (), 1);
    EXPECT_TRUE (rig.sentOfType (wp::MessageType::resyncRequest).empty ());

    // The next message after the window brings the resync, which forgets the outstanding requests.
    rig.clock.advance (1001);
    rig.tick ();
    EXPECT_EQ (rig.sentOfType (wp::MessageType::resyncRequest).size (), 1u);
    EXPECT_EQ (rig.gossip.outstandingCount (), 0u);

    // Non-chunk messages never count against the window.
    for (int i = 0; i < 5000; ++i)
        rig.tick ();
    EXPECT_EQ (rig.gossip.counters ().floodDrops.load (), 1);
}

//==============================================================================
struct PartsCase
{
    engine::Chunk chunk;
    std::vector<juce::MemoryBlock> parts;
};

// Builds a lossless chunk of the given payload size and splits it with the real encoder. A part
// carries up to 261591 bytes, so 300000 bytes make two parts and 600000 make three.
PartsCase partsOf (std::int32_t index, std::size_t bytes, int samples = 9600)
{
    PartsCase c;
    c.chunk = losslessChunk (audioKey (0, index), flacPayloadOfSize (bytes, samples));
    c.parts = wp::encodeChunkParts (c.chunk.key, c.chunk.contentHash, (std::uint32_t)c.chunk.frames, c.chunk.payload);
    return c;
}

TEST (ChunkGossipReceive, PartsReassembleInAnyOrderAndDuplicatesAreIgnored)
{
    GossipRig rig;
    auto c = partsOf (3, 600000);
    ASSERT_EQ (c.parts.size (), 3u);
    rig.feed (receiveOfferOf ({ { c.chunk.key, c.chunk.contentHash } }));
    EXPECT_EQ (rig.gossip.outstandingCount (), 1u);

    // The last part arrives first and two parts come twice. The bytes held must be one full part
    // plus the remainder of 76818, with the repeats not added again.
    for (const int i : { 2, 0, 2, 0 })
        EXPECT_TRUE (rig.feed (c.parts[(std::size_t)i]));

    EXPECT_EQ (rig.lane.getEntryCount (), 0);
    EXPECT_EQ (rig.gossip.assemblyBytesHeld (), 261591u + 76818u);
    rig.feed (c.parts[1]);

    engine::Chunk held;
    ASSERT_TRUE (rig.lane.get (inLane (c.chunk.key), held));
    EXPECT_TRUE (held.lossless);
    EXPECT_EQ (held.payload, c.chunk.payload);
    EXPECT_EQ (held.contentHash, c.chunk.contentHash);
    EXPECT_EQ (held.frames, c.chunk.frames);
    EXPECT_EQ (rig.gossip.assemblyCount (), 0u);
    EXPECT_EQ (rig.gossip.assemblyBytesHeld (), 0u);
    EXPECT_EQ (rig.gossip.outstandingCount (), 0u);
}

TEST (ChunkGossipReceive, PartsWhoseWholeFailsTheChecksAreDiscarded)
{
    GossipRig rig;

    // The hash does not match the bytes.
    auto c = partsOf (3, 600000);
    // Flipping one bit of the hash leaves the payload a valid stream, so the hash check alone can
    // refuse it.
    const auto wrongHash =
        wp::encodeChunkParts (c.chunk.key, c.chunk.contentHash ^ 1, (std::uint32_t)c.chunk.frames, c.chunk.payload);
    for (const auto& part : wrongHash)
        rig.feed (part);

    // The hash matches but the bytes are no FLAC stream.
    juce::MemoryBlock notFlac (300000);
    notFlac.fillWith (0x11);
    const auto hash = engine::fnv1a64 (notFlac.getData (), notFlac.getSize ());
    for (const auto& part : wp::encodeChunkParts (audioKey (0, 4), hash, 10, notFlac))
        rig.feed (part);

    EXPECT_EQ (rig.lane.getEntryCount (), 0);
    EXPECT_EQ (rig.gossip.assemblyCount (), 0u);
}

// Parts belong together only if they agree on the total size as well as on key and hash.
TEST (ChunkGossipReceive, APartWithAnotherTotalReplacesTheAssembly)
{
    GossipRig rig;
    auto c = partsOf (3, 600000);
    rig.feed (c.parts[0]);

    // Same key and hash, different total: the old assembly goes and the new one starts.
    const Bytes other = Msg (23)
                            .key (0, 0, 0, 3 * 960, 4 * 960)
                            .u64 (c.chunk.contentHash)
                            .u32 ((std::uint32_t)c.chunk.frames)
                            .u16 (0)
                            .u16 (3)
                            .u32 (599999)
                            .u32 (10)
                            .fill (10, 1);
    rig.feed (other);
    EXPECT_EQ (rig.gossip.assemblyCount (), 1u);
    EXPECT_EQ (rig.gossip.assemblyBytesHeld (), 10u);
}

// First parts arrive at 0, 10, 20 and 30 ms. A repeat at 40 ms adds no bytes to chunk 0 but renews
// its age, so the fifth assembly at 50 ms pushes out chunk 1, last touched at 10 ms.
TEST (ChunkGossipReceive, AFifthAssemblyEvictsTheOneTouchedLongestAgo)
{
    GossipRig rig;
    std::vector<PartsCase> chunks;

    for (int i = 0; i < 5; ++i)
        chunks.push_back (partsOf (i, 300000));

    for (int i = 0; i < 4; ++i)
    {
        rig.feed (chunks[(std::size_t)i].parts[0]);
        rig.clock.advance (10);
    }

    // Touch the first again: the second is now the oldest.
    rig.feed (chunks[0].parts[0]);
    rig.clock.advance (10);
    rig.feed (chunks[4].parts[0]);
    EXPECT_EQ (rig.gossip.assemblyCount (), 4u);

    // Chunk 1 goes last on purpose. Its second part opens a new assembly that lacks the first, and
    // while the other four were still open that would push one of them out.
    for (const int i : { 0, 2, 3, 4, 1 })
        rig.feed (chunks[(std::size_t)i].parts[1]);

    for (int i = 0; i < 5; ++i)
    {
        engine::Chunk held;
        EXPECT_EQ (rig.lane.get (inLane (chunks[(std::size_t)i].chunk.key), held), i != 1) << i;
    }
}

TEST (ChunkGossipReceive, AssembliesStayWithinSixteenMebibytesAndThirtySeconds)
{
    GossipRig rig;
    std::vector<PartsCase> big;

    // Three chunks of 8388608 bytes (33 parts); holding 32 parts of two of them is just under 16 MiB.
    for (int i = 0; i < 3; ++i)
    {
        engine::Chunk chunk;
        chunk.key = audioKey (0, i);
        chunk.payload.setSize (8388608, true);
        // The hash needn't match the payload, because no chunk in this test gets its last part and
        // so none reaches the final checks.
        chunk.contentHash = 5;
        big.push_back ({ chunk, wp::encodeChunkParts (chunk.key, 5, 10, chunk.payload) });
        ASSERT_EQ (big.back ().parts.size (), 33u);
    }

    for (int i = 0; i < 2; ++i)
        for (int p = 0; p < 32; ++p)
        {
            rig.feed (big[(std::size_t)i].parts[(std::size_t)p]);
            // Gives each part its own arrival time, so it is clear which assembly is oldest, while
            // the 64 ms in total stay far below the idle limit.
            rig.clock.advance (1);
        }

    EXPECT_EQ (rig.gossip.assemblyCount (), 2u);
    // That is 16741824 of 16777216 bytes, which leaves less room than a single further part needs.
    EXPECT_EQ (rig.gossip.assemblyBytesHeld (), 64u * 261591u);

    // A third chunk would pass 16 MiB with its total: the oldest assembly makes room.
    rig.feed (big[2].parts[0]);
    EXPECT_EQ (rig.gossip.assemblyCount (), 2u);
    EXPECT_EQ (rig.gossip.assemblyBytesHeld (), 33u * 261591u);

    // Idle for more than 30 s: dropped when the next part arrives.
    rig.clock.advance (30001);
    const auto small = partsOf (9, 300000);
    rig.feed (small.parts[0]);
    EXPECT_EQ (rig.gossip.assemblyCount (), 1u);
    EXPECT_EQ (rig.gossip.assemblyBytesHeld (), 261591u);
}

TEST (ChunkGossipReceive, PeerLinkStatsSmoothRoundTripAndJitter)
{
    engine::PeerLinkStats stats;
    // A negative value means that nothing has been measured yet. The negative sample below is
    // ignored and leaves it so.
    EXPECT_LT (stats.roundTripMs (), 0.0);
    stats.addRttSample (-5.0);
    EXPECT_LT (stats.roundTripMs (), 0.0);
    stats.addRttSample (80.0);
    // The first valid sample is taken as it is. Later ones move the value by an eighth of the
    // difference: 80 + (160 - 80) / 8 = 90.
    EXPECT_DOUBLE_EQ (stats.roundTripMs (), 80.0);
    stats.addRttSample (160.0);
    EXPECT_DOUBLE_EQ (stats.roundTripMs (), 90.0);

    // Gaps 100, 100, 140: the jitter moves by 1/16 of |140 - 100| after the third arrival's gap.
    for (const std::int64_t at : { 1000, 1100, 1200, 1340 })
        stats.recordChunkArrival (at, 500);

    // The first two gaps are equal and add nothing; the third differs by 40, and 40 / 16 = 2.5.
    EXPECT_DOUBLE_EQ (stats.jitterMs (), 2.5);
    EXPECT_EQ (stats.chunksReceived (), 4);
    EXPECT_EQ (stats.bytesReceived (), 2000);
    EXPECT_EQ (stats.lastChunkTimeMs (), 1340);
    // A negative size must not lower the byte total, which stays at four times 500.
    stats.recordChunkArrival (1400, -7);
    EXPECT_EQ (stats.bytesReceived (), 2000);
}

} // namespace
