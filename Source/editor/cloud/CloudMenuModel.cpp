// The cloud menus and the cloud card's record, built from copies of the processor's cloud state. Pure: the
// editor turns a menu into a popup and runs the chosen action (CloudActions.cpp).

#include "editor/cloud/CloudMenuModel.h"

#include <algorithm>

namespace kestrove::rewrite::editor::cloudmenu
{
namespace
{
constexpr std::int64_t minuteMs = 60000;
// The last remaining time still shown in minutes. One millisecond more rounds up to 60 minutes and
// so to "1 hour", which is why the label never reads "60 min".
constexpr std::int64_t fiftyNineMinutesMs = 3540000;
// Above this the label counts days. One millisecond more gives 2821 minutes, then 48 hours, then 2
// days, so the plural "days" needs no singular form.
constexpr std::int64_t fortySevenHoursMs = 169200000;
constexpr const char* pendingState = "pending";

const char* const savedAudioBlockTooLarge = "Block too large";
const char* const savedAudioPreparing = "Preparing audio...";
const char* const notSyncing = "Not syncing";
// These two codes are compared with the selection issue code in buildCloudSyncView, where they
// decide whether the issue text reaches the card.
const char* const selectionChoicePreserved = "selection_remote_choice_preserved";
const char* const selectionRecoveryPending = "selection_recovery_pending";

// Builds one menu: action items take the next position of the shared action list.
class Builder
{
public:
    // The builder keeps a reference to the list, so the Menu that owns the list has to outlive the
    // builder and its children. The items stay in the builder until they are moved out.
    explicit Builder (std::vector<Action>& list) : actions (list) {}

    // A disabled item still stores its action and takes a position, so the numbering of later
    // items does not depend on what is enabled.
    void add (const juce::String& text, Action a, bool enabled = true)
    {
        actions.push_back (std::move (a));
        Item item;
        item.kind = Item::action;
        item.text = text;
        // Read after the push, so the first action gets id 1. Headers, separators and submenu rows
        // keep the default id 0, which therefore never points at an action.
        item.id = (int) actions.size();
        item.enabled = enabled;
        items.push_back (std::move (item));
    }
    void info (const juce::String& text, int id, bool ticked = false)
    {
        Item item;
        item.kind = Item::info;
        item.text = text;
        item.id = id;
        item.enabled = false;
        item.ticked = ticked;
        items.push_back (std::move (item));
    }
    void header (const juce::String& text)
    {
        Item item;
        item.kind = Item::header;
        item.text = text;
        item.enabled = false;
        items.push_back (std::move (item));
    }
    void separator()
    {
        Item item;
        item.kind = Item::separator;
        item.enabled = false;
        items.push_back (std::move (item));
    }
    // Takes over only the rows of the inner builder. Its actions went into the shared list as they
    // were added, so their ids stay valid wherever the submenu ends up.
    void submenu (const juce::String& text, Builder&& inner)
    {
        Item item;
        item.kind = Item::submenu;
        item.text = text;
        item.children = std::move (inner.items);
        items.push_back (std::move (item));
    }
    // The child starts with no rows but writes to the same action list, which keeps ids unique
    // across the whole menu, submenus included.
    Builder child() { return Builder (actions); }

