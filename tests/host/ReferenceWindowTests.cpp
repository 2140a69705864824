// Saved recordings in the window as a DAW runs it: the built module in the host, its window open and its audio
// in real time, signed in to the stand-in cloud, which runs in the lab's namespace. Another member's takes, placed
// in the project on the stand-in, reach the instance as a reference lane and its output holds them on their beats
// (FLAC exact); the DAW opens the project again with the stand-in gone, and the lane plays from the index file and
// the audio files this computer kept.

#include "engine/chunks/ChunkMessage.h"
#include "engine/cloud/CloudIdentifiers.h"
#include "host/WindowLab.h"
#include "playback/PlaybackTestSupport.h"
#include "plugin/PluginProcessor.h"
#include "support/CloudStandIn.h"
#include "support/StandInPlacement.h"
#include "support/NetNamespace.h"
#include "support/TrustedHttps.h"
#include "support/WaitUntil.h"

namespace kestrove::rewrite::testing
{
namespace
{
using namespace window_lab;

constexpr const char* annBearer = "window-ref-ann";
constexpr const char* bobBearer = "window-ref-bob";
constexpr const char* project = "prj-reference-window-host";
constexpr const char* bobEpoch = "epoch-bob";
constexpr float kLaneGain = 0.8f;

void placeTakes (CloudStandIn& cloud, juce::int64 bob, const std::vector<engine::Chunk>& chunks)
{
    for (const auto& chunk : chunks)
        ASSERT_TRUE (placeOnStandIn (cloud, project, bob, bobEpoch, chunk));
}

/** The DAW project's saved state, as the host keeps it: the project's saved recordings open, with choices saved
    for Ann's account (so that a reopening without the cloud knows whose folder holds them). */
bool writeProjectState (const juce::File& file, juce::int64 ann)
{
    juce::MemoryBlock blob;
    {
        PluginProcessor p (false);
        p.applyCloudReferenceState (project, false, true, {}, true);
        p.getStateInformation (blob);
    }
    auto xml = juce::AudioProcessor::getXmlFromBinary (blob.getData(), (int) blob.getSize());
    if (xml == nullptr || ! xml->getBoolAttribute ("cloudReferenceOpen"))
        return false;
    xml->setAttribute ("cloudReferenceChoices", "{\"accountId\":\"" + juce::String (ann) + "\",\"projectId\":\"" +
                                                    project +
                                                    "\",\"audible\":{},\"localSelections\":{},"
                                                    "\"localMix\":{}}");
    juce::MemoryBlock component;
    juce::AudioProcessor::copyXmlToBinary (*xml, component);
    // As a VST3 host keeps a module's state: the component's stream inside the hosting layer's own record.
    juce::XmlElement hosted ("VST3PluginState");
    hosted.createNewChildElement ("IComponent")->addTextElement (component.toBase64Encoding());
    juce::MemoryBlock out;
    juce::AudioProcessor::copyXmlToBinary (hosted, out);
    return file.replaceWithData (out.getData(), out.getSize());
}

int referenceFilesDeep (const WindowHost& host)
{
    return (int) host.settings.getChildFile ("cache/cloud-references")
        .findChildFiles (juce::File::findFiles, true, "*")
        .size();
}

/** The worst difference, in the middle of each beat but the first, between the output and the take at the lane
    gain, beat 0 at frame `offset`. */
float worstMidBeat (const juce::AudioBuffer<float>& rendered, int offset, const juce::AudioBuffer<float>& source)
{
    const int spb = (int) samplesPerBeat();
    float worst = 0.0f;
    for (int beat = 1; beat < kBeats; ++beat)
        for (int ch = 0; ch < 2; ++ch)
            for (int i = beat * spb + 2000; i < (beat + 1) * spb - 2000; ++i)
            {
                if (offset + i >= rendered.getNumSamples())
                    return 1.0f;
                worst = std::max (
                    worst, std::abs (rendered.getSample (ch, offset + i) - kLaneGain * source.getSample (ch, i)));
            }
    return worst;
}

TEST (ReferenceWindow, TakesPlacedByAnotherMemberPlayInTheWindowAndAgainWithTheCloudDown)
{
    SKIP_WITHOUT_NETWORK_NAMESPACES();
    TAVORINE_HTTPS_TEST();
    const XvfbSession x { kScreenWidth, kScreenHeight };
    const NetNamespaces lab { { "a" } };
    if (! x.usable() || ! lab.ready())
        GTEST_SKIP() << (x.usable() ? juce::String ("the namespace could not be made") : x.whyNot());
    const TempDir scratch { "tavorine-reference-window" };
    const auto folder = captureFolder ("reference-window");
    folder.deleteRecursively();
    folder.createDirectory();

    // Bob's take on the stand-in: one-beat FLAC chunks of the window tests' noise.
    const auto source = noiseSource();
    const auto chunks = captureTake (source, kBpm, 1.0, 0, kBeats, true);
    auto cloud = std::make_unique<CloudStandIn> (TrustedHttps::material().trusted, scratch / "cloud", lab, "a", true);
    ASSERT_TRUE (cloud->ready()) << cloud->startupOutput();
    const auto bob = cloud->account (bobBearer);
    const auto ann = cloud->account (annBearer);
    cloud->command (juce::JSON::parse ("{\"cmd\":\"project\",\"accountId\":" + juce::String (bob) +
                                       ",\"projectId\":\"" + project + "\"}"));
    cloud->command (juce::JSON::parse ("{\"cmd\":\"member\",\"accountId\":" + juce::String (ann) + ",\"projectId\":\"" +
                                       project + "\"}"));
    placeTakes (*cloud, bob, chunks);
    const auto state = scratch / "project.state";
    ASSERT_TRUE (writeProjectState (state, ann));

    juce::StringPairArray environment;
    environment.set ("TAVORINE_CLOUD_API_BASE", cloud->apiOrigin());
    environment.set ("TAVORINE_ACCOUNT_BEARER", annBearer);
    const auto play = [&] (const juce::String& name, bool cloudUp)
    {
        const auto render = scratch / (name + ".wav");
        WindowHost host (
            lab,
            WindowHost::Setup { "a",
                                { 0, 0 },
                                { "--state-load", state.getFullPathName(), "--output", render.getFullPathName() },
                                environment,
                                {} },
            scratch.path(), folder, x.display());
        EXPECT_TRUE (host.isOpen()) << host.output();
        // With the cloud up the reference worker downloads every take; without it the files are already here.
        if (cloudUp)
            EXPECT_TRUE (waitUntil ([&] { return referenceFilesDeep (host) >= kBeats + 1; }, kConnectWaitMs))
                << host.log();
        // The lane is built by the worker's next pass after the files arrived: the second pass is the one read.
        juce::String pass;
        for (int round = 0; round < 2; ++round)
        {
            pass = host.step ("play 0 " + juce::String (kBeats), round == 0 ? kFirstStepMs : kPauseMs);
            EXPECT_FALSE (host.step ("await-stopped").startsWith ("FAILED"));
        }
        EXPECT_TRUE (host.capture (name));
        EXPECT_EQ (host.finish(), 0) << host.output();
        const auto rendered = readWav (render);
        const int offset = pass.fromFirstOccurrenceOf ("frame=", false, false).getIntValue();
        const auto worst = worstMidBeat (rendered, offset, source);
        std::cout << "[ measured ] " << name << ": worst " << worst << " against the take at the lane gain\n";
        EXPECT_LT (worst, kGridStep) << host.log();
    };

    play ("a-01-cloud-up", true);
    cloud.reset();
    play ("a-02-cloud-down", false);
}
} // namespace
} // namespace kestrove::rewrite::testing
