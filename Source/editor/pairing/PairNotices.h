#pragma once

#include "connectivity/RelayBlock.h"
#include "engine/rtc/BrokerClient.h"

#include <juce_core/juce_core.h>

#include <optional>

namespace kestrove::rewrite::shell
{
// What a failed pairing-service exchange does to the window: whether its toast offers a retry, where it moves
// the pairing popover (0 stay, 1 to the refused-code state, 2 to Direct connect), which notice it shows (0 none,
// 1..8), whether it ends the join attempt, and whether the service speaks another protocol.
struct PairFailureRoute
{
    bool offerAction = false;
    int popoverMove = 0;
    int notice = 0;
    bool clearsJoinAttempt = false;
    bool protocolMismatch = false;
};
} // namespace kestrove::rewrite::shell

namespace kestrove::rewrite::editor
{
// One toast as the pairing notices word it; `kind` is a shell::ToastStack kind.
struct PairNotice
{
    int kind = 0;
    juce::String title;
    juce::String body;
};

using RelayBlock = engine::RelayBlock;

// The route of a pairing-service error; `joiningByCode`: a join attempt by session code is running.
shell::PairFailureRoute routeForBrokerError (engine::BrokerError error, bool joiningByCode);

// The toast of a route's notice; nothing for notice 0 or a number outside 1..8.
std::optional<PairNotice> pairFailureNotice (const shell::PairFailureRoute& route);

// The sticky warning of a relay limit; nothing for a kind that is not told to the user.
std::optional<PairNotice> relayBlockNotice (const RelayBlock& block);

// The popover's status line for a pasted answer that could not be used (failure 0..3); empty for other values.
juce::String pasteAnswerFailureText (int failure);

constexpr int kPeerSlots = 5;
constexpr const char* kNoBrokerJoinTitle = "Can't reach the pairing service";
constexpr const char* kNoBrokerJoinBody = "Connecting you with paste-link instead. The manual, always-works path.";
// A "Join as" answer given after the kept lane it named was removed or seated again.
constexpr const char* kKeptLaneChangedTitle = "Joining on a new lane";
constexpr const char* kKeptLaneChangedBody =
    "The lane you named changed before you answered, so this person gets a new lane.";
constexpr const char* kSessionFullTitle = "Session full";
constexpr const char* kAlreadyInSessionTitle = "Already in a session";
constexpr const char* kAlreadyInSessionBody =
    "End this session before joining a different one. Reconnect its original host to resume.";
constexpr const char* kLanesFullTitle = "All peer lanes are in use";
constexpr const char* kLanesFullBody = "Offline lanes keep each collaborator's cached audio. Click an offline lane's "
                                       "name and choose Remove lane to free one up.";
constexpr const char* kConnectFailedTitle = "Couldn't reach peer";
constexpr const char* kConnectFailedBody =
    "Check your network, or open Pair \xe2\x86\x92 Host/Join and use the paste-link section instead.";
constexpr const char* kReconnectFailedBody =
    "Their lane stays offline with the audio you already have. Re-invite them from the Pair window.";
constexpr const char* kDuplicateLaneBody =
    "A second connection from the same person was dropped, so they keep one lane.";
constexpr const char* kLosslessPausedTitle = "Lossless is paused for this session";
constexpr const char* kLosslessPausedBody = "Someone here is on a build without FLAC streaming, so everyone captures "
                                            "Opus until they update or leave. Nothing else changes.";
constexpr const char* kIpExposureTitle = "People you collaborate with can see your IP address";
constexpr const char* kIpExposureBody =
    "Tavorine links your computer to the other computers in the session. The people you collaborate with can see "
    "your IP address, which is a rough indicator of where you are. That holds however the connection is made, so it "
    "is not a setting and Tavorine cannot prevent it.";
constexpr const char* kCreatingLink = "Creating your connection link... (~1-2s)";
constexpr const char* kLinkReady = "Connection link ready. Copy it, send it to your collaborator, then paste their "
                                   "reply below when it arrives.";
constexpr const char* kPasteFirst = "Paste their connection link or reply first.";
constexpr const char* kWorking = "Working...";
constexpr const char* kReplyReady =
    "Reply ready. Copy it and send it back to the host. One more step and you're connected.";

// The body of "Session full".
juce::String sessionFullBody();
// The LAN dial outcomes, each for the peer's name (empty: a fallback word).
PairNotice lanPeerAlreadyInSessionNotice (const juce::String& name);
PairNotice lanPairDeclinedNotice (const juce::String& name);
PairNotice lanDialTimedOutNotice (const juce::String& name);
PairNotice lanDialDroppedNotice (const juce::String& name);
PairNotice lanDialRefusedNotice (const juce::String& name);
PairNotice lanDialAlreadyRunningNotice (const juce::String& name);
} // namespace kestrove::rewrite::editor
