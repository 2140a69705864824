// The editor's ways into the upload-permission review, the older-audio import and the personal library: the
// review is prepared on the library thread and shown as a menu that can select but never saves; the import and
// the removal only start the processor's operations, whose outcome reaches the cloud status. Message thread.

#include "editor/PluginEditor.h"
#include "engine/timeline/HostTransportSnapshot.h"
#include "plugin/PluginProcessor.h"

namespace kestrove::rewrite
{
namespace
{
constexpr const char* reviewUnavailableTitle = "Review unavailable";
constexpr const char* reviewUnavailableText = "The audio library is busy. Try again.";
constexpr const char* reviewFailedTitle = "Recordings remain local";
constexpr const char* reviewStaleTitle = "Review recordings again";
constexpr const char* reviewStaleText = "The account or project changed. No permission was saved.";
constexpr const char* removeTitle = "Remove from your audio library?";
constexpr const char* removeText =
    "This removes your personal-library copy. Shared projects that still reference this recording keep their copy.";
} // namespace

void PluginEditor::showCloudWarning (const juce::String& title, const juce::String& message)
{
    if (warnSeam)
    {
        warnSeam (title, message);
        return;
    }
    juce::AlertWindow::showMessageBoxAsync (juce::MessageBoxIconType::WarningIcon, title, message, "OK", this);
}

void PluginEditor::previewCloudUploadPermissions()
{
    juce::Component::SafePointer<PluginEditor> self (this);
    const bool queued = processor.prepareCloudUploadPermissions (
        [self] (CloudUploadPermissions::Preview preview)
        {
            // The library thread only hands the review over; the window may be gone when it arrives.
            auto shared = std::make_shared<const CloudUploadPermissions::Preview> (std::move (preview));
            juce::MessageManager::callAsync (
                [self, shared]
                {
                    if (self == nullptr)
                        return;
                    if (shared->message.isNotEmpty())
                        self->showCloudWarning (reviewFailedTitle, shared->message);
                    else
                        self->showCloudUploadPermissionMenu (shared, {}, 0);
                });
        });
    if (! queued)
        showCloudWarning (reviewUnavailableTitle, reviewUnavailableText);
}

void PluginEditor::showCloudUploadPermissionMenu (std::shared_ptr<const CloudUploadPermissions::Preview> preview,
                                                  std::vector<juce::String> selectedIds, int page)
{
    if (preview == nullptr)
        return;
    const auto snapshot = processor.getCloudSnapshot();
    if (preview->accountId != snapshot->accountId || preview->projectId != processor.getCloudProjectId() ||
        preview->epochId != processor.getCloudCaptureEpoch())
    {
        uploadReview.reset();
        showCloudWarning (reviewStaleTitle, reviewStaleText);
        return;
    }
    const auto transport = readHostSnapshot (processor.getCaptureStatus());
    presentUploadReviewMenu (editor::buildUploadReviewMenu (std::move (preview), std::move (selectedIds), page,
                                                            transport.timeSigNumerator, transport.timeSigDenominator));
}

void PluginEditor::presentUploadReviewMenu (editor::UploadReviewMenu menu)
{
    uploadReview = std::make_unique<editor::UploadReviewMenu> (std::move (menu));
    juce::Component::SafePointer<PluginEditor> self (this);
    auto chosen = [self] (int itemId)
    {
        if (self != nullptr)
            self->chooseUploadReviewItem (itemId);
    };
    if (menuSeam)
    {
        menuSeam (uploadReview->menu, std::move (chosen));
        return;
    }
    uploadReview->menu.showMenuAsync (juce::PopupMenu::Options().withTargetComponent (&header.cloudButton),
                                      std::move (chosen));
}

void PluginEditor::chooseUploadReviewItem (int itemId)
{
    if (uploadReview == nullptr)
        return;
    // Informational items and a dismissed menu are never actions. Paging and toggling show the menu again through
    // its context check, which tells the user when the account, project or epoch changed meanwhile.
    const auto* found = uploadReview->actionFor (itemId);
    if (found == nullptr)
        return;
    // A copy: showing the next page replaces the menu this action belongs to.
    const auto action = *found;

    using Kind = editor::UploadReviewMenu::Action::Kind;
    const auto preview = uploadReview->preview;
    const auto selected = uploadReview->selected;
    const auto page = uploadReview->page;
    switch (action.kind)
    {
        case Kind::toggle:
            showCloudUploadPermissionMenu (preview, editor::toggledSelection (selected, action.id), page);
            break;
        case Kind::previousPage:
            showCloudUploadPermissionMenu (preview, selected, page - 1);
            break;
        case Kind::nextPage:
            showCloudUploadPermissionMenu (preview, selected, page + 1);
            break;
        case Kind::confirm:
        case Kind::cancel:
            break;
    }
}

void PluginEditor::openCloudProjectAudio (const juce::String& projectId)
{
    processor.importLegacyAudioIntoProject (projectId);
}

void PluginEditor::openPersonalAudioLibrary()
{
    processor.importAllPersonalLegacyAudio();
}

void PluginEditor::confirmDeletePersonalAudio (const juce::String& digest)
{
    // Asked as every cloud question is: Escape cancels, no key confirms, and the answer counts only in the account
    // and library view it was asked in.
    confirmCloudAction (removeTitle, removeText,
                        [digest] (PluginEditor& e) { e.processor.deletePersonalAudio (digest); }, {});
}

} // namespace kestrove::rewrite
