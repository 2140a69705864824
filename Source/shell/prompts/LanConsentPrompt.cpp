/*
 * Keeps two bounded queues, one of requests with a prompt and one of expired request ids, and
 * answers each event with what to dismiss, raise or report. After onRequest the caller must pass
 * the new toast's id to setNewestToastId before the next onRequest, because that id goes to the
 * last entry.
 */
#include "shell/prompts/LanConsentPrompt.h"

#include <algorithm>

namespace kestrove::rewrite::shell
{
int LanConsentPrompt::take (std::uint64_t requestId)
{
    const auto it = std::find_if (prompted.begin(), prompted.end(),
                                  [requestId] (const Entry& e) { return e.requestId == requestId; });
    if (it == prompted.end())
        return -1;
    const int toastId = it->toastId;
    prompted.erase (it);
    return toastId;
}

LanConsentPrompt::Action LanConsentPrompt::onRequest (std::uint64_t requestId)
{
    Action action;
    action.dismissToastId = take (requestId);
    while (prompted.size() >= maxPrompted)
        prompted.pop_front();
    prompted.push_back ({ requestId, -1 });
    action.raise = true;
    return action;
}

LanConsentPrompt::Action LanConsentPrompt::onExpired (std::uint64_t requestId)
{
    // An id is remembered until sixteen later expiries push it out; after that it would be
    // reported again.
    if (requestId == 0 || std::find (expiredIds.begin(), expiredIds.end(), requestId) != expiredIds.end())
        return {};
    while (expiredIds.size() >= maxExpired)
        expiredIds.pop_front();
    expiredIds.push_back (requestId);
    Action action;
    action.dismissToastId = take (requestId);
    action.expired = true;
    return action;
}

void LanConsentPrompt::setNewestToastId (int toastId)
{
    if (! prompted.empty())
        prompted.back().toastId = toastId;
}

bool LanConsentPrompt::forget (std::uint64_t requestId)
{
    // Sizes are compared because take also returns -1 for an entry whose toast id is not set yet.
    const auto size = prompted.size();
    take (requestId);
    return prompted.size() != size;
}

int LanConsentPrompt::toastIdOf (std::uint64_t requestId) const
{
    for (const auto& e : prompted)
        if (e.requestId == requestId)
            return e.toastId;
    return -1;
}
} // namespace kestrove::rewrite::shell
