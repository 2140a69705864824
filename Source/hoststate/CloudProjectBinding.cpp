/*
 * Keeps the cloud project a DAW project is bound to, the epoch id that goes with it, the reference
 * view and the capture owner, and copies them into a snapshot for saving. A binding comes from a
 * restored state, a user's choice, a first cloud act or a session partner; suspend moves it to a
 * held id and resume brings it back. Binding, view and owner have a mutex each, taken one after
 * another and not nested, so a snapshot is consistent within each group but not across them. The
 * reference operation mutex is taken before the others.
 */
#include "hoststate/CloudProjectBinding.h"

#include "engine/foundation/DiagnosticsLog.h"
#include "engine/foundation/SettingsKeys.h"
#include "projectcache/CacheRoot.h"

namespace kestrove::rewrite
{

namespace
{

juce::String freshEpochId()
{
    return juce::Uuid().toDashedString().toLowerCase();
}

} // namespace

// Applies the saved binding and returns false if neither the project nor the epoch changed. An
// invalid project id leaves the current binding alone, though the epoch may still be renewed.
bool CloudProjectBinding::applyRestoredBinding (const juce::String& projectId, const juce::String& epochId,
                                                const juce::String& epochDevice, bool adopted,
                                                const juce::String& deviceTag, const ProjectTest& notSyncedHere)
{
    // The saved epoch is kept only if this same device wrote it. A project opened on another
    // computer, or one with a garbled id, gets a fresh epoch.
    const auto keptEpoch = isCacheIdText (epochId) && deviceTag.isNotEmpty() && epochDevice == deviceTag;
    const auto valid = engine::isValidCloudProjectId (projectId);
    // The caller's test runs before the lock is taken, so it may call back into this class without
    // deadlocking.
    const auto notSynced = valid && notSyncedHere != nullptr && notSyncedHere (projectId);
    juce::String bound, adoptedId;
    {
        const std::lock_guard<std::mutex> lock (bindingMutex);
        auto changed = false;

        if (notSynced)
        {
            // A project not synced here is held and not bound, and boundProjectId keeps its value.
            changed = values.heldNotSyncedProjectId != projectId;
            values.heldNotSyncedProjectId = projectId;
        }
        else if (valid && projectId != values.boundProjectId)
        {
            values.boundProjectId = projectId;
            changed = true;
        }

        if (valid)
            values.adoptedProjectId = adopted ? projectId : juce::String();

        const auto epoch = keptEpoch ? epochId : freshEpochId();

        // A fresh epoch differs from the stored one, so this exit is reached only with a kept
        // epoch. It also skips the logging and the automatic opening below.
        if (epoch == values.epochId && ! changed)
            return false;

        values.epochId = epoch;
        bound = values.boundProjectId;
        adoptedId = values.adoptedProjectId;
    }

    if (valid && notSynced)
    {
        engine::logToDiagnostics (
            "CLOUD: this DAW project is bound to cloud project " + projectId +
            ", which this computer has stopped syncing - the binding is held and saved as it always was, and nothing "
            "uploads into that song here until Start syncing this song here again");
    }
    else if (valid)
    {
        const std::lock_guard<std::mutex> lock (referenceMutex);

        // A view that was restored explicitly or opened by the user wins; otherwise the bound
        // project's view opens by itself.
        if (! reference.openRestored)
        {
            reference.autoOpened = true;
            reference.open = true;
            reference.personal = false;
            reference.project = projectId;
            ++reference.changes;
        }
    }

    if (bound.isNotEmpty())
        engine::logToDiagnostics (
            "CLOUD: restored cloud project binding " + bound +
            (bound == adoptedId ? ", adopted from a session partner" : ", chosen on this computer") +
            (keptEpoch ? " (kept this device's epoch)" : " (fresh epoch - new device or garbled epoch)"));

    return true;
}

bool CloudProjectBinding::bindByUser (const juce::String& projectId, const ProjectTest& isActiveProject,
                                      const ProjectTest& notSyncedHere)
{
    // Without an active-project test the binding is refused, while a missing not-synced test
    // counts as no objection. Both tests run before the lock.
    if (! engine::isValidCloudProjectId (projectId) || isActiveProject == nullptr || ! isActiveProject (projectId))
        return false;

    if (notSyncedHere != nullptr && notSyncedHere (projectId))
        return false;

    {
        const std::lock_guard<std::mutex> lock (bindingMutex);

        // Any existing binding refuses the call, even one to the same project, so switching needs
        // a release first.
        if (values.boundProjectId.isNotEmpty())
            return false;

        values.boundProjectId = projectId;
        values.epochId = freshEpochId();

        // A project the user picks no longer counts as adopted from a partner.
        if (values.adoptedProjectId == projectId)
            values.adoptedProjectId.clear();
    }

    engine::logToDiagnostics ("CLOUD: bound this DAW project to cloud project " + projectId +
                              " by user choice (persists on the next save)");
    return true;
}

bool CloudProjectBinding::bindAcquiredProject (const juce::String& projectId)
{
    {
        const std::lock_guard<std::mutex> lock (bindingMutex);
        if (values.boundProjectId.isNotEmpty())
            return false;
        values.boundProjectId = projectId;
        if (values.adoptedProjectId == projectId)
            values.adoptedProjectId.clear();
        // An existing epoch is kept here, whereas bindByUser starts a new one.
        if (values.epochId.isEmpty())
            values.epochId = freshEpochId();
    }
    engine::logToDiagnostics ("CLOUD: this session's first cloud act bound it to project " + projectId +
                              " (durable; persists with the DAW project)");
    return true;
}

// Takes over a partner's project if nothing is bound. boundId reports the binding in each outcome:
// bound to A and offered B, it returns boundElsewhere with A in boundId.
CloudProjectBinding::Adoption CloudProjectBinding::adoptShared (const juce::String& projectId, juce::String& boundId)
{
    const std::lock_guard<std::mutex> lock (bindingMutex);
    boundId = values.boundProjectId;
    if (values.boundProjectId == projectId)
        return Adoption::alreadyBound;
    if (values.boundProjectId.isNotEmpty())
        return Adoption::boundElsewhere;
    values.boundProjectId = projectId;
    values.adoptedProjectId = projectId;
    if (values.epochId.isEmpty())
        values.epochId = freshEpochId();
    boundId = projectId;
    return Adoption::adopted;
}

bool CloudProjectBinding::releaseBinding (const juce::String& projectId)
{
    const std::lock_guard<std::mutex> lock (bindingMutex);
    // The empty id is refused explicitly, because it would equal an empty boundProjectId and pass
    // as a match.
    if (projectId.isEmpty() || values.boundProjectId != projectId)
        return false;
    values.boundProjectId.clear();
    // The old epoch ends with the binding, so a later binding doesn't continue it.
    values.epochId = freshEpochId();
    return true;
}

// Parks the binding so that it is still saved but no longer active. The epoch is left alone, so
// resume continues with the same one.
bool CloudProjectBinding::suspend (const juce::String& projectId)
{
    const std::lock_guard<std::mutex> lock (bindingMutex);
    if (projectId.isEmpty() || values.boundProjectId != projectId)
        return false;
    values.heldNotSyncedProjectId = projectId;
    values.boundProjectId.clear();
    return true;
}

bool CloudProjectBinding::resume (const juce::String& projectId)
{
    const std::lock_guard<std::mutex> lock (bindingMutex);
    // Resuming needs the same project to be held and nothing else bound meanwhile, so a newer
    // binding isn't overwritten.
    if (projectId.isEmpty() || values.heldNotSyncedProjectId != projectId || values.boundProjectId.isNotEmpty())
        return false;
    values.boundProjectId = projectId;
    values.heldNotSyncedProjectId.clear();
    return true;
}

bool CloudProjectBinding::releaseLeft (const juce::String& projectId)
{
    const std::lock_guard<std::mutex> lock (bindingMutex);
    if (projectId.isEmpty())
        return false;
    // The held id is cleared even when the method then returns false; the result tells only
    // whether an active binding was released.
    if (values.heldNotSyncedProjectId == projectId)
        values.heldNotSyncedProjectId.clear();
    if (values.boundProjectId != projectId)
        return false;
    values.boundProjectId.clear();
    values.epochId = freshEpochId();
    return true;
}

juce::String CloudProjectBinding::ensureEpochId()
{
    const std::lock_guard<std::mutex> lock (bindingMutex);
    if (values.epochId.isEmpty())
        values.epochId = freshEpochId();
    return values.epochId;
}

void CloudProjectBinding::setReferenceChoices (const juce::String& choices)
{
    const std::lock_guard<std::mutex> lock (referenceMutex);
    // Overlong choices are dropped whole, since a cut text might no longer be readable.
    reference.heldChoices = choices.length() > maxChoicesChars ? juce::String() : choices;
}

void CloudProjectBinding::applyReferenceState (const juce::String& project, bool personal, bool open,
                                               const juce::String& captureOwner, bool openPresent)
{
    // Held across both groups, so openReferenceView can't slip in between the view and the owner.
    const std::lock_guard<std::mutex> operation (referenceOperationMutex);
    {
        const std::lock_guard<std::mutex> lock (referenceMutex);
        reference.project = engine::isValidCloudProjectId (project) ? project : juce::String();
        reference.autoOpened = false;
        reference.openRestored = openPresent;
        reference.personal = personal;
        // A view can be open only if it is personal or has a project. A saved open flag with an
        // invalid project id therefore restores as closed.
        reference.open = open && (personal || reference.project.isNotEmpty());
    }
    {
        const auto unusable = captureOwner.length() > maxCaptureOwnerChars || captureOwner.containsAnyOf ("\r\n\"");
        const std::lock_guard<std::mutex> lock (captureOwnerMutex);
        owner = unusable ? juce::String() : captureOwner;
    }

    const std::lock_guard<std::mutex> lock (referenceMutex);
    // Raised last, after the owner is stored, so whoever sees the new count also finds the new
    // owner.
    ++reference.changes;
}

void CloudProjectBinding::openReferenceView (const juce::String& project, bool personal)
{
    const std::lock_guard<std::mutex> operation (referenceOperationMutex);
    const std::lock_guard<std::mutex> lock (referenceMutex);
    reference.project = personal ? juce::String() : project;
    reference.personal = personal;
    reference.open = true;
    reference.autoOpened = false;
    // Counts as an explicit state, so a later applyRestoredBinding won't open its own view over it
    // and fillSnapshot marks it for saving.
    reference.openRestored = true;
    reference.heldChoices.clear();
    ++reference.changes;
}

void CloudProjectBinding::fillSnapshot (ProjectStateCodec::Snapshot& snapshot) const
{
    {
        const std::lock_guard<std::mutex> lock (bindingMutex);
        // With nothing bound the held id is written instead, so a suspended project keeps its link
        // through save and reload. If both are set, the bound one wins.
        snapshot.cloudProjectId =
            values.boundProjectId.isNotEmpty() ? values.boundProjectId : values.heldNotSyncedProjectId;
        snapshot.cloudEpochId = values.epochId;
        snapshot.cloudProjectAdopted =
            snapshot.cloudProjectId.isNotEmpty() && snapshot.cloudProjectId == values.adoptedProjectId;
    }
    {
        const std::lock_guard<std::mutex> lock (referenceMutex);
        snapshot.cloudReferenceProject = reference.project;
        snapshot.cloudReferenceOpen = reference.open;
        snapshot.cloudReferencePersonal = reference.personal;
        // A view that merely opened by itself isn't marked for saving, unless the enrollment was
        // both offered and taken.
        snapshot.cloudReferenceSave =
            reference.openRestored || (reference.enrollmentOffered && reference.enrollmentTaken);

        if (reference.heldChoices.isNotEmpty())
            snapshot.cloudReferenceChoices = reference.heldChoices;
    }

    const std::lock_guard<std::mutex> lock (captureOwnerMutex);
    snapshot.cloudCaptureOwner = owner;
}

// Returns a copy made under the lock, so the caller gets matching values that don't change
// afterwards.
CloudProjectBinding::Binding CloudProjectBinding::binding() const
{
    const std::lock_guard<std::mutex> lock (bindingMutex);
    return values;
}

CloudProjectBinding::ReferenceView CloudProjectBinding::referenceView() const
{
    const std::lock_guard<std::mutex> lock (referenceMutex);
    return reference;
}

juce::String CloudProjectBinding::captureOwner() const
{
    const std::lock_guard<std::mutex> lock (captureOwnerMutex);
    return owner;
}

void CloudProjectBinding::setCaptureOwner (const juce::String& accountId)
{
    const std::lock_guard<std::mutex> lock (captureOwnerMutex);
    owner = accountId;
}

// Replaces the epoch even if one exists, unlike ensureEpochId, which fills in a missing one.
juce::String CloudProjectBinding::renewEpochId()
{
    const std::lock_guard<std::mutex> lock (bindingMutex);
    values.epochId = freshEpochId();
    return values.epochId;
}

} // namespace kestrove::rewrite
