// The cloud menus and the cloud card's record as built from a cloud snapshot: their items, ids, enabled and
// ticked states, and the texts of the expiry labels and the card.

#include "editor/cloud/CloudMenuModel.h"

#include <gtest/gtest.h>

namespace kestrove::rewrite::testing
{
namespace
{
namespace cm = editor::cloudmenu;

// A fixed clock in milliseconds that the tests pass as nowMs, so expiry labels come out the same
// on every run. Expiry times below are written as offsets from it.
constexpr std::int64_t modelNow = 1700000000000;
constexpr std::int64_t minute = 60000;
// Built from minute, so it is in milliseconds too: 60 * 60000 = 3600000.
constexpr std::int64_t hour = 60 * minute;

// Sets just the id, title and role; the other fields keep their defaults. The menu tests rely on
// that: a project left at its defaults is listed as a live, synced song, and a test then flips
// tombstoned, left or syncedHere to move it into another state.
CloudProject modelProject (const juce::String& id, const juce::String& title)
{
    CloudProject p;
    p.projectId = id;
    p.title = title;
    p.role = "owner";
    return p;
}

// The invite starts as pending, the state the menus list, with no names and no expiry set. Whether
// it is incoming or outgoing depends on which list of the snapshot a test puts it in.
CloudProjectInvite modelInvite (const juce::String& id, const juce::String& projectId, const juce::String& title)
{
    CloudProjectInvite i;
    i.inviteId = id;
    i.projectId = projectId;
    i.title = title;
    i.state = "pending";
    return i;
}

// One line per item, nested with two spaces: "text [id] (off) (ticked)", headers as "## text", separators "--".
void describe (const std::vector<cm::Item>& items, juce::StringArray& out, const juce::String& indent = {})
{
    // Walks the items in order, so the text also pins their sequence. Separators, headers and
    // submenu titles are printed without an id or enabled state; a change to those fields on such
    // an item would not show up in the expected strings.
    for (const auto& item : items)
    {
        switch (item.kind)
        {
            case cm::Item::separator:
                out.add (indent + "--");
                break;
            case cm::Item::header:
                out.add (indent + "## " + item.text);
                break;
            case cm::Item::submenu:
                out.add (indent + item.text + " >");
                // Recurses into the same output array with two more spaces of indent, so children
                // follow directly below their parent's line.
                describe (item.children, out, indent + "  ");
                break;
            // Other kinds are treated as plain rows. The id is printed as a number, which lets the
            // expected texts show that ids run on through nested menus.
            default:
                out.add (indent + item.text + " [" + juce::String (item.id) + "]" + (item.enabled ? "" : " (off)") +
                         (item.ticked ? " (ticked)" : ""));
        }
    }
}

// Lines are joined without a trailing newline, so the last line of an expected text must not end
// in one. The menu's actions are not part of the text; tests check them separately through
// menu.actions.
juce::String linesOf (const cm::Menu& menu)
{
    juce::StringArray out;
    describe (menu.items, out);
    return out.joinIntoString ("\n");
}
} // namespace

// Each row sits on or next to a boundary. Zero and negative times give no label, and a time equal
// to now already counts as expired. Units round up: 30 seconds left reads as 1 min, 59 minutes
// plus 1 ms becomes 60 minutes and so reads as 1 hour, and 47 hours plus 1 ms becomes 48 hours and
// reads as 2 days.
TEST (CloudMenus, InviteExpiryLabelRoundsUpToMinutesHoursAndDays)
{
    const struct
    {
        std::int64_t expiresMs;
        const char* label;
    } cases[] = {
        { 0, "" },
        { -5, "" },
        { modelNow - 1, "expired" },
        { modelNow, "expired" },
        { modelNow + 30000, "expires in 1 min" },
        { modelNow + 59 * minute, "expires in 59 min" },
        { modelNow + 59 * minute + 1, "expires in 1 hour" },
        { modelNow + 60 * minute + 1, "expires in 2 hours" },
        { modelNow + 47 * hour, "expires in 47 hours" },
        { modelNow + 47 * hour + 1, "expires in 2 days" },
        { modelNow + 7 * 24 * hour, "expires in 7 days" },
    };
    // The streamed value is the offset from now, which identifies the failing row better than the
    // absolute time would.
    for (const auto& c : cases)
        EXPECT_EQ (cm::inviteExpiryLabel (c.expiresMs, modelNow), c.label) << c.expiresMs - modelNow;
}

// Builds one snapshot holding invites and projects in differing states, then compares the whole
// menu text for two sets of inputs. An action row's id is its position in menu.actions plus one,
// so a row added or dropped early shifts the numbers after it; rows that only inform use fixed ids
// from 900000 up and take no number.
TEST (CloudMenus, ProjectMenuListsInvitesProjectsAndStoppedSongsAsTheirStateSays)
{
    CloudSnapshot s;
    s.accountId = "11";
    // The message becomes a disabled row above Accept and Decline, and the expiry of 30 minutes is
    // added to the submenu title.
    auto withMessage = modelInvite ("inv-1", "prj-b", "Bridge");
    withMessage.fromDisplayName = "Bea";
    withMessage.message = "come play";
    withMessage.expiresMs = modelNow + 30 * minute;
    // Has a handle but no display name, so the title says "A friend" and does not show the handle.
    // The empty title becomes "an untitled project".
    auto anonymous = modelInvite ("inv-2", "prj-x", "");
    anonymous.fromHandle = "bea";
    auto declined = modelInvite ("inv-3", "prj-y", "Old");
    declined.state = "declined";
    // inv-3 is declined and must leave no trace, not even a gap in the ids: inv-2 uses 3 and 4,
    // and inv-4 goes on with 5 and 6. With neither name nor handle, inv-4 comes from "Someone".
    s.incomingInvites = { withMessage, anonymous, declined, modelInvite ("inv-4", "prj-z", "Z") };

    // A tombstoned project appears in neither expected text.
    auto ended = modelProject ("prj-e", "Ended");
    ended.tombstoned = true;
    auto left = modelProject ("prj-l", "Left one");
    left.left = true;
    // With rejoinUnavailable set as well as left, the Rejoin action gives way to a disabled hint
    // with the fixed id 900002.
    auto leftForGood = modelProject ("prj-f", "");
    leftForGood.left = true;
    leftForGood.rejoinUnavailable = true;
    auto stopped = modelProject ("prj-s", "Stopped");
    // Moves the song out of the saved-audio list into the section of stopped songs, where it can
    // be started again.
    stopped.syncedHere = false;
    // The order here is the order expected in the menu, except that the stopped song comes in its
    // later section. The last project has no title, to exercise the fallback text in a live entry.
    s.projects = { modelProject ("prj-a", "Anthem"), ended, left, leftForGood, stopped, modelProject ("prj-u", "") };

    struct Case
    {
        const char* name;
        juce::String bound;
        bool shared;
        bool referenceOpen;
        const char* expected;
    };
    // Both cases share this opening because binding and an open reference do not affect invites.
    // The three waiting invites use ids 1 to 6, which is why the expected texts below start at 7.
    const juce::String invites = "## Invites waiting\n"
                                 "Bea invited you to Bridge (expires in 30 min) >\n"
                                 "  come play [900000] (off)\n"
                                 "  Accept [1]\n"
                                 "  Decline [2]\n"
                                 "A friend invited you to an untitled project >\n"
                                 "  Accept [3]\n"
                                 "  Decline [4]\n"
                                 "Someone invited you to Z >\n"
                                 "  Accept [5]\n"
                                 "  Decline [6]\n"
                                 "--\n";
    // In the first case the review row is disabled but still holds id 7 and its action slot. In
    // the second, binding prj-a enables it, replaces that project's record row with a ticked,
    // disabled one, and removes the record row from the untitled project too. Project sharing for
    // Anthem thus moves from id 11 to 10. The open reference adds a closing row at the end.
    const Case cases[] = {
        { "nothing bound",
          {},
          false,
          false,
          "Review older local recordings for upload... [7] (off)\n"
          "--\n"
          "## Open saved audio\n"
          "My audio library [8]\n"
          "Anthem >\n"
          "  Open as reference [9]\n"
          "  Record into this project [10]\n"
          "  Project sharing... [11]\n"
          "  --\n"
          "  Stop syncing this song here [12]\n"
          "Left one (you left) >\n"
          "  Rejoin this project [13]\n"
          "Untitled project (you left) >\n"
          "  Ask whoever owns it to invite you again [900002] (off)\n"
          "Untitled project >\n"
          "  Open as reference [14]\n"
          "  Record into this project [15]\n"
          "  Project sharing... [16]\n"
          "  --\n"
          "  Stop syncing this song here [17]\n"
          "--\n"
          "## Songs you stopped syncing here\n"
          "Stopped >\n"
          "  Start syncing this song here again [18]\n"
          "--\n"
          "Join with an invite code... [19]" },
        { "bound and shared, saved audio open", "prj-a", true, true,
          "Review older local recordings for upload... [7]\n"
          "--\n"
          "## Open saved audio\n"
          "My audio library [8]\n"
          "Anthem >\n"
          "  Open as reference [9]\n"
          "  This DAW project records here (shared in a session) [900001] (off) (ticked)\n"
          "  Project sharing... [10]\n"
          "  --\n"
          "  Stop syncing this song here [11]\n"
          "Left one (you left) >\n"
          "  Rejoin this project [12]\n"
          "Untitled project (you left) >\n"
          "  Ask whoever owns it to invite you again [900002] (off)\n"
          "Untitled project >\n"
          "  Open as reference [13]\n"
          "  Project sharing... [14]\n"
          "  --\n"
          "  Stop syncing this song here [15]\n"
          "--\n"
          "## Songs you stopped syncing here\n"
          "Stopped >\n"
          "  Start syncing this song here again [16]\n"
          "--\n"
          "Join with an invite code... [17]\n"
          "Close saved audio [18]" },
    };
    for (const auto& c : cases)
    {
        // referenceOpen belongs to the snapshot while the binding belongs to the inputs, so both
        // have to be set for each case.
        s.referenceOpen = c.referenceOpen;
        cm::ProjectMenuInputs in;
        in.boundProjectId = c.bound;
        in.sharedInSession = c.shared;
        in.nowMs = modelNow;
        const auto menu = cm::buildProjectMenu (s, in);
        EXPECT_EQ (linesOf (menu), invites + c.expected) << c.name;
        // Stops the test here if the list is short, since the checks below index up to actions[9].
        ASSERT_GE (menu.actions.size(), 10u);
        // Id 1 in the text maps to index 0. An invite's action carries the invite id first and the
        // project id second.
        EXPECT_EQ (menu.actions[0], (cm::Action { cm::Act::acceptInvite, "inv-1", "prj-b" })) << c.name;
        EXPECT_EQ (menu.actions[6].act, cm::Act::reviewUploads) << c.name;
        EXPECT_EQ (menu.actions[7].act, cm::Act::openPersonalLibrary) << c.name;
        // For an action on a project itself, both strings are the project id.
        EXPECT_EQ (menu.actions[8], (cm::Action { cm::Act::openAsReference, "prj-a", "prj-a" })) << c.name;
        EXPECT_EQ (menu.actions[9].projectId, "prj-a") << c.name;
        // Id 10 is the second row under Anthem: recording when nothing is bound, sharing when the
        // record row has given up its number.
        EXPECT_EQ (menu.actions[9].act, c.bound.isEmpty() ? cm::Act::recordInto : cm::Act::projectSharing) << c.name;
    }

    // Without invites the menu opens on the review, with no separator before it.
    s.incomingInvites.clear();
    // The last case left this true, which would add the "Close saved audio" row to the plain menu.
    s.referenceOpen = false;
    s.projects = { modelProject ("prj-a", "Anthem") };
    // Default inputs mean no bound project, so the review row is disabled. With no stopped songs,
    // that section vanishes together with its header and separator.
    const auto plain = cm::buildProjectMenu (s, {});
    EXPECT_EQ (linesOf (plain), "Review older local recordings for upload... [1] (off)\n"
                                "--\n"
                                "## Open saved audio\n"
                                "My audio library [2]\n"
                                "Anthem >\n"
                                "  Open as reference [3]\n"
                                "  Record into this project [4]\n"
                                "  Project sharing... [5]\n"
                                "  --\n"
                                "  Stop syncing this song here [6]\n"
                                "--\n"
                                "Join with an invite code... [7]");
}

// Titles are text that came from the cloud, so a menu has to cope with control characters, blank
// names and extreme lengths in them.
TEST (CloudMenus, TextsFromTheCloudCannotBreakOrStretchAMenuLine)
{
    CloudSnapshot s;
    // Each control character is expected to turn into one space: the newline and tab give two
    // spaces after "Verse", the escape gives the one before "[31m", and the carriage return gives
    // the trailing one. A title of newlines alone counts as untitled, and the 10000 characters are
    // cut to 120.
    s.projects = { modelProject ("prj-a", "Verse\n\tTwo\x1b[31m\r"), modelProject ("prj-b", "\n\n"),
                   modelProject ("prj-c", juce::String::repeatedString ("x", 10000)) };
    const auto menu = cm::buildProjectMenu (s, {});
    // After the review item, a separator, the saved-audio header and "My audio library".
    ASSERT_EQ (menu.items.size(), 9u);
    EXPECT_EQ (menu.items[4].text, "Verse  Two [31m ");
    EXPECT_EQ (menu.items[5].text, "Untitled project");
    EXPECT_EQ (menu.items[6].text.length(), 120);
    // Looks at the top-level items, which is where the project titles appear; submenu children are
    // not walked.
    for (const auto& item : menu.items)
        EXPECT_FALSE (item.text.containsAnyOf ("\r\n\t\x1b")) << item.text;
}

// Member rows are numbered by position from 100001 on and are disabled, as the list is there to be
// read.
TEST (CloudMenus, MembersMenuNumbersUnnamedMembersAndMarksTheOwnRow)
{
    CloudSnapshot s;
    s.accountId = "7";
    s.projects = { modelProject ("prj-a", "Anthem") };
    // Names the project the member list belongs to. The menu is built when this matches the
    // requested project and that project is also in the snapshot.
    s.membersProjectId = "prj-a";
    CloudProjectMember own { "7", "ann", "owner" };
    // An empty name falls back to the position in the list, so the second entry reads "Member 2".
    CloudProjectMember unnamed { "8", "", "member" };
    CloudProjectMember bea { "9", "bea", "member" };
    s.members = { own, unnamed, bea };
    EXPECT_EQ (linesOf (cm::buildMembersMenu (s, "prj-a")), "## Project members\n"
                                                            "ann (you) [100001] (off)\n"
                                                            "Member 2 [100002] (off)\n"
                                                            "bea [100003] (off)");
    // Every row is information, so there is nothing to dispatch.
    EXPECT_TRUE (cm::buildMembersMenu (s, "prj-a").actions.empty());

    s.members.clear();
    // A matching project with an empty list still gets its header and one disabled row with id
    // 100000, one below the first member's id.
    EXPECT_EQ (linesOf (cm::buildMembersMenu (s, "prj-a")), "## Project members\nNo members found [100000] (off)");
    // Unlike an empty list, a list that belongs to another project yields no menu at all.
    EXPECT_TRUE (cm::buildMembersMenu (s, "prj-other").items.empty()) << "the list is of another project";
    // Here the list's project and the requested one match, so the missing entry in s.projects is
    // what empties the menu.
    s.membersProjectId = "prj-gone";
    EXPECT_TRUE (cm::buildMembersMenu (s, "prj-gone").items.empty()) << "the project is no longer listed";

    // A list of 100000 rows: every row is listed, disabled, with its own id and no action.
    s.membersProjectId = "prj-a";
    s.members.assign (100000, unnamed);
    const auto big = cm::buildMembersMenu (s, "prj-a");
    // One header plus 100000 members. The last id is 100000 + 100000 = 200000, still well below
    // the fixed ids from 900000 up.
    ASSERT_EQ (big.items.size(), 100001u);
    EXPECT_EQ (big.items.back().text, "Member 100000");
    EXPECT_EQ (big.items.back().id, 200000);
    EXPECT_FALSE (big.items.back().enabled);
    EXPECT_TRUE (big.actions.empty());
}

// Goes through an active project, a second one with less data, a signed-out friends list and an
// inactive project. The snapshot and inputs are changed in place, so each step builds on the ones
// before it and their order matters.
TEST (CloudMenus, SharingMenuOffersInvitesAndTheCodeOnlyForAnActiveProject)
{
    CloudSnapshot s;
    s.accountId = "7";
    s.projects = { modelProject ("prj-a", "Anthem"), modelProject ("prj-b", "") };
    auto waiting = modelInvite ("inv-w", "prj-a", "Anthem");
    // The handle equals Bea's friend id below. That match marks her row as "(invited)" and
    // disables it, so that she cannot be invited twice from this menu.
    waiting.toHandle = "9";
    waiting.toDisplayName = "Bea";
    waiting.expiresMs = modelNow + 2 * hour;
    auto answered = modelInvite ("inv-x", "prj-a", "Anthem");
    answered.toHandle = "10";
    // An accepted invite is no longer waiting: it gets no "Waiting" row, and Cal, whose id is 10,
    // can be invited again.
    answered.state = "accepted";
    auto unnamed = modelInvite ("inv-u", "prj-a", "Anthem");
    // inv-u names nobody and is listed as "Someone". inv-o belongs to prj-b, so it must stay out
    // of the menu for prj-a and show up later in the one for prj-b.
    s.outgoingInvites = { waiting, answered, unnamed, modelInvite ("inv-o", "prj-b", "") };
    // Ties the code to prj-a; the copy row appears in that project's menu and not in the one for
    // prj-b.
    s.inviteProjectId = "prj-a";
    s.inviteCode = "CODE-123";
    s.inviteExpiresMs = modelNow + 45 * minute;

    engine::friends::Friend bea, nameless, cal;
    bea.id = "9";
    bea.displayName = "Bea";
    // Left without a display name, so the row reads "Friend" while its action still carries the id
    // 11.
    nameless.id = "11";
    cal.id = "10";
    cal.displayName = "Cal";

    cm::SharingInputs in;
    in.projectId = "prj-a";
    in.active = true;
    in.friendsSignedIn = true;
    in.friends = { bea, nameless, cal };
    in.nowMs = modelNow;
    const auto menu = cm::buildSharingMenu (s, in);
    EXPECT_EQ (linesOf (menu), "## Anthem\n"
                               "Members... [1]\n"
                               "Invite a friend... >\n"
                               "  Bea (invited) [910000] (off)\n"
                               "  Friend [2]\n"
                               "  Cal [3]\n"
                               "Waiting: Bea (expires in 2 hours) >\n"
                               "  Cancel invite [4]\n"
                               "Waiting: Someone >\n"
                               "  Cancel invite [5]\n"
                               "Make an invite code [6]\n"
                               "Copy invite code (works once, expires in 45 min) [7]\n"
                               "--\n"
                               "Leave this collaboration... [8]\n"
                               "Leave and delete my recordings... [9]");
    // Bea's disabled row uses the fixed id 910000 and takes no slot, so id 2 and index 1 belong to
    // the friend without a name.
    EXPECT_EQ (menu.actions[1], (cm::Action { cm::Act::inviteFriend, "11", "prj-a" }));
    EXPECT_EQ (menu.actions[3], (cm::Action { cm::Act::cancelInvite, "inv-w", "prj-a" }));
    // For the copy action the first string is the code itself, not the id of an invite.
    EXPECT_EQ (menu.actions[6], (cm::Action { cm::Act::copyInviteCode, "CODE-123", "prj-a" }));

    // Another project: its own title or the fallback, no copy item; with no friends one disabled line.
    in.projectId = "prj-b";
    in.friends.clear();
    // Has no effect on the menu for prj-b, which shows no code, but the later check on prj-a needs
    // it: without an expiry the copy row says just "(works once)".
    s.inviteExpiresMs = 0;
    EXPECT_EQ (linesOf (cm::buildSharingMenu (s, in)), "## Project sharing\n"
                                                       "Members... [1]\n"
                                                       "Invite a friend... >\n"
                                                       "  No friends yet [910001] (off)\n"
                                                       "Waiting: Someone >\n"
                                                       "  Cancel invite [2]\n"
                                                       "Make an invite code [3]\n"
                                                       "--\n"
                                                       "Leave this collaboration... [4]\n"
                                                       "Leave and delete my recordings... [5]");
    // The signed-out text takes the place of "No friends yet" under the same id, 910001.
    in.friendsSignedIn = false;
    in.projectId = "prj-a";
    EXPECT_TRUE (linesOf (cm::buildSharingMenu (s, in)).contains ("Sign in to see friends [910001] (off)"));
    // The friends submenu now uses no numbers, so the copy row gets 5: members 1, two cancel rows
    // 2 and 3, make a code 4.
    EXPECT_TRUE (linesOf (cm::buildSharingMenu (s, in)).contains ("Copy invite code (works once) [5]"));

    // Left or ended: only the header, the members and the two leave items.
    in.active = false;
    EXPECT_EQ (linesOf (cm::buildSharingMenu (s, in)), "## Anthem\n"
                                                       "Members... [1]\n"
                                                       "--\n"
                                                       "Leave this collaboration... [2]\n"
                                                       "Leave and delete my recordings... [3]");
    // A project that the snapshot does not list gives an empty menu, without even the header.
    in.projectId = "prj-gone";
    EXPECT_TRUE (cm::buildSharingMenu (s, in).items.empty());
}

// Leaving asks one question; leaving with deletion has a first and a second, each with its own
// confirm label.
TEST (CloudMenus, LeaveQuestionsCarryTheirTitlesAndConfirmLabels)
{
    const struct
    {
        cm::LeaveQuestion q;
        const char* title;
        const char* confirm;
        const char* starts;
    } cases[] = {
        { cm::leaveQuestion(), "Leave this collaboration?", "Leave", "You will not be part of this song any more." },
        { cm::leaveAndDeleteFirstQuestion(), "Delete your recordings for good?", "Delete for good",
          "Your recordings will be deleted from the cloud straight away" },
        { cm::leaveAndDeleteSecondQuestion(), "Your recordings will no longer exist in the cloud", "Yes, delete them",
          "There is no undo and no waiting period." },
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ (c.q.title, c.title);
        EXPECT_EQ (c.q.confirmLabel, c.confirm);
        // Compares just the opening of the message, so the wording after it can change without
        // breaking the test.
        EXPECT_TRUE (c.q.message.startsWith (c.starts)) << c.q.message;
    }
}

// Starts from a healthy, signed-in base and lets each case change a little of it, so a failed
// check points at the field that was changed.
TEST (CloudMenus, CardRecordFollowsTheSnapshotAndTheWorker)
{
    CloudSnapshot s;
    s.accountId = "7";
    s.placementsV2 = true;
    s.projects = { modelProject ("prj-a", "Anthem") };
    s.uploadedChunks = 12;
    s.downloadedChunks = 3;
    // Negative sizes must not reach the card as they are: the plain case expects a quota of 0 from
    // a cap of -1.
    s.storageUsedBytes = -1;
    s.storageCapBytes = -1;

    cm::ViewInputs in;
    in.originConfigured = true;
    in.syncOn = true;
    in.statusWord = 2;
    in.statusLine = "Up to date";
    in.pendingChunks = 1;

    // change edits the case's own copies of the snapshot and inputs, and check looks at the view
    // built from them.
    struct Case
    {
        const char* name;
        std::function<void (CloudSnapshot&, cm::ViewInputs&)> change;
        std::function<void (const shell::CloudSyncView&)> check;
    };
    const Case cases[] = {
        { "plain", [] (CloudSnapshot&, cm::ViewInputs&) {},
          [] (const shell::CloudSyncView& v)
          {
              // Without a bound project id there is no cloud project on the card, even though the
              // snapshot lists one.
              EXPECT_TRUE (v.available && v.backupOn && v.showSavedAudio && ! v.hasCloudProject && ! v.hasIssue);
              EXPECT_EQ (v.stateText, "Up to date");
              EXPECT_EQ (v.savedAudioText, "0 recordings");
              EXPECT_EQ (v.chunksUp, 12u);
              EXPECT_EQ (v.quotaBytes, 0);
              // The reason text is filled in even while the card is available, so it cannot be
              // used to tell whether it is.
              EXPECT_EQ (v.unavailableText, cm::unavailableReason);
          } },
        { "bound and shared",
          [] (CloudSnapshot&, cm::ViewInputs& i)
          {
              i.boundProjectId = "prj-a";
              i.sharedInSession = true;
          },
          [] (const shell::CloudSyncView& v)
          {
              EXPECT_TRUE (v.hasCloudProject && v.projectSharedByPartner);
              EXPECT_EQ (v.cloudProjectName, "Anthem");
          } },
        { "bound project no longer listed", [] (CloudSnapshot&, cm::ViewInputs& i) { i.boundProjectId = "prj-gone"; },
          [] (const shell::CloudSyncView& v)
          {
              // The binding alone makes hasCloudProject true; the name is looked up in the
              // snapshot and stays empty when the project is not there.
              EXPECT_TRUE (v.hasCloudProject);
              EXPECT_EQ (v.cloudProjectName, "");
          } },
        { "worker failed",
          [] (CloudSnapshot&, cm::ViewInputs& i)
          {
              i.statusWord = 5;
              i.statusLine = "Sync failed";
          },
          [] (const shell::CloudSyncView& v)
          {
              // The worker's line moves into the error text, and the state gets a fixed wording in
              // its place.
              EXPECT_EQ (v.stateText, "Not syncing");
              EXPECT_EQ (v.errorText, "Sync failed");
              EXPECT_TRUE (v.hasIssue && v.canRetry);
          } },
        { "cloud error over the worker's",
          [] (CloudSnapshot& sn, cm::ViewInputs& i)
          {
              i.statusWord = 5;
              // Both sources report a problem here, and the snapshot's text has to win over the
              // worker's line.
              sn.statusText = "The cloud refused";
          },
          [] (const shell::CloudSyncView& v) { EXPECT_EQ (v.errorText, "The cloud refused"); } },
        { "selection issue",
          [] (CloudSnapshot&, cm::ViewInputs& i)
          {
              i.selectionIssueCode = "selection_conflict";
              i.selectionIssueText = "Two takes claim one range";
          },
          [] (const shell::CloudSyncView& v) { EXPECT_EQ (v.errorText, "Two takes claim one range"); } },
        { "preserved choice is no issue",
          [] (CloudSnapshot&, cm::ViewInputs& i)
          {
              // This code leaves the card without an issue although it comes with a text, so the
              // text alone must not raise one.
              i.selectionIssueCode = "selection_remote_choice_preserved";
              i.selectionIssueText = "kept";
          },
          [] (const shell::CloudSyncView& v) { EXPECT_FALSE (v.hasIssue); } },
        { "recovery pending only while retrying",
          [] (CloudSnapshot&, cm::ViewInputs& i)
          {
              // The status word is set together with the code, because this case expects the
              // recovery text while the worker is in that state.
              i.statusWord = 4;
              i.selectionIssueCode = "selection_recovery_pending";
              i.selectionIssueText = "recovering";
          },
          [] (const shell::CloudSyncView& v) { EXPECT_EQ (v.errorText, "recovering"); } },
        { "storage and invites",
          [] (CloudSnapshot& sn, cm::ViewInputs&)
          {
              // 5368709120 of 21474836480 bytes is a quarter of the cap, so storageNearlyFull can
              // be true here only because of the snapshot's storageWarning flag, not because of
              // the ratio.
              sn.storageUsedBytes = 5368709120;
              sn.storageCapBytes = 21474836480;
              sn.storageWarning = true;
              sn.incomingInvites = { modelInvite ("i1", "p", "t"), modelInvite ("i2", "p", "t") };
              // Two invites are in the list but one is cancelled, so the count must be 1 and not
              // the length of the list.
              sn.incomingInvites[1].state = "cancelled";
          },
          [] (const shell::CloudSyncView& v)
          {
              EXPECT_EQ (v.quotaBytes, 21474836480);
              EXPECT_TRUE (v.storageNearlyFull);
              EXPECT_EQ (v.pendingInvites, 1);
          } },
        { "saved audio states", [] (CloudSnapshot& sn, cm::ViewInputs&) { sn.loading = true; },
          [] (const shell::CloudSyncView& v) { EXPECT_EQ (v.savedAudioText, "Preparing audio..."); } },
        { "block too large",
          [] (CloudSnapshot& sn, cm::ViewInputs&)
          {
              sn.loading = true;
              // loading is true as well, and the more specific text must take precedence over
              // "Preparing audio...".
              sn.blockExceedsWindow = true;
          },
          [] (const shell::CloudSyncView& v) { EXPECT_EQ (v.savedAudioText, "Block too large"); } },
        { "signed out", [] (CloudSnapshot& sn, cm::ViewInputs&) { sn.accountId.clear(); },
          [] (const shell::CloudSyncView& v) { EXPECT_FALSE (v.showSavedAudio); } },
        { "no origin", [] (CloudSnapshot&, cm::ViewInputs& i) { i.originConfigured = false; },
          [] (const shell::CloudSyncView& v) { EXPECT_FALSE (v.available); } },
    };
    for (const auto& c : cases)
    {
        // The checks run inside lambdas, so a failure would give their line without the case; the
        // trace adds its name.
        SCOPED_TRACE (c.name);
        // Fresh copies for each case keep one change from leaking into the next, so the cases can
        // be reordered freely.
        auto snapshot = s;
        auto inputs = in;
        c.change (snapshot, inputs);
        c.check (cm::buildCloudSyncView (snapshot, inputs));
    }
}
} // namespace kestrove::rewrite::testing
