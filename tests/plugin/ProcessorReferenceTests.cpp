// Reference lanes in a whole processor against the stand-in cloud: another member's takes, placed in a project,
// arrive through the reference worker, play in the audio callback on their beats, stop and start again with
// teardown and preparation, and play after a restart while the cloud is down.

#include "plugin/ProcessorTestSupport.h"

#include "export/ExportTestSupport.h"

#include "engine/chunks/ChunkMessage.h"
#include "engine/cloud/CloudIdentifiers.h"
#include "playback/PlaybackTestSupport.h"
#include "support/CloudStandIn.h"
#include "support/ProcessRunner.h"
#include "support/StandInPlacement.h"
#include "support/TestEnvironment.h"
#include "support/TrustedHttps.h"

#include <gtest/gtest.h>

using namespace kestrove::rewrite;
using namespace kestrove::rewrite::testing;

namespace
{
constexpr const char* annBearer = "tok-ref-ann";
constexpr const char* bobBearer = "tok-ref-bob";
constexpr const char* referenceProject = "prj-reference-lanes";
constexpr const char* bobEpoch = "epoch-bob";

/** Six one-beat FLAC takes of a quantised sine at 120 bpm. */
struct BobTake
{
    BobTake()
    {
        source = sines (7 * 24000 + 960, 300.0, 500.0, 0.5f);
        quantise24 (source);
        chunks = captureTake (source, 120.0, 1.0, 0, 6, true);
    }

    juce::AudioBuffer<float> source;
    std::vector<engine::Chunk> chunks;
};

void placeTakes (CloudStandIn& standIn, juce::int64 bob, const BobTake& take)
{
    for (const auto& chunk : take.chunks)
        ASSERT_TRUE (placeOnStandIn (standIn, referenceProject, bob, bobEpoch, chunk));
}

std::size_t referenceLiveLanes (PluginProcessor& processor)
{
    auto& library = processor.getReferenceLibrary();
    const std::lock_guard<std::mutex> lock (library.getMutex());
    return library.liveLanes.size();
}

/** The processor's output for one playing block at ppq once the reference lane's mixer has baked around it. */
juce::AudioBuffer<float> playAt (PluginProcessor& processor, FixedPlayHead& playHead, double ppq)
{
    juce::AudioBuffer<float> out (2, 512);
    juce::MidiBuffer midi;
    const bool sounded = waitUntil (
        [&]
        {
            playHead.position = FixedPlayHead::playingAt (ppq, 120.0, false);
            out.clear();
            processor.processBlock (out, midi);
            playHead.position = FixedPlayHead::playingAt (ppq, 120.0, true);
            out.clear();
            processor.processBlock (out, midi);
            return out.getMagnitude (0, 512) > 0.0f;
        },
        30000);
    EXPECT_TRUE (sounded);
    return out;
}

float errorAgainst (const juce::AudioBuffer<float>& out, const BobTake& take, double ppq)
{
    const auto first = (int) std::llround (ppq * 24000.0);
    float worst = 0.0f;
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < out.getNumSamples(); ++i)
            worst = std::max (worst, std::abs (out.getSample (ch, i) - 0.8f * take.source.getSample (ch, first + i)));
    return worst;
}

