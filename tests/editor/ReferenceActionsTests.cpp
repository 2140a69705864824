// The window's reference menus and local mix on a whole processor against the stand-in cloud: another member's
// takes, placed in the project, play as a reference lane; the takes menu chooses the take of a range and the
// render follows exactly (FLAC); Freeze pins it; the local mix's gain and mute change the render and the index is
// written when the call-out closes; a take deleted on the cloud while the lane plays changes nothing audible; after
// a restart with the cloud down the lane is listed and plays from the index file; the own take is saved as the
// project's shared take (and a stale choice is refused with the cloud's sentence), and an own recording leaves the
// personal library once its question is confirmed. The menus are the product's; the test picks their items
// through the editor's menu presenter.

#include "editor/PluginEditor.h"
#include "engine/chunks/ChunkMessage.h"
#include "engine/cloud/CloudIdentifiers.h"
#include "playback/PlaybackTestSupport.h"
#include "plugin/ProcessorTestSupport.h"
#include "shell/reference/ReferenceMixControls.h"
#include "support/CloudStandIn.h"
#include "support/StandInPlacement.h"
#include "support/TestEnvironment.h"
#include "support/TrustedHttps.h"
#include "support/VirtualDisplay.h"

#include <gtest/gtest.h>

namespace kestrove::rewrite::testing
{
namespace
{
constexpr const char* annBearer = "tok-refwin-ann";
constexpr const char* bobBearer = "tok-refwin-bob";
constexpr const char* project = "prj-reference-window";
constexpr const char* bobEpoch = "epoch-bob";
constexpr int kBeats = 6;
constexpr int kWaitMs = 60000;
constexpr float kExact = 1.0e-5f;

/** A take of kBeats one-beat FLAC chunks of a quantised pair of sines. */
struct Take
{
    Take (double leftHz, double rightHz)
    {
        source = sines (7 * 24000 + 960, leftHz, rightHz, 0.5f);
        quantise24 (source);
        chunks = captureTake (source, 120.0, 1.0, 0, kBeats, true);
    }

