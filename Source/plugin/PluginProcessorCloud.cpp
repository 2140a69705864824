// The processor's cloud account: the command runner, the account change, the projects, invites and members
// answers, and the invite timer's side.

#include "plugin/PluginProcessor.h"

#include "cloud/CloudErrors.h"
#include "engine/cloud/CloudReplyReaders.h"
#include "engine/foundation/DiagnosticsLog.h"
#include "engine/foundation/FileHelpers.h"
#include "engine/foundation/SettingsKeys.h"

#include <algorithm>

namespace kestrove::rewrite
{
namespace
{
// This is 8 * 1024 * 1024 bytes, or 8 MiB. A success answer of exactly this size is still
// accepted, one byte more is refused before it is parsed.
constexpr std::int64_t maxSuccessBodyBytes = 8388608;
// Nesting is limited before parsing, so a small but very deeply nested answer does not reach the
// JSON parser either.
constexpr int maxSuccessBodyDepth = 16;
// Picks the label in the log line, so a library command can be told from a project command without
// logging its path.
constexpr const char* libraryPathPrefix = "/v1/library/";
constexpr const char* legacyLogKey = "cloud-projects-legacy";
/** Consecutive retryable failures counted; the invite timer waits longest from the fourth on anyway. */
constexpr int maxProjectsFailureCount = 8;
// Stands in for the title of a project that has none or is not in the current list.
constexpr const char* untitledProject = "Untitled project";

/** Leaves the command counter and the busy flag right however the job ends (a callback may throw). */
struct CommandFinish
{
    // The state mutex is not recursive: the thread that runs the job must have released it before
    // this object is destroyed.
    std::mutex& stateMutex;
    int& pending;
    bool& busy;

