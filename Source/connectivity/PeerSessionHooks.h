#pragma once

#include "engine/timeline/TempoPolicy.h"
#include "engine/wire/WireProtocol.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <functional>
#include <vector>

namespace kestrove::rewrite
{

/** Where the connectivity service reaches the session services that live beside it (the hub link's tempo and
    stream directory, cloud projects, friends and the chat relay). Each is filled by the service that owns the
    work and may be empty: an empty greeting source sends nothing, an empty receiver means the message was
    checked and nobody here takes it. Greeting sources run on a link's library thread; receivers on the message
    thread (`relayPeerChat`, `adoptPeerCloudProject`, `redeemCloudEnrollment`, `refreshFriendsRoster`) or on
    the receiving link's thread (the rest). */
struct PeerSessionHooks
{
    // What a newly connected peer is greeted with, each an encoded message (empty: nothing to send).
    std::function<juce::MemoryBlock()> cloudEnrollmentOffer;
    std::function<juce::MemoryBlock()> streamDirectory;
    std::function<juce::MemoryBlock()> tempoAuthority;
    std::function<juce::MemoryBlock()> sessionConfig;

    // What peers announce.
    /** Stores the peer's STREAM_DIRECTORY rows; true when anything was added or changed. */
    std::function<bool (std::uint32_t slot, const std::vector<engine::WireProtocol::StreamDirectoryRow>& rows)>
        peerStreamDirectory;
    std::function<void (std::uint32_t slot, std::uint64_t generation, const engine::TempoPolicy& policy)>
        peerTempoAuthority;
    std::function<void (std::uint32_t slot, const juce::String& author, const juce::String& text, std::int32_t bar)>
        relayPeerChat;
    /** The peer's FILE_OFFER added a file to the ledger (the ledger's lock released). */
    std::function<void (std::uint32_t slot)> peerFileOffered;
    std::function<void (const juce::String& projectId, std::uint32_t slot)> adoptPeerCloudProject;
    std::function<void (const juce::String& projectId, const juce::String& capabilityToken)> redeemCloudEnrollment;
    /** The slot's peer sent FRIEND_REFRESH. */
    std::function<void (std::uint32_t slot)> refreshFriendsRoster;
    /** Asks the friends service whether a join request's proof shows the joiner is a friend invited under this
        code; `done` gets that friend's id, or empty, on the message thread (never when the service is gone). */
    std::function<void (const juce::String& code, const juce::String& proof,
                        std::function<void (const juce::String& friendId)> done)>
        verifyFriendJoin;
};

} // namespace kestrove::rewrite
