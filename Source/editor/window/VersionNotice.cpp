/*
 * Compares the builds of the connected peers with the own one and reports only changes of the
 * notice. Two remembered flags stand for the text last returned, so the caller has to apply every
 * value it gets, the empty one included.
 */
#include "editor/window/VersionNotice.h"

namespace kestrove::rewrite::editor
{
std::optional<juce::String> VersionNotice::check (const std::array<Peer, 5>& peers, const juce::String& ownVersion)
{
    const auto own = ownVersion.trim();
    bool mismatch = false;
    for (const auto& peer : peers)
    {
        if (! peer.connected)
            continue;
        if (peer.helloOverdue)
        {
            // Nothing else about versions matters while a peer cannot be understood at all.
            if (incompatibleShown)
                return std::nullopt;
            incompatibleShown = true;
            return juce::String (kIncompatibleBuildNotice);
        }
        const auto theirs = peer.version.trim();
        // An unknown version on either side is no mismatch, so a peer without a HELLO yet raises
        // no advice.
        if (own.isNotEmpty() && theirs.isNotEmpty() && theirs != own)
            mismatch = true;
    }
    // After an incompatible notice an answer is due even with an unchanged mismatch, since that
    // text must be replaced or cleared.
    if (mismatch == lastMismatch && ! incompatibleShown)
        return std::nullopt;
    lastMismatch = mismatch;
    incompatibleShown = false;
    return mismatch ? juce::String (kSameVersionAdvice) : juce::String();
}
} // namespace kestrove::rewrite::editor
