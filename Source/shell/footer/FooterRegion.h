#pragma once

#include "shell/Region.h"
#include "widgets/KSMixBadge.h"

#include <array>
#include <functional>

namespace kestrove::rewrite::shell
{
// The thin bar along the bottom of the window: info items on the left (maker, version, status, warning, build
// stamp, as many as fit), and on the right the mix badge with up to four painted chips left of it (Chat,
// Friends, Updates, Sessions), each present only while its callback is set. Message thread only.
class FooterRegion : public Region
{
public:
    enum class Area
    {
        none,
        sessions,
        updates,
        friends,
        chat,
        badge,
        info
    };

    static constexpr int kVersionFrom = 500;
    static constexpr int kBuildStampFrom = 780;

    FooterRegion();
    ~FooterRegion() override;

    void mouseMove (const juce::MouseEvent& e) override;
    void mouseExit (const juce::MouseEvent& e) override;
    void mouseDown (const juce::MouseEvent& e) override;
    void paint (juce::Graphics& g) override;
    void resized() override;
    void applyTokens (const tokens::Tokens* newTokens) override;

    juce::String chatLabel() const;
    juce::String friendsLabel() const;
    juce::StringArray infoItems() const;
    // The chip rectangles, empty while a chip's condition fails.
    juce::Rectangle<int> chatChip() const;
    juce::Rectangle<int> friendsChip() const;
    juce::Rectangle<int> updatesChip() const;
    juce::Rectangle<int> sessionsChip() const;
    juce::Rectangle<int> infoArea() const;
    // The items paint draws, left to right, with their x (those after the first that crosses the limit are
    // left out).
    std::vector<std::pair<juce::String, int>> drawnInfoItems() const;
    // What a press at `p` raises, by priority.
    Area areaAt (juce::Point<int> p) const;

    static juce::Font monoFont11();

    widgets::KSMixBadge mixBadge;
    juce::String versionText { "v0.99.12" };
    juce::String statusText;
    juce::String warningText;
    std::function<void()> onInfoClick, onChatClick, onFriendsClick, onUpdatesClick, onSessionsClick, onMixBadgeClick;
    int chatCount = 0;
    int friendsCount = 0;
    bool updatesShown = false;
    bool sessionsShown = false;
    bool mixBadgeClickable = false;
    bool hoverInfo = false, hoverChat = false, hoverFriends = false, hoverUpdates = false, hoverSessions = false,
         hoverBadge = false;

private:
    // Chips right to left from the badge; index 0 Chat .. 3 Sessions.
    std::array<juce::Rectangle<int>, 4> chipRects() const;
    bool badgeTakesClicks() const;
    int infoLimit() const;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (FooterRegion)
};
} // namespace kestrove::rewrite::shell
