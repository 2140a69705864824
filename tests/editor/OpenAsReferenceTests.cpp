// A recent session of another project opened as a reference from the start screen: its own takes come over as
// a read-only reference lane beside the takes recorded here, or the window says why nothing could be opened.

#include "chunks/ChunkTestSupport.h"
#include "editor/SessionEditorSupport.h"
#include "widgets/KSToast.h"

#include <gtest/gtest.h>

namespace kestrove::rewrite::testing
{
namespace
{
void putTakes (engine::ChunkStore& store, int firstBeat, int beats)
{
    for (int beat = firstBeat; beat < firstBeat + beats; ++beat)
        store.put (makeChunk (makeKey (0, 0, engine::StreamType::audio, beat * 960, (beat + 1) * 960),
                              { 7, 1, (std::uint8_t) beat }),
                   false);
}

TEST (ReferenceActions, ARecentSessionOpenedAsReferenceBringsItsTakesAsAReferenceLane)
{
    // An earlier project whose own lane holds three takes, on disk.
    juce::String earlierProject;
    {
        PluginProcessor earlier (false);
        ASSERT_TRUE (waitUntil ([&] { return earlier.isProjectCacheLoaded(); }));
        earlierProject = earlier.getProjectCacheId();
        putTakes (earlier.getOwnStore(), 0, 3);
        earlier.getProjectCache().flushAndDetachDiskStores();
    }

    // This project holds a take of its own; its start screen's row of the earlier session opens it as reference.
    PluginProcessor p (false);
    ASSERT_TRUE (waitUntil ([&] { return p.isProjectCacheLoaded(); }));
    ASSERT_NE (p.getProjectCacheId(), earlierProject);
    putTakes (p.getOwnStore(), 8, 1);
    EditorOnRig window (p);
    struct Case
    {
        juce::String projectId;
        const char* title;
        const char* body;
    };
    const Case cases[] = {
        { earlierProject, "Opened as a reference",
          "Your earlier takes play as \"You \xc2\xb7 imported\". Recording here goes to a new lane." },
        { "0123456789abcdef0123456789abcdef", "Session cache unavailable",
          "That cache folder was not found; opening a fresh invite for the session." },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.title);
        engine::RecentSessionEntry entry;
        entry.sessionId = "amber-river-song";
        entry.label = "Old song";
        entry.projectId = c.projectId;
        ASSERT_NE (window.editor->getStartBody().onOpenRecentAsReference, nullptr);
        window.editor->setPairOpen (false);
        window.editor->getStartBody().onOpenRecentAsReference (entry);
        auto* notice = window.toast (c.title);
        ASSERT_NE (notice, nullptr) << window.titles().joinIntoString (" | ");
        EXPECT_EQ (notice->getContent().body, juce::String (juce::CharPointer_UTF8 (c.body)));
        // Nothing was re-dialled: the invite the second notice speaks of opens (no broker here: the paste-link
        // surface).
        EXPECT_TRUE (window.editor->isPairOpen());
        EXPECT_TRUE (window.editor->getPairPopover().isVisible());
    }

    // The earlier takes play from a reference lane; the take recorded here stays on the own lane.
    const auto audio = engine::streamTypeByte (engine::StreamType::audio);
    EXPECT_EQ (p.getOwnStore().countOfStream (0, 0, audio), 1);
    auto& lanes = p.getImportedReferenceLanes();
    const std::lock_guard<std::mutex> lock (lanes.mutex);
    ASSERT_EQ (lanes.lanes.size(), 1u);
    EXPECT_EQ (p.getOwnStore().countOfStream (0, lanes.lanes[0].streamId, audio), 3);
}
} // namespace
} // namespace kestrove::rewrite::testing