    std::vector<Item> items;

private:
    std::vector<Action>& actions;
};

// Blankness is tested after menuText has turned control characters into spaces, so a title made
// only of line breaks also takes the fallback. A title that is kept is not trimmed.
juce::String titleOr (const juce::String& title, const char* fallback)
{
    const auto t = menuText (title);
    return t.trim().isNotEmpty() ? t : juce::String (fallback);
}

// The handle itself is never shown: it only decides whether an unnamed person reads as "A friend"
// or as "Someone".
juce::String personOr (const juce::String& displayName, const juce::String& handle)
{
    const auto name = menuText (displayName);
    if (name.trim().isNotEmpty())
        return name;
    return handle.isNotEmpty() ? "A friend" : "Someone";
}

// An expiry of zero or less has no label, and the text then stays without empty brackets.
juce::String withExpiry (const juce::String& text, std::int64_t expiresMs, std::int64_t nowMs)
{
    const auto label = inviteExpiryLabel (expiresMs, nowMs);
    return label.isEmpty() ? text : text + " (" + label + ")";
}

// The result points into the snapshot's own project list, so it must not be kept longer than the
// snapshot. Null means the project is not listed.
const CloudProject* findProject (const CloudSnapshot& s, const juce::String& projectId)
{
    const auto it = std::find_if (s.projects.begin(), s.projects.end(),
                                  [&projectId] (const CloudProject& p) { return p.projectId == projectId; });
    return it == s.projects.end() ? nullptr : &*it;
}

// Shared by the invite rows, the "(invited)" marks and the card's invite count, so that they agree
// on which invites are open.
bool modelIsPending (const CloudProjectInvite& invite)
{
    return invite.state == pendingState;
}

void addInvites (Builder& menu, const CloudSnapshot& s, std::int64_t nowMs)
{
    bool any = false;
    for (const auto& invite : s.incomingInvites)
    {
        // An answered, cancelled or lapsed invite has nothing left to accept.
        if (! modelIsPending (invite))
            continue;
        // The header waits for the first pending invite, so a list holding only answered invites
        // leaves neither a header nor a separator behind.
        if (! any)
            menu.header ("Invites waiting");
        any = true;
        auto inner = menu.child();
        if (invite.message.isNotEmpty())
            inner.info (menuText (invite.message), inviteMessageId);
        inner.add ("Accept", { Act::acceptInvite, invite.inviteId, invite.projectId });
        inner.add ("Decline", { Act::declineInvite, invite.inviteId, invite.projectId });
        const auto title = personOr (invite.fromDisplayName, invite.fromHandle) + " invited you to " +
                           titleOr (invite.title, "an untitled project");
        menu.submenu (withExpiry (title, invite.expiresMs, nowMs), std::move (inner));
    }
    if (any)
        menu.separator();
}
} // namespace

juce::String menuText (const juce::String& text, int maxChars)
{
    juce::String out;
    int n = 0;
    // Counts characters, not bytes, and a replaced character counts as one too. Stops at the end
    // of the text or at the limit, whichever comes first.
    for (auto p = text.getCharPointer(); ! p.isEmpty() && n < maxChars; ++n)
    {
        const auto c = p.getAndAdvance();
        out << (c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0) || c == 0x2028 || c == 0x2029 ? (juce::juce_wchar) ' '
                                                                                               : c);
    }
    return out;
}

juce::String inviteExpiryLabel (std::int64_t expiresMs, std::int64_t nowMs)
{
    if (expiresMs <= 0)
        return {};
    const auto remaining = expiresMs - nowMs;
    if (remaining <= 0)
        return "expired";
    // Rounded up, so a live invite never shows 0 minutes: 90000 ms left gives 149999 / 60000 = 2,
    // shown as "expires in 2 min".
    const auto minutes = (remaining + minuteMs - 1) / minuteMs;
    if (remaining <= fiftyNineMinutesMs)
        return "expires in " + juce::String (minutes) + " min";
    // Rounded up again from whole minutes: 61 minutes give 120 / 60 = 2 hours. For days, 50 hours
    // give 73 / 24 = 3.
    const auto hours = (minutes + 59) / 60;
    if (remaining > fortySevenHoursMs)
        return "expires in " + juce::String ((hours + 23) / 24) + " days";
    return "expires in " + juce::String (hours) + (hours == 1 ? " hour" : " hours");
}

Menu buildProjectMenu (const CloudSnapshot& s, const ProjectMenuInputs& in)
{
    Menu out;
    // The builder fills out.actions directly while the rows collect in the builder, so the rows
    // have to be moved into the menu before it is returned.
    Builder menu (out.actions);
    addInvites (menu, s, in.nowMs);

    const bool bound = in.boundProjectId.isNotEmpty();
    // Stays in the menu without a bound project, but greyed out.
    menu.add ("Review older local recordings for upload...", { Act::reviewUploads, {}, {} }, bound);
    menu.separator();
    menu.header ("Open saved audio");
    menu.add ("My audio library", { Act::openPersonalLibrary, {}, {} });

    bool anyStopped = false;
    for (const auto& p : s.projects)
    {
        if (p.tombstoned)
            continue;
        // Tested before syncedHere, so a project the user left offers only the way back in,
        // whatever its sync state.
        if (p.left)
        {
            auto inner = menu.child();
            if (p.rejoinUnavailable)
                inner.info ("Ask whoever owns it to invite you again", askOwnerId);
            else
                inner.add ("Rejoin this project", { Act::rejoin, p.projectId, p.projectId });
            menu.submenu (titleOr (p.title, "Untitled project") + " (you left)", std::move (inner));
            continue;
        }
        if (! p.syncedHere)
        {
            // Only noted here; the second pass below lists these songs together under their own
            // header.
            anyStopped = true;
            continue;
        }
        auto inner = menu.child();
        inner.add ("Open as reference", { Act::openAsReference, p.projectId, p.projectId });
        // Three cases: with nothing bound the project can be chosen for recording, the bound
        // project shows a ticked row instead, and with another project bound neither row appears.
        if (! bound)
            inner.add ("Record into this project", { Act::recordInto, p.projectId, p.projectId });
        else if (p.projectId == in.boundProjectId)
            inner.info (in.sharedInSession ? "This DAW project records here (shared in a session)"
                                           : "This DAW project records here",
                        recordsHereId, true);
        inner.add ("Project sharing...", { Act::projectSharing, p.projectId, p.projectId });
        inner.separator();
        inner.add ("Stop syncing this song here", { Act::stopSyncing, p.projectId, p.projectId });
        menu.submenu (titleOr (p.title, "Untitled project"), std::move (inner));
    }

    if (anyStopped)
    {
        menu.separator();
        menu.header ("Songs you stopped syncing here");
        for (const auto& p : s.projects)
        {
            // Has to pick out the same projects that set anyStopped in the first pass. If the two
            // tests drift apart, a song drops out of the menu or the header stands over nothing.
            if (p.tombstoned || p.left || p.syncedHere)
                continue;
            auto inner = menu.child();
            inner.add ("Start syncing this song here again", { Act::startSyncing, p.projectId, p.projectId });
            menu.submenu (titleOr (p.title, "Untitled project"), std::move (inner));
        }
    }

    menu.separator();
    menu.add ("Join with an invite code...", { Act::joinWithCode, {}, {} });
    if (s.referenceOpen)
        menu.add ("Close saved audio", { Act::closeSavedAudio, {}, {} });
    out.items = std::move (menu.items);
    return out;
}

