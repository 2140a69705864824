// Roles in the window end to end: one tools/host process holds three instances of the module as the tracks of one
// DAW project (the Hub on the master bus, two track instances), their audio running in real time on one transport
// and their windows opened in turn on a private X server. The Hub hosts a session by code and a session driver
// (tools/sessionpeer) in a network namespace of its own joins it. In the windows, one track switches Contribute on
// and the other is set to Playback: the contributed part reaches the Hub and the remote peer (its render holds
// it), and the playback track puts the Hub's stream out on its own track. An instrument track holding the MIDI
// edition sends the notes the DAW plays it through the Hub to the remote peer.

#include "editor/PluginEditor.h"
#include "engine/foundation/SettingsKeys.h"
#include "host/BodyLab.h"
#include "host/CodePair.h"
#include "host/EditorHost.h"
#include "host/WindowLab.h"
#include "shell/playlist/PlaylistLane.h"
#include "support/BrokerStandIn.h"
#include "support/NetNamespace.h"
#include "support/SessionLab.h"
#include "support/TestEnvironment.h"
#include "support/WaitUntil.h"

#include <cmath>
#include <iostream>
#include <map>

namespace kestrove::rewrite::testing
{
namespace
{
using namespace window_lab;

constexpr int kHubInstance = 0, kContributor = 1, kPlayback = 2;
// How similar a render must be to the contributed noise: the part played back through the Hub, at its lane gain.
constexpr double kMinCorrelation = 0.99;

/** The normalised correlation of the render's first channel, from `offset`, with the source over beats 1..15
    (the part's edges left out), and the render's level against the source's. */
struct Likeness
{
    double correlation = 0.0;
    double gain = 0.0;
};

Likeness likenessOf (const juce::AudioBuffer<float>& render, int offset, const juce::AudioBuffer<float>& source)
{
    const auto spb = samplesPerBeat();
    double rs = 0.0, rr = 0.0, ss = 0.0;
    const int from = (int) spb, to = (int) ((kBeats - 1) * spb);
    if (render.getNumSamples() < offset + to)
        return {};
    for (int i = from; i < to; ++i)
    {
        const double r = render.getSample (0, offset + i), s = source.getSample (0, i);
        rs += r * s;
        rr += r * r;
        ss += s * s;
    }
    if (rr <= 0.0 || ss <= 0.0)
        return {};
    return { rs / std::sqrt (rr * ss), std::sqrt (rr / ss) };
}

/** The window of one instance as the twin lays it out for the track roles: where the contribute switch, the
    Playback card and the first stream row are. */
struct TrackPlaces
{
    juce::Point<int> contributeToggle, hubCard, playbackCard, secondRow, hostCard, copyCode, admit;
    // A Hub whose window shows the session (a track already shares a stream) hosts from the header's Invite.
    juce::Point<int> invite, inviteCopyCode;
    juce::Rectangle<int> questionArea;
};

TrackPlaces placesFrom (TwinWindow& twin)
{
    TrackPlaces p;
    auto& editor = *twin.editor;
    p.hostCard = twin.centreOf (editor.getStartBody().hostButton);
    auto& pop = twin.popover();
    pop.brokerConfigured = true;
    pop.setState (Popover::hosting);
    pop.setSessionCode ("quiet-azure-otter");
    pop.resized();
    p.copyCode = twin.centreOf (pop.copyCodeButton);
    p.invite = twin.centreOf (editor.getHeader().inviteButton);
    pop.setState (Popover::start);
    pop.mode = Popover::hostMode;
    pop.directConnectOpen = false;
    pop.setSessionCode ("quiet-azure-otter");
    pop.refreshControls();
    pop.resized();
    p.inviteCopyCode = twin.centreOf (pop.copyCodeButton);
    pop.setState (Popover::hosting);
    pop.setSessionCode ("quiet-azure-otter");
    pop.resized();
    auto& toasts = editor.getToasts();
    toasts.setReduceMotion (true);
    auto* toast = toasts.findToast (toasts.push (approvalQuestion()));
    p.questionArea = twin.areaOf (*toast);
    p.admit = twin.centreOf (toast->getActionButton());

    auto& selector = editor.getRoleSelector();
    const auto cards = twin.areaOf (selector);
    p.hubCard = { cards.getX() + cards.getWidth() / 6, cards.getCentreY() };
    p.playbackCard = { cards.getX() + cards.getWidth() * 5 / 6, cards.getCentreY() };

    auto& body = editor.getTrackRoleBody();
    body.role = 1;
    body.refreshRoleControls();
    body.resized();
    p.contributeToggle =
        twin.areaOf (body.contributeToggle).getCentre().withX (twin.areaOf (body.contributeToggle).getX() + 15);
    body.role = 2;
    body.showHubStreams = true;
    body.refreshRoleControls();
    shell::rolemodel::StreamRowVM row;
    row.label = "a";
    body.rebuildRows ({ row });
    body.resized();
    p.secondRow = twin.centreOf (*body.getStreamRows().front()).translated (0, shell::TrackRoleBody::kRowStep);
    return p;
}

class RoleLab
{
public:
    RoleLab() : folder (captureFolder ("role-window")), places (placesFrom (twin))
    {
        folder.deleteRecursively();
        folder.createDirectory();
        EXPECT_TRUE (writeWav24 (scratch / "noise.wav", source));
    }

