// The session body in the window: the playlist fed from the pass (lanes, timeline, playhead), the lane actions
// heard in what the processor renders, the removal and resync of peer lanes, annotations, and the footer and
// cloud status texts.

#include "connectivity/ConnectivityRig.h"
#include "editor/PluginEditor.h"
#include "editor/SessionEditorSupport.h"
#include "editor/cloud/CloudStatus.h"
#include "editor/lanes/LaneFacts.h"
#include "engine/timeline/HostTransportSnapshot.h"
#include "playhead/ScriptedPlayHead.h"
#include "plugin/PluginProcessor.h"
#include "support/LogWatch.h"
#include "support/ScriptedShellSources.h"
#include "ui/UiTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kestrove::rewrite::testing
{
namespace
{
// The bytes C2 B7 are the UTF-8 form of the middle dot, so the string goes through fromUTF8
// instead of the plain char constructor, which expects ASCII. Lane titles and footer texts are
// compared with this exact separator, spaces included.
const juce::String editorDot = juce::String::fromUTF8 (" \xc2\xb7 ");

// Counts the repaint requests that reach a component from itself or any of its children, and keeps where the
// first one came from so that a failure can say.
struct RepaintCounter : juce::CachedComponentImage
{
    // Both pointers are borrowed from the test, so the counter has to be taken off the component
    // before those variables go out of scope. firstCaller may be null, in which case requests are
    // counted without a backtrace.
    int* count;
    juce::String* firstCaller;
    RepaintCounter (int* c, juce::String* caller) : count (c), firstCaller (caller) {}
    void paint (juce::Graphics&) override {}
    bool invalidateAll() override { return note(); }
    bool invalidate (const juce::Rectangle<int>&) override { return note(); }
    void releaseResources() override {}

    // Both invalidate calls end here, so a full and a partial request each add one to the count.
    bool note()
    {
        // The backtrace is taken when the count goes from 0 to 1. Setting the count back to 0
        // therefore arms it again for the next request.
        if (++*count == 1 && firstCaller != nullptr)
            *firstCaller = juce::SystemStats::getStackBacktrace();
        // Returning true lets JUCE carry the repaint on to the parent, so counting does not
        // swallow it.
        return true;
    }
};

// Holds a processor and an editor that runs on a scripted clock and scripted sources. Nothing
// moves until a test calls passFor, so each test changes state first, then runs passes, then looks
// at the window. The processor is declared before the editor, so the editor is destroyed first.
struct BodyFixture : ::testing::Test
{
    PluginProcessor processor { false };
    // The editor's notion of time, in milliseconds. It is read through the counter seam and moves
    // when passFor adds to it, so durations in these tests cost no real waiting.
    juce::uint32 clock = 0x40000000u;
    ScriptedShellSources* sources = nullptr;
    std::unique_ptr<PluginEditor> editor;

    void SetUp() override
    {
        auto scripted = std::make_unique<ScriptedShellSources>();
        // The raw pointer is taken before the sources are moved into the seams. The fixture keeps
        // it to script them later but does not own them.
        sources = scripted.get();
        PluginEditor::Seams seams;
        seams.counter = [this] { return clock; };
        seams.sources = std::move (scripted);
        // With the timer off, passes come from passFor alone, which makes the number of passes in
        // a test exact.
        seams.startTimer = false;
        editor = std::make_unique<PluginEditor> (processor, std::move (seams));
        editor->setFirstRunStep (0);
    }

    // Creates the slot if needed and then sets its name. Calling it before connect matters,
    // because connect changes the slot without creating it.
    void name (int slot, const juce::String& displayName)
    {
        processor.getPeerSlots().ensureSlot (slot);
        processor.getPeerSlots().withSlot (slot, [&] (engine::PeerSlot& s) { s.displayName = displayName; });
    }

    // Keeps three views of a connection in step: the scripted source, the slot's live flag and the
    // processor's peer count. Slots count from 1 while the source's array counts from 0, so slot
    // 0, the own lane, must not be passed.
    void connect (int slot, bool on)
    {
        sources->connected[(size_t) slot - 1] = on;
        processor.getPeerSlots().withSlot (slot, [on] (engine::PeerSlot& s) { s.live.store (on); });
        // The count is taken afresh from the whole array, so connecting the same slot twice does
        // not count it twice. With slots 1 and 2 on, dropping slot 1 gives 1.
        int count = 0;
        for (bool c : sources->connected)
            count += c ? 1 : 0;
        processor.setConnectedPeerCount (count);
    }

    // Runs one pass for every 50 ms begun: 100 gives two passes and 120 gives three, with the
    // clock then 150 ms on. The pass comes before the clock moves, so the first one sees the time
    // as it stood at the call.
    void passFor (juce::uint32 ms)
    {
        for (juce::uint32 t = 0; t < ms; t += 50)
        {
            editor->runPass();
            clock += 50;
        }
    }

    // Publishes a host position at 120 BPM into the capture status. The window picks it up in a
    // pass, so callers follow this with passFor before they look at the playlist.
    void transport (bool playing, double ppq)
    {
        juce::AudioPlayHead::PositionInfo info;
        info.setIsPlaying (playing);
        info.setPpqPosition (ppq);
        info.setBpm (120.0);
        publishHostSnapshot (processor.getCaptureStatus(), info);
    }

    shell::PlaylistView& playlist() { return editor->getActiveBody().playlist; }

    // Gives the match with the lowest id that is not closing, or null. Once one of two equal
    // questions has been answered and is closing, the same call therefore finds the other.
    widgets::KSToast* toast (const juce::String& title)
    {
        auto& toasts = editor->getToasts();
        // Ids are probed from 1 to 255, so a test that raised more toasts than that would need a
        // higher bound here and in countToasts.
        for (int id = 1; id < 256; ++id)
            if (auto* t = toasts.findToast (id);
                t != nullptr && ! toasts.isClosing (id) && t->getContent().title == title)
                return t;
        return nullptr;
    }

    // Unlike toast(), this also counts toasts that are closing, so one that has just been
    // dismissed still shows up in the number.
    int countToasts (const juce::String& title)
    {
        int n = 0;
        auto& toasts = editor->getToasts();
        for (int id = 1; id < 256; ++id)
            if (auto* t = toasts.findToast (id); t != nullptr && t->getContent().title == title)
                ++n;
        return n;
    }

    /** A session with Ann live on slot 1 and Bob kept offline on slot 2. */
    void startSession()
    {
        name (1, "Ann");
        name (2, "Bob");
        connect (1, true);
        passFor (200);
    }
};

TEST_F (BodyFixture, ASessionShowsEveryLaneOfTheLaneFactsAndHidesTheStartScreen)
{
    // Two passes without any peer: the start screen holds and annotating is off. This is the
    // baseline for the change that startSession brings.
    passFor (100);
    EXPECT_FALSE (editor->getActiveBody().isVisible());
    EXPECT_TRUE (editor->getStartBody().isVisible());
    EXPECT_FALSE (editor->getHeader().annotateButton.isEnabled());

    startSession();
    EXPECT_TRUE (editor->getActiveBody().isVisible());
    EXPECT_FALSE (editor->getStartBody().isVisible());
    EXPECT_TRUE (editor->getHeader().annotateButton.isEnabled());
    EXPECT_EQ (editor->getActiveBody().getBounds(), editor->getLayout().activeBody);
    EXPECT_EQ (playlist().getBounds(), editor->getActiveBody().getLocalBounds());

    const auto& facts = editor->getLaneFacts();
    ASSERT_EQ (playlist().getNumLanes(), 3);
    struct Expected
    {
        int slot;
        juce::String title;
        int colour;
        bool offline;
    };
    // The own name and the colours are read from the lane facts, so the table checks that the
    // playlist agrees with them. Peers are indexed by slot minus one. Bob was named but not
    // connected, so his lane is present and marked offline.
    const Expected expected[] = {
        { 0, facts.ownName + editorDot + "Hub", facts.ownColour, false },
        { 1, "Ann" + editorDot + "Master", facts.peers[0].colour, false },
        { 2, "Bob" + editorDot + "Master", facts.peers[1].colour, true },
    };
    for (int i = 0; i < 3; ++i)
    {
        const auto& lane = *playlist().getLane (i);
        SCOPED_TRACE (expected[i].title);
        EXPECT_EQ (lane.slot, expected[i].slot);
        EXPECT_EQ (lane.title, expected[i].title);
        EXPECT_EQ (lane.colourIndex, expected[i].colour);
        EXPECT_EQ (lane.offline, expected[i].offline);
    }
    EXPECT_NE (facts.peers[0].colour, facts.peers[1].colour);

    // Bob comes online: his lane is described again, without the offline caption.
    connect (2, true);
    // The change reaches the lane through a pass. The lane count stays at 3, since Bob's lane was
    // already there while he was offline.
    passFor (100);
    ASSERT_EQ (playlist().getNumLanes(), 3);
    EXPECT_FALSE (playlist().getLane (2)->offline);
}

TEST_F (BodyFixture, AnUnchangedLaneSetIsNeitherPushedNorRepainted)
{
    // The watch starts before the session so that it catches the lanes' first push as well.
    LogWatch log;
    startSession();
    passFor (200);
    ASSERT_EQ (playlist().getNumLanes(), 3);
    // Kept to compare by address later: the same pointer means the lane component was reused and
    // not built again.
    auto* firstLane = playlist().getLane (0);
    const int passLines = log.countLinesContaining ("LANES: pass ");
    const int setLanesLines = log.countLinesContaining ("LANES: view setLanes");
    // Eight passes have run by now, four in startSession and four after it, yet the lanes were
    // pushed in one of them.
    EXPECT_EQ (passLines, 1);

    // The lanes' waveforms come from the peak cache's own thread, on a loaded machine after the first passes, and
    // drawing them repaints the lanes: the body takes them before the steady passes are counted.
    auto& peaks = processor.getPeakCache();
    // Goes on waiting while any lane key has no published picture or an incomplete one. The wait
    // runs in real time, since the cache's thread does not follow the scripted clock.
    ASSERT_TRUE (waitUntil (
        [&]
        {
            for (const auto key : peaks.laneKeys())
                if (const auto published = peaks.peaksOf (key); published == nullptr || ! published->complete)
                    return false;
            return true;
        },
        10000));
    // One pass hands the finished waveforms to the lanes, so the repaint they cause falls before
    // the counter is installed.
    passFor (50);

    int repaints = 0;
    juce::String firstRepaint;
    // The component takes ownership of the counter, hence the bare new. It hears requests from the
    // body and from the lanes inside it.
    editor->getActiveBody().setCachedComponentImage (new RepaintCounter (&repaints, &firstRepaint));
    repaints = 0; // installing it repaints once
    firstRepaint.clear();
    // Twenty steady passes. If one repaint slips through, the failure message shows where the
    // first came from.
    passFor (1000);
    EXPECT_EQ (repaints, 0) << "the first came from:\n" << firstRepaint;
    EXPECT_EQ (log.countLinesContaining ("LANES: pass "), passLines);
    EXPECT_EQ (log.countLinesContaining ("LANES: view setLanes"), setLanesLines);
    EXPECT_EQ (playlist().getLane (0), firstLane);

    // The same descriptions pushed again by hand change nothing either.
    juce::Array<shell::playlist::LaneSpec> same;
    // Each description is read back from the lane that shows it, so the set equals what the
    // playlist already holds. A field left out would keep its default value, and the push could
    // then count as a change.
    for (int i = 0; i < playlist().getNumLanes(); ++i)
    {
        const auto& lane = *playlist().getLane (i);
        shell::playlist::LaneSpec spec;
        spec.kind = lane.kind;
        spec.sharingState = lane.sharingState;
        spec.slot = lane.slot;
        spec.streamId = lane.streamId;
        spec.label = lane.label;
        spec.status = lane.status;
        spec.title = lane.title;
        spec.subtitle = lane.subtitle;
        spec.colourIndex = lane.colourIndex;
        spec.offline = lane.offline;
        spec.gain = lane.gain;
        spec.muted = lane.muted;
        spec.soloed = lane.soloed;
        same.add (spec);
    }
    playlist().setLanes (same);
    EXPECT_EQ (repaints, 0);
    // Removes and deletes the counter while the two locals it points to still exist.
    editor->getActiveBody().setCachedComponentImage (nullptr);
}

TEST_F (BodyFixture, TheTimelineGrowsWithThePlayheadInWholeBarsAndIgnoresBadPositions)
{
    startSession();
    struct Step
    {
        bool playing;
        double ppq;
        float length;
        float playhead;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // The steps build on each other. At 17.5 beats the length goes up to the next whole bar of
    // four beats, 20, and the move back to 9 does not shrink it. NaN and infinity leave it alone.
    // At 5000 the length stops at 1024 while the playhead still reads 5000, and -8 puts the
    // playhead at 0.
    const Step steps[] = {
        { false, 0.0, 16.0f, 0.0f },   { true, 17.5, 20.0f, 17.5f },  { true, 9.0, 20.0f, 9.0f },
        { true, nan, 20.0f, 9.0f },    { true, inf, 20.0f, 9.0f },    { true, 5000.0, 1024.0f, 5000.0f },
        { false, 2.0, 1024.0f, 2.0f }, { true, -8.0, 1024.0f, 0.0f },
    };
    for (const auto& s : steps)
    {
        SCOPED_TRACE (juce::String (s.ppq) + (s.playing ? " playing" : " stopped"));
        transport (s.playing, s.ppq);
        passFor (100);
        EXPECT_EQ (playlist().getViewState().lengthBeats, s.length);
        EXPECT_EQ (editor->getTimelineBeats(), s.length);
        // For NaN and infinity the playhead is held to the finite check below and not to an exact
        // beat.
        if (std::isfinite (s.ppq))
        {
            EXPECT_EQ (playlist().getPlayheadBeat(), s.playhead);
        }
        EXPECT_TRUE (std::isfinite (playlist().getPlayheadBeat()));
    }
}

TEST_F (BodyFixture, PeakAndKeptTakesReachTheLanes)
{
    startSession();
    auto store = processor.getPeerSlots().storeOf (1);
    ASSERT_NE (store, nullptr);
    // Four chunks of one beat each, 960 ticks to the beat, which together cover ticks 0 to 3840.
    for (int beat = 0; beat < 4; ++beat)
        store->put (toneChunk (1, beat), false);
    // The key of the second beat, ticks 960 to 1920. It has to equal the key of the chunk put
    // above in all its fields, since the lane's set of kept takes is searched by the whole key.
    const engine::Chunk::Key kept { 1, 960, 1920, 0, 0 };
    store->setPinned (kept, true);
    auto& cache = processor.getPeakCache();
    ASSERT_TRUE (waitUntil (
        [&]
        {
            // The processor's cache thread makes the passes; a pass run here beside it would share its
            // scratch buffers. It may have published a complete picture of the first beats while the later ones
            // were still being put: wait for the picture of all four.
            cache.notify();
            const auto peaks = cache.peaksOf (1);
            return peaks != nullptr && peaks->complete && ! peaks->runs.empty() &&
                   peaks->runs.front().endTick == 4 * 960;
        },
        30000));
    // The cache has published by now, but the lane receives the picture and the kept keys in a
    // pass.
    passFor (200);
    // For a peer's main stream the lane key is simply the slot number. Stream lanes have keys
    // built by streamLaneKey instead.
    auto* lane = playlist().findLaneByKey (1);
    ASSERT_NE (lane, nullptr);
    ASSERT_NE (lane->lanePeaks, nullptr);
    // Four adjoining beats come out as one run from 0 to 3840, not as four runs.
    EXPECT_EQ (lane->lanePeaks->runs.front().startTick, 0);
    EXPECT_EQ (lane->lanePeaks->runs.front().endTick, 4 * 960);
    ASSERT_NE (lane->pinnedKeys, nullptr);
    EXPECT_EQ (lane->pinnedKeys->count (kept), 1u);
}

TEST_F (BodyFixture, SilenceZeroLengthTakesBadTemposAndALaneGoingBetweenPaintsAreHarmless)
{
    startSession();
    auto store = processor.getPeerSlots().storeOf (1);
    ASSERT_NE (store, nullptr);
    // A marker without audio that spans the first four beats, ticks 0 to 3840.
    store->put (engine::makeSilenceMarker ({ 1, 0, 3840, 0, 0 }), false);
    engine::Chunk empty = toneChunk (1, 6);
    empty.key.tickEnd = empty.key.tickStart; // zero length
    store->put (std::move (empty), false);
    auto& cache = processor.getPeakCache();
    // Waits for a complete picture without asking for runs, because silence and an empty take need
    // not yield one.
    ASSERT_TRUE (waitUntil (
        [&]
        {
            cache.notify();
            const auto peaks = cache.peaksOf (1);
            return peaks != nullptr && peaks->complete;
        },
        30000));

    // Built by hand, as transport() would set a valid tempo of 120.
    juce::AudioPlayHead::PositionInfo info;
    info.setIsPlaying (true);
    info.setPpqPosition (4.0);
    info.setBpm (std::numeric_limits<double>::quiet_NaN());
    publishHostSnapshot (processor.getCaptureStatus(), info);
    // The peer's tempo sits at its slot minus one, like its connected flag. The host's tempo is
    // NaN and Ann's is infinite, so neither can be compared in a meaningful way.
    sources->bpms[0] = std::numeric_limits<double>::infinity();
    // Fifty passes with both bad tempos in place, so a warning that needs some time to appear has
    // the chance to do so before the count at the end.
    passFor (2500);

    auto& body = editor->getActiveBody();
    // Painting into a software image runs the real drawing code without a window on screen.
    juce::Image image (juce::Image::ARGB, body.getWidth(), body.getHeight(), true, juce::SoftwareImageType());
    const auto paint = [&]
    {
        juce::Graphics g (image);
        body.paintEntireComponent (g, false);
    };
    paint();
    // Ann's lane goes between two paints.
    connect (1, false);
    passFor (100);
    // Calls the removal itself and skips the question. Ann was disconnected first because a
    // connected peer's lane is refused.
    editor->removePeerLane (1);
    passFor (100);
    paint();
    EXPECT_EQ (playlist().findLaneByKey (1), nullptr);
    EXPECT_TRUE (std::isfinite (playlist().getViewState().scrollBeats));
    EXPECT_EQ (countToasts ("Tempo mismatch"), 0);
}

//==============================================================================================================
// Lane actions, heard in the processor's output.

struct RenderFixture : BodyFixture
{
    // At this rate a block of 480 samples lasts 10 ms.
    static constexpr double rate = 48000.0;
    static constexpr int block = 480;
    // Loops over beats 0 to 4, the stretch the tests fill with tone chunks. However long a test
    // waits for a lane to be decoded, the play head is still over audio.
    host::ScriptedPlayHead playHead { []
                                      {
                                          host::ScriptedPlayHead::Script s;
                                          s.looping = true;
                                          s.loopStartPpq = 0.0;
                                          s.loopEndPpq = 4.0;
                                          return s;
                                      }() };

    // The play head and the rate are set before prepareToPlay, so the processor is prepared with
    // both in place. The base SetUp comes first, since it builds the editor.
    void SetUp() override
    {
        BodyFixture::SetUp();
        processor.setPlayHead (&playHead);
        processor.setRateAndBufferSizeDetails (rate, block);
        processor.setNonRealtime (true);
        processor.prepareToPlay (rate, block);
    }

    void TearDown() override
    {
        // The processor holds a bare pointer to the play head, and this derived member is
        // destroyed before the base fixture's processor. Taking it off here keeps the processor
        // from holding a dangling pointer.
        processor.releaseResources();
        processor.setPlayHead (nullptr);
    }

    /** The peak of one block's output for a constant input (after a block for the gain ramp). */
    float render (float input)
    {
        juce::AudioBuffer<float> io (2, block);
        juce::MidiBuffer midi;
        float peak = 0.0f;
        // The buffer is processed in place, so the input is filled in again for the second block.
        // The peak is overwritten each time round, which leaves the second block's value, once the
        // gain ramp of the first has passed.
        for (int pass = 0; pass < 2; ++pass)
        {
            for (int ch = 0; ch < 2; ++ch)
                juce::FloatVectorOperations::fill (io.getWritePointer (ch), input, block);
            processor.processBlock (io, midi);
            playHead.advance (block);
            peak = io.getMagnitude (0, block);
        }
        return peak;
    }

    /** The loudest of twenty blocks of silent input: what the lanes play. */
    float loudestOfTwenty()
    {
        // Each render runs two blocks and reports the second, so twenty calls play 40 blocks, or
        // 0.4 s. Taking the loudest keeps a quiet moment in the tone from lowering the result.
        float at = 0.0f;
        for (int i = 0; i < 20; ++i)
            at = juce::jmax (at, render (0.0f));
        return at;
    }

    /** A lane playing the tone (0.25) at its default gain once its mixer has decoded it; its gain slider and mute
        button then change what it plays. The lane is left unmuted at gain 0.4. */
    void expectGainAndMuteChangeWhatTheLanePlays (std::uint32_t slot, std::uint16_t streamId)
    {
        // The assertion below ends this helper and not the test that called it. A caller with more
        // steps to come has to check HasFatalFailure afterwards.
        float level = 0.0f;
        ASSERT_TRUE (waitUntil (
            [&]
            {
                // Rendering is part of the wait: each try moves the play head on and asks the lane
                // for audio again. The bar of 0.15 lies below the expected level, 0.25 times the
                // default gain 0.8, which is 0.2.
                level = render (0.0f);
                return level > 0.15f;
            },
            30000))
            << level;
        EXPECT_NEAR (level, 0.25f * 0.8f, 0.03f);

        auto& p = playlist();
        // The callback is the one the lane's slider uses, so this covers the way from the playlist
        // to the mixer. The level should drop from 0.2 to 0.25 times 0.4, or 0.1.
        p.onLaneGainChange (slot, streamId, 0, 0.4f);
        EXPECT_NEAR (loudestOfTwenty(), 0.25f * 0.4f, 0.02f);

        p.onLaneMuteToggle (slot, streamId, 0, true);
        // The first render after muting is thrown away because the gain may still be ramping down.
        // The next one must be exactly zero, not just quiet.
        render (0.0f);
        EXPECT_EQ (render (0.0f), 0.0f);
        p.onLaneMuteToggle (slot, streamId, 0, false);
        EXPECT_NEAR (loudestOfTwenty(), 0.25f * 0.4f, 0.02f);
    }
};

TEST_F (RenderFixture, TheOwnLanesGainMuteAndSoloChangeTheRenderedInput)
{
    startSession();
    auto& p = playlist();
    struct Case
    {
        const char* what;
        std::function<void()> act;
        float expected;
    };
    // Each case starts from the state the one before left. Gains are held to 0 to 1 and NaN
    // becomes 0, while 0.25 survives the mute. The case for stream 3 runs with both lanes soloed:
    // had it cleared the own lane's solo, the peer's solo would silence the input and give 0
    // instead of 0.25.
    const Case cases[] = {
        { "gain 0.5", [&] { p.onLaneGainChange (0, 0, 0, 0.5f); }, 0.5f },
        { "gain -0.5 is 0", [&] { p.onLaneGainChange (0, 0, 0, -0.5f); }, 0.0f },
        { "gain 1.7 is 1", [&] { p.onLaneGainChange (0, 0, 0, 1.7f); }, 1.0f },
        { "gain NaN is 0", [&] { p.onLaneGainChange (0, 0, 0, std::nanf ("")); }, 0.0f },
        { "gain 0.25", [&] { p.onLaneGainChange (0, 0, 0, 0.25f); }, 0.25f },
        { "muted", [&] { p.onLaneMuteToggle (0, 0, 0, true); }, 0.0f },
        { "unmuted", [&] { p.onLaneMuteToggle (0, 0, 0, false); }, 0.25f },
        { "a peer soloed", [&] { p.onLaneSoloToggle (1, 0, 0, true); }, 0.0f },
        { "own lane soloed too", [&] { p.onLaneSoloToggle (0, 0, 0, true); }, 0.25f },
        { "stream lanes have no solo", [&] { p.onLaneSoloToggle (0, 3, 0, false); }, 0.25f },
        { "the peer unsoloed", [&] { p.onLaneSoloToggle (1, 0, 0, false); }, 0.25f },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        c.act();
        // With a constant input of 1 and no takes stored for the peers, the output's peak is the
        // own lane's gain itself.
        EXPECT_NEAR (render (1.0f), c.expected, 1e-5f);
    }
}

TEST_F (RenderFixture, APeerLanesGainAndMuteChangeWhatItPlays)
{
    startSession();
    auto store = processor.getPeerSlots().storeOf (1);
    ASSERT_NE (store, nullptr);
    // The tone fills the whole loop of the play head, so the lane has audio at each position the
    // renders reach.
    for (int beat = 0; beat < 4; ++beat)
        store->put (toneChunk (1, beat), false);
    // The test switches the main mixer on itself, as no live link is there to do it.
    processor.getPeerSlots().withSlot (1, [] (engine::PeerSlot& s) { s.mainMixer->active.store (true); });

    expectGainAndMuteChangeWhatTheLanePlays (1, 0);
    // A failed wait in the helper has ended only the helper, and the solo check below would mean
    // nothing for a lane that was not heard.
    if (HasFatalFailure())
        return;

    // Soloing the own lane silences the peer.
    playlist().onLaneSoloToggle (0, 0, 0, true);
    // Passes over the fade that follows the solo, so the next render can be held to exactly zero.
    render (0.0f);
    EXPECT_EQ (render (0.0f), 0.0f);
}

TEST_F (RenderFixture, AnOwnReferenceLanesGainAndMuteChangeWhatItPlays)
{
    startSession();
    // The own lane's takes go into the own store under slot 0. They are the material the import
    // below turns into a reference lane.
    for (int beat = 0; beat < 4; ++beat)
        processor.getOwnStore().put (toneChunk (0, beat), false);
    const auto outcome = processor.importSelfLaneAsReferenceWithOutcome ({});
    ASSERT_TRUE (outcome.imported) << outcome.message;
    std::uint16_t streamId = 0;
    {
        // The lane list is shared and guarded by its mutex. The stream id is copied out and the
        // lock given up at the end of this block, before the renders start.
        auto& lanes = processor.getImportedReferenceLanes();
        const std::lock_guard<std::mutex> lock (lanes.mutex);
        ASSERT_EQ (lanes.lanes.size(), 1u);
        streamId = lanes.lanes[0].streamId;
    }

    // The slot is again 0, so it is the stream id that tells the reference lane from the own main
    // lane.
    expectGainAndMuteChangeWhatTheLanePlays (0, streamId);
}

//==============================================================================================================
// Removing and resyncing peer lanes.

TEST_F (BodyFixture, RemovingAKeptLaneAsksFirstThenDeletesItsCacheWithoutALeftToast)
{
    startSession();
    connect (1, false);
    passFor (100);
    // The folder and its file are made by hand, so there is cached audio on disk whose deletion
    // can be observed.
    const auto folder = processor.getProjectCache().projectFolder().getChildFile ("peer-2");
    ASSERT_TRUE (folder.createDirectory());
    ASSERT_TRUE (folder.getChildFile ("take.bin").replaceWithText ("x"));
    processor.getPeerSlots().storeOf (2)->put (toneChunk (2, 0), false);

    editor->askToRemovePeerLane (2);
    auto* question = toast ("Remove Bob's lane?");
    ASSERT_NE (question, nullptr);
    EXPECT_EQ (question->getContent().body,
               "Their cached audio in this project will be deleted. You can re-invite them any time.");
    EXPECT_EQ (question->getContent().actionLabel, "Remove");
    EXPECT_TRUE (folder.exists()) << "nothing goes before the answer";

    LogWatch log;
    question->getActionButton().onClick();
    // The removal is finished some time after the click, so the checks on the folder and the name
    // wait for the closing toast.
    ASSERT_TRUE (waitUntil ([&] { return toast ("Bob's lane was removed") != nullptr; }, 5000));
    EXPECT_FALSE (folder.exists());
    EXPECT_EQ (processor.getPeerDisplayName (2), "");
    EXPECT_TRUE (log.contains ("removePeerLane slot 2: releasing a kept lane at the user's request"));
    passFor (200);
    EXPECT_EQ (playlist().findLaneByKey (2), nullptr);
    // Bob's lane was removed on request and Ann merely dropped her link, so neither of them is
    // announced as having left.
    EXPECT_EQ (countToasts ("Bob left"), 0);
    EXPECT_EQ (countToasts ("Ann left"), 0);
}

TEST_F (BodyFixture, RemovingIsRefusedWhileThePeerIsConnectedAndNamesAnUnnamedPeer)
{
    startSession();
    editor->removePeerLane (1);
    auto* refused = toast ("Couldn't remove that lane");
    ASSERT_NE (refused, nullptr);
    EXPECT_EQ (refused->getContent().body,
               "The peer is connected or a pairing is in progress. End the link or cancel the attempt first.");
    EXPECT_EQ (processor.getPeerDisplayName (1), "Ann");

    // The slot exists but has no name, so the question and the closing toast fall back to wordings
    // without one.
    processor.getPeerSlots().ensureSlot (3);
    editor->askToRemovePeerLane (3);
    auto* question = toast ("Remove this collaborator's lane?");
    ASSERT_NE (question, nullptr);
    question->getActionButton().onClick();
    EXPECT_TRUE (waitUntil ([&] { return toast ("The lane was removed") != nullptr; }, 5000));

    // Out of range: refused the same way.
    editor->removePeerLane (9);
    // The total takes in the refusal for Ann above, so slot 9 adds exactly one.
    EXPECT_EQ (countToasts ("Couldn't remove that lane"), 2);
}

TEST_F (BodyFixture, AnOlderRemovalQuestionLeavesTheNextPersonOnThatSlotAlone)
{
    startSession();
    connect (1, false);
    passFor (100);
    ASSERT_EQ (processor.getPrimaryPeerSlot(), 1);
    // Keeps the highest matching id, where toast() stops at the lowest, and gives 0 when there is
    // none. Comparing ids shows whether a new refusal was raised even if older ones with the same
    // title are still up.
    const auto newest = [&] (const juce::String& title)
    {
        int found = 0;
        for (int id = 1; id < 256; ++id)
            if (auto* t = editor->getToasts().findToast (id); t != nullptr && t->getContent().title == title)
                found = id;
        return found;
    };

    // The lane is asked about twice (from its card and from Pair's lane list). The first answer removes it, the
    // next person is seated on the slot and goes offline, then the older question is answered. Slot 2 is freed
    // by the removal and comes back with a fresh store; slot 1, the primary, keeps its store, and its next
    // person may show the same name as the one asked about, or no name like them (a lane holding takes but no
    // name shows as "Peer 1").
    struct Case
    {
        int slot;
        const char* before;
        const char* next;
    };
    const auto shown = [&] (int slot) { return processor.getPeerDisplayName ((unsigned) slot); };
    const auto removedTitle = [] (const juce::String& who)
    { return who.isEmpty() ? juce::String ("The lane was removed") : who + "'s lane was removed"; };
    for (const auto& c :
         { Case { 2, "Bob", "Cara" }, Case { 1, "Ann", "Dan" }, Case { 1, "Eve", "Eve" }, Case { 1, "", "" } })
    {
        SCOPED_TRACE (juce::String (c.slot) + " " + c.before + " -> " + c.next);
        name (c.slot, c.before);
        processor.getPeerSlots().storeOf (c.slot)->put (toneChunk ((std::uint32_t) c.slot, 0), false);
        passFor (100);
        const auto asked = shown (c.slot);
        const auto question = "Remove " + asked + "'s lane?";
        editor->askToRemovePeerLane ((unsigned) c.slot);
        editor->askToRemovePeerLane ((unsigned) c.slot);
        // Both questions must be open together, or the second answer below would not be a stale
        // one.
        ASSERT_EQ (countToasts (question), 2);
        // Counted beforehand because toasts from earlier cases may still be there. The wait below
        // looks for an increase, not for mere presence.
        const int removedBefore = countToasts (removedTitle (asked));
        // Answers the question with the lower id. The other stays open for the next person's turn
        // on the slot.
        toast (question)->getActionButton().onClick();
        ASSERT_TRUE (waitUntil ([&] { return countToasts (removedTitle (asked)) > removedBefore; }, 5000));

        name (c.slot, c.next);
        processor.getPeerSlots().storeOf (c.slot)->put (toneChunk ((std::uint32_t) c.slot, 0), false);
        const auto folder = processor.getProjectCache().projectFolder().getChildFile ("peer-" + juce::String (c.slot));
        // The lane's fresh disk store may be making the folder at the same moment.
        folder.createDirectory();
        ASSERT_TRUE (folder.isDirectory());
        ASSERT_TRUE (folder.getChildFile ("take.bin").replaceWithText ("x"));
        passFor (100);
        const auto next = shown (c.slot);
        if (juce::String (c.before) == c.next)
        {
            ASSERT_EQ (next, asked) << "the next person shows the name asked about";
        }

        // The answered question is closing and is passed over, so this finds the second one, asked
        // before the slot changed hands.
        auto* older = toast (question);
        ASSERT_NE (older, nullptr);
        const int refusedBefore = newest ("Couldn't remove that lane");
        const int removedNow = countToasts (removedTitle (next));
        // The slot now holds a new person's name, one take and a file on disk. The checks after
        // this click make sure that all three are still there and that no further removal was
        // announced.
        older->getActionButton().onClick();
        passFor (100);
        EXPECT_EQ (shown (c.slot), next);
        EXPECT_TRUE (folder.getChildFile ("take.bin").existsAsFile());
        EXPECT_EQ (processor.getPeerSlots().storeOf (c.slot)->getEntryCount(), 1);
        EXPECT_EQ (countToasts (removedTitle (next)), removedNow);
        const int refused = newest ("Couldn't remove that lane");
        EXPECT_GT (refused, refusedBefore);
        // The body is read when this answer raised a new refusal. Without that condition, an older
        // refusal's text could pass for it.
        if (auto* t = editor->getToasts().findToast (refused); refused > refusedBefore && t != nullptr)
        {
            EXPECT_EQ (t->getContent().body,
                       "That lane has changed since you were asked, so nothing was removed. Open it again to "
                       "remove it.");
        }
    }
}

TEST_F (BodyFixture, ResyncWithoutALinkSaysThereIsNothingToResync)
{
    startSession();
    LogWatch log;
    // Bob's lane exists but has no link, so the request is logged as not dispatched and the user
    // is told why.
    editor->resyncPeer (2);
    ASSERT_NE (toast ("Nothing to resync"), nullptr);
    EXPECT_EQ (toast ("Nothing to resync")->getContent().body,
               "That lane has no live link right now. Reconnect it first.");
    EXPECT_TRUE (log.contains ("XFER: resyncPeer slot 2 dispatched=0"));
    // Slot 0 is the own lane. It is turned away before the log line is written, so not even a
    // failed dispatch appears for it.
    editor->resyncPeer (0);
    EXPECT_FALSE (log.contains ("XFER: resyncPeer slot 0"));
}

TEST (ActiveBodyLive, ResyncAsksALinkedPeerEvenInItsCoolDownAndRemovingItIsRefused)
{
    ConnectivityRig rig;
    auto& processor = rig.processor;
    auto* link = rig.connect (2);
    rig.nameLane (2, "Ann");
    // Captured by reference in the seams, so it is declared before the editor and outlives it.
    juce::uint32 clock = 0x40000000u;
    PluginEditor::Seams seams;
    seams.counter = [&clock] { return clock; };
    seams.startTimer = false;
    PluginEditor editor (processor, std::move (seams));
    editor.setFirstRunStep (0);

    LogWatch log;
    constexpr std::uint8_t resyncRequest = 19;
    // Connecting may already have sent such a message, so the check below counts from this number.
    const int before = link->sentOfType (resyncRequest);
    editor.resyncPeer (2);
    editor.resyncPeer (2);
    EXPECT_EQ (log.countLinesContaining ("XFER: resyncPeer slot 2 dispatched=1"), 2);
    // Both calls report a dispatch and both raise a toast, but a single message leaves: the
    // cool-down holds back the message, not the answer to the user.
    EXPECT_EQ (link->sentOfType (resyncRequest), before + 1) << "the second ask falls in the gossip's cool-down";
    int resyncing = 0;
    for (int id = 1; id < 64; ++id)
        if (auto* t = editor.getToasts().findToast (id))
            resyncing += t->getContent().title == "Resyncing with Ann" ? 1 : 0;
    EXPECT_EQ (resyncing, 2);

    // The user's stroke goes to the peer, far down the timeline too.
    auto& overlay = editor.getActiveBody().playlist.getAnnotationOverlay();
    ASSERT_NE (overlay.onStrokeCommitted, nullptr);
    // Beat 1500 lies beyond the 1024 beats at which the timeline stops growing. At 960 ticks to
    // the beat it is tick 1440000, which a float holds exactly, so the equality check below is
    // sound.
    overlay.onStrokeCommitted (4, { { 1500.0f * 960.0f, 0, 0, 0, 0.25f } });
    constexpr std::uint8_t annotation = 12;
    engine::WireProtocol::AnnotationMsg sent;
    bool decoded = false;
    // The first byte of a message is its type, and empty messages are skipped before it is read.
    // If several annotations were sent, the last one is kept in sent.
    for (const auto& m : link->sent())
        if (m.getSize() > 0 && static_cast<const std::uint8_t*> (m.getData())[0] == annotation)
            decoded = engine::WireProtocol::decodeAnnotation (m.getData(), m.getSize(), 2, sent);
    ASSERT_TRUE (decoded);
    ASSERT_EQ (sent.points.size(), 1u);
    EXPECT_EQ (sent.points[0].position, 1500.0f * 960.0f);

    // The lane is linked, so the removal is refused and Ann's name stays.
    editor.removePeerLane (2);
    EXPECT_EQ (processor.getPeerDisplayName (2), "Ann");
    bool refused = false;
    for (int id = 1; id < 64; ++id)
        if (auto* t = editor.getToasts().findToast (id))
            refused = refused || t->getContent().title == "Couldn't remove that lane";
    EXPECT_TRUE (refused);
}

TEST (ActiveBodyLive, TheChunksAskedOfAPeerShowAsReceivingOnItsLaneUntilTheAsksEnd)
{
    ConnectivityRig rig;
    auto* link = rig.connect (2);
    rig.nameLane (2, "Ann");
    juce::uint32 clock = 0x40000000u;
    PluginEditor::Seams seams;
    seams.counter = [&clock] { return clock; };
    seams.startTimer = false;
    PluginEditor editor (rig.processor, std::move (seams));
    editor.setFirstRunStep (0);
    const auto passFor = [&] (juce::uint32 ms)
    {
        for (juce::uint32 t = 0; t < ms; t += 50)
        {
            editor.runPass();
            clock += 50;
        }
    };

    // The peer offers beats 4..6 of its main stream, which this instance has not got: both are asked for.
    std::vector<engine::ChunkStore::IndexEntry> offer;
    // Beat 4 covers ticks 3840 to 4800 and beat 5 covers 4800 to 5760. The keys carry 0 in their
    // first field although the peer sits on slot 2 here, and the ranges still turn up on lane 2.
    for (int beat : { 4, 5 })
        offer.push_back ({ engine::Chunk::Key { 0, beat * 960, (beat + 1) * 960, 0, 0 }, 0x1234u + (unsigned) beat });
    link->receive (engine::WireProtocol::encodeIndexOffer (offer.data(), offer.size()));
    passFor (1200);
    auto* lane = editor.getActiveBody().playlist.findLaneByKey (2);
    ASSERT_NE (lane, nullptr);
    ASSERT_FALSE (lane->getClipRanges().empty()) << "the lane shows what is on its way";
    // Ranges are given in beats: tick 3840 is beat 4 and tick 5760 is beat 6. Looking at the
    // front's start and the back's end holds whether the two beats are shown as one range or as
    // two.
    EXPECT_FLOAT_EQ (lane->getClipRanges().front().first, 4.0f);
    EXPECT_FLOAT_EQ (lane->getClipRanges().back().second, 6.0f);

    // The link goes: its asks are forgotten, and so are the lane's receiving ranges.
    link->close();
    passFor (1200);
    // The lane is looked up again because the passes may have replaced it. It may also be gone
    // altogether, and then there are no ranges left to check.
    if ((lane = editor.getActiveBody().playlist.findLaneByKey (2)) != nullptr)
    {
        EXPECT_TRUE (lane->getClipRanges().empty());
    }
}

//==============================================================================================================
// Annotations.

engine::WireProtocol::AnnotationMsg editorStroke (std::int32_t id, float beat)
{
    // A stroke with a single point, whose position is turned from beats into ticks at 960 to the
    // beat. The kind is set so that the same hook can tell it from an erase or a clear.
    engine::WireProtocol::AnnotationMsg m;
    m.kind = engine::WireProtocol::annotationStroke;
    m.id = id;
    m.points.push_back ({ beat * 960.0f, 0, 0, 0, 0.5f });
    return m;
}

TEST_F (BodyFixture, TheAnnotateButtonTogglesTheDrawToolAndPeersStrokesAreShown)
{
    startSession();
    auto& overlay = playlist().getAnnotationOverlay();
    auto& button = editor->getHeader().annotateButton;
    // Calling an empty std::function throws, so the binding is checked before the click.
    ASSERT_NE (button.onClick, nullptr);
    button.onClick();
    EXPECT_EQ (overlay.getMode(), shell::AnnotationOverlay::drawMode);
    EXPECT_EQ (button.getVariant(), widgets::KSIconButton::accent);
    button.onClick();
    EXPECT_EQ (overlay.getMode(), shell::AnnotationOverlay::toolsOff);
    EXPECT_EQ (button.getVariant(), widgets::KSIconButton::neutral);

    // The processor's hook is bound: strokes of two peers, one far down the timeline, then one peer clears.
    ASSERT_NE (processor.onPeerAnnotation, nullptr);
    // Both peers use id 7 on purpose: ids belong to their sender. Peer 1's erase of 7 below must
    // leave peer 2's stroke 7 standing.
    processor.onPeerAnnotation (1, editorStroke (7, 3.0f));
    processor.onPeerAnnotation (2, editorStroke (7, 1500.0f));
    processor.onPeerAnnotation (1, editorStroke (8, 5.0f));
    ASSERT_EQ (overlay.strokes.size(), 3u);
    EXPECT_EQ (overlay.strokes[1].owner, 2);
    EXPECT_EQ (overlay.strokes[1].points[0].position, 1500.0f * 960.0f);
    processor.onPeerAnnotation (1, { engine::WireProtocol::annotationErase, 7, {} });
    ASSERT_EQ (overlay.strokes.size(), 2u);
    // A clear takes away the sender's remaining strokes only, here number 8, and leaves the one
    // peer 2 drew.
    processor.onPeerAnnotation (1, { engine::WireProtocol::annotationClear, 0, {} });
    ASSERT_EQ (overlay.strokes.size(), 1u);
    EXPECT_EQ (overlay.strokes[0].owner, 2);
    processor.onPeerAnnotation (2, { engine::WireProtocol::annotationStroke, 9, {} });
    EXPECT_EQ (overlay.strokes.size(), 1u) << "a stroke without points is ignored";

    // Closing the window unbinds the hook.
    editor.reset();
    // The processor outlives the window, so a hook left bound would call into an editor that is
    // gone.
    EXPECT_EQ (processor.onPeerAnnotation, nullptr);
}

//==============================================================================================================
// Status texts.

TEST_F (BodyFixture, TheFooterStatusFollowsTheSessionState)
{
    struct Step
    {
        const char* what;
        std::function<void()> act;
        juce::String text;
    };
    // The steps run in order on one session, each adding to the last. Capturing is spelled out
    // while hosting without peers. Once a peer is live, it is mentioned only when switched off.
    // After all links drop, the named lanes remain, so the text speaks of the cache and not of
    // having no peers.
    const Step steps[] = {
        { "alone", [] {}, "Solo" + editorDot + "no peers" },
        { "hosting with the gate open",
          [&]
          {
              processor.openCaptureGate ("test");
              sources->sessionCode = "quiet-azure-otter";
          },
          "Hosting" + editorDot + "waiting for peers" + editorDot + "capturing" },
        { "capture switched off", [&] { processor.setHubCaptureMaster (false); },
          "Hosting" + editorDot + "waiting for peers" + editorDot + "not capturing" },
        { "a live peer",
          [&]
          {
              name (1, "Ann");
              connect (1, true);
          },
          "Synced" + editorDot + "1 peer" + editorDot + "not capturing" },
        { "capturing again", [&] { processor.setHubCaptureMaster (true); }, "Synced" + editorDot + "1 peer" },
        { "two live peers",
          [&]
          {
              name (2, "Bob");
              connect (2, true);
          },
          "Synced" + editorDot + "2 peers" },
        { "all dropped",
          [&]
          {
              connect (1, false);
              connect (2, false);
          },
          "Offline" + editorDot + "playing from cache" },
        { "gate closed",
          [&]
          {
              processor.closeCaptureGate ("test");
              sources->sessionCode = {};
          },
          "Solo" + editorDot + "playing from cache" },
    };
    for (const auto& s : steps)
    {
        SCOPED_TRACE (s.what);
        s.act();
        passFor (100);
        EXPECT_EQ (editor->getFooter().statusText, s.text);
    }
}

TEST (CloudStatus, TheFirstTroubleThatHoldsIsTold)
{
    using editor::CloudTroubleInputs;
    const std::int64_t t0 = 1700000000000;
    struct Case
    {
        const char* what;
        CloudTroubleInputs in;
        juce::String chip, title;
    };
    // Fills the inputs by position. The cloud origin counts as configured unless a case says
    // otherwise, because without one no trouble is reported at all.
    auto inputs = [&] (int state, std::int64_t since, std::int64_t now, juce::String code, bool unconfirmed,
                       bool retrying, bool origin = true)
    {
        CloudTroubleInputs in;
        in.originConfigured = origin;
        in.workerState = state;
        in.troubleSinceMs = since;
        in.nowMs = now;
        in.releaseCode = code;
        in.accountUnconfirmed = unconfirmed;
        in.accountRetrying = retrying;
        return in;
    };
    // Several cases hold more than one trouble at once to pin their order: retrying, then the
    // release code, then the unconfirmed account, then a worker that keeps failing. The last needs
    // a full minute, so 59999 ms reports nothing and 60000 ms does. States 4 and 5 both appear as
    // failing, and state 2 as working.
    const Case cases[] = {
        { "nothing", inputs (2, 0, t0, {}, false, false), {}, {} },
        { "no origin hides every trouble", inputs (5, t0, t0 + 120000, "not_found", true, true, false), {}, {} },
        { "retrying first", inputs (5, t0, t0 + 120000, "not_found", true, true), "Cloud sync - retrying",
          "Cloud unreachable, retrying" },
        { "tombstoned", inputs (2, 0, t0, "project_tombstoned", true, false), "Cloud sync - that cloud project is gone",
          "That cloud project is gone" },
        { "not found", inputs (2, 0, t0, "not_found", false, false), "Cloud sync - that cloud project is gone",
          "That cloud project is gone" },
        { "another code", inputs (2, 0, t0, "http_403", false, false),
          "Cloud sync - that project is not shared with you", "That project is not shared with you" },
        { "unconfirmed account", inputs (5, t0, t0 + 120000, {}, true, false), "Cloud sync - needs attention",
          "Cloud sync needs your account" },
        { "failing for 59.999 s", inputs (5, t0, t0 + 59999, {}, false, false), {}, {} },
        { "failing for 60 s", inputs (4, t0, t0 + 60000, {}, false, false), "Cloud sync - needs attention",
          "Cloud sync is stuck" },
        { "recovered", inputs (2, 0, t0 + 120000, {}, false, false), {}, {} },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto t = editor::cloudTroubleFor (c.in);
        EXPECT_EQ (t.chipText, c.chip);
        EXPECT_EQ (t.title, c.title);
        // A body text comes with a title and is absent without one.
        EXPECT_EQ (t.body.isEmpty(), c.title.isEmpty());
    }
}

// A Hub takes in a contributing track's stream: the track's lane has a sharing switch that pauses taking in its
// captures, and the About tab offers to resume the paused tracks. A switch pressed on a lane shown before its
// track left changes nothing and says so.
TEST (HubTrackLane, ItsSharingSwitchPausesTheTrackAndTheAboutTabResumesIt)
{
    ConnectivityRig rig;
    auto& p = rig.processor;
    ASSERT_EQ (p.getInstanceRole(), PluginProcessor::roleHub);
    auto& hub = p.getHubLink();
    // Listing stream 7 of member 0 in the directory is enough to give the track a lane, and no
    // captures are needed.
    hub.directory.setLabel (7, 0, "Bass");
    EditorOnRig window (p);
    window.editor->setFirstRunStep (0);
    window.editor->workSolo();
    window.passFor (200);

    const auto key = editor::streamLaneKey (0, 7, 0);
    auto& playlist = window.editor->getActiveBody().playlist;
    // Clicks the middle of the lane's switch with a real mouse event. The lane is looked up on
    // each press, since passes may rebuild it, and false means it is not shown.
    const auto pressSwitch = [&]
    {
        auto* lane = playlist.findLaneByKey (key);
        if (lane == nullptr)
            return false;
        const auto at = lane->sharingSwitchArea().getCentre();
        clickAt (*lane, (float) at.x, (float) at.y);
        return true;
    };
    // Reads what the lane shows, which follows the Hub's own state after a pass: 1 is sharing, 2
    // is paused and -1 means there is no such lane.
    const auto switchState = [&]
    {
        auto* lane = playlist.findLaneByKey (key);
        return lane != nullptr ? lane->sharingState : -1;
    };
    // Reads the Hub's set of blocked streams under its mutex, so it tells the real state without
    // waiting for the lane to be redrawn.
    const auto refused = [&]
    {
        const std::lock_guard<std::mutex> lock (hub.blockedMutex);
        return hub.blockedStreams.count (7) > 0;
    };
    ASSERT_EQ (switchState(), 1) << "the track's lane, sharing";

    ASSERT_TRUE (pressSwitch());
    // The block takes effect with the press itself, while the lane's switch shows it after the
    // passes below.
    EXPECT_TRUE (refused()) << "the Hub refuses the track's captures";
    window.passFor (100);
    EXPECT_EQ (switchState(), 2);

    window.editor->setSettingsOpen (true);
    auto& about = *window.editor->getSettingsDialog().aboutTab;
    EXPECT_TRUE (about.resumeButton.isVisible());
    EXPECT_EQ (about.resumeButton.getText(), "Resume 1 paused track");
    // Resuming also takes effect at once, and the button hides because no paused track is left.
    about.resumeButton.onClick();
    EXPECT_FALSE (refused());
    EXPECT_FALSE (about.resumeButton.isVisible());
    window.editor->setSettingsOpen (false);
    window.passFor (100);
    EXPECT_EQ (switchState(), 1);

    // The track leaves (its row goes) before the lane is redrawn: the press acts on nothing and says so.
    hub.directory.eraseMember (0);
    // No pass has run since the track was erased, so its old lane is still on screen and can be
    // pressed. Running passes before this could take the lane away and leave nothing to test.
    ASSERT_TRUE (pressSwitch());
    EXPECT_FALSE (refused());
    EXPECT_EQ (hub.pausedTrackCount(), 0);
    auto* notice = window.toast ("Couldn't pause that track");
    ASSERT_NE (notice, nullptr) << window.titles().joinIntoString (" | ");
    EXPECT_EQ (notice->getContent().body,
               "Its lane changed since it was shown: that track no longer shares through this Hub, so nothing was "
               "changed.");
}

TEST_F (BodyFixture, WithoutACloudOriginAFailingWorkerRaisesNoToast)
{
    // The table above treats state 5 as a failing worker. Here no cloud origin has been set up,
    // which comes before any other trouble, so both the header and the toasts stay quiet.
    sources->cloud.state = 5;
    sources->cloud.errorCode = "http_500";
    passFor (3000);
    EXPECT_FALSE (editor->getHeader().cloudTrouble);
    EXPECT_EQ (countToasts ("Cloud sync is stuck"), 0);
}
} // namespace
} // namespace kestrove::rewrite::testing
