// Reference lanes in a whole processor beyond their audio: another member's MIDI takes play into the host's MIDI
// output, and this computer's own takes, back from the bound project as its automatic reference, take over from
// the receive lane, which fades out instead of doubling them.

#include "plugin/ProcessorTestSupport.h"

#include "export/ExportTestSupport.h"

#include "engine/cloud/CloudIdentifiers.h"
#include "engine/cloud/CloudSyncWorker.h"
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
constexpr const char* playbackAnnBearer = "tok-refmidi-ann";
constexpr const char* playbackBobBearer = "tok-refmidi-bob";
constexpr const char* playbackProject = "prj-reference-midi";
constexpr const char* ownProject = "prj-reference-own";

/** A one-beat MIDI take of the master stream with one 3-byte event at a tick offset from its start. */
engine::Chunk midiTake (std::int32_t beat, std::uint16_t offset, std::uint8_t status, std::uint8_t note,
                        std::uint8_t velocity)
{
    const std::uint8_t payload[] = {
        (std::uint8_t) (offset & 0xff), (std::uint8_t) (offset >> 8), 3, status, note, velocity
    };
    engine::Chunk chunk;
    chunk.key.streamType = engine::streamTypeByte (engine::StreamType::midi);
    chunk.key.tickStart = beat * 960;
    chunk.key.tickEnd = (beat + 1) * 960;
    chunk.payload = juce::MemoryBlock (payload, sizeof (payload));
    chunk.frames = 1;
    chunk.contentHash = engine::computeChunkContentHash (chunk);
    return chunk;
}

std::vector<std::array<int, 3>> blockAt (PluginProcessor& processor, FixedPlayHead& playHead, double ppq, bool playing)
{
    playHead.position = FixedPlayHead::playingAt (ppq, 120.0, playing);
    juce::AudioBuffer<float> out (2, 512);
    out.clear();
    juce::MidiBuffer midi;
    processor.processBlock (out, midi);
    std::vector<std::array<int, 3>> messages;
    for (const auto metadata : midi)
        messages.push_back ({ metadata.samplePosition, metadata.data[0], metadata.data[1] });
    return messages;
}

TEST (ProcessorReferencePlayback, AnotherMembersMidiTakesPlayIntoTheHostsMidiOutput)
{
    TAVORINE_HTTPS_TEST();
    TempDir data;
    CloudStandIn standIn (TrustedHttps::material().trusted, data.path());
    ASSERT_TRUE (standIn.ready()) << standIn.startupOutput();
    const auto bob = standIn.account (playbackBobBearer);
    const auto ann = standIn.account (playbackAnnBearer);
    standIn.command (juce::JSON::parse ("{\"cmd\":\"project\",\"accountId\":" + juce::String (bob) +
                                        ",\"projectId\":\"" + playbackProject + "\"}"));
    standIn.command (juce::JSON::parse ("{\"cmd\":\"member\",\"accountId\":" + juce::String (ann) +
                                        ",\"projectId\":\"" + playbackProject + "\"}"));
    // D above middle C from beat 2.5 to beat 3.5.
    for (const auto& take : { midiTake (2, 480, 0x90, 62, 90), midiTake (3, 480, 0x80, 62, 0) })
        ASSERT_TRUE (placeOnStandIn (standIn, playbackProject, bob, "epoch-bob-midi", take));

    FixedPlayHead playHead;
    auto processor = std::make_unique<PluginProcessor> (false);
    processor->setPlayHead (&playHead);
    processor->prepareToPlay (48000.0, 512);
    processor->applyCloudReferenceState (playbackProject, false, true, {}, true);
    processor->getAccountCredentials().setCloudOrigin (standIn.apiOrigin());
    processor->getAccountCredentials().setAccount ({ playbackAnnBearer, "ann", true });

    auto& library = processor->getReferenceLibrary();
    ASSERT_TRUE (waitUntil (
        [&]
        {
            const std::lock_guard<std::mutex> lock (library.getMutex());
            return library.liveLanes.size() == 1;
        },
        60000));

    // The block that starts 240 samples before beat 2.5 carries the note-on at sample 240; the host's notes of
    // the block (none here) stay as they were.
    const double start = 2.5 - 240.0 / 24000.0;
    using Messages = std::vector<std::array<int, 3>>;
    EXPECT_EQ (blockAt (*processor, playHead, start, true), (Messages { { 240, 0x90, 62 } }));
    EXPECT_TRUE (blockAt (*processor, playHead, start + 512.0 / 24000.0, true).empty());
    // The transport stops while the note sounds: it ends at the top of the next block.
    EXPECT_EQ (blockAt (*processor, playHead, start + 1024.0 / 24000.0, false), (Messages { { 0, 0x80, 62 } }));
    EXPECT_TRUE (blockAt (*processor, playHead, start + 1024.0 / 24000.0, false).empty());

    // Bypassed while the note sounds: it ends there too.
    EXPECT_EQ (blockAt (*processor, playHead, start, true), (Messages { { 240, 0x90, 62 } }));
    juce::AudioBuffer<float> out (2, 512);
    out.clear();
    juce::MidiBuffer midi;
    processor->processBlockBypassed (out, midi);
    ASSERT_EQ (midi.getNumEvents(), 1);
    EXPECT_TRUE ((*midi.begin()).getMessage().isNoteOff());

    // A track-receive instance plays the Hub's MIDI stream in place of the host's incoming notes, not of the
    // lane's: the lane's notes still sound, and one it started before that stream came on still ends.
    engine::MidiPlayer hubStream;
    processor->setHubReceiveLane (nullptr, &hubStream);
    processor->setInstanceRole (2);
    EXPECT_EQ (blockAt (*processor, playHead, start, true), (Messages { { 240, 0x90, 62 } }));
    hubStream.enabled = true;
    EXPECT_EQ (blockAt (*processor, playHead, start + 512.0 / 24000.0, false), (Messages { { 0, 0x80, 62 } }));
    EXPECT_EQ (blockAt (*processor, playHead, start, true), (Messages { { 240, 0x90, 62 } }));
    processor->setHubReceiveLane (nullptr, nullptr);
    processor->teardownEngine();
}

