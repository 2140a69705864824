// The cell inspector: where its card hangs from the anchor, the texts it shows of a view, its buttons by the
// view, what its presses raise, a painted sheet with tokens; and the session body turning a clip's double-click
// into an inspection hit.

#include "shell/RegionTestSupport.h"
#include "shell/body/ActiveBody.h"
#include "shell/inspect/CellInspect.h"

using namespace kestrove::rewrite;
using namespace kestrove::rewrite::testing;

namespace
{

// A view with everything filled in that the tests read: 1536 bytes make 1.5 KB, and two takes are
// the fewest that let the restore button work. Tests change single fields of their own copy.
shell::CellInspectView storedView()
{
    shell::CellInspectView v;
    v.stored = true;
    v.formatText = "Lossless FLAC";
    v.encodedBytes = 1536;
    v.frameCount = 25;
    v.storedStartBeat = 8.0;
    v.storedEndBeat = 9.0;
    v.cacheText = "1a2b3c4d";
    v.takeCount = 2;
    v.canPlay = true;
    return v;
}

TEST (CellInspect, TheCardHangsBelowOrAboveTheAnchorAndStaysInside)
{
    shell::CellInspect inspect;
    // The card is centred on the anchor and kept 16 from the sides: 100 - 180 is negative and
    // becomes 16, and 2000 is held at 1200 - 360 - 16 = 824. It hangs 52 below the anchor. At 700
    // it would end at 752 + 314, past 900, so it goes above, at 700 - 52 - 314 = 334. In the last
    // case neither side has room, and it starts at 16.
    const struct
    {
        int w, h, ax, ay;
        juce::Point<int> card;
    } cases[] = {
        { 1200, 900, 100, 100, { 16, 152 } },   // near the left edge
        { 1200, 900, 2000, 100, { 824, 152 } }, // past the right edge
        { 1200, 900, 600, 700, { 420, 334 } },  // too low for the card below: above
        { 1200, 400, 600, 200, { 420, 16 } },   // no room either way: the top
    };
    for (const auto& c : cases)
    {
        inspect.setSize (c.w, c.h);
        inspect.anchorX = c.ax;
        inspect.anchorY = c.ay;
        EXPECT_EQ (inspect.cardBounds(), juce::Rectangle<int> (c.card.x, c.card.y, 360, 314)) << c.ax << "," << c.ay;
    }
    // The size was set before the anchor, so the layout is run once more to place the buttons in
    // the last case's card, which starts at 420, 16. Play and close both end 344 into it, 16 short
    // of its right edge.
    inspect.resized();
    EXPECT_EQ (inspect.playButton.getBounds(), juce::Rectangle<int> (420 + 184, 16 + 270, 160, 28));
    EXPECT_EQ (inspect.closeButton.getBounds(), juce::Rectangle<int> (420 + 322, 16 + 16, 22, 22));
}

TEST (CellInspect, TextsFollowTheHitAndTheView)
{
    shell::CellInspect inspect;
    inspect.laneLabel = "Ada";
    inspect.chunkNumber = 9;
    inspect.spanStartBeat = 8.0f;
    inspect.spanEndBeat = 9.0f;
    EXPECT_EQ (inspect.titleText(), utf8 ("Ada \xc2\xb7 chunk #9"));
    // The subtitle comes from the picked span, with one decimal, and needs no view. The span text
    // further down takes the stored beats from the view and shows two.
    EXPECT_EQ (inspect.subtitleText(), utf8 ("beats 8.0 \xe2\x86\x92 9.0 \xc2\xb7 0:04.00"));
    // A beat lasts half a second here: 130.5 beats are 65.25 seconds, shown as 1:05.25.
    for (const auto& [beat, text] : { std::pair { 10.0f, "0:05.00" }, { 130.5f, "1:05.25" }, { 0.0f, "0:00.00" } })
        EXPECT_EQ (shell::CellInspect::timeOfBeat (beat), text) << beat;

    inspect.setView (storedView());
    EXPECT_EQ (inspect.encodedText(), utf8 ("Lossless FLAC \xc2\xb7 1.5 KB"));
    EXPECT_EQ (inspect.spanText(), utf8 ("beats 8.00 \xe2\x86\x92 9.00 \xc2\xb7 25 frames"));
    EXPECT_EQ (inspect.noteText(), utf8 ("Restore reverts the last re-take \xc2\xb7 pin freezes this take."));

    // Nothing is stored in this view, so both texts fall back to a dash even though it claims to
    // be playing.
    shell::CellInspectView missing;
    missing.playing = true;
    inspect.setView (missing);
    EXPECT_EQ (inspect.encodedText(), "-");
    EXPECT_EQ (inspect.spanText(), "-");
}

TEST (CellInspect, ButtonsFollowTheViewAndRaiseWhatTheyStandFor)
{
    shell::CellInspect inspect;
    inspect.setSize (1000, 800);
    juce::StringArray raised;
    inspect.onClose = [&] { raised.add ("close"); };
    inspect.onRestoreTake = [&] { raised.add ("restore"); };
    // The two toggles pass opposite things. This one gets the wanted state, so a pinned take
    // raises false. onPlayToggle gets the current state, so a playing one raises true, which means
    // stop.
    inspect.onSetPinned = [&] (bool on) { raised.add (on ? "pin" : "unpin"); };
    inspect.onPlayToggle = [&] (bool playing) { raised.add (playing ? "stop" : "play"); };
    inspect.onReRequest = [&] { raised.add ("rerequest"); };

    auto view = storedView();
    view.pinned = true;
    view.playing = true;
    view.canReRequest = true;
    inspect.setView (view);
    inspect.refreshTakeButtons();
    EXPECT_TRUE (inspect.restoreButton.isEnabled());
    EXPECT_EQ (inspect.pinButton.getText(), "Unpin");
    EXPECT_EQ (inspect.playButton.getText(), "Stop");
    EXPECT_TRUE (inspect.reRequestButton.isEnabled());
    // Calling onClick directly skips the enabled state, which is why the state is checked on its
    // own.
    for (auto* b : { &inspect.restoreButton, &inspect.pinButton, &inspect.playButton, &inspect.reRequestButton })
        b->onClick();
    inspect.closeButton.onClick();
    EXPECT_EQ (raised, juce::StringArray ({ "restore", "unpin", "stop", "rerequest", "close" }));

    // Nothing stored: restore and pin off, play only while playing; one take never restores.
    shell::CellInspectView none;
    // Playback that is already running must stay stoppable, so the play button works even with
    // nothing stored.
    none.playing = true;
    inspect.setView (none);
    inspect.refreshTakeButtons();
    EXPECT_FALSE (inspect.restoreButton.isEnabled());
    EXPECT_FALSE (inspect.pinButton.isEnabled());
    EXPECT_TRUE (inspect.playButton.isEnabled());
    EXPECT_FALSE (inspect.reRequestButton.isEnabled());
    auto single = storedView();
    // A single take has no earlier one to go back to, so restore is off although the take is
    // stored.
    single.takeCount = 1;
    inspect.setView (single);
    inspect.refreshTakeButtons();
    EXPECT_FALSE (inspect.restoreButton.isEnabled());
    EXPECT_EQ (inspect.playButton.getText(), "Play");

    // Presses: inside the card nothing, on its right edge and beyond it the inspector closes.
    raised.clear();
    inspect.anchorX = 500;
    inspect.anchorY = 100;
    const auto card = inspect.cardBounds();
    inspect.mouseDown (mouseAt (inspect, (float) card.getX() + 40.0f, (float) card.getY() + 120.0f));
    EXPECT_TRUE (raised.isEmpty());
    // getRight is the first x past the card, so a press exactly there already counts as outside.
    inspect.mouseDown (mouseAt (inspect, (float) card.getRight(), (float) card.getY() + 120.0f));
    inspect.mouseDown (mouseAt (inspect, 2.0f, 2.0f));
    EXPECT_EQ (raised, juce::StringArray ({ "close", "close" }));
    // The whole area takes the mouse, not just the card. Otherwise a press beside the card would
    // go to what lies beneath and never close the inspector.
    EXPECT_TRUE (inspect.hitTest (1, 1));
}

TEST (CellInspect, PaintsTheScrimTheCardAndTheCheckedCacheRow)
{
    shell::CellInspect inspect;
    inspect.setSize (900, 700);
    inspect.anchorX = 300;
    inspect.anchorY = 120;
    inspect.laneLabel = "Ada";
    inspect.colourIndex = 3;
    inspect.chunkNumber = 9;
    inspect.spanStartBeat = 8.0f;
    inspect.spanEndBeat = 9.0f;
    juce::Image blank (juce::Image::ARGB, 900, 700, true);
    {
        // The first pass runs before any tokens are applied and must leave no trace of the card's
        // colour, which is why the search covers the whole image with no tolerance.
        juce::Graphics g (blank);
        inspect.paintEntireComponent (g, false);
    }
    EXPECT_FALSE (anyPixelNear (blank, { 0, 0, 900, 700 }, t.surface2, 0)) << "nothing without tokens";

    inspect.applyTokens (&t);
    inspect.setView (storedView());
    inspect.refreshTakeButtons();
    // Lays the buttons out again, as the anchor was set after the size.
    inspect.resized();
    juce::Image image (juce::Image::ARGB, 900, 700, true);
    {
        juce::Graphics g (image);
        inspect.paintEntireComponent (g, false);
    }
    writePng (image, renderedSheetFolder ("cell-inspect").getChildFile ("stored.png"));
    const auto card = inspect.cardBounds();
    EXPECT_TRUE (anyPixelNear (image, card.reduced (20), t.surface2, 4));
    EXPECT_TRUE (anyPixelNear (image, { card.getX() + 16, card.getY() + 17, 10, 10 }, t.lane (3), 8)) << "lane dot";
    // The cache line is the fourth in a block of rows 18 high that starts 104 below the card's
    // padding of 16.
    const int cacheRow = card.getY() + 16 + 104 + 3 * 18;
    EXPECT_TRUE (anyPixelNear (image, { card.getX() + 100, cacheRow, 200, 16 }, t.success, 40)) << "stored text";
    // The card starts at 120 + 52 = 172, so this one-pixel column at the anchor's x covers the gap
    // from 123 to 170.
    EXPECT_TRUE (anyPixelNear (image, { 300, 123, 1, card.getY() - 124 }, t.accent, 60)) << "connector";

    // The take's picture in the preview box, in the lane's colour around the midline: full scale in its first half,
    // silence (the midline alone) in its second.
    auto withPicture = storedView();
    // Each column is a pair, lowest then highest value. 154 columns at 2 pixels fill the 308 of
    // the preview box, so the loud half ends at pixel 154.
    for (int column = 0; column < 154; ++column)
    {
        const float level = column < 77 ? 1.0f : 0.0f;
        withPicture.waveform.push_back (-level);
        withPicture.waveform.push_back (level);
    }
    inspect.setView (withPicture);
    juce::Image pictured (juce::Image::ARGB, 900, 700, true);
    {
        juce::Graphics g (pictured);
        inspect.paintEntireComponent (g, false);
    }
    writePng (pictured, renderedSheetFolder ("cell-inspect").getChildFile ("waveform.png"));
    // The bars are drawn with 0.85 alpha over the box, so the colour to look for is the blend and
    // not the lane's own.
    const auto bar = t.surface1.overlaidWith (t.lane (3).withAlpha (0.85f));
    const int boxX = card.getX() + 26, midline = card.getY() + 16 + 64;
    EXPECT_TRUE (anyPixelNear (pictured, { boxX, midline - 23, 150, 2 }, bar, 12)) << "full scale reaches up";
    EXPECT_TRUE (anyPixelNear (pictured, { boxX, midline + 21, 150, 2 }, bar, 12)) << "and down";
    // Starting at 160 keeps 6 pixels clear of the last loud column, so the edge of its bar cannot
    // be taken for sound in the silent half.
    EXPECT_FALSE (anyPixelNear (pictured, { boxX + 160, midline - 20, 140, 12 }, bar, 12)) << "silence stays flat";
    EXPECT_TRUE (anyPixelNear (pictured, { boxX + 160, midline, 140, 1 }, bar, 12)) << "but shows as a line";
    EXPECT_FALSE (anyPixelNear (pictured, { boxX, card.getY() + 52, 308, 56 }, t.textMuted, 0))
        << "no \"Waveform preview unavailable\" under the picture";
}

TEST (ActiveBody, AClipDoubleClickReachesTheEditorAsAHitInTheBodysCoordinates)
{
    shell::ActiveBody body;
    body.setSize (800, 500);
    std::vector<CellInspectHit> hits;
    shell::PlaylistLane::ClipHit clip;
    clip.position = { 40, 30 };
    clip.slot = 2;
    clip.label = "Ada";
    clip.colourIndex = 4;
    clip.chunkNumber = 3;
    clip.startBeat = 2.0f;
    clip.endBeat = 3.0f;
    clip.key.peer = 2;
    // The ticks fit the beats at 960 to the beat: 2 * 960 = 1920 and 3 * 960 = 2880.
    clip.key.tickStart = 1920;
    clip.key.tickEnd = 2880;
    clip.fromLaneSlot = true;

    // The first pick meets an empty callback and must pass without a call. The second meets a real
    // one, which is why just one hit is expected after two picks.
    body.setOnClipInspect ({});
    body.playlist.onClipInspect (clip);
    body.setOnClipInspect ([&] (const CellInspectHit& hit) { hits.push_back (hit); });
    // Moved away from the origin so that a missing conversion shows: 40, 30 in the playlist is 45,
    // 37 in the body. This comes after the size is set, since a new layout could move the playlist
    // back.
    body.playlist.setTopLeftPosition (5, 7);
    body.playlist.onClipInspect (clip);
    ASSERT_EQ (hits.size(), 1u) << "an empty callback makes picks do nothing";
    const auto& hit = hits[0];
    EXPECT_EQ (hit.point, juce::Point<int> (45, 37));
    EXPECT_TRUE (hit.fromClip && hit.fromLaneSlot);
    EXPECT_EQ (hit.slot, 2);
    // The clip's key and its other details travel unchanged; only the position is converted.
    EXPECT_EQ (hit.key, clip.key);
    EXPECT_EQ (hit.laneLabel, "Ada");
    EXPECT_EQ (hit.colourIndex, 4);
    EXPECT_EQ (hit.chunkNumber, 3);
    EXPECT_EQ (hit.startBeat, 2.0f);
    EXPECT_EQ (hit.endBeat, 3.0f);
}
} // namespace
