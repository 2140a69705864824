// The upload-permission review in the window, signed in to the stand-in cloud: the menu lists the retained
// recordings 24 to a page, selects eligible ones across pages, shows the disabled reasons and the disabled
// confirmation, refuses once the account changed, and says when the library is too busy to prepare it. The menu
// and the warning boxes are the test's (the seams); the review and the choices are the product's.

#include "editor/PluginEditor.h"
#include "editor/cloud/UploadReviewMenu.h"
#include "plugin/PluginProcessor.h"
#include "plugin/ProcessorTestSupport.h"
#include "support/CloudStandIn.h"
#include "support/ScriptedShellSources.h"
#include "support/TestEnvironment.h"
#include "support/TrustedHttps.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <atomic>

namespace kestrove::rewrite::testing
{
namespace
{
constexpr const char* annBearer = "tok-review-window-ann";
constexpr const char* beaBearer = "tok-review-window-bea";
using EditorMenu = editor::UploadReviewMenu;

TEST (UploadReviewMenuTexts, BarsBeatsAndRowLabels)
{
    EXPECT_EQ (editor::barBeatLabel (0, 4, 4), "bar 1");
    EXPECT_EQ (editor::barBeatLabel (480, 4, 4), "bar 1 beat 1.50");
    EXPECT_EQ (editor::barBeatLabel (3840, 4, 4), "bar 2");
    EXPECT_EQ (editor::barBeatLabel (960, 6, 8), "bar 1 beat 3.00");
    EXPECT_EQ (editor::barBeatLabel (960, 0, 4), "bar 1");
    EXPECT_EQ (editor::barBeatLabel (-3840, 4, 4), "bar 0");

    CloudUploadReviewRow row;
    row.key = { 0, 3840, 19200, 3, 0 };
    row.hash = 0x00000a1b2c3d4e5fULL;
    row.wireBytes = 512;
    EXPECT_EQ (editor::uploadReviewRowLabel (row, 4, 4), "Audio 3: bar 2 to bar 6 / 00000a1b2c3d4e5f / 512 bytes");
    row.key.streamType = 1;
    row.hash = 0x1f;
    EXPECT_EQ (editor::uploadReviewRowLabel (row, 4, 4), "MIDI 3: bar 2 to bar 6 / 000000000000001f / 512 bytes");

    EXPECT_EQ (editor::toggledSelection ({ "a", "b", "c" }, "b"), (std::vector<juce::String> { "a", "c" }));
    EXPECT_EQ (editor::toggledSelection ({ "a", "c" }, "b"), (std::vector<juce::String> { "a", "c", "b" }));
}

/** The texts of a menu's items in order, with whether each is enabled and ticked, and its id. */
struct EditorItem
{
    juce::String text;
    int id = 0;
    bool enabled = false;
    bool ticked = false;
};

std::vector<EditorItem> itemsOf (const juce::PopupMenu& menu)
{
    std::vector<EditorItem> items;
    for (juce::PopupMenu::MenuItemIterator it (menu); it.next();)
    {
        const auto& item = it.getItem();
        if (! item.isSeparator)
            items.push_back ({ item.text, item.itemID, item.isEnabled, item.isTicked });
    }
    return items;
}

const EditorItem* reviewItem (const std::vector<EditorItem>& items, const juce::String& text)
{
    for (const auto& item : items)
        if (item.text == text)
            return &item;
    return nullptr;
}

/** A window on a processor signed in to the stand-in cloud as ann, bound to ann's project, whose own store
    holds fifty takes from before the sign-in. Built inside the HTTPS test's child. */
struct ReviewWindow
{
    TempDir data;
    std::unique_ptr<CloudStandIn> cloud;
    std::unique_ptr<PluginProcessor> processor;
    std::unique_ptr<PluginEditor> editor;
    std::vector<std::pair<juce::String, juce::String>> warnings;
    int menusShown = 0;
    juce::String projectId;

