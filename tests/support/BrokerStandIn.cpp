/*
 * Runs Python broker processes that share one state file and steers them over HTTP. The
 * constructor starts the loopback process and reads its port from the line it prints; startIn does
 * the same inside a namespace host. The control methods post JSON through control() to the
 * loopback process alone, so ready() must be true before they are used.
 */
#include "support/BrokerStandIn.h"

#include "engine/foundation/HttpRequest.h"

#include <csignal>

namespace kestrove::rewrite::testing
{
namespace
{
// Bounds, not expectations: an interpreter starting beside other labs on loaded cores can take tens of seconds.
constexpr int startupTimeoutMs = labWaitMs;
constexpr int controlTimeoutMs = 60000;
constexpr const char* listening = "LISTENING ";

juce::StringArray commandLine (const juce::File& state)
{
    return { "/usr/bin/python3", brokerStandInScript().getFullPathName(), "--state", state.getFullPathName() };
}

juce::String portOf (LabProcess& process)
{
    // "LISTENING 40123" yields "40123". A line without the marker yields an empty string, which
    // the callers take as a broker that did not come up.
    const auto line = process.waitForLine (listening, startupTimeoutMs);
    return line.fromFirstOccurrenceOf (listening, false, false).trim();
}
} // namespace

juce::File brokerStandInScript()
{
    return juce::File (TAVORINE_BROKER_STANDIN_SCRIPT);
}

BrokerStandIn::BrokerStandIn (const juce::File& stateFile) : state (stateFile)
{
    // Applies to the whole process: writing to a child that has exited then fails with an error
    // instead of ending the test program.
    std::signal (SIGPIPE, SIG_IGN);
    local = std::make_unique<LabProcess> (commandLine (state), juce::StringPairArray());
    const auto port = portOf (*local);
    if (port.isNotEmpty())
        loopbackOrigin = "http://127.0.0.1:" + port;
}

BrokerStandIn::~BrokerStandIn()
{
    // Each stand-in ends when its standard input closes; the process objects reap them.
    for (auto& process : inNamespaces)
        process.reset();
    local.reset();
}

juce::String BrokerStandIn::startIn (const NetNamespaces& lab, const juce::String& host)
{
    auto process = lab.start (host, commandLine (state));
    if (process == nullptr)
        return {};
    const auto port = portOf (*process);
    // Kept even when no port came, so that the destructor also ends a process that started but
    // never reported.
    inNamespaces.push_back (std::move (process));
    return port.isEmpty() ? juce::String() : "http://127.0.0.1:" + port;
}

juce::var BrokerStandIn::control (const juce::String& path, const juce::var& body)
{
    engine::HttpRequest request;
    request.method = "POST";
    request.url = loopbackOrigin + path;
    request.body = juce::JSON::toString (body, true);
    request.headers.set ("Content-Type", "application/json");
    const auto response = engine::performHttpRequest (request, controlTimeoutMs, {});
    // A reply that is not JSON becomes a void var; requests() then finds no array in it and
    // returns an empty list.
    return juce::JSON::parse (response.body);
}

void BrokerStandIn::script (const juce::String& faultsJson)
{
    auto* body = new juce::DynamicObject();
    // Parsed first so that the faults travel as a JSON array and not as a quoted string. The var
    // built from the raw object pointer takes ownership of it.
    body->setProperty ("faults", juce::JSON::parse (faultsJson));
    control ("/control/script", juce::var (body));
}

void BrokerStandIn::advanceClock (juce::int64 ms)
{
    auto* body = new juce::DynamicObject();
    body->setProperty ("ms", ms);
    control ("/control/advance", juce::var (body));
}

void BrokerStandIn::setRequestSpan (juce::int64 ms)
{
    auto* body = new juce::DynamicObject();
    body->setProperty ("ms", ms);
    control ("/control/request-span", juce::var (body));
}

void BrokerStandIn::reset()
{
    control ("/control/reset", juce::var (new juce::DynamicObject()));
}

std::vector<BrokerStandIn::Request> BrokerStandIn::requests()
{
    std::vector<Request> out;
    const auto log = control ("/control/log", juce::var (new juce::DynamicObject()));
    // Each row carries its body as JSON text inside the JSON log, so that field is parsed a second
    // time.
    if (const auto* rows = log["requests"].getArray())
        for (const auto& row : *rows)
            out.push_back ({ row["op"].toString(), juce::JSON::parse (row["body"].toString()), (int) row["status"],
                             (bool) row["auth"], (double) row["at"] });
    return out;
}

int BrokerStandIn::count (const juce::String& op)
{
    int n = 0;
    // Fetches the whole log anew on each call, so the number is current but costs one HTTP round
    // trip.
    for (const auto& request : requests())
        n += request.op == op ? 1 : 0;
    return n;
}

} // namespace kestrove::rewrite::testing
