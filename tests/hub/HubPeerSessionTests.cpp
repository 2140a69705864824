// What network peers and the hub link tell each other through the connectivity service: the greeting's
// STREAM_DIRECTORY, TEMPO_AUTHORITY and SESSION_CONFIG, and a peer's STREAM_DIRECTORY, TEMPO_MAP and
// TEMPO_AUTHORITY as raw bytes on a link, checked by the dispatcher and landing in the hub services.

#include "connectivity/ConnectivityRig.h"

#include "hub/HubPeerSessionBinding.h"
#include "hub/TempoAuthority.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace kestrove::rewrite::testing
{
namespace
{

using PeerBytes = std::vector<std::uint8_t>;

/** Little-endian message bytes, written out by hand so that the tests pin the layout. */
struct Msg
{
    // Starts each message with two bytes, the type and then a fixed 2, so Msg (11).u32 (1) gives
    // 11, 2, 1, 0, 0, 0.
    explicit Msg (int type) : bytes { (std::uint8_t) type, 2 } {}

    Msg& u8 (std::uint32_t v) { return le (v, 1); }
    Msg& u16 (std::uint32_t v) { return le (v, 2); }
    Msg& u32 (std::uint32_t v) { return le (v, 4); }
    Msg& u64 (std::uint64_t v) { return le (v, 8); }
    // The float's bit pattern is copied into an integer and then split by shifts, so the byte
    // order does not depend on the machine: 2.0f is 0x40000000 and goes out as 00 00 00 40.
    Msg& f32 (float v)
    {
        std::uint32_t raw = 0;
        std::memcpy (&raw, &v, 4);
        return le (raw, 4);
    }
    Msg& f64 (double v)
    {
        std::uint64_t raw = 0;
        std::memcpy (&raw, &v, 8);
        return le (raw, 8);
    }
    // The prefix counts bytes, not characters, which matters for the UTF-8 names below. "Bass"
    // becomes 04 00 and then its four letters.
    Msg& text16 (const std::string& text)
    {
        u16 ((std::uint32_t) text.size());
        bytes.insert (bytes.end(), text.begin(), text.end());
        return *this;
    }
    // Appends no length. Where the layout has one, the caller writes it first, as the u32 before
    // "Ann" in a type 15 message.
    Msg& raw (const std::string& text)
    {
        bytes.insert (bytes.end(), text.begin(), text.end());
        return *this;
    }
    // Pushes the lowest byte first and drops whatever lies above width bytes: le (0x0102, 2)
    // appends 02, 01, and le (0x10005, 2) appends only 05, 00.
    Msg& le (std::uint64_t v, int width)
    {
        for (int i = 0; i < width; ++i)
            bytes.push_back ((std::uint8_t) (v >> (8 * i)));
        return *this;
    }

    // The MemoryBlock copies the bytes, so it stays valid after a temporary Msg is gone.
    juce::MemoryBlock block() const { return { bytes.data(), bytes.size() }; }

    PeerBytes bytes;
};

PeerBytes bytesOf (const juce::MemoryBlock& message)
{
    const auto* data = static_cast<const std::uint8_t*> (message.getData());
    return { data, data + message.getSize() };
}

// Keeps the sending order and returns whole messages, with the type byte still in front, so one
// comparison checks both the content and the number sent. Empty messages are skipped before their
// first byte is read.
std::vector<PeerBytes> sentOfType (FakeLink& link, std::uint8_t type)
{
    std::vector<PeerBytes> out;
    for (const auto& message : link.sent())
        if (message.getSize() > 0 && static_cast<const std::uint8_t*> (message.getData())[0] == type)
            out.push_back (bytesOf (message));
    return out;
}

/** A processor with in-memory links and a hub link on its session tempo and peer stores, bound to its
    connectivity service the way the processor binds its own. */
struct HubPeerSession : ::testing::Test
{
    HubPeerSession()
    {
        // The hooks must be in place before a test connects a peer, because the greeting takes its
        // answers from them.
        auto& h = link.hooks;
        h.mayAnnounce = [this] (engine::RemoteSessionAuthority::Channel) { return announcing.load(); };
        h.holdsOwnAuthority = [] { return true; };
        // On the wire the pair comes out in the other order: the message of type 16 carries 2.0
        // first, as an f32, and then 7 as a u32. The lossless answer below is its last byte.
        h.sessionConfiguration = [] { return std::make_pair (std::uint32_t { 7 }, 2.0); };
        h.sessionCodecLossless = [] { return true; };
        // Going out through the service makes the message show up in the sent list of each fake
        // link, where the tests count it.
        h.sendToPeers = [this] (const juce::MemoryBlock& m) { rig.service().broadcastToPeers (m); };
        h.applyPeerTempoPolicy = [this] (std::uint32_t slot, std::uint64_t generation, const engine::TempoPolicy& p)
        {
            return tempo_authority::applyPeerTempoPolicy (rig.processor.getSessionAuthority(),
                                                          rig.processor.getSessionTempo(), slot, generation, p);
        };
        bindHubLinkToPeerSession (rig.service().peerSessionHooks, link);
    }

    // Filters a snapshot by slot. Slot 0 holds this instance's own streams, the other slots those
    // of the peers.
    std::vector<StreamDirectory::Row> rowsOf (std::uint32_t slot) const
    {
        std::vector<StreamDirectory::Row> rows;
        for (auto& row : link.directory.snapshot())
            if (row.peer == slot)
                rows.push_back (row);
        return rows;
    }

    /** Each message in its own receive window, so that the type's limit never decides a case. */
    void deliver (FakeLink& peer, const juce::MemoryBlock& message)
    {
        rig.clockMs += 2001;
        peer.receive (message);
    }

    ConnectivityRig rig;
    engine::SharedSessionRegistry registry;
    engine::ChunkStore ownStore;
    CaptureStatus status;
    MidiCaptureRing midi;
    engine::WaveformPeakCache peaks;
    std::atomic<bool> announcing { true };
    // Declared last because its initializer uses the stores, the rig's processor and the registry
    // above, which have to be constructed first.
    HubLinkOrchestrator link { ownStore, status, rig.processor.getSessionTempo(),
                               midi,     peaks,  rig.processor.getPeerSlots(),
                               registry };
};

TEST_F (HubPeerSession, ANewPeerIsGreetedWithTheNamedStreamsTheAuthorityAndTheConfiguration)
{
    // Stream 0 only has the default name the first sync gives it: it is not announced.
    ownStore.put (toneChunk (0, 0), false);
    // Stream 3 of type 0 is the only one named by hand, so the announced directory has a count of
    // 1.
    link.directory.setLabel (3, 0, "Bass");
    {
        // The inner block gives the mutex back before the peer connects, since the greeting reads
        // these same fields.
        auto& tempo = rig.processor.getSessionTempo();
        const std::lock_guard<std::mutex> lock (tempo.mutex);
        tempo.tempoAuthority = 1;
        tempo.tempoAuthPeer = 0;
        tempo.tempoAuthName = "Ann";
        tempo.tempoWarn = true;
        tempo.tempoEpoch = 4;
    }

    auto* peer = rig.connect (2);
    // Count 1, stream 3, type 0, name length 4 and the name: 15 bytes with the two leading ones.
    EXPECT_EQ (sentOfType (*peer, 11),
               std::vector<PeerBytes> { Msg (11).u32 (1).u16 (3).u8 (0).text16 ("Bass").bytes });
    // Kind 1, peer 0, two flag bytes of which the second is tempoWarn, epoch 4, a name length of 3
    // with "Ann", and last the answer of holdsOwnAuthority.
    EXPECT_EQ (
        sentOfType (*peer, 15),
        std::vector<PeerBytes> { Msg (15).u8 (1).le (0, 4).u8 (0).u8 (1).u32 (4).u32 (3).raw ("Ann").u8 (1).bytes });
    EXPECT_EQ (sentOfType (*peer, 16), std::vector<PeerBytes> { Msg (16).f32 (2.0f).u32 (7).u8 (1).bytes });
    EXPECT_EQ (link.directory.nameOf (0, 0, 0), "Master") << "the greeting synced the stores first";

    // Not the one who may announce: the peer gets neither the authority nor the configuration.
    announcing = false;
    auto* other = rig.connect (3);
    EXPECT_TRUE (sentOfType (*other, 15).empty());
    EXPECT_TRUE (sentOfType (*other, 16).empty());
    // The stream directory does not depend on mayAnnounce, so this peer still gets it.
    EXPECT_EQ (sentOfType (*other, 11).size(), 1u);
}

TEST_F (HubPeerSession, APeerStreamDirectoryIsTakenWholeOrNotAtAll)
{
    // 64 four-byte characters: 256 bytes, the most a name may carry.
    std::string note;
    for (int i = 0; i < 64; ++i)
        note += "\xf0\x9f\x8e\xb5";
    // Builds rows with ids 1 to count. Only row 40 gets the given type, and the callers spoil the
    // name of that row too, so 39 good rows come before the bad one and would show up if rows were
    // stored as they are read.
    const auto rowsOfNames = [] (const std::function<std::string (int)>& nameOf, int count = 64, int type = 0)
    {
        Msg message (11);
        message.u32 ((std::uint32_t) count);
        for (int i = 1; i <= count; ++i)
            message.u16 ((std::uint32_t) i).u8 ((std::uint32_t) (i == 40 ? type : 0)).text16 (nameOf (i));
        return message.block();
    };
    const auto plain = [] (int i) { return "Track " + std::to_string (i); };

    struct Case
    {
        const char* name;
        juce::MemoryBlock message;
    };
    // Each message breaks one rule. The 256 letters fit the byte limit but are far more than 64
    // characters, while note plus "x" is one byte over it. The bytes c0 af are an overlong form
    // and ff never occurs in UTF-8. The last message promises a name of 5 bytes and ends there.
    const Case refused[] = {
        { "a name of invalid UTF-8 in row 40",
          rowsOfNames ([&] (int i) { return i == 40 ? std::string ("\xc0\xaf\xff bad") : plain (i); }) },
        { "a name of 256 bytes and 256 characters", rowsOfNames ([] (int) { return std::string (256, 'x'); }) },
        { "a name of 257 bytes", rowsOfNames ([&] (int i) { return i == 40 ? note + "x" : plain (i); }) },
        { "stream type 3 in row 40", rowsOfNames (plain, 64, 3) },
        { "65 rows", rowsOfNames (plain, 65) },
        { "a row cut short", Msg (11).u32 (2).u16 (1).u8 (0).text16 ("One").u16 (2).u8 (0).u16 (5).block() },
    };

    auto* peer = rig.connect (2);
    // Read after the connect, as the greeting itself syncs the directory. An unchanged revision
    // shows that a refused message did not touch the directory at all, which the missing rows
    // alone would not prove.
    const auto revision = link.directory.revision.load();
    for (const auto& c : refused)
    {
        deliver (*peer, c.message);
        EXPECT_TRUE (rowsOf (2).empty()) << c.name;
        EXPECT_EQ (link.directory.revision.load(), revision) << c.name;
    }

    // Accepted: the slot keeps its first 32 streams, each under its full 64-character name.
    deliver (*peer, rowsOfNames ([&] (int) { return note; }));
    const auto rows = rowsOf (2);
    // All 64 rows are valid, so the message is accepted, but only ids 1 to 32 are kept.
    ASSERT_EQ (rows.size(), (std::size_t) StreamDirectory::maxRowsPerMember);
    EXPECT_EQ (rows.front().streamId, 1);
    EXPECT_EQ (rows.back().streamId, 32);
    EXPECT_EQ (rows.back().name, juce::String::fromUTF8 (note.data(), (int) note.size()));
    EXPECT_TRUE (rows.back().announced);
    EXPECT_TRUE (rowsOf (0).empty()) << "a peer never names this instance's streams";

    // The hooks themselves refuse what no peer slot is, whoever calls them.
    auto& hooks = rig.service().peerSessionHooks;
    // The row is well formed, so only the slot can make the hook return false: 0 is this instance,
    // and 6 lies just past the peer slots.
    const std::vector<engine::WireProtocol::StreamDirectoryRow> one { { 5, 0, "X" } };
    for (const std::uint32_t slot : { 0u, 6u, 0xffffffffu })
        EXPECT_FALSE (hooks.peerStreamDirectory (slot, one)) << slot;
    EXPECT_EQ (rowsOf (0).size() + rowsOf (6).size(), 0u);
}

TEST_F (HubPeerSession, APeerTempoMapOfMoreThan4096PointsLeavesTheStoredMap)
{
    auto* peer = rig.connect (2);
    // Ticks are 960 apart, so even point 4097 sits at 3932160, far below 2^31, and the count alone
    // decides. Neighbouring points differ in tempo, so none repeats the one before it.
    const auto points = [] (int count)
    {
        Msg message (14);
        message.u32 ((std::uint32_t) count);
        for (int i = 0; i < count; ++i)
            message.u64 ((std::uint64_t) i * 960).f64 (i % 2 == 0 ? 100.0 : 120.0);
        return message.block();
    };
    const auto stored = [this]
    {
        auto& tempo = rig.processor.getSessionTempo();
        const std::lock_guard<std::mutex> lock (tempo.mutex);
        return tempo.TempoPeers[2].points.size();
    };

    deliver (*peer, points (4096));
    EXPECT_EQ (stored(), 4096u);
    deliver (*peer, points (4097));
    EXPECT_EQ (stored(), 4096u);
    // 2147483648 is exactly 2^31, one more than a signed 32-bit tick can hold. Had the map been
    // taken, the stored size would be 1.
    deliver (*peer, Msg (14).u32 (1).u64 (2147483648ull).f64 (120.0).block());
    EXPECT_EQ (stored(), 4096u) << "a tick past 2^31";

    // The pass keeps the map of a slot that is still there.
    link.updateSessionTempo();
    EXPECT_EQ (stored(), 4096u);
}

TEST_F (HubPeerSession, OnlyTheAuthorityTempoPolicyIsAppliedAndPassedOnToTheOtherPeers)
{
    auto* authorityLink = rig.connect (2);
    auto* member = rig.connect (3);
    {
        // The slot alone is not enough: the generation has to be that of the link now in slot 2,
        // or the policy counts as coming from an earlier connection.
        auto& authority = rig.processor.getSessionAuthority();
        const std::lock_guard<std::mutex> lock (authority.mutex);
        authority.authoritySlot = 2;
        authority.authorityGeneration = rig.service().getLinkGeneration (2);
        authority.authorityConnected = true;
    }
    // The greeting has already sent this member a record of type 15, so the cases count from here.
    const auto sentBefore = sentOfType (*member, 15).size();
    // Returns the unfinished message by value, so a case can append to it. As it stands the record
    // ends after the epoch, with no name and no epoch-mine byte, and is still accepted.
    const auto policy = [] (int epoch) { return Msg (15).u8 (2).le (0, 4).u8 (1).u8 (0).u32 ((std::uint32_t) epoch); };
    const auto epoch = [this]
    {
        auto& tempo = rig.processor.getSessionTempo();
        const std::lock_guard<std::mutex> lock (tempo.mutex);
        return tempo.tempoEpoch;
    };

    struct Case
    {
        const char* name;
        FakeLink* from;
        juce::MemoryBlock message;
        std::int32_t epochAfter;
        // Both expectations are running totals over one shared state, so the cases depend on their
        // order: 8 is older only because 9 was applied before it.
        std::size_t passedOn;
    };
    const Case cases[] = {
        { "from a member that is not the authority", member, policy (9).block(), 0, 0 },
        { "kind 3", authorityLink, Msg (15).u8 (3).le (0, 4).u8 (0).u8 (0).u32 (9).block(), 0, 0 },
        { "the authority", authorityLink, policy (9).block(), 9, 1 },
        { "an older epoch", authorityLink, policy (8).block(), 9, 1 },
        { "a name longer than 256 bytes: the record without it", authorityLink,
          policy (10).u32 (300).raw (std::string (300, 'n')).block(), 10, 2 },
    };
    for (const auto& c : cases)
    {
        deliver (*c.from, c.message);
        EXPECT_EQ (epoch(), c.epochAfter) << c.name;
        EXPECT_EQ (sentOfType (*member, 15).size() - sentBefore, c.passedOn) << c.name;
    }
    // What is passed on is this instance's view of the policy, the epoch-mine byte its own answer.
    EXPECT_EQ (sentOfType (*member, 15).back(), Msg (15).u8 (2).le (0, 4).u8 (0).u8 (0).u32 (10).u32 (0).u8 (1).bytes);
}

} // namespace
} // namespace kestrove::rewrite::testing
