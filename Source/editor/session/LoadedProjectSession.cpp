// A project state the host restored while peers were connected keeps its role, collaborator lanes and their tempo
// aside: applying it then would change who this instance is under the peers' feet. The window tells the user and
// applies it on request once the session has ended. Message thread.

#include "editor/session/LoadedProjectSession.h"

#include "editor/PluginEditor.h"
#include "plugin/PluginProcessor.h"

namespace kestrove::rewrite
{
namespace editor
{
juce::String describeDeferredProjectState (const ProjectStateCodec::DeferredState& deferred)
{
    juce::StringArray items;
    if (deferred.roleDeferred)
        items.add ("its saved role for this instance");
    // The saved format carries no session handle, so "a different session handle" never applies here.
    if (const auto lanes = (int) deferred.lanes.size(); lanes > 0)
        items.add (juce::String (lanes) + (lanes == 1 ? " saved collaborator lane" : " saved collaborator lanes"));
    if (deferred.peerTempoMapsDeferred)
        items.add (deferred.peerTempoMaps.empty()
                       ? "no collaborator tempo of its own, so applying clears the tempo the people here have played"
                       : "the collaborator tempo it saved");
    return "The project state that was loaded carries " + items.joinIntoString (", ") +
           ". It was not applied because a session is running - applying it would change who this instance is "
           "while peers are connected. End the session, then apply it.";
}
} // namespace editor

void PluginEditor::announcePendingIdentityIfNeeded()
{
    auto& codec = processor.getStateCodec();
    const auto& deferred = codec.getDeferredState();
    if (! deferred.hasDeferred)
    {
        pendingIdentityShown = false;
        pendingIdentityHadPeers = false;
        return;
    }

    const bool peers = processor.getConnectedPeerCount() > 0;
    const auto serial = codec.getRestoreGeneration();
    if (serial == pendingIdentitySerial && pendingIdentityShown && ! (pendingIdentityHadPeers && ! peers))
        return;

    pendingIdentitySerial = serial;
    pendingIdentityHadPeers = peers;
    pendingIdentityShown = true;

    shell::ToastStack::Spec spec;
    spec.kind = shell::ToastStack::Warning;
    spec.title = "Loaded project kept its own session";
    spec.body = editor::describeDeferredProjectState (deferred);
    spec.actionLabel = "Apply now";
    spec.sticky = true;
    spec.onAction = [safe = juce::Component::SafePointer<PluginEditor> (this)]
    {
        if (safe != nullptr)
            safe->applyLoadedProjectSession();
    };
    showToast (spec);
}

void PluginEditor::applyLoadedProjectSession()
{
    shell::ToastStack::Spec spec;
    if (processor.getConnectedPeerCount() > 0)
    {
        // The state stays aside; the notice comes back once the peers have gone.
        spec.kind = shell::ToastStack::Info;
        spec.title = "A session is still running";
        spec.body =
            "End the session first - this changes who this instance is, and peers are connected to it right now.";
        showToast (spec);
        return;
    }

    processor.getStateCodec().applyDeferredState();
    pendingIdentityShown = false;
    refreshSessionLabel();
    refreshLaneFacts (nullptr);
    spec.kind = shell::ToastStack::Success;
    spec.title = "Project session applied";
    spec.body = "This instance now matches the project state that was loaded.";
    showToast (spec);
}
} // namespace kestrove::rewrite
