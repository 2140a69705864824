#pragma once

#include "friends/FriendRecords.h"
#include "plugin/ProcessorSnapshots.h"
#include "shell/cloud/CloudSyncView.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <vector>

namespace kestrove::rewrite::editor::cloudmenu
{
// Ids of the informational items: disabled, and beyond any action's position, so that choosing one runs nothing.
constexpr int noMembersId = 100000;
constexpr int firstMemberId = 100001;
constexpr int inviteMessageId = 900000;
constexpr int recordsHereId = 900001;
constexpr int askOwnerId = 900002;
constexpr int invitedFriendId = 910000;
constexpr int noFriendsId = 910001;

constexpr int maxJoinCodeChars = 2048;

// What a chosen item does; the editor maps each kind onto a processor operation or an editor routine.
enum class Act
{
    acceptInvite,
    declineInvite,
    recordInto,
    projectSharing,
    stopSyncing,
    rejoin,
    startSyncing,
    joinWithCode,
    closeSavedAudio,
    members,
    inviteFriend,
    cancelInvite,
    makeInviteCode,
    copyInviteCode,
    leave,
    leaveAndDelete,
    reviewUploads,
    openPersonalLibrary,
    openAsReference
};

struct Action
{
    Act act;
    // The invite, project or friend the action is for (the copy item: the code as the menu showed it).
    juce::String id;
    juce::String projectId;

    bool operator== (const Action& o) const { return act == o.act && id == o.id && projectId == o.projectId; }
};

// One entry of a cloud menu. An action item's id is its 1-based position in the menu's action list, submenus
// included; an informational item carries its fixed id.
struct Item
{
    enum Kind
    {
        action,
        info,
        header,
        separator,
        submenu
    };
    Kind kind = action;
    juce::String text;
    int id = 0;
    bool enabled = true;
    bool ticked = false;
    std::vector<Item> children;
};

struct Menu
{
    std::vector<Item> items;
    std::vector<Action> actions;
};

// What the project menu needs beside the snapshot: the bound project (empty: none) and whether it is the
// session's project.
struct ProjectMenuInputs
{
    juce::String boundProjectId;
    bool sharedInSession = false;
    std::int64_t nowMs = 0;
};

// The account's projects with their invites, songs not synced here, joining by code and closing saved audio.
Menu buildProjectMenu (const CloudSnapshot& s, const ProjectMenuInputs& in);
// "Project members" and one disabled row per member; empty when the snapshot holds no list for that project, or
// the project is no longer listed.
Menu buildMembersMenu (const CloudSnapshot& s, const juce::String& projectId);

struct SharingInputs
{
    juce::String projectId;
    // The project is listed, neither left nor ended.
    bool active = false;
    bool friendsSignedIn = false;
    std::vector<engine::friends::Friend> friends;
    std::int64_t nowMs = 0;
};
// The sharing menu of one project; empty when the snapshot does not list it.
Menu buildSharingMenu (const CloudSnapshot& s, const SharingInputs& in);

// The two leave questions and their texts.
struct LeaveQuestion
{
    juce::String title, message, confirmLabel;
};
LeaveQuestion leaveQuestion();
LeaveQuestion leaveAndDeleteFirstQuestion();
LeaveQuestion leaveAndDeleteSecondQuestion();

// "" when unknown (<= 0), "expired" once past, else "expires in N min", "N hour(s)" or "N days".
juce::String inviteExpiryLabel (std::int64_t expiresMs, std::int64_t nowMs);

// A display text from the cloud: control characters become spaces and it is cut to `maxChars`, so that a title
// cannot break a menu line or stretch it without end.
juce::String menuText (const juce::String& text, int maxChars = 120);

// Everything the card's record is made from beside the snapshot.
struct ViewInputs
{
    bool originConfigured = false;
    bool syncOn = false;
    std::int32_t statusWord = 0;
    juce::String statusLine;
    std::int32_t pendingChunks = 0;
    juce::String selectionIssueCode;
    juce::String selectionIssueText;
    juce::String boundProjectId;
    bool sharedInSession = false;
};
shell::CloudSyncView buildCloudSyncView (const CloudSnapshot& s, const ViewInputs& in);

constexpr const char* unavailableReason =
    "No cloud origin is configured for this build, so sync stays off and makes no network calls.";
} // namespace kestrove::rewrite::editor::cloudmenu
