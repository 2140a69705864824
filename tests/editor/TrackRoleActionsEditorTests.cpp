// The track-role body on real processors of one DAW project: a playback track lists the Hub's streams, takes the
// first that holds something and plays the row it is given; a track of a project with two Hubs picks one; a copy
// of an open project is told so, takes the saved project back once the original is gone, or stays a copy. Checked
// on the instances' Hub link and identity rather than on the controls.

#include "chunks/ChunkTestSupport.h"
#include "editor/SessionEditorSupport.h"
#include "hub/HubLinkOrchestrator.h"
#include "shell/RegionTestSupport.h"
#include "support/LogWatch.h"
#include "support/VirtualDisplay.h"
#include "ui/UiTestSupport.h"

#include <gtest/gtest.h>

namespace kestrove::rewrite::testing
{
namespace
{
using Link = HubLinkOrchestrator;
using engine::StreamType;

void putTake (engine::ChunkStore& store, std::uint16_t streamId, int beats)
{
    for (int beat = 0; beat < beats; ++beat)
        store.put (makeChunk (makeKey (0, streamId, StreamType::audio, beat * 960, (beat + 1) * 960),
                              { 7, 1, (std::uint8_t) beat }),
                   false);
}

struct Source
{
    int slot, streamId, streamType;
    bool operator== (const Source& o) const
    {
        return slot == o.slot && streamId == o.streamId && streamType == o.streamType;
    }
};

Source sourceOf (PluginProcessor& p)
{
    auto& link = p.getHubLink();
    const std::lock_guard<std::mutex> lock (link.stateMutex);
    return { link.linkFields.recvPeerSlot, link.linkFields.recvStreamId, link.linkFields.recvStreamType };
}

juce::String hubIdOf (PluginProcessor& p)
{
    auto& link = p.getHubLink();
    const std::lock_guard<std::mutex> lock (link.stateMutex);
    return link.linkFields.hubProjectId;
}
} // namespace

TEST (TrackRoleActions, APlaybackTrackListsTheHubsStreamsAndPlaysTheRowItIsGiven)
{
    PluginProcessor hub (false);
    PluginProcessor track (false);
    putTake (hub.getOwnStore(), 0, 4);
    putTake (hub.getOwnStore(), 3, 2);
    EditorOnRig window (track);
    auto& editor = *window.editor;
    ASSERT_TRUE (editor.requestRole (Link::roleReceive));
    window.passFor (600);

    auto& body = editor.getTrackRoleBody();
    EXPECT_TRUE (body.isVisible());
    EXPECT_EQ (body.role, 2);
    // No source yet: the first stream that holds something is taken, and the link plays it.
    EXPECT_EQ (sourceOf (track), (Source { 0, 0, 0 }));
    const auto& rows = body.getStreamRows();
    ASSERT_EQ (rows.size(), 2u);
    EXPECT_EQ (rows[0]->vm.label, utf8 ("Hub \xc2\xb7 Master"));
    EXPECT_EQ (rows[0]->vm.detail, "1 bar");
    EXPECT_TRUE (rows[0]->vm.selected);
    EXPECT_EQ (rows[1]->vm.label, utf8 ("Hub \xc2\xb7 Stream 3"));
    EXPECT_EQ (rows[1]->vm.detail, "2 beats");
    EXPECT_TRUE (body.streamList.isVisible());
    EXPECT_TRUE (waitUntil (
        [&]
        {
            track.getHubLink().serviceTrackLink();
            return track.getHubLink().linkStatus.load() == Link::statusLinked;
        }));

    // A press on the second row plays that stream; the rows follow.
    // The press rebuilds the rows, the pressed one too (the window's dispatch stops there).
    rows[1]->mouseDown (mouseAt (*rows[1], 20.0f, 20.0f));
    EXPECT_EQ (sourceOf (track), (Source { 0, 3, 0 }));
    window.passFor (100);
    ASSERT_EQ (body.getStreamRows().size(), 2u);
    EXPECT_FALSE (body.getStreamRows()[0]->vm.selected);
    EXPECT_TRUE (body.getStreamRows()[1]->vm.selected);
    EXPECT_EQ (body.roleExplainer, "Receiving from the Hub.") << "the stream has no name of its own";

    // Back to Contribute: the switch reaches the instance and the Hub leases the track a stream.
    ASSERT_TRUE (editor.requestRole (Link::roleSend));
    window.passFor (100);
    EXPECT_TRUE (body.contributeToggle.isVisible());
    EXPECT_EQ (body.roleHeadline, "Not contributing");
    hub.getHubLink().leases.idsReady = true;
    body.contributeToggle.onChange (true);
    EXPECT_TRUE (track.isSendContributeEnabled());
    EXPECT_TRUE (waitUntil (
        [&]
        {
            track.getHubLink().serviceTrackLink();
            return track.getHubLink().linkStatus.load() == Link::statusLinked;
        }));
    window.passFor (600);
    EXPECT_EQ (body.roleHeadline, utf8 ("Contributing to the Hub as \xe2\x80\x9cStream ") +
                                      juce::String (track.getSendStreamId()) + utf8 ("\xe2\x80\x9d"));
}

TEST (TrackRoleActions, ATrackOfAProjectWithTwoHubsLinksToTheOneItPicks)
{
    PluginProcessor first (false);
    PluginProcessor second (false);
    ASSERT_TRUE (second.requestRoleChange (Link::roleHub));
    PluginProcessor track (false);
    ASSERT_EQ (track.getInstanceRole(), Link::roleSend);
    EditorOnRig window (track);
    auto& editor = *window.editor;
    track.getHubLink().serviceTrackLink();
    window.passFor (600);

    auto& body = editor.getTrackRoleBody();
    ASSERT_EQ (body.hubChoices.size(), 2u);
    EXPECT_TRUE (body.hubPicker.isVisible());
    EXPECT_EQ (body.roleHeadline, "Multiple Hubs available: pick one");
    EXPECT_EQ (body.hubChoices[1].id, second.getProjectCacheId());

    // The picker's second entry: the track links to that Hub and stays with it (once the Hub's cache is open, it
    // hands out stream ids).
    ASSERT_TRUE (waitUntil ([&] { return second.getHubLink().leases.idsReady.load(); }));
    body.hubPicker.onChange (1);
    EXPECT_EQ (hubIdOf (track), second.getProjectCacheId());
    track.getHubLink().serviceTrackLink();
    window.passFor (600);
    EXPECT_EQ (track.getHubLink().linkStatus.load(), Link::statusContributeOff);
    EXPECT_EQ (body.roleHeadline, "Not contributing");

    // The menu a playback track is offered: nothing for no choice or one past the list, nor for an empty id.
    const juce::StringArray offered { first.getProjectCacheId(), second.getProjectCacheId(), "" };
    for (const int result : { 0, -1, 4, 3 })
        editor.onHubPickerResult (result, offered);
    EXPECT_EQ (hubIdOf (track), second.getProjectCacheId());
    editor.onHubPickerResult (1, offered);
    EXPECT_EQ (hubIdOf (track), first.getProjectCacheId());
}

TEST (TrackRoleActions, AMidiTrackWithoutAHubRetriesTheSearchFromItsBody)
{
    // The MIDI edition never becomes the Hub: alone in the process it is a track that found none.
    PluginProcessor track (true);
    ASSERT_EQ (track.getInstanceRole(), Link::roleSend);
    EditorOnRig window (track);
    auto& editor = *window.editor;
    track.getHubLink().serviceTrackLink();
    window.passFor (600);

    auto& body = editor.getTrackRoleBody();
    ASSERT_EQ (track.getHubLink().linkStatus.load(), Link::statusNoHub);
    EXPECT_EQ (body.roleHeadline, "No Hub in this project");
    EXPECT_FALSE (body.hubButton.isVisible()) << "never offered to the MIDI edition";
    ASSERT_TRUE (body.openSettingsButton.isVisible());
    EXPECT_EQ (body.openSettingsButton.getText(), "Retry Hub search");

    // A Hub comes up in the project; the track's own passes are not running, so only the retry finds it, and the
    // body shows the link on the same refresh.
    PluginProcessor hub (false);
    ASSERT_EQ (hub.getInstanceRole(), Link::roleHub);
    body.openSettingsButton.onClick();
    EXPECT_NE (track.getHubLink().linkStatus.load(), Link::statusNoHub);
    EXPECT_NE (body.roleHeadline, "No Hub in this project");
    EXPECT_FALSE (body.openSettingsButton.isVisible());
}

TEST (TrackRoleActions, ATrackWaitingForItsSavedHubSaysSoAndLinksToTheOpenOneOnRetry)
{
    // The project's track names a Hub that is not open (yet); another Hub is.
    PluginProcessor hub (false);
    PluginProcessor track (false);
    ASSERT_EQ (track.getInstanceRole(), Link::roleSend);
    {
        juce::MemoryBlock blob;
        track.getStateInformation (blob);
        auto root = juce::AudioProcessor::getXmlFromBinary (blob.getData(), (int) blob.getSize());
        ASSERT_NE (root, nullptr);
        root->setAttribute ("hubProjectId", "0f8fad5b-d9cb-469f-a165-70867728950e");
        juce::AudioProcessor::copyXmlToBinary (*root, blob);
        track.setStateInformation (blob.getData(), (int) blob.getSize());
    }
    EditorOnRig window (track);
    auto& editor = *window.editor;
    track.getHubLink().serviceTrackLink();
    window.passFor (600);

    auto& body = editor.getTrackRoleBody();
    ASSERT_EQ (track.getHubLink().linkStatus.load(), Link::statusNoHub);
    EXPECT_EQ (body.roleHeadline, "Waiting for this track's Hub");
    EXPECT_EQ (body.roleExplainer, "This track was saved linked to a Hub that is not open in this project yet. It "
                                   "links to it as soon as it opens. To link to the Hub that is open instead, press "
                                   "Retry Hub search.");
    ASSERT_TRUE (body.openSettingsButton.isVisible());
    EXPECT_EQ (body.openSettingsButton.getText(), "Retry Hub search");

    body.openSettingsButton.onClick();
    EXPECT_NE (track.getHubLink().linkStatus.load(), Link::statusNoHub);
    EXPECT_EQ (hubIdOf (track), hub.getProjectCacheId());
    EXPECT_NE (body.roleHeadline, "Waiting for this track's Hub");
}

TEST (TrackRoleActions, ACopyOfAnOpenProjectTakesTheSavedProjectBackOnceTheOriginalIsGone)
{
    auto original = std::make_unique<PluginProcessor> (false);
    const auto savedId = original->getProjectCacheId();
    juce::MemoryBlock saved;
    original->getStateInformation (saved);
    PluginProcessor copy (false);
    copy.setStateInformation (saved.getData(), (int) saved.getSize());
    ASSERT_NE (copy.getProjectCacheId(), savedId);
    EditorOnRig window (copy);
    window.passFor (600);

    auto* notice = window.toast ("Copy of an open project");
    ASSERT_NE (notice, nullptr);
    EXPECT_EQ (notice->getContent().body,
               "This copy started its own cache and session code so it cannot overwrite the original. Close the "
               "original to be offered the saved project back, or dismiss to keep this as a separate copy.");
    EXPECT_TRUE (notice->getContent().actionLabel.isEmpty());

    // The original closes: the notice comes again with the offer, which takes the saved project back.
    original.reset();
    window.passFor (600);
    notice = window.toast ("Copy of an open project");
    ASSERT_NE (notice, nullptr);
    EXPECT_EQ (notice->getContent().actionLabel, "Use saved project");
    notice->getActionButton().onClick();
    window.passFor (100);
    EXPECT_NE (window.toast ("Saved project restored"), nullptr);
    EXPECT_EQ (copy.getProjectCacheId(), savedId);
    EXPECT_FALSE (copy.pendingIdentityReclaim().pending);
}

TEST (TrackRoleActions, DismissingTheCopyNoticeKeepsASeparateCopy)
{
    PluginProcessor original (false);
    juce::MemoryBlock saved;
    original.getStateInformation (saved);
    PluginProcessor copy (false);
    copy.setStateInformation (saved.getData(), (int) saved.getSize());
    const auto ownId = copy.getProjectCacheId();
    EditorOnRig window (copy);
    window.passFor (600);
    auto* notice = window.toast ("Copy of an open project");
    ASSERT_NE (notice, nullptr);
    notice->getCloseButton().onClick();
    window.passFor (600);

    ASSERT_NE (window.toast ("Kept as a separate copy"), nullptr);
    EXPECT_EQ (window.toast ("Kept as a separate copy")->getContent().body,
               "This instance now saves under its own project identity. The original project's audio was not "
               "copied into it.");
    EXPECT_FALSE (copy.pendingIdentityReclaim().pending);
    EXPECT_TRUE (copy.isStateRestored());
    EXPECT_EQ (copy.getProjectCacheId(), ownId);
    EXPECT_EQ (window.toast ("Copy of an open project"), nullptr) << "not raised again";
}
} // namespace kestrove::rewrite::testing

