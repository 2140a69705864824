#pragma once

#include "plugin/PluginProcessor.h"

#include <juce_core/juce_core.h>

namespace kestrove::rewrite::sessionpeer
{

/** The driver's commands for one instance's place in the project (its hub link), on the message thread:

      role hub|snd|rcv          the instance's role (as the editor's role menu sets it)
      contribute on|off         a contributing track's "Contribute to session" switch
      type audio|midi           the contributed stream's type (an instance built for MIDI always sends MIDI)
      source SLOT ID TYPE       what a receiving track plays (TYPE 0 audio, 1 MIDI)
      source first              the first Hub stream with content, as the editor picks it
      hubstreams                one "hubstreams count=N sK=SLOT:ID:TYPE:CHUNKS:TICKS:CONTENT:NAME" line
      link                      one "link status=S role=R send=ID gate=G own=N mirror=N audio=0|1 midi=0|1" line
      pass                      one track-link pass on this thread (as the editor's "Retry Hub search"), then
                                the "link" line
      directory                 one "directory rows=N dK=PEER:ID:TYPE:NAME" line (names with '_' for spaces)
      session                   one "session revision=R beats=B lossless=0|1 configApplied=0|1
                                tempoApplied=0|1 peerTempo1=N ..." line (the session settings and what the
                                peers announced)
      midi SLOT ID              one "midi SLOT=ID events=TICK:STATUS:NOTE,..." line: the notes of a MIDI stream
                                in the own store (slot 0) or a peer lane's store

    Returns false for a line that is none of these. */
bool handleHubLinkCommand (PluginProcessor& processor, const juce::StringArray& words);

} // namespace kestrove::rewrite::sessionpeer
