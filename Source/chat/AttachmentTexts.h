/*
 * Keeps the wording of attachment errors and notices apart from the code that chooses between
 * them. Some entries stand alone, while others are fragments to be joined around a count, a name
 * or a size, so their leading and trailing spaces are part of the text. Each constant points to a
 * literal that lives as long as the program and needs no freeing. Being constexpr at namespace
 * scope it has internal linkage, so several sources can include the header without clashing.
 */
#pragma once

// The texts the attachment service reports; the editor shows them as they are.

namespace kestrove::rewrite::attachmenttext
{

// The three escaped bytes are one UTF-8 dash, so this text has to be decoded as UTF-8;
// juce::String's plain const char* constructor expects ASCII. The space after the last escape also
// ends it, since a hex escape takes in every hex digit that follows.
constexpr const char* noHub = "Files are shared through the Hub \xe2\x80\x94 no Hub instance is reachable";
constexpr const char* fileNotFound = "File not found";
constexpr const char* fileEmpty = "File is empty";
// The limit is spelled out in words here and again in grewPastCap, so changing it means editing
// both texts.
constexpr const char* fileTooLarge = "Files up to 256 MB can be shared";
constexpr const char* ledgerFull = "Attachment limit reached for this session";
constexpr const char* noStreamIdLeft = "No more files can be shared in this session";
constexpr const char* cannotRead = "File could not be read";
constexpr const char* grewPastCap = "File is larger than the 256 MB cap";
constexpr const char* streamIdZero = "internal: file stream id 0";

constexpr const char* missingHere = "Part of this file is missing from the local cache - use Retry to rebuild it";
constexpr const char* stillReceiving = "Still receiving - try again when the transfer completes";
constexpr const char* failedVerification = "Transfer failed verification - ask the sender to re-share";
constexpr const char* writeFailed = "Couldn't write the file (disk full or unwritable?)";
constexpr const char* exportFailed = "Export failed";

constexpr const char* stillWorking = "Still working";
constexpr const char* saveStillWorking = "Finishing the current export - try the chip again in a moment.";
constexpr const char* actionStillWorking = "Finishing the current export - try again in a moment.";
constexpr const char* nothingSaved = "Nothing was saved";
constexpr const char* nothingSavedBody = "That attachment left this session before the save started (the project "
                                         "reloaded, or it was discarded). Pick the file again from the chat.";
constexpr const char* alreadyGone = "Already gone";
constexpr const char* alreadyGoneBody = "That attachment is no longer in this session.";
constexpr const char* askingAgain = "Asking for it again";
constexpr const char* askingAgainBody = "The copy that failed its check was dropped, and the sender is connected. If "
                                        "the chip stays empty, ask them to share it again.";
constexpr const char* checkingAgain = "Checking it again";
constexpr const char* checkingAgainBody =
    "The sender is offline, so the stored copy is being re-verified rather than thrown away.";
constexpr const char* retrying = "Retrying";
constexpr const char* retryingWithHub = "Sharing this file with the Hub again.";
constexpr const char* retryingNoHub = "No Hub is reachable yet - it will share as soon as one is.";
constexpr const char* stoppedSharing = "Stopped sharing that file";
// Differs from stoppedSharingFinal in whether an undo exists. Swapping the two would promise a
// restore that cannot happen, or hide one that can.
constexpr const char* stoppedSharingHeld = "You are the Hub, so it leaves the shared list on every Tavorine in this "
                                           "project. \"Restore\" in the chat header puts it back.";
constexpr const char* stoppedSharingFinal = "You are the Hub, so it leaves the shared list on every Tavorine in this "
                                            "project. This one has no undo - share the file again to put it back.";
constexpr const char* discardedTitle = "Attachment discarded";
constexpr const char* discardedBody = "Save the project to make it stick.";
constexpr const char* discardedRestorableBody =
    "Save the project to make it stick. \"Restore\" in the chat header brings discarded shared files back.";
constexpr const char* restoring = "Restoring shared files";
// The leading space leaves room for a count in front: 1, this and restoringTail join to "1 file
// will reappear as the hub is polled again."
constexpr const char* restoringOne = " file will reappear";
constexpr const char* restoringMany = " files will reappear";
constexpr const char* restoringTail = " as the hub is polled again.";
constexpr const char* fetchPausedTitle = "Paused receiving files from ";
// The number placed between this and fetchPausedBodyTail is read as megabytes, so a budget held in
// bytes must be converted first; 512 then reads "(512 MB)".
constexpr const char* fetchPausedBodyHead = "Files shared by peers have filled the cache (";
constexpr const char* fetchPausedBodyTail =
    " MB), so the rest waits. Raise \"Maximum cache size\" in Settings, or discard shared files you don't "
    "need, and receiving picks up again by itself.";

} // namespace kestrove::rewrite::attachmenttext