/** Has the stand-in hold this computer's upload of its own take: the placement id the session upload gives it,
    from the device epoch and the chunk. */
bool placeOwnUpload (CloudStandIn& standIn, juce::int64 account, const juce::String& epoch, const engine::Chunk& chunk)
{
    return placeOnStandInAs (standIn, ownProject, account, epoch, chunk,
                             engine::chunkIdentityDigest (epoch, chunk.key, chunk.contentHash));
}

TEST (ProcessorReferencePlayback, OwnTakesBackFromTheBoundProjectReplaceTheReceiveLane)
{
    TAVORINE_HTTPS_TEST();
    TempDir data;
    CloudStandIn standIn (TrustedHttps::material().trusted, data.path());
    ASSERT_TRUE (standIn.ready()) << standIn.startupOutput();
    const auto ann = standIn.account (playbackAnnBearer);
    standIn.command (juce::JSON::parse ("{\"cmd\":\"project\",\"accountId\":" + juce::String (ann) +
                                        ",\"projectId\":\"" + ownProject + "\"}"));

    FixedPlayHead playHead;
    auto processor = std::make_unique<PluginProcessor> (false);
    processor->setPlayHead (&playHead);
    processor->prepareToPlay (48000.0, 512);
    processor->getProjectCache().waitForAttachPass();
    // The DAW project is bound to the cloud project: its reference opens on it by itself.
    processor->applyCloudBinding (ownProject, {}, {}, false);
    processor->getAccountCredentials().setCloudOrigin (standIn.apiOrigin());
    processor->getAccountCredentials().setAccount ({ playbackAnnBearer, "ann", true });
    auto& inventory = processor->getCaptureInventory();
    ASSERT_TRUE (waitUntil ([&] { return inventory.boundAccountId() == juce::String (ann); }, 30000));
    // The device epoch this computer uploads under once signed in.
    const auto epoch = processor->getCloudBinding().binding().epochId;
    ASSERT_TRUE (epoch.isNotEmpty());

    // Takes recorded here, kept in the own lane, confirmed as ann's and uploaded to the project.
    auto source = sines (7 * 24000 + 960, 300.0, 500.0, 0.5f);
    quantise24 (source);
    const auto takes = captureTake (source, 120.0, 1.0, 0, 6, true);
    for (const auto& take : takes)
    {
        inventory.recordCapture (take);
        processor->getOwnStore().put (engine::Chunk (take), false);
        ASSERT_TRUE (placeOwnUpload (standIn, ann, epoch, take));
    }
    inventory.flush();
    processor->getReferenceSyncWorker().requestPass();

    // Until the reference lane is live and pinned both lanes play: the host keeps playing around beat 3.
    auto& library = processor->getReferenceLibrary();
    const auto block = [&] (double ppq, bool playing)
    {
        playHead.position = FixedPlayHead::playingAt (ppq, 120.0, playing);
        juce::AudioBuffer<float> out (2, 512);
        out.clear();
        juce::MidiBuffer midi;
        processor->processBlock (out, midi);
        return out;
    };
    const auto worst = [&] (const juce::AudioBuffer<float>& out, double ppq, float gain)
    {
        const auto first = (int) std::llround (ppq * 24000.0);
        float error = 0.0f;
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < out.getNumSamples(); ++i)
                error = std::max (error, std::abs (out.getSample (ch, i) - gain * source.getSample (ch, first + i)));
        return error;
    };
    ASSERT_TRUE (waitUntil (
        [&]
        {
            block (3.0, false);
            const std::lock_guard<std::mutex> lock (library.getMutex());
            return library.pinned.node != nullptr;
        },
        60000))
        << "the own lane's upload is pinned";

    // Pinned: within a block the receive lane has faded out and the reference lane alone sounds, exactly.
    const double step = 512.0 / 24000.0;
    block (3.0, true);
    EXPECT_LT (worst (block (3.0 + step, true), 3.0 + step, 0.8f), 1.0e-5f);

    // A session mix with the audible references: the pinned lane plays the own recordings, so the file holds them
    // once, as the window plays them (through the reference lane, at its gain), whatever the own lane's gain: the
    // default, one turned down, the lanes' default. sox reads the 24-bit samples of beats 1 to 3 as the take at the
    // lane's gain, not the sum of both lanes.
    for (const float ownGain : { 1.0f, 0.5f, 0.8f })
    {
        SCOPED_TRACE ("own lane gain " + juce::String (ownGain));
        processor->setSelfDryGain (ownGain);
        TempDir exportDir;
        const auto mixFile = exportDir / "mix.wav";
        ExportRun mix;
        processor->getExporter().exportSessionMix (mixFile, mix.progressSink(), mix.done(),
                                                   ExportService::MixScope::withAudibleReferences, mix.statusSink());
        ASSERT_TRUE (mix.finish());
        ASSERT_TRUE (mix.outcome->ok) << mix.outcome->error;
        const auto raw = exportDir / "mix.s32";
        const auto converted = runProcess ({ "sox", mixFile.getFullPathName(), "-t", "raw", "-e", "signed-integer",
                                             "-b", "32", "-L", raw.getFullPathName() });
        ASSERT_TRUE (converted.finished && converted.exitCode == 0) << converted.output;
        juce::MemoryBlock words;
        ASSERT_TRUE (raw.loadFileAsData (words));
        const auto* samples = static_cast<const std::int32_t*> (words.getData());
        ASSERT_GE (words.getSize(), (std::size_t) (3 * 24000 * 2 * 4));
        for (int i = 24000; i < 3 * 24000; i += 7)
            ASSERT_NEAR (samples[2 * i] / 256, (int) std::lround (0.8f * source.getSample (0, i) * 8388607.0), 2)
                << "sample " << i;
        const auto manifest = juce::JSON::parse (mix.outcome->manifestFile.loadFileAsString());
        EXPECT_TRUE ((bool) manifest["lanes"][0]["silenced"]) << "the own lane steps aside in the file too";
    }

    // A mix edit of the reference lane: the receive lane is back at once, under the lane's new gain.
    {
        const std::lock_guard<std::mutex> lock (library.getMutex());
        const auto laneId = library.liveLanes.begin()->first;
        library.storeControl (laneId + "/gain", laneId, engine::CloudReferenceControl::gain, 0.25);
    }
    block (3.0 + 2 * step, true);
    EXPECT_LT (worst (block (3.0 + 3 * step, true), 3.0 + 3 * step, 1.05f), 1.0e-5f);
    processor->teardownEngine();
}

} // namespace