TEST (ProcessorReference, AnotherMembersTakesPlayAsAReferenceLaneAndAfterARestartWithTheCloudDown)
{
    TAVORINE_HTTPS_TEST();
    const BobTake take;
    TempDir data;
    auto standIn = std::make_unique<CloudStandIn> (TrustedHttps::material().trusted, data.path());
    ASSERT_TRUE (standIn->ready()) << standIn->startupOutput();
    const auto bob = standIn->account (bobBearer);
    const auto ann = standIn->account (annBearer);
    standIn->command (juce::JSON::parse ("{\"cmd\":\"project\",\"accountId\":" + juce::String (bob) +
                                         ",\"projectId\":\"" + referenceProject + "\"}"));
    standIn->command (juce::JSON::parse ("{\"cmd\":\"member\",\"accountId\":" + juce::String (ann) +
                                         ",\"projectId\":\"" + referenceProject + "\"}"));
    placeTakes (*standIn, bob, take);

    juce::MemoryBlock state;
    {
        const LogWatch log;
        FixedPlayHead playHead;
        auto processor = std::make_unique<PluginProcessor> (false);
        processor->setPlayHead (&playHead);
        processor->prepareToPlay (48000.0, 512);
        processor->applyCloudReferenceState (referenceProject, false, true, {}, true);
        processor->getAccountCredentials().setCloudOrigin (standIn->apiOrigin());
        processor->getAccountCredentials().setAccount ({ annBearer, "ann", true });

        ASSERT_TRUE (waitUntil ([&] { return referenceLiveLanes (*processor) == 1; }, 60000));
        EXPECT_LT (errorAgainst (playAt (*processor, playHead, 3.5), take, 3.5), 1.0e-5f);
        const auto snapshot = processor->getCloudSnapshot();
        ASSERT_EQ (snapshot->referenceLanes.size(), 1u);
        EXPECT_EQ (snapshot->referenceLanes[0].label, "Contributor 1 audio");

        // A session mix with the audible references holds the lane on its beats.
        TempDir exportDir;
        const auto mixFile = exportDir / "mix.wav";
        ExportRun mix;
        processor->getExporter().exportSessionMix (mixFile, mix.progressSink(), mix.done(),
                                                   ExportService::MixScope::withAudibleReferences, mix.statusSink());
        ASSERT_TRUE (mix.finish());
        ASSERT_TRUE (mix.outcome->ok) << mix.outcome->error;
        const auto stats = runProcess ({ "sox", mixFile.getFullPathName(), "-n", "trim", "0.5", "2.5", "stats" });
        ASSERT_TRUE (stats.finished && stats.exitCode == 0) << stats.output;
        const auto peakLine = juce::StringArray::fromLines (stats.output).joinIntoString ("\n");
        const auto peakDb = peakLine.fromFirstOccurrenceOf ("Pk lev dB", false, false).trim().getDoubleValue();
        EXPECT_NEAR (peakDb, 20.0 * std::log10 (0.4), 0.5) << stats.output;
        // sox's own reading of the 24-bit samples, as 32-bit words: the take times the lane gain, beats 1 to 3.
        const auto raw = exportDir / "mix.s32";
        const auto converted = runProcess ({ "sox", mixFile.getFullPathName(), "-t", "raw", "-e", "signed-integer",
                                             "-b", "32", "-L", raw.getFullPathName() });
        ASSERT_TRUE (converted.finished && converted.exitCode == 0) << converted.output;
        juce::MemoryBlock words;
        ASSERT_TRUE (raw.loadFileAsData (words));
        const auto* samples = static_cast<const std::int32_t*> (words.getData());
        ASSERT_GE (words.getSize(), (std::size_t) (3 * 24000 * 2 * 4));
        for (int i = 24000; i < 3 * 24000; i += 7)
            ASSERT_NEAR (samples[2 * i] / 256, (int) std::lround (0.8f * take.source.getSample (0, i) * 8388607.0), 2)
                << "sample " << i;
        const auto manifest = juce::JSON::parse (mix.outcome->manifestFile.loadFileAsString());
        EXPECT_EQ (manifest["references"].size(), (int) take.chunks.size());

        // Preparation stops the reference worker, resets the lanes and starts it again: they play again.
        processor->releaseResources();
        processor->prepareToPlay (48000.0, 512);
        EXPECT_TRUE (log.contains ("prepareToPlay: reference sync configured (running=1)"));
        EXPECT_LT (errorAgainst (playAt (*processor, playHead, 1.25), take, 1.25), 1.0e-5f);

        processor->getStateInformation (state);
        processor->teardownEngine();
        EXPECT_FALSE (processor->getReferenceSyncWorker().isThreadRunning());
        const auto lines = log.text();
        const auto cloudStop = lines.indexOf ("teardown: cloudSync.stop begin");
        const auto referenceStop = lines.indexOf ("teardown: referenceSync stopped, reference lanes cleared");
        const auto stopped = lines.indexOf ("teardown: workers stopped");
        EXPECT_TRUE (cloudStop >= 0 && cloudStop < referenceStop && referenceStop < stopped) << lines;
    }

    // The cloud is gone: the saved choices name the account whose folder holds the recordings.
    const auto deadOrigin = standIn->apiOrigin();
    standIn.reset();
    FixedPlayHead playHead;
    auto restarted = std::make_unique<PluginProcessor> (false);
    restarted->setPlayHead (&playHead);
    restarted->getAccountCredentials().setCloudOrigin (deadOrigin);
    restarted->getAccountCredentials().setAccount ({ annBearer, "ann", true });
    restarted->prepareToPlay (48000.0, 512);
    restarted->setStateInformation (state.getData(), (int) state.getSize());
    ASSERT_TRUE (waitUntil ([&] { return referenceLiveLanes (*restarted) == 1; }, 30000));
    EXPECT_LT (errorAgainst (playAt (*restarted, playHead, 4.5), take, 4.5), 1.0e-5f);
}

