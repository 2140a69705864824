// Saved recordings in the window as a DAW runs it: the built module in the host, its window open and its audio
// in real time, signed in to the stand-in cloud, which runs in the lab's namespace. Another member records on his
// own computer (a whole instance without a DAW) and it uploads his takes by placement; they reach the window's
// instance as a reference lane through the placement index, and its output holds them on their beats (FLAC
// exact); from the cloud card's "Audio lanes", with presses and keys, the user picks the other take of one
// range and the output follows; the DAW opens the project again with the stand-in gone, and the lane plays from the
// index file and the audio files this computer kept, as the project was saved.

#include "engine/chunks/ChunkFile.h"
#include "engine/chunks/ChunkMessage.h"
#include "engine/cloud/CloudIdentifiers.h"
#include "host/WindowLab.h"
#include "playback/PlaybackTestSupport.h"
#include "plugin/PluginProcessor.h"
#include "projectcache/CacheRoot.h"
#include "reference/CloudReferenceLibrary.h"
#include "support/CloudStandIn.h"
#include "support/NetNamespace.h"
#include "support/ScriptedShellSources.h"
#include "support/SessionLab.h"
#include "support/StandInPlacement.h"
#include "support/TrustedHttps.h"
#include "support/WaitUntil.h"

namespace kestrove::rewrite::testing
{
namespace
{
using namespace window_lab;

constexpr const char* windowAnnBearer = "window-ref-ann";
constexpr const char* bobBearer = "window-ref-bob";
constexpr float kLaneGain = 0.8f;
// The beat whose range has a second take to choose.
constexpr int kOtherBeat = 3;
/** How long a press on the cloud card's "Audio lanes" may take to open its menu before the next place is tried. */
constexpr int kMenuWaitMs = 15000;
// Settling and a short batch on the recording computer's cloud clock, four times as fast as the wall clock, with
// room for a loaded machine.
constexpr int kUploadWaitMs = 180000;

/** The DAW project's saved state, as the host keeps it: the project's saved recordings open, with choices saved
    for Ann's account (so that a reopening without the cloud knows whose folder holds them). */
bool writeProjectState (const juce::File& file, juce::int64 ann, const juce::String& project)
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

/** Bob's computer: a whole instance without a DAW (tools/sessionpeer) in the lab's namespace, signed in to the
    stand-in as Bob. It records the window tests' noise in FLAC, and its cloud worker makes a project and places
    each take there through an upload attempt. */
class RecordingComputer
{
public:
    RecordingComputer (const NetNamespaces& lab, const juce::String& apiOrigin, const juce::File& scratch,
                       const juce::File& input)
        : settings (scratch.getChildFile ("settings-bob"))
    {
        settings.createDirectory();
        juce::StringPairArray environment;
        environment.set ("TAVORINE_CLOUD_API_BASE", apiOrigin);
        environment.set ("TAVORINE_ACCOUNT_BEARER", bobBearer);
        environment.set ("TAVORINE_ACCOUNT_IDENTITY", "bob");
        environment.set ("TAVORINE_SETTINGS_DIR", settings.getFullPathName());
        environment.set ("TAVORINE_LAN", "off");
        driver = lab.start ("a",
                            { TAVORINE_SESSIONPEER_EXE, "--name", "bob", "--codec", "flac", "--input",
                              input.getFullPathName(), "--stop", "0", "--cloud-clock-rate", "4" },
                            environment);
        ready = driver->waitForLine ("ready", SessionLab::lineWaitMs).isNotEmpty();
    }

