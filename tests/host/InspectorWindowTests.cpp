// The cell inspector in the real window: after A's take reached B (the two-host session of the window tests), a
// double-click on a clip of A's lane in B's playlist opens the inspector over it, its Play button previews the
// clicked chunk through B's output (found there sample for sample, FLAC, with its 5 ms edge fades) while B's
// transport plays beats past the take (the host writes its output only while it plays, and there nothing else
// sounds), and a press outside the card closes it. Everything is pressed through the X server.

#include "host/WindowLab.h"

#include <iostream>

namespace kestrove::rewrite::testing
{
namespace
{
using namespace window_lab;

// A's lane in B's playlist (under B's own lane), and a point inside the take's clip there.
constexpr int kHeaders = 248, kPixelsPerBeat = 8, kBodyTop = 52 + 34, kLaneHeight = 96;
constexpr double kClickBeat = 6.1;
constexpr int kEdgeFade = 240; // 5 ms at 48 kHz
constexpr double kChunkGrid = 0.25;

float edgeGain (int i, int frames)
{
    const int f = std::min (kEdgeFade, frames / 2);
    if (i < f)
        return (float) i / (float) f;
    if (i >= frames - f)
        return 1.0f - (float) (i - (frames - f)) / (float) f;
    return 1.0f;
}

/** Where the preview sits in the render: its first frame (faded in from 0) and its length; {-1, 0} when the render
    holds nothing after `from`. */
std::pair<int, int> previewSpan (const juce::AudioBuffer<float>& render, int from)
{
    int first = -1, last = -1;
    for (int i = std::max (0, from); i < render.getNumSamples(); ++i)
        if (render.getSample (0, i) != 0.0f || render.getSample (1, i) != 0.0f)
        {
            first = first < 0 ? i : first;
            last = i;
        }
    if (first < 0)
        return { -1, 0 };
    // The fade-in's first sample is silence itself.
    return { first - 1, last - first + 2 };
}

/** The source frame the previewed chunk starts on: the chunk grid's beat whose audio, faded as the preview fades,
    is what the render holds; -1 when none is. */
int chunkStartIn (const juce::AudioBuffer<float>& source, const juce::AudioBuffer<float>& render, int at, int frames)
{
    for (double beat = 0.0; beat < kBeats; beat += kChunkGrid)
    {
        const auto s0 = (int) std::lround (beat * samplesPerBeat());
        if (s0 + frames > source.getNumSamples())
            break;
        bool same = true;
        for (int i = 0; i < frames && same; i += 97)
            same = render.getSample (0, at + i) == source.getSample (0, s0 + i) * edgeGain (i, frames);
        if (same)
            return s0;
    }
    return -1;
}

TEST (WindowSessionInspector, AClipOfAsLaneInspectedInBsWindowPreviewsItsChunkExactlyAndClosesOnAPressOutside)
{
    SKIP_WITHOUT_NETWORK_NAMESPACES();
    WindowPair pair ("window-session-inspector");
    if (! pair.usable())
        GTEST_SKIP() << pair.whyNot();
    ASSERT_EQ (pair.twin.size(), juce::Point<int> (1056, 984));
    ASSERT_TRUE (pair.open());
    ASSERT_NO_FATAL_FAILURE (pair.connectByDirectLink());
    ASSERT_FALSE (HasFailure());

    auto& a = *pair.a;
    auto& b = *pair.b;
    EXPECT_FALSE (a.step ("play 0 " + juce::String (kBeats)).startsWith ("FAILED"));
    EXPECT_FALSE (a.step ("await-stopped").startsWith ("FAILED"));
    // B plays the beats once it holds the whole take, then stands.
    EXPECT_TRUE (pair.awaitWholeTakeOnB());
    EXPECT_FALSE (b.step ("play 0 " + juce::String (kBeats)).startsWith ("FAILED"));
    EXPECT_FALSE (b.step ("await-stopped").startsWith ("FAILED"));
    captureTheTakeOnBsPlaylist (b, pair.folder, "b-20-take");

    // A double-click on A's clip: the inspector opens over B's window at the clip.
    const int laneTop = kBodyTop + kLaneHeight;
    const juce::Point<int> onClip (kHeaders + (int) std::lround (kClickBeat * kPixelsPerBeat), laneTop + 70);
    ASSERT_TRUE (b.doubleClick (onClip));

    // Where the card's buttons are: the twin's inspector opened at the same point.
    auto& twin = *pair.twin.editor;
    CellInspectHit hit;
    hit.point = juce::Point<int> (onClip.x, laneTop + kLaneHeight / 2) - twin.getActiveBody().getPosition();
    hit.fromClip = true;
    twin.openCellInspect (hit);
    auto& card = twin.getCellInspect();
    const auto cardAt = pair.twin.areaOf (card).getPosition() + card.cardBounds().getPosition();
    const juce::Rectangle<int> cardHead (cardAt.x + 16, cardAt.y + 16, 328, 40);
    const auto play = pair.twin.centreOf (card.playButton);
    // The card comes on the window's next pass, which a loaded machine draws late: captured until it shows.
    const auto differsFrom = [&] (const juce::String& before)
    {
        return [&, before] (const juce::File& capture)
        { return areasDiffer (pair.folder.getChildFile (before + ".png"), capture, cardHead); };
    };
    EXPECT_TRUE (captureUntil (b, pair.folder, "b-21-inspector", differsFrom ("b-20-take")))
        << "the card shows where the twin puts it; " << onClip.toString();
    // Its preview box draws the chunk's waveform in the lane's colour, where it once said "Waveform preview
    // unavailable" in grey.
    const juce::Rectangle<int> previewBox (cardAt.x + 26, cardAt.y + 52, 308, 56);
    const int drawn = saturatedPixels (loadPng (pair.folder.getChildFile ("b-21-inspector.png")), previewBox);
    std::cout << "[ measured ] " << drawn << " pixels of the preview box in the lane's colour\n";
    EXPECT_GT (drawn, previewBox.getWidth() * 4) << "the chunk's waveform in the preview box";

    // B plays beats where no lane holds audio; the preview is what it puts out.
    const auto quiet = b.step ("play " + juce::String (2 * kBeats) + " " + juce::String (3 * kBeats));
    ASSERT_FALSE (quiet.startsWith ("FAILED"));
    const auto quietStart = quiet.fromFirstOccurrenceOf ("frame=", false, false).getIntValue();
    ASSERT_TRUE (b.click (play));
    ASSERT_TRUE (b.capture ("b-22-previewing"));
    // The chunk has played out once B's transport has played the quiet beats (eight seconds of B's audio against
    // the chunk's eighth of one, however late a loaded machine runs B's audio); then a press on the scrim, away
    // from the card, closes the inspector.
    EXPECT_FALSE (b.step ("await-stopped").startsWith ("FAILED"));
    ASSERT_TRUE (b.click ({ 20, 600 }));
    EXPECT_TRUE (captureUntil (b, pair.folder, "b-23-closed", differsFrom ("b-21-inspector"))) << "the card is gone";
    EXPECT_EQ (a.finish(), 0) << a.output();
    EXPECT_EQ (b.finish(), 0) << b.output();

    // B's output over the quiet beats holds the chunk alone, sample for sample.
    const auto render = readWav (pair.render);
    const auto [at, frames] = previewSpan (render, quietStart);
    ASSERT_GE (at, quietStart) << "nothing was previewed; " << b.output();
    std::cout << "[ measured ] B previewed " << frames << " frames at frame " << at << "\n";
    ASSERT_GE (frames, (int) (kChunkGrid * samplesPerBeat()));
    const auto s0 = chunkStartIn (pair.source, render, at, frames);
    ASSERT_GE (s0, 0) << "the render holds no chunk of A's take";
    EXPECT_LE (s0, (int) std::lround (kClickBeat * samplesPerBeat()));
    EXPECT_GT (s0 + frames, (int) std::lround (kClickBeat * samplesPerBeat())) << "the chunk under the click";
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < frames; ++i)
            ASSERT_EQ (render.getSample (c, at + i), pair.source.getSample (c, s0 + i) * edgeGain (i, frames))
                << c << " " << i;
}
} // namespace
} // namespace kestrove::rewrite::testing