Menu buildMembersMenu (const CloudSnapshot& s, const juce::String& projectId)
{
    Menu out;
    // The member list belongs to one project at a time, so a list fetched for another project is
    // not shown under this one.
    if (projectId.isEmpty() || s.membersProjectId != projectId || findProject (s, projectId) == nullptr)
        return out;
    Builder menu (out.actions);
    menu.header ("Project members");
    int i = 0;
    for (const auto& m : s.members)
    {
        auto name = menuText (m.handle);
        // A blank handle is replaced by the member's place in the list: the third row, with i = 2,
        // reads "Member 3".
        if (name.trim().isEmpty())
            name = "Member " + juce::String (i + 1);
        // The empty check keeps members without an account id from being marked as the user while
        // the snapshot's own account id is empty too.
        if (m.accountId.isNotEmpty() && m.accountId == s.accountId)
            name << " (you)";
        menu.info (name, firstMemberId + i);
        ++i;
    }
    if (s.members.empty())
        menu.info ("No members found", noMembersId);
    out.items = std::move (menu.items);
    return out;
}

LeaveQuestion leaveQuestion()
{
    // The text quotes the menu item "Stop syncing this song here" and points to Rejoin, both built
    // in buildProjectMenu, so renaming them there means changing this text as well.
    return { "Leave this collaboration?",
             "You will not be part of this song any more. Your recordings stay in the song and stay yours, and "
             "nothing is deleted. This computer stops syncing the song, and this DAW project stops recording into "
             "it. You can come back later with Rejoin in Browse projects. If you only want the song out of your "
             "list on this computer, cancel and use Stop syncing this song here instead.",
             "Leave" };
}

LeaveQuestion leaveAndDeleteFirstQuestion()
{
    return { "Delete your recordings for good?",
             "Your recordings will be deleted from the cloud straight away, and this cannot be undone. You will be "
             "taken out of this song. Anyone else in it carries on with their own recordings, and anything they "
             "have already downloaded stays on their computer. You can rejoin at any time, but your deleted "
             "recordings do not come back. If you are the last one in it, the song ends here. If you want to "
             "leave but keep your recordings in the song, cancel and use Leave this collaboration instead.",
             "Delete for good" };
}

LeaveQuestion leaveAndDeleteSecondQuestion()
{
    return { "Your recordings will no longer exist in the cloud",
             "There is no undo and no waiting period. If you go on, your recordings are deleted from the cloud at "
             "once, and nobody can bring them back, not the people you share this song with, and not Tavorine. "
             "Are you sure?",
             "Yes, delete them" };
}

