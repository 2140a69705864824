/*
 * Declares the panel's data types, callbacks and state. The editor supplies a Model; what gets
 * drawn is the flat list in rows, which paint() walks in order, choosing the look by each row's
 * kind and taking its rectangles from scrolledLayout() with the same index. Scroll offset, hover
 * indices, card and list bounds are shared between input handling and painting, so they must
 * describe the same set of rows. User actions leave through the std::function members.
 */
#pragma once

#include "shell/Region.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace kestrove::rewrite::shell
{

/** The friends side panel: a card at the bottom right that lists session invitations, the people in this
    session, the friends, two invite-code actions and the blocked accounts, with a search field and a filter.
    It shows the model the editor hands it and raises callbacks; it never calls a service. Message thread. */
class FriendsPanel : public Region
{
public:
    struct IncomingInvite
    {
        juce::String inviteId;
        juce::String fromName;
    };

    // Carries both a slot and an account ID; onAddFriendFromSession reports the slot, not the
    // account.
    struct SessionPeer
    {
        int slot = 0;
        juce::String name;
        juce::String accountId;
    };

    struct FriendEntry
    {
        juce::String id;
        juce::String displayName;
        // 64 bits wide because a signed 32-bit count of milliseconds overflows after about 25
        // days.
        std::int64_t sinceMs = 0;
        juce::String status;
        juce::String avatarSeed;
        juce::String nickname;
        juce::String handle;
    };

    struct Model
    {
        bool signedIn = false;
        bool refreshing = false;
        juce::String errorText;
        juce::String invitingFriendId;
        // When empty, paint() leaves out the own-name block under the title, even if signedIn is
        // true.
        juce::String selfName;
        // May be empty; paint() then seeds the avatar from selfName.
        juce::String selfAvatarSeed;
        std::vector<IncomingInvite> invites;
        std::vector<SessionPeer> sessionPeers;
        std::vector<FriendEntry> friends;
        std::vector<FriendEntry> blocked;
    };

    // Unscoped with int as its base, so a value goes into Row::kind and rowHeight() without a
    // cast.
    enum RowKind : int
    {
        headerRow = 0,
        inviteRow = 1,
        addPeerRow = 2,
        peerRow = 3,
        friendRow = 4,
        blockedRow = 5,
        noticeRow = 6,
        signedOutRow = 7,
        signInRow = 8,
        actionRow = 9
    };

    // One line of the list, whatever its kind. Painting reads only the fields its kind needs:
    // title is a heading, a person's name or the sign-in button's label.
    struct Row
    {
        int kind = headerRow;
        juce::String title;
        // On friend and blocked rows an empty subtitle gives the name the full height of its band
        // instead of the upper half.
        juce::String subtitle;
        juce::String id;
        int slot = 0;
        // Seed for makeAvatar() on friend and blocked rows; equal keys give equal pictures.
        juce::String avatarKey;
        bool hasNickname = false;
        juce::String disambiguator;
    };

    struct ResolvedName
    {
        juce::String text;
        bool noUsername = false;
    };

    // What a rectangle means depends on the row kind. buttonA is Accept, Remove or the sign-in
    // button, buttonB is Decline, and moreButton belongs to friend and blocked rows. An empty
    // buttonA on a friend row suppresses Remove.
    struct RowLayout
    {
        juce::Rectangle<int> row, buttonA, buttonB, moreButton;
    };

    struct Avatar
    {
        // Row by row, index 5 * row + column, so cell 7 is row 1, column 2.
        std::array<bool, 25> cells {};
        juce::Colour cellColour, tileColour;
    };

    // The IDs start at 1 because juce::ComboBox reserves 0 for no selection.
    static constexpr int filterAll = 1;
    static constexpr int filterFriends = 2;
    static constexpr int filterInvites = 3;
    static constexpr int filterBlocked = 4;
    static constexpr int maxSearchChars = 128;
    static constexpr int maxCardWidth = 400;
    static constexpr int maxCardHeight = 540;
    static constexpr int minContentHeight = 56;
    // Painting recognises an invited friend only by this prefix on the subtitle, so text written
    // into rows must start with it exactly, including case.
    static constexpr const char* invitedPrefix = "Invited";

    FriendsPanel();
    ~FriendsPanel() override;

    // Callbacks the editor fills.
    std::function<void (const juce::String& friendId)> onInviteToSession;
    std::function<void (const juce::String& friendId, const juce::String& reason)> onDuplicateInvite;
    std::function<void (const juce::String& friendId)> onRemoveFriend;
    std::function<void (const juce::String& friendId)> onBlockFriend;
    std::function<void (const juce::String& accountId)> onUnblock;
    std::function<void (const juce::String& friendId, const juce::String& nickname)> onEditNickname;
    std::function<void (const juce::String& inviteId)> onAcceptInvite;
    std::function<void (const juce::String& inviteId)> onDeclineInvite;
    std::function<void (int slot)> onAddFriendFromSession;
    std::function<void()> onCopyInviteCode;
    std::function<void()> onRedeemInviteCode;
    std::function<void()> onRefresh;
    std::function<void()> onOpenAccountSettings;
    std::function<void (bool open)> onOpenChanged;
    std::function<void (juce::Rectangle<int> screenArea, const juce::String& rowId)> onShowRowMenu;

    void setOpen (bool value);
    bool isOpen() const noexcept { return open; }
    void setModel (Model next);
    const Model& getModel() const noexcept { return model; }
    void refreshRows();
    void rebuildControls();
    void setSearchText (const juce::String& text);
    void requestSessionInvite (const juce::String& friendId);
    void showRowMenu (const Row& row, juce::Rectangle<int> anchor);

    std::vector<Row> buildRows() const;
    ResolvedName resolveName (const FriendEntry& entry) const;
    std::vector<SessionPeer> collectSessionPeers() const;
    static int rowHeight (int kind);
    static Avatar makeAvatar (const juce::String& seed);

    // The result already includes the scroll offset: paintRow() compares it directly with
    // listBounds.
    RowLayout scrolledLayout (int index) const;
    const std::vector<Row>& getRows() const noexcept { return rows; }
    juce::Rectangle<int> getCardBounds() const noexcept { return cardBounds; }
    juce::Rectangle<int> getListBounds() const noexcept { return listBounds; }
    int getScrollOffset() const noexcept { return scrollOffset; }
    int getFilterId() const noexcept { return filterId; }
    /** The row button with this component ID ("invite:<id>:0"), else null. */
    juce::TextButton* findRowButton (const juce::String& componentId) const;

    bool hitTest (int x, int y) override;
    void paint (juce::Graphics& g) override;
    void resized() override;
    void mouseMove (const juce::MouseEvent& e) override;
    void mouseExit (const juce::MouseEvent& e) override;
    void mouseDown (const juce::MouseEvent& e) override;
    void mouseWheelMove (const juce::MouseEvent& e, const juce::MouseWheelDetails& wheel) override;
    bool keyPressed (const juce::KeyPress& key) override;
    void applyTokens (const tokens::Tokens* newTokens) override;

private:
    int contentHeight() const;
    void clampScroll();
    void close();
    bool matches (const juce::String& text) const;
    bool friendListed (const juce::String& id) const;
    bool blockedListed (const juce::String& id) const;
    bool inviteListed (const juce::String& id) const;
    bool peerListed (int slot) const;
    bool insideCloseSquare (juce::Point<int> p) const;
    void makeRowButton (const Row& row, const juce::String& text, const juce::String& prefix, juce::Rectangle<int> rect,
                        bool primary, std::function<void()> action);
    void paintRow (juce::Graphics& g, int index) const;
    void paintPersonRow (juce::Graphics& g, int index, const Row& row, juce::Rectangle<int> r) const;
    void paintButton (juce::Graphics& g, juce::Rectangle<int> rect, const juce::String& label, juce::Colour colour,
                      const juce::Font& font) const;
    static void paintAvatar (juce::Graphics& g, const Avatar& avatar, float x, float y, float size);

    Model model;
    juce::TextEditor searchField;
    juce::ComboBox filterBox;
    juce::TextButton refreshButton { "Refresh" };
    juce::TextButton closeButton { "Close" };
    // Held by pointer so that growing the vector never moves a button, whose address JUCE keeps
    // while it is a child component.
    std::vector<std::unique_ptr<juce::TextButton>> rowButtons;
    int filterId = filterAll;
    juce::String searchText;
    std::vector<Row> rows;
    // Must match rows in order and number, since one index serves both when painting.
    std::vector<RowLayout> rowLayouts;
    juce::Rectangle<int> cardBounds, listBounds;
    bool open = false;
    int scrollOffset = 0;
    // A position in rows, not an ID, so it can point at another person once the rows change; -1
    // matches no row.
    int hoveredRow = -1;
    // Kept apart from hoveredRow so the Remove label can brighten separately from the row's
    // background.
    int hoveredRemoveRow = -1;

    JUCE_DECLARE_WEAK_REFERENCEABLE (FriendsPanel)
};

} // namespace kestrove::rewrite::shell