    /** Records beats 0 to `beats` alone and waits until every take is uploaded; the takes recorded (0 when not). */
    int recordAndUpload (int beats)
    {
        // What is recorded before the cloud confirmed the account stays on the computer: the take starts after.
        const bool confirmed =
            waitUntil ([&] { return log().contains ("CLOUD-LIB: GET projects status=200"); }, SessionLab::lineWaitMs);
        if (! ready || ! confirmed || ! command ("gate solo", "gate=open") ||
            ! command ("play 0 " + juce::String (beats), "play="))
            return 0;
        const int takes = SessionLab::takeOf (*driver, beats);
        const bool uploaded = SessionLab::waitForState (
            *driver, [&] (auto& s) { return s["uploaded"].getIntValue() >= takes && s["sync"] == "Up_to_date"; },
            kUploadWaitMs);
        if (! uploaded)
            for (const auto& [key, value] : SessionLab::state (*driver))
                lastState << key << "=" << value << " ";
        return uploaded ? takes : 0;
    }

    juce::String project() { return SessionLab::state (*driver)["project"]; }

    bool quit()
    {
        driver->writeLine ("quit");
        return driver->waitForExit (SessionLab::lineWaitMs) == 0;
    }

    /** The current own take of the audio stream that starts on that tick, as the computer keeps it. */
    std::optional<engine::Chunk> takeAt (int tickStart) const
    {
        for (const auto& file :
             settings.findChildFiles (juce::File::findFiles, true, juce::String ("*") + engine::ChunkFile::extension))
        {
            if (! engine::isCurrentTakeFile (file) ||
                file.getParentDirectory().getFileName() != cache_layout::ownFolderName)
                continue;
            juce::MemoryBlock bytes;
            engine::Chunk chunk;
            if (file.loadFileAsData (bytes) && bytes.getSize() > engine::ChunkFile::headerBytes &&
                engine::decodeChunkMessage (static_cast<const char*> (bytes.getData()) + engine::ChunkFile::headerBytes,
                                            bytes.getSize() - engine::ChunkFile::headerBytes, chunk) &&
                chunk.key.tickStart == tickStart &&
                chunk.key.streamType == engine::streamTypeByte (engine::StreamType::audio))
                return chunk;
        }
        return std::nullopt;
    }

    juce::String log() const { return settings.getChildFile ("diagnostics.log").loadFileAsString(); }

private:
    bool command (const juce::String& line, const juce::String& answer)
    {
        driver->writeLine (line);
        return driver->waitForLine (answer, SessionLab::lineWaitMs).isNotEmpty();
    }

public:
    juce::String lastState;

private:
    juce::File settings;
    std::unique_ptr<LabProcess> driver;
    bool ready = false;
};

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

/** A DAW project saved by another DAW at 44.1 kHz, as the host keeps it; its project cache id through `id`. */
bool writeProjectFromAnotherDaw (const juce::File& file, juce::String& id)
{
    juce::MemoryBlock blob;
    {
        PluginProcessor p (false);
        p.getStateInformation (blob);
    }
    auto xml = juce::AudioProcessor::getXmlFromBinary (blob.getData(), (int) blob.getSize());
    if (xml == nullptr)
        return false;
    id = xml->getStringAttribute ("projectCacheId");
    xml->setAttribute ("dawFingerprint", "sr=44100;host=Another DAW");
    juce::MemoryBlock component;
    juce::AudioProcessor::copyXmlToBinary (*xml, component);
    juce::XmlElement hosted ("VST3PluginState");
    hosted.createNewChildElement ("IComponent")->addTextElement (component.toBase64Encoding());
    juce::MemoryBlock out;
    juce::AudioProcessor::copyXmlToBinary (hosted, out);
    return id.isNotEmpty() && file.replaceWithData (out.getData(), out.getSize());
}

/** The window as it lays out lanes for a stream directory: an editor over a processor holding the same lanes,
    its sources scripted, drawn without OpenGL. Its own lanes carry `ownName`, the name the host's window shows
    before each of its lanes' titles, so that the titles lie where the host draws them. */
class LaneTwin
{
public:
    explicit LaneTwin (const juce::String& ownName)
    {
        processor.setAccountDisplayName (ownName);
        PluginEditor::Seams seams;
        seams.counter = [] { return 0x40000000u; };
        auto scripted = std::make_unique<ScriptedShellSources>();
        sources = scripted.get();
        seams.sources = std::move (scripted);
        seams.startTimer = false;
        processor.prepareToPlay (kRate, 512);
        processor.getProjectCache().waitForAttachPass();
        editor = std::make_unique<PluginEditor> (processor, std::move (seams));
    }
    ~LaneTwin()
    {
        editor.reset();
        processor.releaseResources();
        juce::LookAndFeel::setDefaultLookAndFeel (nullptr);
    }

