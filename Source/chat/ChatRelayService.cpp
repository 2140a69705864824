/*
 * Passes chat lines between instances through a bounded record store on the Hub and keeps the list
 * of messages each instance shows. sendChat limits the rate, offers the line to the Hub and lists
 * it locally whatever the outcome; pollRelay fetches what others posted and merges it into the
 * same list. appendRelayRecord and readRelayRecords work on relayStore without a lock of their
 * own, so their callers must keep them from overlapping. messagesMutex guards the list, its ids
 * and the seen mark, while pollMutex keeps whole polls apart.
 */
#include "chat/ChatRelayService.h"

#include <algorithm>

namespace kestrove::rewrite
{

// The generation comes from the registry counter that also numbers the relay records. It is read
// through the parameter, so the result does not depend on the order in which the members are
// declared.
ChatRelayService::ChatRelayService (Hooks hooksToUse, engine::SharedSessionRegistry& registryToUse)
    : hooks (std::move (hooksToUse)), registry (registryToUse), generation (registryToUse.nextRelaySequence())
{
}

std::int64_t ChatRelayService::now() const
{
    return hooks.nowMs ? hooks.nowMs() : juce::Time::currentTimeMillis();
}

void ChatRelayService::sendChat (const juce::String& text, int bar)
{
    if (text.isEmpty())
        return;

    Message message;
    message.mine = true;
    message.author = hooks.displayName ? hooks.displayName() : juce::String();
    message.text = text;
    message.bar = bar;

    const auto at = now();

    // The window opens with the first line after the previous one ended, and a refused line does not move it. A
    // wall clock set back behind the window's start ends the window too: else every line would count in it until
    // the clock caught up again, perhaps hours later.
    const bool inWindow = rateWindowOpen && at >= rateWindowStart && at - rateWindowStart <= rateWindowMs;

    // rateCount holds the lines accepted in this window. With a limit of 5, the fifth line finds 4
    // and passes, and the sixth finds 5 and is listed as refused without visiting the Hub.
    if (inWindow && rateCount >= maxLinesPerWindow)
    {
        message.status = SendResult::rateLimited;
        appendMessage (std::move (message));
        return;
    }

    // Counted before the Hub is tried, so a line that finds no Hub still uses up part of the
    // window.
    if (inWindow)
    {
        ++rateCount;
    }
    else
    {
        rateWindowOpen = true;
        rateWindowStart = at;
        rateCount = 1;
    }

    // The poster's handle travels with the line; pollRelay gives the same handle as the one to
    // exclude, which keeps an own line from coming back as a second message.
    const auto handle = hooks.registryHandle ? hooks.registryHandle() : 0;
    const auto visited =
        hooks.visitHub && hooks.visitHub ([&] (engine::SharedSessionRegistry::HubEndpoint& hub, std::uint64_t)
                                          { hub.appendRelayRecord (handle, 0, message.author, text, bar, false); });

    // A line that reached no Hub stays in the list, shown as not sent.
    message.status = visited ? SendResult::handedToHub : SendResult::noHub;
    // Added only after the visit, when the status is known, and so messagesMutex is not held while
    // the Hub is being called.
    appendMessage (std::move (message));
}

void ChatRelayService::appendMessage (Message message)
{
    const std::lock_guard<std::mutex> lock (messagesMutex);
    // Ids are handed out under the same lock as the insertion, so list order is id order. Trimming
    // the front never frees an id for reuse.
    message.id = ++nextMessageId;
    messages.push_back (std::move (message));

    while (messages.size() > maxMessages)
        messages.pop_front();
}

std::uint64_t ChatRelayService::appendRelayRecord (std::uint64_t posterHandle, int slot, const juce::String& author,
                                                   const juce::String& text, int bar, bool fromPeer)
{
    RelayRecord record;
    record.seq = registry.nextRelaySequence();
    record.posterHandle = posterHandle;
    record.slot = slot;
    record.author = author;
    record.text = text;
    record.bar = bar;
    relayStore.push_back (record);

    // A reader that falls further behind than the store is long misses the dropped records, and
    // nothing tells it of the gap.
    while (relayStore.size() > maxRelayRecords)
        relayStore.pop_front();

    // A peer's line is never sent on: it would echo back to its writer and reach peers that are not ours.
    if (! fromPeer && hooks.broadcastChat)
        hooks.broadcastChat (text, bar);

    return record.seq;
}

// afterSeq is both input and output: the caller's last position goes in, and the newest sequence
// looked at comes out.
void ChatRelayService::readRelayRecords (std::uint64_t& afterSeq, std::uint64_t excluded,
                                         std::vector<engine::SharedSessionRegistry::RelayRecord>& out) const
{
    auto newest = afterSeq;

    for (const auto& record : relayStore)
    {
        if (record.seq <= afterSeq)
            continue;

        // Raised before the exclusion test, so the reader's own records are passed for good. From
        // position 4 with records 5 (own), 6 (another's) and 7 (own), only 6 is copied and the
        // position becomes 7.
        newest = std::max (newest, record.seq);

        if (record.posterHandle == excluded)
            continue;

        engine::SharedSessionRegistry::RelayRecord copy;
        copy.sequence = record.seq;
        copy.origin = record.posterHandle;
        copy.peerSlot = record.slot;
        copy.author = record.author;
        copy.text = record.text;
        copy.bar = record.bar;
        out.push_back (std::move (copy));
    }

    afterSeq = newest;
}

void ChatRelayService::pollRelay()
{
    const auto myHandle = hooks.registryHandle ? hooks.registryHandle() : 0;
    std::vector<engine::SharedSessionRegistry::RelayRecord> records;
    std::uint64_t hubHandle = 0;
    bool changed = false;

    // Held from the Hub visit until the merge is done, so two polls cannot read from the same
    // position or append their batches in swapped order.
    std::unique_lock<std::mutex> pollLock (pollMutex);

    const auto visited =
        hooks.visitHub && hooks.visitHub (
                              [&] (engine::SharedSessionRegistry::HubEndpoint& hub, std::uint64_t handle)
                              {
                                  hubHandle = handle;
                                  const auto hubGeneration = hub.relaySession();
                                  // 0 means no Hub was met yet, so the first contact is no change:
                                  // 0 to 7 gives false, 7 to 12 gives true. A failed visit leaves
                                  // lastGeneration alone, so a switch across an outage is still
                                  // noticed.
                                  changed = lastGeneration != 0 && hubGeneration != lastGeneration;
                                  lastGeneration = hubGeneration;

                                  // Each generation keeps its own read position, so returning to a
                                  // Hub met before resumes where reading stopped. A new one starts
                                  // at 0 and delivers all that its store still holds from others.
                                  if (readPositions.count (hubGeneration) == 0)
                                  {
                                      while (generationOrder.size() >= maxRememberedGenerations)
                                      {
                                          // The generation met first goes first, however recently
                                          // it was used. If it returns, it is read from 0 again,
                                          // and the duplicate test below drops the lines still in
                                          // the list.
                                          readPositions.erase (generationOrder.front());
                                          generationOrder.pop_front();
                                      }

                                      generationOrder.push_back (hubGeneration);
                                      readPositions[hubGeneration] = 0;
                                  }

                                  hub.readRelayRecords (readPositions[hubGeneration], myHandle, records);
                              });

    if (! visited)
    {
        pollLock.unlock();
        reachable = false;
        polled = true;
        return;
    }

    {
        const std::lock_guard<std::mutex> lock (messagesMutex);

        for (const auto& record : records)
        {
            // A sequence is compared only together with its Hub's handle, and a 0 in either turns
            // the test off.
            const auto duplicate =
                hubHandle != 0 && record.sequence != 0 &&
                std::any_of (messages.begin(), messages.end(),
                             [&] (const Message& message)
                             { return message.hubHandle == hubHandle && message.seq == record.sequence; });

            if (duplicate)
                continue;

            Message message;
            message.id = ++nextMessageId;
            // Only the Hub that holds the store tells its peers apart; everyone else sees a relayed line.
            message.slot = (myHandle == hubHandle && record.peerSlot != 0) ? record.peerSlot : relayedSlot;
            message.author = record.author;
            message.text = record.text;
            message.bar = record.bar;
            message.hubHandle = hubHandle;
            message.seq = record.sequence;
            message.posterHandle = record.origin;
            message.originSlot = record.peerSlot;
            messages.push_back (std::move (message));

            while (messages.size() > maxMessages)
                messages.pop_front();
        }
    }

    // No lock is held while the hooks run, so a postToMessageThread that calls its function at
    // once can still enter messagesAfter without a deadlock.
    pollLock.unlock();
    reachable = true;
    polled = true;

    if (! hooks.postToMessageThread)
        return;

    if (changed && hooks.onRelayHubChanged)
        hooks.postToMessageThread (hooks.onRelayHubChanged);

    // Callback and record are captured by value because the posted function may run after this
    // poll has returned and its records are gone.
    if (hooks.onChatMessage)
        for (const auto& record : records)
            hooks.postToMessageThread ([callback = hooks.onChatMessage, record]
                                       { callback (relayedSlot, record.author, record.text, record.bar); });
}

std::vector<ChatRelayService::Message> ChatRelayService::messagesAfter (std::int64_t id)
{
    const std::lock_guard<std::mutex> lock (messagesMutex);
    std::vector<Message> out;
    std::copy_if (messages.begin(), messages.end(), std::back_inserter (out),
                  [id] (const Message& message) { return message.id > id; });
    return out;
}

void ChatRelayService::markSeen (std::int64_t id)
{
    const std::lock_guard<std::mutex> lock (messagesMutex);
    // The mark only moves forward: after 12 was seen, a late call with 9 leaves it at 12.
    seenId = std::max (seenId, id);
}

std::int64_t ChatRelayService::lastSeenId()
{
    const std::lock_guard<std::mutex> lock (messagesMutex);
    return seenId;
}

std::int64_t ChatRelayService::newestMessageId()
{
    const std::lock_guard<std::mutex> lock (messagesMutex);
    // This is the last id given out, own and refused lines included, since they draw from the same
    // counter as relayed ones.
    return nextMessageId;
}

} // namespace kestrove::rewrite