namespace kestrove::rewrite::testing
{
namespace
{
/** The question the window has open as a modal alert; null when none. */
juce::AlertWindow* openQuestion()
{
    return dynamic_cast<juce::AlertWindow*> (juce::Component::getCurrentlyModalComponent());
}
} // namespace

TEST (TrackRoleActions, TakesSavedInAnotherProjectHoldCaptureUntilTheMusicianAnswers)
{
    if (! startVirtualDisplay())
        GTEST_SKIP() << "no X server for the question's window";
    // Editors built earlier in this process may have looked at the screens before the X server was there.
    const_cast<juce::Displays&> (juce::Desktop::getInstance().getDisplays()).refresh();
    if (juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() == nullptr)
        GTEST_SKIP() << "this process's display connection was made without a screen";
    LogWatch log;
    PluginProcessor p (false);
    ASSERT_TRUE (waitUntil ([&] { return p.isProjectCacheLoaded(); }));
    putTake (p.getOwnStore(), 0, 2);
    p.prepareToPlay (48000.0, 512);
    // Saved at another sample rate: the project looks different.
    p.setSavedDawFingerprint ("sr=44100;bpm=90.00;lanes=0");
    EditorOnRig window (p);
    window.passFor (600);

    auto* question = openQuestion();
    ASSERT_NE (question, nullptr);
    EXPECT_TRUE (window.editor->isDifferentProjectPromptOpen());
    EXPECT_EQ (question->getName(), "This looks like a different project");
    EXPECT_TRUE (p.isCaptureHeld());
    window.passFor (600);
    EXPECT_EQ (openQuestion(), question) << "asked once while it is open";

    // "Continue recording in this project": capture goes on, the question does not come back.
    question->exitModalState (2);
    window.passFor (600);
    EXPECT_FALSE (window.editor->isDifferentProjectPromptOpen());
    EXPECT_EQ (openQuestion(), nullptr);
    EXPECT_FALSE (p.isCaptureHeld());
    EXPECT_TRUE (waitUntil (
        [&]
        {
            return log.contains (
                "IMPORT: the user chose to keep recording in this project; the earlier takes stay on stream 0");
        }));
    EXPECT_FALSE (p.checkDawProjectFingerprint().differs);
    p.releaseResources();
}

TEST (TrackRoleActions, AnsweringReferenceOrEscapeKeepsTheEarlierTakesAsAReferenceLane)
{
    struct Case
    {
        int answer;
        int takes;
        const char* toast;
    };
    for (const auto& c : { Case { 1, 2, "Kept as a reference" }, Case { 0, 2, "Kept as a reference" },
                           Case { 0, 0, "Nothing to keep" } })
    {
        SCOPED_TRACE (juce::String (c.answer) + " with " + juce::String (c.takes) + " takes");
        PluginProcessor p (false);
        ASSERT_TRUE (waitUntil ([&] { return p.isProjectCacheLoaded(); }));
        putTake (p.getOwnStore(), 0, c.takes);
        EditorOnRig window (p);
        window.editor->onDifferentProjectAnswer (c.answer);
        window.passFor (100);

        ASSERT_NE (window.toast (c.toast), nullptr);
        EXPECT_FALSE (p.isCaptureHeld());
        std::vector<engine::ChunkStore::IndexEntry> index;
        p.getOwnStore().keysOfPeer (0, index);
        for (const auto& entry : index)
            EXPECT_NE (entry.key.streamId, 0) << "no earlier take is left where recording goes on";
        EXPECT_EQ ((int) index.size(), c.takes) << "every take kept";
    }
}
} // namespace kestrove::rewrite::testing