// A DAW that bounces offline calls the audio callback as fast as it returns, far ahead of the reference lane's
// mixer thread, which bakes each window a few seconds ahead of where it last saw the play position: the bounce
// holds the lane on every beat only when the callback waits for the lane's windows as it does for every other
// lane's.
TEST (ProcessorReference, AnOfflineBounceHoldsAReferenceLaneOnEveryBeat)
{
    TAVORINE_HTTPS_TEST();
    constexpr int beats = 48;
    constexpr int block = 512;
    auto source = sines ((beats + 1) * 24000, 300.0, 500.0, 0.5f);
    quantise24 (source);
    const auto takes = captureTake (source, 120.0, 1.0, 0, beats, true);
    TempDir data;
    CloudStandIn standIn (TrustedHttps::material().trusted, data.path());
    ASSERT_TRUE (standIn.ready()) << standIn.startupOutput();
    const auto bob = standIn.account (bobBearer);
    const auto ann = standIn.account (annBearer);
    standIn.command (juce::JSON::parse ("{\"cmd\":\"project\",\"accountId\":" + juce::String (bob) +
                                        ",\"projectId\":\"" + referenceProject + "\"}"));
    standIn.command (juce::JSON::parse ("{\"cmd\":\"member\",\"accountId\":" + juce::String (ann) +
                                        ",\"projectId\":\"" + referenceProject + "\"}"));
    for (const auto& chunk : takes)
        ASSERT_TRUE (placeOnStandIn (standIn, referenceProject, bob, bobEpoch, chunk));

    FixedPlayHead playHead;
    playHead.position = FixedPlayHead::playingAt (0.0, 120.0, false);
    PluginProcessor processor (false);
    processor.setPlayHead (&playHead);
    processor.setRateAndBufferSizeDetails (48000.0, block);
    processor.setNonRealtime (true);
    processor.prepareToPlay (48000.0, block);
    processor.applyCloudReferenceState (referenceProject, false, true, {}, true);
    processor.getAccountCredentials().setCloudOrigin (standIn.apiOrigin());
    processor.getAccountCredentials().setAccount ({ annBearer, "ann", true });
    auto& library = processor.getReferenceLibrary();
    const auto laneHoldsEveryTake = [&]
    {
        const std::lock_guard<std::mutex> lock (library.getMutex());
        return library.liveLanes.size() == 1 &&
               library.liveLanes.begin()->second->store.countOfStream (0, 0, 0) == beats &&
               library.liveLanes.begin()->second->contributing.load();
    };
    ASSERT_TRUE (waitUntil (laneHoldsEveryTake, 60000));

    // The bounce, from beat 0 to the last take's start; a block wholly inside beats 1..beats-1 is never silent.
    int silent = 0, blocks = 0;
    juce::AudioBuffer<float> io (2, block);
    juce::MidiBuffer midi;
    for (juce::int64 frame = 0; frame + block < (beats - 1) * 24000; frame += block, ++blocks)
    {
        playHead.position = FixedPlayHead::playingAt ((double) frame / 24000.0);
        io.clear();
        processor.processBlock (io, midi);
        if (frame >= 24000)
            silent += io.getMagnitude (0, 0, block) == 0.0f ? 1 : 0;
    }
    EXPECT_EQ (silent, 0) << "of " << blocks << " blocks";
    EXPECT_FALSE (processor.hasOfflineLaneWaitGivenUp());

    processor.setNonRealtime (false);
    processor.releaseResources();
    processor.setPlayHead (nullptr);
}

