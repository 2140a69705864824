/*
 * Turns pairing outcomes into the words and window moves the user sees. A broker error first
 * becomes a route of plain numbers and flags, and the route's notice number then selects a toast.
 * Relay limits, pasted-answer failures and LAN dial outcomes skip the route and map straight to
 * text. The functions keep no state and only return values, so showing a toast or moving the
 * popover is left to the caller. An empty optional or empty string means there is nothing to say.
 */
#include "editor/pairing/PairNotices.h"

#include "shell/ToastStack.h"

namespace kestrove::rewrite::editor
{
namespace
{
using engine::BrokerError;
using Toast = shell::ToastStack;

constexpr const char* kCouldNotPair = "Couldn't pair";

juce::String orFallback (const juce::String& name, const char* fallback)
{
    // Only a truly empty name is replaced; one made of spaces is kept as it is.
    return name.isNotEmpty() ? name : juce::String (fallback);
}
} // namespace

shell::PairFailureRoute routeForBrokerError (BrokerError error, bool joiningByCode)
{
    // While hosting, j is false, so every route below offers no action and leaves the popover
    // where it is.
    const bool j = joiningByCode;
    // Code errors move a join to the refused-code state with its code refilled; service errors to Direct connect.
    const int codeMove = j ? 1 : 0;
    // The braces fill PairFailureRoute by position: offerAction, popoverMove, notice,
    // clearsJoinAttempt, protocolMismatch. The third value must match a case number in
    // pairFailureNotice, so renumber both together.
    switch (error)
    {
        case BrokerError::None:
            // The default route shows no toast, moves nothing and leaves a running join attempt
            // alone.
            return {};
        case BrokerError::NotConfigured:
        case BrokerError::NetworkError:
        case BrokerError::ServerError:
        case BrokerError::RateLimited:
        case BrokerError::MalformedResponse:
            // An unreachable service while joining gives { true, 2, 6, true, false }: a retry, the
            // move to Direct connect and the end of the attempt. While hosting only notice 6
            // remains.
            return { j, j ? 2 : 0, 6, j, false };
        case BrokerError::ProtocolMismatch:
            // Shares notice 6 with the errors above; the last flag is what selects the other
            // wording.
            return { j, j ? 2 : 0, 6, j, true };
        case BrokerError::CodeInvalid:
            return { j, codeMove, 1, j, false };
        case BrokerError::CodeNotFound:
            return { j, codeMove, 2, j, false };
        case BrokerError::CodeExpired:
            // Expiry reads differently on each side: a joiner gets notice 4 and is told to ask the
            // host, while the host gets notice 5, an Info toast about their own invite.
            return { j, codeMove, j ? 4 : 5, j, false };
        case BrokerError::CodeAlreadyUsed:
            return { j, codeMove, 3, j, false };
        case BrokerError::OfferPending:
            return { j, codeMove, 7, j, false };
        case BrokerError::Aborted:
            // An abort is silent because notice 0 has no toast. It is also the one route that ends
            // the join attempt whatever joiningByCode says.
            return { j, 0, 0, true, false };
        case BrokerError::PayloadTooLarge:
        // Error values without a case of their own end here too, so a new one still produces the
        // general notice 8.
        default:
            return { j, codeMove, 8, j, false };
    }
}

std::optional<PairNotice> pairFailureNotice (const shell::PairFailureRoute& route)
{
    switch (route.notice)
    {
        case 1:
            return PairNotice { Toast::Warning, kCouldNotPair,
                                "That code doesn't look right. Codes are three words, like quiet-azure-otter." };
        case 2:
            return PairNotice { Toast::Warning, kCouldNotPair,
                                "No session is waiting on that code. Check it, or ask for a fresh one." };
        case 3:
            return PairNotice { Toast::Warning, kCouldNotPair,
                                "Someone already joined with that code. Ask the host for a fresh one." };
        case 4:
            return PairNotice { Toast::Warning, kCouldNotPair,
                                "That code is no longer active. Ask the host for a new one." };
        case 5:
            return PairNotice { Toast::Info, "Invite expired", "If someone else needs to join, send them a new code." };
        case 6:
            // The flag is read for notice 6 only; on a route with another number it changes
            // nothing.
            if (route.protocolMismatch)
                return PairNotice { Toast::Warning, "Pairing service needs an update",
                                    "This service doesn't support this client's invitation protocol. Use Direct "
                                    "connect, or retry after the matching service update." };
            return PairNotice { Toast::Warning, "Can't reach the pairing service",
                                "Use Direct connect to share a connection link, or try the pairing service again "
                                "later." };
        case 7:
            return PairNotice { Toast::Info, "The host hasn't opened a spot yet",
                                "The code is still good. They may be admitting someone else right now. Try again in "
                                "a moment." };
        case 8:
            return PairNotice { Toast::Warning, kCouldNotPair,
                                "Something went wrong talking to the pairing service. Try again, or use the "
                                "paste-link path." };
        // Covers notice 0 as well as numbers outside the range, so callers must test the optional
        // before using it.
        default:
            return std::nullopt;
    }
}

std::optional<PairNotice> relayBlockNotice (const RelayBlock& block)
{
    // This text is about the whole account, so it returns before any device name or count is read.
    if (block.kind == RelayBlock::monthlyAllowanceUsed)
        return PairNotice { Toast::Warning, "Connection help has reached this month's limit",
                            "Some networks will not let two computers reach each other on their own. On those "
                            "networks Tavorine can pass the session through our servers instead, and this account "
                            "has used its share of that for the month. Most networks connect fine without it, so "
                            "sessions should carry on as usual. The allowance starts again at the beginning of next "
                            "month." };
    if (block.kind != RelayBlock::devicesInUse)
        return std::nullopt;

    const auto& names = block.deviceNames;
    // Names win over the count whenever there are any. With no names and a deviceCount of 3, the
    // title says 3 devices while the body falls back to "your other devices"; a negative count
    // becomes 0.
    const int n = ! names.isEmpty() ? names.size() : juce::jmax (0, block.deviceCount);
    // A count of 0 also takes the singular title, so the text never says "0 of your devices".
    const auto title = n < 2 ? juce::String ("Tavorine is already running on another of your devices")
                             : "Tavorine is already running on " + juce::String (n) + " of your devices";
    // Each branch ends with a full stop and a space, because the body continues with a new
    // sentence right after this piece.
    juce::String devices;
    if (names.isEmpty())
        devices = "your other devices. ";
    else if (names.size() == 1)
        devices = names[0] + ". ";
    else
    {
        // Stops before the last name, which is joined with "and" instead of a comma: A, B and C
        // become "A, B and C. ". At least two names are certain here, so the last index is valid.
        for (int i = 0; i < names.size() - 1; ++i)
            devices << (i > 0 ? ", " : "") << names[i];
        devices << " and " << names[names.size() - 1] << ". ";
    }
    const auto body = "Tavorine can help a connection along when a network will not let two computers reach each "
                      "other, and it can only do that on a limited number of your devices at once. Right now that "
                      "help is in use by " +
                      devices + "Most networks connect fine without it. If this session will not connect, quit " +
                      "Tavorine on " + (names.isEmpty() ? "one of your other devices" : "one of them") +
                      " and try again.";
    return PairNotice { Toast::Warning, title, body };
}

juce::String pasteAnswerFailureText (int failure)
{
    // These numbers are separate from the route's notice numbers: 3 here means already connected,
    // not a used code. Callers can take an empty result as no status line.
    switch (failure)
    {
        case 0:
            return "No connection link is waiting for a reply. Create a link first, then paste their reply here.";
        case 1:
            return "That connection link is no longer active. Create a new link and send it again.";
        case 2:
            return "That reply could not be used. Paste the whole reply again, or create a new link and start over.";
        case 3:
            return "You're already connected. You can close this window.";
        default:
            return {};
    }
}

juce::String sessionFullBody()
{
    // The number comes from kPeerSlots, so the sentence follows the constant: 5 gives "already has
    // 5 collaborators".
    return "This session already has " + juce::String (kPeerSlots) +
           " collaborators. Ask someone to leave before joining.";
}

PairNotice lanPeerAlreadyInSessionNotice (const juce::String& name)
{
    // The fallback is capitalised because it opens the title; the notices that use the name
    // mid-sentence pass "that peer" instead.
    return { Toast::Info, orFallback (name, "That peer") + " is already in your session",
             "They are connected on an existing lane." };
}

PairNotice lanPairDeclinedNotice (const juce::String& name)
{
    return { Toast::Info, orFallback (name, "That peer") + " declined",
             "They passed on pairing this time. You can still share a session code." };
}

PairNotice lanDialTimedOutNotice (const juce::String& name)
{
    // Timeouts and refusals are Warnings, since the dial failed and another way in is suggested.
    // The declined, dropped and already-running outcomes stay Info.
    return { Toast::Warning, "Couldn't reach " + orFallback (name, "that peer"),
             "The LAN connection timed out. Try pairing with a code or paste-link instead." };
}

PairNotice lanDialDroppedNotice (const juce::String& name)
{
    return { Toast::Info, "Stopped connecting to " + orFallback (name, "that peer"),
             "Another session action (a new code, or ending the invite) dropped the attempt while it was still "
             "setting up. Nothing timed out - try again." };
}

PairNotice lanDialRefusedNotice (const juce::String& name)
{
    return { Toast::Warning, "Couldn't start a connection with " + orFallback (name, "that peer"),
             "This machine refused to open the connection. Try again, or pair with a code or paste-link instead." };
}

PairNotice lanDialAlreadyRunningNotice (const juce::String& name)
{
    return { Toast::Info, "Already connecting to " + orFallback (name, "that peer"),
             "Hang on - the first attempt is still running." };
}
} // namespace kestrove::rewrite::editor
