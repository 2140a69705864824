// The cloud menus and questions: the project menu, the members and sharing menus, the join and "Record into"
// prompts and the confirmation every leave goes through. Each chosen item and each confirmed question first
// checks that the cloud context it was made in still holds (same account, placements offered, no command
// running): a stale choice does nothing. Message thread only.

#include "editor/PluginEditor.h"

#include "engine/foundation/DiagnosticsLog.h"
#include "plugin/PluginProcessor.h"

namespace kestrove::rewrite
{
namespace
{
namespace cloudmenu = editor::cloudmenu;

constexpr const char* joinTitle = "Join a shared project";
constexpr const char* joinMessage = "Paste the invite code you were sent. A code works once, for the hour after it "
                                    "was made.";
// The text field is added and later read back under this name, so both uses must share the
// constant.
constexpr const char* joinField = "invite";

// What the user was shown, for reading a support log beside the cloud's answers; no names or codes.
void logShown (const juce::String& what)
{
    engine::logToDiagnostics ("CLOUD-MENU: " + what + " shown");
}

// Turns built items into JUCE popup entries, calling itself for submenus. Ids are passed on
// unchanged at whatever depth, so a choice inside a submenu still indexes the one flat action list
// that presentCloudMenu captures.
void addItems (juce::PopupMenu& menu, const std::vector<cloudmenu::Item>& items)
{
    for (const auto& item : items)
    {
        switch (item.kind)
        {
            case cloudmenu::Item::action:
            case cloudmenu::Item::info:
                menu.addItem (item.id, item.text, item.enabled, item.ticked);
                break;
            case cloudmenu::Item::header:
                menu.addSectionHeader (item.text);
                break;
            case cloudmenu::Item::separator:
                menu.addSeparator();
                break;
            case cloudmenu::Item::submenu:
            {
                juce::PopupMenu sub;
                // The submenu is filled before it is handed over: addSubMenu keeps its own copy,
                // so entries added to sub afterwards would not show.
                addItems (sub, item.children);
                menu.addSubMenu (item.text, sub, true);
                break;
            }
        }
    }
}
} // namespace

// Shows a built menu and wires up its answer. The account and generation travel with the answer
// and are compared again when the user picks, which may be much later. The menu and its answer are
// also stored, so chooseFromLastCloudMenu can answer without the popup.
void PluginEditor::presentCloudMenu (cloudmenu::Menu menu, const juce::String& accountId, std::uint64_t generation,
                                     bool checkGeneration)
{
    juce::PopupMenu popup;
    addItems (popup, menu.items);
    const juce::Component::SafePointer<PluginEditor> self (this);
    // The answer owns copies of the actions and the context, so it stays usable after this call
    // returns and after lastCloudMenu is replaced. Ids count from 1: with 5 actions, result 1 runs
    // actions[0], 5 runs actions[4], and 0 or 6 does nothing.
    auto answer = [self, actions = menu.actions, accountId, generation, checkGeneration] (int result)
    {
        // A dismissed menu answers 0; informational ids lie beyond the action list.
        if (self == nullptr || result <= 0 || result > (int) actions.size())
            return;
        if (! self->processor.isCloudProjectContextCurrent (accountId, generation, checkGeneration))
            return;
        self->runCloudMenuAction (actions[(size_t) result - 1]);
        // If the action led to the editor's deletion, the safe pointer is null by now, so it is
        // tested again.
        if (self != nullptr)
            self->showCloudProjectMenu();
    };
    // Moved only now, when the popup has been filled and the answer has copied the actions. From
    // here on menu must not be read, which is why the log line below counts the stored one.
    lastCloudMenu = std::move (menu);
    lastCloudMenuAnswer = answer;

    auto& pop = cloudSyncPopover;
    auto& button = cloudMenuAnchor == 1 ? pop.audioLanesButton : pop.browseButton;
    auto area = button.getBounds();
    // A hidden or empty button gives no place to attach to, so the card is used. If that has no
    // size either, a strip one pixel high along the top of the popover serves: at a width of 300
    // it is { 0, 0, 300, 1 }.
    if (! button.isVisible() || area.getWidth() <= 0 || area.getHeight() <= 0)
    {
        area = pop.cardBounds();
        if (area.getWidth() <= 0 || area.getHeight() <= 0)
            area = { 0, 0, pop.getWidth(), 1 };
    }
    // Shown inside the window, as the other menus are: some hosts keep a plug-in's own desktop windows behind
    // theirs.
    popup.showMenuAsync (juce::PopupMenu::Options()
                             .withTargetComponent (&pop)
                             .withTargetScreenArea (pop.localAreaToGlobal (area))
                             .withParentComponent (this),
                         std::move (answer));
    logShown ("menu of " + juce::String ((int) lastCloudMenu.actions.size()) + " actions");
}

// Answers the last presented menu as if the item with this id had been picked, with the same range
// and context checks. Before a first menu there is no stored answer, and the call does nothing
// more.
void PluginEditor::chooseFromLastCloudMenu (int result)
{
    // The popup, if it still shows, goes as it would on a choice; its own answer (0) does nothing.
    juce::PopupMenu::dismissAllActiveMenus();
    // A copy runs: the action may show the next menu, which replaces the stored answer.
    if (auto answer = lastCloudMenuAnswer)
        answer (result);
}

// Carries out one chosen action; the context check has to come first, as the menu's answer does
// it. The handlers return void, so returning the call also leaves the switch.
void PluginEditor::runCloudMenuAction (const cloudmenu::Action& action)
{
    using cloudmenu::Act;
    // When a menu's answer calls this, these refer to that answer's own action list, not to
    // lastCloudMenu, so a case that presents another menu does not pull them away. Whatever runs
    // later must copy them.
    const auto& id = action.id;
    const auto& projectId = action.projectId;
    switch (action.act)
    {
        case Act::acceptInvite:
            return acceptCloudInvite (id);
        case Act::declineInvite:
            return processor.answerCloudProjectInvite (id, false);
        case Act::recordInto:
            return processor.bindCloudProject (projectId);
        case Act::projectSharing:
            return showCloudProjectActions (projectId);
        case Act::stopSyncing:
            return processor.setCloudProjectSyncedHere (projectId, false);
        case Act::rejoin:
            return processor.rejoinCloudProject (projectId);
        case Act::startSyncing:
            return processor.setCloudProjectSyncedHere (projectId, true);
        case Act::joinWithCode:
            return promptCloudJoin();
        case Act::closeSavedAudio:
            return processor.closeSavedAudio();
        case Act::members:
            // The request is noted before the refresh starts, so it is in place however soon the
            // members arrive. It names the account and project it was made for.
            cloudMenuRequest = { 2, processor.getCloudSnapshot()->accountId, projectId };
            return processor.refreshCloudMembers (projectId);
        case Act::inviteFriend:
            return processor.inviteFriendToCloudProject (projectId, id, {});
        case Act::cancelInvite:
            return processor.cancelCloudProjectInvite (id);
        case Act::makeInviteCode:
            // Noted before the call, as for the members, but with its own kind: 3 here, 2 there
            // and 1 after a join.
            cloudMenuRequest = { 3, processor.getCloudSnapshot()->accountId, projectId };
            return processor.createCloudProjectInvite (projectId);
        case Act::copyInviteCode:
            return juce::SystemClipboard::copyTextToClipboard (id);
        case Act::reviewUploads:
            return previewCloudUploadPermissions();
        case Act::openPersonalLibrary:
            return openPersonalAudioLibrary();
        case Act::openAsReference:
            return openCloudProjectAudio (projectId);
        case Act::leave:
        {
            const auto q = cloudmenu::leaveQuestion();
            // The callback captures the project id by value, since the action it comes from may be
            // gone when the user answers.
            return confirmCloudAction (
                q.title, q.message, [projectId] (PluginEditor& e) { e.processor.leaveCloudProject (projectId); },
                q.confirmLabel);
        }
        case Act::leaveAndDelete:
        {
            // The first answer deletes nothing: it only leads to the second question, asked in its own context.
            const auto first = cloudmenu::leaveAndDeleteFirstQuestion();
            return confirmCloudAction (
                first.title, first.message,
                [projectId] (PluginEditor& e)
                {
                    const auto second = cloudmenu::leaveAndDeleteSecondQuestion();
                    // This call takes a fresh snapshot, so the second answer is compared with the
                    // context current when the first was confirmed. Cancelling either question
                    // leaves the project as it is.
                    e.confirmCloudAction (
                        second.title, second.message,
                        [projectId] (PluginEditor& inner)
                        { inner.processor.leaveCloudProjectAndRemoveMyCopy (projectId); },
                        second.confirmLabel);
                },
                first.confirmLabel);
        }
    }
}

// Asks one warning question and returns at once; the answer arrives later through the modal
// callback. The action is given the editor as an argument, so callers need not capture a pointer
// that could dangle.
void PluginEditor::confirmCloudAction (const juce::String& title, const juce::String& message, CloudAction action,
                                       const juce::String& confirmLabel)
{
    // The context is fixed as the question opens. referenceOpen becomes the checkGeneration flag,
    // so the generation is checked only if a reference was open at that moment.
    const auto s = processor.getCloudSnapshot();
    auto* window = new juce::AlertWindow (title, message, juce::MessageBoxIconType::WarningIcon, this);
    // Escape gives 0, the same as the button, and the callback acts only on 1.
    window->addButton ("Cancel", 0, juce::KeyPress (juce::KeyPress::escapeKey));
    // No key confirms: a Return meant for something else must not delete or leave anything.
    window->addButton (confirmLabel.isNotEmpty() ? confirmLabel : juce::String ("Confirm"), 1);
    logShown ("question");
    const juce::Component::SafePointer<PluginEditor> self (this);
    // The last argument makes JUCE delete the window once it is dismissed, after the callback has
    // run, so the raw pointer needs no other owner.
    window->enterModalState (true,
                             juce::ModalCallbackFunction::create (
                                 [self, action = std::move (action), account = s->accountId,
                                  generation = s->stateGeneration, check = s->referenceOpen] (int result)
                                 {
                                     // Cancelling, a closed editor and a changed context end
                                     // alike: no action runs and no menu follows.
                                     if (result != 1 || self == nullptr ||
                                         ! self->processor.isCloudProjectContextCurrent (account, generation, check))
                                         return;
                                     action (*self);
                                     if (self != nullptr)
                                         self->showCloudProjectMenu();
                                 }),
                             true);
}

// Asks for an invite code and hands it to the processor. Unlike in confirmCloudAction, Return
// answers yes here.
void PluginEditor::promptCloudJoin()
{
    const auto account = processor.getCloudSnapshot()->accountId;
    auto* window = new juce::AlertWindow (joinTitle, joinMessage, juce::MessageBoxIconType::NoIcon, this);
    window->addTextEditor (joinField, {}, "Invite code");
    if (auto* field = window->getTextEditor (joinField))
        field->setInputRestrictions (cloudmenu::maxJoinCodeChars);
    window->addButton ("Join", 1, juce::KeyPress (juce::KeyPress::returnKey));
    logShown ("join prompt");
    window->addButton ("Cancel", 0, juce::KeyPress (juce::KeyPress::escapeKey));
    const juce::Component::SafePointer<PluginEditor> self (this);
    window->enterModalState (true,
                             juce::ModalCallbackFunction::create (
                                 [self, window, account] (int result)
                                 {
                                     // The account is the one from when the prompt opened. The
                                     // generation check is off and 0 is only a filler, so cloud
                                     // state that moves on while the user fetches the code does
                                     // not void the answer.
                                     if (result != 1 || self == nullptr ||
                                         ! self->processor.isCloudProjectContextCurrent (account, 0, false))
                                         return;
                                     // The window can still be read, as JUCE deletes it only after
                                     // this callback. Trimming drops spaces and line breaks pasted
                                     // along with the code; if nothing is left, nothing is sent
                                     // and no menu follows.
                                     const auto code = window->getTextEditorContents (joinField).trim();
                                     if (code.isEmpty())
                                         return;
                                     // The field limits its own text and trimming only shortens
                                     // it; this holds the same bound at the point of sending.
                                     if (code.length() <= cloudmenu::maxJoinCodeChars)
                                         self->processor.joinCloudProject (code);
                                     self->cloudMenuRequest = { 1, account, {} };
                                     self->showCloudProjectMenu();
                                 }),
                             true);
}

// Offers to bind this DAW project to the one just joined. The snapshot is only borrowed, so the
// callback keeps its own copies of the project id and account.
void PluginEditor::askRecordInto (const CloudSnapshot& s)
{
    // The offer is made as the cloud answers the join, often before the project list names the project: the
    // list's title is used once it has it.
    auto offered = s.bindingOfferTitle;
    // A listed project with a blank title does not override the offer, so the title sent with the
    // offer still shows.
    for (const auto& p : s.projects)
        if (p.projectId == s.bindingOfferProjectId && p.title.trim().isNotEmpty())
            offered = p.title;
    const auto title = cloudmenu::menuText (offered);
    // If no visible title remains, the question reads "Record into that project?".
    const auto name = title.trim().isNotEmpty() ? title : juce::String ("that project");
    auto* window = new juce::AlertWindow ("Record into " + name + "?",
                                          "You joined " + name +
                                              ". Recordings from this DAW project can upload there. Your existing "
                                              "lanes stay as they are.",
                                          juce::MessageBoxIconType::NoIcon, this);
    window->addButton ("Record into this project", 1, juce::KeyPress (juce::KeyPress::returnKey));
    window->addButton ("Not now", 0, juce::KeyPress (juce::KeyPress::escapeKey));
    logShown ("record-into prompt");
    const juce::Component::SafePointer<PluginEditor> self (this);
    window->enterModalState (true,
                             juce::ModalCallbackFunction::create (
                                 [self, projectId = s.bindingOfferProjectId, account = s.accountId] (int result)
                                 {
                                     // With the editor gone the offer is not cleared, so closing
                                     // the editor does not count as an answer.
                                     if (self == nullptr)
                                         return;
                                     // Answered either way, the offer is not made again.
                                     self->processor.clearCloudProjectBindingOffer();
                                     // Binding needs both a yes and an unchanged context. The
                                     // offer is already cleared by then, and the project menu
                                     // follows in either case.
                                     if (result == 1 &&
                                         self->processor.isCloudProjectContextCurrent (account, 0, false))
                                         self->processor.bindCloudProject (projectId);
                                     self->showCloudProjectMenu();
                                 }),
                             true);
}

// Presents the members menu for the current snapshot. An empty build shows nothing and leaves the
// previously stored menu and answer in place.
void PluginEditor::showCloudMembersMenu (const juce::String& projectId)
{
    const auto s = processor.getCloudSnapshot();
    auto menu = cloudmenu::buildMembersMenu (*s, projectId);
    if (menu.items.empty())
        return;
    // The generation goes along with its check switched off, so a newer generation does not by
    // itself void a choice.
    presentCloudMenu (std::move (menu), s->accountId, s->stateGeneration, false);
}

// Gathers the inputs of the sharing menu and presents it. The cloud state, the friends and the
// clock are each read once, so the whole menu is built from one set of values.
void PluginEditor::showCloudProjectActions (const juce::String& projectId)
{
    const auto s = processor.getCloudSnapshot();
    cloudmenu::SharingInputs in;
    in.projectId = projectId;
    in.active = processor.isActiveCloudProject (projectId, false);
    const auto friends = processor.getFriends().snapshot();
    in.friendsSignedIn = friends.signedIn;
    in.friends = friends.friends;
    in.nowMs = juce::Time::currentTimeMillis();
    auto menu = cloudmenu::buildSharingMenu (*s, in);
    if (menu.items.empty())
        return;
    presentCloudMenu (std::move (menu), s->accountId, s->stateGeneration, false);
}
} // namespace kestrove::rewrite