// What the reference worker runs into reaches the cloud card's status line: recordings it cannot fetch for now,
// a refusal it cannot get past, a recording cloud storage no longer holds.
TEST (ProcessorReference, TheReferenceWorkersTroubleIsTheCloudStatus)
{
    TAVORINE_HTTPS_TEST();
    const BobTake take;
    TempDir data;
    CloudStandIn standIn (TrustedHttps::material().trusted, data.path());
    ASSERT_TRUE (standIn.ready()) << standIn.startupOutput();
    const auto bob = standIn.account (bobBearer);
    const auto ann = standIn.account (annBearer);
    standIn.command (juce::JSON::parse ("{\"cmd\":\"project\",\"accountId\":" + juce::String (bob) +
                                        ",\"projectId\":\"" + referenceProject + "\"}"));
    standIn.command (juce::JSON::parse ("{\"cmd\":\"member\",\"accountId\":" + juce::String (ann) +
                                        ",\"projectId\":\"" + referenceProject + "\"}"));
    placeTakes (standIn, bob, take);

    struct Case
    {
        const char* name;
        const char* knob;
        const char* status;
    };
    // In this order: only the last case lets recordings into the cache, which the earlier ones would then skip.
    const Case cases[] = {
        { "download links refused for now", R"({"server":"api","method":"POST","path":"*/download-urls","status":503})",
          "Some saved audio could not be restored. Your local recordings are preserved; retry when connected." },
        { "download links refused for good",
          R"({"server":"api","method":"POST","path":"*/download-urls","status":403,)"
          R"("body":"{\"error\":{\"code\":\"project_forbidden\",\"message\":\"\"}}"})",
          "You are not a member of that project any more." },
        { "one recording gone from storage", R"({"server":"storage","method":"GET","times":1,"status":404})",
          "Some saved recordings are no longer available from cloud storage." },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        standIn.clearKnobs();
        standIn.knob (c.knob);
        PluginProcessor processor (false);
        processor.prepareToPlay (48000.0, 512);
        processor.applyCloudReferenceState (referenceProject, false, true, {}, true);
        EXPECT_TRUE (processor.getCloudSnapshot()->statusText.isEmpty());
        processor.getAccountCredentials().setCloudOrigin (standIn.apiOrigin());
        processor.getAccountCredentials().setAccount ({ annBearer, "ann", true });
        EXPECT_TRUE (waitUntil ([&] { return processor.getCloudSnapshot()->statusText == c.status; }, 60000))
            << processor.getCloudSnapshot()->statusText;
        processor.releaseResources();
    }
}

/** A prepared processor whose own lane holds Bob's six takes, its project folder attached. */
std::unique_ptr<PluginProcessor> processorHoldingBobsTake()
{
    auto processor = std::make_unique<PluginProcessor> (false);
    processor->prepareToPlay (48000.0, 512);
    processor->getProjectCache().waitForAttachPass();
    const BobTake take;
    for (auto chunk : take.chunks)
        processor->getOwnStore().put (std::move (chunk), false);
    return processor;
}

TEST (ProcessorReference, OwnEarlierTakesBecomeAReferenceLaneThatComesBackWithItsFolder)
{
    const LogWatch log;
    auto processor = processorHoldingBobsTake();

    const auto outcome = processor->importSelfLaneAsReferenceWithOutcome ({});
    ASSERT_TRUE (outcome.imported) << outcome.message;
    EXPECT_TRUE (outcome.markerSaved);
    EXPECT_EQ (outcome.label, "imported");
    EXPECT_EQ (processor->getOwnStore().countOfStream (0, 0, 0), 0);
    EXPECT_TRUE (log.contains ("IMPORT: 6 take(s) moved from the self master stream to stream "));
    EXPECT_TRUE (log.contains ("as the read-only reference lane \"imported\"; live capture continues on stream 0"));

    const auto folder = processor->getProjectCache().projectFolder();
    const auto marker = juce::JSON::parse (folder.getChildFile ("imported-reference.json"));
    ASSERT_EQ (marker["lanes"].size(), 1);
    const auto streamId = (int) marker["lanes"][0]["streamId"];
    EXPECT_EQ (processor->getOwnStore().countOfStream (0, (std::uint16_t) streamId, 0), 6);
    // The lane's name is what the playlist, the peers and a Hub's track instances read for its stream.
    EXPECT_EQ (processor->getHubLink().directory.nameOf (0, (std::uint16_t) streamId, 0), "imported");

    // Nothing left on the master stream: nothing moves, and a second lane is not made.
    EXPECT_FALSE (processor->importSelfLaneAsReferenceWithOutcome ({}).imported);
    EXPECT_TRUE (log.contains ("IMPORT: nothing on the self master stream to keep as a reference lane"));

    // The folder attached again reads the marker back, in this instance and in another one opening the project
    // (its stream directory knows nothing of the lane yet).
    processor->restoreImportedReferenceLanes (folder);
    EXPECT_TRUE (log.contains ("marker=1 lanes=1"));
    {
        PluginProcessor reopened (false);
        reopened.restoreImportedReferenceLanes (folder);
        EXPECT_EQ (reopened.getHubLink().directory.nameOf (0, (std::uint16_t) streamId, 0), "imported");
    }
    auto& lanes = processor->getImportedReferenceLanes();
    const std::lock_guard<std::mutex> lock (lanes.mutex);
    ASSERT_EQ (lanes.lanes.size(), 1u);
    EXPECT_EQ ((int) lanes.lanes[0].streamId, streamId);
}