    bool usable() const { return x.usable() && lab.ready(); }

    /** Opens the project's host (the Hub and two tracks, or the tracks `inputs` lists as its --tracks option
        does); `extra` goes to its command line. */
    bool open (const juce::StringArray& extra = {}, juce::String inputs = {})
    {
        if (origins.size() == 0)
            for (const auto* host : { "a", "b" })
                origins.set (host, broker.startIn (lab, host));
        if (! broker.ready())
            return false;
        juce::StringPairArray environment;
        environment.set ("TAVORINE_BROKER_BASE", origins["a"]);
        juce::NamedValueSet settings;
        settings.set (keys::ipExposureDisclosed, true);
        if (inputs.isEmpty())
            inputs = "silence,file:" + (scratch / "noise.wav").getFullPathName() + ",silence";
        juce::StringArray tracks { "--tracks", inputs, "--output", render.getFullPathName() };
        tracks.addArray (extra);
        a = std::make_unique<WindowHost> (lab, WindowHost::Setup { "a", { 0, 0 }, tracks, environment, settings },
                                          scratch.path(), folder, x.display());
        EXPECT_TRUE (a->isOpen()) << a->output() << "\n" << a->whyNotOpened();
        return a->isOpen() && a->capture ("a-01-hub");
    }

    LabProcess& startDriver()
    {
        const auto settingsDir = scratch / "driver-b";
        settingsDir.createDirectory();
        juce::StringPairArray environment;
        environment.set ("TAVORINE_SETTINGS_DIR", settingsDir.getFullPathName());
        environment.set ("TAVORINE_BROKER_BASE", origins["b"]);
        environment.set ("TAVORINE_LAN", "off");
        environment.set ("ASAN_OPTIONS",
                         juce::SystemStats::getEnvironmentVariable ("ASAN_OPTIONS", {}) + ":detect_leaks=0");
        driver = lab.start (
            "b", { TAVORINE_SESSIONPEER_EXE, "--name", "b", "--stop", "0", "--output", driverRender.getFullPathName() },
            environment);
        EXPECT_TRUE (driver->waitForLine ("ready", SessionLab::lineWaitMs).isNotEmpty());
        return *driver;
    }

    /** The Hub hosts by code (from its start screen, or from the header's Invite when its window shows the
        session), the driver joins with it, the Hub admits it; whether both show the link. */
    bool connectDriver (bool fromInvite = false)
    {
        if (! a->click (fromInvite ? places.invite : places.hostCard) ||
            ! a->waitForLog ("PAIR: broker PARKED the invite - code minted", kConnectWaitMs))
            return false;
        const auto code = copyAcross (*a, fromInvite ? places.inviteCopyCode : places.copyCode, *a, {});
        if (code.isEmpty())
            return false;
        auto& b = startDriver();
        return joinAndAdmitInWindow (*a, folder, b, code, 1, places.questionArea, places.admit) &&
               SessionLab::waitForState (
                   b, [] (auto& s) { return s["connected"] == "1"; }, kConnectWaitMs);
    }

