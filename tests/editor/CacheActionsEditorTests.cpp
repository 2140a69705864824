// The Cache tab's actions in the window: the reset asks once, moves the takes to the trash with a toast whose
// Undo brings them back; the dialog's trash line, folder note, traffic and About facts come from the running
// instance; the health notices fire once per failure.

#include "connectivity/ConnectivityRig.h"
#include "editor/PluginEditor.h"
#include "editor/settings/SettingsSnapshotSource.h"
#include "editor/settings/SettingsSnapshotTexts.h"
#include "engine/foundation/Environment.h"
#include "engine/foundation/SettingsFile.h"
#include "engine/foundation/SettingsKeys.h"
#include "plugin/PluginProcessor.h"
#include "projectcache/CacheReset.h"
#include "projectcache/ProjectCacheStore.h"
#include "support/ScriptedShellSources.h"
#include "support/WaitUntil.h"
#include "widgets/KSToast.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrove::rewrite::testing
{
namespace
{
// How long a test waits for a probe of the cache root that it asked for.
constexpr int kProbeWaitMs = 180000;

TEST (SettingsSnapshotTexts, TrashLineTempoAndFolderNotes)
{
    using editor::trashLineText;
    const auto tail = " are still in the trash folder, and still using that space. Emptying it deletes them for good.";
    EXPECT_EQ (trashLineText (0, 1536, 0), "Nothing to restore.");
    EXPECT_EQ (trashLineText (1, 1536, 0), juce::String ("1 take (1 KB) from the last reset") + tail);
    EXPECT_EQ (trashLineText (3, 1073741824, 0), juce::String ("3 takes (1.0 GB) from the last reset") + tail);
    EXPECT_EQ (trashLineText (2, 0, 0), juce::String ("2 takes from the last reset") + tail);
    EXPECT_TRUE (trashLineText (2, 0, 1700000000000).startsWith ("2 takes from the last reset on "));

    EXPECT_EQ (editor::bpmText (119.96), "120");
    EXPECT_EQ (editor::bpmText (119.9), "119.9");

    const auto dot = juce::String::fromUTF8 (" \xc2\xb7 ");
    const auto none = editor::tempoTexts ({}, 0.0, 4, 4, false);
    EXPECT_EQ (none.summary, "No session tempo captured yet.");
    EXPECT_EQ (none.mapLine, "Tempo map" + dot + "nothing captured yet" + dot + "4/4 (assumed)");
    const auto steady = editor::tempoTexts ({ { 0, 119.96 } }, 3.0, 3, 4, true);
    EXPECT_EQ (steady.summary, "120 BPM at the playhead");
    EXPECT_EQ (steady.mapLine, "Tempo map" + dot + "steady" + dot + "3/4");
    std::vector<TempoPoint> nine;
    for (int i = 0; i < 9; ++i)
        nine.push_back ({ (std::int64_t) i * 3840, 100.0 + i });
    const auto many = editor::tempoTexts (nine, 4.0, 4, 4, true);
    EXPECT_EQ (many.summary, "101 BPM at the playhead" + dot + "9 tempo steps in the session map");
    ASSERT_EQ (many.steps.size(), 7);
    EXPECT_EQ (many.steps[1], "Beat 5" + dot + "101 BPM");
    EXPECT_EQ (many.steps[6], "+3 more");

    const juce::File local ("/var/cache/tavorine"), dropbox ("/home/a/Dropbox/tavorine");
    EXPECT_EQ (editor::cacheFolderNote ({}, {}, local, ProjectCacheStore::ok).text,
               "Cached chunks persist here across sessions.");
    EXPECT_FALSE (editor::cacheFolderNote ({}, {}, local, ProjectCacheStore::ok).warning);
    EXPECT_TRUE (editor::cacheFolderNote ({}, {}, dropbox, ProjectCacheStore::ok)
                     .text.startsWith ("This folder is in OneDrive."));
    EXPECT_TRUE (editor::cacheFolderNote ({}, {}, local, ProjectCacheStore::notWritable)
                     .text.startsWith ("Nothing can be written to this folder (/var/cache/tavorine)."));
    EXPECT_EQ (editor::cacheFolderNote ("moved half", "too long", local, ProjectCacheStore::unavailable).text,
               "moved half");
}

// A window whose questions the test answers.
struct CacheWindow : ::testing::Test
{
    ConnectivityRig rig;
    PluginProcessor& processor = rig.processor;
    std::unique_ptr<PluginEditor> editor;
    struct Question
    {
        juce::String title, message;
        std::function<void (bool)> answer;
    };
    std::vector<Question> questions;

    void SetUp() override
    {
        PluginEditor::Seams seams;
        seams.counter = [] { return 0x40000000u; };
        seams.sources = std::make_unique<ScriptedShellSources>();
        seams.startTimer = false;
        seams.confirm = [this] (const juce::String& title, const juce::String& message,
                                std::function<void (bool)> answer) {
            questions.push_back ({ title, message, std::move (answer) });
        };
        editor = std::make_unique<PluginEditor> (processor, std::move (seams));
        processor.getProjectCache().waitForAttachPass();
    }

    void TearDown() override
    {
        editor.reset();
        auto& settings = engine::settingsFile();
        settings.removeValue (engine::settings_keys::cacheFolder);
        settings.removeValue (engine::settings_keys::cacheRootMarkedPath);
        settings.removeValue (engine::settings_keys::cacheMaxMB);
        settings.save();
    }

    widgets::KSToast* toast (const juce::String& title)
    {
        auto& toasts = editor->getToasts();
        for (int id = 1; id < 256; ++id)
            if (auto* t = toasts.findToast (id);
                t != nullptr && ! toasts.isClosing (id) && t->getContent().title == title)
                return t;
        return nullptr;
    }

    juce::File ownFolder() { return processor.getProjectCache().projectFolder().getChildFile ("self"); }

    void recordOwnTake (int beat)
    {
        processor.getOwnStore().put (toneChunk (0, beat), false);
        processor.getProjectCache().getOwnDiskStore().waitForIdle();
    }

    shell::settings_tabs::CacheTab& cacheTab() { return *editor->getSettingsDialog().cacheTab; }

    // Records one own take and resets the cache from the open dialog's Cache tab, answering its question: the take
    // is then in the trash.
    bool resetOneOwnTake()
    {
        recordOwnTake (0);
        editor->setSettingsOpen (true);
        cacheTab().onResetCache();
        EXPECT_EQ (questions.size(), 1u);
        if (questions.size() != 1u)
            return false;
        questions[0].answer (true);
        return true;
    }
};

TEST_F (CacheWindow, ResetAsksOnceMovesTheTakesToTheTrashAndUndoBringsThemBack)
{
    editor->confirmResetCache();
    ASSERT_NE (toast ("Nothing to reset"), nullptr);
    EXPECT_EQ (toast ("Nothing to reset")->getContent().body,
               "Nothing is cached for this project yet, so there is nothing to reset.");
    EXPECT_TRUE (questions.empty());

    recordOwnTake (0);
    processor.getPeerSlots().ensureSlot (2);
    rig.nameLane (2, " B ");
    for (int beat = 0; beat < 3; ++beat)
        rig.cacheChunk (2, beat);
    processor.getPeerSlots().ensureSlot (4);
    rig.cacheChunk (4, 0);
    rig.cacheChunk (4, 1);
    const auto takeFiles = ownFolder().findChildFiles (juce::File::findFiles, false, "*.kschunk");
    ASSERT_EQ (takeFiles.size(), 1);

    editor->setSettingsOpen (true);
    cacheTab().onResetCache();
    cacheTab().onResetCache(); // the box is open: no second one
    ASSERT_EQ (questions.size(), 1u);
    EXPECT_EQ (questions[0].title, "Delete this project's cached audio?");
    EXPECT_TRUE (questions[0].message.startsWith ("This removes every take cached for this project: You (1 take), B (3 "
                                                  "takes), an unnamed collaborator (2 takes).\n\n"))
        << questions[0].message;

    questions[0].answer (true);
    auto* reset = toast ("Cache reset");
    ASSERT_NE (reset, nullptr);
    EXPECT_TRUE (
        reset->getContent().body.endsWith (" moved to the trash folder in this project's cache. Undo puts them "
                                           "back."));
    EXPECT_EQ (reset->getContent().actionLabel, "Undo");
    EXPECT_EQ (processor.getOwnStore().getEntryCount(), 0);
    EXPECT_EQ (processor.getPeerSlots().storeOf (2)->getEntryCount(), 0);
    EXPECT_TRUE (cacheTab().undoResetButton.isEnabled());

    ASSERT_TRUE (reset->onAction != nullptr);
    reset->onAction();
    ASSERT_NE (toast ("Cache restored"), nullptr);
    EXPECT_EQ (toast ("Cache restored")->getContent().body, "1 take restored.");
    EXPECT_EQ (processor.getOwnStore().getEntryCount(), 1);
    EXPECT_TRUE (takeFiles[0].existsAsFile());
    editor->refreshSettingsDialog();
    EXPECT_FALSE (editor->getSettingsDialog().cacheTab->undoResetButton.isEnabled());

    cacheTab().onUndoReset();
    ASSERT_NE (toast ("Nothing to undo"), nullptr);
}

// Emptying the trash asks once with what it deletes, empties it in the background and says so; the reset can no
// longer be undone. It is confirmed while the count of the trash that opening the dialog started still runs: the
// trash is emptied once that count is done, and only then said to be.
TEST_F (CacheWindow, EmptyingTheTrashAsksThenDeletesTheResetTakesForGood)
{
    ASSERT_TRUE (resetOneOwnTake());
    const auto trash = processor.getProjectCache().projectFolder().getChildFile ("trash");
    ASSERT_FALSE (trash.findChildFiles (juce::File::findFiles, true, "*.kschunk").isEmpty());

    cacheTab().onEmptyTrash();
    ASSERT_EQ (questions.size(), 2u);
    EXPECT_EQ (questions[1].title, "Empty the trash folder?");
    EXPECT_TRUE (questions[1].message.startsWith ("1 take from the last cache reset will be deleted for good."))
        << questions[1].message;
    questions[1].answer (true);
    ASSERT_TRUE (waitUntil (
        [this]
        {
            pumpMessages();
            editor->runPass();
            return toast ("Trash folder emptied") != nullptr;
        }));
    EXPECT_EQ (toast ("Trash folder emptied")->getContent().body, "The takes from the last cache reset are gone.");
    EXPECT_TRUE (trash.findChildFiles (juce::File::findFiles, true, "*.kschunk").isEmpty());
    EXPECT_FALSE (processor.getProjectCache().getTrashStats().hasTrashedTakes);
    cacheTab().onUndoReset();
    EXPECT_NE (toast ("Nothing to undo"), nullptr);
}

// A folder whose content cannot be deleted until the object goes: a read-only bind mount over itself for root (which
// deletes whatever mode bits forbid), else a folder without write permission.
struct UndeletableFolder
{
    explicit UndeletableFolder (const juce::File& f) : folder (f)
    {
        const auto path = folder.getFullPathName().toStdString();
        if (::geteuid() != 0)
            locked = ::chmod (path.c_str(), 0555) == 0;
        else if (::mount (path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) == 0)
        {
            mounted = true;
            locked = ::mount (nullptr, path.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0;
        }
    }
    ~UndeletableFolder()
    {
        if (mounted)
            ::umount2 (folder.getFullPathName().toRawUTF8(), MNT_DETACH);
        else if (locked)
            ::chmod (folder.getFullPathName().toRawUTF8(), 0755);
    }
    UndeletableFolder (const UndeletableFolder&) = delete;
    UndeletableFolder& operator= (const UndeletableFolder&) = delete;

    juce::File folder;
    bool mounted = false, locked = false;
};

// An emptying that cannot delete the reset's take says so, with what is left, and never that the trash was emptied;
// the take stays for Undo.
TEST_F (CacheWindow, AnEmptyingThatCannotDeleteSaysWhatIsLeft)
{
    ASSERT_TRUE (resetOneOwnTake());
    const auto trash = processor.getProjectCache().projectFolder().getChildFile ("trash");
    const auto held = trash.findChildFiles (juce::File::findFiles, true, "*.kschunk");
    ASSERT_EQ (held.size(), 1);
    UndeletableFolder locked (held[0].getParentDirectory());
    if (! locked.locked)
        GTEST_SKIP() << "could not make " << held[0].getParentDirectory().getFullPathName() << " undeletable";

    cacheTab().onEmptyTrash();
    ASSERT_EQ (questions.size(), 2u);
    questions[1].answer (true);
    ASSERT_TRUE (waitUntil (
        [this]
        {
            pumpMessages();
            editor->runPass();
            return toast ("Trash folder emptied") != nullptr || toast ("Trash folder not emptied") != nullptr;
        }));
    EXPECT_EQ (toast ("Trash folder emptied"), nullptr);
    const auto* failed = toast ("Trash folder not emptied");
    ASSERT_NE (failed, nullptr);
    EXPECT_EQ (failed->getContent().body,
               "1 take from the last cache reset could not be deleted and is still in the trash folder. A file or "
               "folder in it may be read-only or in use. Open folder shows where the cache lives.");
    EXPECT_TRUE (held[0].existsAsFile());
    EXPECT_EQ (processor.getProjectCache().getTrashStats().trashedTakes, 1);
    EXPECT_TRUE (cacheTab().undoResetButton.isEnabled());
}

// An emptying confirmed while a count of the trash still runs waits for a later pass. A reset in between is refused:
// the emptying would delete the takes it moved into the trash.
TEST_F (CacheWindow, AResetWhileAConfirmedEmptyingWaitsIsRefusedAndItsTakesStay)
{
    ASSERT_TRUE (resetOneOwnTake());

    // The file pool's jobs are held, and a count of the trash is left running.
    auto& cache = processor.getProjectCache();
    const auto pool = cache.runInBackground;
    std::mutex heldMutex;
    std::vector<ProjectCacheStore::Job> held;
    cache.runInBackground = [&] (ProjectCacheStore::Job job)
    {
        const std::lock_guard<std::mutex> lock (heldMutex);
        held.push_back (std::move (job));
    };
    const auto countHeld = [&]
    {
        const std::lock_guard<std::mutex> lock (heldMutex);
        return ! held.empty();
    };
    ASSERT_TRUE (waitUntil (
        [&]
        {
            pumpMessages();
            cache.runCacheTrashJob (false, {});
            return countHeld();
        }));
    // The count the open dialog started may have measured the trash before the reset filled it.
    cache.refreshTrashStats();

    recordOwnTake (1);
    cacheTab().onEmptyTrash();
    ASSERT_EQ (questions.size(), 2u);
    questions[1].answer (true);
    cacheTab().onResetCache();
    ASSERT_EQ (questions.size(), 3u);
    questions[2].answer (true);
    const auto* refused = toast ("Cache not reset");
    EXPECT_NE (refused, nullptr);
    if (refused != nullptr)
    {
        EXPECT_TRUE (refused->getContent().body.startsWith (trashStillBeingEmptiedText));
    }

    cache.runInBackground = pool;
    {
        const std::lock_guard<std::mutex> lock (heldMutex);
        for (auto& job : held)
            pool (std::move (job));
        held.clear();
    }
    ASSERT_TRUE (waitUntil (
        [this]
        {
            pumpMessages();
            editor->runPass();
            return toast ("Trash folder emptied") != nullptr;
        }));
    EXPECT_EQ (processor.getOwnStore().getEntryCount(), 1);
    EXPECT_EQ (ownFolder().findChildFiles (juce::File::findFiles, false, "*.kschunk").size(), 1);
}

TEST_F (CacheWindow, FolderOutcomesStandUnderTheFolder)
{
    const auto root = processor.getProjectCache().cacheRoot();
    editor->setSettingsOpen (true);
    editor->changeCacheFolderTo ({}); // the chooser was cancelled
    EXPECT_EQ (editor->getSettingsDialog().cacheTab->folderPath.text, root.getFullPathName());

    editor->changeCacheFolderTo (root.getChildFile ("inner"));
    EXPECT_EQ (processor.getProjectCache().cacheRoot(), root);
    EXPECT_TRUE (editor->getSettingsDialog().cacheTab->folderPath.problem);

    const juce::TemporaryFile elsewhere;
    recordOwnTake (3);
    editor->changeCacheFolderTo (elsewhere.getFile());
    processor.getProjectCache().waitForAttachPass();
    EXPECT_EQ (processor.getProjectCache().cacheRoot(), elsewhere.getFile());
    EXPECT_EQ (editor->getSettingsDialog().cacheTab->folderPath.text, elsewhere.getFile().getFullPathName());
    EXPECT_FALSE (editor->getSettingsDialog().cacheTab->folderPath.problem);
    EXPECT_EQ (ownFolder().findChildFiles (juce::File::findFiles, false, "*.kschunk").size(), 1);
    EXPECT_TRUE (editor->getSettingsDialog().cacheTab->defaultFolderButton.isVisible());

    cacheTab().onUseDefaultFolder();
    processor.getProjectCache().waitForAttachPass();
    EXPECT_EQ (processor.getProjectCache().cacheRoot(), engine::defaultCacheFolder());
    EXPECT_EQ (ownFolder().findChildFiles (juce::File::findFiles, false, "*.kschunk").size(), 1);
    elsewhere.getFile().deleteRecursively();
}

// The cache size set on the Cache tab sizes the running instance's peer lanes at once: at 50 MB a peer's lane
// keeps its newest takes within a fifth of it and lets the oldest go, where the size it started with held them all.
TEST_F (CacheWindow, ACacheSizeSetOnTheTabEvictsAPeersOldestTakesAtTheNewBudget)
{
    constexpr std::int64_t takeBytes = 1048576;
    processor.getPeerSlots().ensureSlot (1);
    const auto put = [this] (int beat)
    {
        auto take = toneChunk (1, beat);
        take.payload.setSize ((size_t) takeBytes, true);
        take.contentHash = 1000u + (std::uint64_t) beat;
        processor.getPeerSlots().withStore (1, [&take] (engine::ChunkStore& store)
                                            { store.put (std::move (take), false); });
    };
    const auto held = [this] (int beat)
    {
        engine::Chunk out;
        return processor.getPeerSlots().storeOf (1)->get (toneChunk (1, beat).key, out);
    };
    constexpr int takes = 14;
    for (int beat = 0; beat < takes; ++beat)
        put (beat);
    ASSERT_EQ (processor.getPeerSlots().storeOf (1)->getEntryCount(), takes) << "evicted at the starting size";

    editor->setSettingsOpen (true);
    cacheTab().maxSizeSlider.onChange (50.0f);
    cacheTab().maxSizeSlider.onCommit (50.0f);
    put (takes); // the store evicts on its next put
    const auto budget = engine::cacheBudgetBytesForMb (50) / PeerSlotTable::slotCount;
    EXPECT_EQ (processor.getPeerSlots().storeOf (1)->getEntryCount(), (int) (budget / takeBytes));
    EXPECT_FALSE (held (0)) << "the oldest take stayed";
    EXPECT_TRUE (held (takes)) << "the newest take went";
    EXPECT_EQ (engine::readCacheMaxMb (engine::settingsFile()), 50);
}

// A cache folder that stops being usable is announced once per failure, sticky, and its "Open settings" opens the
// dialog.
TEST_F (CacheWindow, AnUnusableCacheFolderIsAnnouncedOncePerFailure)
{
    const juce::TemporaryFile chosen;
    editor->changeCacheFolderTo (chosen.getFile());
    auto& cache = processor.getProjectCache();
    cache.waitForAttachPass();
    ASSERT_EQ (cache.cacheRoot(), chosen.getFile());
    // What the move set going (the instance's files that follow the project folder, a write test of the root) may
    // still be writing there, and a folder that gains a file while it is being deleted stays: it is deleted again
    // until it is gone.
    ASSERT_TRUE (
        waitUntil ([&] { return chosen.getFile().deleteRecursively() && ! chosen.getFile().exists(); }, kProbeWaitMs));
    cache.requestCacheRootProbe (true, true);
    // The probe runs on the instance's one file thread, behind whatever the start-up queued there: a bound for a
    // probe that never ends, not an expected time.
    ASSERT_TRUE (waitUntil ([&] { return cache.getCacheRootState() == ProjectCacheStore::unavailable; }, kProbeWaitMs))
        << "the root reads state " << (int) cache.getCacheRootState() << "; the folder "
        << (chosen.getFile().exists() ? "exists again" : "is gone");

    editor->announceCacheHealthIfPending();
    editor->announceCacheHealthIfPending(); // the same failure: no second toast
    int shown = 0;
    auto& toasts = editor->getToasts();
    for (int id = 1; id < 256; ++id)
        if (auto* t = toasts.findToast (id); t != nullptr && t->getContent().title == "Cache folder unavailable")
            ++shown;
    EXPECT_EQ (shown, 1);
    auto* warning = toast ("Cache folder unavailable");
    ASSERT_NE (warning, nullptr);
    EXPECT_TRUE (warning->getContent().body.startsWith ("New audio is being kept in memory and is not being saved."));
    EXPECT_EQ (warning->getContent().actionLabel, "Open settings");
    ASSERT_TRUE (warning->onAction != nullptr);
    warning->onAction();
    EXPECT_TRUE (editor->getSettingsDialog().isVisible());
}

TEST_F (CacheWindow, TheSettingsWarningFiresOncePerFailure)
{
    auto& settings = engine::settingsFile();
    const auto folder = settings.getFile().getParentDirectory();
    const auto aside = folder.getSiblingFile (folder.getFileName() + "-aside");
    const auto count = [this]
    {
        int n = 0;
        auto& toasts = editor->getToasts();
        for (int id = 1; id < 256; ++id)
            if (auto* t = toasts.findToast (id);
                t != nullptr && t->getContent().title == "Settings are not being saved")
                ++n;
        return n;
    };
    const auto breakAndCheck = [&]
    {
        ASSERT_TRUE (folder.moveFileTo (aside));
        ASSERT_TRUE (folder.replaceWithText ("not a folder"));
        settings.setValue ("testTouch", juce::Uuid().toString());
        settings.save();
        editor->refreshSettingsPersistenceState();
        editor->refreshSettingsPersistenceState(); // still failing: no second toast
    };
    const auto mend = [&]
    {
        ASSERT_TRUE (folder.deleteFile());
        ASSERT_TRUE (aside.moveFileTo (folder));
        settings.save();
        editor->refreshSettingsPersistenceState();
    };
    breakAndCheck();
    EXPECT_EQ (count(), 1);
    mend();
    breakAndCheck();
    EXPECT_EQ (count(), 2);
    mend();
    settings.removeValue ("testTouch");
    settings.save();
}

// Earlier takes kept as a reference lane whose marker cannot be written (a folder stands where the marker goes):
// the window warns once, sticky, and the Cache tab shows its row; a retry that fails again adds nothing, and once
// the folder is repaired "Retry save" writes the marker, says so and takes the warning and the row down.
TEST_F (CacheWindow, AnUnsavedReferenceWarnsOnceAndRetrySaveWritesItOnceTheFolderIsRepaired)
{
    const auto count = [this] (const juce::String& title)
    {
        int n = 0;
        auto& toasts = editor->getToasts();
        for (int id = 1; id < 256; ++id)
            if (auto* t = toasts.findToast (id);
                t != nullptr && ! toasts.isClosing (id) && t->getContent().title == title)
                ++n;
        return n;
    };
    const auto marker = processor.getProjectCache().projectFolder().getChildFile ("imported-reference.json");
    ASSERT_TRUE (marker.getChildFile ("in-the-way").create());
    recordOwnTake (0);
    recordOwnTake (1);
    const auto outcome = processor.importSelfLaneAsReferenceWithOutcome ({});
    ASSERT_TRUE (outcome.imported);
    ASSERT_FALSE (outcome.markerSaved);

    editor->setSettingsOpen (true);
    editor->refreshReferenceSaveNotice();
    editor->refreshReferenceSaveNotice();
    auto* warning = toast ("Reference plays, but is not saved");
    ASSERT_NE (warning, nullptr);
    EXPECT_EQ (count ("Reference plays, but is not saved"), 1);
    EXPECT_EQ (warning->getContent().body, "Keep this project open. Its reference lanes may not return after closing. "
                                           "Restore a writable cache folder, then retry here or in Settings > Cache.");
    EXPECT_EQ (warning->getContent().actionLabel, "Retry save");
    ASSERT_TRUE (cacheTab().referenceRow->isVisible());

    // Still in the way: the Cache tab's retry fails and changes nothing.
    cacheTab().retryReferenceButton.onClick();
    EXPECT_EQ (count ("Reference saved"), 0);
    EXPECT_EQ (count ("Reference plays, but is not saved"), 1);
    EXPECT_TRUE (cacheTab().referenceRow->isVisible());

    ASSERT_TRUE (marker.deleteRecursively());
    ASSERT_TRUE (warning->onAction != nullptr);
    warning->onAction();
    EXPECT_EQ (count ("Reference saved"), 1);
    EXPECT_EQ (toast ("Reference saved")->getContent().body,
               "The reference lanes will return when this project is reopened.");
    EXPECT_EQ (count ("Reference plays, but is not saved"), 0);
    EXPECT_TRUE (juce::JSON::parse (marker.loadFileAsString())["lanes"].size() == 1) << marker.loadFileAsString();
    editor->refreshReferenceSaveNotice();
    EXPECT_EQ (count ("Reference plays, but is not saved"), 0);
    EXPECT_FALSE (cacheTab().referenceRow->isVisible());
}

// The dialog's snapshot states what the running instance holds now: its chunk length, its captured tempo, the
// trash a reset left and whether the role is locked by a connected peer.
TEST_F (CacheWindow, TheSnapshotStatesTheRunningInstance)
{
    auto before = editor::buildSettingsSnapshot (processor, engine::settingsFile());
    EXPECT_EQ (before.resetRecoveryText, "Nothing to restore.");
    EXPECT_FALSE (before.roleLocked);
    EXPECT_TRUE (before.chunkBeatsEditable) << "a Hub alone sets its chunk length";

    processor.setChunkBeats (2.0);
    {
        auto& tempo = processor.getSessionTempo();
        const std::lock_guard<std::mutex> lock (tempo.mutex);
        tempo.tempoMap = { { 0, 126.0 } };
        tempo.currentTempoMap = tempo.tempoMap;
        tempo.hasOwnMap = true;
    }
    ASSERT_TRUE (resetOneOwnTake());
    rig.connect (1);

    const auto now = editor::buildSettingsSnapshot (processor, engine::settingsFile());
    EXPECT_EQ (now.chunkBeats, 2.0);
    EXPECT_EQ (now.sessionTempoText, "126 BPM at the playhead");
    EXPECT_TRUE (now.capturedTempoPresent);
    const auto trash = processor.getProjectCache().getTrashStats();
    ASSERT_EQ (trash.trashedTakes, 1);
    EXPECT_EQ (now.resetRecoveryText,
               editor::trashLineText (trash.trashedTakes, trash.trashBytes, trash.trashModifiedMs));
    EXPECT_TRUE (now.resetTrashPresent);
    EXPECT_TRUE (now.roleLocked) << "a Hub with a peer connected cannot change its role";
}

TEST_F (CacheWindow, TheAboutTabStatesTheInstancesFacts)
{
    processor.setHubCaptureMaster (true);
    processor.setHubAcceptSpokeCaptures (true);
    editor->setSettingsOpen (true);
    auto& about = *editor->getSettingsDialog().aboutTab;
    EXPECT_TRUE (about.hubCaptureToggle.isOn());
    EXPECT_TRUE (about.acceptCapturesToggle.isOn());
}
} // namespace
} // namespace kestrove::rewrite::testing
