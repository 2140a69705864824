/*
 * Checks how saved control text is parsed, applied to lane mixers and written back. The first test
 * compares only how many controls reference_controls::parse returns for each text. The second
 * gives two lanes real mixers, applies text to them, reads the mixers' atomic values and then
 * saves again.
 */
#include "reference/ReferenceLaneControls.h"

#include "engine/chunks/ChunkStore.h"
#include "engine/playback/PlaybackMixer.h"

#include <gtest/gtest.h>

using namespace kestrove::rewrite;

TEST (ReferenceLaneControls, SavedTextRules)
{
    struct Case
    {
        const char* what;
        juce::String json;
        std::size_t controls;
    };

    // Both arguments are spliced in as raw JSON, so a case can pass a quoted string or a double
    // where a number of another kind is expected.
    const auto element = [] (const juce::String& streamId, const juce::String& gain)
    { return "{\"streamId\":" + streamId + ",\"gain\":" + gain + ",\"muted\":false,\"audible\":true}"; };

    // Rejection works at two levels. Five elements yield 0 controls, not the first four, so the
    // whole list is dropped; an element with stream 0 is left out on its own and its neighbour,
    // stream 9, still counts.
    const std::vector<Case> cases {
        { "one", "[" + element ("3", "0.5") + "]", 1 },
        { "integer gain", "[" + element ("3", "1") + "]", 1 },
        { "four",
          "[" + element ("1", "0") + "," + element ("2", "0") + "," + element ("3", "0") + "," + element ("4", "0") +
              "]",
          4 },
        { "five",
          "[" + element ("1", "0") + "," + element ("2", "0") + "," + element ("3", "0") + "," + element ("4", "0") +
              "," + element ("5", "0") + "]",
          0 },
        { "empty array", "[]", 0 },
        { "object", element ("3", "0.5"), 0 },
        { "stream 0 skipped", "[" + element ("0", "0.5") + "," + element ("9", "0.5") + "]", 1 },
        { "stream 65536", "[" + element ("65536", "0.5") + "]", 0 },
        { "stream as double", "[" + element ("3.0", "0.5") + "]", 0 },
        { "gain above 1", "[" + element ("3", "1.5") + "]", 0 },
        { "gain as text", "[" + element ("3", "\"0.5\"") + "]", 0 },
        { "muted as number", "[{\"streamId\":3,\"gain\":0.5,\"muted\":0,\"audible\":true}]", 0 },
        { "too deep", "[[[[[1]]]]]", 0 },
        { "too long", "[" + element ("3", "0.5") + juce::String::repeatedString (" ", 8192) + "]", 0 },
        { "not json", "[{", 0 },
    };

    for (const auto& c : cases)
        EXPECT_EQ (reference_controls::parse (c.json).size(), c.controls) << c.what;
}

TEST (ReferenceLaneControls, ApplySetsEveryLaneMixerAndSavesBack)
{
    engine::ChunkStore store;
    ImportedReferenceLanes lanes (&store, nullptr);
    {
        const std::lock_guard<std::mutex> lock (lanes.mutex);
        lanes.lanes = { { 3, "Take A", false }, { 7, "Take B", false } };
        lanes.sampleRate = 48000.0;
    }
    lanes.ensureLaneMixer (0);
    lanes.ensureLaneMixer (1);
    ASSERT_NE (lanes.mixers[0], nullptr);
    ASSERT_NE (lanes.mixers[1], nullptr);

    // Stream 40 matches no lane, and the lane with stream 7 has no element here, so that lane is
    // expected at the default mix: active with gain 0.8.
    const juce::String saved = "[{\"streamId\":3,\"gain\":0.25,\"muted\":true,\"audible\":false},"
                               "{\"streamId\":40,\"gain\":0.5,\"muted\":false,\"audible\":true}]";
    reference_controls::apply (lanes, saved);

    EXPECT_FALSE (lanes.mixers[0]->active.load());
    EXPECT_TRUE (lanes.mixers[0]->muted.load());
    // 0.25 is exact in binary floating point, so the comparison needs no tolerance.
    EXPECT_EQ (lanes.mixers[0]->gain.load(), 0.25f);
    EXPECT_TRUE (lanes.mixers[1]->active.load());
    EXPECT_EQ (lanes.mixers[1]->gain.load(), 0.8f);

    // Only controls of existing lanes are saved back.
    EXPECT_EQ (reference_controls::toJson (lanes),
               "[{\"streamId\": 3, \"gain\": 0.25, \"muted\": true, \"audible\": false}]");

    // Five elements: no controls at all, every lane back to its default mix.
    reference_controls::apply (lanes, "[1,2,3,4,5]");
    EXPECT_TRUE (lanes.mixers[0]->active.load());
    EXPECT_FALSE (lanes.mixers[0]->muted.load());
    EXPECT_EQ (lanes.mixers[0]->gain.load(), 0.8f);
    // With no controls left the result is an empty string, not "[]".
    EXPECT_TRUE (reference_controls::toJson (lanes).isEmpty());
}
