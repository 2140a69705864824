#pragma once

#include "plugin/PluginProcessor.h"
#include "sessionpeer/ChatFileCommands.h"
#include "sessionpeer/LanCommands.h"
#include "sessionpeer/SessionAudio.h"

#include <juce_core/juce_core.h>

namespace kestrove::rewrite::sessionpeer
{

/** Prints one answer line ("key=value ..."), whole, to standard output. Any thread. */
void say (const juce::String& line);

/** Threads and open descriptors of this process, from /proc/self. */
int countThreads();
int countDescriptors();
/** Open sockets of this process (the links' ICE sockets among them). */
int countSockets();
/** Threads of this process whose name one of the product's or the driver's threads carries (their names added to
    `names` when given). */
int countOwnThreads (juce::StringArray* names = nullptr);

/** The driver's text commands, handled one at a time on the message thread:

      gate solo                 open the capture gate for a take without peers
      gate close                close the capture gate (nothing is captured until it opens again)
      locate BEAT               the transport stands still at the beat
      play FROM TO              the transport plays from one beat and stops at the other
      render FROM TO            as play, and exactly those blocks are written to the output file
      bounce FROM TO            as play, as fast as the instance takes it (a DAW's offline render)
      times                     one "times ..." line: when each one-beat chunk was captured here, when each
                                peer lane's mixer first held it, and when it passed each stage on the way
                                (steady-clock microseconds, see ChunkTimes)
      link create [SLOT]        offer a connection link (answer: "link=BLOB" once gathered)
      link paste TEXT [SLOT]    use a pasted link or reply ("reply=BLOB", or "answer=accepted")
      prewarm                   gather a relay-first host offer ahead of an invite (a pairing intent; start-up
                                does it too when a cloud and a broker origin are set)
      release-warm              drop the warm host offer and stop keeping one ("released=1")
      invite [SLOT]             publish a share-code invite (the code arrives as "code=CODE expiresAt=MS")
      join CODE [SLOT]          redeem a share code
      admit, decline            decide the join held for approval ("hook=joinApprovalNeeded name=NAME")
      withdraw                  withdraw the invite and revoke its code
      solo SLOT on|off          solo a peer lane
      mute on|off               mute the own lane (its live input and its recorded take)
      dry GAIN                  the own input's dry gain, 0..1
      state                     one "state ..." line: slots, lanes, connected count, chunks, link statistics,
                                how long each peer has been unheard on its link, round-trip times, the
                                beats each peer lane's window covers (and the receiving track's,
                                "receiveWindow"), whether a warm host offer is ready,
                                whether the transport plays and its beat; the cloud worker's status as the
                                window words it, its upload and download counts, the primary peer slot and
                                the bound cloud project
      save FILE, restore FILE   the host state blob to or from a file
      chat, share, files, save ID PATH, stage, retry, discard, restore
                                the session chat and the shared files (see ChatFileCommands.h)
      raw HEX                   send these bytes as one message to every connected peer, unchecked (a hostile
                                peer's messages)
      blast COUNT SIZE          send COUNT messages of SIZE bytes of a type peers ignore (a baseline of the
                                links' own throughput; receivers count them in "received")
      lan ..., reconnect SLOT   pairing on the local network (see LanCommands.h)
      quit                      tear the instance down and end

    and the hub-link commands of HubLinkCommands.h.

    Every hook the processor raises for the editor is printed as "hook=NAME ...". */
class SessionCommands
{
public:
    /** `chatPrefix` starts the chat and file answers of a track instance ("track=K "), so that a test tells
        them from the Hub's. */
    SessionCommands (PluginProcessor& processor, SessionAudio& audio, const juce::String& chatPrefix = {});

    /** False for "quit". */
    bool handle (const juce::String& line);

private:
    void installHooks();
    void describeState();
    void peerSolo (int slot, bool on);
    void save (const juce::File& file);
    void restore (const juce::File& file);

    PluginProcessor& processor;
    SessionAudio& audio;
    ChatFileCommands chatFiles;
    LanCommands lan { processor };
};

} // namespace kestrove::rewrite::sessionpeer