    juce::AudioBuffer<float> source;
    std::vector<engine::Chunk> chunks;
};

juce::String placementOf (juce::int64 bob, const engine::Chunk& chunk)
{
    return placementIdOf (bob, bobEpoch, chunk);
}

void place (CloudStandIn& standIn, juce::int64 bob, const engine::Chunk& chunk, bool selected)
{
    ASSERT_TRUE (placeOnStandIn (standIn, project, bob, bobEpoch, chunk, selected));
}

std::size_t liveLanes (PluginProcessor& processor)
{
    auto& library = processor.getReferenceLibrary();
    const std::lock_guard<std::mutex> lock (library.getMutex());
    return library.liveLanes.size();
}

/** One playing block at ppq (after a stopped one, so the lane starts at its target gain). */
juce::AudioBuffer<float> blockAt (PluginProcessor& processor, FixedPlayHead& playHead, double ppq)
{
    juce::AudioBuffer<float> out (2, 512);
    juce::MidiBuffer midi;
    playHead.position = FixedPlayHead::playingAt (ppq, 120.0, false);
    processor.processBlock (out, midi);
    playHead.position = FixedPlayHead::playingAt (ppq, 120.0, true);
    out.clear();
    processor.processBlock (out, midi);
    return out;
}

float errorAgainst (const juce::AudioBuffer<float>& out, const Take& take, double ppq, float gain)
{
    const auto first = (int) std::llround (ppq * 24000.0);
    float worst = 0.0f;
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < out.getNumSamples(); ++i)
            worst = std::max (worst, std::abs (out.getSample (ch, i) - gain * take.source.getSample (ch, first + i)));
    return worst;
}

/** Whether the block at ppq becomes the take times the gain within the bound (messages delivered meanwhile). */
bool rendersAs (PluginProcessor& processor, FixedPlayHead& playHead, double ppq, const Take& take, float gain)
{
    return waitUntil (
        [&]
        {
            pumpMessages();
            return errorAgainst (blockAt (processor, playHead, ppq), take, ppq, gain) < kExact;
        },
        kWaitMs);
}

/** The id of the item `text`, at the top level or inside the submenu titled `submenu`; 0 when none. */
int itemId (const juce::PopupMenu& menu, const juce::String& submenu, const juce::String& text)
{
    for (juce::PopupMenu::MenuItemIterator it (menu); it.next();)
    {
        const auto& item = it.getItem();
        if (submenu.isEmpty() && item.subMenu == nullptr && item.text == text)
            return item.itemID;
        if (submenu.isNotEmpty() && item.subMenu != nullptr && item.text == submenu)
            return itemId (*item.subMenu, {}, text);
    }
    return 0;
}

/** The titles of the submenus, with whether each is ticked. */
std::vector<std::pair<juce::String, bool>> submenus (const juce::PopupMenu& menu)
{
    std::vector<std::pair<juce::String, bool>> out;
    for (juce::PopupMenu::MenuItemIterator it (menu); it.next();)
        if (it.getItem().subMenu != nullptr)
            out.emplace_back (it.getItem().text, it.getItem().isTicked);
    return out;
}

/** The stand-in with Bob's project, Ann as a member, and Bob's takes: `first` chosen over the whole span, `second`
    a take of beat 3 to 4 that nobody chose. */
struct ReferenceCloud
{
    ReferenceCloud() : first (300.0, 500.0), second (700.0, 900.0)
    {
        standIn = std::make_unique<CloudStandIn> (TrustedHttps::material().trusted, data.path());
        if (! standIn->ready())
            return;
        bob = standIn->account (bobBearer);
        const auto ann = standIn->account (annBearer);
        standIn->command (juce::JSON::parse ("{\"cmd\":\"project\",\"accountId\":" + juce::String (bob) +
                                             ",\"projectId\":\"" + project + "\"}"));
        standIn->command (juce::JSON::parse ("{\"cmd\":\"member\",\"accountId\":" + juce::String (ann) +
                                             ",\"projectId\":\"" + project + "\"}"));
        for (const auto& chunk : first.chunks)
            place (*standIn, bob, chunk, true);
        place (*standIn, bob, second.chunks[3], false);
    }

    /** Ann's instance, with the project's saved state restored before its audio starts as a DAW does it. */
    std::unique_ptr<PluginProcessor> open (FixedPlayHead& playHead, const juce::String& origin,
                                           const juce::MemoryBlock* state = nullptr)
    {
        auto processor = std::make_unique<PluginProcessor> (false);
        processor->setPlayHead (&playHead);
        processor->getAccountCredentials().setCloudOrigin (origin);
        processor->getAccountCredentials().setAccount ({ annBearer, "ann", true });
        if (state != nullptr)
            processor->setStateInformation (state->getData(), (int) state->getSize());
        processor->prepareToPlay (48000.0, 512);
        return processor;
    }

    TempDir data;
    Take first, second;
    std::unique_ptr<CloudStandIn> standIn;
    juce::int64 bob = 0;
};

/** The window of the processor, made active as a host makes it, with its menus handed to the test. */
struct Window
{
    explicit Window (PluginProcessor& p)
    {
        editor.reset (dynamic_cast<PluginEditor*> (p.createEditorIfNeeded()));
        editor->setCloudMenuPresenter (
            [this] (juce::PopupMenu m, std::function<void (int)> chosen)
            {
                menu = std::move (m);
                choose = std::move (chosen);
                ++shown;
            });
    }

    /** Chooses the item of the menu shown last; false when it has no such item. */
    bool pick (const juce::String& submenu, const juce::String& text)
    {
        const int id = itemId (menu, submenu, text);
        if (id == 0 || choose == nullptr)
            return false;
        auto chosen = std::move (choose);
        chosen (id);
        return true;
    }

