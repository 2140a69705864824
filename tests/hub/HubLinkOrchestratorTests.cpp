/*
 * Checks how a Hub and its tracks find each other through a shared registry, agree on stream ids
 * and copy chunks between their stores. A contributing track's chunks go from its own store into
 * the Hub's under a leased id; a receiving track mirrors one chosen Hub stream into its
 * receiveStore. Most tests run the link passes by hand on their own thread, then read the status,
 * the stores and what the hooks recorded. Where there is a Hub, it is started before its tracks.
 * start() replaces the role an Instance was built with, so the tests that receive set that role
 * again afterwards.
 */
#include "chunks/ChunkTestSupport.h"

#include "hub/HubLinkOrchestrator.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <thread>

namespace
{
using namespace kestrove::rewrite;
using namespace kestrove::rewrite::testing;
using engine::StreamType;
using Link = HubLinkOrchestrator;

/** One plug-in instance's share of the hub link: its stores and state, with hooks the test steers. */
struct Instance
{
    // The link gets references to this object's stores and to the shared clock, and most hooks
    // capture this. An Instance must therefore stay at one address for its whole life, which is
    // why the tests hold it through a unique_ptr.
    Instance (engine::SharedSessionRegistry& registry, std::atomic<std::int64_t>& clockMs, int role,
              const juce::String& name)
        : role (role), identity ("cache-" + name)
    {
        link = std::make_unique<Link> (ownStore, status, tempo, midi, peaks, slots, registry,
                                       [&clockMs] { return clockMs.load(); });
        auto& h = link->hooks;
        // The constructor parameter has the same name as the member, so this-> is needed to read
        // the live atomic, which start() and becomeRole() change later.
        h.instanceRole = [this] { return this->role.load(); };
        h.inSession = [this] { return inSession.load(); };
        h.contributingEnabled = [this] { return contributing.load(); };
        h.contributedStreamType = [this] { return streamType.load(); };
        // The name is captured by value because the constructor's reference may be gone when the
        // hook runs.
        h.sessionHandle = [name] { return "session-" + name; };
        // Slot 2 has a name and the other slots give an empty one, so a test can see both a named
        // and an unnamed stream owner.
        h.peerName = [this] (std::uint32_t slot) { return slot == 2 ? juce::String ("Dana") : juce::String(); };
        h.tearingDown = [this] { return tearing.load(); };
        h.sendToPeers = [this] (const juce::MemoryBlock& m)
        {
            // The link may send from a thread other than the one that reads the list, so both
            // sides take sentMutex.
            const std::lock_guard<std::mutex> lock (sentMutex);
            sent.push_back (m);
        };
        h.openCaptureGate = [this] (const char* reason) { gateCalls.push_back (juce::String ("OPEN ") + reason); };
        h.closeCaptureGate = [this] (const char* reason) { gateCalls.push_back (juce::String ("CLOSED ") + reason); };
    }

    // Lets the link choose the role and stores the answer for the instanceRole hook. The answer
    // can differ from the role passed to the constructor: an instance built as a Hub gets roleSend
    // when a Hub exists already.
    int start (bool mayBecomeHub = true)
    {
        const auto chosen = link->chooseInitialHub (identity, mayBecomeHub);
        role = chosen;
        return chosen;
    }
    // The role is stored before the refresh, because the link reads it through the instanceRole
    // hook; in the other order it could register the old role.
    void becomeRole (int newRole)
    {
        role = newRole;
        link->refreshHubRegistration (identity);
    }
    // Runs one link pass on the calling thread and returns the status it left, so a test need not
    // wait for the pass thread.
    int pass()
    {
        link->serviceTrackLink();
        return link->linkStatus.load();
    }
    juce::String linkedHub()
    {
        const std::lock_guard<std::mutex> lock (link->stateMutex);
        return link->linkFields.hubProjectId;
    }
    // Reduces the sent messages to their first byte, in sending order. The list is never cleared,
    // so a later check sees the earlier messages too. A message must hold at least one byte.
    std::vector<std::uint8_t> sentTypes()
    {
        const std::lock_guard<std::mutex> lock (sentMutex);
        std::vector<std::uint8_t> types;
        for (const auto& m : sent)
            types.push_back (static_cast<const std::uint8_t*> (m.getData())[0]);
        return types;
    }

