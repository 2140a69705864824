// The cloud card and the cloud menus of a real window on a real instance signed in to the stand-in cloud: what
// each chosen item and each answered question does to the instance and to the cloud.

#include "editor/DisplayReady.h"
#include "editor/PluginEditor.h"
#include "engine/cloud/CloudHttpTransport.h"
#include "engine/foundation/SettingsFile.h"
#include "engine/foundation/SettingsKeys.h"
#include "plugin/PluginProcessor.h"
#include "shell/RegionTestSupport.h"
#include "support/CloudStandIn.h"
#include "support/LogWatch.h"
#include "support/ScriptedShellSources.h"
#include "support/TestEnvironment.h"
#include "support/TrustedHttps.h"
#include "support/WaitUntil.h"
#include "widgets/KSToast.h"

#include <gtest/gtest.h>

namespace kestrove::rewrite::testing
{
namespace
{
namespace cm = editor::cloudmenu;

constexpr int editorWaitMs = 30000;

/** The item with this text anywhere in the menu (submenus included); null when none. */
const cm::Item* findItem (const std::vector<cm::Item>& items, const juce::String& text)
{
    for (const auto& item : items)
    {
        if (item.text == text)
            return &item;
        if (const auto* inner = findItem (item.children, text))
            return inner;
    }
    return nullptr;
}

/** The open question, when the window asks one. */
juce::AlertWindow* openQuestion()
{
    return dynamic_cast<juce::AlertWindow*> (juce::Component::getCurrentlyModalComponent());
}

/** A signed-in instance with its window, on the stand-in cloud. */
struct CloudWindow
{
    static constexpr const char* annBearer = "tok-menu-ann";

    TempDir data { "tavorine-cloudmenu" };
    CloudStandIn cloud { TrustedHttps::material().trusted, data.path() };
    juce::String ann = juce::String (cloud.account (annBearer));
    juce::String bea = juce::String (cloud.account ("tok-menu-bea"));
    ScopedEnv origin { "TAVORINE_CLOUD_API_BASE", cloud.apiOrigin() };
    ScopedEnv bearer { "TAVORINE_ACCOUNT_BEARER", annBearer };
    std::unique_ptr<PluginProcessor> processor;
    std::unique_ptr<PluginEditor> editor;
    juce::uint32 clock = 0x40000000u;

    juce::String newProject (const juce::String& owner, const juce::String& title)
    {
        auto* c = new juce::DynamicObject();
        c->setProperty ("cmd", "project");
        c->setProperty ("accountId", owner.getLargeIntValue());
        c->setProperty ("title", title);
        return cloud.command (juce::var (c))["projectId"].toString();
    }

    void addMember (const juce::String& projectId, const juce::String& account, const juce::var& revokedMs = {})
    {
        auto* c = new juce::DynamicObject();
        c->setProperty ("cmd", "member");
        c->setProperty ("projectId", projectId);
        c->setProperty ("accountId", account.getLargeIntValue());
        if (! revokedMs.isVoid())
            c->setProperty ("revokedMs", revokedMs);
        cloud.command (juce::var (c));
    }

    bool open()
    {
        if (! cloud.ready())
            return false;
        processor = std::make_unique<PluginProcessor> (false);
        PluginEditor::Seams seams;
        seams.counter = [this] { return clock; };
        seams.sources = std::make_unique<ScriptedShellSources>();
        seams.startTimer = false;
        editor = std::make_unique<PluginEditor> (*processor, std::move (seams));
        editor->setSize (1056, 984);
        return waitUntil ([this] { return processor->getCloudSnapshot()->accountId == ann; }, editorWaitMs);
    }

    /** Runs the window's passes (a second apart, so that each refreshes the cloud) until the condition holds. */
    bool passUntil (const std::function<bool()>& condition)
    {
        return waitUntil (
            [&]
            {
                pumpMessages();
                clock += 1000;
                editor->runPass();
                return condition();
            },
            editorWaitMs);
    }

