// The cloud card and the cloud project menus in two real windows (tools/host in real time, each instance in a network
// namespace of its own, both signed in to one stand-in cloud): A binds its DAW project to a cloud project from the
// menu, records a take and pauses its uploads, makes an invite code and copies it, B joins with it through its own
// window and records into the project, A lists the members, resumes its uploads (the take goes up only then), and stops
// syncing the song; B leaves the song, rejoins it and leaves it again deleting its recordings, answering each question.
// Every step is a press or a key in the windows; what it did is read off the stand-in's request log and the instances'
// logs.

#include "editor/PluginEditor.h"
#include "engine/cloud/CloudSyncWorker.h"
#include "host/WindowLab.h"
#include "support/CloudStandIn.h"
#include "support/LoopbackForwarder.h"
#include "support/TrustedHttps.h"

namespace kestrove::rewrite::testing
{
namespace
{
using namespace window_lab;

class CloudPair : public WindowPair
{
public:
    static constexpr const char* annBearer = "cloud-window-ann";
    static constexpr const char* beaBearer = "cloud-window-bea";

    CloudPair() : WindowPair ("window-session-cloud")
    {
        auto& ed = *twin.editor;
        cloudChip = twin.centreOf (ed.getHeader().cloudButton);
        sendChip = twin.centreOf (ed.getHeader().sendChip);
        solo = twin.centreOf (ed.getStartBody().soloButton);
        // The join prompt's code field, just below the centre of the window the prompt is centred on.
        joinField = { twin.size().x / 2, twin.size().y / 2 + 25 };
    }

    bool openSignedIn()
    {
        cloud = std::make_unique<CloudStandIn> (TrustedHttps::material().trusted, scratch / "cloud", lab, "a", true);
        if (! cloud->ready())
            return false;
        forwarder = std::make_unique<LoopbackForwarder> (lab, "b", "a",
                                                         std::vector<int> { cloud->apiPort(), cloud->storagePort() });
        ann = juce::String (cloud->account (annBearer));
        bea = juce::String (cloud->account (beaBearer));
        auto* project = new juce::DynamicObject();
        project->setProperty ("cmd", "project");
        project->setProperty ("accountId", ann.getLargeIntValue());
        project->setProperty ("title", "Anthem");
        anthem = cloud->command (juce::var (project))["projectId"].toString();
        // Signed in as the account credential provider signs in, with the bearer and the account's identity: the
        // placement uploads (the stand-in offers upload attempts by default) need both.
        juce::StringPairArray environments[2];
        for (int i = 0; i < 2; ++i)
        {
            environments[i].set ("TAVORINE_CLOUD_API_BASE", cloud->apiOrigin());
            environments[i].set ("TAVORINE_ACCOUNT_BEARER", i == 0 ? annBearer : beaBearer);
            environments[i].set ("TAVORINE_ACCOUNT_IDENTITY", i == 0 ? "ann" : "bea");
        }
        juce::NamedValueSet settings;
        settings.set (keys::ipExposureDisclosed, true);
        return forwarder->ready() && anthem.isNotEmpty() &&
               WindowPair::open (environments[0], environments[1], settings);
    }

    /** Requests of one account (by its bearer) with this method whose path starts with the prefix. */
    int requests (const juce::String& method, const juce::String& pathPrefix, const juce::String& bearer = {})
    {
        int n = 0;
        for (const auto& r : cloud->requests())
            n += r.method == method && r.path().startsWith (pathPrefix) &&
                         (bearer.isEmpty() || r.header ("Authorization").contains (bearer))
                     ? 1
                     : 0;
        return n;
    }

    /** Chunk bytes put into the stand-in's storage. */
    int storagePuts()
    {
        int n = 0;
        for (const auto& r : cloud->requests())
            n += r.server == "storage" && r.method == "PUT" ? 1 : 0;
        return n;
    }

