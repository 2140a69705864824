/*
 * Decides when to redeem capabilities offered by peers and when to mint this instance's own; it
 * sends nothing itself. For a peer's offer, beginRedeem counts the attempt and the caller reports
 * the outcome through redeemSucceeded or redeemFailed. For an own one, beginMint raises an
 * in-flight flag that holds off further mints until mintAnswered, mintFailed or resetForAccount
 * lowers it. A stored token is then handed out by offerFor as a copy, so callers never hold a
 * reference into the guarded state.
 */
#include "cloud/CloudEnrollment.h"

namespace kestrove::rewrite
{

bool CloudEnrollment::isUsableToken (const juce::String& token)
{
    const auto utf8 = token.toStdString();
    if (utf8.size() < 8 || utf8.size() > 512)
        return false;
    // Bytes of non-ASCII characters fail whether char is signed or not: they are either below '!'
    // or above '~'. Space fails as well.
    for (const auto c : utf8)
        if (c < '!' || c > '~' || c == '"' || c == '\\')
            return false;
    return true;
}

juce::String CloudEnrollment::keyOf (const juce::String& projectId, const juce::String& token)
{
    return projectId + "|" + token;
}

void CloudEnrollment::noteShared (const juce::String& projectId, int slot)
{
    const std::lock_guard<std::mutex> lock (mutex);
    const auto found = sharedProjects.find (projectId);
    if (found != sharedProjects.end())
    {
        // An unknown slot (-1) does not erase a known one: 3 followed by -1 stays 3. Projects
        // already listed are updated even when the map is full; only new ids are then ignored.
        if (slot >= 0)
            found->second = slot;
        return;
    }
    if ((int) sharedProjects.size() < maxSharedProjects)
        sharedProjects.emplace (projectId, slot);
}

// When this returns false, slot is left untouched. A true result can still carry -1, for a peer
// whose slot was unknown.
bool CloudEnrollment::sharedSlot (const juce::String& projectId, int& slot) const
{
    const std::lock_guard<std::mutex> lock (mutex);
    const auto found = sharedProjects.find (projectId);
    if (found == sharedProjects.end())
        return false;
    slot = found->second;
    return true;
}

void CloudEnrollment::noteRefused (const juce::String& projectId, const juce::String& code)
{
    const std::lock_guard<std::mutex> lock (mutex);
    refusedProjects.insert (projectId);
    lastRefusedProject = projectId;
    lastRefusalCode = code;
}

bool CloudEnrollment::isRefused (const juce::String& projectId) const
{
    const std::lock_guard<std::mutex> lock (mutex);
    return refusedProjects.count (projectId) != 0;
}

// Membership refusals recorded by redeemFailed are kept, so beginRedeem still answers
// refusedMembership for the project until resetForAccount.
void CloudEnrollment::forgetRefusal (const juce::String& projectId)
{
    const std::lock_guard<std::mutex> lock (mutex);
    refusedProjects.erase (projectId);
    if (lastRefusedProject == projectId)
    {
        lastRefusedProject.clear();
        lastRefusalCode.clear();
    }
}

CloudEnrollment::Redeem CloudEnrollment::beginRedeem (const juce::String& projectId, const juce::String& token)
{
    const std::lock_guard<std::mutex> lock (mutex);
    // This instance's own token is recognised before anything is counted, so hearing it back costs
    // no attempt.
    if (minted.projectId == projectId && minted.token == token)
        return Redeem::own;
    if (refusedMemberships.count (projectId) != 0)
        return Redeem::refusedMembership;
    const auto key = keyOf (projectId, token);
    auto found = redeemAttempts.find (key);
    if (found == redeemAttempts.end())
    {
        // The limit stops new pairs only; pairs already in the map can still use their remaining
        // attempts.
        if ((int) redeemAttempts.size() >= maxRedeemKeys)
            return Redeem::flood;
        found = redeemAttempts.emplace (key, 0).first;
    }
    if (found->second >= maxRedeemRequests)
        return Redeem::spent;
    // Counted before the request goes out, so a retryable failure has used up an attempt too. The
    // count runs 0, 1, 2, 3 over three sends, and the fourth call answers spent.
    ++found->second;
    return Redeem::send;
}

void CloudEnrollment::redeemSucceeded (const juce::String& projectId, const juce::String& token)
{
    const std::lock_guard<std::mutex> lock (mutex);
    refusedProjects.erase (projectId);
    if (lastRefusedProject == projectId)
    {
        lastRefusedProject.clear();
        lastRefusalCode.clear();
    }
    // A count at the limit makes beginRedeem answer spent, which is how a finished token is kept
    // from being asked again.
    redeemAttempts[keyOf (projectId, token)] = maxRedeemRequests;
}

void CloudEnrollment::redeemFailed (const juce::String& projectId, const juce::String& token, bool forbidden,
                                    bool final)
{
    const std::lock_guard<std::mutex> lock (mutex);
    // A forbidden answer blocks every token of the project, a final one just this token.
    if (forbidden)
        refusedMemberships.insert (projectId);
    if (forbidden || final)
        redeemAttempts[keyOf (projectId, token)] = maxRedeemRequests;
}

CloudEnrollment::Mint CloudEnrollment::beginMint (const juce::String& projectId, const juce::String& handle,
                                                  std::int64_t nowMs)
{
    const std::lock_guard<std::mutex> lock (mutex);
    if (minted.mintInFlight)
        return Mint::none;
    const bool samePair = minted.projectId == projectId && minted.projectHandle == handle;
    // The comparison is strict, so a pair gets four failures in a row: with 3 counted it may still
    // send, with 4 it is left alone. Another project or handle starts again at 0.
    if (samePair && minted.mintFailures > maxMintFailures)
        return Mint::none;
    // A token with 400000 ms left is offered again; at exactly 300000 ms or less a new one is
    // requested.
    if (samePair && minted.token.isNotEmpty() && minted.expiresMs - nowMs > renewBeforeExpiryMs)
        return Mint::broadcast;
    minted.mintInFlight = true;
    // On a renewal the old token stays, so offerFor can go on offering it until the reply. For a
    // new pair it must be cleared, or it would be offered under the wrong project.
    if (! samePair)
    {
        minted.token.clear();
        minted.expiresMs = 0;
        minted.mintFailures = 0;
        minted.projectId = projectId;
        minted.projectHandle = handle;
    }
    return Mint::send;
}

bool CloudEnrollment::mintAnswered (const juce::String& projectId, const juce::String& handle,
                                    const juce::String& token, std::int64_t expiresMs)
{
    const std::lock_guard<std::mutex> lock (mutex);
    minted.mintInFlight = false;
    // An unusable token counts as a failed mint and leaves the stored one in place.
    if (! isUsableToken (token))
    {
        ++minted.mintFailures;
        return false;
    }
    minted.projectId = projectId;
    minted.projectHandle = handle;
    minted.token = token;
    minted.expiresMs = expiresMs;
    minted.mintFailures = 0;
    return true;
}

void CloudEnrollment::mintFailed()
{
    const std::lock_guard<std::mutex> lock (mutex);
    ++minted.mintFailures;
    minted.mintInFlight = false;
}

CloudEnrollment::Capability CloudEnrollment::offerFor (const juce::String& boundProjectId, std::int64_t nowMs) const
{
    const std::lock_guard<std::mutex> lock (mutex);
    // An expiry of 0 or less is taken as no expiry.
    const bool live = minted.expiresMs <= 0 || nowMs < minted.expiresMs;
    if (minted.projectId.isEmpty() || minted.token.isEmpty() || ! live || minted.projectId != boundProjectId)
        return {};
    return minted;
}

CloudEnrollment::Capability CloudEnrollment::capability() const
{
    const std::lock_guard<std::mutex> lock (mutex);
    return minted;
}

void CloudEnrollment::resetForAccount()
{
    const std::lock_guard<std::mutex> lock (mutex);
    refusedProjects.clear();
    lastRefusedProject.clear();
    lastRefusalCode.clear();
    // A mint under way went out among the previous account's commands, which are dropped unanswered: kept, its
    // flag would hold off every later mint.
    minted = Capability();
    // These record answers given to the previous account, so a token it had spent can be tried
    // again from 0.
    redeemAttempts.clear();
    refusedMemberships.clear();
}

} // namespace kestrove::rewrite
