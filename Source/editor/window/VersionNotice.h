#pragma once

#include <juce_core/juce_core.h>

#include <array>
#include <optional>

namespace kestrove::rewrite::editor
{
constexpr const char* kIncompatibleBuildNotice =
    "A collaborator is on an incompatible build - nothing can transfer. You both need the same version.";
constexpr const char* kSameVersionAdvice = "For best performance and reliability, download the same version.";

// The footer's notice about the builds of the connected peers: an incompatible one (its link carries messages
// but never an accepted HELLO) is named first; otherwise a peer whose HELLO gave another version is advised
// about. Keeps what it last said so that an unchanged session says nothing new.
class VersionNotice
{
public:
    struct Peer
    {
        bool connected = false;
        // More than 19 messages arrived on the link without an accepted HELLO.
        bool helloOverdue = false;
        juce::String version;
    };

    // The notice text the footer should take now (empty clears it), or nothing when it stays as it is.
    std::optional<juce::String> check (const std::array<Peer, 5>& peers, const juce::String& ownVersion);

private:
    bool lastMismatch = false;
    bool incompatibleShown = false;
};
} // namespace kestrove::rewrite::editor
