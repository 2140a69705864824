// A fixture sheet of lanes, the clip toolbar and the annotation overlay, rendered to PNG files beside the test
// executable (lane-fixtures/) in the default theme and in Daylight, for a person to look at.

#include "shell/playlist/AnnotationOverlay.h"
#include "shell/playlist/ClipToolbar.h"
#include "shell/playlist/LaneFixtures.h"

using namespace kestrove::rewrite;
using namespace kestrove::rewrite::testing;

namespace
{
constexpr int kSheetWidth = 1000;
constexpr int kLaneHeight = 80;

// Texts are read as UTF-8 because some hold the two-byte middle dot. Offline, mute, solo and gain
// are left for the sheet to set per row.
shell::playlist::LaneSpec sheetSpec (int slot, int stream, int kind, const char* title, const char* subtitle,
                                     int colour, int sharing = 0)
{
    shell::playlist::LaneSpec s;
    s.slot = slot;
    s.streamId = (std::uint16_t) stream;
    s.kind = kind;
    s.title = juce::String::fromUTF8 (title);
    s.subtitle = juce::String::fromUTF8 (subtitle);
    s.colourIndex = colour;
    s.sharingState = sharing;
    return s;
}

// Audio peaks over `beats` beats: a slow swell so the waveform reads as one.
std::shared_ptr<LanePeaks> swellPeaks (std::uint32_t peer, std::vector<std::vector<Key>> groups, int beats,
                                       int midiBand = 0)
{
    // Besides the key groups, the lane gets one silence from beat 40 to beat 52, starting where
    // the 40 beats of peaks end.
    auto peaks = peaksOf (std::move (groups), { { 40.0, 52.0 } });
    addLevels (*peaks, beats, 0.0f, midiBand);
    for (auto& level : peaks->levels)
        for (std::size_t b = 0; b < level.maxs.size(); ++b)
        {
            // Dividing the bin by the level's peaks per beat turns it into a beat, so the swell
            // has the same shape at every zoom level: bin 4 at 2 per beat and bin 8 at 4 per beat
            // are both beat 2. The result stays between 0.2 and 0.9.
            const float v = 0.2f + 0.7f * std::abs (std::sin ((float) b * 0.37f / (float) level.peaksPerBeat));
            // With a note band the waveform is flattened to zero, so only the lit band is left to
            // draw.
            level.maxs[b] = midiBand > 0 ? 0.0f : v;
            level.mins[b] = midiBand > 0 ? 0.0f : -v * 0.9f;
        }
    (void) peer;
    return peaks;
}

// Builds the whole scene in its constructor; select() then adds the selection, toolbar and
// strokes. The view state is declared first because lanes and overlay keep pointers to it, and
// members are destroyed in reverse order. The overlay's callbacks capture this, so a sheet has to
// stay where it was built.
struct Sheet : shell::Region
{
    shell::playlist::ViewState view;
    std::vector<std::unique_ptr<shell::PlaylistLane>> lanes;
    shell::ClipToolbar toolbar;
    shell::AnnotationOverlay overlay;

    Sheet()
    {
        view.zoomIndex = 2;
        const struct
        {
            shell::playlist::LaneSpec spec;
            int headerWidth;
        } rows[] = {
            { sheetSpec (0, 0, 0, "You", "Guitar \xc2\xb7 recording", -1, 1), 248 },
            { sheetSpec (1, 0, 0, "Ana Lima", "Bass \xc2\xb7 live", 0, 2), 248 },
            { sheetSpec (2, 0, 0, "Bo", "Keys \xc2\xb7 live", 3), 248 },
            { sheetSpec (3, 0, 0, "Yvonne", "", 14), 248 },
            { sheetSpec (1, 2, 0, "Ana \xc2\xb7 Bass DI", "stream 2", 0), 248 },
            { sheetSpec (1, 3, 1, "Ana \xc2\xb7 MIDI", "stream 3", 0), 248 },
            { sheetSpec (2, 0, 0, "Bo (narrow)", "Keys", 3), 156 },
        };
        int y = 0;
        int row = 0;
        for (const auto& r : rows)
        {
            auto lane = std::make_unique<shell::PlaylistLane>();
            lane->viewState = &view;
            lane->headerWidth = r.headerWidth;
            lane->rowIndex = row++;
            lane->setBounds (0, y, kSheetWidth, kLaneHeight);
            y += kLaneHeight;
            addAndMakeVisible (*lane);
            // Moving the unique_ptr leaves the lane at its address, so the child added just above
            // stays valid.
            lanes.push_back (std::move (lane));
        }
        // Seven lanes of 80 pixels plus the strip below them. The size has to be set before the
        // overlay takes over the local bounds further down.
        setSize (kSheetWidth, y + shell::AnnotationOverlay::kStripHeight);

        for (std::size_t i = 0; i < lanes.size(); ++i)
        {
            auto s = rows[i].spec;
            if (i == 3)
                s.offline = true;
            if (i == 1)
                s.muted = true;
            if (i == 2)
                s.soloed = true;
            s.gain = i == 0 ? 1.0f : 0.5f;
            lanes[i]->applySpec (s);
        }

        // Twelve beats from beat 2. The last four are moved by 1920 ticks below, so this group
        // shows as two clips, and the pinned own[9] marks the second of them.
        const auto own = beatKeys (0, 12, 2);
        auto& ownLane = *lanes[0];
        ownLane.lanePeaks = swellPeaks (0, { own, beatKeys (0, 6, 20) }, 40);
        ownLane.clipOffsets = offsetsOf ({ { own[8], 1920 }, { own[9], 1920 }, { own[10], 1920 }, { own[11], 1920 } });
        ownLane.pinnedKeys = std::make_shared<shell::playlist::PinnedKeys> (shell::playlist::PinnedKeys { own[9] });
        ownLane.restoreCount = 2;
        // The fields above are plain assignments, so the clips and pinned flags are built here,
        // once all of them are in place.
        ownLane.rebuildSegments();

        lanes[1]->lanePeaks = swellPeaks (1, { beatKeys (1, 16, 4) }, 40);
        lanes[1]->setClipRanges ({ { 24.0f, 36.0f } });
        lanes[1]->tempoMismatch = true;
        lanes[2]->lanePeaks = swellPeaks (2, { beatKeys (2, 8, 0), beatKeys (2, 8, 12) }, 40);
        lanes[3]->lanePeaks = swellPeaks (3, { beatKeys (3, 10, 6) }, 40);
        lanes[4]->lanePeaks = swellPeaks (1, { beatKeys (1, 6, 8) }, 40);
        lanes[4]->timelineOffsetBeats = 2.0;
        // Band 5 is the only one lit, which makes this the MIDI row of the sheet.
        lanes[5]->lanePeaks = swellPeaks (1, { beatKeys (1, 12, 4) }, 40, 5);
        lanes[6]->lanePeaks = swellPeaks (2, { beatKeys (2, 8, 0) }, 40);
        // Starts at 1 because the own lane has been rebuilt already.
        for (std::size_t i = 1; i < lanes.size(); ++i)
            lanes[i]->rebuildSegments();

        overlay.viewState = &view;
        // Matches the header of the first six lanes; the last one is narrower on purpose, at 156.
        overlay.headerWidth = 248;
        overlay.setBounds (getLocalBounds());
        overlay.laneCount = [this] { return (int) lanes.size(); };
        overlay.laneBoundsAt = [this] (int i) { return lanes[(std::size_t) i]->getBounds(); };
        overlay.laneKeyAt = [] (int i) { return shell::AnnotationOverlay::LaneKey { (std::uint32_t) i, 0, 0 }; };
        // Added after the lanes so that it is drawn over them.
        addAndMakeVisible (overlay);

        addAndMakeVisible (toolbar);
    }