Menu buildSharingMenu (const CloudSnapshot& s, const SharingInputs& in)
{
    Menu out;
    const auto* project = findProject (s, in.projectId);
    if (project == nullptr)
        return out;
    Builder menu (out.actions);
    menu.header (titleOr (project->title, "Project sharing"));
    menu.add ("Members...", { Act::members, in.projectId, in.projectId });

    // For a project that is not active the inviting part is left out, and only the members and the
    // two leave items remain.
    if (in.active)
    {
        // Gathers the handles of this project's pending invites first, because each friend below
        // is looked up by id in that list to choose between an invite action and a disabled
        // "(invited)" row.
        juce::StringArray invited;
        for (const auto& invite : s.outgoingInvites)
            if (invite.projectId == in.projectId && modelIsPending (invite))
                invited.add (invite.toHandle);

        auto friends = menu.child();
        for (const auto& f : in.friends)
        {
            auto name = menuText (f.displayName);
            if (name.trim().isEmpty())
                name = "Friend";
            if (invited.contains (f.id))
                friends.info (name + " (invited)", invitedFriendId);
            else
                friends.add (name, { Act::inviteFriend, f.id, in.projectId });
        }
        // An empty list has two meanings, and the signed-in flag tells them apart.
        if (in.friends.empty())
            friends.info (in.friendsSignedIn ? "No friends yet" : "Sign in to see friends", noFriendsId);
        menu.submenu ("Invite a friend...", std::move (friends));

        for (const auto& invite : s.outgoingInvites)
        {
            if (invite.projectId != in.projectId || ! modelIsPending (invite))
                continue;
            auto inner = menu.child();
            inner.add ("Cancel invite", { Act::cancelInvite, invite.inviteId, in.projectId });
            menu.submenu (
                withExpiry ("Waiting: " + personOr (invite.toDisplayName, invite.toHandle), invite.expiresMs, in.nowMs),
                std::move (inner));
        }

        menu.add ("Make an invite code", { Act::makeInviteCode, in.projectId, in.projectId });
        // The snapshot holds a single code with the project it was made for, so the copy row
        // appears only in that project's menu. The code travels in the action's id, and the label
        // adds a comma only when the expiry is known.
        if (s.inviteProjectId == in.projectId && s.inviteCode.isNotEmpty())
        {
            const auto label = inviteExpiryLabel (s.inviteExpiresMs, in.nowMs);
            menu.add ("Copy invite code (works once" + (label.isEmpty() ? juce::String() : ", " + label) + ")",
                      { Act::copyInviteCode, s.inviteCode, in.projectId });
        }
    }

    menu.separator();
    menu.add ("Leave this collaboration...", { Act::leave, in.projectId, in.projectId });
    menu.add ("Leave and delete my recordings...", { Act::leaveAndDelete, in.projectId, in.projectId });
    out.items = std::move (menu.items);
    return out;
}

shell::CloudSyncView buildCloudSyncView (const CloudSnapshot& s, const ViewInputs& in)
{
    shell::CloudSyncView v;
    v.available = in.originConfigured;
    v.backupOn = in.syncOn;
    v.unavailableText = unavailableReason;
    v.stateText = in.statusLine;
    v.pendingChunks = in.pendingChunks;
    v.chunksUp = s.uploadedChunks;
    v.chunksDown = s.downloadedChunks;

    v.hasCloudProject = in.boundProjectId.isNotEmpty();
    // A bound project that is not in the snapshot's list still counts as a cloud project; only its
    // name is left unset.
    if (const auto* bound = v.hasCloudProject ? findProject (s, in.boundProjectId) : nullptr)
        v.cloudProjectName = menuText (bound->title);
    v.projectSharedByPartner = v.hasCloudProject && in.sharedInSession;
    v.placementsV2 = s.placementsV2;
    v.referencesEnabled = s.referenceOpen;
    v.busy = s.busy;

    // The order matters: a block that is too large hides the loading text, and the count of
    // recordings shows only when neither applies.
    if (s.blockExceedsWindow)
        v.savedAudioText = savedAudioBlockTooLarge;
    else if (s.loading)
        v.savedAudioText = savedAudioPreparing;
    else
        v.savedAudioText = juce::String ((int) s.referenceLanes.size()) + " recordings";
    // The projects, invites and saved audio are the account's: offered once the cloud named the account.
    v.showSavedAudio = s.accountId.isNotEmpty();
    v.audioLanesEnabled = s.placementsV2;
    v.savedAudioLoading = false;
    v.pendingInvites =
        (std::int32_t) std::count_if (s.incomingInvites.begin(), s.incomingInvites.end(), modelIsPending);

    v.usedBytes = s.storageUsedBytes;
    // A negative cap becomes 0, so the card never receives a quota below zero.
    v.quotaBytes = juce::jmax<std::int64_t> (0, s.storageCapBytes);
    v.storageNearlyFull = s.storageWarning;
    v.noticeText = s.noticeText;

    // The card has room for one issue. The sources below run from weakest to strongest, each
    // overwriting the one before: the status line, the snapshot's status text, then the selection
    // issue.
    juce::String issue;
    // With this status word the status line moves to the issue text and the state shows the fixed
    // "Not syncing", so the same sentence does not appear twice.
    if (in.statusWord == 5)
    {
        v.stateText = notSyncing;
        issue = in.statusLine;
    }
    if (s.statusText.isNotEmpty())
        issue = s.statusText;
    const auto& code = in.selectionIssueCode;
    // A preserved choice is never raised as an issue, and a pending recovery only while the status
    // word is 4. With any other code the selection text replaces what was set above.
    if (code.isNotEmpty() && code != selectionChoicePreserved &&
        (code != selectionRecoveryPending || in.statusWord == 4))
        issue = in.selectionIssueText;
    v.hasIssue = issue.isNotEmpty();
    v.errorText = issue;
    v.canRetry = v.hasIssue;
    return v;
}
} // namespace kestrove::rewrite::editor::cloudmenu
