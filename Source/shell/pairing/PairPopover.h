#pragma once

#include "engine/rtc/LanPeerRegistry.h"
#include "shell/CodePasteOnClick.h"
#include "shell/Region.h"
#include "widgets/CachedDropShadow.h"
#include "widgets/KSButton.h"
#include "widgets/KSIconButton.h"
#include "widgets/KSToggle.h"

#include <array>
#include <functional>
#include <memory>
#include <vector>

namespace kestrove::rewrite::shell
{
// The pairing popover: a card over the dimmed window through which the user hosts a session and shares its
// code, joins one by code, exchanges connection links by hand, dials a peer found on the local network and,
// once paired, manages the session's peers. It never calls a service: the editor writes its input fields and
// calls its setters, and every gesture leaves through a callback. Message thread only.
class PairPopover : public Region
{
public:
    enum State : int
    {
        start = 0,
        hosting = 1,
        joinByCode = 2,
        paired = 3,
        directConnect = 4,
        connecting = 5,
        lanBrowse = 6,
        codeRejected = 8
    };

    enum Mode : int
    {
        chooser = 0,
        hostMode = 1,
        joinMode = 2
    };

    using PeerId = std::array<juce::uint8, 16>;

    // One of the session's peers, built by the editor.
    struct PeerRow
    {
        juce::String name;
        int colourIndex = 0;     // lane colour, clamped to 0..11 when drawn
        juce::int64 sinceMs = 0; // joined (connected) or last seen (offline); 0 or less: unknown
        double rttMs = 0.0;      // 0 or less: unknown
        bool offline = false;    // away, its lane kept; gets the row buttons
        bool reconnectable = false;
        int slot = 0;
    };

    // The popover's copy of one LAN peer.
    struct LanPeerRow
    {
        juce::String name;
        juce::String address;
        juce::uint16 port = 0;
        PeerId peerId {};
        bool fresh = false;

        bool operator== (const LanPeerRow& o) const
        {
            return name == o.name && address == o.address && port == o.port && peerId == o.peerId && fresh == o.fresh;
        }
    };

    static constexpr int kCardWidth = 560;
    static constexpr int kRowButtons = 5;
    static constexpr int kPulseMs = 33;
    static constexpr int kConnectHintMs = 30000;
    static constexpr int kLanHintMs = 4000;
    static constexpr int kCopiedMs = 4000;
    static constexpr float kPulseStep = 0.02f;
    static constexpr juce::uint32 kBackdrop = 0xff04070a;
    static constexpr float kBackdropAlpha = 0.68f;
    static constexpr float kMinCodeFontHeight = 11.0f;

    // Seams: the wall clock of the peer rows' ages, and the one-shot delayed call that restores "Copy code".
    using WallClock = std::function<juce::int64()>;
    using DelayedCall = std::function<void (int delayMs, std::function<void()> call)>;

    PairPopover();
    ~PairPopover() override;

    // States and controls.
    void setState (int newState);
    void refreshControls();
    void clearEntryFields();
    // Writes `reduceMotion` and stops or restarts the pulse as the flag asks.
    void setReduceMotion (bool reduce);

    // Session code, reveal, copy, entry, invite lifetimes.
    juce::String codeDisplayText() const;
    void refreshRevealButton();
    void setStreamerMode (bool on);
    // Writes `sessionCode` and enables the two copy buttons exactly when it is not empty.
    void setSessionCode (const juce::String& code);
    juce::PopupMenu buildInviteLifetimeMenu();
    void showInviteLifetimeMenu (juce::Component& anchor);
    juce::String inviteStatusText() const;
    static juce::String inviteStatusText (int secondsLeft);
    static juce::Font fitCodeFont (const juce::String& text, float maxWidth, float height);
    static juce::Font styledMonoFont (const juce::String& style, float height);

    // LAN browse.
    void setLanPeers (const std::vector<engine::DiscoveredPeer>& peers, juce::int64 freshSinceMs);
    void refreshLanConnectButtons();
    void layoutLanRows();
    static juce::String lanStatusText (int rows);
    static juce::String lanHeadingText (int rows);

    // Session peers.
    void setPeerRows (std::vector<PeerRow> rows);
    void refreshPeerRowButtons();
    void layoutPeerRowButtons();
    static juce::String peerStatusText (const PeerRow& row, juce::int64 nowMs);
    static juce::String rttPillText (double rttMs);
    void paintSessionPeers (juce::Graphics& g, int x, int y) const;

    // Layout.
    int cardHeight (int forState) const;
    // The width of the direct-connect status line, and how much more than its two lines it needs to be shown whole.
    int directNoticeWidth() const;
    int directNoticeExtra() const;
    juce::Rectangle<int> cardBounds() const;
    void layoutFriendsButton();
    void layoutEndSessionButton();

    // Texts of the card header.
    juce::String titleText() const;
    juce::String subtitleText() const;

    void paintOptionCard (juce::Graphics& g, int x, int y, int w, widgets::IconId icon, const juce::String& title,
                          const juce::String& description) const;
    void paintOrDivider (juce::Graphics& g, int x, int y) const;

    // The three timers, for the editor's reads and for tests that drive them.
    juce::Timer& pulseTimer() noexcept;
    juce::Timer& connectHintTimer() noexcept;
    juce::Timer& lanHintTimer() noexcept;