    void open()
    {
        cloud = std::make_unique<CloudStandIn> (TrustedHttps::material().trusted, data.path());
        ASSERT_TRUE (cloud->ready()) << cloud->startupOutput();
        const auto annId = cloud->account (annBearer);
        cloud->account (beaBearer);
        auto* project = new juce::DynamicObject();
        project->setProperty ("cmd", "project");
        project->setProperty ("accountId", annId);
        projectId = cloud->command (juce::var (project))["projectId"].toString();

        processor = std::make_unique<PluginProcessor> (false);
        // Fifty takes kept from before this account signed in: nobody's file records them.
        for (int k = 0; k < 50; ++k)
        {
            engine::Chunk chunk;
            chunk.key = { 0, k * 960, (k + 1) * 960, 0, 0 };
            chunk.contentHash = 0x100 + (std::uint64_t) k;
            chunk.payload.setSize (479 + (size_t) k);
            processor->getOwnStore().put (std::move (chunk), false);
        }
        processor->getAccountCredentials().setCloudOrigin (cloud->apiOrigin());
        processor->getAccountCredentials().setAccount ({ annBearer, "ann", true });
        ASSERT_TRUE (waitUntil ([&] { return processor->isActiveCloudProject (projectId, false); }, 30000));
        processor->bindCloudProject (projectId);
        ASSERT_EQ (processor->getCloudProjectId(), projectId);

        PluginEditor::Seams seams;
        seams.counter = [] { return 0x40000000u; };
        seams.sources = std::make_unique<ScriptedShellSources>();
        seams.startTimer = false;
        seams.warn = [this] (const juce::String& title, const juce::String& message) {
            warnings.push_back ({ title, message });
        };
        seams.showMenu = [this] (juce::PopupMenu, std::function<void (int)>) { ++menusShown; };
        editor = std::make_unique<PluginEditor> (*processor, std::move (seams));
    }

    ~ReviewWindow()
    {
        editor.reset();
        processor.reset();
    }

    /** Starts the review and waits for its menu (or a warning). */
    bool openReview()
    {
        const auto before = menusShown + (int) warnings.size();
        editor->previewCloudUploadPermissions();
        return waitUntil (
            [&]
            {
                pumpMessages();
                return menusShown + (int) warnings.size() > before;
            },
            30000);
    }

    std::vector<EditorItem> shown() { return itemsOf (editor->getUploadReviewMenu()->menu); }

    /** Chooses the item with that text in the menu on screen. */
    void choose (const juce::String& text)
    {
        const auto items = shown();
        const auto* item = reviewItem (items, text);
        ASSERT_NE (item, nullptr) << text;
        editor->chooseUploadReviewItem (item->id);
    }

