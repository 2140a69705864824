// Creating or adopting the cloud project of a session that records with uploads on but is not bound yet.

#include "engine/cloud/CloudIdentifiers.h"
#include "engine/cloud/CloudJsonValues.h"
#include "engine/cloud/CloudSyncWorker.h"
#include "engine/foundation/SettingsKeys.h"

namespace kestrove::rewrite::engine
{
namespace
{
constexpr const char* adoptPath = "/v1/projects/adopt";
constexpr const char* createPath = "/v1/projects";
constexpr const char* malformedAdopt = "malformed adopt response";
constexpr const char* malformedCreate = "malformed create response";

/** A fresh random UUID as 32 lower-case hex digits: adoption and creation are single requests, not batches. */
juce::String freshKey()
{
    return juce::Uuid().toString();
}

bool isRetryable (int status, bool createRequest)
{
    return status == 0 || status == 429 || status >= 500 || (createRequest && (status == 401 || status == 403));
}

/** The reply's "projectId" when it is a valid project id, else empty. */
juce::String readProjectId (const TransportResult& result)
{
    juce::var reply;
    if (! parseJsonObject (result.body, CloudSyncWorker::maxSmallReplyBytes, CloudSyncWorker::maxReplyDepth, reply))
        return {};
    const auto id = reply["projectId"];
    if (! id.isString() || ! isValidCloudProjectId (id.toString()))
        return {};
    return id.toString();
}

TransportResult malformed (const TransportResult& reply, const char* error)
{
    TransportResult result;
    result.status = reply.status;
    result.error = error;
    return result;
}
} // namespace

void CloudSyncWorker::ensureCloudProject (const CloudConfig& passConfig, std::int64_t nowMs, std::uint64_t gen)
{
    CloudHttpTransport::WorkerTransport json;
    {
        const std::lock_guard<std::mutex> lock (mutex);
        json = jsonTransport;
    }
    if (! json)
        return;

    const auto base = passConfig.apiBase.trimCharactersAtEnd ("/");
    auto* adoptBody = new juce::DynamicObject();
    adoptBody->setProperty ("sessionId", passConfig.legacySessionId);
    if (passConfig.title.isNotEmpty())
        adoptBody->setProperty ("title", passConfig.title);
    const auto adopt =
        json ("POST", base + adoptPath, passConfig.bearer, freshKey(), juce::JSON::toString (juce::var (adoptBody)));
    if (! isGenerationCurrent (gen))
        return;

    if (isSuccess (adopt))
    {
        const auto id = readProjectId (adopt);
        if (id.isEmpty())
            scheduleRetryAfter (nowMs, malformed (adopt, malformedAdopt), gen);
        else
            adoptProjectId (id, gen);
        return;
    }
    if (isRetryable (adopt.status, false))
    {
        scheduleRetryAfter (nowMs, adopt, gen);
        return;
    }

    // The session cannot be adopted: a new project takes the session's title.
    auto* createBody = new juce::DynamicObject();
    if (passConfig.title.isNotEmpty())
        createBody->setProperty ("title", passConfig.title);
    const auto create =
        json ("POST", base + createPath, passConfig.bearer, freshKey(), juce::JSON::toString (juce::var (createBody)));
    if (! isGenerationCurrent (gen))
        return;

    if (isSuccess (create))
    {
        const auto id = readProjectId (create);
        if (id.isEmpty())
            scheduleRetryAfter (nowMs, malformed (create, malformedCreate), gen);
        else
            adoptProjectId (id, gen);
        return;
    }
    if (isRetryable (create.status, true))
    {
        scheduleRetryAfter (nowMs, create, gen);
        return;
    }

    // Refused for good in this configuration: uploads go on at the session scope.
    const std::lock_guard<std::mutex> lock (mutex);
    if (gen == generation)
        projectCreationRefused = true;
}

void CloudSyncWorker::adoptProjectId (const juce::String& projectId, std::uint64_t gen)
{
    ProjectCreated created;
    {
        const std::lock_guard<std::mutex> lock (mutex);
        if (gen != generation)
            return;
        config.projectId = projectId;
        resetStateLocked();
        created = onProjectCreated;
        ++passRequestCount;
        passRequested = true;
    }
    kickAndWake();
    if (created)
        created (projectId);
}

} // namespace kestrove::rewrite::engine
