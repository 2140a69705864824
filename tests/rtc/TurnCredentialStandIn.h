#pragma once

#include <juce_core/juce_core.h>

#include <mutex>

namespace kestrove::rewrite::testing
{

/** The cloud service's relay-credential endpoint as a small HTTP server on 127.0.0.1: it answers
    GET /v1/turn with the configured status and body, 404 for anything else, and records what it was asked. */
class TurnCredentialStandIn final : private juce::Thread
{
public:
    struct Request
    {
        juce::String method;
        juce::String path;
        juce::String authorization; // empty when the header was not sent
    };

    TurnCredentialStandIn();
    ~TurnCredentialStandIn() override;

    int port() const noexcept { return boundPort; }
    juce::String baseUrl() const { return "http://127.0.0.1:" + juce::String (boundPort); }

    void reply (int status, const juce::String& body);
    std::vector<Request> requests() const;

private:
    void run() override;
    void serve (juce::StreamingSocket& connection);

    juce::StreamingSocket listener;
    int boundPort = 0;
    mutable std::mutex mutex;
    int status = 200;
    juce::String body;
    std::vector<Request> seen;
};

} // namespace kestrove::rewrite::testing

#include "engine/foundation/HttpRequest.h"

namespace kestrove::rewrite::testing
{
/** A transport that delivers each request, built for the cloud origin, to the stand-in on loopback with its
    method, path and headers unchanged. (The product's own transport never sends a credential over plain
    http, and the cloud origin must be https to a public name, so the exchange is carried here instead.) */
engine::HttpTransport forwardTo (const TurnCredentialStandIn& standIn);
} // namespace kestrove::rewrite::testing
