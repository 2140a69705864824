#pragma once

#include "editor/SessionShellSnapshot.h"
#include "editor/ShellSources.h"

namespace kestrove::rewrite
{
class PluginProcessor;
}

namespace kestrove::rewrite::shell::shellsnap
{
// Copies what the window shows out of the processor and the sources, each owner's lock taken only for its own
// copy. The transport and coverage group (host position, playing, capturing, coverage, revisions, preview) is
// computed only while the active body is visible and otherwise carried over from `previous`, since walking
// the chunk indexes is the expensive part. Message thread only.
SessionShellSnapshot buildShellSnapshot (PluginProcessor& processor, ShellSources& sources, bool activeBodyVisible,
                                         const SessionShellSnapshot& previous);

// The coverage status of the own store and the peer stores against the peak cache (0..3).
std::int32_t computeCoverageStatus (PluginProcessor& processor);
} // namespace kestrove::rewrite::shell::shellsnap
