#pragma once

#include "engine/timeline/TempoMap.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace kestrove::rewrite
{
class PluginProcessor;

namespace editor
{
// The Display tab's tempo authority menu: "Host-default · per-section merge", "This instance", then one entry per
// named peer. Message thread.

// A peer the authority can be handed to: its slot, the label the menu shows and the name it announced.
struct AuthorityPeerChoice
{
    std::uint32_t slot = 0;
    juce::String label;
    juce::String name;
};

// The part of the session tempo record the menu shows and sets.
struct AuthorityChoice
{
    std::uint8_t kind = 0; // 0 host default, 1 a named member, 2 negotiated
    std::int32_t peer = 0; // with kind 1: 0 this instance, 1..5 a peer slot, -1 not resolved here
    juce::String name;
};

struct AuthorityMenu
{
    juce::StringArray choices;
    int index = 0;
};

// The connected peers with an announced name, slot 1 to 5 in order.
std::vector<AuthorityPeerChoice> collectPeerChoices (PluginProcessor& processor);

// The menu's entries and its selection for the record; an authority nobody listed here stands for gets an entry
// of its own at the end, and so does a negotiated one.
AuthorityMenu authorityMenu (const AuthorityChoice& current, const std::vector<AuthorityPeerChoice>& peers);

// The record an entry stands for; none for an entry past the peers (an appended one, which changes nothing).
std::optional<AuthorityChoice> authorityForEntry (int index, const std::vector<AuthorityPeerChoice>& peers,
                                                  const juce::String& ownName);

// Only a Hub that holds its session's authority itself (not a guest in another host's session) sets the
// authority; elsewhere the menu is read-only.
bool holdsSessionAuthority (PluginProcessor& processor);

// Stores the choice under the record's lock with a new epoch above every one seen, marked to be announced to the
// peers. The auto-apply and warn flags keep their values.
void applyAuthorityChoice (SessionTempoState& tempo, const AuthorityChoice& choice);
} // namespace editor
} // namespace kestrove::rewrite