    std::unique_ptr<PluginEditor> editor;
    juce::PopupMenu menu;
    std::function<void (int)> choose;
    int shown = 0;
};

bool displayUsable()
{
    if (! startVirtualDisplay())
        return false;
    const_cast<juce::Displays&> (juce::Desktop::getInstance().getDisplays()).refresh();
    return juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() != nullptr;
}

juce::String statusOf (PluginProcessor& processor)
{
    return processor.getCloudSnapshot()->statusText;
}

TEST (ReferenceActions, TheTakesMenuChoosesARangesTakeFreezePinsItAndTheLocalMixChangesTheRender)
{
    TAVORINE_HTTPS_TEST();
    const bool display = displayUsable();
    ReferenceCloud cloud;
    ASSERT_TRUE (cloud.standIn->ready()) << cloud.standIn->startupOutput();
    FixedPlayHead playHead;
    auto processor = cloud.open (playHead, cloud.standIn->apiOrigin());
    processor->applyCloudReferenceState (project, false, true, {}, true);
    ASSERT_TRUE (waitUntil ([&] { return liveLanes (*processor) == 1; }, kWaitMs));
    ASSERT_TRUE (rendersAs (*processor, playHead, 3.5, cloud.first, 0.8f));

    Window window (*processor);
    auto& editor = *window.editor;
    const juce::String laneTitle = "Contributor 1 audio";
    const juce::String range = "bar 1 beat 4.00 to bar 2";

    // The cloud card's "Audio lanes" lists the saved recordings with the lane; its takes list both takes of beat
    // 3 to 4, the chosen one ticked.
    editor.openCloudSyncPopover();
    auto& audioLanes = editor.getCloudSyncPopover().audioLanesButton;
    ASSERT_TRUE (audioLanes.isVisible() && audioLanes.isEnabled());
    audioLanes.onClick();
    ASSERT_EQ (window.shown, 1);
    ASSERT_TRUE (window.pick (laneTitle, "Choose takes..."));
    ASSERT_EQ (window.shown, 2) << "the takes menu follows the choice";
    juce::String unchosen;
    int rangeTakes = 0;
    for (const auto& [title, ticked] : submenus (window.menu))
        if (title.startsWith (range + ": take "))
        {
            ++rangeTakes;
            if (! ticked)
                unchosen = title;
        }
    ASSERT_EQ (rangeTakes, 2);
    ASSERT_TRUE (unchosen.isNotEmpty());

    // Playing the other take of that range: the range plays it, the others keep theirs.
    ASSERT_TRUE (window.pick (unchosen, "Play this take locally"));
    EXPECT_TRUE (rendersAs (*processor, playHead, 3.5, cloud.second, 0.8f));
    EXPECT_TRUE (rendersAs (*processor, playHead, 1.5, cloud.first, 0.8f));

    // Freeze pins what plays: choosing again is refused with the sentence, and the render stays.
    auto& chip = editor.getHeader().freezeChip;
    chip.setOn (true);
    chip.onToggle (true);
    EXPECT_TRUE (processor->isFreezeEnabled());
    editor.showCloudTakeMenu (processor->getCloudSnapshot()->referenceLanes.at (0).laneId, 0);
    juce::String chosenNow;
    for (const auto& [title, ticked] : submenus (window.menu))
        if (title.startsWith (range) && ! ticked)
            chosenNow = title;
    ASSERT_TRUE (window.pick (chosenNow, "Play this take locally"));
    // The snapshot only try-locks the library: while the sync worker holds it, the previous status stands a moment.
    const auto statusBecomes = [&] (const juce::String& text)
    { return waitUntil ([&] { return statusOf (*processor) == text; }, kWaitMs); };
    EXPECT_TRUE (statusBecomes ("Turn Freeze off to choose a different reference version.")) << statusOf (*processor);
    EXPECT_TRUE (rendersAs (*processor, playHead, 3.5, cloud.second, 0.8f));
    chip.setOn (false);
    chip.onToggle (false);
    EXPECT_FALSE (processor->isFreezeEnabled());
    EXPECT_TRUE (statusBecomes ("")) << "Freeze off clears the sentence: " << statusOf (*processor);

    if (! display)
    {
        GTEST_SKIP() << "no X server for the local mix call-out";
    }
    // The local mix of the whole recording: gain 50 %, then mute, each heard at once.
    editor.showCloudAudioMenu (0);
    ASSERT_TRUE (window.pick (laneTitle, "Local mix and offset..."));
    ASSERT_TRUE (waitUntil (
        [&]
        {
            pumpMessages();
            return editor.getReferenceMixBox() != nullptr;
        },
        kWaitMs));
    auto* panel = dynamic_cast<shell::ReferenceMixControls*> (editor.getReferenceMixBox()->getChildComponent (0));
    ASSERT_NE (panel, nullptr);
    panel->getGainSlider().setValue (50.0, juce::sendNotificationSync);
    EXPECT_EQ (panel->getStatusText(), "");
    EXPECT_TRUE (rendersAs (*processor, playHead, 3.5, cloud.second, 0.5f));
    EXPECT_TRUE (rendersAs (*processor, playHead, 1.5, cloud.first, 0.5f));
    panel->getToggle().setToggleState (true, juce::sendNotificationSync);
    EXPECT_TRUE (rendersAs (*processor, playHead, 1.5, cloud.first, 0.0f)) << "muted";
    panel->getToggle().setToggleState (false, juce::sendNotificationSync);
    EXPECT_TRUE (rendersAs (*processor, playHead, 1.5, cloud.first, 0.5f));

    // Closing the call-out writes the index with the edits. The reference worker's pass also saves pending edits,
    // and a save onto a missing file writes only the edits made since the last save, so the file goes before the
    // last edit: whichever save comes next, the close's or the worker's, writes the gain.
    const auto index = [&]
    {
        auto& library = processor->getReferenceLibrary();
        const std::lock_guard<std::mutex> lock (library.getMutex());
        return library.referenceFolder.getChildFile (CloudReferenceLibrary::indexFileName);
    }();
    ASSERT_TRUE (index.deleteFile());
    panel->getGainSlider().setValue (40.0, juce::sendNotificationSync);
    EXPECT_EQ (panel->getStatusText(), "");
    editor.getReferenceMixBox()->dismiss();
    ASSERT_TRUE (waitUntil (
        [&]
        {
            pumpMessages();
            return editor.getReferenceMixBox() == nullptr;
        },
        kWaitMs));
    ASSERT_TRUE (index.existsAsFile());
    EXPECT_TRUE (index.loadFileAsString().contains ("/gain\": 0.4")) << index.loadFileAsString();
}

TEST (ReferenceActions, ATakeDeletedOnTheCloudWhileItPlaysKeepsPlayingAndTheIndexBringsItBackOffline)
{
    TAVORINE_HTTPS_TEST();
    ReferenceCloud cloud;
    ASSERT_TRUE (cloud.standIn->ready()) << cloud.standIn->startupOutput();
    juce::MemoryBlock state;
    {
        FixedPlayHead playHead;
        auto processor = cloud.open (playHead, cloud.standIn->apiOrigin());
        processor->applyCloudReferenceState (project, false, true, {}, true);
        ASSERT_TRUE (waitUntil ([&] { return liveLanes (*processor) == 1; }, kWaitMs));
        ASSERT_TRUE (rendersAs (*processor, playHead, 2.5, cloud.first, 0.8f));

        // The take of beat 2 to 3 leaves the cloud while the lane plays through it, block after block; the
        // reference worker reads the index again meanwhile.
        cloud.standIn->command (juce::JSON::parse (juce::String ("{\"cmd\":\"dropPlacement\",\"projectId\":\"") +
                                                   project + "\",\"placementId\":\"" +
                                                   placementOf (cloud.bob, cloud.first.chunks[2]) + "\"}"));
        const auto listed = [&]
        {
            int n = 0;
            for (const auto& r : cloud.standIn->requests())
                n += r.method == "GET" && r.path() == juce::String ("/v1/projects/") + project + "/chunks" ? 1 : 0;
            return n;
        };
        const int before = listed();
        processor->getReferenceSyncWorker().requestPass();
        juce::MidiBuffer midi;
        juce::AudioBuffer<float> out (2, 512);
        playHead.position = FixedPlayHead::playingAt (2.0, 120.0, false);
        processor->processBlock (out, midi);
        const auto until = juce::Time::getMillisecondCounter() + 20000;
        int blocks = 0;
        bool relisted = false;
        while (juce::Time::getMillisecondCounter() < until && (! relisted || blocks < 400))
        {
            const double ppq = 2.0 + (blocks % 40) * 512.0 / 24000.0;
            playHead.position = FixedPlayHead::playingAt (ppq, 120.0, true);
            out.clear();
            processor->processBlock (out, midi);
            // Every block, the jumps back to beat 2 included, is the take at the lane's gain.
            ASSERT_LT (errorAgainst (out, cloud.first, ppq, 0.8f), kExact) << "block " << blocks;
            ++blocks;
            relisted = relisted || listed() > before;
            juce::Thread::sleep (1);
        }
        EXPECT_TRUE (relisted) << "the reference worker read the index again";
        processor->getStateInformation (state);
        processor->releaseResources();
    }

    // The cloud is gone: the lane comes back from the index file and the audio files, is listed in the window and
    // plays.
    const auto deadOrigin = cloud.standIn->apiOrigin();
    cloud.standIn.reset();
    FixedPlayHead playHead;
    auto restarted = cloud.open (playHead, deadOrigin, &state);
    ASSERT_TRUE (waitUntil ([&] { return liveLanes (*restarted) == 1; }, kWaitMs));
    EXPECT_TRUE (rendersAs (*restarted, playHead, 4.5, cloud.first, 0.8f));
    Window window (*restarted);
    window.editor->showCloudAudioMenu (0);
    const auto lanes = submenus (window.menu);
    ASSERT_EQ (lanes.size(), 1u);
    EXPECT_EQ (lanes[0].first, "Contributor 1 audio");
    EXPECT_NE (itemId (window.menu, lanes[0].first, "Play this recording"), 0);
}

/** The takes menu's submenu titles that start with `prefix`, ticked or not. */
std::vector<std::pair<juce::String, bool>> takesOf (const juce::PopupMenu& menu, const juce::String& prefix)
{
    std::vector<std::pair<juce::String, bool>> out;
    for (const auto& row : submenus (menu))
        if (row.first.startsWith (prefix))
            out.push_back (row);
    return out;
}

/** The snapshot's lane whose takes came from this account; empty when none is listed. */
juce::String laneOf (PluginProcessor& processor, juce::int64 account)
{
    const auto snapshot = processor.getCloudSnapshot();
    for (const auto& lane : snapshot->referenceLanes)
        if (lane.contributorKey == juce::String (account))
            return lane.laneId;
    return {};
}

std::vector<CloudStandIn::Request> posts (CloudStandIn& standIn, const juce::String& path)
{
    std::vector<CloudStandIn::Request> out;
    for (const auto& r : standIn.requests())
        if (r.method == "POST" && r.path() == path)
            out.push_back (r);
    return out;
}

TEST (ReferenceActions, TheOwnTakeIsSavedAsTheSharedChoiceAndAnOwnRecordingLeavesThePersonalLibraryAfterAsking)
{
    TAVORINE_HTTPS_TEST();
    const bool display = displayUsable();
    ReferenceCloud cloud;
    ASSERT_TRUE (cloud.standIn->ready()) << cloud.standIn->startupOutput();
    // Ann's own two takes of beat 1 to 2 in the project, the first one chosen.
    constexpr const char* annEpoch = "epoch-ann";
    const auto ann = cloud.standIn->account (annBearer);
    const Take mine (400.0, 600.0), other (800.0, 1000.0);
    ASSERT_TRUE (placeOnStandIn (*cloud.standIn, project, ann, annEpoch, mine.chunks[1], true));
    ASSERT_TRUE (placeOnStandIn (*cloud.standIn, project, ann, annEpoch, other.chunks[1], false));
    const auto otherPlacement = placementIdOf (ann, annEpoch, other.chunks[1]);

    FixedPlayHead playHead;
    auto processor = cloud.open (playHead, cloud.standIn->apiOrigin());
    processor->applyCloudReferenceState (project, false, true, {}, true);
    juce::String own, bobs;
    ASSERT_TRUE (waitUntil (
        [&]
        {
            pumpMessages();
            own = laneOf (*processor, ann);
            bobs = laneOf (*processor, cloud.bob);
            return own.isNotEmpty() && bobs.isNotEmpty() && processor->getCloudSnapshot()->placementWrites &&
                   processor->isCloudProjectSyncedHere (project);
        },
        kWaitMs));

    Window window (*processor);
    auto& editor = *window.editor;
    const juce::String range = "bar 1 beat 2.00 to bar 1 beat 3.00: take ";
    // A choice made while a cloud command is on its way does nothing (as a person's would): each waits for none.
    const auto idle = [&]
    {
        return waitUntil (
            [&]
            {
                pumpMessages();
                return ! processor->getCloudSnapshot()->busy;
            },
            kWaitMs);
    };

    // Another member's take can be played here but never saved as the shared choice; nothing removes it.
    editor.showCloudTakeMenu (bobs, 0);
    for (const auto& [title, ticked] : submenus (window.menu))
    {
        EXPECT_EQ (itemId (window.menu, title, "Save as my shared take"), 0) << title;
        EXPECT_EQ (itemId (window.menu, title, "Remove from my library..."), 0) << title;
    }

    // The own lane offers it on each take. Ann plays the other take locally, then saves her first one as the
    // shared take with the revision the cloud holds for the range.
    editor.showCloudTakeMenu (own, 0);
    auto takes = takesOf (window.menu, range);
    ASSERT_EQ (takes.size(), 2u);
    const auto chosenTitle = takes[0].second ? takes[0].first : takes[1].first;
    const auto unchosenTitle = takes[0].second ? takes[1].first : takes[0].first;
    EXPECT_EQ (itemId (window.menu, chosenTitle, "Remove from my library..."), 0) << "not in a project";
    const auto ticked = [&]
    {
        pumpMessages();
        editor.showCloudTakeMenu (own, 0);
        for (const auto& [title, on] : takesOf (window.menu, range))
            if (on)
                return title;
        return juce::String();
    };
    ASSERT_TRUE (idle());
    ASSERT_TRUE (window.pick (unchosenTitle, "Play this take locally"));
    ASSERT_TRUE (waitUntil ([&] { return ticked() == unchosenTitle; }, kWaitMs));

    auto staleChoice = window.choose;
    const int staleShare = itemId (window.menu, unchosenTitle, "Save as my shared take");
    ASSERT_NE (staleShare, 0);
    const auto selections = [&]
    { return posts (*cloud.standIn, "/v1/projects/" + juce::String (project) + "/selection"); };
    ASSERT_TRUE (idle());
    ASSERT_TRUE (window.pick (chosenTitle, "Save as my shared take"));
    ASSERT_TRUE (waitUntil ([&] { return selections().size() == 1; }, kWaitMs));
    const auto body = juce::JSON::parse (selections()[0].body.toString());
    EXPECT_EQ ((int) body["placementVersion"], 2);
    EXPECT_EQ (body["placementId"].toString(), placementIdOf (ann, annEpoch, mine.chunks[1]));
    EXPECT_EQ ((juce::int64) body["expectedRevision"], 1);

    // Saved, the local choice of the range gives way to the shared one.
    ASSERT_TRUE (waitUntil ([&] { return ticked() == chosenTitle; }, kWaitMs));
    EXPECT_EQ (statusOf (*processor), "");

    // A choice from the menu shown before that, with the revision it held then, is refused by the cloud and
    // its sentence stands in the status; both takes stay.
    ASSERT_TRUE (idle());
    staleChoice (staleShare);
    ASSERT_TRUE (waitUntil (
        [&]
        {
            pumpMessages();
            return statusOf (*processor) == "The saved selection changed elsewhere. Both recordings are preserved; "
                                            "refresh and choose again.";
        },
        kWaitMs))
        << statusOf (*processor);
    editor.showCloudTakeMenu (own, 0);
    EXPECT_EQ (takesOf (window.menu, range).size(), 2u);

    if (! display)
    {
        GTEST_SKIP() << "no X server for the question";
    }
    // The personal library (its older-audio import done): the own recordings offer removal, never sharing; Bob's
    // are not in it.
    processor->importAllPersonalLegacyAudio();
    ASSERT_TRUE (waitUntil (
        [&]
        {
            pumpMessages();
            const auto snapshot = processor->getCloudSnapshot();
            return snapshot->referencePersonal && ! snapshot->busy && laneOf (*processor, ann).isNotEmpty() &&
                   laneOf (*processor, cloud.bob).isEmpty();
        },
        kWaitMs));
    own = laneOf (*processor, ann);
    editor.showCloudTakeMenu (own, 0);
    takes = takesOf (window.menu, range);
    ASSERT_EQ (takes.size(), 2u);
    EXPECT_EQ (itemId (window.menu, takes[0].first, "Save as my shared take"), 0);
    const auto question = [&]
    {
        juce::AlertWindow* open = nullptr;
        waitUntil (
            [&]
            {
                pumpMessages();
                open = dynamic_cast<juce::AlertWindow*> (juce::Component::getCurrentlyModalComponent());
                return open != nullptr;
            },
            kWaitMs);
        return open;
    };
    const int removeId = itemId (window.menu, unchosenTitle, "Remove from my library...");
    ASSERT_NE (removeId, 0);
    const auto choose = window.choose;
    const auto deletes = [&] { return posts (*cloud.standIn, "/v1/library/delete").size(); };

    // Cancel asks nothing of the cloud.
    ASSERT_TRUE (idle());
    choose (removeId);
    auto* box = question();
    ASSERT_NE (box, nullptr);
    EXPECT_EQ (box->getName(), "Remove from your audio library?");
    box->exitModalState (0);
    ASSERT_TRUE (waitUntil (
        [&]
        {
            pumpMessages();
            return juce::Component::getCurrentlyModalComponent() == nullptr;
        },
        kWaitMs));
    EXPECT_EQ (deletes(), 0u);

    // Confirmed, the take leaves the cloud and the library; the other take stays. An answer counts only in the
    // view it was asked in and while no cloud command is on its way: one that a background pass overtook between
    // the question and the answer asks nothing, and is asked again (a few times at most).
    for (int attempt = 0; attempt < 3; ++attempt)
    {
        ASSERT_TRUE (idle()); // a removal already on its way ends first
        if (deletes() > 0u)
            break;
        choose (removeId);
        box = question();
        ASSERT_NE (box, nullptr);
        box->exitModalState (1);
        waitUntil (
            [&]
            {
                pumpMessages();
                return deletes() == 1u;
            },
            kWaitMs / 3);
    }
    ASSERT_EQ (deletes(), 1u);
    const auto request = juce::JSON::parse (posts (*cloud.standIn, "/v1/library/delete")[0].body.toString());
    EXPECT_EQ (request["placementIds"][0].toString(), otherPlacement);
    EXPECT_EQ (request["projectId"].toString(), project);
    ASSERT_TRUE (waitUntil (
        [&]
        {
            pumpMessages();
            editor.showCloudTakeMenu (own, 0);
            return takesOf (window.menu, range).size() == 1u;
        },
        kWaitMs));
    EXPECT_EQ (statusOf (*processor), "");
    juce::ModalComponentManager::getInstance()->cancelAllModalComponents();
    pumpMessages();
}

} // namespace
} // namespace kestrove::rewrite::testing
