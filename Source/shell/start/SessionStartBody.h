#pragma once

#include "engine/chunks/RecentSessionList.h"
#include "shell/CodePasteOnClick.h"
#include "shell/Region.h"
#include "shell/start/RecentRowVm.h"
#include "widgets/KSButton.h"

#include <functional>
#include <memory>
#include <vector>

namespace kestrove::rewrite::shell
{
// The start view: host, join by a typed three-word code or work solo; a field naming the session; the sessions
// this machine remembers; and the paste-link fallback in the footer line. It calls no service: the editor
// writes its members and serves its callbacks. Message thread only.
class SessionStartBody : public Region
{
public:
    class RecentRow : public juce::Component, public tokens::TokenHolder
    {
    public:
        explicit RecentRow (sessions::RecentRowVm model);
        ~RecentRow() override;

        void mouseEnter (const juce::MouseEvent& e) override;
        void mouseExit (const juce::MouseEvent& e) override;
        void mouseMove (const juce::MouseEvent& e) override;
        void mouseDown (const juce::MouseEvent& e) override;
        void paint (juce::Graphics& g) override;
        void resized() override;
        void applyTokens (const tokens::Tokens* newTokens) override;

        // The left edge of the leftmost visible button.
        int buttonEdge() const;
        // Whether the remove cross is drawn: the mouse is over the row or one of its children.
        bool showsCross() const;
        // The session id as the meta line shows it: bullets while streamer mode is on.
        juce::String shownSessionId() const;

        std::function<void()> onResume, onOpenAsReference, onForget;
        bool isLast = false;
        // Kept from the row's own and its buttons' mouse events (the pointer's position is not read back).
        bool hovered = false;
        juce::Point<int> mousePosition { -1, -1 };
        bool streamerMode = false;
        const sessions::RecentRowVm vm;
        widgets::KSButton resumeButton, referenceButton;
        juce::Rectangle<int> forgetArea;

    private:
        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (RecentRow)
    };

    enum class FrameState
    {
        neutral,
        typing,
        complete,
        invalid
    };

    static constexpr int kColumnWidth = 560;
    static constexpr int kRowHeight = 52;
    static constexpr int kScrollBarThickness = 6;

    SessionStartBody();
    ~SessionStartBody() override;

    void mouseMove (const juce::MouseEvent& e) override;
    void mouseDown (const juce::MouseEvent& e) override;
    void paint (juce::Graphics& g) override;
    void resized() override;
    void applyTokens (const tokens::Tokens* newTokens) override;

    void rebuildRows();
    // Shows or hides the footer's LAN part, and lays the footer out again.
    void setLanPeersOffered (bool offered);
    void attemptJoin();
    // Shows or masks the session ids of the rows.
    void setStreamerMode (bool on);

    // The state of the typed text alone, and the frame colour it gives with the flags.
    static FrameState frameStateOf (const juce::String& text);
    juce::Colour frameColour() const;

    widgets::KSButton hostButton, joinButton, soloButton;
    juce::TextEditor joinCodeField, sessionNameField;
    CodePasteOnClick joinCodePaste { joinCodeField };
    juce::Viewport listViewport;
    juce::Component listContent;

    std::vector<std::unique_ptr<RecentRow>> rows;
    std::vector<engine::RecentSessionEntry> recentSessions;
    juce::String currentProjectId;
    bool joinEnabled = false;
    bool joinError = false;
    bool pasteLinkHovered = false;
    // Whether the footer offers the nearby peers (LAN discovery runs); written through setLanPeersOffered.
    bool lanPeersOffered = false;
    bool lanPeersHovered = false;
    bool streamerMode = false;
    juce::Rectangle<int> hostCard, joinCard, joinFieldBox, nameBox, pasteLinkArea, lanPeersArea;
    // The clock rebuildRows reads; tests replace it.
    std::function<juce::int64()> nowMs;

    std::function<void()> onHostSession;
    std::function<void (juce::String)> onJoinWithCode;
    std::function<void()> onWorkSolo;
    std::function<void (juce::String)> onSessionNameCommitted;
    std::function<void()> onPasteLink;
    // The footer's "LAN peers appear automatically", while offered: where the nearby peers are listed.
    std::function<void()> onBrowseLan;
    std::function<void (engine::RecentSessionEntry)> onResumeRecent;
    std::function<void (engine::RecentSessionEntry)> onOpenRecentAsReference;
    std::function<void (juce::String)> onForgetRecent;

private:
    void commitSessionName();
    void drawActionCard (juce::Graphics& g, juce::Rectangle<int> card, bool primary, const juce::String& title,
                         const juce::String& description) const;
    void layoutFooter();
    void paintFooter (juce::Graphics& g);
    static juce::Font footerFont();
    bool isFirstRunEmpty() const;

    JUCE_DECLARE_WEAK_REFERENCEABLE (SessionStartBody)
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SessionStartBody)
};
} // namespace kestrove::rewrite::shell
