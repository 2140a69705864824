// The friends API request runner: endpoint URLs, the friends token exchange, the one-thread job pool and the
// replies' way back to the message thread, with one retry after a 401.

#include "friends/FriendsService.h"

#include "engine/foundation/DiagnosticsLog.h"
#include "engine/foundation/FileHelpers.h"

#include <juce_events/juce_events.h>

namespace kestrove::rewrite
{

namespace
{
// Removes every slash at the end, so a base ending in "//" still joins to a path with a single
// slash.
juce::String withoutTrailingSlashes (juce::String text)
{
    while (text.endsWithChar ('/'))
        text = text.dropLastCharacters (1);
    return text;
}

// Gives a void value for anything but a JSON object within the limits; arrays are refused too.
// Looking up a property on a void value gives void again, so submitJob can ask for "error" without
// a check.
juce::var parseReplyObject (const juce::String& body)
{
    juce::var parsed;
    if ((int) body.getNumBytesAsUTF8() > FriendsService::maxReplyBytes ||
        ! engine::jsonDepthWithin (body, FriendsService::maxJsonDepth) || juce::JSON::parse (body, parsed).failed() ||
        parsed.getDynamicObject() == nullptr)
        return {};
    return parsed;
}
} // namespace

juce::String FriendsService::endpointUrl (const juce::String& operation) const
{
    // An empty URL makes startJob return false, so a missing base address is refused before any
    // job is queued.
    if (baseUrl.isEmpty())
        return {};
    const auto root = withoutTrailingSlashes (baseUrl);
    return operation.isEmpty() ? root + "/v1/friends" : root + "/v1/friends/" + operation;
}

juce::String FriendsService::jsonBody (const std::vector<std::pair<juce::String, juce::var>>& pairs)
{
    auto* object = new juce::DynamicObject();
    // The var takes shared ownership of the new object at once, so nothing has to delete it.
    juce::var root (object);
    for (const auto& [name, value] : pairs)
        object->setProperty (name, value);
    return juce::JSON::toString (root, true, 15);
}

juce::ThreadPool& FriendsService::pool()
{
    // Created on first use with a single thread, so token exchanges and requests run one at a time
    // in the order they were added. There is no lock, so callers have to stay on one thread.
    if (jobPool == nullptr)
        jobPool = std::make_unique<juce::ThreadPool> (1);
    return *jobPool;
}

// True means the request was accepted, not that it succeeded. False means the callback won't run,
// so the caller has to tell the user itself. An accepted request can also end without its callback
// if the principal changes on the way.
bool FriendsService::startJob (const juce::String& method, const juce::String& url, const juce::String& body,
                               std::function<void (const HttpReply&)> callback)
{
    if (url.isEmpty() || ! transport)
        return false;
    // Asked before currentPrincipal and kept, so the answer describes the state ahead of that
    // call.
    const bool wasCurrent = isPrincipalCurrent();
    const auto p = currentPrincipal();
    if (! wasCurrent)
        return false;
    if (! up (p))
        return false;
    if (! isStillCurrent (p))
        return false;
    // The true passed on allows one retry after a 401; finishRequest passes false the second time.
    ensureFriendsTokenThen (p, [this, p, method, url, body, callback = std::move (callback)] (bool ok) mutable
                            { continueWithToken (p, ok, method, url, body, true, std::move (callback)); });
    return true;
}

void FriendsService::continueWithToken (const std::shared_ptr<Principal>& p, bool ok, const juce::String& method,
                                        const juce::String& url, const juce::String& body, bool retryOn401,
                                        std::function<void (const HttpReply&)> callback)
{
    if (! up (p) || ! isStillCurrent (p))
        return;
    if (ok)
    {
        submitJob (p, method, url, body, friendsToken, std::move (callback), retryOn401);
        return;
    }
    if (! callback)
        return;
    // Without a token nothing is sent, yet the callback still gets a reply. If sign-in is required
    // it looks like the service's own revocation answer, so postReplyFailure chooses the sign-in
    // wording.
    HttpReply reply;
    if (signInRequired)
    {
        reply.status = 401;
        reply.errorCode = "token_revoked";
    }
    callback (reply);
}

// Calls back at once when the cached token is still good, otherwise queues the callback until an
// exchange ends. The callback may therefore run before this returns.
void FriendsService::ensureFriendsTokenThen (const std::shared_ptr<Principal>& p, TokenWaiter callback)
{
    if (! isStillCurrent (p))
        return;
    const auto credential = credentialProvider ? credentialProvider() : juce::String();
    // The token must outlast the reuse margin and have been obtained with the credential in use
    // now, so a token from an earlier sign-in isn't reused.
    if (friendsToken.isNotEmpty() && friendsTokenExpiresAtMs - now() > tokenReuseMarginMs && credential.isNotEmpty() &&
        credential == friendsTokenCredential)
    {
        if (callback)
            callback (true);
        return;
    }
    if (callback)
        tokenWaiters.push_back (std::move (callback));
    // The running exchange answers everyone in the list, so several requests at once cost one
    // exchange.
    if (tokenExchangeInFlight)
        return;

    const auto exchangeCredential = p->credential;
    if (exchangeCredential.isEmpty())
    {
        // The list is moved out before the calls, because a waiter may queue a new one and change
        // tokenWaiters during the loop.
        auto waiters = std::move (tokenWaiters);
        tokenWaiters.clear();
        for (auto& waiter : waiters)
            if (up (p))
                waiter (false);
        return;
    }

    tokenExchangeInFlight = true;
    const auto url = p->baseUrl.isEmpty() ? juce::String() : withoutTrailingSlashes (p->baseUrl) + "/v1/friends-token";
    // The flag and the transport are copied into the job, so the worker thread doesn't read those
    // members while the message thread may change them.
    auto flag = shutdownFlag;
    auto send = transport;
    pool().addJob (
        [this, flag, p, url, exchangeCredential, send]
        {
            try
            {
                if (flag->load() || ! p->valid.load())
                    return;
                const auto result = send ("POST", url, exchangeCredential, {}, "{}");
                bool ok = false;
                juce::String token;
                std::int64_t expiresAt = 0;
                if (result.ok)
                {
                    const auto parsed = parseReplyObject (result.body);
                    if (parsed.isObject())
                    {
                        token = parsed["friendsToken"].toString();
                        expiresAt = engine::getJsonInt64 (parsed, "expiresAt");
                        ok = token.isNotEmpty();
                    }
                }
                // Results return to the message thread, where the token fields and the waiter list
                // are handled without locks. The shutdown flag is read again there, before the
                // service is touched.
                juce::MessageManager::callAsync (
                    [this, flag, p, ok, token, expiresAt, exchangeCredential]
                    {
                        if (! flag->load())
                            finishTokenExchange (p, ok, token, expiresAt, exchangeCredential);
                    });
            }
            catch (...)
            {
                engine::logToDiagnostics ("FRIENDS: token exchange job threw (suppressed to avoid std::terminate)");
            }
        });
}

void FriendsService::finishTokenExchange (const std::shared_ptr<Principal>& p, bool ok, const juce::String& token,
                                          std::int64_t expiresAt, const juce::String& credential)
{
    // An answer for a principal that has since been replaced must not overwrite the token of the
    // current one.
    if (! isStillCurrent (p))
        return;
    // Cleared before the waiters run, so one of them can start a new exchange.
    tokenExchangeInFlight = false;
    if (ok)
    {
        friendsToken = token;
        friendsTokenExpiresAtMs = expiresAt;
        friendsTokenCredential = credential;
    }
    auto waiters = std::move (tokenWaiters);
    tokenWaiters.clear();
    for (auto& waiter : waiters)
        if (up (p))
            waiter (ok);
}

// Sends the request on the worker thread and hands the reply to finishRequest on the message
// thread. Method, URL and body travel along so that the request can be repeated there.
void FriendsService::submitJob (const std::shared_ptr<Principal>& p, const juce::String& method,
                                const juce::String& url, const juce::String& body, const juce::String& token,
                                std::function<void (const HttpReply&)> callback, bool retryOn401)
{
    if (! isStillCurrent (p))
        return;
    auto flag = shutdownFlag;
    auto send = transport;
    pool().addJob (
        [this, flag, p, method, url, body, token, send, retryOn401, callback = std::move (callback)]() mutable
        {
            try
            {
                if (flag->load() || ! p->valid.load())
                    return;
                const auto result = send (method, url, token, {}, body);
                HttpReply reply;
                reply.ok = result.ok;
                reply.status = result.status;
                reply.body = result.body;
                // The body is parsed whatever the status, because refusals carry their reason in
                // error.code.
                const auto parsed = parseReplyObject (result.body);
                const auto error = parsed["error"];
                if (error.isObject())
                    reply.errorCode = engine::serviceErrorCode (error["code"].toString(), maxErrorCodeChars);
                juce::MessageManager::callAsync (
                    [this, flag, p, reply, method, url, body, retryOn401, callback = std::move (callback)]() mutable
                    {
                        if (! flag->load())
                            finishRequest (p, reply, method, url, body, retryOn401, std::move (callback));
                    });
            }
            catch (...)
            {
                engine::logToDiagnostics ("FRIENDS: request job threw (suppressed to avoid std::terminate)");
            }
        });
}

void FriendsService::finishRequest (const std::shared_ptr<Principal>& p, const HttpReply& reply,
                                    const juce::String& method, const juce::String& url, const juce::String& body,
                                    bool retryOn401, std::function<void (const HttpReply&)> callback)
{
    if (! isStillCurrent (p))
        return;
    // A success shows the sign-in works again, so the next revocation may be announced anew.
    if (reply.ok)
    {
        signInRequired = false;
        revocationAnnounced = false;
    }
    if (reply.status == 401)
    {
        if (reply.errorCode == "token_revoked")
            signInRequired = true;
        if (retryOn401)
        {
            // The token was refused before its expected expiry, so it is forgotten and
            // ensureFriendsTokenThen has to fetch another. The repeat runs with retryOn401 false,
            // so a second 401 goes to the callback instead of looping.
            friendsToken.clear();
            friendsTokenCredential.clear();
            friendsTokenExpiresAtMs = 0;
            ensureFriendsTokenThen (p, [this, p, method, url, body, callback] (bool ok) mutable
                                    { continueWithToken (p, ok, method, url, body, false, std::move (callback)); });
            return;
        }
    }
    if (callback)
        callback (reply);
}

} // namespace kestrove::rewrite
