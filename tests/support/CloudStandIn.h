#pragma once

#include "support/NetNamespace.h"
#include "support/TrustedHttps.h"

#include <juce_core/juce_core.h>

#include <memory>
#include <utility>
#include <vector>

namespace kestrove::rewrite::testing
{
/** The stand-in cloud of tools/cloudstandin run as a child process on two https://localhost ports (the API
    and the presigned storage), driven through its control channel on stdin and stdout. It ends with the
    object. Its rows and chunk files stay in the data folder, so a second stand-in on the same folder serves
    what the first one held. */
class CloudStandIn
{
public:
    /** One request as the stand-in received it. */
    struct Request
    {
        juce::String server; // "api" or "storage"
        juce::String method;
        juce::String target;                                        // path and query as sent
        std::vector<std::pair<juce::String, juce::String>> headers; // in arrival order
        juce::int64 bodySize = 0;
        juce::String bodySha256;
        juce::MemoryBlock body; // empty for bodies over 1 MiB

        juce::String path() const { return target.upToFirstOccurrenceOf ("?", false, false); }
        /** The first header of that name (any case), else empty. */
        juce::String header (const juce::String& name) const;
        int headerCount (const juce::String& name) const;
    };

    /** Ports 0 take any free port; a restart on the ports of an earlier stand-in keeps its origins. */
    CloudStandIn (const TrustedHttps::ServerIdentity& identity, const juce::File& dataFolder, int apiPort = 0,
                  int storagePort = 0);
    /** The same stand-in inside a host's namespace of the lab, on that namespace's loopback: reachable only by
        the programs started in that namespace. With `labWide` it listens on the namespace's lab address too,
        for the other hosts' forwarders (see LoopbackForwarder); ports as above. */
    CloudStandIn (const TrustedHttps::ServerIdentity& identity, const juce::File& dataFolder, const NetNamespaces& lab,
                  const juce::String& host, bool labWide = false, int apiPort = 0, int storagePort = 0);
    ~CloudStandIn();

    CloudStandIn (const CloudStandIn&) = delete;
    CloudStandIn& operator= (const CloudStandIn&) = delete;

    bool ready() const noexcept { return apiBase.isNotEmpty(); }
    /** Whatever the stand-in printed when it did not come up. */
    juce::String startupOutput() const;

    const juce::String& apiOrigin() const noexcept { return apiBase; }
    const juce::String& storageOrigin() const noexcept { return storageBase; }
    int apiPort() const { return portOf (apiBase); }
    int storagePort() const { return portOf (storageBase); }

    /** Sends one control command and returns its answer (a void var when none came). */
    juce::var command (const juce::var& command);

    std::vector<Request> requests();
    void clearLog();
    /** Adds a knob, written as a JSON object text (see the stand-in's Knobs). */
    void knob (const juce::String& json);
    void clearKnobs();
    /** Lets every request a "hold" knob parks go on, and drops those knobs. */
    void release();
    /** How many requests a "hold" knob parks now. */
    int held();
    /** Names the account of a bearer; its account id. */
    juce::int64 account (const juce::String& bearer, juce::int64 accountId = 0);
    /** The reply of GET /v1/turn, a JSON object text. */
    void turnReply (const juce::String& json);
    /** The text GET /v1/manifest.json serves, byte for byte. */
    void manifest (const juce::String& body);
    /** A stored object of `size` patterned bytes and its presigned GET URL. */
    juce::String blob (const juce::String& name, juce::int64 size);

    /** The stand-in's patterned bytes (what a "bodySize" knob or a blob serves). */
    static juce::MemoryBlock patterned (size_t size);

private:
    static juce::StringArray commandLine (const TrustedHttps::ServerIdentity& identity, const juce::File& dataFolder,
                                          int apiPort, int storagePort, bool labWide = false);
    static int portOf (const juce::String& origin)
    {
        return origin.fromLastOccurrenceOf (":", false, false).getIntValue();
    }
    void awaitOrigins();

    std::unique_ptr<LabProcess> process;
    juce::String apiBase, storageBase;
};

/** The stand-in script. */
juce::File cloudStandInScript();
} // namespace kestrove::rewrite::testing
