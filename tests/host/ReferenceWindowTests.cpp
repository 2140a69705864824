// Saved recordings in the window as a DAW runs it: the built module in the host, its window open and its audio
// in real time, signed in to the stand-in cloud, which runs in the lab's namespace. Another member's takes, placed
// in the project on the stand-in, reach the instance as a reference lane and its output holds them on their beats
// (FLAC exact); from the cloud card's "Audio lanes", with presses and keys, the user picks the other take of one
// range and the output follows; the DAW opens the project again with the stand-in gone, and the lane plays from the
// index file and the audio files this computer kept, as the project was saved.

#include "engine/chunks/ChunkMessage.h"
#include "engine/cloud/CloudIdentifiers.h"
#include "host/WindowLab.h"
#include "playback/PlaybackTestSupport.h"
#include "plugin/PluginProcessor.h"
#include "reference/CloudReferenceLibrary.h"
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
// The beat whose range has a second take to choose.
constexpr int kOtherBeat = 3;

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

/** How often the window logged that it showed a saved-recordings or takes menu. */
int referenceMenusShown (const WindowHost& host)
{
    const juce::String what = "CLOUD-MENU: reference menu of ";
    const auto log = host.log();
    int n = 0;
    for (int at = log.indexOf (what); at >= 0; at = log.indexOf (at + 1, what))
        ++n;
    return n;
}

/** Where the cloud card puts its "Audio lanes" button for each look the card may have in the window (with or
    without the storage row, a notice or an issue below the rows), in window coordinates. */
