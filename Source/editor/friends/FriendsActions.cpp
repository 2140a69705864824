// Every way into the friends service from the window: the friends panel and its model, the footer's Friends
// chip, the friend toasts (requests over the session, session invites, new friends, notices) and the friend
// variants of the join questions. Message thread.

#include "editor/PluginEditor.h"

#include "engine/foundation/DiagnosticsLog.h"
#include "plugin/PluginProcessor.h"

namespace kestrove::rewrite
{

namespace
{
// Shared by the nickname prompt's text and its input field, so the limit the user reads is the one
// the field applies.
constexpr int nicknameLimit = 32;
constexpr const char* friendsNoUsername = "No username set yet";
constexpr const char* invitedWaiting = "Invited, waiting";

/** The label of an invite's sender: the roster's nickname, the sender's own name, "Unnamed friend". */
juce::String inviteLabel (const FriendsService::Snapshot& snapshot, const engine::friends::Friend& from)
{
    // The nickname is taken from the roster entry with the sender's id, not from the invite. A
    // sender who isn't in the roster, or has no nickname there, falls through to the name the
    // invite carries.
    for (const auto& f : snapshot.friends)
        if (f.id == from.id && f.nickname.isNotEmpty())
            return f.nickname;
    return engine::friends::resolveDisplayName ({}, from.displayName, {}, {}).text;
}
} // namespace

// Connects the friends service, the processor, the footer, the pairing popover and the friends
// panel to this editor. Handlers are assigned, not added, so a second call replaces the earlier
// ones. unwireFriends is the counterpart and has to run before the editor goes, since the
// processor outlives it.
void PluginEditor::wireFriends()
{
    auto& friends = processor.getFriends();
    // A SafePointer turns null when its component is deleted. Each handler below holds a copy and
    // tests it first, so a late callback or toast click does nothing once the editor is gone.
    const juce::Component::SafePointer<PluginEditor> self (this);
    friends.onChanged = [self]
    {
        if (self != nullptr)
            self->refreshFriendsPanel();
    };
    friends.onIncomingInvite = [self] (const engine::friends::FriendInvite& invite)
    {
        if (self != nullptr)
            self->raiseFriendInviteToast (invite);
    };
    friends.onFriendAdded = [self] (const juce::String& name)
    {
        if (self == nullptr)
            return;
        shell::ToastStack::Spec spec;
        spec.kind = shell::ToastStack::Success;
        spec.title = "You're now friends" + (name.isNotEmpty() ? " with " + name : juce::String());
        spec.body = "Start a session with them any time from Friends.";
        self->showToast (spec);
        self->refreshFriendsPanel();
    };
    friends.onNotice = [self] (const juce::String& title, const juce::String& message)
    {
        if (self != nullptr)
            self->pushToast (shell::ToastStack::Info, title, message);
    };
    friends.onJoinWithCode = [self] (const juce::String& code)
    {
        if (self != nullptr)
            self->joinWithCode (code, false);
    };
    // Acceptance from the invite toast or the panel passes false; only this toast's button passes
    // true, so a second seat needs an explicit click. No onDismiss is set, so closing the toast
    // doesn't decline the invite from here.
    friends.onAlreadyInSession = [self] (const juce::String& inviteId, const juce::String& name)
    {
        if (self == nullptr)
            return;
        shell::ToastStack::Spec spec;
        spec.kind = shell::ToastStack::Warning;
        spec.title = (name.isNotEmpty() ? name : juce::String ("This friend")) + " is already in this session";
        spec.body = "Joining again seats them a second time.";
        spec.actionLabel = "Join anyway";
        spec.sticky = true;
        // The id is captured by value because the handler's parameter is a reference that may be
        // gone by the time the button is clicked.
        spec.onAction = [self, inviteId]
        {
            if (self != nullptr)
                self->processor.getFriends().acceptIncomingInvite (inviteId, true);
        };
        self->showToast (spec);
    };
    // This one hangs on the processor, not on the friends service, so unwireFriends has to clear
    // it separately.
    processor.onFriendOffer = [self] (std::uint32_t slot, const juce::String& sender, const juce::String& token)
    {
        if (self != nullptr)
            self->raiseFriendOfferToast (slot, sender, token);
    };

    footer.onFriendsClick = [self]
    {
        if (self != nullptr)
            self->setFriendsPanelOpen (! self->friendsPanel.isOpen());
    };
    pairPopover.onOpenFriends = [self]
    {
        if (self == nullptr)
            return;
        self->setPairOpen (false);
        if (! self->friendsPanel.isOpen())
            self->setFriendsPanelOpen (true);
        // Asked for here as well as in onOpenChanged, because a panel that is already open isn't
        // opened again and would otherwise keep its old contents.
        self->processor.getFriends().requestRefresh();
        self->refreshFriendsPanel();
    };
    friendsPanel.onOpenChanged = [self] (bool open)
    {
        if (self != nullptr && open)
        {
            self->processor.getFriends().requestRefresh();
            // Shows what the service holds right now; later changes reach the panel through the
            // service's onChanged.
            self->refreshFriendsPanel();
        }
    };
    friendsPanel.onRefresh = [self]
    {
        if (self == nullptr)
            return;
        // The panel's own refresh also reloads the roster, while opening the panel only calls
        // requestRefresh.
        self->processor.getFriends().requestRefresh();
        self->processor.getFriends().refreshRoster();
    };
    friendsPanel.onInviteToSession = [self] (const juce::String& id)
    {
        if (self == nullptr)
            return;
        self->processor.getFriends().inviteFriendToSession (id);
        // Rebuilds the rows at once, so the friend can show the waiting status as soon as the
        // service reports the invite as pending.
        self->refreshFriendsPanel();
    };
    // The invite isn't sent until the toast's button is clicked. The reason text from the panel
    // becomes the title unchanged.
    friendsPanel.onDuplicateInvite = [self] (const juce::String& id, const juce::String& reason)
    {
        if (self == nullptr)
            return;
        shell::ToastStack::Spec spec;
        spec.kind = shell::ToastStack::Warning;
        spec.title = reason;
        spec.body = "Sending another invite can seat them a second time. Send it anyway?";
        spec.actionLabel = "Send anyway";
        spec.sticky = true;
        spec.onAction = [self, id]
        {
            if (self == nullptr)
                return;
            self->processor.getFriends().inviteFriendToSession (id);
            self->refreshFriendsPanel();
        };
        self->showToast (spec);
    };
    // Removing and blocking both go through a confirmation toast, with the flag choosing between
    // them; unblocking further down acts at once.
    friendsPanel.onRemoveFriend = [self] (const juce::String& id)
    {
        if (self != nullptr)
            self->confirmFriendEdit (id, false);
    };
    friendsPanel.onBlockFriend = [self] (const juce::String& id)
    {
        if (self != nullptr)
            self->confirmFriendEdit (id, true);
    };
    friendsPanel.onUnblock = [self] (const juce::String& id)
    {
        if (self != nullptr)
            self->processor.getFriends().unblockFriend (id);
    };
    friendsPanel.onEditNickname = [self] (const juce::String& id, const juce::String& nickname)
    {
        if (self != nullptr)
            self->askFriendNickname (id, nickname);
    };
    friendsPanel.onAcceptInvite = [self] (const juce::String& id)
    {
        if (self != nullptr)
            self->processor.getFriends().acceptIncomingInvite (id, false);
    };
    friendsPanel.onDeclineInvite = [self] (const juce::String& id)
    {
        if (self != nullptr)
            self->processor.getFriends().declineIncomingInvite (id);
    };
    friendsPanel.onAddFriendFromSession = [self] (int slot)
    {
        // Slots below 1 are turned away before the casts, where a negative number would wrap to a
        // huge unsigned one.
        if (self == nullptr || slot < 1)
            return;
        auto& connectivity = self->processor.getConnectivity();
        // The name is read from the connection at click time, not from the panel's row, which may
        // date from an earlier refresh.
        self->processor.getFriends().addFriendOverSession ((unsigned) slot, connectivity.getPeerName ((unsigned) slot));
    };
    friendsPanel.onCopyInviteCode = [self]
    {
        if (self != nullptr)
            self->processor.getFriends().mintOfferForSharing();
    };
    friendsPanel.onRedeemInviteCode = [self]
    {
        if (self != nullptr)
            self->redeemFriendCodeFromClipboard();
    };
    friendsPanel.onOpenAccountSettings = [self]
    {
        if (self == nullptr)
            return;
        self->setFriendsPanelOpen (false);
        self->openAccountSettings();
    };

    // Polling starts after the handlers are set, so an invite it finds has somewhere to go. The
    // refresh that follows fills the panel and the footer count for the first time.
    friends.setInboxPollingEnabled (true);
    refreshFriendsPanel();
}

// Stops polling, then clears the handlers held by the service and the processor, so neither keeps
// callbacks for a closed editor. The handlers on the footer, popover and panel stay set. A handler
// added to the service or the processor in wireFriends needs its reset here too.
void PluginEditor::unwireFriends()
{
    auto& friends = processor.getFriends();
    friends.setInboxPollingEnabled (false);
    friends.onChanged = nullptr;
    friends.onIncomingInvite = nullptr;
    friends.onFriendAdded = nullptr;
    friends.onNotice = nullptr;
    friends.onJoinWithCode = nullptr;
    friends.onAlreadyInSession = nullptr;
    processor.onFriendOffer = nullptr;
}

void PluginEditor::setFriendsPanelOpen (bool open)
{
    // Runs for closing as well as opening: the panel stays a visible component and setOpen decides
    // its state. The toasts are raised after the panel, so the confirmations it triggers lie on
    // top of it. Passing false to toFront leaves the keyboard focus where it was.
    friendsPanel.setVisible (true);
    friendsPanel.toFront (false);
    toasts.toFront (false);
    friendsPanel.setOpen (open);
}

// Starts an inbox poll with the current time, then reports an invite code that is on screen.
// isShowing is false while a parent is hidden, so a popover left open in a hidden window doesn't
// count.
void PluginEditor::runFriendsPass()
{
    processor.getFriends().startInboxPoll (juce::Time::currentTimeMillis());
    // The live code on the invite surface is readable by anyone looking at the screen: from then on its answer
    // waits for approval, friend invite or not.
    if (pairOpen && pendingInviteCode.isNotEmpty() && pairPopover.isShowing())
        processor.getConnectivity().noteParkedInviteCodePainted();
}

// Builds a complete new panel model and then the footer's invite count. Nothing is merged with the
// previous model, so an entry that has left the snapshot disappears from the panel, and calling
// this after any change is enough to bring both up to date.
void PluginEditor::refreshFriendsPanel()
{
    auto& friends = processor.getFriends();
    // Taken once and used for every list below, so a sender's label, the roster and the pending
    // marks come from the same moment.
    const auto snapshot = friends.snapshot();

    shell::FriendsPanel::Model model;
    model.signedIn = snapshot.signedIn;
    model.refreshing = snapshot.rosterLoading;
    model.errorText = snapshot.rosterError;
    model.invitingFriendId = snapshot.pendingInviteFriendId;
    model.selfName = snapshot.selfDisplayName;
    model.selfAvatarSeed = snapshot.selfAvatarSeed;
    for (const auto& invite : snapshot.incomingInvites)
        model.invites.push_back ({ invite.inviteId, inviteLabel (snapshot, invite.contact) });

    auto& connectivity = processor.getConnectivity();
    for (const auto& peer : collectPeerRoster (nullptr))
    {
        shell::FriendsPanel::SessionPeer row;
        row.slot = (int) peer.slot;
        row.name = peer.name;
        const auto identity = connectivity.getAdmittedIdentity (peer.slot);
        engine::friends::Friend record;
        // A peer is linked to an account only when it has an admitted identity, the principal is
        // current and the roster knows that identity. Otherwise accountId keeps its default and
        // the row shows just slot and name.
        if (identity.isNotEmpty() && friends.isPrincipalCurrent() && friends.findFriend (identity, record))
            row.accountId = record.id;
        model.sessionPeers.push_back (row);
    }

    for (const auto& f : snapshot.friends)
    {
        shell::FriendsPanel::FriendEntry entry;
        entry.id = f.id;
        entry.displayName = f.displayName;
        entry.sinceMs = f.sinceMs;
        entry.avatarSeed = f.avatarSeed;
        entry.nickname = f.nickname;
        entry.handle = f.disambiguator;
        // A friend counts as invited if the service names them as the invite in progress, or if an
        // invite sent to them still has "pending" as its pairing code. Once that code is something
        // else and no invite is in progress, the status goes back to empty.
        bool pending = f.id == snapshot.pendingInviteFriendId;
        for (const auto& sent : snapshot.outgoingInvites)
            pending = pending || (sent.contact.id == f.id && sent.pairingCode == "pending");
        entry.status = pending ? juce::String (invitedWaiting) : juce::String();
        model.friends.push_back (entry);
    }
    for (const auto& b : snapshot.blocked)
    {
        shell::FriendsPanel::FriendEntry entry;
        entry.id = b.id;
        entry.displayName = b.displayName;
        entry.sinceMs = b.sinceMs;
        entry.avatarSeed = b.avatarSeed;
        entry.handle = b.disambiguator;
        model.blocked.push_back (entry);
    }
    // The model is moved away here and mustn't be read afterwards; the count below works from the
    // snapshot.
    friendsPanel.setModel (std::move (model));

    // Counts invites that can still be answered, and stays 0 while the principal isn't current. An
    // expiry below 1 means none: with the time at 1000, expiries of 0, 900, 1000 and 1500 give 2,
    // since 1000 has just run out.
    int open = 0;
    if (friends.isPrincipalCurrent())
    {
        const auto nowMs = juce::Time::currentTimeMillis();
        for (const auto& invite : snapshot.incomingInvites)
            open += invite.expiresAtMs < 1 || invite.expiresAtMs > nowMs ? 1 : 0;
    }
    // Repaints the footer only when the number changes, as this method runs after many events that
    // leave it alone.
    if (open != footer.friendsCount)
    {
        footer.friendsCount = open;
        footer.repaint();
    }
}

void PluginEditor::raiseFriendInviteToast (const engine::friends::FriendInvite& invite)
{
    // Fetched anew so the title can use the nickname the roster holds now.
    const auto snapshot = processor.getFriends().snapshot();
    shell::ToastStack::Spec spec;
    spec.kind = shell::ToastStack::Invite;
    spec.title = inviteLabel (snapshot, invite.contact) + " invites you to a session";
    spec.body = "Join to connect directly. Dismissing declines the invite.";
    // Tests the sender's own name, so the note appears even when the title shows a nickname.
    if (invite.contact.displayName.isEmpty())
        spec.body << " (" << friendsNoUsername << ".)";
    spec.avatarName = invite.contact.displayName;
    spec.actionLabel = "Join";
    // Dismissing sends a decline, so the toast is marked to stay until the user answers rather
    // than time out.
    spec.sticky = true;
    spec.keepOnEvict = true;
    const juce::Component::SafePointer<PluginEditor> self (this);
    // Only the id is kept for the buttons, because the invite is a reference that needn't outlive
    // this call.
    const auto inviteId = invite.inviteId;
    spec.onAction = [self, inviteId]
    {
        if (self != nullptr)
            self->processor.getFriends().acceptIncomingInvite (inviteId, false);
    };
    spec.onDismiss = [self, inviteId]
    {
        if (self != nullptr)
            self->processor.getFriends().declineIncomingInvite (inviteId);
    };
    showToast (spec);
    refreshFriendsPanel();
}

void PluginEditor::raiseFriendOfferToast (std::uint32_t slot, const juce::String& sender, const juce::String& token)
{
    auto& friends = processor.getFriends();
    shell::ToastStack::Spec spec;
    spec.kind = shell::ToastStack::Invite;
    spec.title = (sender.isNotEmpty() ? sender : juce::String ("Your collaborator")) + " wants to add you as a friend";
    spec.avatarName = sender;
    spec.sticky = true;
    const juce::Component::SafePointer<PluginEditor> self (this);
    // The sign-in state is read once, when the toast is raised, and decides what its button does:
    // redeem the token, or open the account settings.
    if (friends.isSignedIn())
    {
        spec.body = "Friends can invite you to sessions without a code. Dismissing declines quietly.";
        spec.actionLabel = "Accept";
        spec.onAction = [self, token, sender, slot]
        {
            // Sender and slot travel with the token, tying the answer to the session peer who made
            // the offer; a code from the clipboard has neither.
            if (self != nullptr)
                self->processor.getFriends().redeemOffer (token, sender, slot);
        };
    }
    else
    {
        spec.body = "Sign in first - friends are kept on your account, not this computer.";
        spec.actionLabel = "Open settings";
        spec.onAction = [self]
        {
            if (self != nullptr)
                self->openAccountSettings();
        };
    }
    showToast (spec);
}

// Only raises the question. The friend is removed or blocked when the toast's button is clicked,
// and closing the toast changes nothing.
void PluginEditor::confirmFriendEdit (const juce::String& friendId, bool block)
{
    juce::String name;
    for (const auto& f : processor.getFriends().snapshot().friends)
        if (f.id == friendId)
            name = f.displayName;
    // Covers an id that is no longer in the roster as well as a friend without a display name. The
    // action goes by id, so the wording doesn't affect it.
    if (name.isEmpty())
        name = "this friend";
    shell::ToastStack::Spec spec;
    spec.kind = shell::ToastStack::Warning;
    spec.sticky = true;
    spec.title = (block ? "Block " : "Remove ") + name + "?";
    spec.body = block ? "They can't re-add you or invite you to sessions, and they won't be told. You can unblock "
                        "them here later."
                      : "They won't be told - their list just loses you. You can add each other again from a session.";
    spec.actionLabel = block ? "Block" : "Remove";
    const juce::Component::SafePointer<PluginEditor> self (this);
    spec.onAction = [self, friendId, block]
    {
        if (self == nullptr)
            return;
        if (block)
            self->processor.getFriends().blockFriend (friendId);
        else
            self->processor.getFriends().removeFriend (friendId);
    };
    showToast (spec);
}

void PluginEditor::askFriendNickname (const juce::String& friendId, const juce::String& current)
{
    // Created with new and never deleted here: the final true given to enterModalState makes JUCE
    // delete the window once it is dismissed.
    auto* window = new juce::AlertWindow ("Set nickname",
                                          "A private name only you see for this friend. Leave blank to clear.\nUp to " +
                                              juce::String (nicknameLimit) +
                                              " letters, numbers, spaces, apostrophes, dots, dashes or underscores.",
                                          juce::MessageBoxIconType::NoIcon, this);
    window->addTextEditor ("nick", current);
    // Limits the length only, since no set of allowed characters is given; what was typed is
    // passed to the service as it is.
    if (auto* field = window->getTextEditor ("nick"))
        field->setInputRestrictions (nicknameLimit);
    window->addButton ("Save", 1, juce::KeyPress (juce::KeyPress::returnKey));
    window->addButton ("Cancel", 0, juce::KeyPress (juce::KeyPress::escapeKey));
    const juce::Component::SafePointer<PluginEditor> self (this);
    // Returns at once, so the answer is handled in the callback, by which time the editor may have
    // closed.
    window->enterModalState (true,
                             juce::ModalCallbackFunction::create (
                                 [self, window, friendId] (int result)
                                 {
                                     // Only Save gives 1; Cancel and Escape give 0 and leave the
                                     // nickname alone. Saving an empty field does reach the
                                     // service, as that is how a nickname is cleared.
                                     if (result == 1 && self != nullptr)
                                         self->processor.getFriends().setFriendNickname (
                                             friendId, window->getTextEditorContents ("nick"));
                                 }),
                             true);
}

// Checks sign-in first, so a signed-out user is told about that and the clipboard isn't read.
void PluginEditor::redeemFriendCodeFromClipboard()
{
    auto& friends = processor.getFriends();
    if (! friends.isSignedIn())
    {
        pushToast (shell::ToastStack::Info, "Sign in to add friends",
                   "Friends are kept on your account. Open Settings and sign in first.");
        return;
    }
    // Trimmed because copied codes often bring a blank or line break along, which would count
    // towards the length checked next.
    const auto text = juce::SystemClipboard::getTextFromClipboard().trim();
    // Looks at form and length only, to stop unrelated clipboard text early; whether the code is
    // valid is left to redeemOffer.
    if (! engine::friends::isTokenShaped (text, FriendsService::minOfferChars, FriendsService::maxOfferChars))
    {
        pushToast (shell::ToastStack::Info, "No invite code in your clipboard",
                   "Copy the code your friend sent you, then click Redeem again.");
        return;
    }
    // The empty name and slot 0 stand for no session peer, as slots taken from the panel start at
    // 1.
    friends.redeemOffer (text, {}, 0);
}

} // namespace kestrove::rewrite
