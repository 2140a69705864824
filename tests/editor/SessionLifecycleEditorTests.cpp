// The session's beginning and end from the window, against a real processor and connectivity service (in-memory
// links): Work solo records a take with no peer, End session says goodbye and tears the links down keeping the
// lanes that hold something, a peer's end is announced, recent sessions resume and are forgotten, and the
// session name typed on the start screen is kept.

#include "editor/SessionEditorSupport.h"

#include "engine/chunks/RecentSessionList.h"
#include "engine/foundation/SettingsFile.h"
#include "engine/rtc/SignalSession.h"
#include "engine/wire/WireProtocol.h"
#include "playhead/ScriptedPlayHead.h"
#include "support/LogWatch.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kestrove::rewrite::testing
{
namespace
{
// Compared with the first byte of a sent message, where its type stands. The End session test also
// compares a message found this way with what the encoder makes for sessionBye, so a wrong number
// here shows up there.
constexpr std::uint8_t sessionByeType = 24;

/** What every link of a rig sent, kept beyond the links' lives. */
struct WireTap
{
    // Guards both lists, since links append to them from send() and from their destructors. It is
    // not recursive: a test that holds it to walk the lists must not call countOfType(), which
    // takes it too.
    std::mutex mutex;
    std::vector<std::pair<int, juce::MemoryBlock>> sent; // link number (in order of making), message
    // Link numbers in the order the links were destroyed. This is how a test can tell that a link
    // is gone, not just closed.
    std::vector<int> destroyed;

    // Counts one link's messages of one type by adding up the truth value of the whole condition.
    // The size is tested before byte 0 is read, so an empty message counts as 0 and is not read
    // past its end.
    int countOfType (int link, std::uint8_t type)
    {
        const std::lock_guard<std::mutex> lock (mutex);
        int n = 0;
        for (const auto& [from, message] : sent)
            n += from == link && message.getSize() > 0 &&
                 static_cast<const std::uint8_t*> (message.getData())[0] == type;
        return n;
    }
};

/** A link that only records what the service sends over it; the test opens it and feeds it messages. */
class TapLink final : public PeerLink
{
public:
    TapLink (std::shared_ptr<WireTap> wireTap, int linkNumber)
        : PeerLink (relaySeen, emitted, false), tap (std::move (wireTap)), number (linkNumber)
    {
    }
    // Leaves the link's number in the tap, which outlives the link because each link shares
    // ownership of it.
    ~TapLink() override
    {
        const std::lock_guard<std::mutex> lock (tap->mutex);
        tap->destroyed.push_back (number);
    }

    void send (const juce::MemoryBlock& message) override
    {
        const std::lock_guard<std::mutex> lock (tap->mutex);
        tap->sent.emplace_back (number, message);
    }
    // This and the next overrides leave out all negotiation. Nothing here turns openFlag on by
    // itself, so a slot stays unconnected until the test calls open().
    void openDataChannel() override {}
    bool setRemoteDescription (const std::string&, const std::string&) override { return true; }
    void addRemoteCandidate (const std::string&, const std::string&) override {}
    bool emitLocalDescription() override { return false; }
    bool isOpen() const override { return openFlag.load(); }
    int selectedCandidateType() const override { return 1; }
    std::uint64_t bytesSent() const override { return 0; }
    std::uint64_t bytesReceived() const override { return 0; }

    // The flag is set before the callback runs, so code called from onOpen that asks isOpen()
    // already gets true.
    void open()
    {
        openFlag = true;
        if (onOpen)
            onOpen();
    }
    // Hands the message over as if the peer had sent it, on the calling thread and before
    // returning. What the service posts from there still needs the messages pumped.
    void receive (const juce::MemoryBlock& message)
    {
        if (onMessage)
            onMessage (message);
    }

private:
    // Shared, not a plain pointer: TapRig's own members are destroyed before its base, so a link
    // that still lives while the base is torn down needs a tap to write its number to.
    std::shared_ptr<WireTap> tap;
    const int number;
    std::atomic<bool> relaySeen { false }, emitted { false }, openFlag { false };
};

/** A rig whose links are TapLinks. */
struct TapRig : ConnectivityRig
{
    // Replaces the link factory before any slot is brought up, since the casts to TapLink below
    // hold only when every link comes from here. The counter is raised before use, so the first
    // link is number 1.
    TapRig()
    {
        service().seams.makeLink = [this] (bool, const engine::IceConfig&)
        { return std::unique_ptr<PeerLink> (std::make_unique<TapLink> (tap, ++links)); };
    }

    /** A connected peer on the slot (the slot's lane is made when missing); its link number. */
    int connectPeer (unsigned slot)
    {
        processor.getPeerSlots().ensureSlot ((int) slot);
        // The cast relies on the factory set in the constructor. The service keeps the link; this
        // pointer is only borrowed to open it.
        auto* link = static_cast<TapLink*> (service().bringUpSlotTransport (slot, true, {}, {}, {}, false));
        link->open();
        // The first condition is about this slot, the second about the processor's count over all
        // slots. EXPECT is used because an ASSERT returns without a value, which does not compile
        // in a function returning int.
        EXPECT_TRUE (pumpUntil ([&] { return service().isLinkOpen (slot) && processor.getConnectedPeerCount() > 0; }));
        // The counter equals this link's number because the factory raised it for the link just
        // made. Tests keep the result as the key into the tap.
        return links.load();
    }

    // Borrowed from the service: the pointer ends with the slot's link, so fetch it again for each
    // use and do not keep it over an End session.
    TapLink* tapLinkOf (unsigned slot)
    {
        return static_cast<TapLink*> (ConnectivityServiceProbe::linkOf (service(), slot));
    }

    std::shared_ptr<WireTap> tap = std::make_shared<WireTap>();
    std::atomic<int> links { 0 };
};

/** A saved state as the DAW hands it back: the codec's magic, the length, the XML and its terminator. */
juce::MemoryBlock stateBlob (const juce::String& rootAttributes)
{
    // The attributes are pasted in as they are, so a caller must pass valid XML with its quotes in
    // place and special characters escaped.
    const auto xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?> <Tavorine stateVersion=\"3\" " + rootAttributes + "></Tavorine>";
    juce::MemoryOutputStream out;
    out.writeInt (static_cast<int> (ProjectStateCodec::blobMagic));
    // The length counts the XML's bytes without the terminator, which is why the zero byte is
    // written separately at the end and is not part of the number.
    out.writeInt (static_cast<int> (xml.getNumBytesAsUTF8()));
    out.write (xml.toRawUTF8(), xml.getNumBytesAsUTF8());
    out.writeByte (0);
    return out.getMemoryBlock();
}

// Follows one deferred state through its life: set aside while a peer is connected, refused while
// that peer remains, offered again after End session, then applied and cleared. Each stage depends
// on the one before it.
TEST (SessionLifecycle, AProjectLoadedDuringASessionIsKeptAsideUntilAppliedWithoutPeers)
{
    TapRig rig;
    EditorOnRig window (rig.processor);
    // Connected before the state arrives, because the running session is what makes the restore
    // wait.
    rig.connectPeer (1);
    const auto blob = stateBlob ("peerName_3=\"Cleo\" peerLastSeen_3=\"1700000000000\"");
    rig.processor.setStateInformation (blob.getData(), (int) blob.getSize());
    window.passFor (100);

    const juce::String kept = "Loaded project kept its own session";
    auto* notice = window.toast (kept);
    ASSERT_NE (notice, nullptr) << window.titles().joinIntoString (" | ");
    EXPECT_EQ (notice->getContent().body,
               "The project state that was loaded carries 1 saved collaborator lane, no collaborator tempo of its "
               "own, so applying clears the tempo the people here have played. It was not applied because a "
               "session is running - applying it would change who this instance is while peers are connected. End "
               "the session, then apply it.");
    // Ten passes, one per 50 ms. A notice raised on each pass instead of once per restore would
    // push the count above one.
    window.passFor (500);
    EXPECT_EQ (window.titles().size(), 1) << "shown once per restore";
    EXPECT_FALSE (rig.isPresent (3)) << "nothing applied yet";

    // Applying while the peer is here is refused, and the state stays aside.
    ASSERT_TRUE (notice->onAction != nullptr);
    notice->onAction();
    EXPECT_NE (window.toast ("A session is still running"), nullptr);
    EXPECT_FALSE (rig.isPresent (3));

    // Once the session has ended the notice comes back, and applying it puts Cleo's lane back.
    window.editor->getPairPopover().endSessionButton.onClick();
    window.passFor (100);
    EXPECT_EQ (rig.processor.getConnectedPeerCount(), 0);
    notice = nullptr;
    auto& toasts = window.editor->getToasts();
    // toast() returns the match with the lowest id, which could be the first notice if that is
    // still live. Searching down from 255 finds the latest one, the one that came back after the
    // session ended.
    for (int id = 255; id >= 1 && notice == nullptr; --id)
        if (auto* t = toasts.findToast (id); t != nullptr && ! toasts.isClosing (id) && t->getContent().title == kept)
            notice = t;
    ASSERT_NE (notice, nullptr) << window.titles().joinIntoString (" | ");
    notice->onAction();
    EXPECT_NE (window.toast ("Project session applied"), nullptr);
    const auto lanes = rig.service().getKeptLanes();
    const auto cleo = std::find_if (lanes.begin(), lanes.end(), [] (const auto& lane) { return lane.slot == 3; });
    ASSERT_NE (cleo, lanes.end());
    EXPECT_EQ (cleo->name, "Cleo");
    // Applying must also clear the deferred state. If it stayed set, the notice could return,
    // which the last passes of this test look for.
    EXPECT_FALSE (rig.processor.getStateCodec().getDeferredState().hasDeferred);

    // Nothing kept aside any more: no notice comes back.
    const auto shown = window.titles().size();
    window.passFor (500);
    EXPECT_EQ (window.titles().size(), shown);
}

// Two peers differ only in what their lanes hold: slot 2 has a name and a cached chunk, slot 3 has
// nothing. Both get the goodbye and lose their links, but only slot 2 keeps its lane. The log
// lines then pin the order of the teardown.
TEST (SessionLifecycle, EndSessionSaysGoodbyeThenTearsDownKeepingLanesThatHoldSomething)
{
    TapRig rig;
    // Made before the session ends, so that it is already listening when the teardown writes its
    // lines.
    const LogWatch log;
    EditorOnRig window (rig.processor);
    rig.processor.openCaptureGate ("test session");
    const int bea = rig.connectPeer (2);
    rig.nameLane (2, "Bea");
    rig.cacheChunk (2);
    const int stranger = rig.connectPeer (3);
    ASSERT_EQ (rig.processor.getConnectedPeerCount(), 2);

    auto& popover = window.editor->getPairPopover();
    ASSERT_NE (popover.endSessionButton.onClick, nullptr);
    // Runs the whole ending before it returns: the checks below read the tap, the log and the
    // lanes without a pass or a pump in between.
    popover.endSessionButton.onClick();

    EXPECT_EQ (rig.tap->countOfType (bea, sessionByeType), 1);
    EXPECT_EQ (rig.tap->countOfType (stranger, sessionByeType), 1);
    {
        const std::lock_guard<std::mutex> lock (rig.tap->mutex);
        for (const auto& [from, message] : rig.tap->sent)
            if (static_cast<const std::uint8_t*> (message.getData())[0] == sessionByeType)
            {
                // Compares the whole message, not just the type byte, so a goodbye that carried
                // extra bytes would fail.
                EXPECT_EQ (message, engine::WireProtocol::encodeEmpty (engine::WireProtocol::MessageType::sessionBye));
            }
        EXPECT_EQ (rig.tap->destroyed.size(), 2u) << "every link is gone";
    }
    // The instance's tag is part of each wanted line, which keeps lines of another processor in
    // the same log from matching.
    const auto tag = "CONN[" + rig.processor.instanceLogTag() + "] ";
    const juce::StringArray order { tag + "rtcAbort ENTER (End session / disconnect)",
                                    tag + "rtcAbort: recordRecentSession done",
                                    tag + "rtcAbort: chunkSender.setTransport(nullptr) begin",
                                    tag + "rtcAbort: chunkSender detached; tearing down slots",
                                    tag + "rtcAbort: all slots torn down" };
    // Starts at -1 so that the first wanted line may stand at index 0. Each search begins at the
    // top and takes the first occurrence, whose index must then be greater than the previous
    // line's.
    int at = -1;
    const auto lines = log.lines();
    for (const auto& wanted : order)
    {
        const auto it =
            std::find_if (lines.begin(), lines.end(), [&] (const juce::String& l) { return l.contains (wanted); });
        ASSERT_NE (it, lines.end()) << wanted;
        EXPECT_GT ((int) (it - lines.begin()), at) << wanted;
        at = (int) (it - lines.begin());
    }

    EXPECT_FALSE (rig.processor.isCaptureGateOpen());
    EXPECT_EQ (rig.processor.getConnectedPeerCount(), 0);
    EXPECT_TRUE (rig.isPresent (2)) << "Bea's lane stays, offline, with her audio";
    EXPECT_FALSE (rig.service().hasLink (2));
    EXPECT_FALSE (rig.isPresent (3)) << "an empty lane is freed";
    const auto kept = rig.service().getKeptLanes();
    ASSERT_EQ (kept.size(), 1u);
    EXPECT_EQ (kept[0].slot, 2);
    EXPECT_TRUE (kept[0].offline);
    EXPECT_FALSE (rig.processor.copyRecentSessions().empty()) << "the session is remembered";

    auto* ended = window.toast ("Session ended");
    ASSERT_NE (ended, nullptr);
    EXPECT_EQ (ended->getContent().body, "Their cached audio keeps playing. Click a lane to reconnect or remove it.");
    EXPECT_TRUE (ended->getContent().actionLabel.isEmpty());
    EXPECT_TRUE (window.editor->isSessionEnded());
    EXPECT_FALSE (window.editor->didPeerEndSession());
    // Roster entries are the slot, a colon and the name. Slot 2 named Bea gives "2:Bea"; the freed
    // slot 3 is not listed.
    EXPECT_EQ (window.editor->getEndedRoster(), juce::StringArray ({ "2:Bea" }));
    EXPECT_FALSE (popover.isVisible());
}

// With no lane kept there is no cached audio to mention, so the notice's body points to the recent
// sessions instead. The gate must close even though there is no link to tear down.
TEST (SessionLifecycle, EndSessionWithNoPeerStillEndsItAndPointsToTheRecentSessions)
{
    TapRig rig;
    EditorOnRig window (rig.processor);
    rig.processor.openCaptureGate ("test session");
    window.editor->getPairPopover().endSessionButton.onClick();
    EXPECT_FALSE (rig.processor.isCaptureGateOpen());
    auto* ended = window.toast ("Session ended");
    ASSERT_NE (ended, nullptr);
    EXPECT_EQ (ended->getContent().body, "Resume a recent session or start a new one.");
    EXPECT_TRUE (ended->getContent().actionLabel.isEmpty()) << "the start screen is already showing";
    EXPECT_TRUE (window.editor->getEndedRoster().isEmpty());
}

TEST (SessionLifecycle, ThePairingPopoverOpensAgainAfterEndSession)
{
    TapRig rig;
    EditorOnRig window (rig.processor);
    rig.processor.openCaptureGate ("test session");
    auto& popover = window.editor->getPairPopover();
    // End session is pressed in the open popover.
    window.editor->setPairOpen (true);
    ASSERT_TRUE (popover.isVisible());
    popover.endSessionButton.onClick();
    EXPECT_FALSE (popover.isVisible());
    // The window's own flag has to fall together with the popover's visibility; the hosting step
    // below checks that both come back.
    EXPECT_FALSE (window.editor->isPairOpen());

    // Hosting again from the start screen shows the popover.
    auto& start = window.editor->getStartBody();
    ASSERT_NE (start.onHostSession, nullptr);
    start.onHostSession();
    EXPECT_TRUE (window.editor->isPairOpen());
    EXPECT_TRUE (popover.isVisible());
}

TEST (SessionLifecycle, TheEndedNoticeOpensThePopoverOnAPeerThatIsBackAndItsCloseButtonClosesIt)
{
    TapRig rig;
    EditorOnRig window (rig.processor);
    // Leaves the start screen first. With that screen showing the notice has no action, as the
    // test with no peer checks; here it must offer "Recent sessions".
    window.editor->applyBodyMode (1);
    rig.processor.openCaptureGate ("test session");
    auto& popover = window.editor->getPairPopover();
    popover.endSessionButton.onClick();
    auto* ended = window.toast ("Session ended");
    ASSERT_NE (ended, nullptr);
    ASSERT_EQ (ended->getContent().actionLabel, "Recent sessions");

    // The peer returns after the notice was raised but before its action is used, so the action
    // has to go by the state at the click: it opens the popover as paired, whatever its label
    // says.
    rig.connectPeer (3);
    ASSERT_TRUE (ended->onAction != nullptr);
    ended->onAction();
    EXPECT_EQ (popover.state, shell::PairPopover::paired);
    EXPECT_TRUE (popover.isVisible());
    EXPECT_TRUE (window.editor->isPairOpen());
    ASSERT_NE (popover.onClose, nullptr);
    popover.onClose();
    EXPECT_FALSE (popover.isVisible());
}

// Sets up one incoming pairing request and one outgoing dial attempt, then checks that ending the
// session drops both, and that the requester sees its connection close.
TEST (SessionLifecycle, EndSessionStopsEveryLanPairingAndDial)
{
    TapRig rig;
    rig.service().seams.lanAllowed = [] { return true; };
    EditorOnRig window (rig.processor);
    int fds[2];
    // A local socket pair stands in for a LAN connection: fds[0] goes to the signal session, while
    // fds[1] stays with the test as the requester and is closed by it at the end.
    ASSERT_EQ (::socketpair (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    rig.service().onLanAccepted (std::make_shared<engine::SignalSession> (fds[0], "10.0.0.7"));
    engine::SignalMessage intro;
    intro.kind = engine::SignalMessage::introduction;
    intro.text = "Nia";
    const auto frame = intro.encode();
    ASSERT_EQ (::write (fds[1], frame.data(), frame.size()), (ssize_t) frame.size());
    // The introduction is read from the socket by the service, so the request appears some time
    // after the write. Ending the session earlier would test nothing.
    ASSERT_TRUE (pumpUntil ([&] { return ! rig.service().getPendingLanPairRequests().empty(); }));
    ConnectivityServiceProbe::addDialAttempt (rig.service(), 7, 4, ConnectivityRig::startMs);

    window.editor->getPairPopover().endSessionButton.onClick();
    EXPECT_EQ (ConnectivityServiceProbe::lanPairingCount (rig.service()), 0u);
    EXPECT_TRUE (rig.service().getDialAttempts().empty());
    pollfd p { fds[1], POLLIN, 0 };
    ASSERT_EQ (::poll (&p, 1, 10000), 1);
    char byte;
    // Zero from recv means the other end closed the connection. Unread data would give 1 and an
    // error -1, so poll() reporting the socket as readable is not enough by itself.
    EXPECT_EQ (::recv (fds[1], &byte, 1, MSG_DONTWAIT), 0) << "the requester's connection is closed";
    ::close (fds[1]);
}

TEST (SessionLifecycle, APeerThatEndsTheSessionIsAnnouncedOnce)
{
    TapRig rig;
    EditorOnRig window (rig.processor);
    rig.processor.openCaptureGate ("test session");
    rig.connectPeer (2);
    rig.nameLane (2, "Bea");
    const auto bye = engine::WireProtocol::encodeEmpty (engine::WireProtocol::MessageType::sessionBye);
    // Comes in through the link like any message from the peer; the local End session button is
    // not involved.
    rig.tapLinkOf (2)->receive (bye);
    window.passFor (100);
    auto* notice = window.toast ("Bea ended the session");
    ASSERT_NE (notice, nullptr) << window.titles().joinIntoString (" | ");
    EXPECT_EQ (notice->getContent().body, "Your recording has stopped. Their cached audio keeps playing.");
    EXPECT_FALSE (rig.processor.isCaptureGateOpen());
    EXPECT_TRUE (window.editor->didPeerEndSession());
    EXPECT_EQ (window.editor->getEndedSlots(), (std::vector<std::uint32_t> { 2 }));

    // Reported once: later passes say nothing more, and a second end by the same slot lists it once.
    window.passFor (500);
    auto titles = window.titles();
    // The notice that Bea connected may or may not still be live by now, so it is taken out before
    // the exact comparison.
    titles.removeString ("Bea connected");
    EXPECT_EQ (titles, juce::StringArray ("Bea ended the session")) << window.titles().joinIntoString (" | ");
    // Feeds the goodbye through the slot's link again, which relies on the first one not having
    // removed that link. The slot must still be listed once, not as { 2, 2 }.
    rig.tapLinkOf (2)->receive (bye);
    window.passFor (100);
    EXPECT_EQ (window.editor->getEndedSlots(), (std::vector<std::uint32_t> { 2 }));
}

TEST (SessionLifecycle, WorkSoloOpensTheGateAndATakeIsRecordedWithNoPeer)
{
    PluginProcessor processor (false);
    EditorOnRig window (processor);
    constexpr double rate = 48000.0;
    constexpr int block = 512;
    // Declared after the processor and so destroyed before it, which is why the processor's
    // pointer to it is cleared at the end of the test.
    host::ScriptedPlayHead playHead (host::ScriptedPlayHead::Script {});
    processor.setPlayHead (&playHead);
    processor.setRateAndBufferSizeDetails (rate, block);
    processor.setNonRealtime (true);
    processor.prepareToPlay (rate, block);

    auto& solo = window.editor->getStartBody().soloButton;
    ASSERT_NE (solo.onClick, nullptr);
    solo.onClick();
    // The second click must change nothing: the gate stays open and the titles still hold a single
    // notice.
    solo.onClick();
    EXPECT_TRUE (processor.isCaptureGateOpen());
    EXPECT_EQ (window.titles(), juce::StringArray ({ "Working solo" })) << "the notice once per window";

    juce::AudioBuffer<float> io (2, block);
    juce::MidiBuffer midi;
    auto& store = processor.getOwnStore();
    const auto audio = engine::streamTypeByte (engine::StreamType::audio);
    // The condition does the work: each try processes one block of 512 samples, about 10.7 ms at
    // 48 kHz, and moves the play head on by the same amount. It ends when two audio chunks are
    // stored or the 30 seconds run out.
    ASSERT_TRUE (waitUntil (
        [&]
        {
            // Filled anew for each block because processBlock works in place and may have changed
            // the samples.
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < block; ++i)
                    io.setSample (ch, i, 0.2f * std::sin ((float) i * 0.05f));
            processor.processBlock (io, midi);
            playHead.advance (block);
            return store.countOfStream (0, 0, audio) >= 2;
        },
        30000));
    EXPECT_EQ (processor.getConnectedPeerCount(), 0);
    // Processing is released first and the play head detached after it, both before the play head
    // goes out of scope.
    processor.releaseResources();
    processor.setPlayHead (nullptr);
}

/** A TCP listener on loopback counting the dials it took. */
struct DialCounter
{
    DialCounter()
    {
        fd = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Zeroed, so the port is 0 and bind() picks a free one. getsockname() then reads back the
        // number, which ntohs turns into host order for the route.
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
        EXPECT_EQ (::bind (fd, (sockaddr*) &address, sizeof (address)), 0);
        // The kernel completes a connection as soon as it fits the queue of 8, so a dial succeeds
        // before poll() has accepted it.
        EXPECT_EQ (::listen (fd, 8), 0);
        socklen_t length = sizeof (address);
        ::getsockname (fd, (sockaddr*) &address, &length);
        port = ntohs (address.sin_port);
    }
    ~DialCounter()
    {
        for (auto taken : accepted)
            ::close (taken);
        ::close (fd);
    }
    // Accepts whatever is waiting without blocking and returns the total since construction, not
    // the new ones. Asking again without a new dial gives the same number, which suits pumpUntil.
    int poll()
    {
        pollfd p { fd, POLLIN, 0 };
        while (::poll (&p, 1, 0) > 0)
            accepted.push_back (::accept4 (fd, nullptr, nullptr, SOCK_CLOEXEC));
        return (int) accepted.size();
    }

    int fd = -1;
    int port = 0;
    // Kept open until the destructor, so a dialler does not see its connection dropped while the
    // test is still counting.
    std::vector<int> accepted;
};

TEST (SessionLifecycle, ResumingARecentSessionRedialsItsKeptLaneAndForgetDropsTheRow)
{
    ConnectivityRig rig;
    rig.service().seams.lanAllowed = [] { return true; };
    DialCounter ann;
    rig.service().restoreKeptLane (2, "Ann", ConnectivityRig::startMs);
    ConnectivityServiceProbe::setLanRoute (rig.service(), 2, "127.0.0.1", ann.port, ConnectivityService::routeLan);
    // Must come after the lane and its route are set up and before the rows are refreshed, as the
    // row looked up below is the one with this project's handle.
    rig.processor.recordRecentSession();

    EditorOnRig window (rig.processor);
    auto& start = window.editor->getStartBody();
    window.editor->refreshRecentSessionRows();
    const auto handle = rig.processor.getProjectHandle();
    auto row = std::find_if (start.rows.begin(), start.rows.end(), [&] (auto& r) { return r->vm.sessionId == handle; });
    ASSERT_NE (row, start.rows.end());
    ASSERT_NE ((*row)->resumeButton.onClick, nullptr);
    (*row)->resumeButton.onClick();

    // The title ends in an ellipsis outside ASCII, so its bytes have to be read explicitly as
    // UTF-8 to match.
    EXPECT_NE (window.toast (juce::String (juce::CharPointer_UTF8 ("Reconnecting\xe2\x80\xa6"))), nullptr)
        << window.titles().joinIntoString (" | ");
    EXPECT_TRUE (pumpUntil ([&] { return ann.poll() >= 1; })) << "the kept lane's person is dialled again";
    EXPECT_NE (rig.service().getLaneAttempt (2), ConnectivityService::laneIdle);

    // Forget: the row leaves the list and the file, after the click has been delivered.
    row = std::find_if (start.rows.begin(), start.rows.end(), [&] (auto& r) { return r->vm.sessionId == handle; });
    ASSERT_NE (row, start.rows.end());
    (*row)->onForget();
    // Asks the processor's list and not the widgets, so it shows when the entry itself is gone,
    // whatever the screen displays.
    const auto remembered = [&]
    {
        const auto rows = rig.processor.copyRecentSessions();
        return std::any_of (rows.begin(), rows.end(), [&] (const auto& entry) { return entry.sessionId == handle; });
    };
    // The callback belongs to the row it removes, so the removal waits for the message loop
    // instead of taking the row away in the middle of its own call.
    EXPECT_TRUE (remembered()) << "the click is delivered after it returns";
    EXPECT_TRUE (pumpUntil ([&] { return ! remembered(); }));
    // A second list object that reads the file afresh. The processor's copy could have lost the
    // entry in memory while the file still held it.
    RecentSessionList onDisk;
    onDisk.file = engine::settingsFile().getFile().getSiblingFile ("Tavorine.recentsessions.json");
    {
        const std::lock_guard<std::mutex> lock (onDisk.mutex);
        onDisk.load();
        for (const auto& entry : onDisk.rows)
            EXPECT_NE (entry.sessionId, handle);
    }
    // With Ann's lane kept the window shows the session's body; the start screen, shown again, lists what is
    // still remembered.
    window.editor->applyBodyMode (0);
    EXPECT_TRUE (
        std::none_of (start.rows.begin(), start.rows.end(), [&] (auto& r) { return r->vm.sessionId == handle; }));
}

TEST (SessionLifecycle, ARecentSessionOfAnotherProjectWhoseCacheIsGoneOpensAFreshInvite)
{
    ConnectivityRig rig;
    EditorOnRig window (rig.processor);
    engine::RecentSessionEntry entry;
    entry.sessionId = "amber-river-song";
    entry.label = "Old song";
    entry.projectId = "0123456789abcdef0123456789abcdef";
    // The entry has to belong to another project; with this processor's own id there would be no
    // foreign cache to miss.
    ASSERT_NE (entry.projectId, rig.processor.getProjectCacheId());
    ASSERT_NE (window.editor->getStartBody().onResumeRecent, nullptr);
    window.editor->getStartBody().onResumeRecent (entry);

    auto* notice = window.toast ("Session cache unavailable");
    ASSERT_NE (notice, nullptr) << window.titles().joinIntoString (" | ");
    EXPECT_EQ (notice->getContent().body, "That cache folder was not found; opening a fresh invite for the session.");
    // The entry's label and handle are taken over although its cache was not found, so the fresh
    // invite is for the remembered session.
    EXPECT_EQ (rig.processor.getSessionLabel(), "Old song");
    EXPECT_EQ (rig.processor.getProjectHandle(), "amber-river-song");
    EXPECT_TRUE (window.editor->getPairPopover().isVisible()) << "no broker here: the paste-link surface opens";
}

// The window's counter moves 50 ms per pass, so the delays here cost no real waiting. The dial
// itself is a real connection and is therefore pumped for.
TEST (SessionLifecycle, ALanLaneThatDropsOutIsRedialledOnlyWhileASessionRuns)
{
    ConnectivityRig rig;
    rig.service().seams.lanAllowed = [] { return true; };
    DialCounter ann;
    rig.service().restoreKeptLane (2, "Ann", ConnectivityRig::startMs);
    ConnectivityServiceProbe::setLanRoute (rig.service(), 2, "127.0.0.1", ann.port, ConnectivityService::routeLan);
    EditorOnRig window (rig.processor);

    // No session: nothing is dialled.
    window.passFor (5000);
    pumpMessages();
    EXPECT_EQ (ann.poll(), 0);
    EXPECT_EQ (window.editor->getOfflineRetries().find (2), nullptr);

    rig.processor.openCaptureGate ("test session");
    window.passFor (1000);
    EXPECT_EQ (ann.poll(), 0) << "the first re-dial waits two seconds";
    // With the 1000 ms before, 3000 ms have passed since the gate opened, which is beyond the
    // two-second delay. The count must then be exactly one.
    window.passFor (2000);
    EXPECT_TRUE (pumpUntil ([&] { return ann.poll() == 1; }));
    ASSERT_NE (window.editor->getOfflineRetries().find (2), nullptr);
    EXPECT_EQ (window.editor->getOfflineRetries().find (2)->attempts, 1);

    rig.processor.closeCaptureGate ("test over");
    // A little over a second of window time, after which the slot's retry record must be gone and
    // not just idle.
    window.passFor (1100);
    EXPECT_EQ (window.editor->getOfflineRetries().find (2), nullptr) << "forgotten once no session runs";
}

TEST (SessionLifecycle, TheSessionNameTypedOnTheStartScreenIsKeptAcrossTheRefresh)
{
    PluginProcessor processor (false);
    EditorOnRig window (processor);
    auto& field = window.editor->getStartBody().sessionNameField;
    // Set without a change notification, so the name is taken only through the return key's
    // handler.
    field.setText ("  Late night take  ", false);
    ASSERT_NE (field.onReturnKey, nullptr);
    field.onReturnKey();
    // Time for the window's refresh to write the name back into the field. The trimmed text must
    // be what remains there, in the processor, in the header and in the newest recent session.
    window.passFor (2100);
    window.passFor (2100);
    EXPECT_EQ (field.getText(), "Late night take");
    EXPECT_EQ (processor.getSessionLabel(), "Late night take");
    EXPECT_EQ (window.editor->getHeader().sessionLabel, "Late night take");
    const auto rows = processor.copyRecentSessions();
    ASSERT_FALSE (rows.empty());
    EXPECT_EQ (rows.front().label, "Late night take");

    // Blanks only clear the name.
    field.setText ("   ", false);
    field.onReturnKey();
    window.passFor (2100);
    EXPECT_EQ (processor.getSessionLabel(), "");
    // The header falls back to a placeholder word while the processor's label is really empty; the
    // two must not be mixed up.
    EXPECT_EQ (window.editor->getHeader().sessionLabel, "session");
}
} // namespace
} // namespace kestrove::rewrite::testing

namespace kestrove::rewrite::testing
{
namespace
{
// Covers a peer with a name, one without and a slot that holds nothing. Bea's blanks are trimmed,
// slot 4 falls back to "Peer 4" because it has a chunk, and slot 3 gets no row.
TEST (SessionLifecycle, CacheRowsNameYouAndEachPeerAndSkipEmptyUnusedSlots)
{
    ConnectivityRig rig;
    rig.processor.getPeerSlots().ensureSlot (2);
    rig.nameLane (2, "  Bea ");
    rig.cacheChunk (2);
    rig.processor.getPeerSlots().ensureSlot (4);
    rig.cacheChunk (4);
    rig.processor.getPeerSlots().ensureSlot (3); // in use by nobody, holding nothing
    EditorOnRig window (rig.processor);
    window.editor->setSettingsOpen (true);

    const auto& rows = window.editor->getSettingsDialog().cacheTab->cacheRows;
    juce::StringArray names;
    for (const auto& row : rows)
        names.add (row.name);
    // The own row comes after every peer's.
    EXPECT_EQ (names, juce::StringArray ({ "Bea", "Peer 4", "You" }));
    // An ASSERT, because the name comparison above lets the test go on after a failure and the
    // indexing below needs three rows.
    ASSERT_EQ (rows.size(), 3u);
    // The own row carries -1 in place of a lane colour. Bea is in the first row and still has
    // colour 1, so the colour does not follow the row's position.
    EXPECT_EQ (rows[2].laneColour, -1);
    EXPECT_EQ (rows[0].laneColour, 1);
    EXPECT_EQ (rows[0].chunkCount, 1);
    EXPECT_GT (rows[1].bytes, 0);
}
} // namespace
} // namespace kestrove::rewrite::testing
