// The friends panel's rows, geometry, controls and input. Painting and avatars: FriendsPanelPaint.cpp.

#include "shell/friends/FriendsPanel.h"

#include <map>

namespace kestrove::rewrite::shell
{

namespace
{
constexpr int cardRightMargin = 16;
constexpr int cardBottomMargin = 84;
// The bottom margin of 84 plus 8 px kept free above: in a panel 600 high the card is at most 508
// high and starts at y 8.
constexpr int cardTopReserve = 92;
constexpr int signedOutHeaderHeight = 36;
constexpr int headerHeight = 112;
// The identity header is 46 taller than the plain one, the same step rebuildControls makes when it
// moves the search field from 36 to 82 below the card's top. Change these together.
constexpr int identityHeaderHeight = 158;
constexpr int wheelStepPx = 60;
constexpr int pageOverlapPx = 30;
constexpr const char* unnamedFriend = "Unnamed friend";
constexpr const char* panelNoUsername = "No username set yet";

// Month and year in local time, such as "Mar 2024". buildRows asks for it only when the time is
// above zero.
juce::String monthYear (std::int64_t ms)
{
    return juce::Time (ms).formatted ("%b %Y").trim();
}
} // namespace

// Wires the fixed controls and builds a first set of rows, so that rows, layouts and buttons agree
// before the first resize. The panel does not take keyboard focus itself; keys reach keyPressed
// when a focused child leaves them unused.
FriendsPanel::FriendsPanel()
{
    setTitle ("Friends and session invitations");
    setWantsKeyboardFocus (false);

    searchField.setName ("Search friends and invitations");
    searchField.setTextToShowWhenEmpty ("Search names or handles", juce::Colour (0xFF808080));
    // This limits what is typed or pasted. setSearchText cuts its text itself, because setting
    // text from code does not pass through the restriction.
    searchField.setInputRestrictions (maxSearchChars);
    searchField.onTextChange = [this]
    {
        // The list is usually shorter after a search, so scrolling starts again from the top. The
        // trimmed copy is what the filter uses, so a search of spaces alone counts as empty.
        searchText = searchField.getText().trim();
        scrollOffset = 0;
        refreshRows();
        repaint();
    };
    // Escape works in two stages, as in keyPressed: the first press clears the search and the next
    // closes the panel.
    searchField.onEscapeKey = [this]
    {
        if (searchText.isNotEmpty())
            setSearchText ({});
        else if (open)
            close();
    };

    filterBox.setName ("Friends list filter");
    // The item ids are the filter values that buildRows compares with. They must not be zero,
    // which a combo box keeps for no selection.
    filterBox.addItem ("All", filterAll);
    filterBox.addItem ("Friends", filterFriends);
    filterBox.addItem ("Session invites", filterInvites);
    filterBox.addItem ("Blocked", filterBlocked);
    filterBox.setSelectedId (filterAll, juce::dontSendNotification);
    filterBox.onChange = [this]
    {
        filterId = filterBox.getSelectedId();
        filterBox.setSelectedId (filterId, juce::dontSendNotification);
        scrollOffset = 0;
        refreshRows();
        repaint();
    };

    refreshButton.setName ("Refresh friends and session invitations");
    refreshButton.onClick = [this]
    {
        // A press while the model is still refreshing is dropped, so one refresh is not started on
        // top of another.
        if (! model.refreshing && onRefresh)
            onRefresh();
    };
    closeButton.setName ("Close friends panel");
    closeButton.onClick = [this]
    {
        if (open)
            close();
    };

    // Added hidden; rebuildControls shows them according to the open and signed-in state.
    for (auto* control :
         std::initializer_list<juce::Component*> { &searchField, &filterBox, &refreshButton, &closeButton })
        addChildComponent (control);
    refreshRows();
}

FriendsPanel::~FriendsPanel()
{
    // The row buttons are children of this component, so they go while the panel is still whole.
    rowButtons.clear();
}

//==============================================================================================================
// Model and rows.

int FriendsPanel::rowHeight (int kind)
{
    // Indexed by row kind, so the entries must follow the order of the kind constants and
    // actionRow must stay the last one. A kind outside that range gets 70 instead of reading past
    // the table.
    static constexpr int heights[] = { 22, 48, 30, 30, 70, 30, 56, 64, 36, 30 };
    return kind >= 0 && kind <= actionRow ? heights[kind] : 70;
}

// The nickname wins, then the display name, then the handle, then a fixed text, so the result is
// not empty. noUsername looks at the display name alone and stays true when a nickname is shown.
FriendsPanel::ResolvedName FriendsPanel::resolveName (const FriendEntry& entry) const
{
    ResolvedName name;
    name.noUsername = entry.displayName.isEmpty();
    name.text = entry.nickname.isNotEmpty()      ? entry.nickname
                : entry.displayName.isNotEmpty() ? entry.displayName
                : entry.handle.isNotEmpty()      ? entry.handle
                                                 : juce::String (unnamedFriend);
    return name;
}

// Keeps the first of each set of duplicates, in the model's order. Two peers are the same when
// both have the same account id, or when neither has one and they share a slot. A peer with an
// account and one without are kept apart even in the same slot.
std::vector<FriendsPanel::SessionPeer> FriendsPanel::collectSessionPeers() const
{
    std::vector<SessionPeer> kept;
    for (const auto& peer : model.sessionPeers)
    {
        bool same = false;
        for (const auto& k : kept)
            same = same || (peer.accountId.isNotEmpty() && k.accountId.isNotEmpty() && peer.accountId == k.accountId) ||
                   (peer.accountId.isEmpty() && k.accountId.isEmpty() && peer.slot == k.slot);
        if (! same)
            kept.push_back (peer);
    }
    return kept;
}

// Ignores case and finds the text anywhere in the name; an empty search lets everything through.
bool FriendsPanel::matches (const juce::String& text) const
{
    return searchText.isEmpty() || text.toUpperCase().contains (searchText.toUpperCase());
}

// Turns the model, filter and search into a flat list of rows in display order: a notice, invites,
// session peers, friends, the add actions, then blocked accounts. It changes no state; refreshRows
// stores the result and gives each row its place.
std::vector<FriendsPanel::Row> FriendsPanel::buildRows() const
{
    std::vector<Row> out;
    auto add = [&out] (int kind, const juce::String& title, const juce::String& subtitle = {},
                       const juce::String& id = {}, int slot = 0)
    {
        Row row;
        row.kind = kind;
        row.title = title;
        row.subtitle = subtitle;
        row.id = id;
        row.slot = slot;
        out.push_back (row);
        // The pointer leads into the vector, so it holds only until the next add may move the
        // rows. Callers finish filling the row straight away.
        return &out.back();
    };

    if (! model.signedIn)
    {
        add (signedOutRow, "Friends live on your account.", "Sign in to see your friends list and session invites.");
        add (signInRow, "Open account settings");
        return out;
    }

    const auto peers = collectSessionPeers();
    // Counts each displayed name across friends, blocked accounts and session peers. The lists are
    // taken before filtering, so a row keeps its distinguishing handle or lane while the user
    // searches.
    std::map<juce::String, int> nameCounts;
    for (const auto& f : model.friends)
        ++nameCounts[resolveName (f).text];
    for (const auto& b : model.blocked)
        ++nameCounts[resolveName (b).text];
    for (const auto& p : peers)
        ++nameCounts[p.name];
    auto shared = [&nameCounts] (const juce::String& name) { return nameCounts[name] > 1; };

    // A refresh in progress hides the error of an earlier one.
    if (model.refreshing)
        add (noticeRow, "Refreshing your friends list...", "Saved friends remain available while it loads.");
    else if (model.errorText.isNotEmpty())
        add (noticeRow, "Couldn't refresh friends", model.errorText);

    if ((filterId == filterAll || filterId == filterInvites) && ! model.invites.empty())
    {
        // The number is that of all invites, not of those that match the search, and the header
        // stays even when none does.
        add (headerRow, "Session invites (" + juce::String ((int) model.invites.size()) + ")");
        for (const auto& invite : model.invites)
            if (matches (invite.fromName))
                add (inviteRow, invite.fromName + " invites you to a session", {}, invite.inviteId);
    }

    if (filterId == filterAll && ! peers.empty())
    {
        add (headerRow, "In this session");
        for (const auto& peer : peers)
        {
            if (! matches (peer.name))
                continue;
            const FriendEntry* match = nullptr;
            // Friends are recognised by account id only; a peer without one gets an add row even
            // if its name equals a friend's.
            if (peer.accountId.isNotEmpty())
                for (const auto& f : model.friends)
                    if (f.id == peer.accountId)
                    {
                        match = &f;
                        break;
                    }
            if (match != nullptr)
            {
                auto subtitle = juce::String (match->status.startsWith (invitedPrefix) ? "invited, waiting" : "friend");
                if (match->displayName.isEmpty())
                    subtitle << juce::String::fromUTF8 (" \xc2\xb7 ") << panelNoUsername;
                add (peerRow, peer.name, subtitle, match->id, peer.slot);
                continue;
            }
            // Two peers named "Sam" in lanes 2 and 5 become "Add Sam (lane 2) as a friend" and the
            // same with lane 5. An unnamed peer is called "Session lane 2". The row carries the
            // slot and no id, because the add action works by slot.
            auto label = peer.name.isNotEmpty() ? peer.name : "Session lane " + juce::String (peer.slot);
            if (peer.name.isNotEmpty() && shared (peer.name))
                label << " (lane " << peer.slot << ")";
            add (addPeerRow, "Add " + label + " as a friend", {}, {}, peer.slot);
        }
    }

    if (filterId == filterAll || filterId == filterFriends)
    {
        if (! model.friends.empty())
        {
            add (headerRow, "Friends (" + juce::String ((int) model.friends.size()) + ")");
            for (const auto& f : model.friends)
            {
                if (! matches (f.displayName + " " + f.nickname + " " + f.handle))
                    continue;
                const auto name = resolveName (f).text;
                // The first of these that has text is used: the status, the display name hidden
                // behind a nickname, the note about a missing username, and the date. So the date
                // appears only for a friend with a display name, no nickname and no status.
                juce::String subtitle = f.status;
                if (subtitle.isEmpty() && f.nickname.isNotEmpty())
                    subtitle = f.displayName;
                if (subtitle.isEmpty() && f.displayName.isEmpty())
                    subtitle = panelNoUsername;
                if (subtitle.isEmpty() && f.sinceMs > 0)
                    subtitle = "Friends since " + monthYear (f.sinceMs);
                auto* row = add (friendRow, name, subtitle, f.id);
                // The id stands in for a missing seed, so friends without seeds still have
                // different avatar keys as long as their ids differ.
                row->avatarKey = f.avatarSeed.isNotEmpty() ? f.avatarSeed : f.id;
                row->hasNickname = f.nickname.isNotEmpty();
                row->disambiguator = shared (name) ? f.handle : juce::String();
            }
        }
        else if (! model.refreshing)
            add (noticeRow, "No friends yet.", "Add someone from your session, or share an invite code.");
        // The add actions are not search results, so they give way while a search is active. Their
        // ids are compared as text in rebuildControls and mouseDown and must be spelt the same
        // there.
        if (searchText.isEmpty())
        {
            add (headerRow, "Add a friend");
            add (actionRow, "Copy a friend invite code", {}, "copy-invite");
            add (actionRow, "Redeem a friend code from clipboard", {}, "redeem-invite");
        }
    }

    if ((filterId == filterAll || filterId == filterBlocked) && ! model.blocked.empty())
    {
        add (headerRow, "Blocked");
        for (const auto& b : model.blocked)
        {
            if (! matches (b.displayName + " " + b.nickname + " " + b.handle))
                continue;
            const auto name = resolveName (b).text;
            auto* row = add (blockedRow, name, {}, b.id);
            row->avatarKey = b.avatarSeed.isNotEmpty() ? b.avatarSeed : b.id;
            row->disambiguator = shared (name) ? b.handle : juce::String();
        }
    }

    // Headers and notices do not count as results. The test is a range, so the kinds of the listed
    // people and invites must stay between inviteRow and blockedRow.
    bool anyListed = false;
    for (const auto& r : out)
        anyListed = anyListed || (r.kind >= inviteRow && r.kind <= blockedRow);
    // Without a search, the All and Friends filters need nothing here, as the friends section
    // above has its own empty notice.
    if (! anyListed && (searchText.isNotEmpty() || filterId == filterInvites || filterId == filterBlocked))
    {
        if (searchText.isNotEmpty())
            add (noticeRow, "No matching names", "Try a name, nickname or account handle, or change the filter.");
        else if (filterId == filterInvites)
            add (noticeRow, "No session invites", "New session invitations will appear here.");
        else
            add (noticeRow, "No blocked accounts", "Accounts you block will appear here.");
    }
    return out;
}

//==============================================================================================================
// Geometry.

int FriendsPanel::contentHeight() const
{
    // The minimum applies even to a short list, so a very low card can still scroll.
    int sum = 0;
    for (const auto& r : rows)
        sum += rowHeight (r.kind);
    return std::max (sum, minContentHeight);
}

void FriendsPanel::clampScroll()
{
    // With a content height of 500 and a list 300 high the offset stays within 0 to 200; when
    // everything fits it is 0.
    scrollOffset = juce::jlimit (0, std::max (contentHeight() - listBounds.getHeight(), 0), scrollOffset);
}

// The one path from model to screen: rows, card, list area, a layout for each row, then the scroll
// limit and the buttons. Later steps read what earlier ones stored, so the order matters; above
// all, the offset must be clamped before the buttons are placed with it.
void FriendsPanel::refreshRows()
{
    const int w = getWidth(), h = getHeight();
    rows = buildRows();
    int sum = 0;
    for (const auto& r : rows)
        sum += rowHeight (r.kind);
    // Signed in, the card takes the full allowed height, so it does not jump as the filter changes
    // the rows. Signed out, it shrinks to its content plus 48.
    const int limit = model.signedIn ? maxCardHeight
                      : rows.empty() ? 104
                                     : std::min (std::max (sum, minContentHeight) + 48, maxCardHeight);
    const int cardWidth = juce::jlimit (0, maxCardWidth, w - 24);
    const int cardHeight = std::min (std::max (h - cardTopReserve, 0), limit);
    cardBounds = { w - cardRightMargin - cardWidth, h - cardBottomMargin - cardHeight, cardWidth, cardHeight };

    const int header = ! model.signedIn              ? signedOutHeaderHeight
                       : model.selfName.isNotEmpty() ? identityHeaderHeight
                                                     : headerHeight;
    // A card lower than its header gives all its height to the header, and the list height ends at
    // zero rather than below. With a card of 400 and a header of 112 the list starts 114 below the
    // card's top and is 284 high.
    const int h0 = std::min (header, cardHeight);
    listBounds = { cardBounds.getX(), cardBounds.getY() + h0 + 2, cardWidth, std::max (cardHeight - h0 - 4, 0) };

    // Layouts are stored unscrolled and match rows index for index; scrolledLayout applies the
    // offset. Scrolling therefore needs no new layout.
    rowLayouts.clear();
    int y = listBounds.getY();
    const int right = listBounds.getRight();
    for (const auto& r : rows)
    {
        const int rh = rowHeight (r.kind);
        RowLayout l;
        l.row = { listBounds.getX(), y, listBounds.getWidth(), rh };
        // The meaning of the two buttons depends on the kind: accept and decline for an invite,
        // remove and invite for a friend. mouseDown and rebuildControls both rely on this. Kinds
        // that set no button here are pressed as a whole row or not at all.
        if (r.kind == inviteRow)
        {
            l.buttonA = { right - 134, y + rh - 26, 52, 22 };
            l.buttonB = { right - 76, y + rh - 26, 64, 22 };
        }
        else if (r.kind == friendRow)
        {
            l.buttonA = { right - 112, y + rh - 26, 62, 22 };
            l.buttonB = { right - 182, y + rh - 26, 62, 22 };
            l.moreButton = { right - 38, y + rh - 26, 26, 22 };
        }
        else if (r.kind == blockedRow)
            l.moreButton = { right - 38, y + (rh - 22) / 2, 26, 22 };
        else if (r.kind == signInRow)
            l.buttonA = { listBounds.getX() + 12, y + 4, listBounds.getWidth() - 24, 26 };
        rowLayouts.push_back (l);
        y += rh;
    }
    clampScroll();
    rebuildControls();
}

// Shifts a stored layout up by the scroll offset. An index outside the list gives empty
// rectangles, and buttons the row does not have stay at zero.
FriendsPanel::RowLayout FriendsPanel::scrolledLayout (int index) const
{
    if (index < 0 || index >= (int) rowLayouts.size())
        return {};
    auto l = rowLayouts[(size_t) index];
    for (auto* r : { &l.row, &l.buttonA, &l.buttonB, &l.moreButton })
        if (r->getWidth() != 0 || r->getHeight() != 0)
            r->translate (0, -scrollOffset);
    return l;
}

void FriendsPanel::resized()
{
    refreshRows();
    clampScroll();
}

bool FriendsPanel::hitTest (int x, int y)
{
    // The card covers only part of the panel. Saying no elsewhere, and everywhere while closed,
    // lets the mouse reach the components behind it.
    return open && cardBounds.contains (x, y);
}

//==============================================================================================================
// Controls.

void FriendsPanel::setOpen (bool value)
{
    // Setting the same value again does nothing, so onOpenChanged reports real changes only. It is
    // called last, when the buttons already match the new state.
    if (value == open)
        return;
    open = value;
    if (! open)
        hoveredRow = -1;
    rebuildControls();
    repaint();
    if (onOpenChanged)
        onOpenChanged (open);
}

void FriendsPanel::close()
{
    setOpen (false);
}

void FriendsPanel::setModel (Model next)
{
    // Rows are rebuilt even while closed, so opening later shows the current model without another
    // layout.
    model = std::move (next);
    refreshRows();
    if (open)
        repaint();
}

void FriendsPanel::setSearchText (const juce::String& text)
{
    // The field is changed silently and the steps of its change handler are repeated here, so the
    // list is rebuilt once.
    searchField.setText (text.substring (0, maxSearchChars), juce::dontSendNotification);
    searchText = searchField.getText().trim();
    scrollOffset = 0;
    refreshRows();
    repaint();
}

// Places the fixed controls and creates the row buttons anew from the current rows and scroll
// offset. It has to run after whatever changes either of them, the open state or the theme.
// Pointers to row buttons do not survive it.
void FriendsPanel::rebuildControls()
{
    // The focused button is about to be destroyed, so its id is kept and the focus given back at
    // the end to the new button with the same id.
    juce::String focusedId;
    for (const auto& b : rowButtons)
        if (b->hasKeyboardFocus (false))
            focusedId = b->getComponentID();
    rowButtons.clear();

    const bool controls = open && model.signedIn;
    searchField.setVisible (controls);
    filterBox.setVisible (controls);
    refreshButton.setVisible (controls);
    closeButton.setVisible (open);

    const int w0 = std::min (cardBounds.getWidth(), 68);
    closeButton.setBounds (cardBounds.getRight() - w0 + 6, cardBounds.getY() + 6, std::max (w0 - 12, 0), 24);
    const int top = cardBounds.getY() + (model.signedIn && model.selfName.isNotEmpty() ? 82 : 36);
    const int cw = std::max (cardBounds.getWidth() - 24, 0);
    const int x0 = cardBounds.getX() + 12;
    // The second line of controls ends 66 below top: 102 or 148 under the card's top, 10 px short
    // of the header's end in either case.
    searchField.setBounds (x0, top + 4, cw, 28);
    const int rw = std::min (cw, 84);
    refreshButton.setBounds (x0 + cw - rw, top + 38, rw, 28);
    const int rest = cw - rw;
    // With a card 360 wide, cw is 336, the refresh button takes 84 and the filter 244, leaving a
    // gap of 8. Taking the smaller of rest and 8 keeps the width from going below zero.
    filterBox.setBounds (x0, top + 38, rest - std::min (rest, 8), 28);

    refreshButton.setEnabled (! model.refreshing);
    const juce::String refreshText = model.refreshing ? "Loading..." : "Refresh";
    if (refreshButton.getButtonText() != refreshText)
    {
        refreshButton.setButtonText (refreshText);
        refreshButton.repaint();
    }
    if (const auto* t = getTokens())
        for (auto* b : { &refreshButton, &closeButton })
        {
            b->setColour (juce::TextButton::buttonColourId, t->surface3);
            b->setColour (juce::TextButton::textColourOffId, t->textStrong);
        }

    // A closed panel keeps no row buttons at all, so nothing in the list can be focused or
    // pressed.
    if (! open)
        return;
    // The actions below hold a weak reference and their own copy of the row, since rows may be
    // replaced before a click. Most of them look the item up in the current model again before
    // calling out.
    const juce::WeakReference<FriendsPanel> self (this);
    for (int i = 0; i < (int) rows.size(); ++i)
    {
        const auto row = rows[(size_t) i];
        const auto l = scrolledLayout (i);
        const juce::Rectangle<int> inset (l.row.getX() + 12, l.row.getY() + 3, std::max (l.row.getWidth() - 24, 0),
                                          std::max (l.row.getHeight() - 6, 0));
        if (row.kind == friendRow)
        {
            // Only the friend being invited shows "Sending...", but makeRowButton disables the
            // invite buttons of all friends until that invite is done.
            makeRowButton (row, model.invitingFriendId == row.id ? "Sending..." : "Invite", "invite", l.buttonB, true,
                           [self, row]
                           {
                               if (self != nullptr && self->model.signedIn && self->model.invitingFriendId.isEmpty())
                                   self->requestSessionInvite (row.id);
                           });
            makeRowButton (row, "Remove", "remove", l.buttonA, false,
                           [self, row]
                           {
                               if (self != nullptr && self->friendListed (row.id) && self->onRemoveFriend)
                                   self->onRemoveFriend (row.id);
                           });
        }
        if (row.kind == friendRow || row.kind == blockedRow)
        {
            const auto anchor = l.moreButton;
            makeRowButton (row, "...", "more", l.moreButton, false,
                           [self, row, anchor]
                           {
                               if (self != nullptr)
                                   self->showRowMenu (row, anchor);
                           });
        }
        if (row.kind == inviteRow)
        {
            makeRowButton (row, "Accept", "accept", l.buttonA, true,
                           [self, row]
                           {
                               if (self != nullptr && self->inviteListed (row.id) && self->onAcceptInvite)
                                   self->onAcceptInvite (row.id);
                           });
            makeRowButton (row, "Decline", "decline", l.buttonB, false,
                           [self, row]
                           {
                               if (self != nullptr && self->inviteListed (row.id) && self->onDeclineInvite)
                                   self->onDeclineInvite (row.id);
                           });
        }
        if (row.kind == addPeerRow)
            makeRowButton (row, "+ " + row.title, "add", inset, true,
                           [self, row]
                           {
                               if (self != nullptr && self->peerListed (row.slot) && self->onAddFriendFromSession)
                                   self->onAddFriendFromSession (row.slot);
                           });
        // The row's id also serves as prefix here, giving the component id
        // "copy-invite:copy-invite:0".
        if (row.kind == actionRow)
            makeRowButton (row, row.title, row.id, inset, false,
                           [self, row]
                           {
                               if (self == nullptr || ! self->model.signedIn)
                                   return;
                               if (row.id == "copy-invite" && self->onCopyInviteCode)
                                   self->onCopyInviteCode();
                               else if (row.id == "redeem-invite" && self->onRedeemInviteCode)
                                   self->onRedeemInviteCode();
                           });
        if (row.kind == signInRow)
            makeRowButton (row, row.title, "signin", l.buttonA, true,
                           [self]
                           {
                               if (self != nullptr && ! self->model.signedIn && self->onOpenAccountSettings)
                                   self->onOpenAccountSettings();
                           });
    }

    // Focus can be taken only while the panel is showing. It is lost if the row has gone, has
    // scrolled out or its button is now disabled.
    if (focusedId.isNotEmpty() && isShowing())
        for (const auto& b : rowButtons)
            if (b->getComponentID() == focusedId && b->isEnabled())
                b->grabKeyboardFocus();
}

void FriendsPanel::makeRowButton (const Row& row, const juce::String& text, const juce::String& prefix,
                                  juce::Rectangle<int> rect, bool primary, std::function<void()> action)
{
    // A button is a child component and would draw over the header or past the card, so one that
    // is not wholly inside the list is left out. mouseDown still answers a press on the part of
    // its rectangle that lies in the list.
    if (rect.getWidth() <= 0 || rect.getHeight() <= 0 || rect.getX() < listBounds.getX() ||
        rect.getY() < listBounds.getY() || rect.getRight() > listBounds.getRight() ||
        rect.getBottom() > listBounds.getBottom())
        return;
    auto button = std::make_unique<juce::TextButton> (text);
    // Prefix, row id and slot together identify a button across rebuilds, for example
    // "invite:f7:0" for a friend with id f7. findRowButton and the focus handling depend on this
    // form.
    button->setComponentID (prefix + ":" + row.id + ":" + juce::String (row.slot));
    // The name says which row the button belongs to, as many rows repeat the same label. "..."
    // tells nothing by itself and is replaced by words.
    auto name = (prefix == "more" ? juce::String ("More actions") : text) + ": " + row.title;
    if (row.disambiguator.isNotEmpty())
        name << " " << row.disambiguator;
    button->setName (name);
    auto tooltip = name + (row.subtitle.isNotEmpty() ? ". " + row.subtitle : juce::String());
    button->setBounds (rect);
    button->onClick = std::move (action);
    if (prefix == "invite" && model.invitingFriendId.isNotEmpty())
    {
        button->setEnabled (false);
        tooltip << ". Another invite is being prepared; wait for it to finish.";
    }
    button->setTooltip (tooltip);
    if (const auto* t = getTokens())
    {
        button->setColour (juce::TextButton::buttonColourId, t->surface3);
        button->setColour (juce::TextButton::textColourOffId, primary ? t->accent : t->textStrong);
    }
    addAndMakeVisible (*button);
    rowButtons.push_back (std::move (button));
}

// Gives null for a row that is scrolled out, filtered away or in a closed panel, as its button
// does not exist then.
juce::TextButton* FriendsPanel::findRowButton (const juce::String& componentId) const
{
    for (const auto& b : rowButtons)
        if (b->getComponentID() == componentId)
            return b.get();
    return nullptr;
}

// This and the three lookups after it ask the current model, so an action from an older row or an
// open menu is dropped once its item has gone.
bool FriendsPanel::friendListed (const juce::String& id) const
{
    return std::any_of (model.friends.begin(), model.friends.end(),
                        [&id] (const FriendEntry& f) { return f.id == id; });
}

bool FriendsPanel::blockedListed (const juce::String& id) const
{
    return std::any_of (model.blocked.begin(), model.blocked.end(),
                        [&id] (const FriendEntry& f) { return f.id == id; });
}

bool FriendsPanel::inviteListed (const juce::String& id) const
{
    return std::any_of (model.invites.begin(), model.invites.end(),
                        [&id] (const IncomingInvite& i) { return i.inviteId == id; });
}

bool FriendsPanel::peerListed (int slot) const
{
    return std::any_of (model.sessionPeers.begin(), model.sessionPeers.end(),
                        [slot] (const SessionPeer& p) { return p.slot == slot; });
}

// Sends the invite on, or reports why it would be a repeat. It does not check for an invite
// already in progress; the row button, the menu and mouseDown each do that before calling.
void FriendsPanel::requestSessionInvite (const juce::String& friendId)
{
    const FriendEntry* entry = nullptr;
    for (const auto& f : model.friends)
        if (f.id == friendId)
            entry = &f;
    if (entry == nullptr)
        return;
    const auto name = resolveName (*entry).text;
    bool inSession = false;
    // An account id decides where the peer has one. A peer without one is compared by name,
    // against both the shown name and the display name, since a nickname would otherwise hide the
    // match.
    for (const auto& p : model.sessionPeers)
        inSession = inSession || p.accountId == friendId ||
                    (p.accountId.isEmpty() &&
                     (p.name == name || (entry->displayName.isNotEmpty() && p.name == entry->displayName)));
    juce::String reason;
    // Being in the session is tested first, so it is the reason given for a friend who is also
    // marked as invited.
    if (inSession)
        reason = name + " is already in this session";
    else if (entry->status.startsWith (invitedPrefix))
        reason = name + " is already invited, waiting";
    if (reason.isNotEmpty())
    {
        if (onDuplicateInvite)
            onDuplicateInvite (friendId, reason);
    }
    else if (onInviteToSession)
        onInviteToSession (friendId);
}

// Opens the menu of a friend or blocked row beside the anchor, given in panel coordinates. If
// onShowRowMenu is set it receives the screen area and the id, and the built-in menu is not built.
void FriendsPanel::showRowMenu (const Row& row, juce::Rectangle<int> anchor)
{
    // Without a usable anchor the menu opens from a 1 px strip along the panel's top.
    if (anchor.getWidth() <= 0 || anchor.getHeight() <= 0)
        anchor = { 0, 0, getWidth(), 1 };
    const auto screenArea = localAreaToGlobal (anchor);
    if (onShowRowMenu)
    {
        onShowRowMenu (screenArea, row.id);
        return;
    }
    // The menu is asynchronous: the panel may be gone or the model replaced when an item is
    // chosen. The items therefore keep the id by value and check again when they run.
    const juce::WeakReference<FriendsPanel> self (this);
    const auto id = row.id;
    juce::PopupMenu menu;
    if (row.kind == friendRow)
    {
        juce::String nickname;
        for (const auto& f : model.friends)
            if (f.id == id)
            {
                nickname = f.nickname;
                break;
            }
        menu.addItem ("Invite to session",
                      [self, id]
                      {
                          if (self != nullptr && self->model.signedIn && self->model.invitingFriendId.isEmpty())
                              self->requestSessionInvite (id);
                      });
        menu.addItem (nickname.isNotEmpty() ? "Edit nickname..." : "Set nickname...",
                      [self, id, nickname]
                      {
                          if (self != nullptr && self->onEditNickname)
                              self->onEditNickname (id, nickname);
                      });
        menu.addSeparator();
        menu.addItem ("Remove friend",
                      [self, id]
                      {
                          if (self != nullptr && self->friendListed (id) && self->onRemoveFriend)
                              self->onRemoveFriend (id);
                      });
        menu.addItem ("Block",
                      [self, id]
                      {
                          if (self != nullptr && self->friendListed (id) && self->onBlockFriend)
                              self->onBlockFriend (id);
                      });
    }
    else
        menu.addItem ("Unblock",
                      [self, id]
                      {
                          // Only friend and blocked rows open this menu, so this branch is for
                          // blocked accounts.
                          if (self != nullptr && self->blockedListed (id) && self->onUnblock)
                              self->onUnblock (id);
                      });
    // Setting the target component also sets the target area to its whole bounds, so the row's own
    // area must be given after it.
    menu.showMenuAsync (juce::PopupMenu::Options().withTargetComponent (this).withTargetScreenArea (screenArea));
}

//==============================================================================================================
// Input.

bool FriendsPanel::insideCloseSquare (juce::Point<int> p) const
{
    // A square 24 wide and 22 high near the card's top right corner. With a card at least 68 wide
    // it lies inside the close button's bounds.
    return p.x >= cardBounds.getRight() - 32 && p.x < cardBounds.getRight() - 8 && p.y >= cardBounds.getY() + 7 &&
           p.y < cardBounds.getY() + 29;
}

// Handles presses that no child button took: row backgrounds, right clicks and buttons that were
// left out for being partly scrolled away. It uses the same scrolled layouts as the buttons, so
// both agree on what lies where.
void FriendsPanel::mouseDown (const juce::MouseEvent& e)
{
    if (! open)
        return;
    const auto p = e.getPosition();
    if (insideCloseSquare (p))
        return close();
    if (! listBounds.contains (p))
        return;
    for (int i = 0; i < (int) rows.size(); ++i)
    {
        const auto l = scrolledLayout (i);
        if (! l.row.contains (p))
            continue;
        const auto& row = rows[(size_t) i];
        switch (row.kind)
        {
            case inviteRow:
                if (l.buttonA.contains (p) && onAcceptInvite)
                    onAcceptInvite (row.id);
                else if (l.buttonB.contains (p) && onDeclineInvite)
                    onDeclineInvite (row.id);
                return;
            case addPeerRow:
                if (onAddFriendFromSession)
                    onAddFriendFromSession (row.slot);
                return;
            case friendRow:
                if (l.buttonA.contains (p))
                {
                    if (onRemoveFriend)
                        onRemoveFriend (row.id);
                    return;
                }
                if (l.buttonB.contains (p))
                {
                    if (model.signedIn && model.invitingFriendId.isEmpty())
                        requestSessionInvite (row.id);
                    return;
                }
                // Friend rows share the menu handling of blocked rows: the menu button, or a right
                // click anywhere else on the row, which opens the menu at the pointer.
                [[fallthrough]];
            case blockedRow:
                if (l.moreButton.contains (p))
                    showRowMenu (row, l.moreButton);
                else if (e.mods.isRightButtonDown())
                    showRowMenu (row, { p.x, p.y, 1, 1 });
                return;
            case signInRow:
                if (l.buttonA.contains (p) && onOpenAccountSettings)
                    onOpenAccountSettings();
                return;
            case actionRow:
                if (row.id == "copy-invite" && onCopyInviteCode)
                    onCopyInviteCode();
                else if (row.id == "redeem-invite" && onRedeemInviteCode)
                    onRedeemInviteCode();
                return;
            default:
                return;
        }
    }
}

void FriendsPanel::mouseMove (const juce::MouseEvent& e)
{
    if (! open)
        return;
    const auto p = e.getPosition();
    int hovered = -1, hoveredRemove = -1;
    if (listBounds.contains (p))
        for (int i = 0; i < (int) rows.size(); ++i)
        {
            const auto kind = rows[(size_t) i].kind;
            // Only rows that respond as a whole or carry a menu are highlighted. Invite rows are
            // left out, as only their two buttons do anything.
            if (kind != addPeerRow && kind != friendRow && kind != blockedRow && kind != signInRow && kind != actionRow)
                continue;
            const auto l = scrolledLayout (i);
            if (! l.row.contains (p))
                continue;
            hovered = i;
            hoveredRemove = kind == friendRow && l.buttonA.contains (p) ? i : -1;
            break;
        }
    setMouseCursor (hovered >= 0 || insideCloseSquare (p) ? juce::MouseCursor::PointingHandCursor
                                                          : juce::MouseCursor::NormalCursor);
    // The mouse moves far more often than it changes rows, so painting is asked for only when one
    // of the two indexes differs.
    if (hovered != hoveredRow || hoveredRemove != hoveredRemoveRow)
    {
        hoveredRow = hovered;
        hoveredRemoveRow = hoveredRemove;
        repaint();
    }
}

void FriendsPanel::mouseExit (const juce::MouseEvent&)
{
    setMouseCursor (juce::MouseCursor::NormalCursor);
    if (hoveredRow != -1 || hoveredRemoveRow != -1)
    {
        hoveredRow = -1;
        hoveredRemoveRow = -1;
        repaint();
    }
}

void FriendsPanel::mouseWheelMove (const juce::MouseEvent&, const juce::MouseWheelDetails& wheel)
{
    if (! open)
        return;
    // A positive delta scrolls towards the top: 0.5 lowers the offset by 30 px. The clamp comes
    // before the rebuild, which places the buttons by the final offset.
    scrollOffset -= (int) (wheelStepPx * wheel.deltaY);
    clampScroll();
    rebuildControls();
    repaint();
}

// Keys with a modifier, and keys not used here, are declined so that they can go on to the parent.
bool FriendsPanel::keyPressed (const juce::KeyPress& key)
{
    if (! open || key.getModifiers().isAnyModifierKeyDown())
        return false;
    if (key == juce::KeyPress::escapeKey)
    {
        if (searchText.isNotEmpty())
            setSearchText ({});
        else
            close();
        return true;
    }
    if (key == juce::KeyPress::pageDownKey || key == juce::KeyPress::pageUpKey)
    {
        // A page keeps 30 px of the previous view: a list 284 high moves by 254. A list under 60
        // high still moves by 30.
        const int step = std::max (listBounds.getHeight() - pageOverlapPx, pageOverlapPx);
        scrollOffset += key == juce::KeyPress::pageDownKey ? step : -step;
        clampScroll();
        rebuildControls();
        repaint();
        return true;
    }
    return false;
}

// Stores the tokens, hands them to the children, then recolours the fixed fields. Without tokens
// the fields keep their last colours.
void FriendsPanel::applyTokens (const tokens::Tokens* newTokens)
{
    themeTokens = newTokens;
    for (auto* child : getChildren())
        if (auto* holder = dynamic_cast<tokens::TokenHolder*> (child))
            holder->applyTokens (newTokens);
    for (auto* child : getChildren())
        propagateTokens (*child, newTokens);
    if (newTokens != nullptr)
    {
        searchField.setColour (juce::TextEditor::backgroundColourId, newTokens->surface3);
        searchField.setColour (juce::TextEditor::textColourId, newTokens->textStrong);
        searchField.setColour (juce::TextEditor::outlineColourId, newTokens->surface4);
        searchField.setColour (juce::TextEditor::focusedOutlineColourId, newTokens->accent);
        searchField.setTextToShowWhenEmpty ("Search names or handles", newTokens->textMuted);
        filterBox.setColour (juce::ComboBox::backgroundColourId, newTokens->surface3);
        filterBox.setColour (juce::ComboBox::textColourId, newTokens->textStrong);
        filterBox.setColour (juce::ComboBox::outlineColourId, newTokens->surface4);
    }
    // The row buttons take their colours when they are made, so they are made again. This must
    // follow the loops above, since it removes and adds children.
    rebuildControls();
    repaint();
}

} // namespace kestrove::rewrite::shell
