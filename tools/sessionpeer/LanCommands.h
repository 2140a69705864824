#pragma once

#include "plugin/PluginProcessor.h"

#include <juce_core/juce_core.h>

#include <vector>

namespace kestrove::rewrite::sessionpeer
{

/** The driver's commands of pairing on the local network, and the printing of its hooks:

      lan on|off                turn LAN pairing on (listener and beacons) or off ("lan=on port=P" / "lan=off")
      lan list                  one "lanpeer n=N name=NAME address=A port=P seen=MS" line per peer found
                                (MS: when its last beacon came, on the wall clock), then "lan peers=K"
      lan connect N             dial peer N of the last list
      lan accept ID [SLOT]      accept the request ID, into the kept lane SLOT or a new one
      lan decline ID            decline the request ID
      reconnect SLOT            reconnect the kept lane SLOT ("reconnect=1" when an attempt runs)

    Every LAN hook prints "hook=NAME ..." with, last, the text the user would read ("text=..."). */
class LanCommands
{
public:
    explicit LanCommands (PluginProcessor& processor);

    /** False when the words are not a LAN command. */
    bool handle (const juce::StringArray& words);

private:
    void installHooks();
    void list();

    PluginProcessor& processor;
    std::vector<engine::DiscoveredPeer> listed;
};

} // namespace kestrove::rewrite::sessionpeer
