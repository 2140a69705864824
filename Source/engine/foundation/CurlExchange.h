#pragma once

#include "engine/foundation/HttpRequest.h"

#include <juce_core/juce_core.h>

#include <functional>

namespace kestrove::rewrite::engine
{

/** One request to one URL, redirects not followed: what performHttpRequest hands to libcurl for each hop. */
struct CurlHop
{
    juce::String url;
    juce::String method;
    const HttpBodyBytes* body = nullptr;     // sent as the payload when set, even when empty
    juce::StringPairArray headers;           // sent in this order
    int connectTimeoutMs = 10000;            // also how long the reply may stall below 100 bytes a second
    std::function<bool()> shouldCancel;      // may be empty
    std::function<juce::int64()> clock;      // bounds the reading time; never empty
    juce::int64 maxReplyBytes = 0;
    juce::int64 maxReadingMs = 0;
};

struct CurlHopResult
{
    int status = 0;
    juce::String location; // the final reply's Location header, trimmed
    juce::MemoryBlock body;
    HttpFailure failure = HttpFailure::none;
};

/** Runs one hop on libcurl, loaded when first needed as JUCE loads it, so that a host without libcurl still
    loads the module. Asks shouldCancel before it connects, as data arrives and at least every 20 ms, whatever
    phase the hop is in. */
CurlHopResult runCurlHop (const CurlHop& hop);

} // namespace kestrove::rewrite::engine