    int requests (const juce::String& method, const juce::String& path)
    {
        int n = 0;
        for (const auto& r : cloud.requests())
            n += r.method == method && r.path() == path ? 1 : 0;
        return n;
    }

    /** Chooses the item of the last menu shown; false when it is not there or not enabled. */
    bool choose (const juce::String& text)
    {
        const auto* item = findItem (editor->getLastCloudMenu().items, text);
        if (item == nullptr || ! item->enabled)
            return false;
        editor->chooseFromLastCloudMenu (item->id);
        return true;
    }

    /** Waits for a menu that holds the item. */
    bool menuShows (const juce::String& text)
    {
        return passUntil ([&] { return findItem (editor->getLastCloudMenu().items, text) != nullptr; });
    }

    ~CloudWindow()
    {
        juce::PopupMenu::dismissAllActiveMenus();
        while (auto* q = openQuestion())
            q->exitModalState (0);
        pumpMessages();
        editor.reset();
        processor.reset();
        juce::LookAndFeel::setDefaultLookAndFeel (nullptr);
    }
};

} // namespace

TEST (CloudActions, BindsInvitesListsMembersAndLeavesThroughTheMenus)
{
    TAVORINE_HTTPS_TEST();
    if (! displayReady())
        GTEST_SKIP() << "no X server for the questions' windows";
    CloudWindow w;
    const auto anthem = w.newProject (w.ann, "Anthem");
    ASSERT_TRUE (w.open()) << w.cloud.startupOutput();
    w.addMember (anthem, w.bea);

    // The header's cloud button opens the card, signed in and offering the projects.
    auto& pop = w.editor->getCloudSyncPopover();
    w.editor->getHeader().cloudButton.onClick();
    ASSERT_TRUE (pop.isVisible());
    EXPECT_TRUE (pop.view.available);
    EXPECT_TRUE (pop.browseButton.isVisible());
    EXPECT_EQ (pop.view.unavailableText, cm::unavailableReason);

    // Browse projects, then Record into this project: the DAW project is bound.
    pop.browseButton.onClick();
    ASSERT_TRUE (w.menuShows ("Anthem"));
    ASSERT_TRUE (w.choose ("Record into this project"));
    EXPECT_EQ (w.processor->getCloudProjectId(), anthem);
    ASSERT_TRUE (w.passUntil ([&] { return pop.view.cloudProjectName == "Anthem"; }));
    EXPECT_TRUE (pop.view.hasCloudProject);

    // The project menu now ticks the bound project and offers no second binding.
    pop.browseButton.onClick();
    ASSERT_TRUE (w.menuShows ("This DAW project records here"));
    EXPECT_EQ (findItem (w.editor->getLastCloudMenu().items, "Record into this project"), nullptr);
    EXPECT_TRUE (findItem (w.editor->getLastCloudMenu().items, "This DAW project records here")->ticked);

    // Project sharing: make an invite code; the menu comes back with the code to copy.
    ASSERT_TRUE (w.choose ("Project sharing..."));
    ASSERT_TRUE (w.choose ("Make an invite code"));
    ASSERT_TRUE (w.passUntil (
        [&]
        {
            for (const auto& a : w.editor->getLastCloudMenu().actions)
                if (a.act == cm::Act::copyInviteCode)
                    return true;
            return false;
        }));
    const auto snapshot = w.processor->getCloudSnapshot();
    EXPECT_EQ (w.requests ("POST", "/v1/projects/" + anthem + "/invites"), 1);
    EXPECT_TRUE (snapshot->inviteCode.isNotEmpty());
    ASSERT_TRUE (w.choose ("Copy invite code (works once, expires in 7 days)"));
    EXPECT_EQ (juce::SystemClipboard::getTextFromClipboard(), snapshot->inviteCode);

    // Members: the list arrives and the menu names both, the own row marked; a revoked member drops out.
    w.editor->showCloudProjectActions (anthem);
    ASSERT_TRUE (w.choose ("Members..."));
    ASSERT_TRUE (w.menuShows ("Project members"));
    EXPECT_NE (findItem (w.editor->getLastCloudMenu().items, "account-" + w.ann + " (you)"), nullptr);
    EXPECT_NE (findItem (w.editor->getLastCloudMenu().items, "account-" + w.bea), nullptr);
    w.addMember (anthem, w.bea, juce::Time::currentTimeMillis());
    w.editor->showCloudProjectActions (anthem);
    ASSERT_TRUE (w.choose ("Members..."));
    ASSERT_TRUE (w.passUntil ([&] { return w.requests ("GET", "/v1/projects/" + anthem + "/members") == 2; }));
    ASSERT_TRUE (w.menuShows ("Project members"));
    EXPECT_EQ (findItem (w.editor->getLastCloudMenu().items, "account-" + w.bea), nullptr);

    // Leave: the question, then the cloud is told and the binding goes.
    w.editor->showCloudProjectActions (anthem);
    ASSERT_TRUE (w.choose ("Leave this collaboration..."));
    auto* question = openQuestion();
    ASSERT_NE (question, nullptr);
    EXPECT_EQ (question->getName(), "Leave this collaboration?");
    question->exitModalState (1);
    ASSERT_TRUE (w.passUntil ([&] { return w.requests ("POST", "/v1/projects/" + anthem + "/leave") == 1; }));
    ASSERT_TRUE (w.passUntil ([&] { return w.processor->getCloudProjectId().isEmpty(); }));

    // Rejoin from the project menu, where the song is listed as left.
    pop.browseButton.onClick();
    ASSERT_TRUE (w.menuShows ("Anthem (you left)"));
    ASSERT_TRUE (w.choose ("Rejoin this project"));
    ASSERT_TRUE (w.passUntil ([&] { return w.requests ("POST", "/v1/projects/" + anthem + "/rejoin") == 1; }));
    // The rejoined song is offered for recording once, by its own question.
    ASSERT_TRUE (w.passUntil ([&] { return w.processor->getCloudSnapshot()->bindingOfferProjectId == anthem; }));
    pop.browseButton.onClick();
    ASSERT_TRUE (w.passUntil ([&] { return openQuestion() != nullptr; }));
    EXPECT_EQ (openQuestion()->getName(), "Record into Anthem?");
    openQuestion()->exitModalState (1);
    ASSERT_TRUE (w.passUntil ([&] { return w.processor->getCloudProjectId() == anthem; }));
    EXPECT_TRUE (w.processor->getCloudSnapshot()->bindingOfferProjectId.isEmpty());

    // Leave and remove my copy asks twice; the first yes deletes nothing. Bea is back in the song by then.
    w.addMember (anthem, w.bea);
    w.editor->showCloudProjectActions (anthem);
    ASSERT_TRUE (w.choose ("Leave and delete my recordings..."));
    ASSERT_NE (openQuestion(), nullptr);
    EXPECT_EQ (openQuestion()->getName(), "Delete your recordings for good?");
    openQuestion()->exitModalState (1);
    ASSERT_TRUE (w.passUntil ([&] { return openQuestion() != nullptr; }));
    EXPECT_EQ (openQuestion()->getName(), "Your recordings will no longer exist in the cloud");
    EXPECT_EQ (w.requests ("POST", "/v1/projects/" + anthem + "/tombstone"), 0);
    const LogWatch log;
    openQuestion()->exitModalState (1);
    ASSERT_TRUE (w.passUntil ([&] { return w.requests ("POST", "/v1/projects/" + anthem + "/tombstone") == 1; }));
    ASSERT_TRUE (w.passUntil ([&] { return w.processor->getCloudProjectId().isEmpty(); }));
    // The card and the log say what happened: another member remains, so the song carries on without this account.
    const juce::String deleted =
        "You are out of that song, and your own recordings have been deleted from the cloud. Anyone else in it "
        "carries on, with their own recordings. Rejoin in Browse projects puts you back in the song, but your "
        "deleted recordings do not come back.";
    EXPECT_TRUE (w.passUntil ([&] { return pop.view.noticeText == deleted; })) << pop.view.noticeText;
    EXPECT_TRUE (log.contains ("CLOUD: left cloud project " + anthem +
                               " and asked for this account's own copy to be reclaimed - other members remain, so the "
                               "project carries on and this account is simply out of it with Rejoin available"))
        << log.text();
}

TEST (CloudActions, RefusesWhatIsStaleOversizedOrGoneWithoutHarm)
{
    TAVORINE_HTTPS_TEST();
    if (! displayReady())
        GTEST_SKIP() << "no X server for the questions' windows";
    CloudWindow w;
    const auto verse = w.newProject (w.ann, "Verse\n\x01\x1b[2J\tname");
    ASSERT_TRUE (w.open()) << w.cloud.startupOutput();
    auto& pop = w.editor->getCloudSyncPopover();
    w.editor->getHeader().cloudButton.onClick();

    // A project name with control characters is one plain menu line.
    pop.browseButton.onClick();
    ASSERT_TRUE (w.menuShows ("Verse   [2J name"));

    // An invite code of 10000 characters: the field keeps 2048 of what is typed, and a longer text never reaches
    // the cloud.
    ASSERT_TRUE (w.choose ("Join with an invite code..."));
    auto* join = openQuestion();
    ASSERT_NE (join, nullptr);
    EXPECT_EQ (join->getName(), "Join a shared project");
    auto* field = join->getTextEditor ("invite");
    ASSERT_NE (field, nullptr);
    field->insertTextAtCaret (juce::String::repeatedString ("a", 10000));
    EXPECT_EQ (field->getText().length(), 2048);
    field->setText (juce::String::repeatedString ("b", 10000), false);
    join->exitModalState (1);
    pumpMessages();
    ASSERT_TRUE (w.passUntil ([&] { return ! w.processor->getCloudSnapshot()->busy; }));
    EXPECT_EQ (w.requests ("POST", "/v1/projects/join"), 0);

    // A choice made from a menu while a command runs does nothing.
    pop.browseButton.onClick();
    ASSERT_TRUE (w.menuShows ("Record into this project"));
    const auto* record = findItem (w.editor->getLastCloudMenu().items, "Record into this project");
    const int recordId = record->id;
    w.processor->refreshCloudProjects();
    ASSERT_TRUE (w.processor->getCloudSnapshot()->busy);
    w.editor->chooseFromLastCloudMenu (recordId);
    EXPECT_TRUE (w.processor->getCloudProjectId().isEmpty());

    // Bound, then the cloud takes the account out of the project: it leaves the list, nothing crashes.
    ASSERT_TRUE (w.passUntil ([&] { return ! w.processor->getCloudSnapshot()->busy; }));
    w.editor->chooseFromLastCloudMenu (recordId);
    ASSERT_EQ (w.processor->getCloudProjectId(), verse);
    w.addMember (verse, w.ann, juce::Time::currentTimeMillis());
    pop.browseButton.onClick();
    EXPECT_TRUE (
        w.passUntil ([&] { return findItem (w.editor->getLastCloudMenu().items, "Verse   [2J name") == nullptr; }));
    EXPECT_NE (findItem (w.editor->getLastCloudMenu().items, "Join with an invite code..."), nullptr);
    w.editor->showCloudProjectActions (verse);
    EXPECT_EQ (findItem (w.editor->getLastCloudMenu().items, "Members..."), nullptr) << "no sharing menu for it";
}

TEST (CloudActions, AnInviteIsAcceptedOrDeclinedFromTheProjectMenu)
{
    TAVORINE_HTTPS_TEST();
    if (! displayReady())
        GTEST_SKIP() << "no X server for the questions' windows";
    CloudWindow w;
    const auto bridge = w.newProject (w.bea, "Bridge");
    const auto coda = w.newProject (w.bea, "Coda");
    const auto invite = [&] (const juce::String& id, const juce::String& projectId)
    {
        auto* c = new juce::DynamicObject();
        c->setProperty ("cmd", "invite");
        c->setProperty ("inviteId", id);
        c->setProperty ("projectId", projectId);
        c->setProperty ("fromAccountId", w.bea.getLargeIntValue());
        c->setProperty ("toAccountId", w.ann.getLargeIntValue());
        c->setProperty ("message", "join us");
        c->setProperty ("expiresMs", juce::Time::currentTimeMillis() + 30 * 60000);
        w.cloud.command (juce::var (c));
    };
    invite ("inv-bridge", bridge);
    invite ("inv-coda", coda);
    ASSERT_TRUE (w.open()) << w.cloud.startupOutput();
    w.processor->refreshCloudInvites();
    ASSERT_TRUE (w.passUntil ([&] { return w.processor->getCloudSnapshot()->incomingInvites.size() == 2; }));
    auto& pop = w.editor->getCloudSyncPopover();
    w.editor->getHeader().cloudButton.onClick();
    EXPECT_EQ (pop.view.pendingInvites, 2);

    // Decline the one, accept the other: the cloud hears both, and the accepted song is offered for recording.
    pop.browseButton.onClick();
    const auto from = "account-" + w.bea + " invited you to ";
    ASSERT_TRUE (w.menuShows (from + "Coda (expires in 30 min)"));
    const auto* codaItem = findItem (w.editor->getLastCloudMenu().items, from + "Coda (expires in 30 min)");
    ASSERT_EQ (codaItem->children.size(), 3u);
    EXPECT_EQ (codaItem->children[0].text, "join us");
    EXPECT_FALSE (codaItem->children[0].enabled);
    w.editor->chooseFromLastCloudMenu (codaItem->children[2].id); // Decline
    ASSERT_TRUE (w.passUntil ([&] { return w.requests ("POST", "/v1/projects/invites/inv-coda/answer") == 1; }));
    ASSERT_TRUE (w.passUntil ([&] { return ! w.processor->getCloudSnapshot()->busy; }));
    pop.browseButton.onClick();
    ASSERT_TRUE (w.passUntil (
        [&] { return findItem (w.editor->getLastCloudMenu().items, from + "Coda (expires in 30 min)") == nullptr; }));
    ASSERT_TRUE (w.choose ("Accept"));
    ASSERT_TRUE (w.passUntil ([&] { return openQuestion() != nullptr; }));
    EXPECT_EQ (openQuestion()->getName(), "Record into Bridge?");
    EXPECT_EQ (w.requests ("POST", "/v1/projects/invites/inv-bridge/answer"), 1);
    openQuestion()->exitModalState (0); // Not now
    ASSERT_TRUE (w.passUntil ([&] { return w.processor->getCloudSnapshot()->bindingOfferProjectId.isEmpty(); }));
    EXPECT_TRUE (w.processor->getCloudProjectId().isEmpty()) << "Not now binds nothing";
}

/** The toast with this title, null when none is showing. */
widgets::KSToast* toastTitled (PluginEditor& editor, const juce::String& title)
{
    auto& toasts = editor.getToasts();
    for (int id = 1; id < 256; ++id)
        if (auto* t = toasts.findToast (id); t != nullptr && ! toasts.isClosing (id) && t->getContent().title == title)
            return t;
    return nullptr;
}

// The account page shows who is signed in as the credential provider and the roster give it; the Network tab's name
// is the account's once it names one; and every text that asks the user to sign in opens the dialog on that page.
TEST (CloudActions, TheAccountPageShowsWhoIsSignedInAndTheSignInTextsLandOnIt)
{
    TAVORINE_HTTPS_TEST();
    ScopedEnv identity ("TAVORINE_ACCOUNT_IDENTITY", "ann@example.org");
    CloudWindow w;
    w.cloud.command (
        juce::JSON::parse (R"({"cmd":"friendsProfile","accountId":)" + w.ann + R"(,"displayName":"Ann Arbor"})"));
    ASSERT_TRUE (w.open()) << w.cloud.startupOutput();
    w.processor->getFriends().refreshRoster();
    ASSERT_TRUE (w.passUntil ([&] { return w.processor->getAccountDisplayName() == "Ann Arbor"; }));

    auto& dialog = w.editor->getSettingsDialog();
    auto& page = *dialog.accountTab;
    w.editor->getHeader().settingsButton.onClick();
    ASSERT_TRUE (dialog.isVisible());
    for (auto& button : dialog.tabButtons)
        if (button->label == "Account")
            dialog.selectTab (button->tabIndex);
    ASSERT_EQ (dialog.shownTab(), &page);
    w.passUntil ([] { return true; });
    EXPECT_EQ (page.valueOf (page.statusRow), "Signed in");
    EXPECT_EQ (page.valueOf (page.nameRow), "Ann Arbor");
    EXPECT_EQ (page.valueOf (page.identityRow), "ann@example.org");
    EXPECT_EQ (page.valueOf (page.accessRow), "Yes");
    EXPECT_EQ (page.valueOf (page.serviceRow), w.cloud.apiOrigin().fromFirstOccurrenceOf ("://", false, false));
    EXPECT_FALSE (page.valueOf (page.signInRow).contains ("tok-menu")) << "the credential is never shown";

    // The account names the user: the Network tab shows that name instead of an editable one.
    auto& network = *dialog.networkTab;
    EXPECT_FALSE (network.nameCell.editor.isVisible());
    EXPECT_TRUE (network.nameCell.accountLabel.isVisible());
    EXPECT_EQ (network.nameCell.accountLabel.getText(), "Ann Arbor");
    dialog.selectTab (0);
    w.editor->setSettingsOpen (false);

    // Signed out: the friends panel's sign-in row opens the account page, which says so.
    w.processor->getAccountCredentials().setAccount ({});
    w.editor->setFriendsPanelOpen (true);
    auto& panel = w.editor->getFriendsPanel();
    ASSERT_TRUE (w.passUntil ([&] { return panel.findRowButton ("signin::0") != nullptr; }));
    panel.findRowButton ("signin::0")->onClick();
    EXPECT_TRUE (dialog.isVisible());
    EXPECT_EQ (dialog.shownTab(), &page);
    ASSERT_TRUE (w.passUntil ([&] { return page.valueOf (page.statusRow) == "Signed out"; }));
    EXPECT_EQ (page.valueOf (page.accessRow), "No");
    EXPECT_TRUE (network.nameCell.editor.isVisible()) << "no account names the user now";

    // A friend request over the session while signed out: its "Open settings" lands there too.
    w.editor->setSettingsOpen (false);
    dialog.selectTab (0);
    ASSERT_TRUE (w.processor->onFriendOffer != nullptr);
    w.processor->onFriendOffer (1, "Bea", "offer-token-0001");
    auto* offer = toastTitled (*w.editor, "Bea wants to add you as a friend");
    ASSERT_NE (offer, nullptr);
    EXPECT_EQ (offer->getContent().actionLabel, "Open settings");
    offer->getActionButton().onClick();
    EXPECT_TRUE (dialog.isVisible());
    EXPECT_EQ (dialog.shownTab(), &page);
}

// Two windows on one instance: the friends service's hooks are the newest window's, yet the older window's open
// panel follows a roster change too, through the window's own pass.
TEST (CloudActions, AnOlderWindowsFriendsPanelFollowsTheRosterToo)
{
    TAVORINE_HTTPS_TEST();
    CloudWindow w;
    ASSERT_TRUE (w.open()) << w.cloud.startupOutput();
    auto& older = *w.editor;
    older.setFriendsPanelOpen (true);
    PluginEditor::Seams seams;
    seams.counter = [&w] { return w.clock; };
    seams.sources = std::make_unique<ScriptedShellSources>();
    seams.startTimer = false;
    auto newer = std::make_unique<PluginEditor> (*w.processor, std::move (seams));
    const auto listsBea = [&older]
    {
        for (const auto& f : older.getFriendsPanel().getModel().friends)
            if (f.displayName == "Bea")
                return true;
        return false;
    };
    w.passUntil ([] { return true; });
    ASSERT_FALSE (listsBea());

    w.cloud.command (
        juce::JSON::parse (R"({"cmd":"friendsPair","accountId":)" + w.ann + R"(,"otherAccountId":)" + w.bea + "}"));
    w.cloud.command (
        juce::JSON::parse (R"({"cmd":"friendsProfile","accountId":)" + w.bea + R"(,"displayName":"Bea"})"));
    w.processor->getFriends().refreshRoster();
    EXPECT_TRUE (w.passUntil (
        [&]
        {
            newer->runPass();
            return listsBea();
        }));
    newer.reset();
}

TEST (CloudActions, InvitesAFriendByFriendIdFromTheSharingMenuAndWithdrawsTheInvite)
{
    TAVORINE_HTTPS_TEST();
    if (! displayReady())
        GTEST_SKIP() << "no X server for the questions' windows";
    CloudWindow w;
    const auto anthem = w.newProject (w.ann, "Anthem");
    w.cloud.command (
        juce::JSON::parse (R"({"cmd":"friendsPair","accountId":)" + w.ann + R"(,"otherAccountId":)" + w.bea + "}"));
    w.cloud.command (
        juce::JSON::parse (R"({"cmd":"friendsProfile","accountId":)" + w.bea + R"(,"displayName":"Bea"})"));
    ASSERT_TRUE (w.open()) << w.cloud.startupOutput();
    w.processor->getFriends().refreshRoster();
    ASSERT_TRUE (w.passUntil ([&] { return w.processor->getFriends().snapshot().friends.size() == 1; }));
    const auto invitesPath = "/v1/projects/" + anthem + "/invites";
    const auto pending = [&]
    {
        int n = 0;
        const auto snapshot = w.processor->getCloudSnapshot();
        for (const auto& invite : snapshot->outgoingInvites)
            n += invite.state == "pending" ? 1 : 0;
        return n;
    };

    // The friend is listed under Invite a friend...; choosing them invites them by their friend id, no message.
    w.editor->showCloudProjectActions (anthem);
    ASSERT_TRUE (w.choose ("Bea"));
    ASSERT_TRUE (w.passUntil ([&] { return w.requests ("POST", invitesPath) == 1; }));
    juce::var sent;
    for (const auto& r : w.cloud.requests())
        if (r.method == "POST" && r.path() == invitesPath)
            sent = juce::JSON::parse (r.body.toString());
    EXPECT_EQ (sent["friendHandle"].toString(), w.bea);
    EXPECT_FALSE (sent.hasProperty ("message"));

    // The invite waits in the friend's own list, and the menu shows the friend as invited, with the waiting row.
    ASSERT_TRUE (w.passUntil ([&] { return pending() == 1; }));
    const auto fetch = engine::CloudHttpTransport::makeWorkerTransport ([] { return false; });
    const auto theirs = juce::JSON::parse (
        fetch ("GET", w.cloud.apiOrigin() + "/v1/projects/invites", "tok-menu-bea", {}, {}).body)["incoming"];
    ASSERT_EQ (theirs.size(), 1);
    EXPECT_EQ (theirs[0]["projectId"].toString(), anthem);
    EXPECT_EQ (theirs[0]["state"].toString(), "pending");
    w.editor->showCloudProjectActions (anthem);
    const auto* invited = findItem (w.editor->getLastCloudMenu().items, "Bea (invited)");
    ASSERT_NE (invited, nullptr);
    EXPECT_FALSE (invited->enabled);
    EXPECT_NE (findItem (w.editor->getLastCloudMenu().items, "Waiting: account-" + w.bea + " (expires in 7 days)"),
               nullptr);

    // Cancel invite withdraws it; the friend can be invited again.
    ASSERT_TRUE (w.choose ("Cancel invite"));
    ASSERT_TRUE (w.passUntil ([&] { return pending() == 0; }));
    EXPECT_EQ (w.requests ("POST", "/v1/projects/invites/" + theirs[0]["inviteId"].toString() + "/cancel"), 1);
    w.editor->showCloudProjectActions (anthem);
    ASSERT_NE (findItem (w.editor->getLastCloudMenu().items, "Bea"), nullptr);
    EXPECT_TRUE (findItem (w.editor->getLastCloudMenu().items, "Bea")->enabled);

    // Someone the cloud does not know as a friend: refused, and the card says why in the cloud's words.
    w.processor->inviteFriendToCloudProject (anthem, "999999", {});
    ASSERT_TRUE (w.passUntil (
        [&] {
            return w.processor->getCloudSnapshot()->statusText ==
                   "You can only invite friends. Add them as a friend first.";
        }));
    EXPECT_EQ (pending(), 0);
}

TEST (CloudActions, CloudSyncSwitchAndPauseReachTheInstance)
{
    TAVORINE_HTTPS_TEST();
    CloudWindow w;
    ASSERT_TRUE (w.open()) << w.cloud.startupOutput();
    auto& settings = engine::settingsFile();
    auto& worker = w.processor->getCloudSyncWorker();
    ASSERT_TRUE (w.passUntil ([&] { return worker.syncWanted.load(); }));

    // Both switches write the setting and turn the session sync off and on at once.
    w.editor->getSettingsDialog().networkTab->onCloudSyncChanged (false);
    EXPECT_FALSE (engine::readSetting (settings, engine::bool_settings::cloudSyncEnabled));
    EXPECT_FALSE (worker.syncWanted.load());
    EXPECT_FALSE (w.editor->getCloudSyncView().backupOn);
    w.editor->getHeader().cloudButton.onClick();
    w.editor->getCloudSyncPopover().backupToggle.onChange (true);
    EXPECT_TRUE (engine::readSetting (settings, engine::bool_settings::cloudSyncEnabled));
    EXPECT_TRUE (worker.syncWanted.load());
    EXPECT_TRUE (w.editor->getCloudSyncPopover().view.backupOn);

    // Try again asks for the project list at once.
    const auto asked = w.requests ("GET", "/v1/projects");
    w.editor->getCloudSyncPopover().onRetry();
    EXPECT_TRUE (w.passUntil ([&] { return w.requests ("GET", "/v1/projects") > asked; }));

    // Pause sync: the worker is no longer ready to offer or upload; resuming makes it ready again.
    // Recording solo gives the worker its capture consent.
    w.processor->openCaptureGate ("a test records solo");
    ASSERT_TRUE (w.passUntil ([&] { return worker.isReady(); }));
    w.editor->getSettingsDialog().networkTab->onPauseSyncChanged (true);
    EXPECT_FALSE (worker.isReady());
    w.editor->getSettingsDialog().networkTab->onPauseSyncChanged (false);
    EXPECT_TRUE (worker.isReady());
    settings.removeValue (engine::settings_keys::cloudSyncEnabled);
}

TEST (CloudActions, WithoutAnOriginTheButtonSaysWhyAndTheCardIsUnavailable)
{
    PluginProcessor processor (false);
    PluginEditor::Seams seams;
    seams.counter = [] { return 0x40000000u; };
    seams.sources = std::make_unique<ScriptedShellSources>();
    seams.startTimer = false;
    auto editor = std::make_unique<PluginEditor> (processor, std::move (seams));
    auto& header = editor->getHeader();
    EXPECT_FALSE (header.cloudButton.isEnabled());
    EXPECT_EQ (header.cloudButton.getTooltip(),
               "Cloud sync - No cloud origin is configured for this build, so sync stays off and makes no network "
               "calls.");
    header.cloudButton.onDisabledClick();
    auto& pop = editor->getCloudSyncPopover();
    EXPECT_TRUE (pop.isVisible());
    EXPECT_FALSE (pop.view.available);
    EXPECT_FALSE (pop.backupToggle.isEnabled());
    EXPECT_FALSE (pop.browseButton.isVisible());
    EXPECT_EQ (pop.cardBounds().getHeight(), 183);
    editor.reset();
    juce::LookAndFeel::setDefaultLookAndFeel (nullptr);
}
} // namespace kestrove::rewrite::testing