namespace kestrove::rewrite::testing
{
TEST (TrackRoleActions, KeepingTheEarlierTakesAsAReferenceMovesThemOffTheOwnLaneAndReleasesCapture)
{
    if (! startVirtualDisplay())
        GTEST_SKIP() << "no X server for the question's window";
    const_cast<juce::Displays&> (juce::Desktop::getInstance().getDisplays()).refresh();
    if (juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() == nullptr)
        GTEST_SKIP() << "this process's display connection was made without a screen";
    PluginProcessor p (false);
    ASSERT_TRUE (waitUntil ([&] { return p.isProjectCacheLoaded(); }));
    putTake (p.getOwnStore(), 0, 2);
    p.prepareToPlay (48000.0, 512);
    p.setSavedDawFingerprint ("sr=44100;bpm=90.00;lanes=0");
    EditorOnRig window (p);
    window.passFor (600);
    auto* question = dynamic_cast<juce::AlertWindow*> (juce::Component::getCurrentlyModalComponent());
    ASSERT_NE (question, nullptr);

    // "Open here as reference": the takes leave stream 0 for a reference lane that plays them.
    question->exitModalState (1);
    window.passFor (600);
    EXPECT_FALSE (window.editor->isDifferentProjectPromptOpen());
    EXPECT_EQ (juce::Component::getCurrentlyModalComponent(), nullptr) << "not asked again";
    auto* kept = window.toast ("Kept as a reference");
    ASSERT_NE (kept, nullptr) << window.titles().joinIntoString (" | ");
    EXPECT_EQ (kept->getContent().body, "Your earlier takes play as a reference. Recording here goes to a new lane.");
    EXPECT_FALSE (p.isCaptureHeld());
    EXPECT_EQ (p.getOwnStore().countOfStream (0, 0, engine::streamTypeByte (StreamType::audio)), 0);
    {
        auto& lanes = p.getImportedReferenceLanes();
        const std::lock_guard<std::mutex> lock (lanes.mutex);
        ASSERT_EQ (lanes.lanes.size(), 1u);
        EXPECT_EQ (lanes.lanes[0].label, "imported");
        EXPECT_EQ (p.getOwnStore().countOfStream (0, lanes.lanes[0].streamId, engine::streamTypeByte (StreamType::audio)),
                   2);
    }
    p.releaseResources();
}
} // namespace kestrove::rewrite::testing