    /** The label of the row at beat k (0-based), as the menu writes it in 4/4. */
    juce::String rowText (int k)
    {
        return "Audio 0: " + editor::barBeatLabel (k * 960, 4, 4) + " to " +
               editor::barBeatLabel ((k + 1) * 960, 4, 4) + " / " +
               juce::String::toHexString (0x100 + k).paddedLeft ('0', 16) + " / " + juce::String (512 + k) + " bytes";
    }
};

TEST (ReviewWindow, TheMenuSelectsEligibleRecordingsAcrossPagesAndNeverConfirms)
{
    TAVORINE_HTTPS_TEST();
    ReviewWindow window;
    ASSERT_NO_FATAL_FAILURE (window.open());
    auto& editor = window.editor;
    auto& warnings = window.warnings;
    const auto shown = [&] { return window.shown(); };
    const auto choose = [&] (const juce::String& text) { window.choose (text); };
    const auto rowText = [&] (int k) { return window.rowText (k); };
    ASSERT_TRUE (window.openReview());
    ASSERT_TRUE (warnings.empty()) << warnings[0].second;
    auto items = shown();
    EXPECT_EQ (items[0].text, EditorMenu::header);
    EXPECT_EQ (items[1].text, EditorMenu::note);
    EXPECT_FALSE (items[1].enabled);
    EXPECT_EQ (items[2].text, "0 selected / 0 bytes");
    EXPECT_FALSE (items[2].enabled);
    // Page 0: rows 1 to 24, then "More recordings...", the disabled confirmation and "Cancel".
    ASSERT_NE (reviewItem (items, rowText (0)), nullptr);
    ASSERT_NE (reviewItem (items, rowText (23)), nullptr);
    EXPECT_EQ (reviewItem (items, rowText (24)), nullptr);
    EXPECT_NE (reviewItem (items, EditorMenu::more), nullptr);
    EXPECT_EQ (reviewItem (items, EditorMenu::previous), nullptr);
    ASSERT_NE (reviewItem (items, EditorMenu::confirm), nullptr);
    EXPECT_FALSE (reviewItem (items, EditorMenu::confirm)->enabled);
    EXPECT_TRUE (reviewItem (items, EditorMenu::cancel)->enabled);
    EXPECT_TRUE (reviewItem (items, rowText (0))->enabled);

    // Two rows on page 0, one on page 1: the selection survives paging.
    choose (rowText (0));
    choose (rowText (5));
    EXPECT_TRUE (reviewItem (shown(), rowText (5))->ticked);
    choose (EditorMenu::more);
    EXPECT_EQ (editor->getUploadReviewMenu()->page, 1);
    choose (rowText (30));
    EXPECT_EQ (shown()[2].text, "3 selected / " + juce::String (512 + 517 + 542) + " bytes");
    // Toggling a selected row removes it and leaves the others in their order.
    choose (EditorMenu::previous);
    choose (rowText (5));
    const auto& selected = editor->getUploadReviewMenu()->selected;
    ASSERT_EQ (selected.size(), 2u);
    const auto& rows = editor->getUploadReviewMenu()->preview->rows;
    EXPECT_EQ (selected[0], rows[0].id);
    EXPECT_EQ (selected[1], rows[30].id);

    // Page 2 holds rows 49 and 50 with "Previous recordings...".
    choose (EditorMenu::more);
    choose (EditorMenu::more);
    items = shown();
    EXPECT_NE (reviewItem (items, rowText (48)), nullptr);
    EXPECT_NE (reviewItem (items, rowText (49)), nullptr);
    EXPECT_NE (reviewItem (items, EditorMenu::previous), nullptr);
    EXPECT_EQ (reviewItem (items, EditorMenu::more), nullptr);

    // The confirmation item, chosen anyway, and the informational ids do nothing; nothing was saved or uploaded.
    const auto shownBefore = window.menusShown;
    editor->chooseUploadReviewItem (reviewItem (items, EditorMenu::confirm)->id);
    editor->chooseUploadReviewItem (EditorMenu::summaryId);
    editor->chooseUploadReviewItem (0);
    EXPECT_EQ (window.menusShown, shownBefore);
    EXPECT_FALSE (
        window.processor->getProjectCache().projectFolder().getChildFile ("cloud-upload-permissions.json").exists());
    for (const auto& request : window.cloud->requests())
        EXPECT_FALSE (request.body.toString().contains ("0000000000000100")) << request.path();
}

TEST (ReviewWindow, AnotherAccountOrABusyLibraryShowsItsWarning)
{
    TAVORINE_HTTPS_TEST();
    ReviewWindow window;
    ASSERT_NO_FATAL_FAILURE (window.open());
    auto& editor = window.editor;
    auto& processor = window.processor;
    auto& warnings = window.warnings;
    ASSERT_TRUE (window.openReview());
    ASSERT_NE (editor->getUploadReviewMenu(), nullptr);
    const auto preview = editor->getUploadReviewMenu()->preview;

    // Signed in with another account while the menu is open: paging asks to review again.
    processor->getAccountCredentials().setAccount ({ beaBearer, "bea", true });
    ASSERT_TRUE (waitUntil (
        [&]
        {
            const auto accountId = processor->getCloudSnapshot()->accountId;
            return accountId.isNotEmpty() && accountId != preview->accountId;
        },
        30000));
    const auto shownBefore = window.menusShown;
    window.choose (EditorMenu::more);
    EXPECT_EQ (window.menusShown, shownBefore) << "the next page of another account's review";
    ASSERT_EQ (warnings.size(), 1u);
    EXPECT_EQ (warnings[0].first, "Review recordings again");
    EXPECT_EQ (warnings[0].second, "The account or project changed. No permission was saved.");

    // With 32 library jobs waiting, the review is not even queued.
    auto& jobs = processor->getCloudLibraryService();
    std::atomic<bool> entered { false }, released { false };
    ASSERT_TRUE (jobs.enqueue (
        [&] (const auto&)
        {
            entered = true;
            waitUntil ([&] { return released.load(); }, 60000);
        }));
    ASSERT_TRUE (waitUntil ([&] { return entered.load(); }));
    while (jobs.queuedJobCount() < CloudLibraryService::maxQueuedJobs)
        ASSERT_TRUE (jobs.enqueue ([] (const auto&) {}));
    editor->previewCloudUploadPermissions();
    released = true;
    ASSERT_EQ (warnings.size(), 2u);
    EXPECT_EQ (warnings[1].first, "Review unavailable");
    EXPECT_EQ (warnings[1].second, "The audio library is busy. Try again.");
    ASSERT_TRUE (waitUntil ([&] { return jobs.queuedJobCount() == 0; }, 30000));
}

} // namespace
} // namespace kestrove::rewrite::testing
