#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <vector>

namespace kestrove::rewrite::shell::joinidentity
{
// The question asked before a join goes on when the joiner may be the person of a lane kept here: put them back
// into that lane, or seat them as a new collaborator.
struct Prompt
{
    bool ask = false;            // false: no question, the join goes on at once as a new collaborator
    std::uint32_t reuseSlot = 0; // the kept lane given back when they are the same person
    juce::String title, body, joinLabel, newLabel;
};

// A lane kept here as the window reads it.
struct KeptLane
{
    int slot = 0;
    juce::String name;
    bool offline = false;
};

// The prompt for a lane of this slot and name; no question for slot 0 or a name that is blank once trimmed.
Prompt makePrompt (std::uint32_t slot, const juce::String& name, bool fromCode);

// Joining by session code: asked only when exactly one offline kept lane has a slot and a name.
Prompt promptForCodeJoin (const std::vector<KeptLane>& lanes);

// A nearby collaborator's pairing request: asked only when exactly one offline kept lane carries the requester's
// name (trimmed, ignoring case).
Prompt promptForNearbyRequest (const std::vector<KeptLane>& lanes, const juce::String& requesterName);
} // namespace kestrove::rewrite::shell::joinidentity
