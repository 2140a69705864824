#pragma once

#include "shell/Region.h"
#include "widgets/CachedDropShadow.h"
#include "widgets/KSButton.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>

namespace kestrove::rewrite::shell
{
// The live figures the drawer shows, read afresh for every paint from the running instance's counters.
struct DiagnosticsFigures
{
    struct PeerLink
    {
        bool present = false;
        std::uint32_t route = 0; // 1 LAN, 2 or 3 direct, 4 relay, anything else not known yet
    };

    std::int64_t capturedSamples = 0;
    std::uint64_t dropped = 0;
    std::uint64_t nanScrubbed = 0;
    double tempoBpm = 120.0;
    double positionPpq = 0.0;
    bool playing = false;
    std::uint32_t encodedChunks = 0, skippedChunks = 0;
    std::int32_t silentGated = 0;
    std::int64_t cacheBytes = 0;
    std::uint32_t cacheChunks = 0, decodedChunks = 0, decodeErrors = 0;
    bool captureCodecAvailable = true;
    std::uint32_t prepareFailures = 0;
    std::int64_t notPersistedA = 0, notPersistedB = 0;
    std::array<PeerLink, 5> peerLinks {};
    bool sendOn = true;
};

// An on-demand overlay of live engine telemetry: six figure tiles, the peer links with their route, and a
// footer with the version, the health counters and the send mode. It never writes anything; each paint asks
// `readFigures` for the figures (none before the instance has any) and keeps nothing of them. Message thread.
class DiagnosticsDrawer : public Region
{
public:
    struct Tile
    {
        juce::String label, value, note;
    };
    struct Link
    {
        int slot = 0;
        juce::String route;
        bool relay = false;
    };

    static constexpr int panelWidth = 800, panelHeight = 560;

    DiagnosticsDrawer();
    ~DiagnosticsDrawer() override;

    void mouseDown (const juce::MouseEvent& e) override;
    bool hitTest (int x, int y) override;
    void paint (juce::Graphics& g) override;
    void resized() override;
    void applyTokens (const tokens::Tokens* newTokens) override;

    juce::Rectangle<int> panel() const;
    static std::array<Tile, 6> tilesFor (const std::optional<DiagnosticsFigures>& figures);
    static std::vector<Link> linksFor (const std::optional<DiagnosticsFigures>& figures);
    static juce::String countersLine (const std::optional<DiagnosticsFigures>& figures);
    static juce::String modeText (const std::optional<DiagnosticsFigures>& figures);
    // The peer-links box's height for n links.
    static int linksBoxHeight (int links) { return 38 + 18 * juce::jmax (1, links); }

    widgets::KSButton hideButton;
    std::function<void()> onClose;
    std::function<std::optional<DiagnosticsFigures>()> readFigures;
    juce::String versionText;

private:
    widgets::CachedDropShadow panelShadow;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (DiagnosticsDrawer)
};
} // namespace kestrove::rewrite::shell
