// The session chat and the shared files as the window shows them: the chat popup's callbacks and the processor's
// chat and file hooks, the mirror of the chat service's lines and of the attachment service's files into the
// popup, the unread count on the footer's chat chip, and every action on a shared file (share, drop, drag out,
// save, retry, discard, restore). Message thread only; the services do the work on their own threads.

#include "editor/PluginEditor.h"

#include "engine/foundation/FileNameSanitiser.h"
#include "engine/timeline/HostTransportSnapshot.h"
#include "plugin/PluginProcessor.h"
#include "widgets/WidgetStyle.h"

#include <cmath>

namespace kestrove::rewrite
{
namespace
{
using Toast = shell::ToastStack;
using FileRow = AttachmentRelayService::FileAttachmentInfo;

constexpr const char* kHubChangedNotice = "Chat reconnected through a different hub.";
constexpr const char* kHubLostNotice = "Chat is not reaching a hub - messages go nowhere. Pick a hub, or use \"Make "
                                       "this the Hub\", in the track panel.";
constexpr const char* kHubBackNotice = "Chat is reaching the hub again.";
constexpr const char* kReloadedNotice = "Project reloaded. The shared files below are the ones this project contains.";
constexpr const char* kNotSentTitle = "Message not sent";
constexpr const char* kRateLimitedBody = "Too many messages at once - wait a moment, then send it again.";
constexpr const char* kNoHubBody = "Chat goes through the Hub, and none is reachable. Pick a hub, or use \"Make this "
                                   "the Hub\" in the track panel.";
constexpr const char* kShareFailedTitle = "Couldn't share file";
constexpr const char* kShareChooserTitle = "Share a file with the session";
constexpr const char* kSaveChooserTitle = "Save attachment";
constexpr const char* kOneAtATimeTitle = "One file at a time";
constexpr const char* kOneAtATimeBody = "Sharing the first dropped file.";
// This title and the next are handed to readyAttachment by the drag and the save, so the same
// reasons appear under the action that was tried.
constexpr const char* kNotReadyExport = "Not ready to export";
constexpr const char* kNotReadySave = "Not ready to save";
constexpr const char* kStillPreparingBody = "Still preparing this file - the chip updates when it finishes.";
constexpr const char* kFailedBody = "This transfer failed verification. Retry it, or discard the chip.";
constexpr const char* kStillReceivingBody = "Still receiving this file - it can be saved once every segment arrives.";
// The one text here with bytes outside ASCII. It has to go through chatUtf8, because a
// juce::String built straight from a char pointer expects plain ASCII.
constexpr const char* kPreparingTitle = "Preparing file\xe2\x80\xa6";
constexpr const char* kPreparingBody = "Drag the chip again when it's ready.";
constexpr const char* kFileReadyTitle = "File ready";
constexpr const char* kFileReadyBody = "Drag the chip into your DAW or file manager.";
constexpr const char* kFileNotReadyTitle = "File not ready";
constexpr const char* kSavedTitle = "Attachment saved";
constexpr const char* kSaveFailedTitle = "Save failed";
constexpr const char* kClearedTitle = "Shared files cleared";
constexpr const char* kHubFilesGoneBody = "Whoever runs the Hub stopped sharing them. They can put them back with "
                                          "\"Restore\" in their chat header.";
constexpr const char* kOwnWithdrawnBody = "Ask whoever runs the Hub to Restore it, or click the chip to try again.";
// The colour of a file row from someone else that carries neither a sender key nor a slot.
constexpr int kUnknownSlotColour = 0;

juce::String chatUtf8 (const char* text)
{
    return juce::String::fromUTF8 (text);
}

// Builds the chip's state from the row alone. syncSharedFilesFromProcessor compares the result
// with the stored one to decide on a repaint, so a value that should show on the chip has to be
// part of this state.
shell::ChatAttachmentState chipStateOf (const FileRow& row)
{
    shell::ChatAttachmentState st;
    st.receivedParts = row.partsHere;
    // A negative count becomes 0 before the cast; -1 would otherwise turn into 4294967295 parts.
    st.totalParts = (std::uint32_t) std::max (0, row.parts);
    st.complete = row.complete;
    st.failedVerification = row.failed;
    st.preparing = row.busy;
    // Says that a path is recorded, not that the file is still on disk; dragAttachmentOut checks
    // that itself.
    st.staged = row.stagedPath.isNotEmpty();
    st.mine = row.mine;
    st.withdrawForEveryone = row.hubSide;
    // Values outside 1 to 4 count as no state: 3 stays 3, while -1 and 5 become 0.
    st.sendState = row.relayState >= 1 && row.relayState <= 4 ? (std::uint32_t) row.relayState : 0u;
    st.sentParts = row.hubParts;
    st.sendTotalParts = row.relayParts;
    return st;
}

/** After a row was appended: the newest row stays in view, unless the reader scrolled up to older rows and the row
    is not their own; then the rows they read stay where they are (the offset counts up from the newest row, so it
    grows by the new one). */
void keepChatView (shell::ChatPopup& pop, const shell::ChatLogEntry& added, bool own)
{
    // With an offset of 40 and a new row 24 high, someone else's row moves the offset to 64 and an
    // own row sets it to 0. Call this after the row was appended, so that clampScroll measures a
    // list that contains it.
    if (own || pop.scrollOffset <= 0)
        pop.scrollOffset = 0;
    else
        pop.scrollOffset += pop.rowHeight (added);
    pop.clampScroll();
}

std::optional<FileRow> findRow (AttachmentRelayService& files, int id)
{
    // Searches a freshly fetched list and returns a copy, so the result is the state at this
    // moment and does not follow the transfer. An id that has left the list gives nullopt.
    for (auto& row : files.getFileAttachments())
        if (row.id == id)
            return row;
    return std::nullopt;
}
} // namespace

namespace editor
{
// Mixes the identity and maps it to 6 through 11, so the same identity gets the same colour each
// time. Chat lines from slots 1 to 5 use 0 to 4 and thus do not share a colour with these. An
// input of 0 stays 0 through the mixing and gives 6; a remainder of 5 gives 11.
int senderColourIndex (std::uint64_t x)
{
    // Unsigned multiplication wraps by definition, so the overflow here is well defined.
    x *= 0x9e3779b97f4a7c15ULL;
    x ^= x >> 29;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 32;
    return 6 + (int) (x % 6);
}

juce::File userMusicFolder()
{
    return juce::File::getSpecialLocation (juce::File::userMusicDirectory);
}
} // namespace editor

//==============================================================================================================
// Wiring.

void PluginEditor::wireChat()
{
    auto& pop = chatPopup;
    pop.onSend = [this] (const juce::String& text, int bar)
    {
        // The popup receives the own line from the chat service like any other line. Syncing right
        // after the send shows it at once instead of on a later pass.
        processor.getChatRelay().sendChat (text, bar);
        syncChatFromProcessor();
    };
    // The new state is not taken from the argument: refreshChatUnreadCounts asks the popup whether
    // it is open, marks everything seen if so, and recounts.
    pop.onOpenChanged = [this] (bool) { refreshChatUnreadCounts(); };
    pop.onUnreadCountChanged = [this] (int total)
    {
        // refreshChatUnreadCounts and the file sync may report a total that is already shown; this
        // saves the repaint.
        if (total == footer.chatCount)
            return;
        footer.chatCount = total;
        footer.repaint();
    };
    pop.getCurrentBar = [this]
    {
        const auto transport = readHostSnapshot (processor.getCaptureStatus());
        // The position counts quarter notes and a bar is taken as four of them, numbered from 0:
        // 9.5 gives 2. floor matters before the start, where -1.0 has to give bar -1; a cast alone
        // would give 0.
        return (int) std::floor (transport.ppqPosition / 4.0);
    };
    pop.onAttachClicked = [this] { openShareChooser(); };
    pop.onFilesDropped = [this] (const juce::StringArray& files) { shareDroppedFiles (files); };
    pop.onDragAttachment = [this] (int id) { dragAttachmentOut (id); };
    pop.onSaveAttachment = [this] (int id) { saveAttachment (id); };
    pop.onRetryAttachment = [this] (int id) { retryAttachment (id); };
    pop.onDiscardAttachment = [this] (int id) { discardAttachment (id); };
    pop.onRestoreClicked = [this] { restoreSharedFiles(); };
    footer.onChatClick = [this] { chatPopup.setOpen (! chatPopup.isOpen()); };

    wireChatHooks();
    // Lines that failed before this window opened show their failure without a new warning.
    chatSendBaseline = (std::uint64_t) processor.getChatRelay().newestMessageId();
    syncSharedFilesFromProcessor();
    syncChatFromProcessor();
}

// The hooks live in the processor, which outlives the window, and they capture this unguarded.
// releaseChatHooks therefore has to run before the window is destroyed.
void PluginEditor::wireChatHooks()
{
    auto& p = processor;
    // The arguments are ignored: the hook is just a signal, and the sync fetches what is new by
    // id. A signal that repeats or overlaps with a regular pass adds no line twice.
    p.onChatLine = [this] (std::uint32_t, const juce::String&, const juce::String&, int) { syncChatFromProcessor(); };
    p.onChatHubChanged = [this]
    {
        chatPopup.appendSessionNotice (kHubChangedNotice);
        chatPopup.repaintCard();
    };
    // Success gets no toast here; the shared file shows up as a row when the file list is next
    // synced.
    p.onFileShareResult = [this] (bool ok, const juce::String& message)
    {
        if (! ok)
            pushToast (Toast::Warning, kShareFailedTitle, message);
    };
    p.onAttachmentStaged = [this] (int, bool ok, const juce::String& message)
    { announceAttachmentStaged (ok, message); };
    // The end of a save reaches the user here, possibly well after saveAttachment has returned.
    p.onAttachmentSaved = [this] (int, bool ok, const juce::String& message)
    {
        if (ok)
            pushToast (Toast::Success, kSavedTitle, {});
        else
            pushToast (Toast::Warning, kSaveFailedTitle, message);
        syncSharedFilesFromProcessor();
    };
    // The count serves the text alone. The rows themselves go when relayFilesNotice syncs and
    // finds their ids no longer listed; the three hooks below work the same way.
    p.onSharedFilesClearedAsHub = [this] (int n)
    {
        relayFilesNotice (
            kClearedTitle,
            juce::String (n) +
                (n == 1 ? " file shared by someone else left the thread" : " files shared by others left the thread") +
                " - this instance is the Hub now, so they are shared with it, not through it.");
    };
    p.onCarriedFilesCleared = [this] (int n)
    {
        relayFilesNotice (kClearedTitle,
                          juce::String (n) +
                              (n == 1 ? " file this instance was carrying for someone else"
                                      : " files this instance was carrying for others") +
                              " left the thread - it is not the Hub any more, so nobody can reach those bytes "
                              "through it.");
    };
    p.onSharedFilesWithdrawn = [this] (int n)
    {
        relayFilesNotice (juce::String (n) + (n == 1 ? " shared file is no longer on the Hub"
                                                     : " shared files are no longer on the Hub"),
                          kHubFilesGoneBody);
    };
    p.onOwnFilesWithdrawn = [this] (int n)
    {
        relayFilesNotice (n == 1 ? juce::String ("The Hub stopped sharing your file")
                                 : "The Hub stopped sharing " + juce::String (n) + " of your files",
                          kOwnWithdrawnBody);
    };
}

// Clears each hook that wireChatHooks sets. A hook added there needs its line here, or the
// processor would call into a window that no longer exists.
void PluginEditor::releaseChatHooks()
{
    auto& p = processor;
    p.onChatLine = nullptr;
    p.onChatHubChanged = nullptr;
    p.onFileShareResult = nullptr;
    p.onAttachmentStaged = nullptr;
    p.onAttachmentSaved = nullptr;
    p.onSharedFilesClearedAsHub = nullptr;
    p.onCarriedFilesCleared = nullptr;
    p.onSharedFilesWithdrawn = nullptr;
    p.onOwnFilesWithdrawn = nullptr;
}

void PluginEditor::runChatPass (juce::uint32 t)
{
    // The gate limits how often the polling below runs; the processor's hooks sync directly and do
    // not wait for it.
    if (! chatGate.fire (t))
        return;
    // The order shows in the popup: new file rows are appended first, then a notice about the hub,
    // then the chat lines fetched in this pass.
    syncSharedFilesFromProcessor();
    noteChatReach();
    syncChatFromProcessor();
}

void PluginEditor::noteChatReach()
{
    // Without a Hub no line of anyone else arrives, and the popup would look like a quiet chat.
    auto& chat = processor.getChatRelay();
    // Before the first poll there is no verdict yet, and reading "not reachable" from it would
    // announce a loss that has not happened.
    if (! chat.hasPolled())
        return;
    const int reach = chat.hubReachable() ? 1 : 0;
    // A notice belongs to a change, not to a state: a hub that stays away for a hundred passes is
    // reported once.
    if (reach == chatReachState)
        return;
    // A window that finds the Hub at its first look has nothing to say: only a return after a loss is news.
    const bool returned = chatReachState == 0;
    // Stored even when nothing is announced, so that a later loss is measured against it. returned
    // needs the old value and is therefore computed first.
    chatReachState = reach;
    if (reach == 1 && ! returned)
        return;
    chatPopup.appendSessionNotice (reach == 1 ? kHubBackNotice : kHubLostNotice);
    chatPopup.repaintCard();
}

//==============================================================================================================
// The chat lines.

void PluginEditor::syncChatFromProcessor()
{
    // Fetches the lines after the last one shown, so calling this again without new lines appends
    // nothing.
    const auto lines = processor.getChatRelay().messagesAfter (lastSyncedChatId);
    for (const auto& line : lines)
    {
        // The cursor takes the id of the line in hand, so the list has to come in rising order;
        // otherwise lines already shown would be fetched again.
        lastSyncedChatId = line.id;
        shell::ChatLogEntry entry;
        if (line.mine)
        {
            entry.author = "You";
            entry.colourIndex = -1;
            entry.senderSlot = 0;
            // 1 stands for no hub and 2 for too many messages; other results count as 0, no
            // failure. The toast further down picks its text by the same numbers.
            entry.sendStatus = line.status == ChatRelayService::SendResult::noHub         ? 1
                               : line.status == ChatRelayService::SendResult::rateLimited ? 2
                                                                                          : 0;
        }
        else if (line.slot >= 1 && line.slot <= 5)
        {
            // The name the peer has now wins over the one stored with the line, and "Peer" stands
            // in if both are empty. Slot 3 gets colour 2.
            const auto name = processor.getPeerDisplayName ((std::uint32_t) line.slot);
            entry.author = name.isNotEmpty() ? name : line.author.isNotEmpty() ? line.author : juce::String ("Peer");
            entry.colourIndex = line.slot - 1;
            entry.senderSlot = line.slot;
        }
        else
        {
            entry.author = line.author.isNotEmpty() ? line.author : juce::String ("Peer");
            // Without a handle the origin slot serves as identity, moved up by 2 to the power of
            // 40 to keep it apart from small handle values: slot 7 becomes 1099511627783.
            const auto identity =
                line.posterHandle != 0 ? line.posterHandle : (std::uint64_t) line.originSlot + (1ULL << 40);
            entry.colourIndex = editor::senderColourIndex (identity);
            // Neither 0, which marks own lines, nor one of the slots 1 to 5.
            entry.senderSlot = -1;
        }
        // Own lines keep their -1, which the clamp would turn into colour 0.
        if (! line.mine)
            entry.colourIndex = juce::jlimit (0, 11, entry.colourIndex);
        // Any negative bar becomes -1, meaning that the line is not pinned. Bar 0 is a real bar
        // and counts as pinned below.
        entry.bar = line.bar < 0 ? -1 : line.bar;
        entry.text = line.text;
        entry.sourceId = line.id;
        // entry is moved from here, so the rest of the loop reads added, the row as the popup
        // holds it.
        const auto& added = chatPopup.appendEntry (std::move (entry));
        keepChatView (chatPopup, added, line.mine);
        if (added.bar >= 0)
            widgets::invokeIfSet (chatPopup.onPinnedMessagesChanged);
        chatPopup.repaintCard();

        // Failures up to the baseline are older than this window: their rows carry the mark, but
        // no toast is raised again.
        if (added.sendStatus != 0 && (std::uint64_t) line.id > chatSendBaseline)
            pushToast (Toast::Warning, kNotSentTitle, added.sendStatus == 2 ? kRateLimitedBody : kNoHubBody);
    }
    // Runs even when no line was new, because the files counted there and the open state of the
    // popup can change without one.
    refreshChatUnreadCounts();
}

void PluginEditor::refreshChatUnreadCounts()
{
    auto& chat = processor.getChatRelay();
    auto& ledger = processor.getAttachmentLedger();
    // Marking comes before counting, so an open popup brings both counts below to zero in the same
    // call.
    if (chatPopup.isOpen())
    {
        chat.markSeen (chat.newestMessageId());
        ledger.markAllSeen();
    }
    const auto lines = chat.messagesAfter (chat.lastSeenId());
    const int unreadLines =
        (int) std::count_if (lines.begin(), lines.end(), [] (const auto& line) { return ! line.mine; });
    // The callback receives messages plus files, here still with the old file count; the block
    // below reports again if that changed too. Going from 0 to 2 messages and from 1 to 3 files
    // reports 3, then 5.
    if (unreadLines != chatPopup.unreadMessages)
    {
        chatPopup.unreadMessages = unreadLines;
        widgets::invokeIfSet (chatPopup.onUnreadCountChanged, unreadLines + chatPopup.unseenFiles);
    }
    const auto entries = ledger.snapshot().first;
    const int unseen = (int) std::count_if (entries.begin(), entries.end(),
                                            [] (const auto& entry) { return ! entry.mine && ! entry.seen; });
    if (unseen != chatPopup.unseenFiles)
    {
        chatPopup.unseenFiles = unseen;
        widgets::invokeIfSet (chatPopup.onUnreadCountChanged, unseen + chatPopup.unreadMessages);
    }
}

//==============================================================================================================
// The shared files.

void PluginEditor::syncSharedFilesFromProcessor()
{
    // Mirrors the file list in three steps: append a row for an id not yet announced, update the
    // chip states, then remove what is no longer listed. Nothing is repainted when nothing
    // differs, so it can be called freely after each action.
    auto& files = processor.getAttachments();
    auto& pop = chatPopup;
    bool changed = false;

    const bool canShare = files.canShareFiles();
    if (canShare != pop.attachEnabled)
    {
        pop.attachEnabled = canShare;
        changed = true;
    }
    const int restorable = std::max (0, files.restorableCount());
    if (restorable != pop.restoreCount)
    {
        pop.restoreCount = restorable;
        changed = true;
    }

    std::uint64_t generation = 0;
    // One call fills the rows and the generation, so both describe the same list; two calls could
    // straddle a reload.
    const auto rows = files.getFileAttachments (&generation);
    // Compared before the stored value is replaced on the next line; the reload notice at the end
    // depends on it.
    const bool generationChanged = generation != lastLedgerGeneration;
    lastLedgerGeneration = generation;

    bool announced = false;
    // Collects the ids of this list; the removal loop drops each chip whose id is not in it.
    std::set<int> listed;
    for (const auto& row : rows)
    {
        listed.insert (row.id);
        auto& ids = pop.announcedAttachmentIds;
        // The popup remembers which ids already have a row. Without this check each pass would
        // append the same files again.
        if (std::find (ids.begin(), ids.end(), row.id) == ids.end())
        {
            ids.push_back (row.id);
            shell::ChatLogEntry entry;
            entry.author = row.mine                  ? juce::String ("You")
                           : row.sender.isNotEmpty() ? row.sender
                                                     : juce::String ("Peer");
            // Colour by what is known of the sender: own rows -1, a sender key its mixed colour,
            // else the slot less one (slot 3 gives 2), else the fallback.
            entry.colourIndex = row.mine             ? -1
                                : row.senderKey != 0 ? editor::senderColourIndex (row.senderKey)
                                : row.slot != 0      ? (int) row.slot - 1
                                                     : kUnknownSlotColour;
            if (! row.mine)
                entry.colourIndex = juce::jlimit (0, 11, entry.colourIndex);
            entry.isAttachment = true;
            entry.attachmentId = row.id;
            entry.fileName = row.name;
            entry.fileSize = row.size;
            keepChatView (pop, pop.appendEntry (std::move (entry)), row.mine);
            announced = true;
        }
        // Computed for old and new rows alike, so that progress on a file announced long ago still
        // reaches its chip.
        const auto state = chipStateOf (row);
        auto found = pop.attachmentStates.find (row.id);
        if (found == pop.attachmentStates.end() || found->second != state)
        {
            pop.attachmentStates[row.id] = state;
            changed = true;
        }
    }

    int erased = 0;
    for (auto it = pop.attachmentStates.begin(); it != pop.attachmentStates.end();)
    {
        const int id = it->first;
        if (listed.count (id) != 0)
        {
            ++it;
            continue;
        }
        // Gestures on this chip are dropped while its row still exists, before the id disappears
        // from the popup.
        pop.forgetAttachmentGestures (id);
        // Read before the rows go. Inside the loop the highlight is cleared ahead of the erase,
        // since the comparison needs the id of the entry about to be removed.
        const auto highlighted = pop.getHighlightedEntryId();
        for (auto e = pop.entries.begin(); e != pop.entries.end();)
        {
            if (e->isAttachment && e->attachmentId == id)
            {
                if (e->id == highlighted)
                    pop.clearHighlight();
                e = pop.entries.erase (e);
            }
            else
                ++e;
        }
        // Forgetting the id lets the file come back: if it is listed again, say after a restore,
        // it counts as new and gets a new row.
        auto& ids = pop.announcedAttachmentIds;
        ids.erase (std::remove (ids.begin(), ids.end(), id), ids.end());
        it = pop.attachmentStates.erase (it);
        ++erased;
        changed = true;
    }
    // Needs both signs. Discarding a file removes a row under the same generation and says
    // nothing; a new generation that removes no row stays silent as well.
    if (erased > 0 && generationChanged)
        pop.appendSessionNotice (kReloadedNotice);

    if (announced)
        widgets::invokeIfSet (pop.onUnreadCountChanged, pop.unreadMessages + pop.unseenFiles);
    // One repaint for the whole pass, however many rows and chips changed.
    if (announced || changed)
        pop.repaintCard();
}

void PluginEditor::launchFileDialog (const editor::FileDialogRequest& request,
                                     std::function<void (const juce::File&)> done)
{
    // If set, chooseFile takes over the request and the callback, and no chooser of the window's
    // own is created.
    if (chatFiles.chooseFile)
    {
        chatFiles.chooseFile (request, std::move (done));
        return;
    }
    // Saving and opening have separate members, so starting one does not destroy a chooser of the
    // other kind that is still open. The member keeps the chooser alive until the asynchronous
    // answer.
    auto& slot = request.save ? saveChooser : openChooser;
    slot = std::make_unique<juce::FileChooser> (request.title, request.initial, "*");
    const int flags = request.save ? juce::FileBrowserComponent::saveMode | juce::FileBrowserComponent::canSelectFiles |
                                         juce::FileBrowserComponent::warnAboutOverwriting
                                   : juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles;
    juce::Component::SafePointer<PluginEditor> self (this);
    // done also runs after a cancel, with an empty File, so each caller checks for that. The self
    // check covers the callers' callbacks too, which capture this unguarded.
    slot->launchAsync (flags,
                       [self, done = std::move (done)] (const juce::FileChooser& chooser)
                       {
                           if (self != nullptr)
                               done (chooser.getResult());
                       });
}

void PluginEditor::openShareChooser()
{
    launchFileDialog ({ kShareChooserTitle, editor::userMusicFolder(), false },
                      [this] (const juce::File& file)
                      {
                          if (file != juce::File())
                              shareAttachmentFile (file);
                      });
}

void PluginEditor::shareDroppedFiles (const juce::StringArray& paths)
{
    // Said before the paths are looked at. The file shared is the first usable one: if a folder
    // and then a file are dropped, the file goes out.
    if (paths.size() > 1)
        pushToast (Toast::Info, kOneAtATimeTitle, kOneAtATimeBody);
    for (const auto& path : paths)
    {
        // Checked before the File is built, since juce::File expects an absolute path. Text
        // dropped as if it were a path is passed over here.
        if (! juce::File::isAbsolutePath (path))
            continue;
        // A link shares the file it names, as a file manager would copy it; a dangling one names nothing.
        const juce::File file (path);
        // False for folders and missing files, so the loop goes on to the next path; if none
        // qualifies, nothing is shared.
        if (file.existsAsFile())
        {
            shareAttachmentFile (file);
            return;
        }
    }
}

void PluginEditor::shareAttachmentFile (const juce::File& file)
{
    juce::String error;
    // Reports a refusal known at once. What turns up later comes through the onFileShareResult
    // hook.
    if (! processor.getAttachments().sendFileAttachment (file, error))
        pushToast (Toast::Warning, kShareFailedTitle, error);
}

// The common gate for dragging and saving: returns the row if its file can be used now, otherwise
// raises a toast with the reason under the caller's title. An id that is no longer listed returns
// nothing and says nothing.
std::optional<AttachmentRelayService::FileAttachmentInfo> PluginEditor::readyAttachment (int id, const char* title)
{
    auto row = findRow (processor.getAttachments(), id);
    if (! row.has_value())
        return std::nullopt;
    // The order of the reasons matters when several apply: a busy row is reported as preparing
    // even if it is marked failed, and a failed one is not described as still receiving.
    if (row->busy || row->failed || ! row->complete)
    {
        pushToast (Toast::Info, title,
                   row->busy     ? kStillPreparingBody
                   : row->failed ? kFailedBody
                                 : kStillReceivingBody);
        return std::nullopt;
    }
    return row;
}

void PluginEditor::dragAttachmentOut (int id)
{
    const auto row = readyAttachment (id, kNotReadyExport);
    if (! row.has_value())
        return;
    const juce::File staged (row->stagedPath);
    // A recorded path is not enough: the staged copy may have been deleted since. In that case the
    // code below stages the file again.
    if (row->stagedPath.isNotEmpty() && juce::File::isAbsolutePath (row->stagedPath) && staged.existsAsFile())
    {
        // dragFileOut takes the file if it is set. Otherwise the system drag starts, where false
        // tells the target that it may copy the file but not move it.
        if (chatFiles.dragFileOut)
            chatFiles.dragFileOut (staged);
        else
            juce::DragAndDropContainer::performExternalDragDropOfFiles ({ staged.getFullPathName() }, false, this);
        return;
    }
    // Staging ends later and reports through onAttachmentStaged. The current drag is not resumed,
    // so the toast asks for a second one.
    processor.getAttachments().stageFileAttachment (id);
    pushToast (Toast::Info, chatUtf8 (kPreparingTitle), kPreparingBody);
    syncSharedFilesFromProcessor();
}

void PluginEditor::announceAttachmentStaged (bool ok, const juce::String& message)
{
    if (ok)
        pushToast (Toast::Success, kFileReadyTitle, kFileReadyBody);
    else
        pushToast (Toast::Warning, kFileNotReadyTitle, message);
    // Synced after failure as well as success, so the chip does not stay in its preparing state.
    syncSharedFilesFromProcessor();
}

void PluginEditor::saveAttachment (int id)
{
    const auto row = readyAttachment (id, kNotReadySave);
    if (! row.has_value())
        return;
    // The name comes from the sender: only its last component, cleaned, is proposed inside the music folder.
    auto name = engine::sanitiseFileName (row->name);
    // Cleaning can leave nothing of a name; the dialog then still opens with a usable suggestion.
    if (name.isEmpty())
        name = "attachment";
    const auto initial = editor::userMusicFolder().getChildFile (name);
    // The callback keeps the id rather than the row, because the row is a copy that may be out of
    // date by the time a target is chosen.
    launchFileDialog ({ kSaveChooserTitle, initial, true },
                      [this, id] (const juce::File& target)
                      {
                          if (target == juce::File())
                              return;
                          // Shows just what the call itself has to report, if anything; the result
                          // of the save is announced by the onAttachmentSaved hook.
                          if (const auto notice = processor.getAttachments().saveFileAttachmentAs (id, target))
                              pushToast (notice->kind, notice->title, notice->body);
                          syncSharedFilesFromProcessor();
                      });
}

void PluginEditor::retryAttachment (int id)
{
    // A retry returns a notice in each case, so the toast is unconditional, unlike the optional
    // notice of a save or a restore.
    const auto notice = processor.getAttachments().retryFileAttachment (id);
    pushToast (notice.kind, notice.title, notice.body);
    syncSharedFilesFromProcessor();
}

void PluginEditor::discardAttachment (int id)
{
    // The row is not removed here by hand: the sync below drops it once the service no longer
    // lists the id.
    const auto notice = processor.getAttachments().discardFileAttachment (id);
    pushToast (notice.kind, notice.title, notice.body);
    syncSharedFilesFromProcessor();
}

void PluginEditor::restoreSharedFiles()
{
    // Without a notice no toast appears, but the sync still runs, so the restored rows and the new
    // restore count show at once.
    if (const auto notice = processor.getAttachments().restoreDiscardedAttachments())
        pushToast (notice->kind, notice->title, notice->body);
    syncSharedFilesFromProcessor();
}

void PluginEditor::relayFilesNotice (const juce::String& title, const juce::String& body)
{
    // Passes through unchecked text from the four hooks on cleared or withdrawn files, and the
    // sync then takes the affected rows out of the popup.
    pushToast (Toast::Info, title, body);
    syncSharedFilesFromProcessor();
}
} // namespace kestrove::rewrite
