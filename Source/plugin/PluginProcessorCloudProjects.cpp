// Which cloud project this DAW project records into: the user's choice, a session peer's share, the cloud's
// refusal, and the session enrollment capability that steers every member of a live session into one project.
// Entry points run on the message thread; command answers arrive on the library thread and post back.

#include "plugin/PluginProcessor.h"

#include "cloud/CloudErrors.h"
#include "engine/foundation/SettingsKeys.h"
#include "engine/foundation/DiagnosticsLog.h"
#include "engine/wire/WireProtocol.h"

namespace kestrove::rewrite
{
namespace
{
// These codes speak about the project, not the invite: a new token would not help. The redeem
// handler reports them as forbidden and gives up an existing binding to that project.
bool isForbiddenMembershipCode (const juce::String& code)
{
    return code == "project_forbidden" || code == "project_tombstoned" || code == "http_410";
}

// These codes speak about the token, so a fresh one from the host may still work. A 404 counts
// here as an unknown invite, unlike in rejoinCloudProject, where it means a missing route.
bool isSpentInviteCode (const juce::String& code)
{
    return code == "invite_invalid" || code == "invite_expired" || code == "invite_exhausted" || code == "not_found" ||
           code == "http_404";
}
} // namespace

// Connects the peer session to the project logic: a shared project id leads to adoption, a
// received capability is redeemed, and a connecting peer is handed the current offer. The hooks
// capture this, so they must not be called after the processor is gone.
void PluginProcessor::installCloudProjectHooks()
{
    auto& hooks = connectivity.peerSessionHooks;
    hooks.adoptPeerCloudProject = [this] (const juce::String& projectId, std::uint32_t slot)
    { adoptSharedCloudProject (projectId, (int) slot); };
    hooks.redeemCloudEnrollment = [this] (const juce::String& projectId, const juce::String& token)
    { redeemCloudSessionEnrollment (projectId, token); };
    // A newly connected peer is offered the capability, and the capability is renewed when it runs short.
    hooks.cloudEnrollmentOffer = [this]
    {
        // Built from what is held now, so the block may be empty for the first peer. The next call
        // then posts a mint, and its broadcast brings the new capability to the connected peers
        // later.
        auto offer = buildCloudSessionEnrollmentOffer();
        ensureCloudSessionEnrollment();
        return offer;
    };
}

// An empty text clears the notice. Takes cloudStateMutex, so it must not be called with that lock
// held.
void PluginProcessor::setCloudNotice (const juce::String& text)
{
    const std::lock_guard<std::mutex> lock (cloudStateMutex);
    cloudNoticeText = text;
}

bool PluginProcessor::isCloudProjectNotSyncedHere (const juce::String& projectId) const
{
    const std::lock_guard<std::mutex> lock (cloudStateMutex);
    return cloudProjectsNotSyncedHere.contains (projectId);
}

// Applies the user's own choice of project. The pending offer is cleared first and stays cleared
// even if bindByUser turns the choice down; in that case the notice and the sync setup remain as
// they were.
void PluginProcessor::bindCloudProject (const juce::String& projectId)
{
    {
        const std::lock_guard<std::mutex> lock (cloudStateMutex);
        cloudState.bindingOfferProjectId.clear();
        cloudState.bindingOfferTitle.clear();
    }
    const auto isActive = [this] (const juce::String& id) { return isActiveCloudProject (id, false); };
    // This check locks cloudStateMutex, which is why the block above must have released it before
    // bindByUser runs.
    const auto notSynced = [this] (const juce::String& id) { return isCloudProjectNotSyncedHere (id); };
    if (! cloudBinding.bindByUser (projectId, isActive, notSynced))
        return;
    setCloudNotice ({});
    configureCloudSync();
    refreshCloudCaptureConsent();
}

void PluginProcessor::clearCloudProjectBindingOffer()
{
    const std::lock_guard<std::mutex> lock (cloudStateMutex);
    cloudState.bindingOfferProjectId.clear();
    cloudState.bindingOfferTitle.clear();
}

void PluginProcessor::closeSavedAudio()
{
    // Restored-open marks the choice as the user's: the processor opens the bound project's recordings by itself
    // only while no choice was made.
    const auto view = cloudBinding.referenceView();
    // The project and personal references are read from the current view and handed back
    // unchanged, along with the current capture owner, so closing does not lose them.
    cloudBinding.applyReferenceState (view.project, view.personal, false, cloudBinding.captureOwner(), true);
    // The generation moves on before the sync is configured, so that configureReferenceSync
    // already runs under the new number.
    referenceGeneration.fetch_add (1);
    configureReferenceSync();
}

// Takes up a project that was acquired for this DAW project, on the message thread. The id is
// captured by value because the posted work outlives the caller's reference.
void PluginProcessor::handleAcquiredCloudProject (const juce::String& projectId)
{
    deliverMessageThreadEvent (
        [this, projectId]
        {
            // Sync and consent are set up again whatever the result, but the peers are told and
            // the list is refreshed only when the project was really bound, so a repeated call
            // does not send the id round the session again.
            const bool bound = cloudBinding.bindAcquiredProject (projectId);
            configureCloudSync();
            refreshCloudCaptureConsent();
            if (! bound)
                return;
            connectivity.broadcastToPeers (engine::WireProtocol::encodeCloudProject (projectId));
            refreshCloudProjects();
        });
}

// Follows a project id shared by a session peer, provided that this computer syncs it, the account
// was not refused it and no other project is bound. A peer's share does not replace an existing
// binding. Also called by applyEnrollmentRedeemed once the account has become a member.
void PluginProcessor::adoptSharedCloudProject (const juce::String& projectId, int slot)
{
    if (! engine::isValidCloudProjectId (projectId))
        return;
    // Noted before the checks below, so the share is remembered even when it cannot be adopted
    // yet. applyEnrollmentRedeemed looks it up through sharedSlot to decide whether to bind.
    cloudEnrollment.noteShared (projectId, slot);

    if (isCloudProjectNotSyncedHere (projectId))
    {
        engine::logRateLimited ("cloud-not-synced-here", "CLOUD: ignoring shared cloud project " + projectId +
                                                             " - this computer has stopped syncing that song");
        return;
    }
    // Peers may share the same id repeatedly; returning here keeps such repeats from restarting
    // the sync setup or filling the log.
    if (cloudBinding.binding().boundProjectId == projectId)
        return;
    // Without this check, a refused project would be bound again at the next share, refused again
    // by the cloud and released again, for as long as the peer kept sharing it.
    if (cloudEnrollment.isRefused (projectId))
    {
        engine::logRateLimited ("cloud-refused-project",
                                "CLOUD: ignoring shared cloud project " + projectId +
                                    " - this account was refused access to it earlier in this session");
        return;
    }

    juce::String bound;
    if (cloudBinding.adoptShared (projectId, bound) != CloudProjectBinding::Adoption::adopted)
    {
        // The variable bound is filled in by adoptShared. The log entry is written only for a real
        // conflict, such as a share of project A while this DAW project is bound to B.
        if (bound != projectId)
            engine::logToDiagnostics ("CLOUD: peer shared project " + projectId +
                                      " but this project is already bound to " + bound +
                                      " - keeping the persisted binding");
        return;
    }

    engine::logToDiagnostics ("CLOUD: adopted shared cloud project " + projectId + " from session peer slot " +
                              (slot < 0 ? juce::String ("unknown") : juce::String (slot)) + " at " +
                              juce::Time::getCurrentTime().toISO8601 (true) +
                              " (persists with this DAW project on the next save)");
    setCloudNotice ({});
    configureCloudSync();
    refreshCloudCaptureConsent();
}

// Hands the refusal over to the message thread, where bindings are changed. The strings are copied
// into the posted work.
void PluginProcessor::handleCloudProjectAccessDenied (const juce::String& projectId, int status,
                                                      const juce::String& code, bool accountConfirmed)
{
    deliverMessageThreadEvent ([this, projectId, status, code, accountConfirmed]
                               { releaseRefusedCloudProject (projectId, status, code, accountConfirmed); });
}

// Unbinds a project the cloud has refused, remembers the refusal against later shares and tells
// the user why. The steps are taken only for a confirmed account and a binding that was really
// released.
void PluginProcessor::releaseRefusedCloudProject (const juce::String& projectId, int status, const juce::String& code,
                                                  bool accountConfirmed)
{
    if (projectId.isEmpty())
        return;
    // An unconfirmed account can be refused for reasons that have nothing to do with the project.
    // Releasing here would lose a valid binding, so it is kept and no refusal is recorded.
    if (! accountConfirmed)
    {
        engine::logToDiagnostics ("CLOUD: project " + projectId + " answered " + code + " (http " +
                                  juce::String (status) + ") while this account is not confirmed" +
                                  " - keeping the binding, this is an account problem, not a project one");
        return;
    }
    // If nothing was released, the method ends without noting a refusal or showing a notice, so a
    // second answer about a project already let go does not disturb the current one.
    if (! cloudBinding.releaseBinding (projectId))
        return;
    cloudEnrollment.noteRefused (projectId, code);
    engine::logToDiagnostics ("CLOUD: released the binding to cloud project " + projectId +
                              " - this account has no access to it (http " + juce::String (status) + ", " + code +
                              "). This DAW project is unbound; the next cloud act binds it to a project this "
                              "account owns.");
    // The user learns why the project stopped syncing; the list shows what the account can still reach.
    setCloudNotice (cloudErrorMessage (code, status));
    configureCloudSync();
    refreshCloudCaptureConsent();
    refreshCloudProjects();
}

//==============================================================================================================
// The session enrollment capability.

juce::MemoryBlock PluginProcessor::buildCloudSessionEnrollmentOffer()
{
    const auto offer =
        cloudEnrollment.offerFor (cloudBinding.binding().boundProjectId, juce::Time::currentTimeMillis());
    if (offer.token.isEmpty())
        return {};
    return engine::WireProtocol::encodeCloudEnrollment (offer.projectId, offer.token);
}

void PluginProcessor::broadcastCloudSessionEnrollment()
{
    auto offer = buildCloudSessionEnrollmentOffer();
    if (offer.getSize() == 0)
        return;
    // The block is moved into the posted work, which then owns it until the peers have been
    // served. The offer is built before posting, so it reflects the binding at the time of the
    // call.
    deliverMessageThreadEvent ([this, offer = std::move (offer)] { connectivity.broadcastToPeers (offer); });
}

// May be called freely: the posted mint checks its own conditions, and beginMint decides whether a
// request is needed.
void PluginProcessor::ensureCloudSessionEnrollment()
{
    deliverMessageThreadEvent ([this] { mintCloudSessionEnrollment(); });
}

// Slots are numbered from 1 up to and including slotCount, and a slot may be empty, hence the null
// check before live is read. The table's mutex is held for the whole scan, as slotLocked is called
// under it.
bool PluginProcessor::anyPeerLive()
{
    const std::lock_guard<std::mutex> lock (peerSlots.getMutex());
    for (int slot = 1; slot <= PeerSlotTable::slotCount; ++slot)
        if (auto* peer = peerSlots.slotLocked (slot); peer != nullptr && peer->live.load())
            return true;
    return false;
}

// Obtains the invite that lets the session's peers join the bound project. Does nothing without a
// bound, active and locally synced project and at least one live peer, so no capability is created
// that nobody could receive.
void PluginProcessor::mintCloudSessionEnrollment()
{
    const auto bound = cloudBinding.binding().boundProjectId;
    const auto handle = getProjectHandle();
    if (bound.isEmpty() || ! isActiveCloudProject (bound, false) || isCloudProjectNotSyncedHere (bound) ||
        ! anyPeerLive())
        return;

    // There are three ways on from here: broadcast sends out the capability already held, send
    // requests a new one, and other results end the call. After send, the answer must reach
    // mintAnswered or mintFailed, which close the attempt.
    const auto decision = cloudEnrollment.beginMint (bound, handle, juce::Time::currentTimeMillis());
    if (decision == CloudEnrollment::Mint::broadcast)
        broadcastCloudSessionEnrollment();
    if (decision != CloudEnrollment::Mint::send)
        return;

    auto* body = new juce::DynamicObject();
    // The route is the one used for inviting a friend; the session scope in place of a friend
    // handle is what tells the cloud which kind of invite is wanted.
    body->setProperty ("scope", "session");
    runCloudCommand (
        "POST", "/v1/projects/" + bound + "/invites", juce::var (body),
        [this, bound, handle] (const juce::var& reply)
        {
            // The reply may carry the token under either name, with invite taking precedence. If
            // neither is there, the result is an empty string, which is left to mintAnswered to
            // judge.
            const auto token = reply.hasProperty ("invite") ? reply["invite"].toString() : reply["token"].toString();
            // Going through double accepts the number however the JSON parser stored it, and
            // millisecond times are small enough for a double to hold exactly. A missing field
            // gives 0.
            const auto expiresMs = reply.hasProperty ("expiresMs") ? (std::int64_t) (double) reply["expiresMs"] : 0;
            // The project and handle are those from the time of the request, not the present ones,
            // so the answer is filed under what it was asked for. When it is rejected, nothing is
            // broadcast.
            if (! cloudEnrollment.mintAnswered (bound, handle, token, expiresMs))
            {
                engine::logToDiagnostics ("CLOUD: the session enrollment capability for " + bound +
                                          " came back in a shape this build cannot send (length " +
                                          juce::String (token.length()) +
                                          ") - peers will fall back to their own projects");
                return;
            }
            engine::logToDiagnostics ("CLOUD: minted the session enrollment capability for project " + bound +
                                      " (one per session; the previous one, if any, is now revoked)");
            // Must follow mintAnswered, because the broadcast reads the token back from
            // cloudEnrollment instead of taking it from this reply.
            broadcastCloudSessionEnrollment();
        },
        [this, bound] (const juce::String& code, int status)
        {
            cloudEnrollment.mintFailed();
            engine::logRateLimited ("cloud-enrollment-mint",
                                    "CLOUD: could not mint a session enrollment capability for " + bound + " (http " +
                                        juce::String (status) + ", " + code +
                                        ") - peers keep their own cloud projects for this session");
        });
}

// Uses a capability received from a peer to make this account a member of the session's project.
// Joining does not bind by itself; applyEnrollmentRedeemed goes on to that only if a peer has also
// shared the project id.
void PluginProcessor::redeemCloudSessionEnrollment (const juce::String& projectId, const juce::String& token)
{
    if (! engine::isValidCloudProjectId (projectId) || ! CloudEnrollment::isUsableToken (token))
        return;

    // beginRedeem decides before any request, so repeated offers do not turn into repeated joins.
    // An own or spent token is an ordinary case and passes without a log entry.
    switch (cloudEnrollment.beginRedeem (projectId, token))
    {
        case CloudEnrollment::Redeem::refusedMembership:
            engine::logRateLimited ("cloud-enrollment-refused",
                                    "CLOUD: ignoring a session enrollment offer for " + projectId +
                                        " - this account was refused membership of it earlier in this session");
            return;
        case CloudEnrollment::Redeem::flood:
            engine::logRateLimited ("cloud-enrollment-flood",
                                    "CLOUD: ignoring further session enrollment offers this session - a peer has "
                                    "sent more distinct capabilities than any honest host mints");
            return;
        case CloudEnrollment::Redeem::own:
        case CloudEnrollment::Redeem::spent:
            return;
        case CloudEnrollment::Redeem::send:
            break;
    }

    auto* body = new juce::DynamicObject();
    body->setProperty ("invite", token);
    runCloudCommand (
        "POST", "/v1/projects/join", juce::var (body),
        [this, projectId, token] (const juce::var& reply) { applyEnrollmentRedeemed (projectId, token, reply); },
        [this, projectId, token] (const juce::String& code, int status)
        {
            const bool forbidden = isForbiddenMembershipCode (code);
            const bool spent = isSpentInviteCode (code);
            const bool retryable = isRetryableCloudError (code);
            // The first flag judges the project, the second the token. For example, invite_expired
            // gives false and true, so a new token may be tried, while a retryable code in neither
            // group gives false and false and rules out nothing.
            cloudEnrollment.redeemFailed (projectId, token, forbidden, spent || ! retryable);
            const auto ending = forbidden ? " - permanent, so it will not be asked again"
                                : (spent || ! retryable)
                                    ? " - that capability is spent; a fresh one from the host would be tried"
                                    : " - the cloud did not decide; nothing changes";
            engine::logRateLimited ("cloud-enrollment-join-" + code,
                                    "CLOUD: this account was not enrolled in the session's cloud project " + projectId +
                                        " (http " + juce::String (status) + ", " + code + ")" + ending);
            // If this DAW project is already bound to the refused project, the refusal takes the
            // same path as one met during sync, including the check that the account is confirmed.
            if (forbidden && cloudBinding.binding().boundProjectId == projectId)
                handleCloudProjectAccessDenied (projectId, status, code, getCloudAccountFlags().confirmed);
        });
}

// Finishes a successful join. The list is refreshed either way, but the binding needs two things
// together: the membership just gained and a peer's share of the same project id.
void PluginProcessor::applyEnrollmentRedeemed (const juce::String& projectId, const juce::String& token,
                                               const juce::var& reply)
{
    const auto admitted = reply["projectId"].toString();
    // The offer and the token come from a peer, so the project named in the cloud's reply is
    // compared with the one offered. A different id ends the matter before success is recorded; a
    // reply that names no project is accepted as the offered one.
    if (admitted.isNotEmpty() && admitted != projectId)
    {
        engine::logToDiagnostics ("CLOUD: a session enrollment capability offered for " + projectId +
                                  " actually admitted this account to " + admitted +
                                  " - not binding this DAW project to either");
        return;
    }
    const bool alreadyMember = reply["alreadyMember"].isBool() && (bool) reply["alreadyMember"];
    int slot = -1;
    const bool shared = cloudEnrollment.sharedSlot (projectId, slot);
    cloudEnrollment.redeemSucceeded (projectId, token);
    engine::logToDiagnostics ("CLOUD: enrolled this account in the session's cloud project " + projectId +
                              (alreadyMember ? " (already a member; no seat was spent)" : "") +
                              " - this session's recordings file into one shared project");
    refreshCloudProjects();
    // A share that arrives after this point is not lost: adoptSharedCloudProject handles it
    // directly, and the account is a member by then.
    if (! shared)
    {
        engine::logToDiagnostics ("CLOUD: enrolled this account in " + projectId +
                                  ", but no session peer has shared that project id, so this DAW project is not "
                                  "bound to it");
        return;
    }
    // Posted because this runs on the library thread. The adoption repeats its own checks, so a
    // binding or a sync preference that changed in the meantime is still respected.
    deliverMessageThreadEvent ([this, projectId, slot] { adoptSharedCloudProject (projectId, slot); });
}

} // namespace kestrove::rewrite
