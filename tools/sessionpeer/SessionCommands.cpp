/*
 * Turns text command lines into calls on one plug-in instance and its audio driver, and prints the
 * results as key=value lines. A line is split into words and offered to the chat and file commands
 * first, then to the branches here, then to the local-network commands and last to the hub-link
 * commands; the first to take it ends the search. Transport commands only leave a request for the
 * audio thread, and connection results can come later through callbacks or processor hooks, so an
 * immediate answer may mean no more than that the request was made. The thread, descriptor and
 * socket counts come from /proc and so need Linux.
 */
#include "sessionpeer/SessionCommands.h"

#include "editor/window/EditorReaders.h"
#include "engine/cloud/CloudSyncWorker.h"
#include "sessionpeer/HubLinkCommands.h"

#include <iostream>
#include <mutex>

namespace kestrove::rewrite::sessionpeer
{

namespace
{
// A function-local static is built on first use, and the language makes that safe across threads,
// so whichever thread prints first can create the mutex.
std::mutex& sayMutex()
{
    static std::mutex mutex;
    return mutex;
}

int countEntries (const char* folder)
{
    return juce::File (folder).getNumberOfChildFiles (juce::File::findFilesAndDirectories);
}

// Only the exact words "on" and "1" count as on. Anything else is off without an error, so "mute
// yes" unmutes.
bool isOn (const juce::String& word)
{
    return word == "on" || word == "1";
}

// Thread names as the kernel keeps them (15 characters). The log writer serves the whole process and stays.
const char* const ownThreadPrefixes[] = { "Kestrove", "sessionpeer", "Pool" };
// This is cut to the 15 characters the kernel keeps; a longer constant would never match. It also
// begins with the first prefix above, so it has to be tested before the prefixes or the log writer
// would be counted.
constexpr const char* processWideLogWriter = "Kestrove LogWri";

// The blast command: a type no receiver takes, and limits that keep one command's memory bounded.
constexpr std::uint8_t ignoredMessageType = 0xee;
// Together with the size limit this caps one blast at 4096 * 262144 bytes, 1 GiB, for each peer it
// goes to.
constexpr int maxBlastMessages = 4096;
constexpr int maxBlastBytes = 262144;
} // namespace

// The lock covers the text and its line end, so lines from different threads cannot mix. The flush
// in std::endl lets a program reading a pipe see each answer at once. The mutex is not recursive,
// so nothing may call this while holding it.
void say (const juce::String& line)
{
    const std::lock_guard<std::mutex> lock (sayMutex());
    std::cout << line << std::endl;
}

int countThreads()
{
    return countEntries ("/proc/self/task");
}

int countDescriptors()
{
    return countEntries ("/proc/self/fd");
}

int countSockets()
{
    int sockets = 0;
    // An open socket's entry is a symbolic link whose target reads like "socket:[12345]". The
    // target is not a real path, but its last component still carries that text, so the prefix
    // test is enough to tell sockets from files and pipes.
    for (const auto& fd : juce::File ("/proc/self/fd").findChildFiles (juce::File::findFiles, false))
        sockets += fd.getLinkedTarget().getFileName().startsWith ("socket:") ? 1 : 0;
    return sockets;
}

// Names are appended and the array is not cleared here, so a caller that polls must empty it
// before each call, as the shutdown wait in main does.
int countOwnThreads (juce::StringArray* names)
{
    int own = 0;
    for (const auto& task : juce::File ("/proc/self/task").findChildFiles (juce::File::findDirectories, false))
    {
        // A thread can end between the listing and this read. The name is then empty, matches no
        // prefix and is not counted.
        const auto name = task.getChildFile ("comm").loadFileAsString().trim();
        if (name.startsWith (processWideLogWriter))
            continue;
        for (const auto* prefix : ownThreadPrefixes)
            if (name.startsWith (prefix))
            {
                ++own;
                // Answers are fields separated by spaces, so a space inside a name would split the
                // field.
                if (names != nullptr)
                    names->add (name.replaceCharacter (' ', '_'));
                // Stops after the first match so that a thread fitting several prefixes is counted
                // once.
                break;
            }
    }
    return own;
}

SessionCommands::SessionCommands (PluginProcessor& p, SessionAudio& a, const juce::String& chatPrefix)
    : processor (p), audio (a), chatFiles (p, chatPrefix)
{
    installHooks();
}

// The handlers capture nothing of this object. The one capture is the processor's own connectivity
// service, so the hooks stay valid when the commands are destroyed before the processor, which is
// the order Instance::close uses.
void SessionCommands::installHooks()
{
    processor.onSessionFull = [] { say ("hook=sessionFull"); };
    processor.onPeerLanesFull = [] { say ("hook=lanesFull"); };
    processor.onPeerConnected = [] { say ("hook=peerConnected"); };
    processor.onPeerConnectFailed = [] (std::uint32_t slot)
    { say ("hook=peerConnectFailed slot=" + juce::String (slot)); };
    processor.onSessionAuthorityConflict = [] { say ("hook=sessionAuthorityConflict"); };
    processor.onPasteAnswerFailure = [] (engine::PasteAnswerFailure failure)
    { say ("hook=pasteAnswerFailure code=" + juce::String ((int) failure)); };
    processor.onReconnectFailed = [] (const juce::String& name) { say ("hook=reconnectFailed name=" + name); };
    processor.onDuplicateLaneRefused = [] (const juce::String& name)
    { say ("hook=duplicateLaneRefused name=" + name); };
    processor.onLosslessPaused = [] { say ("hook=losslessPaused"); };
    processor.onInviteCodeReady = [] (const juce::String& code, std::int64_t expiresAtMs)
    { say ("code=" + code + " expiresAt=" + juce::String (expiresAtMs)); };
    processor.onBrokerError = [] (engine::BrokerError error)
    { say ("hook=brokerError error=" + engine::brokerErrorName (error)); };
    auto& connectivity = processor.getConnectivity();
    processor.onJoinApprovalNeeded = [&connectivity]
    { say ("hook=joinApprovalNeeded name=" + connectivity.getHeldJoinName()); };
    processor.onDuplicateJoinRefused = [] (const juce::String& name)
    { say ("hook=duplicateJoinRefused name=" + name); };
}

bool SessionCommands::handle (const juce::String& line)
{
    auto words = juce::StringArray::fromTokens (line, " ", "");
    // Runs of spaces leave empty tokens; without this they would shift the argument positions.
    // Reading a word past the end of a StringArray gives an empty string, so the branches below
    // may look at optional words without a size check.
    words.removeEmptyStrings();
    if (words.isEmpty())
        return true;
    const auto command = words[0];
    auto& connectivity = processor.getConnectivity();

    if (command == "quit")
        return false;

    // Must come before the branches below, because "save" and "restore" exist in both sets: the
    // host-state versions here see only the lines this handler turns down. It also gets the raw
    // line, since the words have lost the original spacing.
    if (chatFiles.handle (words, line))
        return true;

    if (command == "gate" && words[1] == "solo")
    {
        processor.openCaptureGate ("a solo take");
        say ("gate=open");
    }
    else if (command == "gate" && words[1] == "close")
    {
        processor.closeCaptureGate ("the driver closed it");
        say ("gate=closed");
    }
    else if (command == "locate" && words.size() >= 2)
    {
        // The end beat of -1 is below 0, which means no stop.
        audio.requestPass (PassKind::locate, words[1].getDoubleValue(), -1.0);
        say ("locate=" + words[1]);
    }
    else if ((command == "play" || command == "render" || command == "bounce") && words.size() >= 3)
    {
        const auto kind = command == "play"     ? PassKind::play
                          : command == "render" ? PassKind::render
                                                : PassKind::bounce;
        audio.requestPass (kind, words[1].getDoubleValue(), words[2].getDoubleValue());
        say (command + "=" + words[1] + ".." + words[2]);
    }
    else if (command == "times")
    {
        say ("times " + audio.chunkTimes().describe());
    }
    else if (command == "link" && words[1] == "create")
    {
        // A left-out slot reads as 0, because an empty word converts to 0. The offer arrives
        // through the callback as a separate "link=" line, so match answers by key.
        connectivity.rtcHostCreateOffer ([] (juce::String blob) { say ("link=" + blob); },
                                         (unsigned) words[2].getIntValue());
        say ("linking=1");
    }
    else if (command == "link" && words[1] == "paste" && words.size() >= 3)
    {
        connectivity.rtcJoinWithOffer (
            words[2],
            [] (juce::String blob)
            {
                // An empty blob means the pasted text was an answer that completed the link;
                // otherwise the blob is the reply to carry back to the other side.
                if (blob.isEmpty())
                    say ("answer=accepted");
                else
                    say ("reply=" + blob);
            },
            (unsigned) words[3].getIntValue());
        say ("paste=taken");
    }
    else if (command == "prewarm")
    {
        connectivity.maybePrewarmHostOffer();
        say ("prewarming=1");
    }
    else if (command == "release-warm")
    {
        connectivity.releaseWarmOffer();
        say ("released=1");
    }
    else if (command == "invite")
    {
        say ("inviting=" + juce::String (connectivity.brokerHostPublish ((unsigned) words[1].getIntValue()) ? 1 : 0));
    }
    else if (command == "join" && words.size() >= 2)
    {
        connectivity.brokerJoinWithCode (words[1], (unsigned) words[2].getIntValue());
        say ("joining=1");
    }
    else if (command == "admit" || command == "decline")
    {
        // Read before deciding, since the decision may end the hold. The answer 0 then tells that
        // no join was waiting.
        const bool held = connectivity.hasHeldJoin();
        if (command == "admit")
            connectivity.decideHeldJoin();
        else
            connectivity.declineHeldJoin();
        say (command + "=" + juce::String (held ? 1 : 0));
    }
    else if (command == "withdraw")
    {
        connectivity.withdrawInvite();
        say ("withdrawn=1");
    }
    else if (command == "solo" && words.size() >= 3)
    {
        peerSolo (words[1].getIntValue(), isOn (words[2]));
    }
    else if (command == "mute" && words.size() >= 2)
    {
        // The own lane is the live input and the take it recorded: both are silenced.
        processor.setSelfMuted (isOn (words[1]));
        processor.getOwnLaneMixer().muted.store (isOn (words[1]));
        say ("mute=" + juce::String (isOn (words[1]) ? 1 : 0));
    }
    else if (command == "dry" && words.size() >= 2)
    {
        processor.setSelfDryGain (words[1].getFloatValue());
        say ("dry=" + words[1]);
    }
    else if (command == "raw" && words.size() == 2)
    {
        // The hex must be one word, as the size check accepts exactly two. The answer counts
        // bytes, so "raw ee01" prints raw=2.
        juce::MemoryBlock message;
        message.loadFromHexString (words[1]);
        connectivity.broadcastToPeers (message);
        say ("raw=" + juce::String ((int) message.getSize()));
    }
    else if (command == "blast" && words.size() == 3)
    {
        const auto count = juce::jlimit (0, maxBlastMessages, words[1].getIntValue());
        // The size is at least 1 because the type byte is written at index 0 next. For example,
        // "blast 5000 0" sends 4096 messages of one byte and prints blast=4096.
        juce::MemoryBlock message ((size_t) juce::jlimit (1, maxBlastBytes, words[2].getIntValue()), true);
        static_cast<std::uint8_t*> (message.getData())[0] = ignoredMessageType;
        for (int i = 0; i < count; ++i)
            connectivity.broadcastToPeers (message);
        say ("blast=" + juce::String (count));
    }
    else if (command == "state")
    {
        describeState();
    }
    else if (command == "save" && words.size() >= 2)
    {
        // The path is a single word, so it cannot contain spaces, and juce::File expects it to be
        // absolute.
        save (juce::File (words[1]));
    }
    else if (command == "restore" && words.size() >= 2)
    {
        restore (juce::File (words[1]));
    }
    else if (lan.handle (words))
    {
    }
    else if (! handleHubLinkCommand (processor, words))
    {
        // A known command with too few words also ends here, since its branch checks the count:
        // "play 4" lacks the end beat and is reported as unknown unless another handler takes it.
        say ("error=unknown command: " + line);
    }
    return true;
}

void SessionCommands::peerSolo (int slot, bool on)
{
    // A slot that is not found prints solo=0. One that is found but has no main mixer yet is left
    // unchanged, though the answer still names it.
    const bool found = processor.getPeerSlots().withSlot (slot,
                                                          [on] (engine::PeerSlot& peer)
                                                          {
                                                              if (peer.mainMixer != nullptr)
                                                                  peer.mainMixer->soloed.store (on);
                                                          });
    processor.applySoloState();
    say ("solo=" + juce::String (found ? slot : 0) + " on=" + juce::String (on ? 1 : 0));
}

void SessionCommands::describeState()
{
    auto& connectivity = processor.getConnectivity();
    juce::StringArray slots, lanes;
    juce::String fields;
    // Slots count from 1, and the window getters index their arrays with slot - 1. The slot count
    // must therefore not exceed ChunkTimes::slots.
    for (unsigned slot = 1; slot <= (unsigned) ConnectivityService::slotCount; ++slot)
    {
        // Stays -1 when the callback does not run, which skips the slot; a slot present without a
        // store shows 0 chunks instead. A slot 2 holding 7 chunks starts its fields with
        // "chunks2=7".
        int chunks = -1;
        processor.getPeerSlots().withSlot ((int) slot, [&chunks] (engine::PeerSlot& peer)
                                           { chunks = peer.store != nullptr ? peer.store->getEntryCount() : 0; });
        if (chunks < 0)
            continue;
        slots.add (juce::String (slot));
        const auto s = juce::String (slot);
        fields << " chunks" << s << "=" << chunks << " open" << s << "=" << (connectivity.isLinkOpen (slot) ? 1 : 0)
               << " sent" << s << "=" << (juce::int64) connectivity.getLinkBytesSent (slot) << " received" << s << "="
               << (juce::int64) connectivity.getLinkBytesReceived (slot) << " name" << s << "="
               << connectivity.getPeerName (slot).replaceCharacter (' ', '_') << " window" << s << "="
               << juce::String (audio.windowStartBeat ((int) slot), 3) << ".."
               << juce::String (audio.windowEndBeat ((int) slot), 3);
        fields << " quiet" << s << "=" << (juce::int64) connectivity.getLinkQuietMs (slot);
        const auto& figures = connectivity.getPeerFigures (slot);
        // The field is left out until a measurement exists, so a missing rtt is not mistaken for a
        // round trip of 0 ms.
        if (figures.rttMeasured.load())
            fields << " rtt" << s << "=" << juce::String (figures.smoothedRttMs.load(), 1);
    }
    for (const auto& lane : connectivity.getKeptLanes())
        lanes.add (juce::String (lane.slot) + ":" + (lane.offline ? "offline" : "online"));

    // The session cloud worker as the window shows it, and its counters.
    const auto cloud = processor.getCloudSnapshot();
    // Filled from the one snapshot held above, so the status text and the counters after it agree
    // with each other.
    shell::shellsnap::CloudSyncStatus sync;
    sync.state = (std::int32_t) cloud->syncStatus;
    sync.pendingChunks = (std::int32_t) cloud->syncPendingChunks;
    sync.retryAtMs = cloud->syncRetryAtMs;
    sync.errorCode = cloud->syncErrorCode;
    sync.selectionIssueCode = cloud->syncIssueCode;
    sync.selectionIssueText = engine::cloudSelectionIssueText (cloud->syncIssueCode);
    fields << " sync="
           << editor::cloudSyncStatusText (sync, juce::Time::currentTimeMillis()).replaceCharacter (' ', '_')
           << " uploaded=" << (juce::int64) cloud->uploadedChunks
           << " downloaded=" << (juce::int64) cloud->downloadedChunks << " owned=" << (cloud->ownershipKnown ? 1 : 0)
           << " primary=" << processor.getPrimaryPeerSlot() << " project=" << processor.getCloudProjectId();
    // Frames the capture ring lost (a bounce whose offline wait gave up records less than it played) and frames it
    // holds that the encoder has yet to take: a stopped transport's take is whole only once none are left.
    fields << " overrun=" << (juce::int64) processor.getCaptureStatus().ringOverrunFrames.load()
           << " ringReady=" << processor.getCaptureRing().readyFrames();

    // The values are read one after another while the audio thread runs, so the line is not a
    // picture of a single instant: playing and beat, for instance, are separate atomic reads.
    say ("state connected=" + juce::String (processor.getConnectedPeerCount()) +
         " slots=" + slots.joinIntoString (",") + " lanes=" + lanes.joinIntoString (",") +
         " chunksOwn=" + juce::String (processor.getOwnStore().getEntryCount()) + fields + " receiveWindow=" +
         juce::String (audio.receiveWindowStartBeat(), 3) + ".." + juce::String (audio.receiveWindowEndBeat(), 3) +
         " gate=" + juce::String (processor.isCaptureGateOpen() ? 1 : 0) + " warm=" +
         juce::String (connectivity.hasWarmOffer() ? 1 : 0) + " playing=" + juce::String (audio.isPlaying() ? 1 : 0) +
         " beat=" + juce::String (audio.currentBeat(), 2) + " threads=" + juce::String (countThreads()) +
         " fds=" + juce::String (countDescriptors()) + " sockets=" + juce::String (countSockets()));
}

void SessionCommands::save (const juce::File& file)
{
    juce::MemoryBlock blob;
    processor.getStateInformation (blob);
    const bool written = file.replaceWithData (blob.getData(), blob.getSize());
    say (written ? "saved=" + juce::String ((juce::int64) blob.getSize())
                 : "error=cannot write " + file.getFullPathName());
}

void SessionCommands::restore (const juce::File& file)
{
    juce::MemoryBlock blob;
    // A failed read returns before the processor is touched, so its current state is kept.
    if (! file.loadFileAsData (blob))
    {
        say ("error=cannot read " + file.getFullPathName());
        return;
    }
    processor.setStateInformation (blob.getData(), (int) blob.getSize());
    say ("restored=" + juce::String ((juce::int64) blob.getSize()));
}

} // namespace kestrove::rewrite::sessionpeer
