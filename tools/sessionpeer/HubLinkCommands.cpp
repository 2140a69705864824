/*
 * Turns one typed command into a call on the plugin instance or its hub link and prints a one-line
 * answer through say(). handleHubLinkCommand matches the words in an if chain, makes the changes
 * itself and hands the reports to the describe helpers, which read the current state into
 * space-separated key=value fields. Nothing is kept here between commands: the state lives in the
 * processor, its stores and the link.
 */
#include "sessionpeer/HubLinkCommands.h"

#include "sessionpeer/SessionCommands.h"

namespace kestrove::rewrite::sessionpeer
{

namespace
{
using Link = HubLinkOrchestrator;

constexpr int midiType = 1;
constexpr int midiEventHeaderBytes = 3; // u16 tick offset, u8 length

// Answer lines are split at spaces, so a name has to stay one word: "Drum Bus" becomes "Drum_Bus",
// and an empty name becomes "-" so that its field is never blank.
juce::String word (const juce::String& text)
{
    return text.isEmpty() ? juce::String ("-") : text.replaceCharacter (' ', '_');
}

// Gives -1 for an unknown name, which the caller uses as its validity test before it sets a role.
int roleOf (const juce::String& name)
{
    if (name == "hub")
        return Link::roleHub;
    if (name == "snd")
        return Link::roleSend;
    if (name == "rcv")
        return Link::roleReceive;
    return -1;
}

void describeLink (PluginProcessor& processor)
{
    auto& link = processor.getHubLink();
    say ("link status=" + juce::String (link.linkStatus.load()) +
         " role=" + juce::String (processor.getInstanceRole()) + " send=" + juce::String (processor.getSendStreamId()) +
         " gate=" + juce::String (processor.isCaptureGateOpen() ? 1 : 0) +
         " own=" + juce::String (processor.getOwnStore().getEntryCount()) +
         " mirror=" + juce::String (link.receiveStore.getEntryCount()) +
         " audio=" + juce::String (link.receiveMixer.active.load() ? 1 : 0) +
         " midi=" + juce::String (link.receiveMidi.enabled.load() ? 1 : 0));
}

// Each row is one field whose parts are joined by colons. The name comes last, so a colon inside
// it cannot shift the parts before it.
void describeHubStreams (PluginProcessor& processor)
{
    const auto rows = processor.getHubLink().getAvailableHubStreams();
    juce::String line ("hubstreams count=" + juce::String ((int) rows.size()));
    for (std::size_t i = 0; i < rows.size(); ++i)
    {
        const auto& row = rows[i];
        line << " s" << (int) i << "=" << (int) row.slot << ":" << (int) row.streamId << ":" << (int) row.streamType
             << ":" << row.chunkCount << ":" << (juce::int64) row.coveredTicks << ":" << (row.hasContent ? 1 : 0) << ":"
             << word (row.name);
    }
    say (line);
}

// Works on the rows of one snapshot, so the count and the fields after it agree with each other.
void describeDirectory (PluginProcessor& processor)
{
    const auto rows = processor.getHubLink().directory.snapshot();
    juce::String line ("directory rows=" + juce::String ((int) rows.size()));
    for (std::size_t i = 0; i < rows.size(); ++i)
        line << " d" << (int) i << "=" << (int) rows[i].peer << ":" << (int) rows[i].streamId << ":"
             << (int) rows[i].streamType << ":" << word (rows[i].name);
    say (line);
}

void describeSession (PluginProcessor& processor)
{
    juce::String line ("session revision=" + juce::String (processor.getSessionConfigRevision()) +
                       " beats=" + juce::String (processor.getChunkBeats(), 3) +
                       " lossless=" + juce::String (processor.isSessionLossless() ? 1 : 0));
    {
        // The inner scope releases the authority's mutex before the tempo mutex is taken, so the
        // two are never held together here and no lock order arises between them.
        auto& authority = processor.getSessionAuthority();
        const std::lock_guard<std::mutex> lock (authority.mutex);
        line << " authority=" << (int) authority.authoritySlot << " configApplied=" << (authority.configApplied ? 1 : 0)
             << " tempoApplied=" << (authority.tempoApplied ? 1 : 0);
    }
    auto& tempo = processor.getSessionTempo();
    const std::lock_guard<std::mutex> lock (tempo.mutex);
    line << " ownTempo=" << (int) tempo.tempoMap.size();
    for (const auto& [slot, peer] : tempo.TempoPeers)
        line << " peerTempo" << (int) slot << "=" << (int) peer.points.size();
    say (line);
}

/** The notes of one MIDI stream: each chunk's payload is a run of (u16 tick offset, u8 length, bytes). */
void describeMidi (PluginProcessor& processor, int slot, int streamId)
{
    // The same lambda gathers the chunks from either kind of store: slot 0 means the instance's
    // own store, any other slot is looked up among the peers. If no chunk is found the answer
    // still comes, with an empty events field.
    std::vector<engine::Chunk> chunks;
    const auto collect = [&] (engine::ChunkStore& store)
    { store.chunksOfStream ((std::uint32_t) slot, (std::uint16_t) streamId, (std::uint8_t) midiType, chunks); };
    if (slot == 0)
        collect (processor.getOwnStore());
    else
        processor.getPeerSlots().withStore (slot, collect);

    juce::StringArray events;
    for (const auto& chunk : chunks)
    {
        const auto* bytes = static_cast<const std::uint8_t*> (chunk.payload.getData());
        const auto size = chunk.payload.getSize();
        // The loop needs a whole three-byte header to go on, so one or two bytes left at the end
        // of a payload are ignored.
        for (std::size_t at = 0; at + midiEventHeaderBytes <= size;)
        {
            // The offset is little-endian: bytes 0x2C 0x01 give 300.
            const int offset = bytes[at] | (bytes[at + 1] << 8);
            const int length = bytes[at + 2];
            at += midiEventHeaderBytes;
            // A zero length or one that runs past the payload ends this chunk, since the start of
            // a next event can no longer be found. Events already read are kept and the next chunk
            // is still read.
            if (length < 1 || at + (std::size_t) length > size)
                break;
            // Ticks are absolute. In a chunk starting at tick 1920, the bytes 30 00 03 90 3C 64
            // (hex) have offset 48 and length 3 and print as 1968:144:60. The third message byte
            // is not printed, and a one-byte message shows 0 as its second value.
            events.add (juce::String ((juce::int64) chunk.key.tickStart + offset) + ":" + juce::String (bytes[at]) +
                        ":" + juce::String (length > 1 ? bytes[at + 1] : 0));
            at += (std::size_t) length;
        }
    }
    say ("midi " + juce::String (slot) + "=" + juce::String (streamId) + " events=" + events.joinIntoString (","));
}

// Takes the first row with content in the order the link lists them. Without one the receive
// source stays as it was and the answer is "source=none".
void chooseFirstStreamWithContent (Link& link)
{
    for (const auto& row : link.getAvailableHubStreams())
        if (row.hasContent)
        {
            link.setReceiveSource ((int) row.slot, row.streamId, row.streamType);
            say ("source=" + juce::String (row.slot) + ":" + juce::String (row.streamId) + ":" +
                 juce::String (row.streamType));
            return;
        }
    say ("source=none");
}
} // namespace

// Reading a word past the end of a juce::StringArray gives an empty string, so the branches that
// look at words[1] without a size test simply do not match a short line.
bool handleHubLinkCommand (PluginProcessor& processor, const juce::StringArray& words)
{
    const auto command = words[0];
    auto& link = processor.getHubLink();

    if (command == "role" && roleOf (words[1]) >= 0)
    {
        // The answer reads the role back from the processor, so it shows what is in force and not
        // what was asked for.
        processor.setInstanceRole (roleOf (words[1]));
        say ("role=" + juce::String (processor.getInstanceRole()));
    }
    else if (command == "contribute" && words.size() >= 2)
    {
        // Any word other than "on" switches contributing off. The switch is set before the track
        // link is woken, as otherwise the link could run once more with the old value.
        processor.setSendContributeEnabled (words[1] == "on");
        link.wakeTrackLink();
        say ("contribute=" + juce::String (words[1] == "on" ? 1 : 0));
    }
    else if (command == "type" && (words[1] == "audio" || words[1] == "midi"))
    {
        processor.setSendStreamType (words[1] == "midi" ? midiType : 0);
        // Answers with the kind the instance reports after the change, which can differ from the
        // word given.
        say (juce::String ("type=") + (processor.isMidiInstance() ? "midi" : "audio"));
    }
    else if (command == "source" && words[1] == "first")
    {
        chooseFirstStreamWithContent (link);
    }
    else if (command == "source" && words.size() >= 4)
    {
        // The words are parsed as integers and text that is no number becomes 0, while the answer
        // repeats the words as typed.
        link.setReceiveSource (words[1].getIntValue(), words[2].getIntValue(), words[3].getIntValue());
        say ("source=" + words[1] + ":" + words[2] + ":" + words[3]);
    }
    else if (command == "hubstreams")
    {
        describeHubStreams (processor);
    }
    else if (command == "link" && words.size() == 1)
    {
        describeLink (processor);
    }
    else if (command == "pass")
    {
        // The pass runs to its end on the calling thread, so the link line printed next shows the
        // state it left.
        link.serviceTrackLink();
        describeLink (processor);
    }
    else if (command == "directory")
    {
        describeDirectory (processor);
    }
    else if (command == "session")
    {
        describeSession (processor);
    }
    else if (command == "midi" && words.size() >= 3)
    {
        describeMidi (processor, words[1].getIntValue(), words[2].getIntValue());
    }
    else
    {
        return false;
    }
    return true;
}

} // namespace kestrove::rewrite::sessionpeer
