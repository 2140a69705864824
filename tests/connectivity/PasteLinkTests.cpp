// Pairing by pasted connection link: offering a link, answering a pasted offer, applying a pasted answer, and
// what is refused on the way.

#include "connectivity/ConnectivityRig.h"

#include "engine/rtc/GatherBudget.h"
#include "engine/rtc/SignalBlob.h"

#include <gtest/gtest.h>

namespace kestrove::rewrite::testing
{
namespace
{

using Failure = engine::PasteAnswerFailure;

// The size is passed along with the data, so the same helper builds usable pastes and the ones a
// decoder has to turn down: an empty description, or one of 65537 bytes.
juce::String blobOf (const std::string& type, const std::string& sdp)
{
    return engine::encodeSignalBlob (type, sdp.data(), sdp.size());
}

/** A rig that records the paste-link callbacks and hooks. */
struct PasteRig : ConnectivityRig
{
    // Both hooks capture this, so a rig has to stay at the address where it was built.
    PasteRig()
    {
        processor.onPasteAnswerFailure = [this] (Failure failure) { failures.push_back (failure); };
        processor.onSessionAuthorityConflict = [this] { ++conflicts; };
    }

    // The callbacks it hands out all append to the same list, so offers, answers and the empty
    // reply to an accepted answer are counted together, in order of arrival.
    std::function<void (juce::String)> collect()
    {
        return [this] (juce::String text) { texts.push_back (text); };
    }

    /** A link offer on the slot, once the ICE step has run; the slot it got. */
    unsigned createLink (unsigned lane = 0)
    {
        // The rig may have made links already: after connect (1) the count is 1, and the wait
        // below ends at 2.
        const auto made = linksMade();
        service().rtcHostCreateOffer (collect(), lane);
        // An ASSERT cannot be used in a function that returns a value. On a timeout the helper
        // goes on, and the caller's check of the returned slot shows the failure.
        EXPECT_TRUE (pumpUntil ([&] { return linksMade() > made; }));
        return service().getPendingPasteOfferSlot();
    }

    // Offers and answers go through the same entry point and are told apart by the type inside the
    // blob. Lane 0 aims the paste at no particular lane.
    void paste (const juce::String& text, unsigned lane = 0) { service().rtcJoinWithOffer (text, collect(), lane); }

