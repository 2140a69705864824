/*
 * Translates between the session's tempo authority and the menu that offers it. collectPeerChoices
 * lists the named peers, authorityMenu builds the entries and marks the current one, and
 * authorityForEntry turns a picked entry back into a choice. Both directions rely on position, so
 * they must be given the same peer list. applyAuthorityChoice then writes the choice into the
 * tempo state under its lock.
 */
#include "editor/session/TempoAuthorityChoice.h"

#include "engine/playback/PeerSlotTable.h"
#include "plugin/PluginProcessor.h"

#include <algorithm>

namespace kestrove::rewrite::editor
{
namespace
{
constexpr std::uint8_t kHostDefault = 0, kNamed = 1, kNegotiated = 2;
// Entries 0 and 1 are fixed, so the peer at list position 0 is menu entry 2.
constexpr int kFirstPeerEntry = 2;

juce::String choiceUtf8 (const char* s)
{
    return juce::String (juce::CharPointer_UTF8 (s));
}
} // namespace

// Unnamed slots are skipped, so position and slot differ: names in slots 2 and 5 become positions
// 0 and 1, and menu entries 2 and 3.
std::vector<AuthorityPeerChoice> collectPeerChoices (PluginProcessor& processor)
{
    std::vector<AuthorityPeerChoice> peers;
    for (std::uint32_t slot = 1; slot <= (std::uint32_t) PeerSlotTable::slotCount; ++slot)
        if (const auto name = processor.getPeerDisplayName (slot); name.isNotEmpty())
            peers.push_back ({ slot, name, name });
    return peers;
}

AuthorityMenu authorityMenu (const AuthorityChoice& current, const std::vector<AuthorityPeerChoice>& peers)
{
    AuthorityMenu menu;
    menu.choices.add (choiceUtf8 ("Host-default \xc2\xb7 per-section merge"));
    menu.choices.add ("This instance");
    for (const auto& peer : peers)
        menu.choices.add (choiceUtf8 ("Peer \xc2\xb7 ") + peer.label);

    if (current.kind == kHostDefault)
        return menu;
    if (current.kind == kNamed)
    {
        if (current.peer == 0)
        {
            menu.index = 1;
            return menu;
        }
        // Matched by slot, not by name, so a renamed peer is still found.
        const auto found =
            std::find_if (peers.begin(), peers.end(),
                          [&current] (const AuthorityPeerChoice& p) { return (std::int32_t) p.slot == current.peer; });
        if (found != peers.end())
        {
            menu.index = kFirstPeerEntry + (int) std::distance (peers.begin(), found);
            return menu;
        }
        menu.choices.add (current.name.isNotEmpty() ? current.name + " (not connected)"
                                                    : juce::String ("An instance not connected here"));
    }
    else if (current.kind == kNegotiated)
        menu.choices.add ("Shared transfer (negotiated)");
    else
        return menu;
    // The current choice has no regular entry here, so one was appended for it. With two peers
    // that is entry 4, after entries 0 to 3.
    menu.index = menu.choices.size() - 1;
    return menu;
}

std::optional<AuthorityChoice> authorityForEntry (int index, const std::vector<AuthorityPeerChoice>& peers,
                                                  const juce::String& ownName)
{
    if (index == 0)
        return AuthorityChoice { kHostDefault, 0, {} };
    if (index == 1)
        return AuthorityChoice { kNamed, 0, ownName };
    const int at = index - kFirstPeerEntry;
    // Also catches the appended entry: with two peers, index 4 gives position 2, which is no peer,
    // so no choice results.
    if (at < 0 || at >= (int) peers.size())
        return std::nullopt;
    const auto& peer = peers[(size_t) at];
    return AuthorityChoice { kNamed, (std::int32_t) peer.slot, peer.name.isNotEmpty() ? peer.name : peer.label };
}

bool holdsSessionAuthority (PluginProcessor& processor)
{
    if (processor.getInstanceRole() != PluginProcessor::roleHub)
        return false;
    auto& authority = processor.getSessionAuthority();
    // Both fields are read under one lock, so they belong to the same moment. Slot 0 stands for
    // this instance, and a pending join already rules it out.
    const std::lock_guard<std::mutex> lock (authority.mutex);
    return authority.authoritySlot == 0 && authority.pendingIntent != engine::RemoteSessionAuthority::Intent::join;
}

void applyAuthorityChoice (SessionTempoState& tempo, const AuthorityChoice& choice)
{
    // The mutex is not recursive, so the caller must not hold it already.
    const std::lock_guard<std::mutex> lock (tempo.mutex);
    // Goes above every epoch known here: with 7 as the highest seen and 5 as the current one, the
    // new epoch is 8.
    tempo.tempoEpoch = std::max (tempo.highestEpochSeen, tempo.tempoEpoch) + 1;
    // The epoch is this Hub's own: kept with the project, so a reload does not announce it as 0.
    tempo.tempoEpochMine = true;
    tempo.tempoAuthority = choice.kind;
    tempo.tempoAuthPeer = choice.peer;
    tempo.tempoAuthName = choice.name;
    tempo.authorityChanged = true;
}
} // namespace kestrove::rewrite::editor