    void paint (juce::Graphics& g) override
    {
        // Nothing is filled until applyTokens has supplied a theme.
        if (themeTokens != nullptr)
            g.fillAll (themeTokens->surface0);
    }

    // Clicks the first clip of lane 1 through the normal mouse handlers, then places the toolbar
    // from the selected clip's bounds, so the click has to come first.
    void select()
    {
        auto& lane = *lanes[1];
        const auto clip = lane.clipBoundsFor (lane.getSegments()[0], false);
        lane.mouseDown (mouseAt (lane, clip.getCentreX(), 40));
        lane.mouseUp (mouseAt (lane, clip.getCentreX(), 40));

        toolbar.state = { true, false, true, true, true, true };
        toolbar.rebuildItems();
        const auto selected = lane.buildSelectedClipInfo().bounds;
        // Asked for after rebuildItems, so the width belongs to the state just set.
        const int w = toolbar.getIdealWidth();
        // Centred on the clip but kept right of x = 250 and 2 pixels inside the right edge. With a
        // width of 300 and a clip centre at 300, the wanted left edge of 150 becomes 250. The top
        // sits 31 pixels above the clip, and never above the sheet.
        toolbar.setBounds (juce::jlimit (250, kSheetWidth - w - 2, selected.getCentreX() - w / 2),
                           juce::jmax (0, lane.getY() + selected.getY() - 31), w, shell::ClipToolbar::kHeight);
        // Raises the toolbar over its siblings without giving it keyboard focus.
        toolbar.toFront (false);

        // Forty points, 6 pixels apart, from x = 560 to 794. Strokes are stored in timeline
        // coordinates, so each pixel position is converted first.
        std::vector<shell::AnnotationOverlay::Point> wave;
        for (int i = 0; i < 40; ++i)
            wave.push_back (
                overlay.toTimelinePoint (560.0f + (float) i * 6.0f, 170.0f + 18.0f * std::sin ((float) i * 0.5f)));
        overlay.addStroke (0, 1, wave);
        overlay.addStroke (2, 1,
                           { overlay.toTimelinePoint (420.0f, 300.0f), overlay.toTimelinePoint (520.0f, 360.0f) });
        // A stroke of a single point, the shortest one that can be drawn.
        overlay.addStroke (0, 2, { overlay.toTimelinePoint (700.0f, 420.0f) });
        overlay.setMode (shell::AnnotationOverlay::drawMode);
    }
};

// The scene is built and selected once; only the tokens change between the two images, so any
// difference between them comes from the theme.
TEST (LaneFixtureSheet, RendersInTheDefaultThemeAndDaylight)
{
    Sheet sheet;
    sheet.select();
    const auto folder = renderedSheetFolder ("lane-fixtures");
    for (auto theme : { tokens::kDefaultTheme, tokens::ThemeId::daylight })
    {
        const auto& t = tokens::tokensForTheme (theme);
        sheet.applyTokens (&t);
        const auto image = snapshot (sheet);
        const auto name =
            theme == tokens::kDefaultTheme ? juce::String ("lanes-default.png") : juce::String ("lanes-daylight.png");
        // Has to succeed before the size of the file means anything.
        ASSERT_TRUE (writePng (image, folder.getChildFile (name))) << name;
        EXPECT_GT (folder.getChildFile (name).getSize(), 10000) << name;

        // Samples the left edge of lane 1 at half its height, y = 120, inside the header and clear
        // of the waveform.
        EXPECT_TRUE (coloursNear (image.getPixelAt (5, kLaneHeight + 40), t.surface1)) << name;
        EXPECT_TRUE (coloursNear (image.getPixelAt (5, sheet.getHeight() - 5), t.surface1)) << name; // strip
    }
}
} // namespace
