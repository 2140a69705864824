#pragma once

#include <juce_core/juce_core.h>

namespace kestrove::rewrite::rtcpeer
{

/** GStreamer's leaks tracer, when the process runs with GST_TRACERS=leaks: startLeakTracking marks the
    moment, leakedSinceStart lists the GStreamer objects created since then that are still alive (type
    names and counts), or "untracked" when the tracer is not active. It may be called again and again. */
void startLeakTracking();
juce::String leakedSinceStart (int& count);

} // namespace kestrove::rewrite::rtcpeer