    ~CommandFinish()
    {
        const std::lock_guard<std::mutex> lock (stateMutex);
        // The busy flag is taken from the count before this command is removed. With 1 pending it
        // turns false and the count becomes 0; with 2, because a callback queued a follow-up, it
        // stays true and the count becomes 1. The clamp keeps the count at 0 if an account change
        // inside the callback has already reset it.
        busy = pending > 1;
        pending = std::max (0, pending - 1);
    }
};
} // namespace

//==============================================================================================================
// The command runner.

void PluginProcessor::runCloudCommand (const juce::String& method, const juce::String& path, const juce::var& body,
                                       CloudSuccess onSuccess, CloudFailure onError)
{
    // Commands, job completions and account changes take this mutex first and the state mutex
    // inside it. It is recursive because completion callbacks run under it and may start another
    // command, as the projects answer does with the invites. Reading the generation and the config
    // under it gives the job a pair from the same account context.
    const std::lock_guard<std::recursive_mutex> commandLock (cloudCommandMutex);
    const auto generation = cloudCommandGeneration.load();
    engine::CloudConfig config;
    {
        const std::lock_guard<std::mutex> lock (cloudStateMutex);
        config = cloudConfig;
        // Without a credential or an origin nothing is sent, and neither callback runs: the status
        // text is the only sign for the caller.
        if (config.bearer.isEmpty() || config.apiBase.isEmpty() || cloudShuttingDown.load())
        {
            cloudState.statusText = cloud_texts::signIn;
            return;
        }
        // Counted before the job is queued, so a worker that finishes it at once finds its own
        // command in the count.
        ++pendingCloudCommands;
        cloudState.busy = true;
        cloudState.statusText.clear();
    }

    // The job owns copies of everything it needs, because it runs on a worker after this call has
    // returned.
    auto job = [this, config, generation, method, path, body, onSuccess = std::move (onSuccess),
                onError = std::move (onError)] (const engine::CloudHttpTransport::WorkerTransport& transport)
    { runCloudCommandJob (transport, config, generation, method, path, body, onSuccess, onError); };

    if (libraryJobs.enqueue (std::move (job)))
        return;

    // The queue refused the job, so no job will run to take the command out of the count: it is
    // taken out here with the same arithmetic as CommandFinish. The error callback is not called.
    const std::lock_guard<std::mutex> lock (cloudStateMutex);
    cloudState.busy = pendingCloudCommands > 1;
    pendingCloudCommands = std::max (0, pendingCloudCommands - 1);
    cloudState.statusText = cloud_texts::libraryBusy;
}

bool PluginProcessor::isCloudCommandStale (std::uint64_t generation) const noexcept
{
    // The generation recorded when the command was queued is compared with the current one. A job
    // queued at generation 4 is stale once an account change has raised it to 5, and every job is
    // stale during shutdown.
    return cloudCommandGeneration.load() != generation || cloudShuttingDown.load();
}

void PluginProcessor::runCloudCommandJob (const engine::CloudHttpTransport::WorkerTransport& transport,
                                          const engine::CloudConfig& config, std::uint64_t generation,
                                          const juce::String& method, const juce::String& path, const juce::var& body,
                                          const CloudSuccess& onSuccess, const CloudFailure& onError)
{
    // A context change already reset the counters this job was counted in: it leaves them alone.
    if (isCloudCommandStale (generation))
        return;

    const auto startedMs = juce::Time::getMillisecondCounter();
    // A void body is sent as empty text, while an empty JSON object is still sent as an object.
    const auto bodyText = body.isVoid() ? juce::String() : juce::JSON::toString (body);
    // Every command gets its own key, so a command sent again is a new request.
    const auto idempotencyKey = method == "POST" ? juce::Uuid().toString() : juce::String();
    // Paths start with a slash, so slashes at the end of the origin are dropped to keep a single
    // one at the join.
    const auto url = config.apiBase.trimCharactersAtEnd ("/") + path;

    // The request runs with no mutex held: other threads can queue commands or change the account
    // while it waits, which is why staleness is checked again afterwards.
    const auto result = transport (method, url, config.bearer, idempotencyKey, bodyText);

    const bool staleAfter = isCloudCommandStale (generation);
    const auto kind = path.startsWith (libraryPathPrefix) ? "library" : "projects";
    // The path, the credential and the body never reach the log.
    engine::logToDiagnostics ("CLOUD-LIB: " + method + " " + kind + " status=" + juce::String (result.status) +
                              " elapsedMs=" + juce::String (juce::Time::getMillisecondCounter() - startedMs) +
                              " generation=" + juce::String (generation) + " stale=" + (staleAfter ? "1" : "0"));

    // The check is repeated under the command mutex because the earlier result was only for the
    // log. An account change takes the same mutex, so it either came before this check and the
    // answer is dropped, or it waits until the callback has returned.
    const std::lock_guard<std::recursive_mutex> commandLock (cloudCommandMutex);
    if (isCloudCommandStale (generation))
        return;

    // Created only after the stale check, so a dropped job does not touch counters that now belong
    // to the next account. It is destroyed before the command mutex is released, on each of the
    // returns below and also when a callback throws.
    const CommandFinish finish { cloudStateMutex, pendingCloudCommands, cloudState.busy };

    if (! result.ok || result.status < 200 || result.status > 299)
    {
        juce::String code, message;
        // An error body without a readable code gets one made from the status: 404 becomes
        // "http_404", which the projects error handler looks for.
        if (! engine::parseCloudErrorBody (result.body, code, message) || code.isEmpty())
            code = "http_" + juce::String (result.status);
        {
            // The scope ends before the error callback, since callbacks such as
            // applyCloudProjectsError lock the state mutex themselves.
            const std::lock_guard<std::mutex> lock (cloudStateMutex);
            cloudState.statusText = cloudErrorMessage (code, result.status);
        }
        if (onError)
            onError (code, result.status);
        return;
    }

    if (! onSuccess)
        return;

    // Both the raw bytes and the decoded text are measured, then the nesting. An answer over a
    // limit changes only the status text: neither callback runs, although the server has carried
    // out the command.
    if ((std::int64_t) result.bodyBytes.getSize() > maxSuccessBodyBytes ||
        result.body.getNumBytesAsUTF8() > (size_t) maxSuccessBodyBytes ||
        ! engine::jsonDepthWithin (result.body, maxSuccessBodyDepth))
    {
        const std::lock_guard<std::mutex> lock (cloudStateMutex);
        cloudState.statusText = cloud_texts::unsupportedResponse;
        return;
    }
    // Text that is not valid JSON parses to a void value, and the callback is still called with
    // it, so the answer readers have to cope with that.
    onSuccess (juce::JSON::parse (result.body));
}

//==============================================================================================================
// The account.

void PluginProcessor::handleCloudCredentials (const juce::String& bearer)
{
    const std::lock_guard<std::recursive_mutex> commandLock (cloudCommandMutex);
    const auto identity = accountIdentity();

    bool sameAccount = false;
    {
        // Only a confirmed account with an earlier credential and the same identity counts as
        // unchanged. After a refused credential cloudAccountKnown is false, so a new credential
        // for the same identity goes through the full reset below.
        const std::lock_guard<std::mutex> lock (cloudStateMutex);
        sameAccount = bearer.isNotEmpty() && cloudAccountKnown && cloudConfig.bearer.isNotEmpty() &&
                      cloudConfig.accountIdentity == identity;
        if (sameAccount)
            cloudConfig.bearer = bearer;
    }

    // A refreshed credential of the same account: the lists, the pending commands and the sync queue stay.
    if (sameAccount)
    {
        // Called after the state mutex is released. Jobs already queued keep the credential they
        // were queued with; the projects request that follows uses the new one.
        cloudSync.setCredentials (bearer, {});
        refreshCloudProjects();
        return;
    }

    // A sign-in, a sign-out or another account: no answer and no queued command of the previous context may
    // touch the next one. The enrollment state, the sync workers' credentials and readiness, the ownership
    // store and the reference library are reset by their own services when they come. The session worker
    // uploads nothing until the new account's project list is loaded.
    cloudCommandGeneration.fetch_add (1);
    referenceGeneration.fetch_add (1);
    // Jobs removed here never reach CommandFinish, so the pending count is set to 0 below instead.
    // A job already running is not removed: the raised generation makes it drop its answer.
    libraryJobs.clearQueuedJobs();
    // The chunk being captured is recorded and written under the previous account before the store unbinds:
    // nothing captured from here on belongs to an account until the next one is confirmed.
    // An unbound store records nothing, so a first sign-in leaves the capture running untouched.
    if (captureInventory.boundAccountId().isNotEmpty())
        runWithEncoderQuiesced ([this] { captureInventory.bind ({}, {}); });
    else
        captureInventory.bind ({}, {});
    cloudEnrollment.resetForAccount();
    cloudSync.cloudReady.store (false);
    cloudSync.setCredentials (bearer, {});
    cloudInviteTimer.resetProjectsAttempt();

    {
        // The old lists, flags and credential are replaced in one locked step, so no reader of the
        // state sees the previous account's projects beside the new credential.
        const std::lock_guard<std::mutex> lock (cloudStateMutex);
        pendingCloudCommands = 0;
        cloudAccountKnown = false;
        cloudAccountConfirmed = false;
        cloudState = CloudSnapshot();
        cloudNoticeText.clear();
        libraryStatusText.clear();
        rejoinWithdrawnIds.clear();
        projectsRetryable = false;
        projectsFailureCount = 0;
        uploadAccountKey.clear();
        rejoinUnavailable = false;
        invitesFetchedMs = 0;
        cloudConfig.apiBase = accountCredentials.cloudOrigin();
        cloudConfig.bearer = bearer;
        cloudConfig.accountIdentity = identity;
    }
    // The reference lanes of the previous account fall silent at once.
    configureReferenceSync();

    // A sign-out arrives as an empty credential and ends here with an empty state.
    if (bearer.isNotEmpty())
        refreshCloudProjects();
}

void PluginProcessor::refreshCloudProjects()
{
    runCloudCommand (
        "GET", "/v1/projects", {}, [this] (const juce::var& answer) { applyCloudProjectsAnswer (answer); },
        [this] (const juce::String& code, int status) { applyCloudProjectsError (code, status); });
}

void PluginProcessor::applyCloudProjectsAnswer (const juce::var& answer)
{
    // The answer is read before the state mutex is taken. The account key is the server's account
    // id or, if that is missing, a key derived from the local identity. With neither, nothing in
    // the answer is applied.
    auto read = readProjectsAnswer (answer);
    const auto accountKey =
        read.accountId.isNotEmpty() ? read.accountId : cloud_account::identityAccountKey (accountIdentity());
    {
        const std::lock_guard<std::mutex> lock (cloudStateMutex);
        if (accountKey.isEmpty())
        {
            cloudState.statusText = cloud_texts::accountNotConfirmed;
            return;
        }
        // The server's id is stored as it came, even when empty; the fallback key goes only into
        // uploadAccountKey. An account known only by its fallback key therefore requests no
        // invites.
        cloudState.accountId = read.accountId;
        cloudState.projects = std::move (read.projects);
        const auto& caps = read.capabilities;
        cloudState.placementsV2 = caps.placementsV2;
        cloudState.placementWrites = caps.placementWrites;
        cloudState.permissionGrantsV1 = caps.permissionGrants;
        cloudState.uploadAttemptsV1 = caps.uploadAttempts;
        cloudState.uploadAttemptStorageOrigin = caps.uploadAttemptStorageOrigin;
        uploadAccountKey = accountKey;
        cloudAccountKnown = true;
        cloudAccountConfirmed = true;
        projectsRetryable = false;
        projectsFailureCount = 0;
    }

    // These run after the state mutex is released, once the account is marked as known: the invite
    // refresh locks that mutex again and returns early for an unknown account.
    adoptCaptureAccount (accountKey);
    configureCloudSync();
    ensureCloudSessionEnrollment();
    if (read.accountId.isNotEmpty())
        refreshCloudInvites();
}

void PluginProcessor::applyCloudProjectsError (const juce::String& code, int)
{
    // Both spellings mean the same: "http_404" is made locally when the error body has no code,
    // "not_found" is a code from the body.
    if (code == "http_404" || code == "not_found")
    {
        // The server has no projects API: the account records and backs up through the session endpoints.
        const auto legacyKey = cloud_account::identityAccountKey (accountIdentity());
        {
            const std::lock_guard<std::mutex> lock (cloudStateMutex);
            if (legacyKey.isEmpty())
            {
                cloudState.statusText = cloud_texts::accountNotConfirmed;
                return;
            }
            // The account id stays empty here, which keeps the invite requests off, while
            // uploadAccountKey still names the account.
            cloudState.accountId.clear();
            cloudState.projects.clear();
            cloudState.placementsV2 = false;
            cloudState.placementWrites = false;
            cloudState.statusText.clear();
            uploadAccountKey = legacyKey;
            projectsRetryable = false;
            cloudAccountKnown = true;
            cloudAccountConfirmed = true;
            projectsFailureCount = 0;
            rejoinUnavailable = true;
        }
        engine::logRateLimited (legacyLogKey, "CLOUD-LIB: GET /v1/projects answered " + code +
                                                  "; this server has no projects API, so this computer records "
                                                  "and backs up through the legacy session endpoints");
        adoptCaptureAccount (legacyKey);
        configureCloudSync();
        return;
    }

    const bool retryable = isRetryableCloudError (code);
    {
        const std::lock_guard<std::mutex> lock (cloudStateMutex);
        projectsRetryable = retryable;
        if (retryable)
        {
            // A passing failure only raises the count, up to 8; an account confirmed earlier stays
            // confirmed.
            projectsFailureCount = std::min (projectsFailureCount + 1, maxProjectsFailureCount);
            return;
        }
        // A lasting error ends the retry count. Unless it is a credential error, the account flags
        // stay as they were.
        projectsFailureCount = 0;
        if (! isCloudAuthError (code))
            return;
        cloudAccountKnown = false;
        cloudAccountConfirmed = false;
    }
    // Refused credentials stop uploads until a later answer confirms the account again.
    applyCloudSyncEnabled();
}

bool PluginProcessor::isActiveCloudProject (const juce::String& projectId, bool ownerRequired) const
{
    // Projects that were left or tombstoned do not count as active. With ownerRequired, the first
    // active entry with this id must also have the role "owner".
    const std::lock_guard<std::mutex> lock (cloudStateMutex);
    if (! cloudAccountKnown)
        return false;
    for (const auto& project : cloudState.projects)
        if (project.projectId == projectId && ! project.left && ! project.tombstoned)
            return ! ownerRequired || project.role == "owner";
    return false;
}

bool PluginProcessor::isCloudProjectSyncedHere (const juce::String& projectId) const
{
    // The first check locks and releases the state mutex itself, so it has to finish before the
    // lock below is taken.
    if (! isActiveCloudProject (projectId, false))
        return false;
    const std::lock_guard<std::mutex> lock (cloudStateMutex);
    return ! cloudProjectsNotSyncedHere.contains (projectId);
}

bool PluginProcessor::isCloudProjectContextCurrent (const juce::String& accountId, std::uint64_t generation,
                                                    bool requireGeneration)
{
    // All the tests read one snapshot, so they describe the same moment. A running command makes
    // the context not current, and so does an empty account id, even when the snapshot's id is
    // empty too.
    const auto snapshot = getCloudSnapshot();
    if (! snapshot->placementsV2 || snapshot->busy || accountId.isEmpty() || accountId != snapshot->accountId)
        return false;
    // With requireGeneration, a caller holding generation 5 is refused once the snapshot has 6, or
    // while no reference is open.
    return ! requireGeneration || (snapshot->referenceOpen && snapshot->stateGeneration == generation);
}

void PluginProcessor::offerCloudProjectBinding (const juce::String& projectId)
{
    // The binding mutex and the state mutex are never held together.
    if (! engine::isValidCloudProjectId (projectId) || cloudBinding.binding().boundProjectId.isNotEmpty())
        return;

    // A project missing from the list is still offered, under the placeholder title.
    const std::lock_guard<std::mutex> lock (cloudStateMutex);
    juce::String title;
    for (const auto& project : cloudState.projects)
        if (project.projectId == projectId)
        {
            title = project.title;
            break;
        }
    cloudState.bindingOfferProjectId = projectId;
    cloudState.bindingOfferTitle = title.isNotEmpty() ? title : juce::String (untitledProject);
}

juce::String PluginProcessor::accountIdentity() const
{
    return accountCredentials.accountIdentity();
}

PluginProcessor::CloudAccountFlags PluginProcessor::getCloudAccountFlags() const
{
    // The flags are copied under one lock, so the caller gets a consistent set.
    const std::lock_guard<std::mutex> lock (cloudStateMutex);
    return { cloudAccountKnown, cloudAccountConfirmed, projectsRetryable, projectsFailureCount,
             rejoinUnavailable, pendingCloudCommands,  uploadAccountKey,  cloudState.busy };
}

//==============================================================================================================
// Invites and members.

void PluginProcessor::refreshCloudInvites()
{
    {
        // The check has its own scope because runCloudCommand locks the same mutex, which is not
        // recursive.
        const std::lock_guard<std::mutex> lock (cloudStateMutex);
        if (! cloudAccountKnown || cloudState.accountId.isEmpty())
            return;
    }
    runCloudCommand ("GET", "/v1/projects/invites", {},
                     [this] (const juce::var& answer) { applyCloudInvitesAnswer (answer); }, {});
}

void PluginProcessor::refreshCloudMembers (const juce::String& projectId)
{
    if (! isCloudProjectSyncedHere (projectId))
        return;
    runCloudCommand ("GET", "/v1/projects/" + projectId + "/members", {},
                     [this, projectId] (const juce::var& answer) { applyCloudMembersAnswer (projectId, answer); }, {});
}

void PluginProcessor::createCloudProjectInvite (const juce::String& projectId)
{
    if (! isActiveCloudProject (projectId, false))
        return;
    // The body is an empty object rather than void, so the request carries JSON. Being a POST, it
    // also gets its own idempotency key.
    runCloudCommand ("POST", "/v1/projects/" + projectId + "/invites", juce::var (new juce::DynamicObject()),
                     [this, projectId] (const juce::var& answer) { applyCloudInviteCode (projectId, answer); }, {});
}

void PluginProcessor::applyCloudInvitesAnswer (const juce::var& answer)
{
    // One answer holds both directions. The rows are read before locking, then both lists and the
    // fetch time change together.
    auto incoming = readInviteRows (answer, true);
    auto outgoing = readInviteRows (answer, false);
    const std::lock_guard<std::mutex> lock (cloudStateMutex);
    cloudState.incomingInvites = std::move (incoming);
    cloudState.outgoingInvites = std::move (outgoing);
    invitesFetchedMs = juce::Time::currentTimeMillis();
}

void PluginProcessor::applyCloudMembersAnswer (const juce::String& projectId, const juce::var& answer)
{
    auto members = readMemberRows (answer);
    const std::lock_guard<std::mutex> lock (cloudStateMutex);
    cloudState.members = std::move (members);
    // The project id is kept beside the rows, so a reader can tell whose members they are after
    // another project was asked for.
    cloudState.membersProjectId = projectId;
}

void PluginProcessor::applyCloudInviteCode (const juce::String& projectId, const juce::var& answer)
{
    const auto code = readInviteCode (answer);
    const std::lock_guard<std::mutex> lock (cloudStateMutex);
    cloudState.inviteCode = code.code;
    cloudState.inviteProjectId = projectId;
    cloudState.inviteExpiresMs = code.expiresMs;
}

//==============================================================================================================
// The invite timer's side.

CloudInviteTimer::Due PluginProcessor::readCloudRefreshDue()
{
    const std::lock_guard<std::mutex> lock (cloudStateMutex);
    CloudInviteTimer::Due due;
    const bool signedIn = cloudConfig.bearer.isNotEmpty();
    // Projects are due while someone is signed in, nothing is running and the account is not both
    // known and confirmed.
    due.needProjects = signedIn && ! cloudState.busy && ! (cloudAccountKnown && cloudAccountConfirmed);
    // Failures count only while the last error was retryable. After two such failures the timer
    // reads 2; after a lasting error it reads 0.
    due.failures = projectsRetryable ? projectsFailureCount : 0;
    due.needInvites = cloudAccountKnown && cloudState.accountId.isNotEmpty() && signedIn && ! cloudState.busy;
    due.invitesFetchedMs = invitesFetchedMs;
    return due;
}

void PluginProcessor::refreshCloudInvitesAt (std::int64_t nowMs)
{
    {
        const std::lock_guard<std::mutex> lock (cloudStateMutex);
        // The time is stamped before the request, so a failed or skipped one also counts as an
        // attempt at nowMs. A successful answer later replaces it with its own time.
        invitesFetchedMs = nowMs;
    }
    refreshCloudInvites();
}

} // namespace kestrove::rewrite
