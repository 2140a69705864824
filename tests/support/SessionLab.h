#pragma once

#include "support/NetNamespace.h"
#include "support/TestEnvironment.h"

#include <functional>
#include <map>
#include <memory>

namespace kestrove::rewrite::testing
{

/** The "key=value" words of a driver's answer line. */
std::map<juce::String, juce::String> fieldsOf (const juce::String& line);

/** The driver's last lines (its standard error among them: a sanitizer's report, say), for a failure message. */
juce::String outputTail (const LabProcess& driver, int lines = 60);

/** Session drivers (tools/sessionpeer) in network namespaces made for them, each with its own settings folder
    (its log, settings and cache). Every wait is bounded. */
class SessionLab
{
public:
    static constexpr int lineWaitMs = labWaitMs;

    SessionLab (const juce::String& driverExecutable, const juce::StringArray& hosts);

    bool ready() const { return namespaces.ready(); }
    const NetNamespaces& network() const { return namespaces; }

    /** Starts the driver of the host with "--name HOST" and the arguments (and the environment variables), and
        waits for its "ready" line. */
    LabProcess& start (const juce::String& host, const juce::StringArray& arguments = {},
                       const juce::StringPairArray& environment = {});
    /** Whether the host's driver answered "ready". */
    bool started (const juce::String& host) const;

    LabProcess& operator[] (const juce::String& host) { return *drivers.at (host); }

    juce::String logOf (const juce::String& host) const;
    /** The last lines of the host's diagnostics log, for a failure message. */
    juce::String logTailOf (const juce::String& host, int lines = 80) const;
    /** A file in the host's settings folder. */
    juce::File fileOf (const juce::String& host, const juce::String& name) const;

    /** The fields of a fresh "state" line. */
    static std::map<juce::String, juce::String> state (LabProcess& driver);

    /** Asks for the state until the condition holds, for at most the bound. */
    static bool waitForState (LabProcess& driver,
                              const std::function<bool (std::map<juce::String, juce::String>&)>& holds, int timeoutMs);

    /** Sends the command until the fields of its answer line (the one starting with `answer` and a space) hold,
        for at most the bound. */
    static bool askUntil (LabProcess& driver, const juce::String& command, const juce::String& answer,
                          const std::function<bool (std::map<juce::String, juce::String>&)>& holds, int timeoutMs);

    /** How many chunks the driver captured (at least `atLeast`), once its transport has stopped and the count
        held still over two looks (the encoder finishes the last chunk on its own thread); 0 when that does
        not happen in time. */
    static int takeOf (LabProcess& driver, int atLeast);

    /** The host offers a link, the joiner answers it, the host applies the answer. */
    static bool pair (LabProcess& host, LabProcess& joiner);
    /** The host invites, the joiner joins by the code it printed, the host admits the held request. */
    static bool pairByCode (LabProcess& host, LabProcess& joiner);

    std::map<juce::String, juce::String> readyFields (const juce::String& host) { return fieldsOf (readyLines[host]); }

private:
    const juce::String executable;
    NetNamespaces namespaces;
    TempDir folder { "tavorine-sessionlab" };
    std::map<juce::String, std::unique_ptr<LabProcess>> drivers;
    std::map<juce::String, juce::String> readyLines;
};

} // namespace kestrove::rewrite::testing