    /** Where the card of this view has its "Browse projects" button, and the card itself, in the window. */
    std::pair<juce::Point<int>, juce::Rectangle<int>> card (const shell::CloudSyncView& view)
    {
        auto& ed = *twin.editor;
        ed.resized();
        auto& pop = ed.getCloudSyncPopover();
        pop.view = view;
        const auto chip = ed.getHeader().cloudButton.getBounds();
        pop.anchor = pop.getLocalPoint (&ed.getHeader(), juce::Point<int> (chip.getCentreX(), chip.getBottom()));
        pop.refreshButtons();
        pop.setVisible (true);
        pop.layoutControls();
        const auto browse = twin.centreOf (pop.browseButton);
        const auto area = pop.cardBounds() + twin.areaOf (pop).getPosition();
        pop.setVisible (false);
        return { browse, area };
    }

    static shell::CloudSyncView signedInView (bool bound)
    {
        shell::CloudSyncView v;
        v.available = true;
        v.backupOn = true;
        v.showSavedAudio = true;
        v.hasCloudProject = bound;
        return v;
    }

    /** How often the window logged that it showed a cloud menu or question of this kind. */
    static int shown (const WindowHost& host, const juce::String& what = "CLOUD-MENU: menu of ")
    {
        const auto log = host.log();
        int n = 0;
        for (int at = log.indexOf (what); at >= 0; at = log.indexOf (at + 1, what))
            ++n;
        return n;
    }

    /** Waits until the window showed one more menu (or question) than `before`, then captures it. */
    bool shownAfter (WindowHost& host, int before, const juce::String& name,
                     const juce::String& what = "CLOUD-MENU: menu of ")
    {
        const bool up = waitUntil ([&] { return shown (host, what) > before; }, kStepWaitMs);
        juce::Thread::sleep (kPauseMs);
        return host.capture (name) && up;
    }

    /** Presses the card's Browse projects (where a card of one of these views has it) until the window asked for
        the project menu, then waits for the menu. */
    bool browse (WindowHost& host, const std::vector<shell::CloudSyncView>& views, const juce::String& name,
                 const juce::String& what = "CLOUD-MENU: menu of ")
    {
        const juce::String asked = "CLOUD-MENU: project menu asked for";
        const auto before = shown (host, asked);
        const auto menus = shown (host, what);
        for (int attempt = 0; attempt < kCopyTries && shown (host, asked) == before; ++attempt)
        {
            host.click (card (views[(size_t) attempt % views.size()]).first);
            waitUntil ([&] { return shown (host, asked) > before; }, 2000);
        }
        return shown (host, asked) > before && shownAfter (host, menus, name, what);
    }

    /** The card once the own recordings' storage figures came in, or a notice stands below the rows. */
    static std::vector<shell::CloudSyncView> boundViews (bool bound = true)
    {
        std::vector<shell::CloudSyncView> views;
        for (int i = 0; i < 4; ++i)
        {
            auto v = signedInView (bound);
            v.quotaBytes = (i & 1) != 0 ? 1 : 0;
            v.noticeText = (i & 2) != 0 ? "notice" : "";
            views.push_back (v);
        }
        return views;
    }

    /** Where the window's question shows this button: the question is laid out here as the window lays it out, and
        the window centres it on itself. */
    juce::Point<int> questionButton (const editor::cloudmenu::LeaveQuestion& q, bool confirm)
    {
        // A question sizes itself by the screen it shows on: here, with no screen of its own, it is laid out on one
        // the size of the lab's.
        auto& displays = const_cast<juce::Displays&> (juce::Desktop::getInstance().getDisplays());
        const auto ownDisplays = displays.displays;
        if (displays.displays.isEmpty())
        {
            juce::Displays::Display screen {};
            screen.isMain = true;
            screen.totalArea = screen.userArea = { 0, 0, kScreenWidth, kScreenHeight };
            screen.scale = 1.0;
            screen.dpi = 96.0;
            displays.displays.add (screen);
        }
        const juce::ScopeGuard restore { [&] { displays.displays = ownDisplays; } };
        juce::AlertWindow question (q.title, q.message, juce::MessageBoxIconType::WarningIcon, twin.editor.get());
        question.addButton ("Cancel", 0, juce::KeyPress (juce::KeyPress::escapeKey));
        question.addButton (q.confirmLabel, 1);
        const auto label = confirm ? q.confirmLabel : juce::String ("Cancel");
        juce::Rectangle<int> button;
        for (int i = 0; i < question.getNumChildComponents(); ++i)
            if (auto* b = dynamic_cast<juce::TextButton*> (question.getChildComponent (i)))
                if (b->getButtonText() == label)
                    button = b->getBounds();
        const auto window = twin.size();
        const juce::Point<int> topLeft { window.x / 2 - question.getWidth() / 2,
                                         window.y / 2 - question.getHeight() / 2 };
        return topLeft + button.getCentre();
    }

