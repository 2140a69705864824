// The header's cloud button and the cloud trouble toasts: the words from the worker's and the account's state,
// and the editor routine that shows them. Message thread only.

#include "editor/cloud/CloudStatus.h"

#include "editor/PluginEditor.h"
#include "plugin/PluginProcessor.h"

namespace kestrove::rewrite
{
namespace editor
{
namespace
{
constexpr const char* kChipPrefix = "Cloud sync - ";
constexpr const char* kNeedsAttention = "Cloud sync - needs attention";

// Words the toast for a released project. Two codes mean the project is gone, each with its own
// body; any other code reads as not shared. The tooltip is derived from the title, such as "Cloud
// sync - that cloud project is gone".
CloudTrouble statusReleased (const juce::String& code)
{
    CloudTrouble t;
    if (code == "project_tombstoned" || code == "not_found")
    {
        t.title = "That cloud project is gone";
        t.body = code == "project_tombstoned"
                     ? "The owner deleted that cloud project, so your recordings are saving to a cloud project of "
                       "your own instead."
                     : "Tavorine could not find that cloud project any more, so your recordings are saving to a cloud "
                       "project of your own instead.";
    }
    else
    {
        t.title = "That project is not shared with you";
        t.body = "That cloud project is not shared with your account, so your recordings are saving to a cloud "
                 "project of your own instead. Ask whoever shared it to invite you if you want to record into theirs.";
    }
    t.chipText = kChipPrefix + t.title.toLowerCase();
    return t;
}
} // namespace

// The order of the checks decides which trouble is told when several hold. Retrying comes before
// the unconfirmed account because refreshCloudSyncStatus sets it only together with that flag; the
// other way round it would never show.
CloudTrouble cloudTroubleFor (const CloudTroubleInputs& in)
{
    if (! in.originConfigured)
        return {};
    if (in.accountRetrying)
        return { "Cloud sync - retrying", "Cloud unreachable, retrying",
                 "Tavorine cannot reach the cloud right now, so new recordings stay on this computer. Tavorine keeps "
                 "retrying on its own." };
    if (in.releaseCode.isNotEmpty())
        return statusReleased (in.releaseCode);
    if (in.accountUnconfirmed)
        return { kNeedsAttention, "Cloud sync needs your account",
                 "Tavorine could not confirm your account, so new recordings stay on this computer. Sign in again "
                 "from Settings, Account." };
    const bool troubled = in.workerState == 4 || in.workerState == 5;
    // A start time of 0 means no trouble is being timed. With a start of 1000000, a now of 1059999
    // still gives no trouble, and 1060000 reports it as stuck.
    if (troubled && in.troubleSinceMs > 0 && in.nowMs - in.troubleSinceMs >= kCloudStuckMs)
        return { kNeedsAttention, "Cloud sync is stuck",
                 "Uploads have been failing for over a minute. Your recordings are on this computer. Open the cloud "
                 "panel to see why." };
    return {};
}
} // namespace editor

// Collects the worker and account state, asks cloudTroubleFor for the trouble to tell, then
// updates the header button and pushes a toast when the trouble is new. The time trouble began is
// kept between calls, so the stuck limit is measured across them.
void PluginEditor::refreshCloudSyncStatus()
{
    const auto status = sources->cloudSyncStatus();
    const auto now = juce::Time::currentTimeMillis();
    if (status.state == 4 || status.state == 5)
    {
        // Only the first troubled call sets the time. A change between states 4 and 5 keeps it;
        // any other state resets it, and the minute starts over.
        if (cloudTroubleSince == 0)
            cloudTroubleSince = now;
    }
    else
        cloudTroubleSince = 0;

    editor::CloudTroubleInputs in;
    in.originConfigured = processor.getCloudApiBase().isNotEmpty();
    in.workerState = status.state;
    in.troubleSinceMs = cloudTroubleSince;
    in.nowMs = now;
    const auto account = processor.getCloudAccountFlags();
    const bool credential = processor.getAccountCredentials().bearerCredential().isNotEmpty();
    // Without a credential there is nothing to confirm, and while the projects are being refreshed
    // the verdict waits. Otherwise the account must be both known and confirmed.
    in.accountUnconfirmed = credential && ! account.projectsBusy && ! (account.known && account.confirmed);
    in.accountRetrying = in.accountUnconfirmed && account.projectsRetryable;
    // This build never releases a bound project for lack of access (it keeps the binding and logs the answer),
    // so there is no release code to tell.
    const auto trouble = editor::cloudTroubleFor (in);

    const bool troubled = trouble.title.isNotEmpty();
    // The button is refreshed only when its state or tooltip differs from what it already shows.
    if (troubled != header.cloudTrouble || trouble.chipText != header.cloudTroubleText)
    {
        header.cloudTrouble = troubled;
        header.cloudTroubleText = trouble.chipText;
        header.refreshCloudButton();
    }
    if (! troubled)
    {
        // Forgetting the title lets the same trouble raise a new toast if it returns after a
        // recovery.
        lastCloudTroubleTitle.clear();
        return;
    }
    // One toast is pushed for as long as the same title holds, however often this runs.
    if (trouble.title == lastCloudTroubleTitle)
        return;
    lastCloudTroubleTitle = trouble.title;
    pushToast (shell::ToastStack::Warning, trouble.title, trouble.body);
}
} // namespace kestrove::rewrite
