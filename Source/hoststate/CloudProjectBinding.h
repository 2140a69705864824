#pragma once

#include "hoststate/ProjectStateCodec.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <functional>
#include <mutex>

namespace kestrove::rewrite
{

/** Which cloud project this DAW project records into, and what the reference view shows, as the processor keeps
    them between host-state saves. Three locks, each held alone: the binding mutex (bound, held and adopted
    project ids, the epoch), the reference mutex (the reference view and the held choices text) and the capture
    owner mutex; the reference operation mutex serialises the operations that change the reference view. */
class CloudProjectBinding
{
public:
    static constexpr int maxCaptureOwnerChars = 96;
    static constexpr int maxChoicesChars = 262144;

    struct Binding
    {
        juce::String boundProjectId;
        /** A saved binding to a project this computer does not sync: kept and saved, never bound. */
        juce::String heldNotSyncedProjectId;
        juce::String epochId;
        /** The project the cloud created for a session partner's session. */
        juce::String adoptedProjectId;
    };

    struct ReferenceView
    {
        juce::String project;
        bool open = false;
        bool personal = false;
        /** The open flag came from a restored project. */
        bool openRestored = false;
        /** The view was opened for the bound project by the processor itself. */
        bool autoOpened = false;
        juce::String heldChoices;
        std::uint64_t changes = 0;
        /** The cloud session enrollment was offered and taken; the view is then saved too. */
        bool enrollmentOffered = false;
        bool enrollmentTaken = false;
    };

    using ProjectTest = std::function<bool (const juce::String& projectId)>;

    /** Applies a restored binding. The epoch is kept only when it is cache-id shaped and was made on this
        computer (deviceTag). A project this computer does not sync is held, not bound. False when nothing
        changed (the caller then skips reconfiguring cloud sync). */
    bool applyRestoredBinding (const juce::String& projectId, const juce::String& epochId,
                               const juce::String& epochDevice, bool adopted, const juce::String& deviceTag,
                               const ProjectTest& notSyncedHere);

    /** The user binds the DAW project to a listed, active project. Never replaces a binding. True when bound
        (the caller then reconfigures cloud sync and capture consent). */
    bool bindByUser (const juce::String& projectId, const ProjectTest& isActiveProject,
                     const ProjectTest& notSyncedHere);

    /** The session's own sync worker created or adopted this project: the first such act binds the DAW project
        (an epoch is made when there is none). False when a project was bound already. */
    bool bindAcquiredProject (const juce::String& projectId);
    enum class Adoption
    {
        adopted,
        alreadyBound,
        boundElsewhere
    };
    /** A session peer shared its project: an unbound DAW project adopts it (an epoch is made when there is
        none); a binding is never replaced. boundId receives the binding in force. */
    Adoption adoptShared (const juce::String& projectId, juce::String& boundId);
    /** The cloud refused this account the bound project: the binding goes and a new epoch starts. False when
        another project (or none) is bound. */
    bool releaseBinding (const juce::String& projectId);
    /** This computer stopped syncing the project: a binding to it is held (kept and saved, never bound). True
        when the bound project was suspended. */
    bool suspend (const juce::String& projectId);
    /** Syncing the project here again: a held binding to it comes back when nothing else was bound since. */
    bool resume (const juce::String& projectId);
    /** The account left the project: a held binding to it goes, and a binding to it is released with a new
        epoch. True when the bound project was released. */
    bool releaseLeft (const juce::String& projectId);
    /** The device epoch id, made (a dashed lower-case UUID) when there is none yet. */
    juce::String ensureEpochId();
    void setReferenceChoices (const juce::String& choices);

    /** The restored reference view: an invalid project is dropped and the view only stays open on a project
        or the personal library; an unusable capture owner text is dropped. */
    void applyReferenceState (const juce::String& project, bool personal, bool open, const juce::String& captureOwner,
                              bool openPresent);

    /** The user opens a project's saved audio (or the personal library) as the reference view: an explicit
        choice, never the automatic one, and the choices held for the previous view go. */
    void openReferenceView (const juce::String& project, bool personal);

    /** The cloud fields of a host-state snapshot (without the library's choices, which the caller adds when no
        held choices text replaces them). */
    void fillSnapshot (ProjectStateCodec::Snapshot& snapshot) const;

    Binding binding() const;
    ReferenceView referenceView() const;
    juce::String captureOwner() const;
    /** The account this computer's captures belong to from now on (empty: none confirmed yet). */
    void setCaptureOwner (const juce::String& accountId);
    /** Starts a new device epoch (a change of capture account or binding) and returns it. */
    juce::String renewEpochId();

    std::mutex& getReferenceOperationMutex() noexcept { return referenceOperationMutex; }

private:
    mutable std::mutex bindingMutex;
    Binding values;
    mutable std::mutex referenceMutex;
    ReferenceView reference;
    mutable std::mutex captureOwnerMutex;
    juce::String owner;
    std::mutex referenceOperationMutex;
};

} // namespace kestrove::rewrite