    /** Shows the instance's window and waits for it to have revealed its shell (a press before that reaches
        nothing); when it does not come to that, which part failed and what the host last said. */
    ::testing::AssertionResult show (int instance)
    {
        const juce::String name (instance);
        const auto shown = a->step ("window " + name);
        if (shown != name)
            return ::testing::AssertionFailure()
                   << "the step \"window " << name << "\" answered \"" << shown << "\"" << a->lastWords();
        if (! a->awaitShell (true))
            return ::testing::AssertionFailure()
                   << "the window of instance " << instance << ": " << a->whyNoShell() << a->lastWords();
        const auto captured = a->step ("capture a-window-" + name + ".png");
        if (! WindowHost::ran (captured))
            return ::testing::AssertionFailure() << "the capture of instance " << instance << "'s window answered \""
                                                 << captured << "\"" << a->lastWords();
        return ::testing::AssertionSuccess();
    }

    const XvfbSession x { kScreenWidth, kScreenHeight };
    const NetNamespaces lab { { "a", "b" } };
    const juce::File folder;
    const TempDir scratch { "tavorine-role-window" };
    BrokerStandIn broker { scratch / "broker.sqlite" };
    juce::StringPairArray origins;
    TwinWindow twin;
    const TrackPlaces places;
    const juce::AudioBuffer<float> source = noiseSource();
    const juce::File render = scratch / "render.wav";
    const juce::File driverRender = scratch / "driver-render.wav";
    std::unique_ptr<WindowHost> a;
    std::unique_ptr<LabProcess> driver;
};

/** Waits for a line of the host's log that holds both texts. */
bool waitForLogLine (WindowHost& host, const juce::String& first, const juce::String& then)
{
    return waitUntil (
        [&]
        {
            for (const auto& line : juce::StringArray::fromLines (host.log()))
                if (line.contains (first) && line.contains (then))
                    return true;
            // Turns the host's output over while it waits (the text never comes).
            host.waitForLog ("\x01", 200);
            return false;
        },
        kStepWaitMs);
}

juce::File numbered (const juce::File& file, int index)
{
    return file.getSiblingFile (file.getFileNameWithoutExtension() + "-" + juce::String (index) +
                                file.getFileExtension());
}

TEST (RoleWindow, ATrackContributesThroughTheHubAndAnotherPlaysTheHubsStream)
{
    SKIP_WITHOUT_NETWORK_NAMESPACES();
    RoleLab roles;
    if (! roles.usable())
        GTEST_SKIP() << "the X server or the namespaces could not be made";
    ASSERT_TRUE (roles.open());
    auto& a = *roles.a;
    ASSERT_TRUE (roles.connectDriver()) << a.log() << a.output();
    auto& b = *roles.driver;

    // The second instance starts on a track (the first took the Hub): Contribute, not yet contributing. Its
    // switch turned on in its window, the Hub leases it a stream and the link stands.
    ASSERT_TRUE (roles.show (kContributor));
    EXPECT_TRUE (a.capture ("a-10-contribute-off"));
    ASSERT_TRUE (a.click (roles.places.contributeToggle));
    EXPECT_TRUE (waitForLogLine (a, "HUBLINK: role 1 link status", "-> 5 (stream ")) << a.log();
    EXPECT_TRUE (a.capture ("a-11-contributing"));

    // The third is set to Playback on its role cards: the link sees the role (no stream chosen yet).
    ASSERT_TRUE (roles.show (kPlayback));
    ASSERT_TRUE (a.click (roles.places.playbackCard));
    EXPECT_TRUE (a.waitForLog ("] role 1 -> 2", kStepWaitMs)) << a.log();
    EXPECT_TRUE (waitForLogLine (a, "HUBLINK: role 2 link status", "-> 2")) << a.log();

    // The project plays: the contributing track captures the noise and the Hub shares it. The playback track
    // takes the first stream with content, the Hub's own (what its master bus played: silence); its second row
    // is the contributed stream, which is pressed.
    EXPECT_FALSE (a.step ("play 0 " + juce::String (kBeats)).startsWith ("FAILED"));
    EXPECT_FALSE (a.step ("await-stopped").startsWith ("FAILED"));
    EXPECT_TRUE (waitForLogLine (a, "HUBLINK: role 2 link status", "-> 5")) << a.log();
    ASSERT_TRUE (a.click (roles.places.secondRow));
    EXPECT_TRUE (a.capture ("a-12-playback-rows"));

    // Played again, the playback track puts the contributed part out on its own track. The checked pass is the
    // one after: by then every chunk of the part has come through the Hub and the track's window is baked, where on
    // a loaded machine the first pass after pressing the row played a late chunk as silence.
    EXPECT_FALSE (a.step ("play 0 " + juce::String (kBeats)).startsWith ("FAILED"));
    EXPECT_FALSE (a.step ("await-stopped").startsWith ("FAILED"));
    const auto checkedPass = a.step ("play 0 " + juce::String (kBeats));
    EXPECT_FALSE (a.step ("await-stopped").startsWith ("FAILED"));
    EXPECT_TRUE (a.capture ("a-13-playback-played"));
    ASSERT_TRUE (roles.show (kHubInstance));
    EXPECT_TRUE (a.capture ("a-14-hub"));

    // The remote peer renders the part it received through the Hub.
    b.writeLine ("render 0 " + juce::String (kBeats));
    EXPECT_TRUE (SessionLab::waitForState (
        b, [] (auto& s) { return s["playing"] == "0" && s["beat"].getDoubleValue() >= kBeats - 0.5; }, kConnectWaitMs));
    b.writeLine ("quit");
    EXPECT_EQ (b.waitForExit (SessionLab::lineWaitMs), 0) << outputTail (b);

    // The DAW removes the Hub and the playback track while the project plays and the contributing track
    // captures: it finds no Hub and offers to become one; its window still opens.
    EXPECT_FALSE (a.step ("play 0 " + juce::String (kBeats)).startsWith ("FAILED"));
    EXPECT_EQ (a.step ("remove " + juce::String (kPlayback)), juce::String (kPlayback));
    EXPECT_EQ (a.step ("remove " + juce::String (kHubInstance)), juce::String (kHubInstance));
    EXPECT_TRUE (waitForLogLine (a, "HUBLINK: role 1 link status", "-> 1")) << a.log();
    EXPECT_FALSE (a.step ("await-stopped").startsWith ("FAILED"));
    ASSERT_TRUE (roles.show (kContributor));
    EXPECT_TRUE (a.capture ("a-15-hub-removed"));
    EXPECT_EQ (a.finish(), 0) << a.output();

    const auto offset = checkedPass.fromFirstOccurrenceOf ("frame=", false, false).getIntValue();
    const auto played = likenessOf (readWav (numbered (roles.render, kPlayback)), offset, roles.source);
    const auto remote = likenessOf (readWav (roles.driverRender), 0, roles.source);
    std::cout << "[ measured ] playback track: correlation " << played.correlation << " gain " << played.gain
              << "; remote peer: correlation " << remote.correlation << " gain " << remote.gain << "\n";
    EXPECT_GT (played.correlation, kMinCorrelation);
    EXPECT_GT (remote.correlation, kMinCorrelation);
    EXPECT_GT (played.gain, 0.5);
    EXPECT_GT (remote.gain, 0.5);
}

/** The rows of the sharing switches the capture shows lit (an accent dot at the switch's centre column of the lane
    headers), top to bottom: the Hub's own lane first, then each track stream it takes in. */
std::vector<int> litSwitchRows (const juce::Image& image, int column, int fromY, int toY)
{
    const auto accent = tokens::tokensForTheme (tokens::kDefaultTheme).accent;
    std::vector<int> rows;
    int runStart = -1;
    for (int y = fromY; y <= toY && y < image.getHeight(); ++y)
    {
        const auto c = image.getPixelAt (column, y);
        const bool lit = std::abs (c.getRed() - accent.getRed()) < 24 &&
                         std::abs (c.getGreen() - accent.getGreen()) < 24 &&
                         std::abs (c.getBlue() - accent.getBlue()) < 24;
        if (lit && runStart < 0)
            runStart = y;
        if (! lit && runStart >= 0)
        {
            rows.push_back ((runStart + y - 1) / 2);
            runStart = -1;
        }
    }
    return rows;
}

// The Hub takes in a contributing track's stream and shares it with the remote peer. The switch on the track's lane
// in the Hub's window pauses that: the Hub refuses the track's captures and none reach the peer. The About tab then
// offers "Resume 1 paused track", which lets them through again.
TEST (RoleWindow, TheHubPausesATracksStreamFromItsLaneAndResumesItFromTheAboutTab)
{
    SKIP_WITHOUT_NETWORK_NAMESPACES();
    RoleLab roles;
    if (! roles.usable())
        GTEST_SKIP() << "the X server or the namespaces could not be made";
    // Where the lanes' sharing switches stand (their centre column), and the About tab's resume button.
    shell::PlaylistLane laneShape;
    laneShape.setSize (roles.twin.size().x, 96);
    const int switchColumn = laneShape.sharingSwitchArea().getCentreX();
    auto& twinEditor = *roles.twin.editor;
    roles.twin.processor.getHubLink().setTrackStreamPaused (1, true);
    twinEditor.setSettingsOpen (true);
    auto& dialog = twinEditor.getSettingsDialog();
    juce::Point<int> aboutButton;
    for (auto& tab : dialog.tabButtons)
        if (tab->tabIndex == 6)
            aboutButton = roles.twin.centreOf (*tab);
    dialog.selectTab (6);
    // The button is further down the page: the page is wheeled to its end first (clamped there, as the wheel is).
    const auto pageArea = roles.twin.areaOf (dialog.page);
    dialog.page.setViewPosition (0, dialog.page.getViewedComponent()->getHeight());
    const auto resume = roles.twin.areaOf (dialog.aboutTab->resumeButton);
    ASSERT_TRUE (dialog.aboutTab->resumeButton.isVisible());
    ASSERT_TRUE (pageArea.contains (resume)) << resume.toString();
    const auto settingsButton = roles.twin.centreOf (twinEditor.getHeader().settingsButton);

    ASSERT_TRUE (roles.open());
    auto& a = *roles.a;
    ASSERT_TRUE (roles.connectDriver()) << a.log() << a.output();
    auto& b = *roles.driver;
    ASSERT_TRUE (roles.show (kContributor));
    ASSERT_TRUE (a.click (roles.places.contributeToggle));
    ASSERT_TRUE (waitForLogLine (a, "HUBLINK: role 1 link status", "-> 5 (stream ")) << a.log();
    const auto linked = a.log().fromLastOccurrenceOf ("HUBLINK: role 1 link status", false, false);
    const auto streamId = linked.fromFirstOccurrenceOf ("(stream ", false, false).getIntValue();
    ASSERT_GT (streamId, 0) << linked;

    // In the Hub's window the track's lane shows its switch lit, under the Hub's own.
    ASSERT_TRUE (roles.show (kHubInstance));
    const int top = 52, bottom = roles.twin.size().y - 40;
    std::vector<int> lit;
    ASSERT_TRUE (captureUntil (a, roles.folder, "a-50-track-lane",
                               [&] (const juce::File& f)
                               {
                                   lit = litSwitchRows (loadPng (f), switchColumn, top, bottom);
                                   return lit.size() >= 2;
                               }))
        << a.log();
    ASSERT_TRUE (a.click ({ switchColumn, lit.back() }));
    const auto id = juce::String (streamId);
    EXPECT_TRUE (a.waitForLog ("LANES: track stream " + id + " paused", kStepWaitMs)) << a.log();
    EXPECT_TRUE (
        captureUntil (a, roles.folder, "a-51-paused",
                      [&] (const juce::File& f)
                      { return litSwitchRows (loadPng (f), switchColumn, top, bottom).size() == lit.size() - 1; }));

    // The project plays: the track captures, the Hub refuses it, and the peer gets none of it.
    EXPECT_FALSE (a.step ("play 0 " + juce::String (kBeats)).startsWith ("FAILED"));
    EXPECT_FALSE (a.step ("await-stopped").startsWith ("FAILED"));
    EXPECT_TRUE (waitForLogLine (a, "HUBLINK: role 1 link status 5", "-> 6")) << a.log();
    const auto streamRow = "1:" + id + ":0:";
    const auto peerHolds = [&] (auto& fields)
    {
        for (const auto& [key, row] : fields)
            if (key.startsWith ("s") && row.startsWith (streamRow) &&
                row.fromFirstOccurrenceOf (streamRow, false, false).getIntValue() > 0)
                return true;
        return false;
    };
    std::map<juce::String, juce::String> seen;
    EXPECT_TRUE (SessionLab::askUntil (
        b, "hubstreams", "hubstreams",
        [&] (auto& f)
        {
            seen = f;
            return true;
        },
        kConnectWaitMs));
    EXPECT_FALSE (peerHolds (seen)) << "the paused track reached the peer";

    // Settings, About: the resume button names the paused track and lets it through again.
    ASSERT_TRUE (a.click (settingsButton));
    ASSERT_TRUE (WindowHost::ran (a.step (settingsShownAwait(), 0)));
    ASSERT_TRUE (a.click (aboutButton));
    const auto wheelAt = pageArea.getCentre();
    EXPECT_FALSE (
        a.step ("wheel " + juce::String (wheelAt.x) + " " + juce::String (wheelAt.y) + " 60").startsWith ("FAILED"));
    EXPECT_TRUE (a.capture ("a-52-about-resume"));
    ASSERT_TRUE (a.click (resume.getCentre()));
    EXPECT_TRUE (waitForLogLine (a, "HUBLINK: role 1 link status 6", "-> 5")) << a.log();
    EXPECT_TRUE (SessionLab::askUntil (b, "hubstreams", "hubstreams", peerHolds, kConnectWaitMs))
        << "the resumed track reaches the peer";
    b.writeLine ("quit");
    EXPECT_EQ (b.waitForExit (SessionLab::lineWaitMs), 0) << outputTail (b);
    EXPECT_EQ (a.finish(), 0) << a.output();
}

TEST (RoleWindow, AReopenedProjectBringsEachTrackItsRole)
{
    SKIP_WITHOUT_NETWORK_NAMESPACES();
    RoleLab roles;
    if (! roles.usable())
        GTEST_SKIP() << "the X server or the namespaces could not be made";
    ASSERT_TRUE (roles.open());
    // The third instance is set to Playback in its window, then the DAW saves the project and closes it.
    ASSERT_TRUE (roles.show (kPlayback));
    ASSERT_TRUE (roles.a->click (roles.places.playbackCard));
    EXPECT_TRUE (roles.a->waitForLog ("] role 1 -> 2", kStepWaitMs)) << roles.a->log();
    const auto project = roles.scratch / "project";
    EXPECT_EQ (roles.a->step ("save-state " + project.getFullPathName()), project.getFullPathName());
    EXPECT_EQ (roles.a->finish(), 0) << roles.a->output();

    // Reopened: each instance takes its saved state before its audio starts; the third plays from the Hub again
    // without a press, and its window shows the Playback role.
    const auto before = roles.a->log();
    const auto linesBefore = juce::StringArray::fromLines (before).size();
    ASSERT_TRUE (roles.open ({ "--state-load", project.getFullPathName() }));
    const auto output = roles.a->output();
    for (int instance = 0; instance < 3; ++instance)
        EXPECT_TRUE (output.contains ("track." + juce::String (instance) + ".stateLoaded=")) << output;
    EXPECT_TRUE (waitUntil (
        [&]
        {
            const auto lines = juce::StringArray::fromLines (roles.a->log());
            for (int i = linesBefore; i < lines.size(); ++i)
                if (lines[i].contains ("HUBLINK: role 2 link status"))
                    return true;
            roles.a->waitForLog ("\x01", 200);
            return false;
        },
        kStepWaitMs))
        << roles.a->log();
    ASSERT_TRUE (roles.show (kPlayback));
    EXPECT_TRUE (roles.a->capture ("a-20-reopened-playback"));
    EXPECT_EQ (roles.a->finish(), 0) << roles.a->output();
}

TEST (RoleWindow, ATrackOfAProjectWithTwoHubsPicksOneFromTheMenu)
{
    SKIP_WITHOUT_NETWORK_NAMESPACES();
    RoleLab roles;
    if (! roles.usable())
        GTEST_SKIP() << "the X server or the namespaces could not be made";
    ASSERT_TRUE (roles.open());
    // The second instance claims the Hub as well, on its role cards; the DAW saves the project and closes it.
    ASSERT_TRUE (roles.show (kContributor));
    ASSERT_TRUE (roles.a->click (roles.places.hubCard));
    EXPECT_TRUE (roles.a->waitForLog ("] role 1 -> 0", kStepWaitMs)) << roles.a->log();
    EXPECT_TRUE (roles.a->capture ("a-30-second-hub"));
    const auto project = roles.scratch / "two-hubs";
    EXPECT_EQ (roles.a->step ("save-state " + project.getFullPathName()), project.getFullPathName());
    EXPECT_EQ (roles.a->finish(), 0) << roles.a->output();

    // Reopened with the third track added since: it finds two Hubs and links to neither. Set to Playback, it is
    // offered the Hub picker, and the second Hub picked from it with the keyboard is the one it links to.
    ASSERT_TRUE (numbered (project, kPlayback).deleteFile());
    const auto linesBefore = juce::StringArray::fromLines (roles.a->log()).size();
    ASSERT_TRUE (roles.open ({ "--state-load", project.getFullPathName() }));
    auto& a = *roles.a;
    const auto logged = [&] (const juce::String& text)
    {
        return waitUntil (
            [&]
            {
                const auto lines = juce::StringArray::fromLines (a.log());
                for (int i = linesBefore; i < lines.size(); ++i)
                    if (lines[i].contains (text))
                        return true;
                a.waitForLog ("\x01", 200);
                return false;
            },
            kStepWaitMs);
    };
    ASSERT_TRUE (roles.show (kPlayback));
    EXPECT_TRUE (a.capture ("a-31-two-hubs"));
    ASSERT_TRUE (a.click (roles.places.playbackCard));
    EXPECT_TRUE (logged ("] role 1 -> 2")) << a.log();
    // The picker opens on the window's next refresh after the role change: keys pressed before it is up would
    // go to the window instead.
    EXPECT_TRUE (logged ("ROLE: Hub picker of 2 Hubs shown")) << a.log();
    EXPECT_TRUE (a.capture ("a-32-hub-picker"));
    EXPECT_FALSE (a.log().fromLastOccurrenceOf ("] role 1 -> 2", false, false).contains ("role 2 link status 1 -> "))
        << "not linked before the pick";
    for (const auto* key : { "Down", "Down", "Return" })
        EXPECT_FALSE (a.step (juce::String ("key ") + key).startsWith ("FAILED"));
    EXPECT_TRUE (logged ("HUBLINK: role 2 link status 1 -> 2")) << a.log();
    EXPECT_TRUE (a.capture ("a-33-hub-picked"));
    EXPECT_EQ (a.finish(), 0) << a.output();
}

TEST (RoleWindow, AnInstrumentTracksNotesReachTheHubAndTheRemotePeerAsAMidiStream)
{
    SKIP_WITHOUT_NETWORK_NAMESPACES();
    RoleLab roles;
    if (! roles.usable())
        GTEST_SKIP() << "the X server or the namespaces could not be made";
    // The project: the Hub on the master bus and "Tavorine MIDI" on an instrument track.
    constexpr int kInstrument = 1;
    ASSERT_TRUE (roles.open ({}, "silence,midi"));
    auto& a = *roles.a;
    // Its track shares a stream from the start, so the Hub's window shows the session: it hosts from Invite.
    ASSERT_TRUE (a.capture ("a-40-hub-session"));
    ASSERT_TRUE (roles.connectDriver (true)) << a.log() << a.output();
    auto& b = *roles.driver;

    // The MIDI edition never takes the Hub: it starts on its track, contributing, and the Hub leases it a stream.
    ASSERT_TRUE (waitForLogLine (a, "HUBLINK: role 1 link status", "-> 5 (stream ")) << a.log();
    const auto linked = a.log().fromLastOccurrenceOf ("HUBLINK: role 1 link status", false, false);
    const auto streamId = linked.fromFirstOccurrenceOf ("(stream ", false, false).getIntValue();
    ASSERT_GT (streamId, 0) << linked;
    ASSERT_TRUE (roles.show (kInstrument));
    EXPECT_TRUE (a.capture ("a-41-instrument-track"));

    // The DAW plays the project and the musician plays three keys on the instrument track.
    const int keys[] = { 60, 64, 67 };
    EXPECT_FALSE (a.step ("play 0 " + juce::String (kBeats)).startsWith ("FAILED"));
    for (const int key : keys)
    {
        EXPECT_FALSE (a.step ("note 1 on " + juce::String (key) + " 100").startsWith ("FAILED"));
        EXPECT_FALSE (a.step ("note 1 off " + juce::String (key)).startsWith ("FAILED"));
    }
    EXPECT_FALSE (a.step ("await-stopped").startsWith ("FAILED"));
    ASSERT_TRUE (roles.show (kHubInstance));
    EXPECT_TRUE (a.capture ("a-42-hub-with-instrument"));

    // The remote peer lists the track's stream in the Hub's directory as MIDI (type 1) and holds its notes, in
    // the order played, on the song's timeline.
    const auto id = juce::String (streamId);
    EXPECT_TRUE (SessionLab::askUntil (
        b, "directory", "directory",
        [&] (auto& f)
        {
            for (const auto& [key, row] : f)
                if (key.startsWith ("d") && row.startsWith ("1:" + id + ":1:"))
                    return true;
            return false;
        },
        kConnectWaitMs))
        << b.seenLines().joinIntoString ("\n").fromLastOccurrenceOf ("directory", true, false);
    juce::StringArray expected;
    for (const int key : keys)
        expected.addArray ({ "144:" + juce::String (key), "128:" + juce::String (key) });
    juce::StringArray heard;
    bool inOrder = false;
    EXPECT_TRUE (SessionLab::askUntil (
        b, "midi 1 " + id, "midi",
        [&] (auto& f)
        {
            heard.clear();
            inOrder = true;
            juce::int64 previous = -1;
            for (const auto& event : juce::StringArray::fromTokens (f["events"], ",", ""))
            {
                const auto words = juce::StringArray::fromTokens (event, ":", "");
                const auto tick = words[0].getLargeIntValue();
                inOrder = inOrder && tick >= previous && tick < (juce::int64) kBeats * 960;
                previous = tick;
                heard.add (juce::String (words[1].getIntValue() & 0xf0) + ":" + words[2]);
            }
            return heard == expected;
        },
        kConnectWaitMs))
        << heard.joinIntoString (",");
    EXPECT_TRUE (inOrder) << b.seenLines().joinIntoString ("\n").fromLastOccurrenceOf ("midi ", true, false);
    b.writeLine ("quit");
    EXPECT_EQ (b.waitForExit (SessionLab::lineWaitMs), 0) << outputTail (b);
    EXPECT_EQ (a.finish(), 0) << a.output();
}
} // namespace
} // namespace kestrove::rewrite::testing
