/*
 * Runs a Python cloud server as a child process and talks to it in single JSON lines. Both
 * constructors launch it and then let awaitOrigins() read the two origins it announces, before any
 * command is sent. The control methods build an object with a "cmd" entry and pass it to
 * command(), which writes it and waits for one answer. Answers are matched to commands by order
 * alone, so calls must not overlap.
 */
#include "support/CloudStandIn.h"

#include <csignal>

namespace kestrove::rewrite::testing
{
namespace
{
constexpr int startupTimeoutMs = labWaitMs; // a bound for a stand-in that hung
constexpr int answerTimeoutMs = 60000;

juce::File python()
{
    // The first path that exists wins; with neither present the result is an empty File, whose
    // path is an empty string.
    for (const auto* path : { "/usr/bin/python3", "/bin/python3" })
        if (juce::File (path).existsAsFile())
            return juce::File (path);
    return {};
}

juce::var object (std::initializer_list<std::pair<const char*, juce::var>> properties)
{
    // The returned var shares ownership of the object by reference count, so nobody deletes it by
    // hand.
    auto* o = new juce::DynamicObject();
    for (const auto& [name, value] : properties)
        o->setProperty (name, value);
    return juce::var (o);
}
} // namespace

juce::File cloudStandInScript()
{
    return juce::File (TAVORINE_CLOUD_STANDIN_SCRIPT);
}

juce::String CloudStandIn::Request::header (const juce::String& name) const
{
    // Header names compare without regard to case, as HTTP defines them. The first in arrival
    // order wins, so use headerCount() to notice a repeated header.
    for (const auto& [n, v] : headers)
        if (n.equalsIgnoreCase (name))
            return v;
    return {};
}

int CloudStandIn::Request::headerCount (const juce::String& name) const
{
    int count = 0;
    for (const auto& [n, v] : headers)
        count += n.equalsIgnoreCase (name) ? 1 : 0;
    return count;
}

juce::StringArray CloudStandIn::commandLine (const TrustedHttps::ServerIdentity& identity, const juce::File& dataFolder,
                                             int apiPort, int storagePort, bool labWide)
{
    juce::StringArray line { python().getFullPathName(),
                             cloudStandInScript().getFullPathName(),
                             "--cert",
                             identity.certificate.getFullPathName(),
                             "--key",
                             identity.key.getFullPathName(),
                             "--data",
                             dataFolder.getFullPathName(),
                             "--api-port",
                             juce::String (apiPort),
                             "--storage-port",
                             juce::String (storagePort) };
    // Every address of its namespace: the lab's other hosts reach it through their forwarders.
    if (labWide)
        line.addArray ({ "--bind", "0.0.0.0" });
    return line;
}

CloudStandIn::CloudStandIn (const TrustedHttps::ServerIdentity& identity, const juce::File& dataFolder, int apiPort,
                            int storagePort)
{
    // A stand-in that died must fail the test, not end the process with SIGPIPE on the next command.
    std::signal (SIGPIPE, SIG_IGN);
    process = std::make_unique<LabProcess> (commandLine (identity, dataFolder, apiPort, storagePort),
                                            juce::StringPairArray());
    awaitOrigins();
}

CloudStandIn::CloudStandIn (const TrustedHttps::ServerIdentity& identity, const juce::File& dataFolder,
                            const NetNamespaces& lab, const juce::String& host, bool labWide, int apiPort,
                            int storagePort)
{
    std::signal (SIGPIPE, SIG_IGN);
    // The start can yield null; awaitOrigins(), command() and the destructor each check for that.
    process = lab.start (host, commandLine (identity, dataFolder, apiPort, storagePort, labWide));
    awaitOrigins();
}

void CloudStandIn::awaitOrigins()
{
    if (process == nullptr)
        return;
    // The brace marks the JSON line that holds both origins. If what comes back does not parse,
    // both stay empty and ready() is false.
    const auto line = process->waitForLine ("{", startupTimeoutMs);
    const auto origins = juce::JSON::parse (line);
    apiBase = origins["api"].toString();
    storageBase = origins["storage"].toString();
}

CloudStandIn::~CloudStandIn()
{
    if (process == nullptr)
        return;
    // Closing stdin ends the stand-in; the process object reaps it (and kills it if it lingers).
    process->writeLine (juce::JSON::toString (object ({ { "cmd", "quit" } }), true));
    process->waitForExit (5000);
}

juce::String CloudStandIn::startupOutput() const
{
    return process != nullptr ? process->seenLines().joinIntoString ("\n") : juce::String ("not started");
}

juce::var CloudStandIn::command (const juce::var& command)
{
    if (process == nullptr)
        return {};
    // The flag prints the JSON on one line, because a line is the unit of this exchange.
    process->writeLine (juce::JSON::toString (command, true));
    // The answer is read even for commands whose caller drops it. Left unread, it would be taken
    // for the answer to the next command.
    return juce::JSON::parse (process->waitForLine ("{", answerTimeoutMs));
}

std::vector<CloudStandIn::Request> CloudStandIn::requests()
{
    std::vector<Request> list;
    const auto answer = command (object ({ { "cmd", "log" } }));
    if (const auto* entries = answer["requests"].getArray())
        for (const auto& entry : *entries)
        {
            Request r;
            r.server = entry["server"].toString();
            r.method = entry["method"].toString();
            r.target = entry["target"].toString();
            if (const auto* headers = entry["headers"].getArray())
                for (const auto& h : *headers)
                    r.headers.emplace_back (h[0].toString(), h[1].toString());
            // Taken from the log entry and not from the decoded bytes, so it holds the size even
            // where the body itself was left out.
            r.bodySize = (juce::int64) entry["bodySize"];
            r.bodySha256 = entry["bodySha256"].toString();
            {
                // The stream trims the block to what it wrote when it goes.
                juce::MemoryOutputStream decoded (r.body, false);
                juce::Base64::convertFromBase64 (decoded, entry["body"].toString());
            }
            // The move must come after the inner scope has closed, because the stream there writes
            // into r.body until it is destroyed.
            list.push_back (std::move (r));
        }
    return list;
}

void CloudStandIn::clearLog()
{
    command (object ({ { "cmd", "clearLog" } }));
}

void CloudStandIn::knob (const juce::String& json)
{
    // The text is parsed so that the knob is nested as an object, not sent as a string.
    command (object ({ { "cmd", "knob" }, { "knob", juce::JSON::parse (json) } }));
}

void CloudStandIn::clearKnobs()
{
    command (object ({ { "cmd", "clearKnobs" } }));
}

void CloudStandIn::release()
{
    command (object ({ { "cmd", "release" } }));
}

int CloudStandIn::held()
{
    return (int) command (object ({ { "cmd", "held" } }))["held"];
}

juce::int64 CloudStandIn::account (const juce::String& bearer, juce::int64 accountId)
{
    auto request = object ({ { "cmd", "account" }, { "bearer", bearer } });
    // An id of 0 or less is left out of the command. The property is set on the object that the
    // var already shares, so the request sent below includes it.
    if (accountId > 0)
        request.getDynamicObject()->setProperty ("accountId", accountId);
    return (juce::int64) command (request)["account"]["accountId"];
}

void CloudStandIn::turnReply (const juce::String& json)
{
    command (object ({ { "cmd", "turn" }, { "reply", juce::JSON::parse (json) } }));
}

void CloudStandIn::manifest (const juce::String& body)
{
    // Sent as a string and not parsed, unlike the turn reply: parsing and printing again could
    // change spacing or number forms.
    command (object ({ { "cmd", "manifest" }, { "body", body } }));
}

juce::String CloudStandIn::blob (const juce::String& name, juce::int64 size)
{
    return command (object ({ { "cmd", "blob" }, { "name", name }, { "size", size } }))["url"].toString();
}

juce::MemoryBlock CloudStandIn::patterned (size_t size)
{
    juce::MemoryBlock bytes (size);
    auto* data = static_cast<juce::uint8*> (bytes.getData());
    for (size_t i = 0; i < size; ++i)
        data[i] = (juce::uint8) (((i % 65536) * 7 + 13) % 251);
    return bytes;
}

} // namespace kestrove::rewrite::testing
