/*
 * Turns the session and peer flags into the one status line of the footer by choosing a list of
 * pieces and joining them. The choice is a priority chain, so the first matching condition hides
 * the later ones. Nothing is kept between calls.
 */
#include "editor/window/StatusPill.h"

namespace kestrove::rewrite::editor
{
StatusPillText statusPillText (int sessionMode, const SessionStatusFlags& session, const PeerStatusFlags& peers)
{
    const auto capture = juce::String (session.capturing ? "capturing" : "not capturing");
    juce::StringArray pieces;
    StatusPillText out;
    if (sessionMode == 1)
    {
        out.showsSession = true;
        if (peers.livePeers == 0)
            pieces = { "Offline", "playing from cache" };
        else
        {
            pieces = { "Synced", juce::String (peers.livePeers) + (peers.livePeers == 1 ? " peer" : " peers") };
            // Two peers and a non-playback role that is not capturing give "Synced · 2 peers · not
            // capturing"; a playback track leaves the last piece out.
            if (peers.notPlayback && ! session.capturing)
                pieces.add ("not capturing");
        }
    }
    else if (session.namedPeerCount > 0)
        pieces = { session.sessionEnded ? "Session ended" : "Solo", "playing from cache" };
    else if (session.workingAlone)
        pieces = { "Solo", "no peers" };
    else if (session.hosting)
        pieces = { "Hosting", "waiting for peers", capture };
    else
        pieces = { "Solo", capture };
    out.text = pieces.joinIntoString (juce::String::fromUTF8 (" \xc2\xb7 "));
    return out;
}
} // namespace kestrove::rewrite::editor
