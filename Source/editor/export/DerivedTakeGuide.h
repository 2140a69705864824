#pragma once

#include "hub/HubLinkOrchestrator.h"

#include <juce_core/juce_core.h>

#include <optional>
#include <vector>

namespace kestrove::rewrite::editor
{
/** The DAW families whose routing the processed-copy guide spells out; every other host gets the generic step. */
enum class RoutingHost
{
    other,
    flStudio,
    abletonLive,
    cubase,
    reaper,
    bitwig,
    studioOne
};

/** The running host as JUCE's host detection reports it. */
RoutingHost detectRoutingHost();

/** The guide for turning a collaborator's part into a processed copy of one's own. */
struct DerivedTakeGuide
{
    juce::String title;
    juce::String message;
    /** The stream the guide is about (its audio); unset when the peer shared none. */
    std::optional<HubLinkOrchestrator::HubStreamRow> stream;
};

/** The guide for the peer in slot, from what the linked Hub offers; playbackRole says this instance already
    plays on a track of its own (it then plays that peer's part). */
DerivedTakeGuide buildDerivedTakeGuide (int slot, const juce::String& peerName,
                                        const std::vector<HubLinkOrchestrator::HubStreamRow>& hubStreams,
                                        bool playbackRole, RoutingHost host);
} // namespace kestrove::rewrite::editor