    std::vector<juce::String> texts;
    std::vector<Failure> failures;
    int conflicts = 0;
};

TEST (PasteLink, ALinkOfferCarriesTheGatheredOfferAndASecondOneWithdrawsAnUnopenedFirst)
{
    const LogWatch log;
    PasteRig rig;
    rig.connect (1); // the primary slot is taken, so offers get slots of their own

    const auto first = rig.createLink();
    ASSERT_EQ (first, 2u);
    auto* link = rig.linkOf (first);
    EXPECT_TRUE (link->offerer && link->channelOpened);
    EXPECT_TRUE (link->emitLocalDescription());
    pumpMessages();
    ASSERT_EQ (rig.texts.size(), 1u);
    const auto decoded = engine::decodeSignalBlob (rig.texts[0]);
    EXPECT_EQ (decoded.type, "offer");
    EXPECT_EQ (decoded.sdp, "v=0 offer");

    // The next createLink destroys this link, so the pointer is dead after it. The flag is taken
    // now because it can still be read then.
    const auto alive = link->aliveFlag();
    // Getting slot 2 again, not 3, shows that the first offer's slot was given back before the new
    // offer took one.
    EXPECT_EQ (rig.createLink(), 2u);
    EXPECT_FALSE (alive->load()) << "the unanswered first offer was torn down";
    EXPECT_TRUE (log.contains ("teardownSlot 2 ENTER (releaseSlot=1, destroying=1)"));

    // An offer whose channel opened stays when the next one is made.
    rig.linkOf (2)->open();
    // Slot 1 is connected and slot 2 is now open, so there is nothing to withdraw and the new
    // offer moves on to slot 3.
    EXPECT_EQ (rig.createLink(), 3u);
    EXPECT_TRUE (rig.service().isLinkOpen (2));
}

TEST (PasteLink, AnAnsweredLinkStillConnectingStaysWhenTheNextOneIsOffered)
{
    PasteRig rig;
    const auto first = rig.createLink();
    ASSERT_EQ (first, 1u);
    const auto alive = rig.linkOf (first)->aliveFlag();
    // Applying the answer clears the pending offer slot. That is what keeps the next createLink
    // from treating this link as an unanswered offer and tearing it down.
    rig.paste (blobOf ("answer", "v=0 their answer"));
    pumpMessages();
    ASSERT_TRUE (rig.failures.empty());
    EXPECT_EQ (rig.service().getPendingPasteOfferSlot(), 0u) << "an answered link waits for no reply";

    // The answered link has not opened yet: its connection is still being made when the next link is offered.
    EXPECT_EQ (rig.createLink(), 2u);
    EXPECT_TRUE (alive->load()) << "the answered link was withdrawn";
    EXPECT_EQ (rig.service().getPairingState (first), ConnectivityService::pairingAnswerApplied);
    rig.linkOf (first)->open();
    EXPECT_TRUE (rig.service().isLinkOpen (first));
}

TEST (PasteLink, APastedOfferIsAnsweredWithTheGatherBudgetArmed)
{
    const LogWatch log;
    PasteRig rig;
    rig.service().restoreKeptLane (3, "Dan", 1000);

    rig.paste (blobOf ("offer", "v=0 their offer"), 3);
    ASSERT_TRUE (pumpUntil ([&] { return rig.service().hasLink (3); }));
    auto* link = rig.linkOf (3);
    EXPECT_FALSE (link->offerer);
    EXPECT_EQ (link->remoteSdp, "v=0 their offer");
    EXPECT_EQ (link->remoteType, "offer");
    EXPECT_EQ (rig.service().getPairingState (3), ConnectivityService::pairingAnsweringPaste);
    EXPECT_TRUE (log.contains ("PAIR: a pasted offer is aimed at kept lane 3 - the user opened this paste session from "
                               "that lane's Re-invite"));
    EXPECT_EQ (rig.timers.count (100), 1) << "the budget's poller";
    EXPECT_EQ (rig.timers.count (8000), 1) << "the budget's cap";

    // The test never calls emitLocalDescription, so the cap alone makes the answer go out. The
    // timers are fired by hand, which spares the eight-second wait.
    rig.timers.fire (8000);
    pumpMessages();
    ASSERT_EQ (rig.texts.size(), 1u);
    EXPECT_EQ (engine::decodeSignalBlob (rig.texts[0]).type, "answer");
    EXPECT_TRUE (rig.failures.empty());
}

/** A link built where the previous one was: the allocator often hands a freed block of this size straight back. */
class LinkAtOneAddress final : public FakeLink
{
public:
    using FakeLink::FakeLink;

    // A class-level operator new serves every new-expression for this type, so each link gets the
    // same block. The checks only record a failure; the storage is returned either way.
    static void* operator new (std::size_t size)
    {
        EXPECT_LE (size, sizeof (storage));
        EXPECT_FALSE (inUse) << "one such link at a time";
        inUse = true;
        return storage;
    }

