// The user's cloud project actions: answering and withdrawing invites, joining by code, rejoining, leaving
// (keeping or deleting this account's own recordings), inviting a friend, and stopping or resuming a project's
// sync on this computer. Guards run on the message thread; answers arrive on the library thread and post the
// binding and settings changes back to it.

#include "plugin/PluginProcessor.h"

#include "cloud/CloudErrors.h"
#include "engine/foundation/DiagnosticsLog.h"
#include "engine/foundation/SettingsFile.h"
#include "engine/foundation/SettingsKeys.h"

namespace kestrove::rewrite
{
namespace
{
// The limit is inclusive: an id of 64 characters passes isValidInviteId and one of 65 is turned
// down before any request is made.
constexpr int inviteIdMaxChars = 64;
constexpr int maxJoinCodeChars = 2048;
constexpr int maxFriendHandleChars = 128;
// A longer message is cut to this length and still sent, whereas a friend handle or join code over
// its limit stops the whole action.
constexpr int maxInviteMessageChars = 512;

constexpr const char* rejoinDeletedText = "That cloud project was deleted, so there is nothing to rejoin. Your own "
                                          "recordings stay in your audio library.";
constexpr const char* rejoinNoRouteText = "This cloud cannot put you back in a project you left yet. Ask whoever "
                                          "owns it to invite you again.";
constexpr const char* rejoinRefusedText = "Tavorine could not put you back in that project. Ask whoever owns it to "
                                          "invite you again.";
constexpr const char* rejoinRetryText = "The cloud is not answering right now, so nothing about that project "
                                        "changed. Your place in it is as you left it. Try Rejoin again in a minute.";
constexpr const char* projectEndedText = "You were the last one in that song, so the song has ended. Your own "
                                         "recordings have been deleted from the cloud.";
constexpr const char* leftWithDeleteText =
    "You are out of that song, and your own recordings have been deleted from the cloud. Anyone else in it "
    "carries on, with their own recordings. Rejoin in Browse projects puts you back in the song, but your deleted "
    "recordings do not come back.";
constexpr const char* copyDeleteRetiredText = "Your recordings were already deleted from that song. Deleting them "
                                              "takes effect at once, so there is nothing to call off and nothing to "
                                              "undo.";
constexpr const char* alreadyEndedText = "That song has already ended, so there was nothing to leave. Your own "
                                         "recordings stay in your audio library.";
constexpr const char* removeRetryText = "The cloud is not answering right now, so nothing about that song changed. "
                                        "You are still in it and nothing was deleted. Try again in a minute.";
constexpr const char* removeRefusedText = "Tavorine could not take you out of that song, so nothing was deleted. "
                                          "Try again, or ask whoever you share it with whether the song is still "
                                          "there.";
constexpr const char* resumedText = "Tavorine is syncing that song on this computer again.";
constexpr const char* stoppedText = "Tavorine stopped syncing that song on this computer. You are still a "
                                    "collaborator, nothing was deleted, and the audio already on this computer is "
                                    "untouched. Start syncing it again from Browse projects.";
// Starts with a space because setCloudProjectSyncedHere appends it directly to stoppedText, and
// only when this DAW project's binding was actually suspended.
constexpr const char* suspendedText =
    " This DAW project no longer records into it, so new takes back up to a project of your own.";

// The id is concatenated into the request path, so the accepted characters are those a URL path
// segment carries without escaping; a slash, question mark or percent sign would change which
// route is called. The explicit empty check is needed because containsOnly is true for an empty
// string.
bool isValidInviteId (const juce::String& id)
{
    return id.isNotEmpty() && id.length() <= inviteIdMaxChars &&
           id.containsOnly ("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._~-");
}

// Wraps a fresh object so that the request carries an empty JSON object rather than a void value.
// The var takes a counted reference to the object, so nobody has to delete it.
juce::var emptyBody()
{
    return juce::var (new juce::DynamicObject());
}

// Accepts the cloud's named code as well as the form built from the bare HTTP status 410, so both
// lead to the same "deleted" or "ended" wording.
bool isTombstonedCode (const juce::String& code)
{
    return code == "project_tombstoned" || code == "http_410";
}
} // namespace

// Takes cloudStateMutex itself, and that mutex is not recursive, so a caller already holding it
// must write cloudState.statusText directly, as the failure handler of rejoinCloudProject does.
// This text is separate from the notice that setCloudNotice stores.
void PluginProcessor::setCloudStatus (const juce::String& text)
{
    const std::lock_guard<std::mutex> lock (cloudStateMutex);
    cloudState.statusText = text;
}

// Sends the yes or no, then drops the invite from the incoming list whichever way the request
// ends. A project is offered for binding only after an acceptance that led to membership; a
// decline just refreshes the project list.
void PluginProcessor::answerCloudProjectInvite (const juce::String& inviteId, bool accept)
{
    if (! isValidInviteId (inviteId))
        return;
    // Both answer handlers share this and may run long after the method has returned, so the id is
    // captured by value. The lock is taken inside because the answers arrive on the library
    // thread. If the row is already gone, the erase does nothing.
    const auto removeRow = [this, inviteId]
    {
        const std::lock_guard<std::mutex> lock (cloudStateMutex);
        auto& rows = cloudState.incomingInvites;
        rows.erase (std::remove_if (rows.begin(), rows.end(),
                                    [&inviteId] (const CloudProjectInvite& row) { return row.inviteId == inviteId; }),
                    rows.end());
    };
    auto* body = new juce::DynamicObject();
    body->setProperty ("accept", accept);
    runCloudCommand (
        "POST", "/v1/projects/invites/" + inviteId + "/answer", juce::var (body),
        [this, removeRow, accept] (const juce::var& reply)
        {
            removeRow();
            // Only an explicit false counts as not joined. A reply without the field reads as
            // joined, so with accept true an empty reply still reaches the offer, while joined set
            // to false skips it.
            const bool joined = ! reply["joined"].isBool() || (bool) reply["joined"];
            if (accept && joined)
                offerCloudProjectBinding (reply["projectId"].toString());
            refreshCloudProjects();
        },
        [removeRow] (const juce::String&, int) { removeRow(); });
}

void PluginProcessor::cancelCloudProjectInvite (const juce::String& inviteId)
{
    if (! isValidInviteId (inviteId))
        return;
    // The list is fetched again after success instead of being edited here. No failure handler is
    // passed, so this method changes no state of its own when the request fails.
    runCloudCommand ("POST", "/v1/projects/invites/" + inviteId + "/cancel", emptyBody(),
                     [this] (const juce::var&) { refreshCloudInvites(); }, {});
}

// The code travels in the JSON body, not in the path, so its length is checked but its characters
// are not. Success offers the joined project to the user rather than binding this DAW project to
// it at once.
void PluginProcessor::joinCloudProject (const juce::String& inviteCode)
{
    if (inviteCode.isEmpty() || inviteCode.length() > maxJoinCodeChars)
        return;
    auto* body = new juce::DynamicObject();
    body->setProperty ("invite", inviteCode);
    runCloudCommand ("POST", "/v1/projects/join", juce::var (body),
                     [this] (const juce::var& reply)
                     {
                         offerCloudProjectBinding (reply["projectId"].toString());
                         refreshCloudProjects();
                     },
                     {});
}

// Asks the cloud to restore a membership the user gave up. The local checks come first, so a
// project that cannot be rejoined costs no request; the answer then either re-opens the project
// for binding or decides whether Rejoin may be tried again.
void PluginProcessor::rejoinCloudProject (const juce::String& projectId)
{
    if (! engine::isValidCloudProjectId (projectId))
        return;
    {
        const std::lock_guard<std::mutex> lock (cloudStateMutex);
        // There are two levels of withdrawal: rejoinUnavailable blocks the action for all
        // projects, while rejoinWithdrawnIds blocks single ones. Both are set by the failure
        // handler below.
        if (rejoinUnavailable || rejoinWithdrawnIds.contains (projectId) || ! cloudAccountKnown)
            return;
        // The iterator points into a list the lock protects, so it must not be used after this
        // block. The lock is also released before the command is started, since its handlers take
        // the same mutex.
        const auto row = std::find_if (cloudState.projects.begin(), cloudState.projects.end(),
                                       [&projectId] (const CloudProject& p) { return p.projectId == projectId; });
        if (row == cloudState.projects.end() || ! row->left || row->tombstoned)
            return;
    }
    runCloudCommand (
        "POST", "/v1/projects/" + projectId + "/rejoin", emptyBody(),
        [this, projectId] (const juce::var& reply)
        {
            // As with an accepted invite, a reply without the field counts as success. Here the
            // value changes only the log text: an existing member still gets the binding offer and
            // the refresh.
            const bool rejoined = ! reply["rejoined"].isBool() || (bool) reply["rejoined"];
            // Without this, a refusal noted earlier in the session would make
            // adoptSharedCloudProject go on ignoring the project when a peer shares it, although
            // the account is a member again.
            cloudEnrollment.forgetRefusal (projectId);
            {
                const std::lock_guard<std::mutex> lock (cloudStateMutex);
                rejoinWithdrawnIds.removeString (projectId);
            }
            engine::logToDiagnostics ("CLOUD: rejoined cloud project " + projectId +
                                      (rejoined ? "" : " (already a member; nothing changed)"));
            offerCloudProjectBinding (projectId);
            refreshCloudProjects();
        },
        [this, projectId] (const juce::String& code, int status)
        {
            const bool retryable = isRetryableCloudError (code);
            // A 404 is taken to mean that the server has no rejoin route at all, not that this one
            // project is missing, so it turns the action off for all projects.
            const bool noRoute = code == "http_404" || code == "not_found";
            {
                const std::lock_guard<std::mutex> lock (cloudStateMutex);
                if (noRoute)
                    rejoinUnavailable = true;
                // A retryable error leaves the id off the list, so the next attempt passes the
                // check at the top. Other errors block further attempts until a successful rejoin
                // removes the id.
                if (! retryable)
                    rejoinWithdrawnIds.addIfNotAlreadyThere (projectId);
                // The order matters: a deleted project and a missing route each have their own
                // explanation, and testing for a permanent refusal first would hide them behind
                // the general wording. For example, http_410 gives the deleted text before
                // retryable is looked at.
                cloudState.statusText = isTombstonedCode (code) ? rejoinDeletedText
                                        : noRoute               ? rejoinNoRouteText
                                        : ! retryable           ? rejoinRefusedText
                                                                : rejoinRetryText;
            }
            const auto ending = retryable ? " - the cloud decided nothing; membership is unchanged and Rejoin stays "
                                            "offered"
                                : noRoute
                                    ? " - this server has no rejoin route, so Rejoin is withdrawn"
                                    : " - permanent for this project; only the owner can invite this account back";
            // The error code is part of the rate-limit key, so repeats of one failure are limited
            // together without silencing a different failure.
            engine::logRateLimited ("cloud-rejoin-" + code, "CLOUD: could not rejoin cloud project " + projectId +
                                                                " (http " + juce::String (status) + ", " + code + ")" +
                                                                ending);
        });
}

// Leaves the project without asking for any recordings to be deleted. The binding is released only
// after the cloud has accepted, so a failed request leaves this DAW project bound as it was.
void PluginProcessor::leaveCloudProject (const juce::String& projectId)
{
    if (! engine::isValidCloudProjectId (projectId) || ! isActiveCloudProject (projectId, false))
        return;
    runCloudCommand ("POST", "/v1/projects/" + projectId + "/leave", emptyBody(),
                     [this, projectId] (const juce::var&)
                     {
                         // The answer arrives on the library thread, while the binding and the
                         // settings file are changed on the message thread, so the release is
                         // posted there.
                         deliverMessageThreadEvent ([this, projectId] { releaseLeftCloudProject (projectId); });
                         refreshCloudProjects();
                     },
                     {});
}

// Differs from leaveCloudProject in the route, which also deletes this account's recordings from
// the cloud, and in telling the user the outcome both on success and on failure.
void PluginProcessor::leaveCloudProjectAndRemoveMyCopy (const juce::String& projectId)
{
    if (! engine::isValidCloudProjectId (projectId) || ! isActiveCloudProject (projectId, false))
        return;
    runCloudCommand (
        "POST", "/v1/projects/" + projectId + "/tombstone", emptyBody(),
        [this, projectId] (const juce::var& reply)
        {
            // A missing field here means the project goes on, the opposite default to joined and
            // rejoined, so the user is told that the song has ended only when the cloud says so
            // explicitly.
            const bool ended = reply["projectEnded"].isBool() && (bool) reply["projectEnded"];
            deliverMessageThreadEvent (
                [this, projectId, ended]
                {
                    // The release must run first because it clears the notice; with the two calls
                    // swapped, the user would never see the outcome text.
                    releaseLeftCloudProject (projectId);
                    setCloudNotice (ended ? projectEndedText : leftWithDeleteText);
                });
            engine::logToDiagnostics ("CLOUD: left cloud project " + projectId +
                                      " and asked for this account's own copy to be reclaimed" +
                                      (ended ? " - it was the last active member, so the project ended"
                                             : " - other members remain, so the project carries on and this "
                                               "account is simply out of it with Rejoin available"));
            refreshCloudProjects();
        },
        [this, projectId] (const juce::String& code, int status)
        {
            const bool retryable = isRetryableCloudError (code);
            // The specific codes are tested before the general retryable test, so an already
            // finished deletion or an ended song is not reported as a refusal or a reason to try
            // again.
            setCloudStatus (code == "copy_delete_retired" ? copyDeleteRetiredText
                            : isTombstonedCode (code)     ? alreadyEndedText
                            : retryable                   ? removeRetryText
                                                          : removeRefusedText);
            engine::logRateLimited ("cloud-remove-my-copy-" + code,
                                    "CLOUD: could not leave cloud project " + projectId +
                                        " and remove this account's copy (http " + juce::String (status) + ", " + code +
                                        ")" +
                                        (retryable ? " - the cloud decided nothing: membership is unchanged and no "
                                                     "recording was queued for removal"
                                                   : " - permanent for this project; nothing was removed"));
        });
}

void PluginProcessor::inviteFriendToCloudProject (const juce::String& projectId, const juce::String& friendHandle,
                                                  const juce::String& message)
{
    if (! engine::isValidCloudProjectId (projectId) || ! isActiveCloudProject (projectId, false) ||
        friendHandle.isEmpty() || friendHandle.length() > maxFriendHandleChars)
        return;
    auto* body = new juce::DynamicObject();
    body->setProperty ("friendHandle", friendHandle);
    // An empty message is left out of the body altogether. One of 600 characters is sent as its
    // first 512.
    if (message.isNotEmpty())
        body->setProperty ("message", message.substring (0, maxInviteMessageChars));
    runCloudCommand ("POST", "/v1/projects/" + projectId + "/invites", juce::var (body),
                     [this] (const juce::var&) { refreshCloudInvites(); }, {});
}

// Keeps the list of projects this computer does not sync, in memory and in the settings file.
// Returns true only if the list changed and was written, which callers use to decide whether
// anything else must be updated.
bool PluginProcessor::updateNotSyncedHere (const juce::String& projectId, bool synced)
{
    juce::StringArray ids;
    {
        const std::lock_guard<std::mutex> lock (cloudStateMutex);
        const bool listed = cloudProjectsNotSyncedHere.contains (projectId);
        // The list holds the projects that are not synced, hence the negation. With synced false
        // and the id already listed, both sides are true and nothing is left to do; with synced
        // true and the id listed, they differ and the id is removed.
        if (listed == ! synced)
            return false;
        if (synced)
            cloudProjectsNotSyncedHere.removeString (projectId);
        else if (cloudProjectsNotSyncedHere.size() < engine::maxCloudProjectsNotSyncedHere)
            cloudProjectsNotSyncedHere.add (projectId);
        else
            return false;
        cloudProjectsNotSyncedHere.sort (false);
        // The copy lets the settings file be written after the lock is released, so threads
        // waiting for cloudStateMutex do not wait for the disk.
        ids = cloudProjectsNotSyncedHere;
    }
    auto& settings = engine::settingsFile();
    engine::writeCloudProjectsNotSyncedHere (settings, ids);
    settings.save();
    return true;
}

// Changes a preference of this computer and leaves membership alone. If the list did not change,
// the method stops before touching the binding, the notice or the sync setup.
void PluginProcessor::setCloudProjectSyncedHere (const juce::String& projectId, bool synced)
{
    if (! engine::isValidCloudProjectId (projectId) || ! updateNotSyncedHere (projectId, synced))
        return;

    // Short-circuiting keeps suspend from being called on a resume. Its result tells whether this
    // DAW project was bound to the stopped project, which decides the extra sentence in the notice
    // and the log.
    const bool suspended = ! synced && cloudBinding.suspend (projectId);
    if (synced)
        cloudBinding.resume (projectId);
    setCloudNotice (synced ? juce::String (resumedText)
                           : juce::String (stoppedText) + (suspended ? suspendedText : ""));
    engine::logToDiagnostics ("CLOUD: " + juce::String (synced ? "resumed" : "stopped") + " syncing cloud project " +
                              projectId + " on this computer" +
                              (suspended ? " and suspended this DAW project's binding to it" : "") +
                              " - a local preference only: no cloud call was made, membership is unchanged, and no "
                              "audio was deleted");
    // Runs after both the list and the binding have their new values, so that sync and capture
    // consent are worked out from the final state.
    configureCloudSync();
    refreshCloudCaptureConsent();
}

// Shared by both ways of leaving and runs on the message thread. Removes the local traces of the
// membership: the not-synced entry, the current notice and the binding.
void PluginProcessor::releaseLeftCloudProject (const juce::String& projectId)
{
    // Passing true takes the project off the not-synced list. An entry left behind would make
    // adoptSharedCloudProject ignore the project even after a later rejoin.
    const bool listChanged = updateNotSyncedHere (projectId, true);
    setCloudNotice ({});
    const bool released = cloudBinding.releaseLeft (projectId);
    if (released)
        engine::logToDiagnostics ("CLOUD: left cloud project " + projectId +
                                  " and unbound this DAW project from it, so nothing uploads into a project this "
                                  "account is no longer a member of. Rejoin puts both back.");
    // Either change alone is enough to need a new setup. If the project was neither bound nor
    // listed, sync is left running undisturbed.
    if (released || listChanged)
    {
        configureCloudSync();
        refreshCloudCaptureConsent();
    }
}

} // namespace kestrove::rewrite
