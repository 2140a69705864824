/*
 * Prints the processor's LAN pairing events as lines and turns the lan and reconnect commands into
 * connectivity calls. The constructor puts the printing hooks on the processor, and handle()
 * serves the commands after that. list() numbers the peers found and keeps them, and connect dials
 * by those numbers, so a list has to come before a connect. Request ids travel the other way: a
 * hook prints an id, and accept or decline hands it back.
 */
#include "sessionpeer/LanCommands.h"

#include "sessionpeer/SessionCommands.h"

namespace kestrove::rewrite::sessionpeer
{

namespace
{
/** A name as one word of an answer line. */
juce::String word (const juce::String& text)
{
    return text.isEmpty() ? juce::String ("-") : text.replaceCharacter (' ', '_');
}

// The text goes last because it may contain spaces: a reader takes everything after "text=" as one
// value.
void sayHook (const juce::String& hook, const juce::String& fields, const juce::String& text)
{
    say ("hook=" + hook + " " + fields + " text=" + text);
}
} // namespace

LanCommands::LanCommands (PluginProcessor& p) : processor (p)
{
    installHooks();
}

// The lambdas capture nothing, so they do not depend on this object's lifetime. Each assignment
// replaces the handler the processor had for that event.
void LanCommands::installHooks()
{
    // The name appears twice: as one word in its field, and unchanged in the sentence for the
    // user.
    processor.onLanPairRequest = [] (std::uint64_t id, const juce::String& name)
    { sayHook ("lanPairRequest", "id=" + juce::String (id) + " name=" + word (name), name + " wants to connect"); };
    processor.onLanConsentExpired = [] (std::uint64_t id, const juce::String& name)
    { sayHook ("lanConsentExpired", "id=" + juce::String (id) + " name=" + word (name), "(prompt withdrawn)"); };
    processor.onLanPairTimedOut = [] (const juce::String& name)
    { sayHook ("lanPairTimedOut", "name=" + word (name), "Couldn't reach " + name); };
    processor.onLanPairDropped = [] (const juce::String& name)
    { sayHook ("lanPairDropped", "name=" + word (name), "Stopped connecting to " + name); };
    processor.onLanConnectFailed = [] (const juce::String& name)
    { sayHook ("lanConnectFailed", "name=" + word (name), "Couldn't start a connection with " + name); };
    processor.onLanPairDeclined = [] (const juce::String& name)
    { sayHook ("lanPairDeclined", "name=" + word (name), name + " declined"); };
    processor.onLanPeerAlreadyConnected = [] (const juce::String& name)
    { sayHook ("lanPeerAlreadyConnected", "name=" + word (name), name + " is already in your session"); };
    processor.onLanDialAlreadyRunning = [] (const juce::String& name)
    { sayHook ("lanDialAlreadyRunning", "name=" + word (name), "Already connecting to " + name); };
    processor.onDuplicateJoinAsk = [] (std::uint64_t id, const juce::String& name)
    {
        sayHook ("duplicateJoinAsk", "id=" + juce::String (id) + " name=" + word (name),
                 name + " is already in this session (Connect anyway)");
    };
}

// True means the line was recognised, not that it succeeded: a failed reconnect or an unknown peer
// number still returns true with its own answer. A known verb with too few words returns false.
bool LanCommands::handle (const juce::StringArray& words)
{
    auto& connectivity = processor.getConnectivity();
    const auto& command = words[0];
    if (command == "reconnect" && words.size() >= 2)
    {
        say ("reconnect=" + juce::String (connectivity.requestReconnect ((unsigned) words[1].getIntValue()) ? 1 : 0));
        return true;
    }
    if (command != "lan" || words.size() < 2)
        return false;

    const auto& verb = words[1];
    if (verb == "on" || verb == "off")
    {
        processor.setLanAutoConnectEnabled (verb == "on");
        // Port and discovery are read after the switch, so they show the outcome of the change.
        say ("lan=" + verb + " port=" + juce::String (connectivity.getLanListenerPort()) +
             " discovery=" + juce::String (connectivity.isLanDiscoveryRunning() ? 1 : 0));
    }
    else if (verb == "list")
        list();
    else if (verb == "connect" && words.size() >= 3)
    {
        // Numbers start at 1: after a list of three peers, 1 to 3 are valid and 3 is index 2. Text
        // that is no number parses as 0 and is refused, and so is any number before the first
        // list.
        const auto n = words[2].getIntValue();
        if (n < 1 || n > (int) listed.size())
        {
            say ("error=no peer " + words[2] + " in the last list");
            return true;
        }
        const auto& peer = listed[(std::size_t) n - 1];
        // Dials with the details stored by the last list, so a number keeps its meaning even if
        // discovery has found or lost peers since then.
        connectivity.connectToLanPeer (peer.address, peer.port, peer.peerId, peer.name);
        say ("lanConnect=" + word (peer.name));
    }
    else if (verb == "accept" && words.size() >= 3)
    {
        // Without a fourth word the slot reads as 0, which asks for a new lane.
        const bool accepted = connectivity.acceptLanPair ((std::uint64_t) words[2].getLargeIntValue(),
                                                          (unsigned) words[3].getIntValue(), false);
        say ("lanAccept=" + juce::String (accepted ? 1 : 0));
    }
    else if (verb == "decline" && words.size() >= 3)
    {
        connectivity.refuseLanPair ((std::uint64_t) words[2].getLargeIntValue());
        say ("lanDecline=" + words[2]);
    }
    else
        return false;
    return true;
}

void LanCommands::list()
{
    // The whole list is replaced each time, so numbers from an earlier list no longer count.
    listed = processor.getConnectivity().getLanPeers();
    int n = 0;
    for (const auto& peer : listed)
        say ("lanpeer n=" + juce::String (++n) + " name=" + word (peer.name) + " address=" + peer.address +
             " port=" + juce::String (peer.port) + " seen=" + juce::String (peer.lastSeenMs));
    say ("lan peers=" + juce::String (n));
}

} // namespace kestrove::rewrite::sessionpeer