    // Nothing is freed; the block is just marked as available for the next link. The owner holds a
    // PeerLink pointer, and deletion gets here through the virtual destructor.
    static void operator delete (void*) noexcept { inUse = false; }

private:
    // The class is still incomplete here, so its own size cannot be used: the base's size plus 256
    // spare bytes stands in, and operator new checks that it suffices. The alignment suits any
    // ordinary type.
    alignas (std::max_align_t) static inline unsigned char storage[sizeof (FakeLink) + 256] {};
    static inline bool inUse = false;
};

// A budget that recognised its link by pointer alone would take the second link for the first. The
// test forces equal addresses, then fires the old cap before the new one.
TEST (PasteLink, AGatherBudgetOfAReplacedLinkLeavesTheNextLinkAtItsAddressAlone)
{
    // Declared before the rig because the rig's delay seam keeps a reference to it: locals are
    // destroyed in reverse order, so the list outlives the seam.
    std::vector<std::function<void()>> caps; // the gather budgets' caps, in the order they were armed
    PasteRig rig;
    auto& seams = rig.service().seams;
    seams.makeLink = [] (bool offerer, const engine::IceConfig& ice)
    {
        auto link = std::unique_ptr<FakeLink> (new LinkAtOneAddress (offerer, ice));
        link->localSdp = offerer ? "v=0 offer" : "v=0 answer";
        return std::unique_ptr<PeerLink> (std::move (link));
    };
    seams.callAfterDelay = [&rig, &caps] (int delayMs, std::function<void()> call)
    {
        // Only the caps are held back here. The pollers go to the rig's timers, which this test
        // never fires, so no answer can go out except through a cap.
        if (delayMs == engine::GatherBudget::capMs)
            caps.push_back (std::move (call));
        else
            rig.timers.add (delayMs, std::move (call));
    };

    rig.paste (blobOf ("offer", "v=0 first offer"));
    ASSERT_TRUE (pumpUntil ([&] { return caps.size() == 1; }));
    // The slot is searched for, not assumed. If none has a link the loop stops at 5, and the null
    // check below fails the test.
    unsigned slot = 1;
    while (slot < 5 && ! rig.service().hasLink (slot))
        ++slot;
    auto* first = rig.linkOf (slot);
    ASSERT_NE (first, nullptr);

    // The user ends the session and pastes a fresh offer at once; its link lands where the first one was.
    rig.service().abortSessionLinks();
    // The first link must be gone before the second paste, or its storage would still be in use
    // when the next link is built.
    ASSERT_FALSE (rig.service().hasLink (slot));
    rig.paste (blobOf ("offer", "v=0 second offer"));
    ASSERT_TRUE (pumpUntil ([&] { return caps.size() == 2; }));
    // Without the same slot and the same address the rest would prove nothing. After the abort,
    // first serves only as an address to compare with.
    ASSERT_EQ (rig.linkOf (slot), first);
    ASSERT_EQ (rig.linkOf (slot)->remoteSdp, "v=0 second offer");

    caps[0]();
    pumpMessages();
    EXPECT_TRUE (rig.texts.empty()) << "the first link's budget published the second link's answer early";

    // The second budget still has to work: ignoring the stale cap must not have disarmed the live
    // one.
    caps[1]();
    pumpMessages();
    ASSERT_EQ (rig.texts.size(), 1u);
    EXPECT_EQ (engine::decodeSignalBlob (rig.texts[0]).type, "answer");
}

TEST (PasteLink, AnUndecodablePasteTakesNoSlot)
{
    PasteRig rig;
    const auto slotsBefore = rig.processor.getPeerSlots().getSlotCount();
    // One character more than 131072. The last case in the list likewise carries one byte more
    // than 65536.
    const juce::String tooLong = juce::String::repeatedString ("A", 131073);
    for (const auto& pasted :
         { juce::String(), juce::String ("not a link at all"), juce::Base64::toBase64 ("offer v=0"),
           blobOf ("offer", ""), tooLong, blobOf ("offer", std::string (65537, 'v')) })
    {
        // A fresh watch for each paste, so a rejection logged for an earlier one cannot satisfy
        // this check. The empty paste is logged with 0 chars.
        const LogWatch log;
        rig.paste (pasted);
        pumpMessages();
        EXPECT_TRUE (log.contains ("PAIR: pasted blob REJECTED - it did not decode (" + juce::String (pasted.length()) +
                                   " chars); it is probably truncated or altered in transit"))
            << pasted.substring (0, 40);
    }
    EXPECT_EQ (rig.linksMade(), 0);
    EXPECT_EQ (rig.processor.getPeerSlots().getSlotCount(), slotsBefore);
    EXPECT_TRUE (rig.texts.empty());
}

TEST (PasteLink, APastedAnswerIsAppliedOrRefusedWithItsReason)
{
    const auto answer = blobOf ("answer", "v=0 their answer");
    struct Case
    {
        const char* what;
        std::function<void (PasteRig&, unsigned slot)> arrange; // null: no link offer at all
        std::vector<Failure> failures;
        const char* line; // what the log says of it
    };
    // A torn-down link expects linkGone, not noLinkWaiting: the service still remembers the offer
    // after its slot was taken down.
    const std::vector<Case> cases {
        { "no link waits",
          nullptr,
          { Failure::noLinkWaiting },
          "PAIR: an answer was pasted with no connection link waiting for one" },
        { "the link is gone",
          [] (PasteRig& rig, unsigned slot) { rig.service().teardownSlot (slot, true); },
          { Failure::linkGone },
          "PAIR: the connection link this answer belongs to is gone (slot 1)" },
        { "the transport refuses it",
          [] (PasteRig& rig, unsigned slot) { rig.linkOf (slot)->acceptRemote = false; },
          { Failure::replyUnusable },
          "PAIR: the pasted answer was refused by the transport on slot 1" },
        { "already connected",
          [] (PasteRig& rig, unsigned slot) { rig.linkOf (slot)->markOpen(); },
          { Failure::alreadyConnected },
          "PAIR: that connection link is already connected; the pasted answer is redundant" },
        { "accepted", [] (PasteRig&, unsigned) {}, {}, "PAIR: pasted answer applied on slot 1 - connecting" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const LogWatch log;
        PasteRig rig;
        unsigned slot = 0;
        if (c.arrange)
        {
            slot = rig.createLink();
            // The expected log lines name slot 1 literally, so the offer has to land there.
            ASSERT_EQ (slot, 1u);
            c.arrange (rig, slot);
        }
        rig.paste (answer);
        pumpMessages();
        EXPECT_EQ (rig.failures, c.failures);
        EXPECT_TRUE (log.contains (c.line));
        if (! c.failures.empty())
        {
            // The offer made by createLink is never emitted in this test, so any text here could
            // only be a reply to the refused answer.
            EXPECT_TRUE (rig.texts.empty());
            continue;
        }
        EXPECT_EQ (rig.linkOf (slot)->remoteSdp, "v=0 their answer");
        EXPECT_EQ (rig.service().getPairingState (slot), ConnectivityService::pairingAnswerApplied);
        // The rig's clock stands still unless a test moves it, so the deadline is exactly 60000 ms
        // after the start value.
        EXPECT_EQ (rig.service().getPairingDeadline (slot), ConnectivityRig::startMs + 60000);
        EXPECT_EQ (rig.texts, (std::vector<juce::String> { juce::String() })) << "an empty reply: the answer was taken";
    }
}

TEST (PasteLink, AnOfferTheTransportRefusesGivesTheSlotBackAndReportsIt)
{
    for (const bool kept : { false, true })
    {
        SCOPED_TRACE (kept ? "kept lane" : "new slot");
        const LogWatch log;
        PasteRig rig;
        // Set on the rig before the paste, because the link is made and given the offer while
        // messages are pumped, too late to change the link itself.
        rig.acceptRemoteDescriptions = false;
        const unsigned lane = kept ? 3 : 0;
        if (kept)
            rig.service().restoreKeptLane (3, "Dan", 1000);

        rig.paste (blobOf ("offer", "v=0 their offer"), lane);
        // Waits for the report as well as the link, since the checks below look at the state after
        // the refusal was handled.
        ASSERT_TRUE (pumpUntil ([&] { return rig.linksMade() == 1 && ! rig.failures.empty(); }));
        const unsigned slot = kept ? 3 : 1;
        EXPECT_FALSE (rig.service().hasLink (slot)) << "nothing is left waiting on the slot";
        EXPECT_EQ (rig.isPresent (slot), true) << "a kept lane stays; the primary slot is never freed";
        EXPECT_EQ (rig.failures, (std::vector<Failure> { Failure::replyUnusable }));
        EXPECT_TRUE (log.contains ("PAIR: the pasted offer was refused by the transport on slot " +
                                   juce::String (slot) +
                                   (kept ? " - the lane stays offline" : " - the slot is released")));
        EXPECT_EQ (rig.timers.count (8000), 0) << "no gather budget for a refused offer";
    }
}

TEST (PasteLink, AJoinWhileAPeerIsConnectedIsRefused)
{
    PasteRig rig;
    rig.connect (2);
    rig.paste (blobOf ("offer", "v=0 their offer"));
    pumpMessages();
    // This refusal arrives through the conflict hook. The connected peer sits on slot 2, so having
    // the primary slot free is not enough to let a join through.
    EXPECT_EQ (rig.conflicts, 1);
    EXPECT_EQ (rig.linksMade(), 1) << "only the live peer's link";
}

} // namespace
} // namespace kestrove::rewrite::testing
