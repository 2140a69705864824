#pragma once

#include "editor/session/SessionShellSnapshot.h"
#include "editor/window/ShellSources.h"

namespace kestrove::rewrite
{
class FriendsService;
class PluginProcessor;
} // namespace kestrove::rewrite

namespace kestrove::rewrite::shell::shellsnap
{
// Copies what the window shows out of the processor and the sources, each owner's lock taken only for its own
// copy. The transport and coverage group (host position, playing, capturing, coverage, revisions, preview) is
// computed only while the active body is visible and otherwise carried over from `previous`, since walking
// the chunk indexes is the expensive part. Message thread only.
SessionShellSnapshot buildShellSnapshot (PluginProcessor& processor, ShellSources& sources, bool activeBodyVisible,
                                         const SessionShellSnapshot& previous);

// The change key of everything the friends panel shows: "principal-changed" while the service holds another
// account's state, else the signed-in flag, the roster digest, the invite counts and listing hash, the pending
// invite's friend, the own friend id, the roster fetches in flight and the status line, joined by "|".
juce::String friendsSignature (const FriendsService& friends);

// The coverage status of the own store and the peer stores against the peak cache (0..3).
std::int32_t computeCoverageStatus (PluginProcessor& processor);
} // namespace kestrove::rewrite::shell::shellsnap