    /** The window with the own stream `streamId` named so in the directory. */
    juce::Image drawnWith (std::uint16_t streamId, const juce::String& name)
    {
        sources->directory = { { 0, streamId, 0, name } };
        ++sources->revision;
        editor->runPass();
        editor->runPass();
        // The session body alone, where the window has it: the twin's own window never lifts its splash cover.
        auto& body = editor->getActiveBody();
        juce::Image image (juce::Image::RGB, editor->getWidth(), editor->getHeight(), true);
        juce::Graphics g (image);
        g.setOrigin (editor->getLocalArea (&body, body.getLocalBounds()).getPosition());
        body.paintEntireComponent (g, false);
        return image;
    }

    PluginProcessor processor { false };
    ScriptedShellSources* sources = nullptr;
    std::unique_ptr<PluginEditor> editor;
};

/** How many pixels of the area differ clearly between the pictures (strokes of text, not their antialiasing). */
int clearlyDiffering (const juce::Image& a, const juce::Image& b, juce::Rectangle<int> area)
{
    int count = 0;
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
        {
            const auto p = a.getPixelAt (x, y), q = b.getPixelAt (x, y);
            count += std::abs (p.getRed() - q.getRed()) + std::abs (p.getGreen() - q.getGreen()) +
                                 std::abs (p.getBlue() - q.getBlue()) >
                             120
                         ? 1
                         : 0;
        }
    return count;
}

// The DAW opens a project whose takes another DAW recorded: the window asks whether to keep them as a reference,
// the user answers with Return (the question's default), and the takes play as a lane the window names
// "imported", as do the stream directory the Hub's track instances and the peers read.
TEST (ReferenceWindow, EarlierTakesKeptAsAReferenceShowAsTheImportedLane)
{
    SKIP_WITHOUT_NETWORK_NAMESPACES();
    const juce::String hostName = "a";
    const XvfbSession x { kScreenWidth, kScreenHeight };
    const NetNamespaces lab { { hostName } };
    if (! x.usable() || ! lab.ready())
        GTEST_SKIP() << (x.usable() ? juce::String ("the namespace could not be made") : x.whyNot());
    const TempDir scratch { "tavorine-imported-window" };
    const auto folder = captureFolder ("imported-window");
    folder.deleteRecursively();
    folder.createDirectory();

    const auto state = scratch / "project.state";
    juce::String id;
    ASSERT_TRUE (writeProjectFromAnotherDaw (state, id));
    const auto takes = captureTake (noiseSource(), kBpm, 1.0, 0, 4, true);
    const auto own = scratch.path().getChildFile ("settings-" + hostName + "/cache/" + id + "/self");
    ASSERT_TRUE (own.createDirectory());
    for (const auto& take : takes)
    {
        const auto bytes = engine::chunkFileBytes (engine::encodeChunkMessage (take));
        ASSERT_TRUE (own.getChildFile (engine::chunkTakeFileName (take.key, 0))
                         .replaceWithData (bytes.getData(), bytes.getSize()));
    }

    // Where the window puts the lanes: a twin holding the same takes, kept as a reference the same way, drawn with
    // the lane's stream named and not.
    std::uint16_t streamId = 0;
    const auto twinWith = [&] (const juce::String& streamName)
    {
        LaneTwin twin { hostName };
        for (const auto& take : takes)
            twin.processor.getOwnStore().put (engine::Chunk (take), false);
        EXPECT_TRUE (twin.processor.importSelfLaneAsReferenceWithOutcome ({}).imported);
        {
            auto& lanes = twin.processor.getImportedReferenceLanes();
            const std::lock_guard<std::mutex> lock (lanes.mutex);
            streamId = lanes.lanes.empty() ? 0 : lanes.lanes[0].streamId;
        }
        return twin.drawnWith (streamId, streamName);
    };
    const auto named = twinWith ("imported");
    const auto unnamed = twinWith ({});
    ASSERT_NE (streamId, 0);
    for (const auto& [image, name] : { std::pair { named, "twin-named" }, std::pair { unnamed, "twin-unnamed" } })
    {
        juce::FileOutputStream out (folder.getChildFile (juce::String (name) + ".png"));
        juce::PNGImageFormat().writeImageToStream (image, out);
    }
    // The lanes' headers: where the two pictures differ is the imported lane's title.
    juce::Rectangle<int> title;
    for (int y = 0; y < named.getHeight(); ++y)
        for (int xx = 0; xx < TakeOnBsPlaylist::headers; ++xx)
            if (named.getPixelAt (xx, y) != unnamed.getPixelAt (xx, y))
                title = title.isEmpty() ? juce::Rectangle<int> (xx, y, 1, 1) : title.getUnion ({ xx, y, 1, 1 });
    ASSERT_FALSE (title.isEmpty()) << "the twin draws no lane title";

    WindowHost host (lab, WindowHost::Setup { hostName, { 0, 0 }, { "--state-load", state.getFullPathName() }, {}, {} },
                     scratch.path(), folder, x.display());
    ASSERT_TRUE (host.isOpen()) << host.output() << host.whyNotOpened();
    ASSERT_TRUE (
        host.waitForLog ("IMPORT: this DAW project differs from the one the takes were saved in", kConnectWaitMs))
        << host.log();
    EXPECT_TRUE (host.capture ("a-01-asked"));
    EXPECT_FALSE (host.step ("key Return").startsWith ("FAILED"));
    ASSERT_TRUE (host.waitForLog ("IMPORT: 4 take(s) moved from the self master stream to stream " +
                                      juce::String (streamId) + " as the read-only reference lane \"imported\"",
                                  kConnectWaitMs))
        << host.log();
    const auto showsTheName = [&] (const juce::File& capture)
    {
        const auto shot = loadPng (capture);
        return shot.isValid() && clearlyDiffering (shot, named, title) * 4 < clearlyDiffering (shot, unnamed, title);
    };
    EXPECT_TRUE (captureUntil (host, folder, "a-02-imported", showsTheName))
        << "the lane's title is not the twin's \"imported\" (" << title.toString() << ")";
    EXPECT_EQ (host.finish(), 0) << host.output();
}

TEST (ReferenceWindow, TakesAnotherMemberUploadedPlayInTheWindowAsChosenAndAgainWithTheCloudDown)
{
    SKIP_WITHOUT_NETWORK_NAMESPACES();
    // A recording, two host runs and six passes played in real time: about a minute and a half on a quiet machine,
    // many times that beside a loaded suite's window tests. Its suite timeout is 900 s (tests/CMakeLists.txt).
    TAVORINE_HTTPS_TEST_WITHIN (840000);
    const XvfbSession x { kScreenWidth, kScreenHeight };
    const NetNamespaces lab { { "a" } };
    if (! x.usable() || ! lab.ready())
        GTEST_SKIP() << (x.usable() ? juce::String ("the namespace could not be made") : x.whyNot());
    const TempDir scratch { "tavorine-reference-window" };
    const auto folder = captureFolder ("reference-window");
    folder.deleteRecursively();
    folder.createDirectory();

    // Bob records the window tests' noise on his own computer, which uploads it by placement into a project of
    // his; Ann is made a member of that project. Another take of beat 3 to 4 (the same noise at half the level),
    // which nobody chose, is placed in Bob's lane beside it.
    const auto source = noiseSource();
    ASSERT_TRUE (writeWav24 (scratch / "noise.wav", source));
    const auto otherSource = noiseSource (kSourceLevel / 2.0f);
    const auto other = captureTake (otherSource, kBpm, 1.0, 0, kBeats, true).at (kOtherBeat);
    auto cloud = std::make_unique<CloudStandIn> (TrustedHttps::material().trusted, scratch / "cloud", lab, "a", true);
    ASSERT_TRUE (cloud->ready()) << cloud->startupOutput();
    const auto bob = cloud->account (bobBearer);
    const auto ann = cloud->account (windowAnnBearer);
    RecordingComputer bobs (lab, cloud->apiOrigin(), scratch.path(), scratch / "noise.wav");
    const int takes = bobs.recordAndUpload (kBeats);
    ASSERT_GE (takes, kBeats) << bobs.lastState << "\n" << bobs.log();
    const auto project = bobs.project();
    ASSERT_TRUE (project.isNotEmpty());
    ASSERT_TRUE (bobs.quit());
    juce::String bobEpoch;
    juce::StringArray placed;
    const auto rows = cloud->command (juce::JSON::parse (R"({"cmd":"rows"})"));
    for (const auto& row : *rows["placements"].getArray())
        if (row["projectId"].toString() == project && (int) row["committed"] == 1 && (int) row["selected"] == 1)
        {
            bobEpoch = row["epochId"].toString();
            placed.add (row["placementId"].toString());
        }
    ASSERT_EQ (placed.size(), takes);
    cloud->command (juce::JSON::parse ("{\"cmd\":\"member\",\"accountId\":" + juce::String (ann) + ",\"projectId\":\"" +
                                       project + "\"}"));
    ASSERT_TRUE (placeOnStandIn (*cloud, project, bob, bobEpoch, other, false));
    const auto chosenTake = bobs.takeAt (kOtherBeat * 960);
    ASSERT_TRUE (chosenTake.has_value());
    // An uploading computer names each placement after its device epoch, the range and the content.
    const auto chosenPlacement = engine::chunkIdentityDigest (bobEpoch, chosenTake->key, chosenTake->contentHash);
    ASSERT_TRUE (placed.contains (chosenPlacement)) << "Bob's take of beat 3 to 4";
    const auto state = scratch / "project.state";
    ASSERT_TRUE (writeProjectState (state, ann, project));

    // The takes menu lists the takes by range, those of one range in the order of their recording digests.
    const auto digestOf = [&] (const juce::String& placementId)
    {
        engine::CloudChunkEntry row;
        row.projectId = project;
        row.accountId = juce::String (bob);
        row.placementId = placementId;
        return CloudReferenceLibrary::recordingDigest (row);
    };
    const int otherRow =
        kOtherBeat + 1 + (digestOf (placementIdOf (bob, bobEpoch, other)) > digestOf (chosenPlacement) ? 1 : 0);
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
    environment.set ("TAVORINE_ACCOUNT_BEARER", windowAnnBearer);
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
        {
            EXPECT_TRUE (waitUntil ([&] { return referenceFilesDeep (host) >= takes + 2; }, kConnectWaitMs))
                << host.log();
        }
        // The lane is built by the worker's next pass after the files arrived (or the choice): the second pass is
        // the one read.
        const auto twoPasses = [&]
        {
            juce::String pass;
            for (int i = 0; i < 2; ++i)
            {
                pass = host.step ("play 0 " + juce::String (kBeats), kPauseMs);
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
            // A miss costs one wait, so it is bounded; but far above what a loaded machine takes to open the menu
            // after the right press: a menu slower than the wait would open under the press of the next place.
            auto menus = referenceMenusShown (host);
            EXPECT_TRUE (host.click (cloudChip));
            for (const auto& at : lanesButtons)
            {
                if (referenceMenusShown (host) > menus)
                    break;
                host.click (at);
                waitUntil ([&] { return referenceMenusShown (host) > menus; }, kMenuWaitMs);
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
