// A WebRTC peer for tests and benchmarks: drives one engine::RtcTransport by text commands on stdin (see
// PeerSession.h), or runs create/destroy cycles in one process. Meant to run inside a network namespace.
//
//   tavorine_rtcpeer [--stun URL] [--turn HOST:PORT USER CREDENTIAL udp|tcp|tls]... [--relay-only]
//                    [--relay-first] [--cycles ROUNDS PAIRS]... [--adapter]
//
// --cycles may be given more than once: the phases run one after the other in the one process, between one
// baseline and one final count.
// --adapter drives the WebRTC adapter directly instead of the transport (the benchmarks' baseline).

#include "rtcpeer/AdapterSession.h"
#include "rtcpeer/PeerSession.h"

#include "engine/rtc/RtcTransport.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <iostream>
#include <thread>
#include <vector>

using namespace kestrove::rewrite;

namespace
{
struct Options
{
    engine::IceConfig ice;
    bool relayFirst = false;
    std::vector<rtcpeer::CyclePhase> cycles;
    bool adapterOnly = false;
};

bool parse (int argc, char** argv, Options& options)
{
    options.ice.stunUrls.clear(); // never a STUN server the test did not name
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        const auto left = argc - i - 1;
        if (arg == "--stun" && left >= 1)
            options.ice.stunUrls.push_back (argv[++i]);
        else if (arg == "--turn" && left >= 4)
        {
            engine::IceConfig::TurnServer server { argv[i + 1], argv[i + 2], argv[i + 3] };
            const std::string transport = argv[i + 4];
            server.transport = transport == "tcp"   ? engine::IceConfig::TurnTransport::tcp
                               : transport == "tls" ? engine::IceConfig::TurnTransport::tls
                                                    : engine::IceConfig::TurnTransport::udp;
            options.ice.turnServers.push_back (server);
            i += 4;
        }
        else if (arg == "--relay-only")
            options.ice.relayOnly = true;
        else if (arg == "--relay-first")
            options.relayFirst = true;
        else if (arg == "--adapter")
            options.adapterOnly = true;
        else if (arg == "--cycles" && left >= 2)
        {
            rtcpeer::CyclePhase phase;
            phase.rounds = std::atoi (argv[++i]);
            phase.pairs = std::atoi (argv[++i]);
            if (phase.rounds <= 0 || phase.pairs <= 0)
                return false;
            options.cycles.push_back (phase);
        }
        else
            return false;
    }
    return true;
}
} // namespace

int main (int argc, char** argv)
{
    Options options;
    if (! parse (argc, argv, options))
    {
        std::cerr << "usage: tavorine_rtcpeer [--stun URL] [--turn HOST:PORT USER CREDENTIAL udp|tcp|tls]... "
                     "[--relay-only] [--relay-first] [--cycles ROUNDS PAIRS]... [--adapter]\n";
        return 2;
    }

    if (! options.cycles.empty())
        return rtcpeer::runCycles (options.cycles, options.ice);

    const juce::ScopedJuceInitialiser_GUI juce;
    auto* messageManager = juce::MessageManager::getInstance();
    std::unique_ptr<rtcpeer::PeerSession> session;
    std::unique_ptr<rtcpeer::AdapterSession> adapterSession;
    if (options.adapterOnly)
    {
        engine::GstPeerConnection::Configuration configuration;
        configuration.stunUrls = options.ice.stunUrls;
        for (const auto& entry : options.ice.turnServers)
            if (auto server = engine::turnServerFromEntry (entry))
                configuration.turnServers.push_back (*server);
        configuration.relayOnly = options.ice.relayOnly;
        configuration.maxMessageSize = engine::RtcTransport::maxMessageBytes;
        adapterSession = std::make_unique<rtcpeer::AdapterSession> (configuration);
    }
    else
        session = std::make_unique<rtcpeer::PeerSession> (options.ice, options.relayFirst);
    auto handle = [&] (const juce::String& line)
    { return adapterSession != nullptr ? adapterSession->handle (line) : session->handle (line); };

    // Lines are read on their own thread and handled on the message thread, one at a time.
    std::atomic<bool> finished { false };
    std::thread reader (
        [&]
        {
            std::string line;
            while (! finished.load() && std::getline (std::cin, line))
            {
                juce::WaitableEvent handled;
                juce::MessageManager::callAsync (
                    [&, text = juce::String (line)]
                    {
                        if (! handle (text.trim()))
                            finished = true;
                        handled.signal();
                    });
                handled.wait (-1);
            }
            finished = true;
            juce::MessageManager::callAsync ([messageManager] { messageManager->stopDispatchLoop(); });
        });

    rtcpeer::say ("ready");
    messageManager->runDispatchLoop();
    session.reset();
    adapterSession.reset();
    reader.join();
    return 0;
}
