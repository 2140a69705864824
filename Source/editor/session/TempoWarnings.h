#pragma once

#include <juce_core/juce_core.h>

#include <array>
#include <cstdint>
#include <optional>

namespace kestrove::rewrite::editor
{
constexpr const char* kTempoMismatchTitle = "Tempo mismatch";
constexpr double kMaxWarnedBpm = 1000.0;

// The bar of a tick under the host's metre: a bar is numerator x 4 / denominator beats (4 when that is not
// positive), 960 ticks a beat, bars counted from 1.
std::int64_t barOfTick (std::int64_t tick, int numerator, int denominator) noexcept;

// "120" for 12000, "120.5" for 12050, "120.25" for 12025: hundredths as a plain number.
juce::String formatHundredthsBpm (std::int64_t hundredths);

// The "Tempo mismatch" notices of one window: one for the session tempo and one per peer slot 1..5, each given
// once per distinct tempo and again only after the mismatch cleared or changed.
class TempoWarnings
{
public:
    // The own lane against the session map: the body of a new toast, or nothing.
    std::optional<juce::String> checkSession (bool mismatch, std::int64_t firstTick, double sessionBpm, int numerator,
                                              int denominator);

    // The host tempo against the peer's last reported one (0 when unknown). Tempos that are not finite or not
    // within 1..1000 count as matching.
    std::optional<juce::String> checkPeer (int slot, double ownBpm, double peerBpm, const juce::String& peerName);

private:
    struct PeerWarning
    {
        bool warned = false;
        std::int64_t own = 0;
        std::int64_t peer = 0;
    };

    bool sessionWarned = false;
    std::int64_t sessionWarnedBpm = 0;
    std::array<PeerWarning, 5> peers {};
};
} // namespace kestrove::rewrite::editor
