/*
 * Decides when a tempo mismatch deserves a new notice and builds its text. Both checks reduce
 * tempos to integers, whole BPM for the session and hundredths for peers, and compare them with
 * what was last warned about, so floating-point jitter raises no second notice. A check that finds
 * no mismatch clears its memory, which lets the same mismatch be reported again later.
 */
#include "editor/session/TempoWarnings.h"

#include <cmath>

namespace kestrove::rewrite::editor
{
namespace
{
constexpr double kWarningTicksPerBeat = 960.0;

std::int64_t hundredthsOf (double bpm) noexcept
{
    // Zero marks an unusable tempo. It cannot clash with a real one, since the smallest accepted
    // tempo, 1 BPM, gives 100.
    if (! std::isfinite (bpm) || bpm < 1.0 || bpm > kMaxWarnedBpm)
        return 0;
    return std::llround (bpm * 100.0);
}
} // namespace

std::int64_t barOfTick (std::int64_t tick, int numerator, int denominator) noexcept
{
    double beatsPerBar = denominator > 0 ? numerator * 4.0 / denominator : 0.0;
    if (! (beatsPerBar > 0.0))
        beatsPerBar = 4.0;
    // Floor keeps ticks before zero out of bar 1. In 6/8 a bar is 3 beats or 2880 ticks, so tick
    // 2880 is bar 2 and tick -1 is bar 0.
    return (std::int64_t) std::floor ((double) tick / (kWarningTicksPerBeat * beatsPerBar)) + 1;
}

juce::String formatHundredthsBpm (std::int64_t hundredths)
{
    if (hundredths % 100 == 0)
        return juce::String (hundredths / 100);
    auto text = juce::String ((double) hundredths / 100.0, 2);
    // Whole tempos have already returned, so a nonzero decimal stops the loop before the point:
    // "120.50" becomes "120.5".
    while (text.endsWithChar ('0'))
        text = text.dropLastCharacters (1);
    return text;
}

std::optional<juce::String> TempoWarnings::checkSession (bool mismatch, std::int64_t firstTick, double sessionBpm,
                                                         int numerator, int denominator)
{
    if (! mismatch)
    {
        sessionWarned = false;
        return std::nullopt;
    }
    // Ties go to even, so 120.5 and 121.5 both name a whole tempo a host can be set to.
    const auto b = std::isfinite (sessionBpm) ? (std::int64_t) std::nearbyint (sessionBpm) : 0;
    if (sessionWarned && b == sessionWarnedBpm)
        return std::nullopt;
    sessionWarned = true;
    sessionWarnedBpm = b;
    return "Session tempo near bar " + juce::String (barOfTick (firstTick, numerator, denominator)) + " is " +
           juce::String (b) + " BPM. Set your project to match. Captured audio is never time-stretched.";
}

std::optional<juce::String> TempoWarnings::checkPeer (int slot, double ownBpm, double peerBpm,
                                                      const juce::String& peerName)
{
    if (slot < 1 || slot > (int) peers.size())
        return std::nullopt;
    auto& state = peers[(size_t) (slot - 1)];
    const auto o = hundredthsOf (ownBpm);
    const auto p = hundredthsOf (peerBpm);
    // Tempos closer than the rounding, such as 120.001 and 120.004, both give 12000 and match.
    if (o == 0 || p == 0 || o == p)
    {
        state = {};
        return std::nullopt;
    }
    if (state.warned && state.own == o && state.peer == p)
        return std::nullopt;
    state = { true, o, p };
    const auto name = peerName.isNotEmpty() ? peerName : "Peer " + juce::String (slot);
    return "You are at " + formatHundredthsBpm (o) + " BPM, " + name + " is at " + formatHundredthsBpm (p) +
           ". Lanes will not line up until you match tempos.";
}
} // namespace kestrove::rewrite::editor