/** Settings > Cache > Change folder: every take moves to `root` and the project folder attaches there. */
::testing::AssertionResult moveCacheUnder (ProjectCacheStore& cache, const juce::File& root)
{
    int notMoved = -1;
    juce::String problem;
    if (! cache.changeCacheFolder (root, notMoved, problem))
        return ::testing::AssertionFailure() << problem;
    cache.waitForAttachPass();
    if (notMoved != 0 || cache.projectFolder().getParentDirectory() != root)
        return ::testing::AssertionFailure()
               << notMoved << " not moved, attached at " << cache.projectFolder().getFullPathName();
    return ::testing::AssertionSuccess();
}

// The marker could not be written where the cache was (a full disk), and the user moves the cache to another folder:
// the project folder that arrives there is the same project's, so the lane that plays stays and its marker is
// written there, rather than the lane being replaced by the older contents of the moved folder.
TEST (ProcessorReference, AReferenceLaneWhoseMarkerFailedIsSavedWhereTheCacheMoves)
{
    auto processor = processorHoldingBobsTake();
    auto& cache = processor->getProjectCache();

    // A folder where the marker's temporary file goes: the write fails in this place only.
    const auto folder = cache.projectFolder();
    const auto blocker = folder.getChildFile ("imported-reference.json.tmp");
    ASSERT_TRUE (blocker.getChildFile ("held").create());
    const auto outcome = processor->importSelfLaneAsReferenceWithOutcome ({});
    ASSERT_TRUE (outcome.imported) << outcome.message;
    ASSERT_FALSE (outcome.markerSaved);
    ASSERT_TRUE (processor->isReferenceMarkerUnsaved());
    ASSERT_TRUE (blocker.deleteRecursively());

    const TempDir elsewhere;
    ASSERT_TRUE (moveCacheUnder (cache, elsewhere / "cache"));
    const auto moved = cache.projectFolder();
    ASSERT_EQ (moved.getFileName(), folder.getFileName());

    {
        auto& lanes = processor->getImportedReferenceLanes();
        const std::lock_guard<std::mutex> lock (lanes.mutex);
        EXPECT_EQ (lanes.lanes.size(), 1u) << "the lane that played is gone";
    }
    EXPECT_FALSE (processor->isReferenceMarkerUnsaved());
    const auto marker = juce::JSON::parse (moved.getChildFile ("imported-reference.json"));
    EXPECT_EQ (marker["lanes"].size(), 1) << "no marker in the moved folder";
}

// The lanes' mix (a gain the user set) is the project's, wherever its cache folder lies.
TEST (ProcessorReference, AnImportedLanesMixStaysWhenTheCacheMoves)
{
    auto processor = processorHoldingBobsTake();
    auto& cache = processor->getProjectCache();
    ASSERT_TRUE (processor->importSelfLaneAsReferenceWithOutcome ({}).markerSaved);
    auto& lanes = processor->getImportedReferenceLanes();
    std::uint16_t streamId = 0;
    {
        const std::lock_guard<std::mutex> lock (lanes.mutex);
        ASSERT_EQ (lanes.lanes.size(), 1u);
        streamId = lanes.lanes[0].streamId;
    }
    lanes.setLaneGain (streamId, 0.25f);

    const TempDir elsewhere;
    ASSERT_TRUE (moveCacheUnder (cache, elsewhere / "cache"));

    const std::lock_guard<std::mutex> lock (lanes.mutex);
    ASSERT_EQ (lanes.lanes.size(), 1u);
    const auto mix = lanes.laneMix.find (streamId);
    EXPECT_EQ (mix != lanes.laneMix.end() ? mix->second.gain : -1.0f, 0.25f) << "the lane's stored mix";
    ASSERT_NE (lanes.mixers[0], nullptr);
    EXPECT_EQ (lanes.mixers[0]->gain.load(), 0.25f) << "the gain the lane plays at";
}

} // namespace