    engine::ChunkStore ownStore;
    CaptureStatus status;
    SessionTempoState tempo;
    MidiCaptureRing midi;
    engine::WaveformPeakCache peaks;
    // The table takes the address of status, so status has to stay declared above it.
    PeerSlotTable slots { &status };
    // The hook values that tests change are atomics, since a pass on another thread may read them
    // at the same moment.
    std::atomic<int> role;
    std::atomic<bool> inSession { true };
    std::atomic<bool> contributing { true };
    std::atomic<int> streamType { 0 };
    std::atomic<bool> tearing { false };
    std::mutex sentMutex;
    std::vector<juce::MemoryBlock> sent;
    // No lock guards this list, unlike sent. The test that reads it runs its passes on its own
    // thread.
    std::vector<juce::String> gateCalls;
    juce::String identity;
    // Declared last and so destroyed first: the link goes while the stores and hook values it
    // refers to still exist.
    std::unique_ptr<Link> link;
};

// Stores a three-byte chunk whose bytes depend on content and on the low byte of start. Starts 0,
// 960 and 1920 give 0, 192 and 128, so neighbouring chunks differ. Passing another content value
// for the same key stands for a new recording of the same range.
void putChunk (engine::ChunkStore& store, std::uint32_t peer, std::uint16_t id, StreamType type, int start, int end,
               std::uint8_t content = 1)
{
    store.put (makeChunk (makeKey (peer, id, type, start, end), { 7, content, (std::uint8_t) start }), false);
}

// Instances made here share one registry and one clock. Both belong to the fixture and so outlive
// the instances, which are locals of the test bodies.
struct LinkTest : ::testing::Test
{
    std::unique_ptr<Instance> make (int role, const juce::String& name)
    {
        return std::make_unique<Instance> (registry, clockMs, role, name);
    }