std::vector<juce::Point<int>> audioLanesCandidates (TwinWindow& twin)
{
    std::vector<juce::Point<int>> out;
    auto& ed = *twin.editor;
    ed.resized();
    auto& pop = ed.getCloudSyncPopover();
    for (int i = 0; i < 8; ++i)
    {
        shell::CloudSyncView v;
        v.available = v.backupOn = v.showSavedAudio = v.audioLanesEnabled = v.placementsV2 = true;
        v.quotaBytes = (i & 1) != 0 ? 1 : 0;
        v.noticeText = (i & 2) != 0 ? "notice" : "";
        v.errorText = (i & 4) != 0 ? "issue" : "";
        v.hasIssue = v.canRetry = v.errorText.isNotEmpty();
        pop.view = v;
        const auto chip = ed.getHeader().cloudButton.getBounds();
        pop.anchor = pop.getLocalPoint (&ed.getHeader(), juce::Point<int> (chip.getCentreX(), chip.getBottom()));
        pop.refreshButtons();
        pop.setVisible (true);
        pop.layoutControls();
        const auto at = twin.centreOf (pop.audioLanesButton);
        if (std::find (out.begin(), out.end(), at) == out.end())
            out.push_back (at);
        pop.setVisible (false);
    }
    return out;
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

    // Bob's take on the stand-in: one-beat FLAC chunks of the window tests' noise, chosen for its ranges, and
    // another take of beat 3 to 4 (the same noise at half the level) that nobody chose.
    const auto source = noiseSource();
    const auto chunks = captureTake (source, kBpm, 1.0, 0, kBeats, true);
    const auto otherSource = noiseSource (kSourceLevel / 2.0f);
    const auto other = captureTake (otherSource, kBpm, 1.0, 0, kBeats, true).at (kOtherBeat);
    auto cloud = std::make_unique<CloudStandIn> (TrustedHttps::material().trusted, scratch / "cloud", lab, "a", true);
    ASSERT_TRUE (cloud->ready()) << cloud->startupOutput();
    const auto bob = cloud->account (bobBearer);
    const auto ann = cloud->account (annBearer);
    cloud->command (juce::JSON::parse ("{\"cmd\":\"project\",\"accountId\":" + juce::String (bob) +
                                       ",\"projectId\":\"" + project + "\"}"));
    cloud->command (juce::JSON::parse ("{\"cmd\":\"member\",\"accountId\":" + juce::String (ann) + ",\"projectId\":\"" +
                                       project + "\"}"));
    placeTakes (*cloud, bob, chunks);
    ASSERT_TRUE (placeOnStandIn (*cloud, project, bob, bobEpoch, other, false));
    const auto state = scratch / "project.state";
    ASSERT_TRUE (writeProjectState (state, ann));

    // The takes menu lists the takes by range, those of one range in the order of their recording digests.
    const auto digestOf = [&] (const engine::Chunk& chunk)
    {
        engine::CloudChunkEntry row;
        row.projectId = project;
        row.accountId = juce::String (bob);
        row.placementId = placementIdOf (bob, bobEpoch, chunk);
        return CloudReferenceLibrary::recordingDigest (row);
    };
    const int otherRow = kOtherBeat + 1 + (digestOf (other) > digestOf (chunks[(size_t) kOtherBeat]) ? 1 : 0);
    // After the choice the output holds the other take in its beat and Bob's chosen takes elsewhere.
    auto afterChoice = source;
    const int spb = (int) samplesPerBeat();
    for (int ch = 0; ch < 2; ++ch)
        afterChoice.copyFrom (ch, kOtherBeat * spb, otherSource, ch, kOtherBeat * spb, spb);

    TwinWindow twin;
    const auto cloudChip = twin.centreOf (twin.editor->getHeader().cloudButton);
    auto lanesButtons = audioLanesCandidates (twin);
    // The card hangs from the chip and grows down: trying the shorter cards' places first, a miss lands inside the
    // real card and leaves it open.
    std::sort (lanesButtons.begin(), lanesButtons.end(), [] (auto a, auto b) { return a.y < b.y; });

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
            EXPECT_TRUE (waitUntil ([&] { return referenceFilesDeep (host) >= kBeats + 2; }, kConnectWaitMs))
                << host.log();
        // The lane is built by the worker's next pass after the files arrived (or the choice): the second pass is
        // the one read.
        int round = 0;
        const auto twoPasses = [&]
        {
            juce::String pass;
            for (int i = 0; i < 2; ++i, ++round)
            {
                pass = host.step ("play 0 " + juce::String (kBeats), round == 0 ? kFirstStepMs : kPauseMs);
                EXPECT_FALSE (host.step ("await-stopped").startsWith ("FAILED"));
            }
            return pass.fromFirstOccurrenceOf ("frame=", false, false).getIntValue();
        };
        const int asSaved = twoPasses();
        EXPECT_TRUE (host.capture (name));

        int chosen = -1;
        if (cloudUp)
        {
            // The cloud card from the header's chip, then its "Audio lanes": the saved recordings.
            auto menus = referenceMenusShown (host);
            EXPECT_TRUE (host.click (cloudChip));
            for (const auto& at : lanesButtons)
            {
                if (referenceMenusShown (host) > menus)
                    break;
                host.click (at);
                waitUntil ([&] { return referenceMenusShown (host) > menus; }, 3000);
            }
            EXPECT_GT (referenceMenusShown (host), menus) << host.log();
            EXPECT_TRUE (host.capture (name + "-recordings"));
            // Bob's lane, "Choose takes...": the takes menu.
            menus = referenceMenusShown (host);
            for (const auto* key : { "Down", "Right", "Down", "Return" })
                EXPECT_FALSE (host.step (juce::String ("key ") + key).startsWith ("FAILED"));
            EXPECT_TRUE (waitUntil ([&] { return referenceMenusShown (host) > menus; }, kStepWaitMs)) << host.log();
            EXPECT_TRUE (host.capture (name + "-takes"));
            // The other take of beat 3 to 4, "Play this take locally".
            for (int i = 0; i < otherRow; ++i)
                EXPECT_FALSE (host.step ("key Down").startsWith ("FAILED"));
            EXPECT_TRUE (host.capture (name + "-take-highlighted"));
            for (const auto* key : { "Right", "Return" })
                EXPECT_FALSE (host.step (juce::String ("key ") + key).startsWith ("FAILED"));
            chosen = twoPasses();
            EXPECT_TRUE (host.capture (name + "-chosen"));
        }
        EXPECT_EQ (host.finish(), 0) << host.output();

        const auto rendered = readWav (render);
        const auto worst = worstMidBeat (rendered, asSaved, source);
        std::cout << "[ measured ] " << name << ": worst " << worst << " against the take at the lane gain\n";
        EXPECT_LT (worst, kGridStep) << host.log();
        if (chosen >= 0)
        {
            const auto followed = worstMidBeat (rendered, chosen, afterChoice);
            std::cout << "[ measured ] " << name << " after the choice: worst " << followed
                      << " against the other take in its range\n";
            EXPECT_LT (followed, kGridStep) << host.log();
        }
    };

    play ("a-01-cloud-up", true);
    cloud.reset();
    // The DAW reopens the project as it was saved, before the choice: Bob's chosen takes play again.
    play ("a-02-cloud-down", false);
}
} // namespace
} // namespace kestrove::rewrite::testing