    void mouseDown (const juce::MouseEvent& e) override;
    void visibilityChanged() override;
    void paint (juce::Graphics& g) override;
    void resized() override;
    void applyTokens (const tokens::Tokens* newTokens) override;

    // Written by the popover.
    int state = start;
    int mode = chooser;
    bool directConnectOpen = true;
    bool reInviteActive = false;
    juce::String notice;
    bool codeCopied = false;
    juce::String pendingJoinCode;
    int revealedKind = 0;
    juce::String revealedCode;
    float pulsePhase = 0.0f;
    bool lanBrowseActive = false;
    bool lanDialing = false;
    PeerId dialingPeerId {};
    bool noLanPeersHint = false;
    bool slowConnectHint = false;
    std::vector<PeerRow> peerRows;
    std::vector<LanPeerRow> lanPeers;

    // Written by the editor.
    bool reduceMotion = false;
    juce::String sessionCode;
    int codeStatus = 0; // 0 being fetched, 1 expired, 2 none available
    bool hasFreeLane = true;
    bool allLanesInUse = false;
    bool brokerConfigured = false;
    bool offerRecentSessions = false;
    bool streamerMode = false;
    bool sessionLive = false;
    bool anotherSessionInProject = false;
    int inviteSecondsLeft = -1;
    bool lanConnectEnabled = false;
    bool joinInFlight = false;
    // Who is joining while the popover hosts, for its status line: nobody yet, a joiner waiting for the host's
    // answer, or one the host admitted whose link is being made. The name is empty when the joiner gave none.
    enum class Joiner
    {
        none,
        waiting,
        admitted
    };
    Joiner joiner = Joiner::none;
    juce::String joinerName;
    // The status line of `hosting` as the joiner field makes it.
    juce::String hostingStatusText() const;

    WallClock wallClock;
    DelayedCall delayedCall;

    widgets::KSIconButton closeButton;
    widgets::KSButton revealButton, hostButton, joinButton, backButton, copyCodeButton, copyButton, newCodeButton,
        hostNewCodeButton, cancelButton, endSessionButton, addPeerButton, joinConnectButton, codeConnectButton,
        createLinkButton, copyLinkButton, pasteUseButton, cancelReInviteButton, browseLanButton, friendsButton,
        recentSessionsButton, directConnectToggle;
    widgets::KSToggle pauseSyncToggle;
    juce::TextEditor joinCodeField, codeField, ourLinkField, theirLinkField;
    CodePasteOnClick joinCodePaste { joinCodeField }, codePaste { codeField };
    std::array<widgets::KSButton, kRowButtons> peerReconnectButtons, peerRemoveButtons, lanConnectButtons;
    widgets::KSButton cancelJoinButton;

    std::function<void()> onClose, onCancel, onCancelJoin, onEndSession, onOpenRecentSessions, onOpenFriends,
        onAddAnotherPeer, onNewCode, onCreateLink;
    std::function<void (bool)> onPauseSyncChanged;
    std::function<void (int)> onInviteLifetimeChosen, onReconnectPeer, onRemovePeer;
    std::function<void (juce::String)> onJoinWithCode, onUseLink;
    std::function<void (juce::String, juce::String, juce::uint16, PeerId)> onConnectLanPeer;

private:
    class Pulse;
    class ConnectHint;
    class LanHintTimer;

    // 0 none, 1 host sub-state, 2 hosting, 3 paired.
    int displayKind() const;
    void toggleReveal();
    void copyCode();
    void restoreCopyCode();
    void submitCode (juce::TextEditor& field);
    void chooseMode (int newMode);
    void goBack();
    void copyOurLink();
    void pasteAndUse();
    void cancelReInvite();
    void addAnotherPeer();
    void connectLanRow (int index);
    // The k-th offline row of peerRows, or null.
    const PeerRow* offlineRow (int k) const;
    void startLanHint();
    void stopLanHint (bool repaintIfVisible);
    juce::int64 now() const;

    void layoutStart (const juce::Rectangle<int>& card);
    void paintStart (juce::Graphics& g, const juce::Rectangle<int>& card) const;
    void paintDirectConnectSection (juce::Graphics& g, const juce::Rectangle<int>& card, int d) const;
    void paintHosting (juce::Graphics& g, const juce::Rectangle<int>& card) const;
    void paintCodeEntry (juce::Graphics& g, const juce::Rectangle<int>& card) const;
    void paintPaired (juce::Graphics& g, const juce::Rectangle<int>& card) const;
    void paintDirectConnect (juce::Graphics& g, const juce::Rectangle<int>& card) const;
    void paintConnecting (juce::Graphics& g, const juce::Rectangle<int>& card) const;
    void paintLanStatusCard (juce::Graphics& g, int x, int y) const;
    void paintLanBrowse (juce::Graphics& g, const juce::Rectangle<int>& card) const;

    std::unique_ptr<Pulse> pulse;
    std::unique_ptr<ConnectHint> connectHint;
    std::unique_ptr<LanHintTimer> lanHint;
    widgets::CachedDropShadow cardShadow;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PairPopover)
};
} // namespace kestrove::rewrite::shell
