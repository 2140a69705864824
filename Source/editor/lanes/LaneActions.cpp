// The actions on the playlist's lanes: gain, mute, solo and sharing from the lane headers, ending a peer's link,
// the removal of a kept peer lane (asked first), a resync, the own lane's colour picker, the annotation overlay
// with the strokes it exchanges with the peers, and the chat's pinned lines as markers in the ruler. Message
// thread only; the peer slot table's lock is held only to reach a slot's mixers, whose fields the audio thread
// reads without locks.

#include "editor/PluginEditor.h"

#include "engine/foundation/DiagnosticsLog.h"
#include "engine/foundation/SettingsFile.h"
#include "engine/foundation/SettingsKeys.h"
#include "plugin/PluginProcessor.h"
#include "shell/ColorPickerPopover.h"

#include <algorithm>
#include <cmath>
#include <set>

namespace kestrove::rewrite
{
namespace
{
using Toast = shell::ToastStack;

constexpr int kMaxColourIndex = 11;
constexpr int kLaneColours = 12;
// The colour picker's call-out points at a square this big centred on the press.
constexpr int kPickerTargetSize = 16;
// A chat line's bar chip with no sender slot reveals this lane key.
constexpr std::int32_t kUnknownSenderLaneKey = 6;
constexpr const char* kUnnamedPeer = "this collaborator";
constexpr const char* kRemoveBody =
    "Their cached audio in this project will be deleted. You can re-invite them any time.";
constexpr const char* kRemoveRefusedTitle = "Couldn't remove that lane";
constexpr const char* kRemoveRefusedBody =
    "The peer is connected or a pairing is in progress. End the link or cancel the attempt first.";
constexpr const char* kLaneChangedBody =
    "That lane has changed since you were asked, so nothing was removed. Open it again to remove it.";
constexpr const char* kPauseGoneTitle = "Couldn't pause that track";
constexpr const char* kResumeGoneTitle = "Couldn't resume that track";
constexpr const char* kTrackGoneBody = "Its lane changed since it was shown: that track no longer shares through this "
                                       "Hub, so nothing was changed.";
constexpr const char* kRemovedBody = "That lane is free again. Re-invite them any time from Pair.";
constexpr const char* kResyncBody =
    "Both sides are re-listing what they have. Anything missing starts transferring on its own.";
constexpr const char* kNothingToResyncTitle = "Nothing to resync";
constexpr const char* kNothingToResyncBody = "That lane has no live link right now. Reconnect it first.";

bool isPeerSlot (std::uint32_t slot)
{
    return slot >= 1 && slot <= (std::uint32_t) PeerSlotTable::slotCount;
}

// Runs `change` on each mixer of the slot's lane (its main mixer for stream 0, else the stream's own mixer).
void forLaneMixer (PluginProcessor& processor, std::uint32_t slot, std::uint16_t streamId,
                   const std::function<void (engine::PlaybackMixer&)>& change)
{
    if (! isPeerSlot (slot))
        return;
    processor.getPeerSlots().withSlot ((int) slot,
                                       [&] (engine::PeerSlot& peer)
                                       {
                                           if (streamId == 0)
                                           {
                                               if (peer.mainMixer != nullptr)
                                                   change (*peer.mainMixer);
                                               return;
                                           }
                                           for (auto& stream : peer.streamMixers)
                                               if (stream.streamId == streamId && stream.excluded == 0 &&
                                                   stream.mixer != nullptr)
                                                   change (*stream.mixer);
                                       });
}

// A track instance's stream that this Hub takes in: listed as its own, and not one of its imported lanes.
bool isReceivedTrackStream (PluginProcessor& processor, std::uint16_t streamId, std::uint8_t streamType)
{
    if (streamId == 0 || processor.getInstanceRole() != PluginProcessor::roleHub ||
        processor.getHubLink().directory.nameOf (0, streamId, streamType).isEmpty())
        return false;
    auto& imported = processor.getImportedReferenceLanes();
    const std::lock_guard<std::mutex> lock (imported.mutex);
    for (const auto& lane : imported.lanes)
        if (lane.streamId == streamId)
            return false;
    return true;
}

float clampGain (float gain)
{
    if (! std::isfinite (gain))
        return gain > 0.0f ? 1.0f : 0.0f;
    return juce::jlimit (0.0f, 1.0f, gain);
}
} // namespace

void PluginEditor::wireLaneActions()
{
    auto& playlist = activeBody.playlist;
    playlist.onLaneGainChange = [this] (std::uint32_t slot, std::uint16_t streamId, std::uint8_t type, float gain)
    {
        const float g = clampGain (gain);
        if (streamId == 0 && slot == 0)
        {
            processor.setSelfDryGain (g);
            return;
        }
        if (streamId != 0)
            processor.autoSurfacePeerStream (slot, streamId, type, true);
        // An own stream lane is an imported reference lane.
        if (slot == 0 && streamId != 0 && type == engine::streamTypeByte (engine::StreamType::audio))
            processor.getImportedReferenceLanes().setLaneGain (streamId, g);
        forLaneMixer (processor, slot, streamId, [g] (engine::PlaybackMixer& m) { m.gain.store (g); });
    };
    playlist.onLaneMuteToggle = [this] (std::uint32_t slot, std::uint16_t streamId, std::uint8_t type, bool muted)
    {
        if (streamId != 0)
        {
            // A peer's stream lane, or an own imported reference lane, is heard or not through its own mixer.
            processor.autoSurfacePeerStream (slot, streamId, type, ! muted);
            return;
        }
        if (slot == 0)
        {
            processor.setSelfMuted (muted);
            return;
        }
        forLaneMixer (processor, slot, 0, [muted] (engine::PlaybackMixer& m) { m.muted.store (muted); });
        processor.applySoloState();
    };
    playlist.onLaneSoloToggle = [this] (std::uint32_t slot, std::uint16_t streamId, std::uint8_t, bool soloed)
    {
        if (streamId != 0)
            return;
        if (slot == 0)
        {
            processor.setSelfSoloed (soloed);
            return;
        }
        forLaneMixer (processor, slot, 0, [soloed] (engine::PlaybackMixer& m) { m.soloed.store (soloed); });
        processor.applySoloState();
    };
    playlist.onLaneShareToggle = [this] (std::uint32_t slot, std::uint16_t streamId, std::uint8_t type, bool on)
    {
        if (slot != 0)
            return;
        if (streamId != 0)
        {
            pauseTrackStream (streamId, type, ! on);
            return;
        }
        if (processor.getInstanceRole() == PluginProcessor::roleTrackSend)
        {
            if (processor.isSendContributeEnabled() != on)
                processor.setSendContributeEnabled (on);
        }
        else if (processor.isHubCaptureMaster() != on)
            processor.setHubCaptureMaster (on);
    };
    // A rebuilt lane set starts empty: its kept takes, deleted ranges and offsets come again on the next pass.
    playlist.onLanesRebuilt = [this] { storedKeysRefreshPending = editsRefreshPending = peaksRefreshPending = true; };

    header.annotateButton.onClick = [this] { toggleAnnotate(); };
    wireAnnotationHook (true);
    auto& overlay = playlist.getAnnotationOverlay();
    overlay.onStrokeCommitted = [this] (unsigned id, const std::vector<shell::AnnotationOverlay::Point>& points)
    {
        engine::WireProtocol::AnnotationMsg message;
        message.kind = engine::WireProtocol::annotationStroke;
        message.id = (std::int32_t) id;
        message.points = points;
        processor.getConnectivity().sendAnnotation (message);
    };
    overlay.onStrokeErased = [this] (unsigned id)
    {
        engine::WireProtocol::AnnotationMsg message;
        message.kind = engine::WireProtocol::annotationErase;
        message.id = (std::int32_t) id;
        processor.getConnectivity().sendAnnotation (message);
    };
    overlay.onCleared = [this]
    {
        engine::WireProtocol::AnnotationMsg message;
        message.kind = engine::WireProtocol::annotationClear;
        processor.getConnectivity().sendAnnotation (message);
    };

    // The chat's pinned lines stand as markers in the ruler; a marker brings its line up in the chat, a line's bar
    // chip brings its bar up in the playlist. A bar counts as four beats here whatever the time signature.
    chatPopup.onPinnedMessagesChanged = [this] { refreshChatMarkers(); };
    playlist.onChatMarkerClick = [this] (std::uint64_t id) { chatPopup.revealEntry (id); };
    chatPopup.onBarPillClicked = [this] (int bar, int senderSlot)
    {
        const auto start = 4.0f * (float) bar;
        activeBody.playlist.revealLaneRange (senderSlot < 0 ? kUnknownSenderLaneKey : senderSlot, start, start + 4.0f);
    };
    // The chat was mirrored before these hooks were bound: its pinned lines show from the start.
    refreshChatMarkers();

    // The own lane's colour dot; the body hands its anchor in its own space.
    activeBody.onOpenColourPicker = [this] (juce::Rectangle<int> anchor)
    { openOwnColourPicker (root.getLocalArea (&activeBody, anchor)); };
}

void PluginEditor::pauseTrackStream (std::uint16_t streamId, std::uint8_t streamType, bool paused)
{
    // The lane was drawn from an earlier pass: the track may have left, or this instance stopped being the Hub.
    if (! isReceivedTrackStream (processor, streamId, streamType))
    {
        engine::logToDiagnostics ("LANES: sharing switch of stream " + juce::String (streamId) +
                                  " refused - no track shares it with this Hub any more");
        pushToast (Toast::Warning, paused ? kPauseGoneTitle : kResumeGoneTitle, kTrackGoneBody);
    }
    else
    {
        processor.getHubLink().setTrackStreamPaused (streamId, paused);
        engine::logToDiagnostics ("LANES: track stream " + juce::String (streamId) +
                                  (paused ? " paused - the Hub refuses its captures" : " resumed"));
    }
    // Either way the lanes are applied again, so the switch shows what holds rather than what was clicked.
    lastLaneSignature.clear();
    refreshSettingsIfOpen();
}

void PluginEditor::refreshChatMarkers()
{
    // The newest pinned lines, up to what the ruler holds, oldest first.
    std::vector<shell::PlaylistView::ChatMarker> markers;
    const auto& entries = chatPopup.entries;
    for (auto it = entries.rbegin();
         it != entries.rend() && markers.size() < (std::size_t) shell::PlaylistView::kMaxChatMarkers; ++it)
        if (it->bar >= 0)
            markers.push_back ({ it->id, (std::int32_t) it->bar, (std::int32_t) it->colourIndex });
    std::reverse (markers.begin(), markers.end());
    activeBody.playlist.setChatMarkers (std::move (markers));
}

void PluginEditor::wireAnnotationHook (bool on)
{
    if (! on)
    {
        processor.onPeerAnnotation = nullptr;
        return;
    }
    processor.onPeerAnnotation = [this] (std::uint32_t slot, const engine::WireProtocol::AnnotationMsg& message)
    { receiveAnnotation (slot, message); };
}

void PluginEditor::receiveAnnotation (std::uint32_t slot, const engine::WireProtocol::AnnotationMsg& message)
{
    auto& overlay = activeBody.playlist.getAnnotationOverlay();
    const auto owner = (std::int32_t) slot;
    if (message.kind == engine::WireProtocol::annotationErase)
        overlay.removeStroke (owner, message.id);
    else if (message.kind == engine::WireProtocol::annotationClear)
        overlay.removeStrokesOf (owner);
    else if (message.kind == engine::WireProtocol::annotationStroke && ! message.points.empty())
        overlay.addStroke (owner, message.id, message.points);
    else
        return;
    overlay.repaint (0, 0, overlay.getWidth(),
                     juce::jmax (1, overlay.getHeight() - shell::AnnotationOverlay::kStripHeight));
}

void PluginEditor::toggleAnnotate()
{
    auto& overlay = activeBody.playlist.getAnnotationOverlay();
    const bool show = overlay.getMode() != shell::AnnotationOverlay::drawMode;
    // Either way an unfinished stroke of the user is dropped with the tool.
    overlay.setMode (show ? shell::AnnotationOverlay::drawMode : shell::AnnotationOverlay::toolsOff);
    const int variant = show ? widgets::KSIconButton::accent : widgets::KSIconButton::neutral;
    if (header.annotateButton.getVariant() != variant)
    {
        header.annotateButton.setVariant (variant);
        header.annotateButton.refreshIcon();
        header.annotateButton.repaint();
    }
    repaint();
}

void PluginEditor::refreshAnnotateAvailable()
{
    header.setAnnotateAvailable (activeBody.isVisible() && activeBody.playlist.isVisible());
}

void PluginEditor::askToRemovePeerLane (unsigned slot)
{
    const auto name = processor.getPeerDisplayName (slot);
    // The question stays up until answered; meanwhile the lane may be removed and the slot seated again by
    // someone else, who may show the same name or none: the answer holds only for the seating it asked about.
    const auto seating = processor.getPeerSlots().seatingOf ((int) slot);
    Toast::Spec spec;
    spec.kind = Toast::Warning;
    spec.sticky = true;
    spec.title = "Remove " + (name.isEmpty() ? juce::String (kUnnamedPeer) : name) + "'s lane?";
    spec.body = kRemoveBody;
    spec.actionLabel = "Remove";
    spec.onAction = [safe = juce::Component::SafePointer<PluginEditor> (this), slot, seating]
    {
        if (safe != nullptr)
            safe->removeAskedPeerLane (slot, seating);
    };
    showToast (spec);
}

void PluginEditor::removeAskedPeerLane (unsigned slot, std::uint64_t askedSeating)
{
    if (processor.getPeerSlots().seatingOf ((int) slot) != askedSeating)
    {
        engine::logToDiagnostics ("CONN[" + processor.instanceLogTag() + "] removePeerLane slot " +
                                  juce::String (slot) + ": refused, the lane changed since the question");
        pushToast (Toast::Error, kRemoveRefusedTitle, kLaneChangedBody);
        return;
    }
    removePeerLane (slot);
}

void PluginEditor::removePeerLane (unsigned slot)
{
    const auto name = processor.getPeerDisplayName (slot);
    auto& connectivity = processor.getConnectivity();
    if (! isPeerSlot (slot) || ! connectivity.isLaneRemovable (slot))
    {
        pushToast (Toast::Error, kRemoveRefusedTitle, kRemoveRefusedBody);
        return;
    }
    engine::logToDiagnostics ("CONN[" + processor.instanceLogTag() + "] removePeerLane slot " + juce::String (slot) +
                              ": releasing a kept lane at the user's request");

    // Nothing more reaches the lane's files through its store: the backend goes, then its writer, then memory.
    auto store = processor.getPeerSlots().storeOf ((int) slot);
    if (store != nullptr)
        store->setBackend (nullptr);
    auto& cache = processor.getProjectCache();
    if (auto* disk = cache.getPeerDiskStore ((int) slot))
        disk->stop();
    if (store != nullptr)
        store->clear();
    cache.projectFolder().getChildFile ("peer-" + juce::String (slot)).deleteRecursively();
    processor.recordRecentSession();

    if ((int) slot == processor.getPrimaryPeerSlot())
    {
        // The primary slot is never freed: it stays, silent, with a fresh empty store on disk.
        connectivity.teardownSlot (slot, false);
        processor.getPeerSlots().withSlot ((int) slot,
                                           [] (engine::PeerSlot& peer)
                                           {
                                               if (peer.mainMixer != nullptr)
                                                   peer.mainMixer->active.store (false);
                                               for (auto& stream : peer.streamMixers)
                                                   if (stream.mixer != nullptr)
                                                       stream.mixer->active.store (false);
                                           });
        connectivity.resetLaneState (slot);
        cache.attachPeerStore ((int) slot);
    }
    else
    {
        connectivity.teardownSlot (slot, true);
        cache.releasePeerDiskStore ((int) slot);
    }

    suppressLeftToast = true;
    refreshLaneFacts (nullptr);
    pushToast (Toast::Info, name.isEmpty() ? juce::String ("The lane was removed") : name + "'s lane was removed",
               kRemovedBody);
}

void PluginEditor::resyncPeer (unsigned slot)
{
    auto name = processor.getPeerDisplayName (slot);
    if (name.isEmpty())
        name = kUnnamedPeer;
    bool dispatched = false;
    if (isPeerSlot (slot))
    {
        dispatched = processor.getConnectivity().requestPeerResync (slot, juce::Time::currentTimeMillis());
        engine::logToDiagnostics ("XFER: resyncPeer slot " + juce::String (slot) +
                                  " dispatched=" + (dispatched ? "1" : "0"));
    }
    if (dispatched)
        pushToast (Toast::Info, "Resyncing with " + name, kResyncBody);
    else
        pushToast (Toast::Warning, kNothingToResyncTitle, kNothingToResyncBody);
}

void PluginEditor::endWithPeer (unsigned slot)
{
    if (! isPeerSlot (slot))
        return;
    // The recent-sessions row holds the peer before the link goes; the lane stays, offline, with its cache.
    processor.recordRecentSession();
    processor.getConnectivity().teardownSlot (slot, false);
}

void PluginEditor::openOwnColourPicker (juce::Rectangle<int> anchor)
{
    // One picker at a time; a dismissed one may wait a moment for its deletion.
    if (colourPickerBox != nullptr && colourPickerBox->isVisible())
        return;
    const int setting = processor.getSettingsMirror().selfColorIndex;
    const auto ownName = processor.getDisplayName();

    // The peers' colours are the ones the lanes get from the same assignment the playlist's lanes use.
    std::vector<editor::ColourRequest> requests;
    requests.push_back ({ 0, ownName, shell::shellsnap::selfColourFor (setting, ownName) });
    for (std::uint32_t slot = 1; slot <= (std::uint32_t) PeerSlotTable::slotCount; ++slot)
        if (const auto name = processor.getPeerDisplayName (slot); name.isNotEmpty())
            requests.push_back (
                { slot, name, (int) (shell::shellsnap::fnv1a32 (name) % (std::uint32_t) kLaneColours) });
    std::set<int> taken;
    for (const auto& [slot, colour] : editor::assignLaneColours (requests))
        if (slot != 0)
            taken.insert (colour);

    auto picker = std::make_unique<shell::ColorPickerPopover>();
    auto& pickerRef = *picker;
    picker->applyTokens (&tokens::tokensForTheme (themeId));
    picker->setCurrent (setting < 0 ? shell::ColorPickerPopover::kAutomatic : juce::jmin (kMaxColourIndex, setting));
    picker->setTaken (std::move (taken));
    picker->setSize (shell::ColorPickerPopover::kWidth, shell::ColorPickerPopover::kHeight);

    const auto at = anchor.getPosition() - juce::Point<int> (kPickerTargetSize / 2, kPickerTargetSize / 2);
    // The call-out owns the picker and deletes itself once dismissed: a press outside it dismisses it too.
    auto& box = juce::CallOutBox::launchAsynchronously (std::move (picker),
                                                        { at.x, at.y, kPickerTargetSize, kPickerTargetSize }, &root);
    colourPickerBox = &box;
    pickerRef.onPick = [safe = juce::Component::SafePointer<PluginEditor> (this),
                        safeBox = juce::Component::SafePointer<juce::CallOutBox> (&box)] (int index)
    {
        if (safe != nullptr)
            safe->applyOwnLaneColour (index);
        if (safeBox != nullptr)
            safeBox->dismiss();
    };
}

void PluginEditor::applyOwnLaneColour (int index)
{
    const int colour = index > kMaxColourIndex ? kMaxColourIndex : (index < 0 ? -1 : index);
    auto mirror = processor.getSettingsMirror();
    if (mirror.selfColorIndex != colour)
    {
        auto& settings = engine::settingsFile();
        engine::writeSelfColorIndex (settings, colour);
        settings.saveIfDirty();
        mirror.selfColorIndex = colour;
        processor.applySettings (mirror);
    }
    // The lanes are applied again on the next pass even when nothing changed.
    lastLaneSignature.clear();
}
} // namespace kestrove::rewrite
