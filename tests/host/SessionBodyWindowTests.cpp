// The session body in the window end to end: the built module in tools/host (audio in real time, window open on a
// private X server) hosts a session by code, and two session drivers (tools/sessionpeer), each in a network
// namespace of its own, join it with that code and are admitted in the window. While both drivers record eight
// beats, the window's playlist grows their clips live: three lanes (the own and one per peer), each peer's clip
// on the beats it recorded, in the lane's colour, with waveform peaks, and the playhead where the host stopped.
// Everything is read off the window's own captures.

#include "editor/PluginEditor.h"
#include "editor/lanes/LaneFacts.h"
#include "editor/session/SessionShellSnapshot.h"
#include "engine/foundation/SettingsKeys.h"
#include "host/BodyLab.h"
#include "host/EditorHost.h"
#include "host/WindowLab.h"
#include "support/BrokerStandIn.h"
#include "support/NetNamespace.h"
#include "support/SessionLab.h"
#include "support/TestEnvironment.h"
#include "support/WaitUntil.h"
#include "tokens/Tokens.h"

#include <array>
#include <cmath>
#include <iostream>
#include <random>
#include <utility>

namespace kestrove::rewrite::testing
{
namespace
{
using namespace window_lab;

// The playlist at the default zoom: lane headers 248 px wide, 8 px per beat, lanes 96 px tall under the body's
// 52 px header strip and the 34 px ruler.
constexpr int kHeaders = 248, kPixelsPerBeat = 8, kBodyTop = 52 + 34, kLaneHeight = 96;
constexpr int kTakeBeats = 8;
// Where the host's own transport stops before the peers record: past their takes, inside the 16-beat timeline.
constexpr int kHostStopBeat = 12;
constexpr int kDriverWaitMs = labWaitMs;
constexpr std::array<const char*, 2> kPeers { "b", "c" };

int windowLaneTop (int lane)
{
    return kBodyTop + lane * kLaneHeight;
}

int beatX (double beat)
{
    return kHeaders + (int) std::lround (beat * kPixelsPerBeat);
}

/** The inside of a lane between two beats, short of its top and bottom edges (header rows, clip borders). */
juce::Rectangle<int> laneArea (int lane, double fromBeat, double toBeat)
{
    return { beatX (fromBeat) + 2, windowLaneTop (lane) + 12, beatX (toBeat) - beatX (fromBeat) - 4, kLaneHeight - 24 };
}

/** The mean of the lane-coloured pixels of an area (transparent black when there are none). */
juce::Colour meanSaturated (const juce::Image& image, juce::Rectangle<int> area)
{
    double r = 0, g = 0, b = 0;
    int n = 0;
    area = area.getIntersection (image.getBounds());
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
        {
            const auto c = image.getPixelAt (x, y);
            if (saturatedPixels (image, { x, y, 1, 1 }) == 0)
                continue;
            r += c.getRed();
            g += c.getGreen();
            b += c.getBlue();
            ++n;
        }
    return n == 0 ? juce::Colour() : juce::Colour ((juce::uint8) (r / n), (juce::uint8) (g / n), (juce::uint8) (b / n));
}

float hueDistance (juce::Colour one, juce::Colour two)
{
    const auto d = std::abs (one.getHue() - two.getHue());
    return std::min (d, 1.0f - d);
}

/** The column of the peer lanes, right of the takes, whose pixels changed most between two captures, and in how
    many of the lanes' rows it changed. */
std::pair<int, int> mostChangedColumn (const juce::Image& before, const juce::Image& after)
{
    int best = -1, bestRows = 0;
    for (int x = beatX (kTakeBeats) + 8; x < std::min (before.getWidth(), after.getWidth()); ++x)
    {
        int rows = 0;
        for (int y = windowLaneTop (1); y < windowLaneTop (3); ++y)
            rows += before.getPixelAt (x, y) != after.getPixelAt (x, y) ? 1 : 0;
        if (rows > bestRows)
            best = x, bestRows = rows;
    }
    return { best, bestRows };
}

/** Seeded noise whose level rises beat by beat, so that the height of its waveform tells the beats apart. */
juce::AudioBuffer<float> risingNoise()
{
    const auto spb = samplesPerBeat();
    juce::AudioBuffer<float> audio (2, (int) ((kTakeBeats + 1) * spb));
    std::mt19937 random (kNoiseSeed);
    std::uniform_real_distribution<double> noise (-1.0, 1.0);
    for (int i = 0; i < audio.getNumSamples(); ++i)
    {
        const auto level = 0.06 * (1.0 + std::floor (i / spb));
        const auto v = (float) (std::round (noise (random) * level * 8388608.0) / 8388608.0);
        audio.setSample (0, i, v);
        audio.setSample (1, i, v);
    }
    return audio;
}

/** How many rows of a lane the waveform covers in the middle of a beat. */
int waveformHeight (const juce::Image& image, int lane, int beat)
{
    const int x = beatX (beat + 0.5);
    int rows = 0;
    for (int y = windowLaneTop (lane) + 4; y < windowLaneTop (lane + 1) - 4; ++y)
        rows += saturatedPixels (image, { x - 1, y, 3, 1 }) > 0 ? 1 : 0;
    return rows;
}

/** The colour index each peer's lane gets: peers take theirs first, in slot order, so the own lane's does not
    matter to them. */
std::array<int, 2> expectedPeerColours()
{
    std::vector<editor::ColourRequest> requests;
    for (std::uint32_t slot = 1; slot <= 2; ++slot)
    {
        const juce::String name (kPeers[slot - 1]);
        requests.push_back (
            { slot, name, (int) (shell::shellsnap::fnv1a32 (name) % (std::uint32_t) tokens::Tokens::numLaneColours) });
    }
    const auto colours = editor::assignLaneColours (requests);
    return { colours.at (1), colours.at (2) };
}

TEST (SessionBodyWindow, TwoPeersRecordingEightBeatsGrowTheirClipsLiveOnTheirLanes)
{
    SKIP_WITHOUT_NETWORK_NAMESPACES();
    BodyLab body;
    if (! body.usable())
        GTEST_SKIP() << "the X server or the namespaces could not be made";
    ASSERT_TRUE (body.open());
    auto& a = *body.a;
    const auto code = body.hostAndCopyCode();
    ASSERT_TRUE (code.isNotEmpty()) << a.log() << a.output();
    // b plays noise rising beat by beat, c steady noise.
    ASSERT_TRUE (writeWav24 (body.scratch / "rising.wav", risingNoise()));
    auto& b = body.startDriver ("b", { "--input", (body.scratch / "rising.wav").getFullPathName() });
    auto& c = body.startDriver ("c", { "--noise", "12" });
    ASSERT_TRUE (body.joinAndAdmit (b, code, 1)) << a.log();
    ASSERT_TRUE (body.joinAndAdmit (c, code, 2)) << a.log();
    for (auto* driver : { &b, &c })
        ASSERT_TRUE (SessionLab::waitForState (
            *driver, [] (auto& s) { return s["connected"] == "1"; }, kConnectWaitMs));

    // Three lanes: A's own, then b's and c's in slot order.
    ASSERT_TRUE (a.waitForLog ("names=0:a,1:b,2:c,", kConnectWaitMs)) << a.log();
    const auto connected = body.capture ("a-03-connected");

    // The host's transport plays to beat 12 and stops there: the playhead is drawn at that beat, across the lanes.
    EXPECT_FALSE (a.step ("play 0 " + juce::String (kHostStopBeat)).startsWith ("FAILED"));
    EXPECT_FALSE (a.step ("await-stopped").startsWith ("FAILED"));
    // The window draws the stopped playhead on a pass of its own, and a loaded machine may first show a pass drawn
    // while the transport still ran: captured until the column across the lanes is the one where it stopped.
    juce::Image atZero;
    EXPECT_TRUE (waitUntil (
        [&]
        {
            atZero = body.capture ("a-04-peers-at-beat-0");
            const auto [moved, across] = mostChangedColumn (connected, atZero);
            return across > kLaneHeight && std::abs (moved - beatX (kHostStopBeat)) <= 2;
        },
        kConnectWaitMs));
    const auto [column, rows] = mostChangedColumn (connected, atZero);
    EXPECT_NEAR (column, beatX (kHostStopBeat), 2) << "the playhead where the host stopped";
    EXPECT_GT (rows, kLaneHeight) << "the playhead across the peer lanes";

    // Both peers record eight beats at once; A's window is captured at their fourth beat and after their eighth.
    for (auto* driver : { &b, &c })
        driver->writeLine ("play 0 " + juce::String (kTakeBeats));
    const bool halfway = waitUntil (
        [&]
        {
            for (auto* driver : { &b, &c })
                if (SessionLab::state (*driver)["beat"].getDoubleValue() < kTakeBeats / 2)
                    return false;
            return true;
        },
        kDriverWaitMs);
    ASSERT_TRUE (halfway);
    // What the peers recorded reaches A a little behind them: captured until both lanes show the start of a clip.
    juce::Image atFour;
    EXPECT_TRUE (waitUntil (
        [&]
        {
            atFour = body.capture ("a-05-peers-at-beat-4");
            return saturatedPixels (atFour, laneArea (1, 0, kTakeBeats)) > 0 &&
                   saturatedPixels (atFour, laneArea (2, 0, kTakeBeats)) > 0;
        },
        kConnectWaitMs));
    for (auto* driver : { &b, &c })
        ASSERT_GE (SessionLab::takeOf (*driver, kTakeBeats), kTakeBeats);

    // The whole takes reach A shortly after: captured until both lanes show waveform in their last beat.
    juce::Image atEight;
    const bool whole = waitUntil (
        [&]
        {
            atEight = body.capture ("a-06-peers-at-beat-8");
            for (int lane = 1; lane <= 2; ++lane)
                if (saturatedPixels (atEight, laneArea (lane, kTakeBeats - 1, kTakeBeats)) < kPixelsPerBeat * 4)
                    return false;
            return true;
        },
        kConnectWaitMs);
    EXPECT_TRUE (whole) << a.log();

    const auto colours = expectedPeerColours();
    const auto& theme = tokens::tokensForTheme (tokens::kDefaultTheme);
    for (int lane = 1; lane <= 2; ++lane)
    {
        SCOPED_TRACE (kPeers[(size_t) lane - 1]);
        const auto take = laneArea (lane, 0, kTakeBeats);
        const int counts[] = { saturatedPixels (atZero, take), saturatedPixels (atFour, take),
                               saturatedPixels (atEight, take) };
        std::cout << "[ measured ] lane " << kPeers[(size_t) lane - 1] << ": " << counts[0] << " -> " << counts[1]
                  << " -> " << counts[2] << " lane-coloured pixels at beats 0, 4, 8\n";
        EXPECT_EQ (counts[0], 0) << "nothing before the peer records";
        EXPECT_GT (counts[1], 0) << "the clip appears while the peer records";
        EXPECT_GT (counts[2], counts[1]) << "and grows with the take";

        // Waveform peaks on every beat of the take, nothing on the beats after it (short of the playhead).
        for (int beat = 0; beat < kTakeBeats; ++beat)
            EXPECT_GT (saturatedPixels (atEight, laneArea (lane, beat, beat + 1)), kPixelsPerBeat * 2) << beat;
        EXPECT_EQ (saturatedPixels (atEight, laneArea (lane, kTakeBeats + 0.5, kHostStopBeat - 0.5)), 0);

        // In the lane's colour: the peaks' mean hue is the palette colour the lane facts give the peer, nearer to it
        // than to any other lane colour of another hue.
        const auto expected = theme.lane (colours[(size_t) lane - 1]);
        const auto seen = meanSaturated (atEight, take);
        EXPECT_LT (hueDistance (seen, expected), 0.04f)
            << seen.toDisplayString (false) << " against " << expected.toDisplayString (false);
    }
    // The peaks follow the audio: b's waveform stands taller beat by beat as its level rises, c's stays level.
    juce::String heights;
    for (int beat = 0; beat < kTakeBeats; ++beat)
        heights << waveformHeight (atEight, 1, beat) << "/" << waveformHeight (atEight, 2, beat) << " ";
    std::cout << "[ measured ] waveform rows per beat (b/c): " << heights << "\n";
    EXPECT_GT (waveformHeight (atEight, 1, kTakeBeats - 1), waveformHeight (atEight, 1, 0) + 8) << heights;
    for (int beat = 1; beat < kTakeBeats; ++beat)
        EXPECT_GE (waveformHeight (atEight, 1, beat), waveformHeight (atEight, 1, beat - 1)) << beat << ": " << heights;
    EXPECT_NEAR (waveformHeight (atEight, 2, kTakeBeats - 1), waveformHeight (atEight, 2, 0), 4) << heights;

    // The own lane records A's silent input while the host plays: no waveform on it.
    EXPECT_EQ (saturatedPixels (atEight, laneArea (0, 0.5, kTakeBeats)), 0);

    for (auto* driver : { &b, &c })
    {
        driver->writeLine ("quit");
        EXPECT_EQ (driver->waitForExit (SessionLab::lineWaitMs), 0) << outputTail (*driver);
    }
    EXPECT_EQ (a.finish(), 0) << a.output();
}
/** The chunk files of a peer slot anywhere in a host's project caches. */
int cachedChunkFiles (const WindowHost& host, int slot)
{
    int count = 0;
    for (const auto& folder :
         host.settings.findChildFiles (juce::File::findDirectories, true, "peer-" + juce::String (slot)))
        count += folder.getNumberOfChildFiles (juce::File::findFiles, "*.kschunk");
    return count;
}

// b records into A's session and leaves while A's pairing popover lists the session's peers: A keeps b's lane,
// offline, with b's take cached. The row's Remove asks first; the answer removes the lane and deletes the take.
TEST (SessionBodyWindow, RemoveOnAnOfflinePeerRowOfPairAsksThenDeletesTheKeptLaneAndItsCache)
{
    SKIP_WITHOUT_NETWORK_NAMESPACES();
    BodyLab body ("session-body-remove");
    if (! body.usable())
        GTEST_SKIP() << "the X server or the namespaces could not be made";
    auto& twin = body.twin;
    auto& pop = twin.popover();
    pop.setState (Popover::hosting);
    pop.setSessionCode ("quiet-azure-otter");
    std::vector<Popover::PeerRow> rows (1);
    rows[0].name = "b";
    rows[0].offline = true;
    rows[0].slot = 1;
    pop.setPeerRows (std::move (rows));
    const auto removeRow = twin.centreOf (pop.peerRemoveButtons[0]);
    shell::ToastStack::Spec question;
    question.kind = shell::ToastStack::Warning;
    question.sticky = true;
    question.title = "Remove b's lane?";
    question.body = "Their cached audio in this project will be deleted. You can re-invite them any time.";
    question.actionLabel = "Remove";
    auto& toasts = twin.editor->getToasts();
    const auto answer = twin.centreOf (toasts.findToast (toasts.push (question))->getActionButton());
    const auto invite = twin.centreOf (twin.editor->getHeader().inviteButton);

    ASSERT_TRUE (body.open());
    auto& a = *body.a;
    const auto code = body.hostAndCopyCode();
    ASSERT_TRUE (code.isNotEmpty()) << a.log() << a.output();
    auto& b = body.startDriver ("b", { "--noise", "12" });
    ASSERT_TRUE (body.joinAndAdmit (b, code, 1)) << a.log();
    b.writeLine ("play 0 4");
    ASSERT_TRUE (waitUntil ([&] { return cachedChunkFiles (a, 1) > 0; }, kConnectWaitMs)) << a.log();
    // A watches Pair's peer list (Invite, with b connected) as b leaves: the card turns to the session's invite,
    // listing b offline with its row buttons.
    ASSERT_TRUE (a.click (invite));
    ASSERT_TRUE (a.waitForLog ("PAIR: openInviteSurface - pairState=3", kConnectWaitMs)) << a.log();
    body.capture ("a-19-paired");
    b.writeLine ("quit");
    EXPECT_EQ (b.waitForExit (SessionLab::lineWaitMs), 0) << outputTail (b);
    ASSERT_TRUE (a.waitForLog ("PAIR: last live peer gone - converting open Paired panel to Invited", kConnectWaitMs))
        << a.log();
    ASSERT_TRUE (captureUntil (a, body.folder, "a-20-offline-row",
                               [&] (const juce::File& f)
                               {
                                   return areasDiffer (body.folder.getChildFile ("a-19-paired.png"), f,
                                                       { removeRow.x - 10, removeRow.y - 6, 20, 12 });
                               }))
        << a.log();
    const juce::String removed ("removePeerLane slot 1: releasing a kept lane at the user's request");
    ASSERT_TRUE (a.click (removeRow));
    EXPECT_TRUE (captureUntil (a, body.folder, "a-21-asked",
                               [&] (const juce::File& f)
                               {
                                   return areasDiffer (body.folder.getChildFile ("a-20-offline-row.png"), f,
                                                       { answer.x - 20, answer.y - 8, 40, 16 });
                               }))
        << "the question shows";
    EXPECT_FALSE (a.log().contains (removed)) << "nothing removed before the answer";
    EXPECT_GT (cachedChunkFiles (a, 1), 0);

    ASSERT_TRUE (a.click (answer));
    EXPECT_TRUE (a.waitForLog (removed, kConnectWaitMs)) << a.log();
    EXPECT_EQ (cachedChunkFiles (a, 1), 0) << "b's cached take is gone";
    EXPECT_TRUE (body.capture ("a-22-removed").isValid());
    EXPECT_EQ (a.finish(), 0) << a.output();
}

/** Mean brightness (0..255) of an area of a capture. */
double brightness (const juce::Image& image, juce::Rectangle<int> area)
{
    double sum = 0;
    int n = 0;
    area = area.getIntersection (image.getBounds());
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x, ++n)
            sum += image.getPixelAt (x, y).getBrightness() * 255.0;
    return n == 0 ? 0.0 : sum / n;
}

TEST (SessionBodyWindow, APeerLaneOpensItsSyncCardWhichFollowsThePeerLeavingAndClosesOnAPressOutside)
{
    SKIP_WITHOUT_NETWORK_NAMESPACES();
    BodyLab body;
    if (! body.usable())
        GTEST_SKIP() << "the X server or the namespaces could not be made";
    // Where b's lane header is pressed (left of its M and S squares and above its gain slider), and where its card
    // stands: the twin opens the card for the same anchor.
    const juce::Point<int> header (140, windowLaneTop (1) + 30);
    body.twin.editor->openPeerPopover (1, { header.x, header.y, 1, 1 });
    auto& twinCard = body.twin.editor->getPeerSyncPopover();
    const auto card = twinCard.cardBounds() + body.twin.areaOf (twinCard).getPosition();
    // Behind the scrim, away from the card: the own lane's timeline right of it.
    const juce::Rectangle<int> behind (card.getRight() + 40, windowLaneTop (0) + 10, 200, kLaneHeight - 20);
    ASSERT_FALSE (card.intersects (behind));

    ASSERT_TRUE (body.open());
    auto& a = *body.a;
    const auto code = body.hostAndCopyCode();
    ASSERT_TRUE (code.isNotEmpty()) << a.log() << a.output();
    auto& b = body.startDriver ("b", { "--noise", "12" });
    const juce::String pairClosed ("PAIR: setPairOpen(closed) mode");
    const int pairClosesBefore = a.logCount (pairClosed);
    ASSERT_TRUE (body.joinAndAdmit (b, code, 1)) << a.log();
    ASSERT_TRUE (SessionLab::waitForState (
        b, [] (auto& s) { return s["connected"] == "1"; }, kConnectWaitMs));
    ASSERT_TRUE (a.waitForLog ("names=0:a,1:b,", kConnectWaitMs)) << a.log();
    // The brightness the card's scrim is measured against is the window's once the pairing popover, open since
    // the code was made, has gone with its own scrim: the window closes it when it sees the peer connect, which
    // on a busy message thread comes after the log above, and draws the change later still.
    ASSERT_TRUE (a.waitForLogWhere ([&] (const juce::String& log)
                                    { return countOccurrences (log, pairClosed) > pairClosesBefore; },
                                    kConnectWaitMs))
        << a.log();
    double lastBrightness = -1.0;
    ASSERT_TRUE (captureUntil (a, body.folder, "a-10-connected",
                               [&] (const juce::File& capture)
                               {
                                   const auto now = brightness (loadPng (capture), behind);
                                   return std::abs (now - std::exchange (lastBrightness, now)) < 0.5;
                               }));
    const auto connected = loadPng (body.folder.getChildFile ("a-10-connected.png"));

    // The press on b's lane header opens b's card over a dimmed window.
    ASSERT_TRUE (a.click (header));
    juce::Image open;
    ASSERT_TRUE (waitUntil (
        [&]
        {
            open = body.capture ("a-11-card-open");
            return areasDiffer (body.folder.getChildFile ("a-10-connected.png"),
                                body.folder.getChildFile ("a-11-card-open.png"), card);
        },
        kConnectWaitMs));
    EXPECT_LT (brightness (open, behind), brightness (connected, behind) - 2.0) << "the scrim dims the window";

    // b leaves while its card is open: the card follows it going offline, and the window keeps running.
    b.writeLine ("quit");
    EXPECT_EQ (b.waitForExit (SessionLab::lineWaitMs), 0) << outputTail (b);
    juce::Image left;
    EXPECT_TRUE (waitUntil (
        [&]
        {
            left = body.capture ("a-12-peer-left");
            return areasDiffer (body.folder.getChildFile ("a-11-card-open.png"),
                                body.folder.getChildFile ("a-12-peer-left.png"), card);
        },
        kConnectWaitMs))
        << a.log();
    // b keeps its lane, offline and named: its card stays open over the dimmed window, showing it offline.
    EXPECT_LT (brightness (left, behind), brightness (connected, behind) - 2.0);

    // A press outside the card closes it: the window behind is as bright as before it opened.
    const auto outside = behind.getCentre();
    ASSERT_TRUE (a.click (outside));
    juce::Image closed;
    EXPECT_TRUE (waitUntil (
        [&]
        {
            closed = body.capture ("a-13-card-closed");
            return std::abs (brightness (closed, behind) - brightness (connected, behind)) < 1.0;
        },
        kConnectWaitMs));
    EXPECT_EQ (a.finish(), 0) << a.output();
}
} // namespace
} // namespace kestrove::rewrite::testing