    engine::SharedSessionRegistry registry;
    // Time moves only when a test writes to this, so a waiting time can be checked to the
    // millisecond without sleeping.
    std::atomic<std::int64_t> clockMs { 5'000'000 };
};

TEST_F (LinkTest, FirstInstanceIsTheHubAndTracksKeepTheHubTheyLinkedTo)
{
    auto hub = make (Link::roleHub, "a");
    auto track = make (Link::roleSend, "b");
    EXPECT_EQ (hub->start(), Link::roleHub);
    EXPECT_EQ (track->start(), Link::roleSend);
    EXPECT_EQ (track->linkedHub(), "cache-a");

    // The only Hub is found and remembered, so that a second Hub cannot take the track.
    {
        // The block releases stateMutex before the next call into the link. A std::mutex must not
        // be locked twice by one thread, so calling on while holding it could hang.
        const std::lock_guard<std::mutex> lock (track->link->stateMutex);
        track->link->linkFields.hubProjectId.clear();
    }
    EXPECT_EQ (track->link->getLinkedHubSessionHandle(), "session-a");
    EXPECT_EQ (track->linkedHub(), "cache-a");

    auto second = make (Link::roleHub, "d");
    EXPECT_EQ (second->start(), Link::roleSend) << "a Hub exists already";
    // start() refused the Hub role, so the role is forced here to get two Hubs in one registry.
    second->becomeRole (Link::roleHub);
    EXPECT_EQ (track->link->getLinkedHubSessionHandle(), "session-a");

    // Two Hubs and no choice: a new track links to none until the user picks one.
    auto undecided = make (Link::roleSend, "e");
    EXPECT_EQ (undecided->start(), Link::roleSend);
    EXPECT_TRUE (undecided->linkedHub().isEmpty());
    EXPECT_EQ (undecided->pass(), Link::statusNoHub);
    // A second pass shows that the undecided state holds and that the first pass did not quietly
    // pick a Hub.
    EXPECT_EQ (undecided->pass(), Link::statusNoHub);
    {
        const std::lock_guard<std::mutex> lock (undecided->link->stateMutex);
        undecided->link->linkFields.hubProjectId = "cache-d";
    }
    // Only the absence of statusNoHub matters here, because the status of a linked track also
    // depends on ids and on what it contributes.
    EXPECT_NE (undecided->pass(), Link::statusNoHub);
    EXPECT_EQ (undecided->link->getLinkedHubSessionHandle(), "session-d");

    // A former Hub that becomes a track leaves the Hub count at once: the track falls back to the only Hub.
    second->becomeRole (Link::roleSend);
    // The stored choice is still cache-d, which no longer names a Hub. With one Hub left the pass
    // replaces the choice by cache-a; with two left it would have had to stay undecided.
    undecided->pass();
    EXPECT_EQ (undecided->linkedHub(), "cache-a");
    hub->becomeRole (Link::roleSend);
    EXPECT_EQ (undecided->pass(), Link::statusNoHub);
}

// An identity is refused when it is empty or held by another instance. Claiming the identity one
// already holds succeeds, so a repeated claim does no harm.
TEST_F (LinkTest, SetHubIdentityRefusesEmptyAndTakenIdentities)
{
    auto hub = make (Link::roleHub, "a");
    auto track = make (Link::roleSend, "b");
    hub->start();
    track->start();

    EXPECT_FALSE (track->link->setHubIdentity (""));
    EXPECT_FALSE (track->link->setHubIdentity ("cache-a"));
    EXPECT_TRUE (track->link->setHubIdentity ("cache-b")) << "its own identity";
    EXPECT_TRUE (track->link->setHubIdentity ("cache-b2"));

    // Collects the whole registry, so a rename that added an entry and left the old one behind
    // would show up as a third key, cache-b.
    std::map<juce::String, int> roles;
    registry.forEachEntry ([&roles] (std::uint64_t, const engine::SharedSessionRegistry::Entry& e)
                           { roles[e.identity] = e.role; });
    const std::map<juce::String, int> expected { { "cache-a", 0 }, { "cache-b2", 1 } };
    EXPECT_EQ (roles, expected);
    EXPECT_TRUE (hub->link->isIdentityHeldByAnother ("cache-b2"));
    EXPECT_FALSE (hub->link->isIdentityHeldByAnother ("cache-a"));
}

TEST_F (LinkTest, TwoInstancesClaimingOneIdentityAtOnceNeverBothGetIt)
{
    // A duplicated project's instances reclaim the saved cache id at the same moment: one of them takes it.
    for (int round = 0; round < 200; ++round)
    {
        std::vector<std::unique_ptr<Instance>> claimants;
        for (const auto* name : { "p", "q", "r", "s" })
        {
            claimants.push_back (make (Link::roleSend, name));
            claimants.back()->start();
        }
        // The round number makes the wanted identity new each time, so no round depends on how the
        // one before it ended.
        const juce::String wanted = "cache-saved-" + juce::String (round);
        std::atomic<int> granted { 0 };
        std::atomic<bool> go { false };
        std::vector<std::thread> threads;
        // The link pointer is read here, while the loop variable still refers to this claimant.
        // Capturing the loop variable by reference would leave the thread with a reference that
        // ends with the iteration.
        for (auto& claimant : claimants)
            threads.emplace_back (
                [&, link = claimant->link.get()]
                {
                    // The threads spin until go is set, so the claims fall close together and do
                    // not follow the order in which the threads were started.
                    while (! go.load())
                        std::this_thread::yield();
                    if (link->setHubIdentity (wanted))
                        ++granted;
                });
        go = true;
        for (auto& thread : threads)
            thread.join();
        ASSERT_EQ (granted.load(), 1) << round;

        // The registry is counted as well as the return values: one true result would prove little
        // if two entries carried the identity.
        int holders = 0;
        registry.forEachEntry ([&] (std::uint64_t, const engine::SharedSessionRegistry::Entry& e)
                               { holders += e.identity == wanted ? 1 : 0; });
        ASSERT_EQ (holders, 1) << round;
    }
}

TEST_F (LinkTest, ReceiveSourceIsClampedAndARepeatChangesNothing)
{
    auto hub = make (Link::roleHub, "a");
    auto track = make (Link::roleReceive, "r");
    hub->start();
    track->start();
    track->role = Link::roleReceive;
    auto& link = *track->link;

    // Each value is cut to the end of its range: slot 9 becomes 5, stream 70000 becomes 65535 and
    // type 7 becomes 2. The negative values further down give the lower ends: -1 for the slot and
    // 0 for the stream and the type.
    link.setReceiveSource (9, 70000, 7);
    {
        const std::lock_guard<std::mutex> lock (link.stateMutex);
        EXPECT_EQ (link.linkFields.recvPeerSlot, 5);
        EXPECT_EQ (link.linkFields.recvStreamId, 65535);
        EXPECT_EQ (link.linkFields.recvStreamType, 2);
    }
    // Reading with exchange also lowers the flag, so the check after the repeated call sees that
    // call's effect alone.
    EXPECT_TRUE (link.receiveOutputReset.exchange (false));
    EXPECT_EQ (link.linkStatus.load(), Link::statusSourceEmpty) << "the change ran a pass";

    // This chunk is a marker: a change of source would clear the mirror and take the chunk with
    // it.
    putChunk (link.receiveStore, 0, 0, StreamType::audio, 0, 960);
    link.setReceiveSource (5, 65535, 2);
    EXPECT_FALSE (link.receiveOutputReset.load());
    EXPECT_EQ (link.receiveStore.getEntryCount(), 1) << "the same source does not clear the mirror";

    link.setReceiveSource (-4, -1, -1);
    const std::lock_guard<std::mutex> lock (link.stateMutex);
    EXPECT_EQ (link.linkFields.recvPeerSlot, -1);
    EXPECT_EQ (link.linkFields.recvStreamId, 0);
    EXPECT_EQ (link.linkFields.recvStreamType, 0);
}

TEST_F (LinkTest, ReceiveMixerRunsOnlyForAPreparedReceivingTrack)
{
    auto hub = make (Link::roleHub, "a");
    auto track = make (Link::roleReceive, "r");
    hub->start();
    track->start();
    track->role = Link::roleReceive;
    auto& link = *track->link;

    link.applyPlaybackRole();
    EXPECT_FALSE (link.receiveMixer.isThreadRunning()) << "not prepared yet";

    // The mixer needs both the receiving role and a prepared link. The role was applied first and
    // did not start it, so prepare() has to look at the role again.
    link.prepare (44100.0);
    EXPECT_TRUE (link.receiveMixer.isThreadRunning());
    EXPECT_TRUE (link.isTrackLinkRunning());
    // The status is written by the pass thread, so the test has to wait for it rather than read it
    // once.
    EXPECT_TRUE (waitUntil ([&link] { return link.linkStatus.load() == Link::statusNoSource; }))
        << "the pass thread runs on its own";

    track->role = Link::roleSend;
    // Changing the role value stops nothing by itself; the mixer stops when applyPlaybackRole()
    // reads the new role.
    link.applyPlaybackRole();
    EXPECT_FALSE (link.receiveMixer.isThreadRunning());
    EXPECT_FALSE (link.receiveMixer.active.load());
    link.stopTrackLink();
    EXPECT_FALSE (link.isTrackLinkRunning());
}

TEST_F (LinkTest, ReceivingTrackStatusesAndMirror)
{
    auto hub = make (Link::roleHub, "a");
    auto track = make (Link::roleReceive, "r");
    hub->start();
    track->start();
    track->role = Link::roleReceive;
    auto& link = *track->link;

    // Stream 4 holds audio and MIDI under one id, so a mirror that picked by id alone would end up
    // with three chunks instead of two.
    putChunk (hub->ownStore, 0, 4, StreamType::audio, 0, 960);
    putChunk (hub->ownStore, 0, 4, StreamType::audio, 960, 1920);
    putChunk (hub->ownStore, 0, 4, StreamType::midi, 0, 960);
    ASSERT_EQ (hub->slots.ensureSlot (2), 2);
    hub->slots.withStore (2, [] (engine::ChunkStore& s) { putChunk (s, 2, 0, StreamType::midi, 0, 960); });

    EXPECT_EQ (track->pass(), Link::statusNoSource);
    EXPECT_FALSE (link.receiveMixer.active.load());
    EXPECT_FALSE (link.receiveMidi.enabled.load());

    link.setReceiveSource (0, 4, 0);
    EXPECT_EQ (link.linkStatus.load(), Link::statusLinked);
    EXPECT_EQ (link.receiveStore.getEntryCount(), 2) << "only the chosen stream and type";
    // The mirror drops the source's own slot and id. Stream 4 is stored as peer 0, stream 0, and
    // so would any other source be.
    EXPECT_EQ (link.receiveStore.countOfStream (0, 0, 0), 2) << "mirrored as peer 0, stream 0";
    EXPECT_TRUE (link.receiveMixer.active.load());

    // The Hub's stream empties: the track says so and keeps playing what it mirrored.
    hub->ownStore.clear();
    EXPECT_EQ (track->pass(), Link::statusSourceEmpty);
    EXPECT_EQ (link.receiveStore.getEntryCount(), 2);
    EXPECT_TRUE (link.receiveMixer.active.load());

    // A MIDI stream of one of the Hub's peers.
    link.setReceiveSource (2, 0, 1);
    EXPECT_EQ (link.linkStatus.load(), Link::statusLinked);
    EXPECT_TRUE (link.receiveMidi.enabled.load());
    EXPECT_FALSE (link.receiveMixer.active.load());

    // The Hub goes: within one pass the track has no Hub, and it keeps playing.
    hub.reset();
    EXPECT_EQ (track->pass(), Link::statusNoHub);
    EXPECT_TRUE (link.receiveMidi.enabled.load());
    EXPECT_EQ (link.receiveStore.getEntryCount(), 1);
}

TEST_F (LinkTest, ContributingTrackStatusesGateAndCopies)
{
    auto hub = make (Link::roleHub, "a");
    auto track = make (Link::roleSend, "s");
    hub->start();
    track->start();
    {
        const std::lock_guard<std::mutex> lock (track->link->stateMutex);
        track->link->linkFields.sendStreamName = "Guitar";
    }
    // Two of these four chunks may reach the Hub: the audio and the MIDI of stream 0. With the
    // Hub's own chunk that makes the 3 entries of the last step.
    putChunk (track->ownStore, 0, 0, StreamType::audio, 0, 960);
    putChunk (track->ownStore, 0, 0, StreamType::midi, 0, 960);
    putChunk (track->ownStore, 0, 5, StreamType::audio, 0, 960); // not the track's own take
    putChunk (track->ownStore, 0, 0, StreamType::file, 0, 1);    // attachments travel elsewhere
    // The Hub's own stream 0 has the same key as the track's audio chunk. A copy that kept id 0
    // would hit it, so contributions need a leased id.
    putChunk (hub->ownStore, 0, 0, StreamType::audio, 0, 960);

    struct Step
    {
        const char* what;
        bool idsReady, contributing, accepting, inSession;
        std::set<std::uint16_t> blocked;
        int status;
        const char* gate;
        int hubEntries;
    };
    // The step that succeeds has to come last, because its copies stay in the Hub's store and
    // would raise the entry count of any step after it.
    const std::vector<Step> steps {
        { "the Hub hands out no ids yet",
          false,
          true,
          true,
          true,
          {},
          Link::statusWaitingForId,
          "OPEN the hub is in a session",
          1 },
        { "contributing switched off",
          true,
          false,
          true,
          true,
          {},
          Link::statusContributeOff,
          "OPEN the hub is in a session",
          1 },
        { "the Hub refuses contributions",
          true,
          true,
          false,
          false,
          {},
          Link::statusRefused,
          "CLOSED the hub is not in a session",
          1 },
        { "the Hub blocks the stream",
          true,
          true,
          true,
          true,
          { 1 },
          Link::statusRefused,
          "OPEN the hub is in a session",
          1 },
        { "contributing", true, true, true, true, {}, Link::statusLinked, "OPEN the hub is in a session", 3 },
    };

    for (const auto& s : steps)
    {
        SCOPED_TRACE (s.what);
        hub->link->leases.idsReady = s.idsReady;
        hub->link->hubAcceptSpokeCaptures = s.accepting;
        {
            const std::lock_guard<std::mutex> lock (hub->link->blockedMutex);
            hub->link->blockedStreams = s.blocked;
        }
        hub->inSession = s.inSession;
        track->contributing = s.contributing;
        // Cleared before the pass, so the size check proves one gate call per pass, whatever the
        // status.
        track->gateCalls.clear();

        EXPECT_EQ (track->pass(), s.status);
        ASSERT_EQ (track->gateCalls.size(), 1u);
        // The gate follows the Hub's session and not the contribution: it opens even when
        // contributing is off or the stream is blocked, and closes when the Hub leaves its
        // session.
        EXPECT_EQ (track->gateCalls[0], s.gate);
        EXPECT_EQ (hub->ownStore.getEntryCount(), s.hubEntries);
        if (s.idsReady)
        {
            // The lease is held in the refused and switched-off steps too, so the track still has
            // id 1 when it may contribute again.
            EXPECT_EQ (hub->link->leases.leasedIds(), std::set<std::uint16_t> { 1 }) << "the lease is kept up";
        }
    }

    EXPECT_EQ (track->link->sendStreamId.load(), 1);
    EXPECT_EQ (hub->ownStore.countOfStream (0, 1, 0), 1);
    EXPECT_EQ (hub->ownStore.countOfStream (0, 1, 1), 1);
    EXPECT_EQ (hub->link->directory.nameOf (0, 1, 0), "Guitar");

    // A steady pass copies nothing more; no Hub leaves the gate alone.
    const auto generation = hub->ownStore.getGeneration();
    EXPECT_EQ (track->pass(), Link::statusLinked);
    EXPECT_EQ (hub->ownStore.getGeneration(), generation);
    track->gateCalls.clear();
    hub.reset();
    EXPECT_EQ (track->pass(), Link::statusNoHub);
    EXPECT_TRUE (track->gateCalls.empty());
}

// A pass may skip copying when nothing changed, but it has to notice changes on both sides: new
// source chunks as well as chunks lost from the destination.
TEST_F (LinkTest, PassesInStepCopyAgainOnceEitherStoreChanges)
{
    auto hub = make (Link::roleHub, "a");
    auto sender = make (Link::roleSend, "s");
    auto receiver = make (Link::roleReceive, "r");
    hub->start();
    sender->start();
    receiver->start();
    receiver->role = Link::roleReceive;
    hub->link->leases.idsReady = true;
    putChunk (sender->ownStore, 0, 0, StreamType::audio, 0, 960);
    putChunk (sender->ownStore, 0, 0, StreamType::audio, 960, 1920);
    ASSERT_EQ (sender->pass(), Link::statusLinked);
    receiver->link->setReceiveSource (0, 1, 0);
    ASSERT_EQ (receiver->link->receiveStore.getEntryCount(), 2);

    // The same chunk has three places: stream 0 in the sender's store, stream 1 in the Hub's and
    // stream 0 in the mirror. This helper reads the second and the next one the third, by content
    // hash.
    const auto contributed = [&] (int start)
    {
        std::uint64_t hash = 0;
        hub->ownStore.contentHashOf (makeKey (0, 1, StreamType::audio, start, start + 960), hash);
        return hash;
    };
    const auto mirrored = [&] (int start)
    {
        std::uint64_t hash = 0;
        receiver->link->receiveStore.contentHashOf (makeKey (0, 0, StreamType::audio, start, start + 960), hash);
        return hash;
    };

    struct Step
    {
        const char* what;
        std::function<void()> change;
        int hubEntries;
    };
    // The steps build on each other: the chunk added in the third keeps the count at 3 afterwards.
    // Re-recording leaves the count at 2, so the hash comparison below is what detects a missed
    // copy there.
    const Step steps[] = {
        { "nothing changed", [] {}, 2 },
        { "the track re-recorded a chunk", [&] { putChunk (sender->ownStore, 0, 0, StreamType::audio, 960, 1920, 9); },
          2 },
        { "the track recorded on", [&] { putChunk (sender->ownStore, 0, 0, StreamType::audio, 1920, 2880); }, 3 },
        { "the Hub lost what the track gave it", [&] { hub->ownStore.clear(); }, 3 },
        { "the mirror was emptied behind the track's back", [&] { receiver->link->receiveStore.clear(); }, 3 },
    };
    for (const auto& s : steps)
    {
        SCOPED_TRACE (s.what);
        s.change();
        // The sender passes first, so that the Hub already holds the new chunks when the receiver
        // mirrors them in the same step.
        EXPECT_EQ (sender->pass(), Link::statusLinked);
        EXPECT_EQ (receiver->pass(), Link::statusLinked);
        EXPECT_EQ (hub->ownStore.getEntryCount(), s.hubEntries);
        EXPECT_EQ (receiver->link->receiveStore.getEntryCount(), s.hubEntries);
        for (int start = 0; start < s.hubEntries * 960; start += 960)
        {
            std::uint64_t own = 0;
            sender->ownStore.contentHashOf (makeKey (0, 0, StreamType::audio, start, start + 960), own);
            EXPECT_EQ (contributed (start), own) << start;
            EXPECT_EQ (mirrored (start), own) << start;
        }
    }
}

TEST_F (LinkTest, RestoredLinkTextsAreOnlyComparedAndCut)
{
    auto hub = make (Link::roleHub, "a");
    auto track = make (Link::roleSend, "s");
    hub->start();
    track->start();
    hub->link->leases.idsReady = true;
    putChunk (track->ownStore, 0, 0, StreamType::audio, 0, 960);

    // A restored project may carry anything: a megabyte of text with control characters and path separators.
    const auto huge = juce::String::repeatedString ("../\n\x01name ", 1 << 17);
    {
        const std::lock_guard<std::mutex> lock (track->link->stateMutex);
        track->link->linkFields.sendStreamName = huge;
        track->link->linkFields.hubProjectId = huge;
    }
    EXPECT_EQ (track->pass(), Link::statusLinked) << "an unknown Hub identity falls back to the only Hub";
    EXPECT_EQ (track->linkedHub(), "cache-a");

    const auto label = hub->link->directory.nameOf (0, 1, 0);
    // The label is cut to 64 characters and otherwise left as it was: six whole repeats and the
    // first four characters of the seventh.
    EXPECT_EQ (label, huge.substring (0, 64));
    std::vector<engine::WireProtocol::StreamDirectoryRow> rows;
    const auto message = hub->link->encodeStreamDirectory();
    ASSERT_TRUE (engine::WireProtocol::decodeStreamDirectory (message.getData(), message.getSize(), rows));
    ASSERT_EQ (rows.size(), 1u);
    // 64 characters of at most 4 UTF-8 bytes each give the limit of 256 bytes.
    EXPECT_LE (rows[0].name.getNumBytesAsUTF8(), 256u);
}

TEST_F (LinkTest, RefusedStreamIdWaitsThenContributesUnderAFreshId)
{
    auto hub = make (Link::roleHub, "a");
    auto track = make (Link::roleSend, "s");
    hub->start();
    track->start();
    hub->link->leases.idsReady = true;
    putChunk (track->ownStore, 0, 0, StreamType::audio, 0, 960);

    ASSERT_EQ (hub->link->leases.lease (3, "another track", {}), 3);
    // The track starts out with an id that another holder has leased, so its first request is
    // refused.
    track->link->sendStreamId = 3;

    const auto start = clockMs.load();
    // The wait counts from the first refused pass. At 7999 ms the track still asks for id 3; at
    // 8000 ms it gives up and takes id 4.
    for (const std::int64_t at : { 0, 7999 })
    {
        clockMs = start + at;
        hub->link->leases.lease (3, "another track", {});
        EXPECT_EQ (track->pass(), Link::statusWaitingForId) << at;
    }
    clockMs = start + 8000;
    // The other holder takes its lease again before each pass, so id 3 is still in use and the
    // move to id 4 comes from the waiting time alone.
    hub->link->leases.lease (3, "another track", {});
    EXPECT_EQ (track->pass(), Link::statusLinked);
    EXPECT_EQ (track->link->sendStreamId.load(), 4);
    EXPECT_EQ (hub->ownStore.countOfStream (0, 4, 0), 1);
}

TEST_F (LinkTest, HubPassWhileTearingDownRecordsTheDirectoryAndSendsNothing)
{
    auto hub = make (Link::roleHub, "a");
    hub->start();
    // Two changes are pending when teardown begins, the label and the tempo map, and they are
    // treated differently: the first counts as handled, the second is sent once teardown ends.
    hub->link->directory.setLabel (3, 0, "Bass");
    {
        const std::lock_guard<std::mutex> lock (hub->tempo.mutex);
        hub->tempo.changed = true;
    }

    hub->tearing = true;
    EXPECT_EQ (hub->pass(), Link::statusHub);
    EXPECT_TRUE (hub->sentTypes().empty());

    hub->tearing = false;
    hub->pass();
    EXPECT_EQ (hub->sentTypes(), std::vector<std::uint8_t> { 14 })
        << "the tempo map waited; the directory revision was recorded while tearing down";

    hub->link->directory.setLabel (3, 0, "Keys");
    // Two passes follow one change, so a second directory message would show up as an extra 11 at
    // the end of the list.
    hub->pass();
    hub->pass();
    EXPECT_EQ (hub->sentTypes(), (std::vector<std::uint8_t> { 14, 11 })) << "one STREAM_DIRECTORY per change";
}

TEST_F (LinkTest, HubStreamsAndPeakSources)
{
    auto hub = make (Link::roleHub, "a");
    auto track = make (Link::roleReceive, "r");
    EXPECT_TRUE (track->link->getAvailableHubStreams().empty()) << "no Hub";
    hub->start();
    track->start();

    // The two audio chunks overlap from 480 to 960. Covered time is their union, 0 to 1440, and
    // not the sum of their lengths, 1920.
    putChunk (hub->ownStore, 0, 0, StreamType::audio, 0, 960);
    putChunk (hub->ownStore, 0, 0, StreamType::audio, 480, 1440);
    // A chunk of zero length still makes a row, but with no covered ticks and so with hasContent
    // false. The file chunk after it makes no row at all.
    putChunk (hub->ownStore, 0, 3, StreamType::midi, 960, 960);
    putChunk (hub->ownStore, 0, 9, StreamType::file, 0, 1);
    ASSERT_EQ (hub->slots.ensureSlot (2), 2);
    ASSERT_EQ (hub->slots.ensureSlot (3), 3);
    hub->slots.withStore (2, [] (engine::ChunkStore& s) { putChunk (s, 2, 0, StreamType::audio, 0, 960); });
    hub->slots.withStore (3, [] (engine::ChunkStore& s) { putChunk (s, 3, 5, StreamType::midi, 0, 960); });
    hub->pass();

    const auto rows = track->link->getAvailableHubStreams();
    ASSERT_EQ (rows.size(), 4u);
    struct Expected
    {
        std::uint32_t slot;
        std::uint16_t id;
        std::uint8_t type;
        int count;
        std::int64_t covered;
        const char* name;
        const char* owner;
    };
    // Rows come ordered by slot. An unlabelled stream 0 is called Master and other ids get
    // "Stream" and their number; the owner is empty for the Hub itself and for a peer without a
    // name.
    const std::vector<Expected> expected {
        { 0, 0, 0, 2, 1440, "Master", "" },
        { 0, 3, 1, 1, 0, "Stream 3", "" },
        { 2, 0, 0, 1, 960, "Master", "Dana" },
        { 3, 5, 1, 1, 960, "Stream 5", "" },
    };
    for (std::size_t i = 0; i < rows.size(); ++i)
    {
        SCOPED_TRACE (i);
        EXPECT_EQ (rows[i].slot, expected[i].slot);
        EXPECT_EQ (rows[i].streamId, expected[i].id);
        EXPECT_EQ (rows[i].streamType, expected[i].type);
        EXPECT_EQ (rows[i].chunkCount, expected[i].count);
        EXPECT_EQ (rows[i].coveredTicks, expected[i].covered);
        EXPECT_EQ (rows[i].hasContent, expected[i].covered > 0);
        EXPECT_EQ (rows[i].name, expected[i].name);
        EXPECT_EQ (rows[i].ownerName, expected[i].owner);
    }

    // The expected key equals 1000 + 3 * 131072 + 5 * 2 + 1. The Hub's own MIDI stream 3 fits the
    // same sum: 1000 + 0 + 3 * 2 + 1 = 1007. Stream 0 does not follow it, as slot 2 gives plain 2.
    EXPECT_EQ (Link::laneKeyOf (3, 5, 1), 394227);
    EXPECT_EQ (Link::laneKeyOf (2, 0, 1), 2);
    EXPECT_EQ (hub->peaks.laneKeys(), (std::vector<std::int32_t> { 1007, 394227 }));

    // The slot goes: its stream leaves the directory and its peak source goes in the same pass.
    hub->slots.withStore (3, [] (engine::ChunkStore& s) { s.clear(); });
    // Both the chunks and the directory entry of slot 3 are removed before the pass. Key 1007
    // staying behind shows that the clean-up touches just the lane that went.
    hub->link->directory.eraseMember (3);
    hub->pass();
    EXPECT_EQ (hub->peaks.laneKeys(), std::vector<std::int32_t> { 1007 });
}

// Destroys the Hub while two tracks copy to and from its store on other threads. The rounds vary
// the moment at which the destruction meets a pass.
TEST_F (LinkTest, TracksPassingWhileTheirHubIsDestroyed)
{
    for (int round = 0; round < 200; ++round)
    {
        auto hub = make (Link::roleHub, "a");
        auto sender = make (Link::roleSend, "s");
        auto receiver = make (Link::roleReceive, "r");
        hub->start();
        sender->start();
        receiver->start();
        receiver->role = Link::roleReceive;
        hub->link->leases.idsReady = true;
        putChunk (sender->ownStore, 0, 0, StreamType::audio, 0, 960, (std::uint8_t) round);
        putChunk (hub->ownStore, 0, 0, StreamType::audio, 0, 960);
        {
            const std::lock_guard<std::mutex> lock (receiver->link->stateMutex);
            // Set directly, because setReceiveSource() would run a pass here, before the race
            // begins.
            receiver->link->linkFields.recvPeerSlot = 0;
        }

        std::atomic<bool> hubGone { false };
        const auto passes = [&hubGone] (Instance& track)
        {
            // Passes until the Hub is gone, then one more that must find no Hub.
            for (int i = 0; i < 100000 && ! hubGone.load(); ++i)
                track.pass();
            return track.pass();
        };
        int senderStatus = -1, receiverStatus = -1;
        std::thread a ([&] { senderStatus = passes (*sender); });
        std::thread b ([&] { receiverStatus = passes (*receiver); });
        hub.reset();
        // Raised after the Hub's destructor has returned, so the extra pass of each thread starts
        // with no Hub left and its status is certain.
        hubGone = true;
        a.join();
        b.join();
        // The status values are plain ints written by the threads; reading them is valid only
        // after both joins.
        ASSERT_EQ (senderStatus, Link::statusNoHub) << round;
        ASSERT_EQ (receiverStatus, Link::statusNoHub) << round;
    }
}

} // namespace
