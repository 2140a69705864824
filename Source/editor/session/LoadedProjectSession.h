#pragma once

#include "hoststate/ProjectStateCodec.h"

#include <juce_core/juce_core.h>

namespace kestrove::rewrite::editor
{
/** What a restore kept aside while a session ran, in the words of the "Loaded project kept its own session"
    notice. */
juce::String describeDeferredProjectState (const ProjectStateCodec::DeferredState& deferred);
} // namespace kestrove::rewrite::editor
