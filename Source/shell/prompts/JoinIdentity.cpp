/*
 * Picks the one kept lane a joiner may belong to and turns it into a question. Both entry points
 * scan the lanes for a single candidate, give up at the second, and pass the match to makePrompt,
 * which writes the texts. A default Prompt, with ask false, is the answer whenever there is
 * nothing to ask.
 */
#include "shell/prompts/JoinIdentity.h"

namespace kestrove::rewrite::shell::joinidentity
{
namespace
{
bool qualifies (const KeptLane& lane)
{
    return lane.offline && lane.slot != 0 && lane.name.trim().isNotEmpty();
}
} // namespace

Prompt makePrompt (std::uint32_t slot, const juce::String& name, bool fromCode)
{
    const auto n = name.trim();
    if (slot == 0 || n.isEmpty())
        return {};
    Prompt prompt;
    prompt.ask = true;
    prompt.reuseSlot = slot;
    prompt.title = fromCode ? "Is this code from " + n + "?" : "Is this the same " + n + " as before?";
    prompt.body = "A lane named " + n +
                  " is already here with the audio you received from them. Put them back in it, or add this person "
                  "as a new collaborator.";
    prompt.joinLabel = "Join as " + n;
    prompt.newLabel = "Add as new";
    return prompt;
}

Prompt promptForCodeJoin (const std::vector<KeptLane>& lanes)
{
    const KeptLane* only = nullptr;
    for (const auto& lane : lanes)
    {
        if (! qualifies (lane))
            continue;
        // Two candidates leave no way to tell whose code this is: offline lanes "Ana" and "Ben"
        // together give no question.
        if (only != nullptr)
            return {};
        only = &lane;
    }
    return only != nullptr ? makePrompt ((std::uint32_t) only->slot, only->name, true) : Prompt {};
}

Prompt promptForNearbyRequest (const std::vector<KeptLane>& lanes, const juce::String& requesterName)
{
    const auto n = requesterName.trim();
    if (n.isEmpty())
        return {};
    const KeptLane* only = nullptr;
    for (const auto& lane : lanes)
    {
        if (! qualifies (lane) || ! lane.name.trim().equalsIgnoreCase (n))
            continue;
        if (only != nullptr)
            return {};
        only = &lane;
    }
    // Passes the requester's spelling, not the lane's: "ana" matching the lane "Ana" is asked
    // about as "ana".
    return only != nullptr ? makePrompt ((std::uint32_t) only->slot, n, false) : Prompt {};
}
} // namespace kestrove::rewrite::shell::joinidentity
