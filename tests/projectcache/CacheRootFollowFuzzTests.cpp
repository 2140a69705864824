// A bounded fuzz of root changes under an instance that keeps recording: random sequences of re-recordings,
// moves by another instance, follows, the instance's own root changes and restarts over three roots. After
// every step each key's newest take is current and the one before it retained, in memory and, once the
// instance works under the current root, in its folder there, so that a restart loads exactly that.

#include "projectcache/CacheRig.h"

#include "engine/chunks/ChunkFile.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

namespace
{
using namespace kestrove::rewrite;
using namespace kestrove::rewrite::testing;

constexpr unsigned fuzzSeed = 20261213;
constexpr int fuzzSteps = 120;
constexpr int fuzzKeys = 4;

engine::Chunk::Key slotKey (int slot)
{
    return makeKey (0, 1, engine::StreamType::midi, slot * 960, (slot + 1) * 960);
}

/** A take whose bytes name the recording that made it, so every take has its own hash. */
engine::Chunk fuzzTakeNumber (int slot, int recording)
{
    auto bytes = filled (48, (std::uint8_t) slot);
    for (int i = 0; i < 4; ++i)
        bytes[(std::size_t) i] = (std::uint8_t) (recording >> (8 * i));
    return makeChunk (slotKey (slot), bytes, 1);
}

struct Fuzz
{
    TempDir dir;
    std::shared_ptr<engine::SettingsFile> settings = CacheRig::settingsIn (dir.path());
    juce::File roots[3] = { dir / "a", dir / "b", dir / "c" };
    juce::String id = juce::Uuid().toDashedString();
    std::unique_ptr<CacheRig> rig;
    CacheRig other { roots[0], settings };
    /** The root the instance's stores write under: behind the setting until it follows another's move. */
    juce::File attachedRoot;
    /** Per slot, the hash of every take recorded, oldest first. */
    std::map<int, std::vector<std::uint64_t>> recorded;
    int recordings = 0;

    Fuzz()
    {
        other.attach();
        start (roots[0]);
    }

    juce::File settingRoot() const { return juce::File (settings->getString ("cacheFolder", {})); }

    void start (const juce::File& root)
    {
        rig = std::make_unique<CacheRig> (root, settings, id);
        rig->attach();
        attachedRoot = root;
    }

    void settle()
    {
        rig->store->waitForAttachPass();
        rig->flush();
        rig->pump();
    }

    juce::File otherRoot (std::mt19937& random) const
    {
        for (;;)
        {
            const auto& root = roots[random() % 3];
            if (root != settingRoot())
                return root;
        }
    }

    void reRecord (int slot)
    {
        auto take = fuzzTakeNumber (slot, ++recordings);
        recorded[slot].push_back (take.contentHash);
        rig->own.put (std::move (take), false);
    }

    /** The takes that must survive: the newest current, the one before it older. */
    std::vector<std::uint64_t> expected (int slot) const
    {
        const auto& all = recorded.at (slot);
        return all.size() < 2 ? all : std::vector<std::uint64_t> { all.back(), all[all.size() - 2] };
    }

    void check (const std::string& step)
    {
        SCOPED_TRACE (step);
        const auto folder = attachedRoot / id / "self";
        const bool underSettingRoot = attachedRoot == settingRoot();

        for (const auto& [slot, all] : recorded)
        {
            std::vector<engine::Chunk> takes;
            ASSERT_TRUE (rig->own.getWithVersions (slotKey (slot), takes)) << "slot " << slot;
            std::vector<std::uint64_t> held;
            for (const auto& take : takes)
                held.push_back (take.contentHash);
            ASSERT_EQ (held, expected (slot)) << "slot " << slot << " in memory";

            // Behind the setting, the folder holds only what was recorded since the move; the follow brings
            // the rest.
            if (! underSettingRoot)
                continue;

            std::vector<std::uint64_t> onDisk;
            for (int k = 0; k < (int) held.size(); ++k)
            {
                engine::Chunk read;
                onDisk.push_back (engine::readChunkFile (folder / engine::chunkTakeFileName (slotKey (slot), k), read)
                                      ? read.contentHash
                                      : 0);
            }
            ASSERT_EQ (onDisk, held) << "slot " << slot << " under " << folder.getFullPathName();
        }
    }
};

TEST (CacheRootFollowFuzz, EveryKeysNewestTakeStaysCurrentAndNothingIsLost)
{
    Fuzz fuzz;
    std::mt19937 random (fuzzSeed);
    std::map<std::string, int> ran;

    for (int step = 0; step < fuzzSteps; ++step)
    {
        // Another instance's move reaches a follower only at its next follow: until then only recordings and the
        // follow itself come. (A second move or a restart inside that window would leave the follower without a
        // way to learn of the root its recent takes went to.)
        const bool behind = fuzz.attachedRoot != fuzz.settingRoot();
        const auto roll = random() % 100;
        std::string what;
        int notMoved = 0;
        juce::String problem;

        if (roll < 45)
        {
            const auto slot = (int) (random() % fuzzKeys);
            fuzz.reRecord (slot);
            what = "re-record " + std::to_string (slot);
        }
        else if (behind || roll < 60)
        {
            what = "follow";
            const bool moved = fuzz.rig->store->followCacheRoot();
            ASSERT_EQ (moved, behind);
            fuzz.attachedRoot = fuzz.settingRoot();
        }
        else if (roll < 75)
        {
            // A root still holding the copy a follow left of this instance's project takes nothing: refused.
            what = "move by another instance";
            if (! fuzz.other.store->changeCacheFolder (fuzz.otherRoot (random), notMoved, problem))
                ASSERT_TRUE (problem.contains (" already in that folder")) << problem;
            fuzz.other.store->waitForAttachPass();
        }
        else if (roll < 88)
        {
            what = "own root change";
            if (! fuzz.rig->store->changeCacheFolder (fuzz.otherRoot (random), notMoved, problem))
                ASSERT_TRUE (problem.contains (" already in that folder")) << problem;
            fuzz.attachedRoot = fuzz.settingRoot();
        }
        else
        {
            what = "restart";
            fuzz.rig->flush();
            fuzz.rig.reset();
            fuzz.start (fuzz.settingRoot());
        }

        fuzz.settle();
        ++ran[what.substr (0, what.find (' '))];
        fuzz.check ("step " + std::to_string (step) + ": " + what);
        if (::testing::Test::HasFatalFailure())
            return;
    }

    // The sequence reached every kind of step.
    for (const auto* kind : { "re-record", "follow", "move", "own", "restart" })
        EXPECT_GE (ran[kind], 3) << kind;
}

} // namespace