    /** Shows the question through these keys in the sharing menu, captures it, and presses one of its buttons. */
    bool answer (WindowHost& host, const juce::StringArray& menuKeys, const editor::cloudmenu::LeaveQuestion& q,
                 bool confirm, const juce::String& name)
    {
        const auto before = shown (host, "CLOUD-MENU: question");
        return keys (host, menuKeys) && shownAfter (host, before, name, "CLOUD-MENU: question") &&
               host.click (questionButton (q, confirm));
    }

    bool keys (WindowHost& host, const juce::StringArray& names)
    {
        for (const auto& k : names)
            if (host.step ("key " + k).startsWith ("FAILED"))
                return false;
        return true;
    }

    std::unique_ptr<CloudStandIn> cloud;
    std::unique_ptr<LoopbackForwarder> forwarder;
    juce::String ann, bea, anthem;
    juce::Point<int> cloudChip, sendChip, solo, joinField;
};
} // namespace

TEST (WindowSessionCloud, BindInviteJoinMembersPauseAndStopFromTheWindows)
{
    SKIP_WITHOUT_NETWORK_NAMESPACES();
    TAVORINE_HTTPS_TEST();
    CloudPair pair;
    if (! pair.usable())
        GTEST_SKIP() << pair.whyNot();
    ASSERT_TRUE (pair.openSignedIn());
    auto& a = *pair.a;
    auto& b = *pair.b;
    ASSERT_TRUE (
        waitUntil ([&] { return pair.requests ("GET", "/v1/projects", CloudPair::annBearer) > 0; }, kConnectWaitMs));

    // A opens the card from the header, then the project list, and records into the existing song.
    ASSERT_TRUE (a.click (pair.cloudChip));
    EXPECT_TRUE (a.capture ("a-cloud-01-card"));
    ASSERT_TRUE (pair.browse (a, { CloudPair::signedInView (false) }, "a-cloud-02-project-menu")) << a.log();
    ASSERT_TRUE (pair.keys (a, { "Down", "Down", "Right", "Down", "Return" }));
    ASSERT_TRUE (a.waitForLog ("CLOUD: bound this DAW project to cloud project " + pair.anthem, kStepWaitMs))
        << a.log();
    EXPECT_TRUE (a.capture ("a-cloud-03-bound"));

    // A records a take into the song with sync on, then pauses sync before the take has settled: the worker saw
    // the take, and only the pause keeps it from uploading once it has (checked below, after the invite).
    ASSERT_TRUE (a.click ({ 40, 600 })); // outside the card: it closes
    ASSERT_TRUE (a.click (pair.solo));
    const auto recordedAt = juce::Time::getMillisecondCounterHiRes();
    ASSERT_FALSE (a.step ("play 0 " + juce::String (kBeats)).startsWith ("FAILED"));
    ASSERT_FALSE (a.step ("await-stopped").startsWith ("FAILED"));
    ASSERT_TRUE (a.click (pair.sendChip));
    EXPECT_TRUE (a.capture ("a-cloud-04-paused"));
    ASSERT_LT (juce::Time::getMillisecondCounterHiRes() - recordedAt, (double) engine::CloudSyncWorker::settleDelayMs)
        << "paused only after the take could have settled: the check below would prove nothing";
    ASSERT_TRUE (a.click (pair.cloudChip));

    // Project sharing, Make an invite code: the menu comes back with the code to copy, and B reads it.
    ASSERT_TRUE (pair.browse (a, CloudPair::boundViews(), "a-cloud-05-bound-menu")) << a.log();
    auto menus = CloudPair::shown (a);
    ASSERT_TRUE (pair.keys (a, { "Down", "Down", "Down", "Right", "Down", "Return" }));
    ASSERT_TRUE (pair.shownAfter (a, menus, "a-cloud-06-sharing"));
    menus = CloudPair::shown (a);
    ASSERT_TRUE (pair.keys (a, { "Down", "Down", "Down", "Return" }));
    ASSERT_TRUE (waitUntil ([&] { return pair.requests ("POST", "/v1/projects/" + pair.anthem + "/invites") == 1; },
                            kConnectWaitMs));
    ASSERT_TRUE (pair.shownAfter (a, menus, "a-cloud-07-sharing-code"));
    ASSERT_TRUE (pair.keys (a, { "Down", "Down", "Down", "Down", "Return" }));
    juce::String code;
    ASSERT_TRUE (waitUntil (
        [&]
        {
            code = b.clipboard();
            return code.length() >= 16;
        },
        kConnectWaitMs));

    // B joins with the code through its own window and, asked, records into the song.
    ASSERT_TRUE (b.click (pair.cloudChip));
    EXPECT_TRUE (b.capture ("b-cloud-01-card"));
    ASSERT_TRUE (pair.browse (b, { CloudPair::signedInView (false) }, "b-cloud-02-project-menu")) << b.log();
    const auto prompts = CloudPair::shown (b, "CLOUD-MENU: join prompt");
    ASSERT_TRUE (pair.keys (b, { "Down", "Down", "Return" }));
    ASSERT_TRUE (pair.shownAfter (b, prompts, "b-cloud-03-join-prompt", "CLOUD-MENU: join prompt"));
    // The prompt is a window of its own, centred on the module's: a press in its field gives it the keys.
    ASSERT_TRUE (b.click (pair.joinField));
    ASSERT_FALSE (b.step ("type " + code).startsWith ("FAILED"));
    const auto offers = CloudPair::shown (b, "CLOUD-MENU: record-into prompt");
    ASSERT_TRUE (pair.keys (b, { "Return" }));
    ASSERT_TRUE (waitUntil ([&] { return pair.requests ("POST", "/v1/projects/join", CloudPair::beaBearer) == 1; },
                            kConnectWaitMs))
        << b.log();
    // The joined song is offered once: Record into this project is the prompt's Return.
    ASSERT_TRUE (pair.shownAfter (b, offers, "b-cloud-04-record-into", "CLOUD-MENU: record-into prompt")) << b.log();
    ASSERT_TRUE (pair.keys (b, { "Return" }));
    ASSERT_TRUE (b.waitForLog ("CLOUD: bound this DAW project to cloud project " + pair.anthem, kStepWaitMs))
        << b.log();
    EXPECT_TRUE (b.capture ("b-cloud-05-bound"));

    // A lists the members: both accounts.
    ASSERT_TRUE (pair.browse (a, CloudPair::boundViews(), "a-cloud-08-menu")) << a.log();
    menus = CloudPair::shown (a);
    ASSERT_TRUE (pair.keys (a, { "Down", "Down", "Down", "Right", "Down", "Return" }));
    ASSERT_TRUE (pair.shownAfter (a, menus, "a-cloud-09-sharing"));
    menus = CloudPair::shown (a);
    ASSERT_TRUE (pair.keys (a, { "Down", "Return" }));
    ASSERT_TRUE (waitUntil ([&] { return pair.requests ("GET", "/v1/projects/" + pair.anthem + "/members") >= 1; },
                            kConnectWaitMs));
    ASSERT_TRUE (pair.shownAfter (a, menus, "a-cloud-10-members"));
    ASSERT_TRUE (pair.keys (a, { "Escape" }));

    // Still paused well past the time when the take, settled and batched, would have gone up (with its index read,
    // admission and attempt a few seconds later still): nothing went to storage. Resumed, the take uploads.
    ASSERT_TRUE (a.click ({ 40, 600 })); // outside the card: it closes
    const auto wouldHaveUploaded = recordedAt + (double) (engine::CloudSyncWorker::settleDelayMs +
                                                          engine::CloudSyncWorker::batchWaitMs + 5000);
    const auto left = wouldHaveUploaded - juce::Time::getMillisecondCounterHiRes();
    EXPECT_FALSE (waitUntil ([&] { return pair.storagePuts() > 0; }, (int) juce::jmax (0.0, left)))
        << "a paused instance uploaded its take";
    EXPECT_TRUE (a.capture ("a-cloud-11-still-paused"));
    ASSERT_TRUE (a.click (pair.sendChip));
    ASSERT_TRUE (waitUntil ([&] { return pair.storagePuts() > 0; }, kConnectWaitMs)) << a.log();
    // The take is placed in the song through an upload attempt, its storage PUT and the attempt's commit.
    ASSERT_TRUE (waitUntil (
        [&]
        { return pair.requests ("POST", "/v1/projects/" + pair.anthem + "/attempt-commit", CloudPair::annBearer) > 0; },
        kConnectWaitMs))
        << a.log();

    // Stop syncing this song here: the song moves to its own section and this DAW project no longer records there.
    ASSERT_TRUE (a.click (pair.cloudChip));
    EXPECT_TRUE (a.capture ("a-cloud-12-card-synced"));
    ASSERT_TRUE (pair.browse (a, CloudPair::boundViews(), "a-cloud-13-menu")) << a.log();
    ASSERT_TRUE (pair.keys (a, { "Down", "Down", "Down", "Right", "Down", "Down", "Return" }));
    ASSERT_TRUE (a.waitForLog ("CLOUD: stopped syncing cloud project " + pair.anthem, kStepWaitMs)) << a.log();
    EXPECT_TRUE (a.capture ("a-cloud-14-stopped"));

    // Recording on with nothing bound and sync on: the sync makes a new cloud project and records into it.
    ASSERT_FALSE (a.step ("play " + juce::String (kBeats) + " " + juce::String (2 * kBeats)).startsWith ("FAILED"));
    ASSERT_FALSE (a.step ("await-stopped").startsWith ("FAILED"));
    ASSERT_TRUE (a.waitForLog ("CLOUD: this session's first cloud act bound it to project ", kStepWaitMs)) << a.log();
    EXPECT_EQ (pair.requests ("POST", "/v1/projects/" + pair.anthem + "/leave"), 0) << "stopping is local";
    juce::Thread::sleep (1500); // the card refreshes once a second
    EXPECT_TRUE (a.capture ("a-cloud-15-new-project"));

    // B leaves the song from its sharing menu: the question's Cancel does nothing, its Leave tells the cloud and
    // unbinds this DAW project.
    namespace cm = editor::cloudmenu;
    const auto anthemPath = "/v1/projects/" + pair.anthem;
    const juce::StringArray toSharing { "Down", "Down", "Down", "Right", "Down", "Return" };
    const juce::StringArray toLeave { "Down", "Down", "Down", "Down", "Return" };
    ASSERT_TRUE (pair.browse (b, CloudPair::boundViews(), "b-cloud-06-menu")) << b.log();
    menus = CloudPair::shown (b);
    ASSERT_TRUE (pair.keys (b, toSharing));
    ASSERT_TRUE (pair.shownAfter (b, menus, "b-cloud-07-sharing"));
    ASSERT_TRUE (pair.answer (b, toLeave, cm::leaveQuestion(), false, "b-cloud-08-leave-question"));
    ASSERT_TRUE (pair.browse (b, CloudPair::boundViews(), "b-cloud-09-menu")) << b.log();
    EXPECT_EQ (pair.requests ("POST", anthemPath + "/leave", CloudPair::beaBearer), 0) << "cancelled";
    menus = CloudPair::shown (b);
    ASSERT_TRUE (pair.keys (b, toSharing));
    ASSERT_TRUE (pair.shownAfter (b, menus, "b-cloud-10-sharing"));
    ASSERT_TRUE (pair.answer (b, toLeave, cm::leaveQuestion(), true, "b-cloud-11-leave-question"));
    ASSERT_TRUE (waitUntil ([&] { return pair.requests ("POST", anthemPath + "/leave", CloudPair::beaBearer) == 1; },
                            kConnectWaitMs))
        << b.log();
    ASSERT_TRUE (b.waitForLog ("CLOUD: left cloud project " + pair.anthem +
                                   " and unbound this DAW project from it, so nothing uploads into a project this "
                                   "account is no longer a member of. Rejoin puts both back.",
                               kStepWaitMs))
        << b.log();

    // The song is listed as left, with Rejoin; rejoined, it is offered for recording again, once.
    ASSERT_TRUE (pair.browse (b, CloudPair::boundViews (false), "b-cloud-12-left-menu")) << b.log();
    ASSERT_TRUE (pair.keys (b, { "Down", "Down", "Right", "Return" }));
    ASSERT_TRUE (waitUntil ([&] { return pair.requests ("POST", anthemPath + "/rejoin", CloudPair::beaBearer) == 1; },
                            kConnectWaitMs))
        << b.log();
    ASSERT_TRUE (b.waitForLog ("CLOUD: rejoined cloud project " + pair.anthem, kStepWaitMs)) << b.log();
    const juce::String boundLine = "CLOUD: bound this DAW project to cloud project " + pair.anthem;
    ASSERT_TRUE (
        pair.browse (b, CloudPair::boundViews (false), "b-cloud-13-record-into", "CLOUD-MENU: record-into prompt"))
        << b.log();
    ASSERT_TRUE (pair.keys (b, { "Return" }));
    ASSERT_TRUE (waitUntil ([&] { return CloudPair::shown (b, boundLine) == 2; }, kStepWaitMs)) << b.log();

    // Leave and delete my recordings asks twice; only the second yes sends the tombstone.
    ASSERT_TRUE (pair.browse (b, CloudPair::boundViews(), "b-cloud-14-menu")) << b.log();
    menus = CloudPair::shown (b);
    ASSERT_TRUE (pair.keys (b, toSharing));
    ASSERT_TRUE (pair.shownAfter (b, menus, "b-cloud-15-sharing"));
    const auto questions = CloudPair::shown (b, "CLOUD-MENU: question");
    ASSERT_TRUE (pair.answer (b, { "Down", "Down", "Down", "Down", "Down", "Return" },
                              cm::leaveAndDeleteFirstQuestion(), true, "b-cloud-16-delete-question"));
    ASSERT_TRUE (pair.shownAfter (b, questions + 1, "b-cloud-17-delete-again", "CLOUD-MENU: question"));
    EXPECT_EQ (pair.requests ("POST", anthemPath + "/tombstone"), 0) << "the first yes deletes nothing";
    ASSERT_TRUE (b.click (pair.questionButton (cm::leaveAndDeleteSecondQuestion(), true)));
    ASSERT_TRUE (waitUntil (
        [&] { return pair.requests ("POST", anthemPath + "/tombstone", CloudPair::beaBearer) == 1; }, kConnectWaitMs))
        << b.log();
    ASSERT_TRUE (b.waitForLog ("CLOUD: left cloud project " + pair.anthem +
                                   " and asked for this account's own copy to be reclaimed - other members remain, so "
                                   "the project carries on and this account is simply out of it with Rejoin available",
                               kStepWaitMs))
        << b.log();
    juce::Thread::sleep (1500); // the card refreshes once a second
    EXPECT_TRUE (b.capture ("b-cloud-18-deleted"));

    EXPECT_EQ (a.finish(), 0) << a.output();
    EXPECT_EQ (b.finish(), 0) << b.output();
}
} // namespace kestrove::rewrite::testing
