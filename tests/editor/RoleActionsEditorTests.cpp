// The window's role controls and sharing switches on real processors: the role cards, the About tab's role
// menu, the contribute switch and the header's Send and Receive chips, checked on the instances' Hub link and
// connectivity rather than on the controls.

#include "editor/SessionEditorSupport.h"
#include "hub/HubLinkOrchestrator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

namespace kestrove::rewrite::testing
{
namespace
{
using EditorLink = HubLinkOrchestrator;

juce::MouseEvent pressAt (juce::Component& target, juce::Point<float> at)
{
    return juce::MouseEvent (juce::Desktop::getInstance().getMainMouseSource(), at, {}, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f,
                             &target, &target, juce::Time::getCurrentTime(), at, juce::Time::getCurrentTime(), 1,
                             false);
}

/** A press on the card with this caption, as a person makes it. */
void pressCard (widgets::KSSegmented& cards, const juce::String& caption)
{
    cards.setSize (600, 44);
    const int index = cards.getSegments().indexOf (caption);
    ASSERT_GE (index, 0) << caption;
    const float x = (index + 0.5f) * 600.0f / (float) cards.getSegments().size();
    cards.mouseDown (pressAt (cards, { x, 22.0f }));
}

void pickInAboutMenu (PluginEditor& editor, int id)
{
    editor.getSettingsDialog().aboutTab->roleMenu.setSelectedId (id, juce::sendNotificationSync);
}

int aboutMenuRole (PluginEditor& editor)
{
    return editor.getSettingsDialog().aboutTab->roleMenu.getSelectedId() - 1;
}

int passOf (PluginProcessor& p)
{
    p.getHubLink().serviceTrackLink();
    return p.getHubLink().linkStatus.load();
}

/** True when `other`'s registry view finds `p` offering a Hub. */
bool registeredAsHub (PluginProcessor& p, PluginProcessor& other)
{
    return other.getHubLink().isIdentityHeldByAnother (p.getProjectCacheId(), true);
}

int toastCount (PluginEditor& editor, const juce::String& title)
{
    int count = 0;
    auto& toasts = editor.getToasts();
    for (int id = 1; id < 256; ++id)
        if (auto* t = toasts.findToast (id); t != nullptr && t->getContent().title == title)
            ++count;
    return count;
}
} // namespace

TEST (RoleActions, CardsAndAboutMenuChangeTheTrackRoleAndItsHubLink)
{
    PluginProcessor hub (false);
    PluginProcessor track (false);
    ASSERT_EQ (hub.getInstanceRole(), EditorLink::roleHub);
    ASSERT_EQ (track.getInstanceRole(), EditorLink::roleSend);
    hub.getHubLink().leases.idsReady = true;
    EditorOnRig window (track);
    auto& editor = *window.editor;
    editor.setSettingsOpen (true);
    EXPECT_EQ (editor.getRoleSelector().getSelected(), 1);

    // Cards: Playback. The link plays from the Hub and has no stream chosen yet.
    pressCard (editor.getRoleSelector(), "Playback");
    EXPECT_EQ (track.getInstanceRole(), EditorLink::roleReceive);
    EXPECT_EQ (track.getHubLink().linkStatus.load(), EditorLink::statusNoSource);
    EXPECT_EQ (aboutMenuRole (editor), 2);

    // About menu: Contribute. With contributing off the link holds back; switched on, the Hub leases it a stream.
    pickInAboutMenu (editor, 2);
    EXPECT_EQ (track.getInstanceRole(), EditorLink::roleSend);
    EXPECT_EQ (editor.getRoleSelector().getSelected(), 1);
    EXPECT_EQ (passOf (track), EditorLink::statusContributeOff);
    editor.setContributeEnabled (true);
    EXPECT_TRUE (track.isSendContributeEnabled());
    EXPECT_TRUE (waitUntil ([&] { return passOf (track) == EditorLink::statusLinked; }));
    EXPECT_GT (track.getSendStreamId(), 0);

    // About menu: Hub. The track's entry now offers a Hub endpoint: the project has two.
    EXPECT_FALSE (registeredAsHub (track, hub));
    pickInAboutMenu (editor, 1);
    EXPECT_EQ (track.getInstanceRole(), EditorLink::roleHub);
    EXPECT_EQ (track.getHubLink().linkStatus.load(), EditorLink::statusHub);
    EXPECT_TRUE (registeredAsHub (track, hub));
    EXPECT_EQ (editor.getRoleSelector().getSelected(), 0);
    window.passFor (1500);
    EXPECT_EQ (toastCount (editor, "Second session active"), 1);
    ASSERT_NE (window.toast ("Second session active"), nullptr);
    EXPECT_EQ (window.toast ("Second session active")->getContent().body,
               "Another Tavorine session is already active in this project. This is a separate session.");

    // And back to a track with the cards: the endpoint is withdrawn at once.
    pressCard (editor.getRoleSelector(), "Contribute");
    EXPECT_EQ (track.getInstanceRole(), EditorLink::roleSend);
    EXPECT_FALSE (registeredAsHub (track, hub));
    EXPECT_EQ (aboutMenuRole (editor), 1);
    window.passFor (600);
    EXPECT_EQ (toastCount (editor, "Second session active"), 1);
}

TEST (RoleActions, AHubWithAConnectedPeerKeepsItsRoleAndExplainsTheLockOncePerLock)
{
    ConnectivityRig rig;
    auto& hub = rig.processor;
    ASSERT_EQ (hub.getInstanceRole(), EditorLink::roleHub);
    PluginProcessor other (false);
    EditorOnRig window (hub);
    auto& editor = *window.editor;
    editor.setSettingsOpen (true);

    auto* link = rig.connect (1);
    ASSERT_TRUE (pumpUntil ([&] { return hub.getConnectedPeerCount() == 1; }));
    window.passFor (600);
    auto& cards = editor.getRoleSelector();
    EXPECT_FALSE (cards.isEnabled());

    // The About menu is refused and snaps back; nothing of the link moved.
    pickInAboutMenu (editor, 3);
    EXPECT_EQ (hub.getInstanceRole(), EditorLink::roleHub);
    EXPECT_EQ (aboutMenuRole (editor), 0);
    EXPECT_TRUE (registeredAsHub (hub, other));
    // A card chosen through the widget's callback (the host may deliver it) is refused the same way.
    cards.onChange (2);
    EXPECT_EQ (hub.getInstanceRole(), EditorLink::roleHub);
    EXPECT_EQ (cards.getSelected(), 0);

    for (int i = 0; i < 3; ++i)
        pressCard (cards, "Playback");
    EXPECT_EQ (toastCount (editor, "Can't switch role yet"), 1);
    ASSERT_NE (window.toast ("Can't switch role yet"), nullptr);
    EXPECT_EQ (window.toast ("Can't switch role yet")->getContent().body,
               "Session live. The Hub can't leave its role mid-session. Disconnect peers (or end the session) "
               "first.");

    // The peer leaves: the cards come back; a new peer locks them again and the next press explains again.
    link->close();
    ASSERT_TRUE (pumpUntil ([&] { return hub.getConnectedPeerCount() == 0; }));
    window.passFor (600);
    EXPECT_TRUE (cards.isEnabled());
    hub.addConnectedPeer();
    window.passFor (600);
    EXPECT_FALSE (cards.isEnabled());
    pressCard (cards, "Playback");
    EXPECT_EQ (toastCount (editor, "Can't switch role yet"), 2);
    hub.removeConnectedPeer();

    // Unlocked, the Hub may become a playback track: its endpoint leaves the registry.
    window.passFor (600);
    pickInAboutMenu (editor, 3);
    EXPECT_EQ (hub.getInstanceRole(), EditorLink::roleReceive);
    EXPECT_FALSE (registeredAsHub (hub, other));
}

TEST (RoleActions, TheMidiEditionNeverBecomesTheHub)
{
    PluginProcessor hub (false);
    PluginProcessor midi (true);
    ASSERT_EQ (midi.getInstanceRole(), EditorLink::roleSend);
    EditorOnRig window (midi);
    auto& editor = *window.editor;
    editor.setSettingsOpen (true);
    auto& cards = editor.getRoleSelector();
    EXPECT_EQ (cards.getSegments(), juce::StringArray ({ "Contribute", "Playback" }));
    EXPECT_EQ (cards.getSelected(), 0);

    pressCard (cards, "Playback");
    EXPECT_EQ (midi.getInstanceRole(), EditorLink::roleReceive);
    EXPECT_EQ (cards.getSelected(), 1);

    EXPECT_FALSE (editor.requestRole (EditorLink::roleHub));
    pickInAboutMenu (editor, 1);
    editor.makeThisTheHub();
    EXPECT_EQ (midi.getInstanceRole(), EditorLink::roleReceive);
    EXPECT_FALSE (registeredAsHub (midi, hub));

    cards.onChange (0); // the first card asks for Contribute
    EXPECT_EQ (midi.getInstanceRole(), EditorLink::roleSend);
}

TEST (RoleActions, SendAndReceiveChipsGateWhatGoesToAndComesFromPeers)
{
    ConnectivityRig rig;
    auto& p = rig.processor;
    EditorOnRig window (p);
    auto& editor = *window.editor;
    auto& header = editor.getHeader();
    rig.connect (1);
    auto* gossip = ConnectivityServiceProbe::gossipOf (rig.service(), 1);
    ASSERT_NE (gossip, nullptr);

    EXPECT_TRUE (header.sendChip.isOn());
    EXPECT_EQ (header.sendChip.getTooltip(), "Share your captures with the session");
    EXPECT_TRUE (header.receiveChip.isOn());

    header.sendChip.mouseDown (pressAt (header.sendChip, { 4.0f, 4.0f }));
    EXPECT_TRUE (p.isSendPaused());
    EXPECT_TRUE (p.getChunkSender().isSendPaused());
    EXPECT_TRUE (editor.getPairPopover().pauseSyncToggle.isOn());
    editor.setSettingsOpen (true);
    EXPECT_TRUE (editor.getSettingsDialog().networkTab->pauseToggle.isOn());

    // The pairing popover's switch resumes it; the chip follows.
    editor.getPairPopover().onPauseSyncChanged (false);
    EXPECT_FALSE (p.getChunkSender().isSendPaused());
    EXPECT_TRUE (header.sendChip.isOn());

    header.receiveChip.mouseDown (pressAt (header.receiveChip, { 4.0f, 4.0f }));
    EXPECT_FALSE (p.getConnectivity().isReceiveEnabled());
    EXPECT_FALSE (gossip->isReceiveEnabled());
    header.receiveChip.mouseDown (pressAt (header.receiveChip, { 4.0f, 4.0f }));
    EXPECT_TRUE (gossip->isReceiveEnabled());
}

TEST (RoleActions, RoleChangesDuringAnOfflineRenderKeepTheRenderAndTheTakes)
{
    constexpr double rate = 48000.0;
    constexpr int block = 512;
    PluginProcessor hub (false);
    PluginProcessor track (false);
    track.setSendContributeEnabled (true);
    track.setRateAndBufferSizeDetails (rate, block);
    track.prepareToPlay (rate, block);
    track.setNonRealtime (true);
    EditorOnRig window (track);
    auto& editor = *window.editor;

    // The host renders as fast as it can on its own thread while the musician clicks through the roles.
    std::atomic<bool> stop { false };
    std::atomic<int> blocks { 0 };
    std::atomic<bool> finite { true };
    std::thread render (
        [&]
        {
            juce::AudioBuffer<float> io (2, block);
            juce::MidiBuffer midi;
            while (! stop.load() && blocks.load() < 200000)
            {
                for (int ch = 0; ch < 2; ++ch)
                    juce::FloatVectorOperations::fill (io.getWritePointer (ch), 0.25f, block);
                track.processBlock (io, midi);
                for (int ch = 0; ch < 2; ++ch)
                    for (int i = 0; i < block; ++i)
                        if (! std::isfinite (io.getSample (ch, i)))
                            finite = false;
                ++blocks;
            }
        });

    const auto before = track.getOwnStore().getEntryCount();
    for (const auto* caption : { "Playback", "Hub", "Contribute", "Playback", "Contribute" })
    {
        const int seen = blocks.load();
        pressCard (editor.getRoleSelector(), caption);
        EXPECT_TRUE (waitUntil ([&] { return blocks.load() > seen + 4; })) << caption;
    }
    stop = true;
    render.join();

    EXPECT_EQ (track.getInstanceRole(), EditorLink::roleSend);
    EXPECT_FALSE (registeredAsHub (track, hub));
    EXPECT_TRUE (finite.load());
    EXPECT_GE (track.getOwnStore().getEntryCount(), before);
    track.setNonRealtime (false);
    track.releaseResources();
}
} // namespace kestrove::rewrite::testing
