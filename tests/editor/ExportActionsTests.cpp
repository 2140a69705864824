// The window's exports on a real processor whose stores hold real takes: the chooser and the external drag are
// the test's (the seams), everything behind them is the product's. Every written file is read back by programs
// that share no code with the product (soxi and flac for audio, Python's mido for MIDI).

#include "editor/PluginEditor.h"
#include "editor/export/ExportPassView.h"
#include "engine/chunks/MidiChunkPayload.h"
#include "engine/foundation/SettingsFile.h"
#include "engine/foundation/SettingsKeys.h"
#include "export/ExportPassControl.h"
#include "playback/PlaybackTestSupport.h"
#include "plugin/PluginProcessor.h"
#include "plugin/ProcessorTestSupport.h"
#include "support/IndependentMidiReader.h"
#include "support/ProcessRunner.h"
#include "support/ScriptedShellSources.h"
#include "support/SmallDisk.h"
#include "support/TestEnvironment.h"
#include "support/WaitUntil.h"
#include "widgets/KSToast.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>

namespace kestrove::rewrite::testing
{
namespace
{
using engine::Chunk;

// Two minutes is a ceiling for a loaded machine, not a delay: the waits end as soon as their
// condition holds.
constexpr int kExportWaitMs = 120000;
// How often a test exports again when the store was busy at the moment of the selection.
constexpr int kBusyRetries = 5;
// At 120 bpm and 48 kHz a beat is 24000 frames, so a take is 192000 frames, or four seconds.
constexpr int takeBeats = 8;

// For expected texts with characters outside ASCII, whose bytes must be read as UTF-8.
juce::String actionsUtf8 (const char* text)
{
    return juce::String (juce::CharPointer_UTF8 (text));
}

/** soxi's answer about a file ("-r" rate, "-b" bits, "-c" channels, "-s" samples); empty when it cannot read it. */
juce::String soxi (const juce::File& file, const char* what)
{
    const auto r = runProcess ({ "soxi", what, file.getFullPathName() });
    return r.exitCode == 0 ? r.output.trim() : juce::String();
}

// `flac -t` decodes the file without writing anything and fails on input that is not FLAC, so a
// false result also serves to show that a file is something else, such as WAV.
bool flacTestPasses (const juce::File& file)
{
    return runProcess ({ "flac", "-t", "-s", file.getFullPathName() }).exitCode == 0;
}

/** One MIDI record of a chunk payload. */
void addRecord (juce::MemoryBlock& payload, int offset, std::initializer_list<std::uint8_t> message)
{
    // A record is the offset in two bytes, low byte first, then the message length in one byte,
    // then the message. Offset 1160 is 0x0488 and is written as 88 04. Offsets count from the
    // chunk's tickStart and must stay below 65536 to fit.
    const std::uint8_t header[] = { (std::uint8_t) (offset & 0xff), (std::uint8_t) (offset >> 8),
                                    (std::uint8_t) message.size() };
    payload.append (header, sizeof (header));
    payload.append (message.begin(), message.size());
}

Chunk midiChunk (std::int32_t tickStart, std::int32_t tickEnd, juce::MemoryBlock payload, std::uint16_t stream = 1)
{
    Chunk chunk;
    chunk.key.tickStart = tickStart;
    chunk.key.tickEnd = tickEnd;
    chunk.key.streamId = stream;
    chunk.key.streamType = engine::streamTypeByte (engine::StreamType::midi);
    chunk.payload = std::move (payload);
    // Hashes chunk.payload and not the parameter, which has just been moved from.
    chunk.contentHash = engine::MidiChunkPayload().contentHash (chunk.payload);
    return chunk;
}

// The selection carries keys only, without payloads, so the window has to look the chunks up in
// the slot's store; a test that expects a file must put them there first. Slot 0 is the own lane.
shell::PlaylistLane::SelectedClipInfo actionsClipOf (const std::vector<Chunk>& chunks, int slot = 0)
{
    shell::PlaylistLane::SelectedClipInfo info;
    info.valid = true;
    info.slot = slot;
    for (const auto& c : chunks)
        info.keys.push_back (c.key);
    return info;
}

// Runs the window's exports on a real processor and replaces only the two points where the desktop
// comes in: the chooser takes its answers from `answers`, and a drag lands in `dragged`. A typical
// test records a take, queues an answer, starts an export, calls finishExport() and then reads the
// toasts, the status line and the file itself.
struct ExportWindow : ::testing::Test
{
    // Held by pointer so that a test can replace it, and declared before `editor`, which keeps a
    // reference to it and must be destroyed first.
    std::unique_ptr<PluginProcessor> processor = std::make_unique<PluginProcessor> (false);
    std::unique_ptr<PluginEditor> editor;
    std::vector<editor::FileChoice> asked;
    // One answer per chooser, taken from the front. When the queue is empty the chooser returns an
    // empty file, which is how a cancel looks.
    std::deque<juce::File> answers;
    std::vector<juce::File> dragged;
    /** Runs while the chooser is open, before it answers. */
    std::function<void()> whileChooserOpen;
    TempDir scratch { "tavorine-export-window" };

    void SetUp() override
    {
        processor->getOwnLaneMixer().crossfadeMs = 0.0f;
        open();
    }

    void TearDown() override
    {
        // The window goes first, then the exporter is waited for, so that no worker is still
        // writing when the processor and the scratch folder are destroyed.
        editor.reset();
        processor->getExporter().shutdownAndWait();
    }

    void open()
    {
        PluginEditor::Seams seams;
        seams.counter = [] { return 0x40000000u; };
        seams.sources = std::make_unique<ScriptedShellSources>();
        seams.startTimer = false;
        // Answers before it returns, so by the time a start...Export() call comes back, the window
        // has already acted on the chosen file. `asked` keeps the request for the test to inspect.
        seams.chooseFile = [this] (const editor::FileChoice& choice, std::function<void (const juce::File&)> done)
        {
            asked.push_back (choice);
            if (whileChooserOpen)
                whileChooserOpen();
            auto answer = answers.empty() ? juce::File() : answers.front();
            if (! answers.empty())
                answers.pop_front();
            done (answer);
        };
        seams.dragFileOut = [this] (const juce::File& file) { dragged.push_back (file); };
        editor = std::make_unique<PluginEditor> (*processor, std::move (seams));
        // Tests press and read the cache tab's controls through cache(), so every window is opened
        // with its settings showing.
        editor->setSettingsOpen (true);
    }

    /** A take of seeded sine on the own lane, beats 0..kBeats. */
    void recordOwnTake()
    {
        // 24000 frames per beat fit the 120 bpm given to captureTake(). The last argument selects
        // FLAC takes; false gives Opus.
        auto audio = sines ((int) (takeBeats * 24000), 440.0, 660.0, 0.25f);
        quantise24 (audio);
        putAll (processor->getOwnStore(), captureTake (audio, 120.0, 1.0, 0, takeBeats, true));
    }

    /** Waits for the export to end. The toasts shown meanwhile are kept in seenToasts: on a loaded machine the
        exporter's thread can take longer to end than a success toast stays up. */
    bool finishExport()
    {
        seenToasts.clear();
        // Messages have to be pumped while waiting, because the window learns of the export's end
        // on this thread. Both flags are awaited, since the window and the exporter each keep
        // their own.
        return waitUntil (
            [this]
            {
                pumpMessages();
                for (const auto& [title, body] : toasts())
                    seenToasts[title] = body;
                return ! editor->isExporting() && ! processor->getExporter().isExportRunning();
            },
            kExportWaitMs);
    }

    // Keyed by title, so a later toast with the same title replaces the earlier body.
    // finishExport() clears it at the start; what was shown before is found later only if it is
    // still up.
    std::map<juce::String, juce::String> seenToasts;

    /** What the last export showed and says, for a failure's message. */
    juce::String exportReport()
    {
        juce::String report = "status \"" + editor->getExportStatusText() + "\"; toasts:";
        for (const auto& [title, body] : seenToasts)
            report << " [" << title << ": " << body << "]";
        return report;
    }

    /** Whether the last mix export was refused because the store was busy at the moment it took the selection
        (another thread of the processor held it, as it may just after a take arrives). The user is told to retry;
        a test does too, a few times. */
    bool refusedAsBusy()
    {
        // Compares the full sentence. If the product's wording changes, the retries stop working
        // and busy stores show up as failing tests.
        return bodyOf ("Export failed")
               == "Session audio is busy or exceeds the export selection limit. Retry when recording has settled.";
    }

    /** Starts a session mix export to `target`, again while it is refused at once (before any worker runs) because
        the store was busy. */
    void startMixExport (const juce::File& target)
    {
        // Old toasts are dismissed first, so refusedAsBusy() can only see this attempt's refusal,
        // and each attempt queues the one answer that its chooser will take. When every attempt is
        // refused the function simply returns, and the caller's own checks then fail with the
        // refusal in their report.
        for (int attempt = 0; attempt < kBusyRetries; ++attempt)
        {
            dismissToasts();
            seenToasts.clear();
            answers.push_back (target);
            editor->startSessionMixExport (0);
            if (! refusedAsBusy())
                return;
        }
    }

    /** A toast of that title is up, or was shown while the last export ran. */
    bool sawToast (const juce::String& title) { return toastTitled (title) != nullptr || seenToasts.count (title) != 0; }

    shell::settings_tabs::CacheTab& cache() { return *editor->getSettingsDialog().cacheTab; }

    /** The live toasts, newest last: (title, body). */
    std::vector<std::pair<juce::String, juce::String>> toasts()
    {
        std::vector<std::pair<juce::String, juce::String>> out;
        auto& stack = editor->getToasts();
        // Looks toasts up by id, from 1 to 255, and passes over those already closing. A test that
        // raised more toasts than that would not see the later ones here, nor in the two functions
        // below.
        for (int id = 1; id < 256; ++id)
            if (auto* t = stack.findToast (id); t != nullptr && ! stack.isClosing (id))
                out.emplace_back (t->getContent().title, t->getContent().body);
        return out;
    }

    void dismissToasts()
    {
        for (int id = 1; id < 256; ++id)
            editor->getToasts().dismiss (id);
    }

    // The stack owns the toast returned, so use it before messages are pumped again. Of several
    // with the same title, the one with the lowest id is found.
    widgets::KSToast* toastTitled (const juce::String& title)
    {
        auto& stack = editor->getToasts();
        for (int id = 1; id < 256; ++id)
            if (auto* t = stack.findToast (id);
                t != nullptr && ! stack.isClosing (id) && t->getContent().title == title)
                return t;
        return nullptr;
    }

    // Prefers a toast still up, then one remembered by finishExport(). The fallback is a readable
    // text rather than an empty string, so a failed comparison says which toast was missing.
    juce::String bodyOf (const juce::String& title)
    {
        if (auto* t = toastTitled (title))
            return t->getContent().body;
        if (const auto seen = seenToasts.find (title); seen != seenToasts.end())
            return seen->second;
        return "(no toast \"" + title + "\")";
    }
};

//==============================================================================================================
// Session mix.

TEST_F (ExportWindow, TheMixGoesWhereTheChooserSaysWithAFormatTheWritersKnow)
{
    recordOwnTake();
    struct Case
    {
        const char* answer;
        const char* written;
        bool flac;
    };
    // An extension the writers do not know is replaced by .wav, a missing one is added, and a
    // known one keeps the case in which it was typed.
    for (const auto& c : { Case { "mix.aiff", "mix.wav", false }, Case { "mix", "mix.wav", false },
                           Case { "mix.FLAC", "mix.FLAC", true } })
    {
        SCOPED_TRACE (c.answer);
        const auto written = scratch / c.written;
        // The first two cases both write mix.wav. Left in place, the file would make the second
        // one ask whether to replace it instead of exporting.
        written.deleteFile();
        for (int attempt = 0; attempt < kBusyRetries; ++attempt)
        {
            dismissToasts();
            asked.clear();
            answers.push_back (scratch / c.answer);
            editor->startSessionMixExport (0);
            // `asked` is emptied on every attempt, so this means one chooser per start and not one
            // per case.
            ASSERT_EQ (asked.size(), 1u);
            EXPECT_EQ (asked[0].title, "Export: Session only");
            EXPECT_EQ (asked[0].start, editor::musicFolder().getChildFile ("Tavorine Mix.wav"));
            EXPECT_EQ (asked[0].patterns, "*.wav;*.flac");
            EXPECT_FALSE (asked[0].folder);
            ASSERT_TRUE (finishExport());
            if (! refusedAsBusy())
                break;
        }
        EXPECT_TRUE (
            bodyOf ("Mix exported").startsWith (juce::String (c.written) + " (Session only). Source manifest: mix-"))
            << exportReport();
        EXPECT_EQ (soxi (written, "-r"), "48000");
        EXPECT_EQ (soxi (written, "-b"), "24");
        EXPECT_EQ (soxi (written, "-c"), "2");
        // The take's length, and the one frame the renderer may add at its end.
        EXPECT_NEAR (soxi (written, "-s").getIntValue(), takeBeats * 24000, 1);
        // Checked in both directions: a .wav that held FLAC data would fail here just as a broken
        // FLAC file would.
        EXPECT_EQ (flacTestPasses (written), c.flac);
        // When the name was rewritten, nothing may be left under the name the user typed.
        EXPECT_FALSE ((scratch / c.answer).existsAsFile() && juce::String (c.answer) != c.written);
        dismissToasts();
    }
}

// The chooser can only confirm overwriting the name that was picked, out.aiff. The rewrite to
// out.wav happens afterwards, so the window has to ask about that file itself.
TEST_F (ExportWindow, AnotherFileUnderTheRewrittenNameIsReplacedOnlyWhenTheUserSaysSo)
{
    recordOwnTake();
    struct Case
    {
        const char* what;
        std::function<void()> start;
        const char* done;
    };
    for (const auto& c :
         { Case { "mix", [this] { editor->startSessionMixExport (0); }, "Mix exported" },
           Case { "guide click", [this] { editor->startGuideClickExport(); }, "Guide click exported" } })
    {
        SCOPED_TRACE (c.what);
        const auto existing = scratch / "out.wav";
        for (int attempt = 0; attempt < kBusyRetries; ++attempt)
        {
            dismissToasts();
            // Written afresh on every attempt, so a retry starts from the same file to protect.
            existing.replaceWithText ("an earlier file the user kept");
            answers.push_back (scratch / "out.aiff");
            c.start();
            pumpMessages();
            // Until the question is answered no export may start, neither in the window nor in the
            // exporter, and the file keeps its text.
            EXPECT_FALSE (editor->isExporting());
            EXPECT_FALSE (processor->getExporter().isExportRunning());
            EXPECT_EQ (existing.loadFileAsString(), "an earlier file the user kept");
            auto* question = toastTitled ("Replace out.wav?");
            ASSERT_NE (question, nullptr);
            EXPECT_EQ (question->getContent().body,
                       "The " + juce::String (c.what) + " is saved as out.wav, and a file of that name already exists in " +
                           scratch.path().getFullPathName() + ".");

            // Pressing the toast's action is the user's yes, and the export starts only now.
            // `question` is used right after it was found, with no messages pumped in between.
            question->getActionButton().onClick();
            ASSERT_TRUE (finishExport());
            if (! refusedAsBusy())
                break;
        }
        EXPECT_TRUE (sawToast (c.done)) << exportReport();
        // The path held plain text before, so a readable sample rate proves that the file was
        // replaced.
        EXPECT_EQ (soxi (existing, "-r"), "48000");
        dismissToasts();
    }
}

TEST_F (ExportWindow, RefusalsReachTheStatusLineAndAToast)
{
    recordOwnTake();
    // A chooser the user cancels changes nothing.
    editor->startSessionMixExport (1);
    // With no answer queued, the chooser was shown once and cancelled.
    ASSERT_EQ (asked.size(), 1u);
    EXPECT_EQ (asked[0].title, "Export: Session + audible references");
    EXPECT_FALSE (editor->isExporting());

    // A second export while the first runs: the first goes on, the second is reported as failed.
    startMixExport (scratch / "first.wav");
    answers.push_back (scratch.path());
    EXPECT_TRUE (editor->isExporting());
    EXPECT_FALSE (cache().exportMixButton.isEnabled());
    EXPECT_FALSE (cache().exportFlacButton.isEnabled());
    // The bytes e2 80 a6 are the UTF-8 form of the ellipsis.
    EXPECT_EQ (cache().exportMixRow->help, actionsUtf8 ("Exporting\xe2\x80\xa6 0%"));
    editor->startCacheExport (true);
    EXPECT_EQ (bodyOf ("Cache export failed"), "An export is already running");
    EXPECT_EQ (editor->getExportStatusText(), "An export is already running");
    ASSERT_TRUE (finishExport());
    // The refusal of the second export must not swallow the first one's result, and the buttons
    // come back once it has ended.
    EXPECT_TRUE (sawToast ("Mix exported"));
    EXPECT_EQ (soxi (scratch / "first.wav", "-r"), "48000");
    EXPECT_TRUE (cache().exportMixButton.isEnabled());
}

// Freeze is checked in two places with two different sentences: by the window before it opens a
// chooser, and by the service when the export starts. The test reaches both, and the wording tells
// which of them refused.
TEST_F (ExportWindow, FreezeRefusesTheMixButNeitherTheGuideClickNorTheCache)
{
    recordOwnTake();
    processor->setFreezeEnabled (true);
    editor->startSessionMixExport (0);
    EXPECT_TRUE (asked.empty()) << "refused before any chooser opens";
    EXPECT_FALSE (editor->isExporting());
    EXPECT_EQ (bodyOf ("Turn Freeze off to export"),
               "New audio keeps caching during Freeze. Turn it off before exporting the mix.");

    answers.push_back (scratch / "click.wav");
    editor->startGuideClickExport();
    ASSERT_TRUE (finishExport());
    EXPECT_TRUE (sawToast ("Guide click exported"));
    answers.push_back (scratch.path());
    editor->startCacheExport (true);
    ASSERT_TRUE (finishExport());
    EXPECT_TRUE (sawToast ("Cache exported")) << editor->getExportStatusText();
    dismissToasts();

    // Freeze switched on while the chooser is open: the service refuses with its own sentence.
    processor->setFreezeEnabled (false);
    // Switching Freeze on inside the chooser puts the change after the window's check and before
    // the service's.
    whileChooserOpen = [this] { processor->setFreezeEnabled (true); };
    answers.push_back (scratch / "frozen.wav");
    editor->startSessionMixExport (0);
    // Three choosers: the guide click, the cache and this mix. The mix refused at the top never
    // opened one.
    ASSERT_EQ (asked.size(), 3u);
    ASSERT_TRUE (finishExport());
    const juce::String sentence = "Turn Freeze off before exporting the mix so newly cached audio is included.";
    EXPECT_EQ (bodyOf ("Export failed"), sentence);
    EXPECT_EQ (editor->getExportStatusText(), sentence);
    EXPECT_FALSE ((scratch / "frozen.wav").exists());
}

TEST_F (ExportWindow, BadTargetsFailWithTheServicesWordsAndLeaveNothingUnderTheName)
{
    recordOwnTake();
    // A regular file standing where the target's parent folder should be, so nothing can be
    // created below it.
    const auto blocker = scratch / "a-file";
    blocker.replaceWithText ("not a folder");
    // A folder that already holds the very name the mix is to be saved under.
    const auto folderTarget = scratch / "taken.wav";
    folderTarget.createDirectory();
    struct Case
    {
        const char* name;
        juce::File target;
    };
    for (const auto& c :
         { Case { "parent is a file", blocker.getChildFile ("mix.wav") }, Case { "target is a folder", folderTarget } })
    {
        SCOPED_TRACE (c.name);
        dismissToasts();
        answers.push_back (c.target);
        editor->startSessionMixExport (0);
        ASSERT_TRUE (finishExport());
        EXPECT_TRUE (sawToast ("Export failed")) << c.name;
        EXPECT_NE (editor->getExportStatusText(), "");
        EXPECT_FALSE (c.target.existsAsFile());
    }
    // Both obstacles must survive the failed exports unchanged.
    EXPECT_EQ (blocker.loadFileAsString(), "not a folder");
    EXPECT_TRUE (folderTarget.isDirectory());

    // A symlink to another file: the link is replaced by the mix, the file it pointed at is left alone.
    const auto other = scratch / "other.txt";
    other.replaceWithText ("someone else's file");
    const auto link = scratch / "linked.wav";
    // The call makes `link` point at `other`. A writer that opened the target in place would
    // follow the link and overwrite other.txt.
    ASSERT_TRUE (other.createSymbolicLink (link, true));
    startMixExport (link);
    ASSERT_TRUE (finishExport());
    EXPECT_TRUE (sawToast ("Mix exported"));
    EXPECT_EQ (other.loadFileAsString(), "someone else's file");
    // The name is now an ordinary file, so the finished mix took the place of the link itself.
    EXPECT_FALSE (link.isSymbolicLink());
    EXPECT_EQ (soxi (link, "-r"), "48000");
}

TEST_F (ExportWindow, ADiskThatFillsDuringTheWriteLeavesNoFileUnderTheName)
{
    // The mix needs about 192000 frames * 2 channels * 3 bytes = 1152000 bytes, far more than 64
    // KB, so the disk runs full in the middle of the write.
    SmallDisk disk (SmallDisk::pagesFor (64 * 1024));
    // Without the small disk there is nothing to test, so the test is skipped with the reason
    // instead of failing.
    if (! disk.mounted())
        GTEST_SKIP() << disk.whyNot();
    recordOwnTake();
    answers.push_back (disk / "mix.wav");
    editor->startSessionMixExport (0);
    ASSERT_TRUE (finishExport());
    EXPECT_TRUE (sawToast ("Export failed"));
    EXPECT_FALSE ((disk / "mix.wav").exists());
    // Looks at the whole disk and not just at mix.wav, so a partial file left under a different
    // .wav name would be caught as well.
    EXPECT_EQ (disk.path().getNumberOfChildFiles (juce::File::findFilesAndDirectories | juce::File::ignoreHiddenFiles,
                                                  "*.wav"),
               0);
}

TEST_F (ExportWindow, AWindowClosedMidExportDropsTheOutcomeAndTheExportFinishes)
{
    recordOwnTake();
    startMixExport (scratch / "late.wav");
    // The window has to be closed while the worker is still running, otherwise the case is not
    // reached.
    EXPECT_TRUE (processor->getExporter().isExportRunning()) << exportReport();
    editor.reset();
    ASSERT_TRUE (waitUntil (
        [this]
        {
            // Pumping delivers whatever the worker posts for the window that is gone; handling it
            // must not touch the destroyed editor.
            pumpMessages();
            return ! processor->getExporter().isExportRunning();
        },
        kExportWaitMs));
    // Takes in messages posted around the moment the exporter reported its end.
    pumpMessages();
    EXPECT_EQ (soxi (scratch / "late.wav", "-r"), "48000");
    // A fresh window on the same processor must not inherit the old window's export or its toast.
    open();
    pumpMessages();
    EXPECT_TRUE (toasts().empty());
    EXPECT_FALSE (editor->isExporting());
}

//==============================================================================================================
// Guide click and cache.

TEST_F (ExportWindow, TheGuideClickAndTheCacheExportReportTheirFiles)
{
    recordOwnTake();
    // The name has no extension, so .wav is added, as for the mix.
    answers.push_back (scratch / "click");
    editor->startGuideClickExport();
    ASSERT_EQ (asked.size(), 1u);
    EXPECT_EQ (asked[0].title, "Export guide click (WAV or FLAC)");
    EXPECT_EQ (asked[0].start.getFileName(), "Tavorine Guide Click.wav");
    ASSERT_TRUE (finishExport());
    EXPECT_EQ (bodyOf ("Guide click exported"), "click.wav");
    EXPECT_EQ (soxi (scratch / "click.wav", "-r"), "48000");

    // Both rounds choose the same parent. The second must not write into the first one's folder,
    // so it gets a numbered name.
    for (const auto* folder : { "Tavorine Cache Export", "Tavorine Cache Export (2)" })
    {
        answers.push_back (scratch.path());
        editor->startCacheExport (true);
        EXPECT_EQ (asked.back().title, "Choose a folder for the cache export");
        EXPECT_TRUE (asked.back().folder);
        ASSERT_TRUE (finishExport());
        EXPECT_TRUE ((scratch / folder).isDirectory()) << folder;
        EXPECT_TRUE ((scratch / folder).getChildFile ("manifest.csv").existsAsFile());
        // One lane gives one stem, and the eight-beat take gives eight take files, one per beat.
        EXPECT_TRUE (editor->getExportStatusText().startsWith ("1 stems and " + juce::String (takeBeats) +
                                                               " take files written to " + folder +
                                                               actionsUtf8 (" \xc2\xb7 ")))
            << editor->getExportStatusText();
    }
}

// The status line and the toast name the codec the takes were carried in: Opus, FLAC (FLAC streaming on) or both.
TEST_F (ExportWindow, TheCacheExportSaysWhatItsTakesWereDecodedFrom)
{
    struct Case
    {
        const char* name;
        int opusBeats;
        const char* status;
        const char* toast;
    };
    // `opusBeats` is the number of beats, from the start, that are carried in Opus; the rest of
    // the eight are FLAC. 8 gives Opus only, 0 FLAC only, and 4 half of each.
    const Case cases[] = {
        { "Opus", takeBeats, "decoded from Opus 192 kbps, not a lossless recording.",
          "decoded from Opus (not lossless)" },
        { "FLAC", 0, "decoded from FLAC, a lossless recording.", "decoded from FLAC (lossless)" },
        { "both", takeBeats / 2, "decoded from Opus 192 kbps and FLAC, only the FLAC takes are lossless.",
          "decoded from Opus and FLAC (partly lossless)" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // The window refers to the processor and the exporter's worker may still be using it, so
        // both are ended before the processor is replaced. A new processor also means an empty
        // store, without the previous case's takes.
        editor.reset();
        processor->getExporter().shutdownAndWait();
        processor = std::make_unique<PluginProcessor> (false);
        open();

        auto audio = sines ((int) (takeBeats * 24000), 440.0, 660.0, 0.25f);
        quantise24 (audio);
        // In the pure cases one of these two calls covers zero beats and adds no take.
        putAll (processor->getOwnStore(), captureTake (audio, 120.0, 1.0, 0, c.opusBeats, false));
        putAll (processor->getOwnStore(), captureTake (audio, 120.0, 1.0, c.opusBeats, takeBeats - c.opusBeats, true));

        // Each case gets its own parent, because a shared one would turn the expected folder name
        // into "Tavorine Cache Export (2)".
        const auto parent = scratch / c.name;
        ASSERT_TRUE (parent.createDirectory());
        answers.push_back (parent);
        editor->startCacheExport (false);
        ASSERT_TRUE (finishExport());
        EXPECT_EQ (editor->getExportStatusText(), "1 stems and " + juce::String (takeBeats) +
                                                      " take files written to Tavorine Cache Export" +
                                                      actionsUtf8 (" \xc2\xb7 ") + c.status);
        EXPECT_EQ (bodyOf ("Cache exported"), "1 stems" + actionsUtf8 (" \xc2\xb7 ") + juce::String (takeBeats) +
                                                  " take files" + actionsUtf8 (" \xc2\xb7 ") + c.toast);
    }
}

//==============================================================================================================
// The export pass, driven through the recorder's audio half as the audio callback drives it.

struct ExportPassWindow : ExportWindow
{
    // Ten milliseconds at 48 kHz.
    static constexpr int kBlock = 480;
    juce::AudioBuffer<float> block { 2, kBlock };
    // The transport's position in quarter notes. It carries over from one play() to the next, and
    // a test changes it directly to make the transport jump.
    double ppq = 0.0;

    void SetUp() override
    {
        ExportWindow::SetUp();
        // The recorder is told the channel count and rate before the first block, as a host
        // prepares a plugin before it processes.
        processor->getExportPass().prepareForHost (2, 48000.0);
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < kBlock; ++i)
                block.setSample (ch, i, 0.1f * std::sin ((float) i * 0.05f));
    }

    void TearDown() override
    {
        editor.reset();
        ExportWindow::TearDown();
    }

    /** Blocks of the playing transport from ppq on (120 bpm: 480 frames are a twentieth of a beat). */
    void play (int blocks, bool playing = true)
    {
        // Each playing block moves ppq by 480 / 24000 = 0.02, so 50 blocks make a beat. Stopped
        // blocks still reach the recorder but leave the position where it is.
        for (int b = 0; b < blocks; ++b)
        {
            processor->getExportPass().processBlock (block, playing, ppq, 120.0, 48000.0, true);
            if (playing)
                ppq += kBlock / 24000.0;
        }
    }

    int state() { return processor->getExportPass().getState(); }

    // Keeps feeding stopped blocks while it waits, because the recorder's state also moves on
    // inside processBlock(); waiting alone might never reach the wanted state.
    bool settle (int wanted)
    {
        return waitUntil (
            [this, wanted]
            {
                play (1, false);
                return state() == wanted;
            },
            kExportWaitMs);
    }
};

TEST_F (ExportPassWindow, ArmRecordFinishShowsEachStateAndAnnouncesTheFile)
{
    cache().armPassButton.onClick();
    play (1, false); // the audio callback takes the arm while the transport stands
    editor->refreshSettingsDialog();
    EXPECT_EQ (cache().armPassButton.getText(), "Disarm");
    EXPECT_TRUE (cache().exportPassRow->help.startsWith ("Armed. Play from bar 1;"));
    // A single playing block at position 0 is enough to turn the armed pass into a recording one.
    play (1);
    ASSERT_EQ (state(), engine::exportpass::Recorder::recording);
    play (200); // 2 s: four beats
    editor->refreshSettingsDialog();
    // 201 blocks have played by now: 4.02 beats, which is in bar 2 of 4/4, and 2.01 seconds, shown
    // as 0:02.
    EXPECT_EQ (cache().armPassButton.getText(), "Finish pass now");
    EXPECT_TRUE (cache().exportPassRow->help.startsWith (actionsUtf8 ("Recording bar 2 \xc2\xb7 0:02 \xc2\xb7 ")))
        << cache().exportPassRow->help;

    // One button arms, disarms and finishes; what it does follows the recorder's state, as its
    // text does.
    cache().armPassButton.onClick(); // Finish pass now
    ASSERT_TRUE (settle (engine::exportpass::Recorder::complete));
    // The window's timer is off in these tests, so the outcome is announced by a direct call.
    editor->announceExportPassOutcome();
    const auto file = processor->getExportPass().getDisplayFile();
    EXPECT_TRUE (file.getFileName().startsWith ("Tavorine Export Pass "));
    EXPECT_EQ (file.getParentDirectory(), editor::musicFolder().getChildFile ("Tavorine Exports"));
    EXPECT_TRUE (bodyOf ("Export pass complete").startsWith (actionsUtf8 ("0:02 \xc2\xb7 ")))
        << bodyOf ("Export pass complete");
    EXPECT_TRUE (bodyOf ("Export pass complete").endsWith ("lossless capture of this machine's bus"));
    EXPECT_TRUE (flacTestPasses (file));
    EXPECT_EQ (soxi (file, "-b"), "24");
    editor->refreshSettingsDialog();
    EXPECT_TRUE (cache().showPassButton.isEnabled());
    EXPECT_TRUE (cache().exportPassRow->help.startsWith ("Pass complete: " + file.getFileName()));

    // A new window on the completed pass raises nothing.
    editor.reset();
    open();
    editor->announceExportPassOutcome();
    EXPECT_TRUE (toasts().empty());
}

TEST_F (ExportPassWindow, ASecondPassInTheSameSecondIsNumberedAndASeekCancels)
{
    // Whatever second the arm lands in, a pass of that second is already there.
    const auto folder = ExportPassControl::exportFolder();
    folder.createDirectory();
    const auto now = juce::Time::getCurrentTime();
    // Thirty consecutive seconds of file names are occupied, from now on, so the arm below finds
    // its name taken even if the clock moves on in between.
    for (int s = 0; s < 30; ++s)
        ExportPassControl::targetFor (folder, now + juce::RelativeTime::seconds (s)).replaceWithText ("earlier");
    cache().armPassButton.onClick();
    // The target is chosen when the pass is armed, so it can be read before a block has been
    // played.
    const auto file = processor->getExportPass().getDisplayFile();
    EXPECT_TRUE (file.getFileName().endsWith (" (2).flac")) << file.getFileName();

    play (10);
    // After ten blocks the next position should be 0.2; it arrives as 8.2, which the recorder
    // takes for a seek.
    ppq += 8.0; // the transport jumped
    play (1);
    ASSERT_TRUE (settle (engine::exportpass::Recorder::cancelled));
    editor->announceExportPassOutcome();
    // Reason 1 is the transport jump, as the next line confirms by its wording.
    EXPECT_EQ (bodyOf ("Export pass cancelled"), editor::passCancelText (1));
    EXPECT_TRUE (editor::passCancelText (1).startsWith ("Take cancelled: the transport jumped mid-pass."));
    // The audio thread cancels the pass; the recorder's own thread then drops its file.
    EXPECT_TRUE (waitUntil ([&] { return ! file.existsAsFile(); }, kExportWaitMs));
    // The placeholders lie in the real export folder and not in `scratch`, so they have to be
    // removed by hand.
    for (int s = 0; s < 30; ++s)
        ExportPassControl::targetFor (folder, now + juce::RelativeTime::seconds (s)).deleteFile();

    // Not capturing: nothing is armed.
    processor->setHubCaptureMaster (false);
    cache().armPassButton.onClick();
    EXPECT_NE (toastTitled ("Can't arm the export pass"), nullptr);
    // Still the state left by the cancelled pass: the refused arm did not reach the recorder.
    EXPECT_EQ (state(), engine::exportpass::Recorder::cancelled);
}

TEST (ExportPassView, TextsOfTheRow)
{
    // Durations come from frames and the sample rate. Minutes are not folded into hours, so 3600 s
    // reads 60:00, and a rate of zero gives 0:00 instead of a division by zero.
    EXPECT_EQ (editor::formatPassDuration (61 * 48000, 48000.0), "1:01");
    EXPECT_EQ (editor::formatPassDuration (3600LL * 48000, 48000.0), "60:00");
    EXPECT_EQ (editor::formatPassDuration (48000, 0.0), "0:00");
    // Bars count from 1 and the position is in quarter notes. A bar of 6/8 is three quarters long,
    // so position 6.0 is the start of bar 3, while 7.99 in 4/4 is still in bar 2.
    EXPECT_EQ (editor::passBar (7.99, 4, 4), 2);
    EXPECT_EQ (editor::passBar (6.0, 6, 8), 3);
    EXPECT_EQ (editor::passBar (0.0, 4, 4), 1);
    // Units step by 1024: 1536 / 1024 = 1.5 KB, and 8808038 / 1048576 is about 8.4 MB. One byte
    // takes the singular.
    EXPECT_EQ (editor::formatPassSize (1), "1 byte");
    EXPECT_EQ (editor::formatPassSize (1023), "1023 bytes");
    EXPECT_EQ (editor::formatPassSize (1536), "1.5 KB");
    EXPECT_EQ (editor::formatPassSize (8808038), "8.4 MB");

    editor::ExportPassFacts facts;
    facts.state = 4;
    facts.file = juce::File ("/music/Tavorine Exports/pass.flac");
    facts.sampleRate = 48000.0;
    // 268435456 is 256 * 1024 * 1024. The cap is inclusive: a file of exactly that size can be
    // sent, one byte more cannot.
    for (const auto& [bytes, sendable] : { std::pair<juce::int64, bool> { 268435456, true }, { 268435457, false } })
    {
        facts.bytes = bytes;
        const auto view = editor::describeExportPass (facts, [] { return true; });
        EXPECT_EQ (view.sendEnabled, sendable) << bytes;
        EXPECT_EQ (view.hint.contains ("Larger than the 256 MB chat cap"), ! sendable) << bytes;
    }
    facts.state = 3;
    EXPECT_FALSE (editor::describeExportPass (facts, {}).armEnabled);
}

//==============================================================================================================
// MIDI drag-out.

struct MidiDragWindow : ExportWindow
{
    void SetUp() override
    {
        // GoogleTest still calls TearDown() after a skip in SetUp(). That works without the base
        // SetUp() because the processor is made as a member and resetting an empty `editor` does
        // nothing.
        if (! midiReaderAvailable())
            GTEST_SKIP() << "python3 with mido is not installed";
        ExportWindow::SetUp();
        // midiFolder() is built from this folder, so an empty path would make the later checks
        // look in the wrong place.
        ASSERT_FALSE (processor->getProjectCache().projectFolder().getFullPathName().isEmpty());
    }

    juce::File midiFolder() { return processor->getProjectCache().projectFolder().getChildFile ("midi-export"); }

    void setTempoMap (std::vector<TempoPoint> points)
    {
        auto& tempo = processor->getSessionTempo();
        // The map and its spans are changed together under the lock, as other threads of the
        // processor may read them.
        const std::lock_guard<std::mutex> lock (tempo.mutex);
        tempo.tempoMap = std::move (points);
        // One span from 0 to the largest 32-bit integer, so the map counts as the session's own at
        // every tick a test uses.
        tempo.ownSpans = { { 0, 2147483647 } };
    }
};

TEST_F (MidiDragWindow, AClipDragsOutWithItsNotesOnTheSessionTempo)
{
    // Bars 2-3 in 4/4: a note at 5000 (origin 3840), an overlapping second note-on, a controller (dropped).
    juce::MemoryBlock first, second;
    // Record offsets count from the chunk's start, so the session tick 5000 is written as 5000 -
    // 3840 = 1160. Status 0x90 is a note-on and 0x80 a note-off on channel 0; 0x91 and 0x81 are
    // the same on channel 1.
    addRecord (first, 5000 - 3840, { 0x90, 60, 100 });
    addRecord (first, 5100 - 3840, { 0xb0, 7, 90 });
    addRecord (first, 5500 - 3840, { 0x90, 60, 80 });
    addRecord (first, 6000 - 3840, { 0x80, 60, 0 });
    addRecord (second, 100, { 0x91, 64, 70 });
    addRecord (second, 900, { 0x81, 64, 0 });
    std::vector<Chunk> chunks { midiChunk (3840, 7680, first), midiChunk (7680, 11520, second) };
    putAll (processor->getOwnStore(), chunks);
    // The point at 3840 repeats 120 and must not add an event. The change to 90 at 9600 falls
    // inside the clip.
    setTempoMap ({ { 0, 120.0 }, { 3840, 120.0 }, { 9600, 90.0 } });

    // Dragged out of the playlist in the window, as the user does it.
    auto& playlist = editor->getActiveBody().playlist;
    ASSERT_TRUE (playlist.onDragClipOut != nullptr);
    playlist.onDragClipOut (actionsClipOf (chunks));
    ASSERT_EQ (dragged.size(), 1u) << (toasts().empty() ? juce::String() : toasts().back().second);
    const auto name =
        processor->getDisplayName().trim().isEmpty() ? juce::String ("Tavorine") : processor->getDisplayName().trim();
    // A 4/4 bar is 4 * 960 = 3840 ticks. The clip begins at 3840, the start of bar 2, and ends at
    // 11520, the end of bar 3; the end is exclusive, so bar 4 is not named.
    EXPECT_EQ (dragged[0], midiFolder().getChildFile (name + " bars 2-3.mid"));
    const auto midi = readMidiFile (dragged[0]);
    ASSERT_TRUE (midi.read) << midi.error;
    EXPECT_EQ (midi.format, 0);
    EXPECT_EQ (midi.tracks, 1);
    EXPECT_EQ (midi.ticksPerQuarter, 960);
    const auto sig = midi.ofType ("time_signature");
    ASSERT_EQ (sig.size(), 1u);
    EXPECT_EQ (sig[0].values, (std::vector<int> { 4, 4, 1, 96 }));
    const auto tempos = midi.ofType ("set_tempo");
    ASSERT_EQ (tempos.size(), 2u);
    EXPECT_EQ (tempos[0].tick, 0);
    // MIDI files store tempo as microseconds per quarter note: 60000000 / 120 = 500000, and
    // 60000000 / 90 rounds to 666667.
    EXPECT_EQ (tempos[0].values[0], 500000);
    // Ticks in the file count from the clip's start, so 9600 becomes 5760.
    EXPECT_EQ (tempos[1].tick, 9600 - 3840);
    EXPECT_EQ (tempos[1].values[0], 666667);

    struct Note
    {
        juce::int64 tick;
        const char* type;
        std::vector<int> values;
    };
    // The second note-on for key 60 arrives while that key still sounds, so a note-off is put in
    // front of it at the same tick, 1660. The second chunk's note at offset 100 lies at 7680 + 100
    // - 3840 = 3940.
    const std::vector<Note> expected {
        { 1160, "note_on", { 0, 60, 100 } }, { 1660, "note_off", { 0, 60, 0 } }, { 1660, "note_on", { 0, 60, 80 } },
        { 2160, "note_off", { 0, 60, 0 } },  { 3940, "note_on", { 1, 64, 70 } }, { 4740, "note_off", { 1, 64, 0 } },
    };
    std::vector<MidiFileEvent> notes;
    // Everything that is not a note is filtered out, while the file's order is kept; the
    // off-before-on order at 1660 depends on that.
    for (const auto& e : midi.events)
        if (e.type == "note_on" || e.type == "note_off")
            notes.push_back (e);
    ASSERT_EQ (notes.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
    {
        EXPECT_EQ (notes[i].tick, expected[i].tick) << i;
        EXPECT_EQ (notes[i].type, expected[i].type) << i;
        EXPECT_EQ (notes[i].values, expected[i].values) << i;
    }
    EXPECT_TRUE (toasts().empty());
}

TEST_F (MidiDragWindow, RefusalsAndLargeClipsSayWhatHappened)
{
    juce::MemoryBlock controllers, trailing;
    addRecord (controllers, 0, { 0xb0, 7, 90 });
    addRecord (trailing, 0, { 0x90, 60, 100 });
    // One stray byte after a complete record makes the payload malformed. The note in front of it
    // is not salvaged: the clip is reported as holding no notes.
    trailing.append ("x", 1);
    const std::vector<Chunk> controllerOnly { midiChunk (0, 3840, controllers) };
    // Stream 2 keeps this chunk apart from the controller-only one on stream 1.
    const std::vector<Chunk> invalid { midiChunk (3840, 7680, trailing, 2) };
    putAll (processor->getOwnStore(), controllerOnly);
    putAll (processor->getOwnStore(), invalid);
    auto audio = sines (24000, 440.0, 440.0, 0.25f);
    // Never put into a store. The refusal still says "audio", so the kind is read from the keys
    // alone.
    const auto audioTake = captureTake (audio, 120.0, 1.0, 0, 1, false);
    shell::PlaylistLane::SelectedClipInfo none;
    none.valid = true;

    struct Case
    {
        const char* name;
        shell::PlaylistLane::SelectedClipInfo info;
        const char* body;
    };
    // Every refusal uses the same title and differs only in its body, so the toasts are dismissed
    // between cases to keep an earlier body from being read.
    for (const auto& c : { Case { "no keys", none, "Nothing selected to drag out." },
                           Case { "audio", actionsClipOf (audioTake),
                                  "That clip is audio, not MIDI. Only MIDI clips drag out as a file." },
                           Case { "no store", actionsClipOf (controllerOnly, 4),
                                  "That lane's cache is not loaded, so there is nothing to write." },
                           Case { "controllers only", actionsClipOf (controllerOnly),
                                  "That MIDI clip holds no notes, so there is nothing to write." },
                           Case { "invalid payload", actionsClipOf (invalid),
                                  "That MIDI clip holds no notes, so there is nothing to write." } })
    {
        SCOPED_TRACE (c.name);
        dismissToasts();
        editor->dragMidiClipOut (c.info);
        EXPECT_EQ (bodyOf ("Could not export that MIDI clip"), c.body);
    }
    EXPECT_TRUE (dragged.empty());
    // A refusal must come before anything is written, so not even an empty file may remain.
    EXPECT_EQ (midiFolder().getNumberOfChildFiles (juce::File::findFiles), 0);

    // 100000 notes over 25 chunks of 4000: all of them in the file.
    std::vector<Chunk> many;
    // 25 chunks of 2000 notes make 50000 note-ons and as many note-offs.
    for (int c = 0; c < 25; ++c)
    {
        juce::MemoryBlock payload;
        for (int n = 0; n < 2000; ++n)
        {
            // Each note ends one tick after it starts, so no two overlap and no extra note-offs
            // are needed. The last offset is 3999, within the chunk's 7680 ticks and the record's
            // two bytes.
            addRecord (payload, n * 2, { 0x90, (std::uint8_t) (36 + n % 48), 100 });
            addRecord (payload, n * 2 + 1, { 0x80, (std::uint8_t) (36 + n % 48), 0 });
        }
        many.push_back (midiChunk (c * 7680, (c + 1) * 7680, payload, 3));
    }
    putAll (processor->getOwnStore(), many);
    editor->dragMidiClipOut (actionsClipOf (many));
    ASSERT_EQ (dragged.size(), 1u);
    const auto midi = readMidiFile (dragged[0]);
    ASSERT_TRUE (midi.read) << midi.error;
    EXPECT_EQ (midi.ofType ("note_on").size(), 50000u);
    EXPECT_EQ (midi.ofType ("note_off").size(), 50000u);
}

TEST_F (MidiDragWindow, TheTempoMapDragsOutWithTheSessionsTempoAndMetre)
{
    // 120.0004 is too close to 120 to count as a change and gets no event, so four points give
    // three tempos.
    setTempoMap ({ { 0, 120.0 }, { 3840, 120.0004 }, { 7680, 140.0 }, { 11520, 300.0 } });
    editor->exportTempoMapForDrag();
    ASSERT_EQ (dragged.size(), 1u);
    EXPECT_TRUE (dragged[0].getFileName().endsWith (" tempo map.mid"));
    EXPECT_EQ (dragged[0].getParentDirectory(), midiFolder());
    const auto midi = readMidiFile (dragged[0]);
    ASSERT_TRUE (midi.read) << midi.error;
    const auto tempos = midi.ofType ("set_tempo");
    ASSERT_EQ (tempos.size(), 3u);
    EXPECT_EQ (tempos[0].tick, 0);
    EXPECT_EQ (tempos[0].values[0], 500000);
    EXPECT_EQ (tempos[1].tick, 7680);
    // 60000000 / 140 rounds to 428571, and 60000000 / 300 is exactly 200000.
    EXPECT_EQ (tempos[1].values[0], 428571);
    EXPECT_EQ (tempos[2].tick, 11520);
    EXPECT_EQ (tempos[2].values[0], 200000);
    EXPECT_EQ (midi.ofType ("time_signature").size(), 1u);
    ASSERT_EQ (midi.ofType ("end_of_track").size(), 1u);
    // The track ends at the last tempo point, since there are no notes to carry it further.
    EXPECT_EQ (midi.ofType ("end_of_track")[0].tick, 11520);
    EXPECT_TRUE (midi.ofType ("note_on").empty());

    // Empty map: the host's tempo and one bar.
    setTempoMap ({});
    editor->exportTempoMapForDrag();
    ASSERT_EQ (dragged.size(), 2u);
    const auto empty = readMidiFile (dragged[1]);
    ASSERT_EQ (empty.ofType ("set_tempo").size(), 1u);
    // 3840 ticks are one bar of 4/4 at 960 ticks per quarter.
    EXPECT_EQ (empty.ofType ("end_of_track")[0].tick, 3840);
}
// Places a script named zenity at the front of PATH, so the real launching code runs against a
// program whose arguments and answer the test controls.
TEST (ExportChoosers, TheDesktopsChooserIsAskedAndItsAnswerComesBack)
{
    TempDir dir { "tavorine-chooser" };
    const auto bin = dir / "bin";
    bin.createDirectory();
    const auto log = dir / "asked.txt";
    const auto stub = bin.getChildFile ("zenity");
    // The script writes its arguments to the log, one per line, and prints the chosen path as
    // zenity does. The explicit "\n" matters: JUCE writes "\r\n" by default, and a carriage return
    // after /bin/sh would keep the script from starting.
    stub.replaceWithText ("#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + log.getFullPathName() + "\"\necho \"" +
                              (dir / "mix.flac").getFullPathName() + "\"\n",
                          false, false, "\n");
    stub.setExecutePermission (true);
    // The stub's folder comes first so that it is found before an installed zenity, and the rest
    // of PATH stays usable.
    const ScopedEnv path ("PATH", bin.getFullPathName() + ":" +
                                      juce::SystemStats::getEnvironmentVariable ("PATH", "/usr/bin:/bin"));

    editor::FileChoosers choosers;
    editor::FileChoice choice;
    choice.title = "Export: Session only";
    choice.start = dir / "Tavorine Mix.wav";
    choice.patterns = "*.wav;*.flac";
    // Optional, because an empty file would itself be an answer, the one for a cancel; only a
    // missing value means that the chooser has not replied yet.
    std::optional<juce::File> answer;
    const auto workingFolder = juce::File::getCurrentWorkingDirectory();
    choosers.launch (choice, [&answer] (const juce::File& f) { answer = f; });
    // The host's working folder is its own again once the chooser is up.
    EXPECT_EQ (juce::File::getCurrentWorkingDirectory().getFullPathName(), workingFolder.getFullPathName());
    // launch() returns while the chooser is still open, and the answer arrives through the message
    // loop, which has to be pumped here.
    ASSERT_TRUE (waitUntil (
        [&answer]
        {
            pumpMessages();
            return answer.has_value();
        },
        30000));
    EXPECT_EQ (*answer, dir / "mix.flac");
    const auto asked = juce::StringArray::fromLines (log.loadFileAsString());
    EXPECT_TRUE (asked.contains ("--save"));
    EXPECT_TRUE (asked.contains ("--confirm-overwrite"));
    EXPECT_TRUE (asked.contains ("--title=Export: Session only"));
    // Only the bare name is passed. The folder reaches the chooser as the working folder it is
    // started in, which is why that folder is checked above.
    EXPECT_TRUE (asked.contains ("--filename=Tavorine Mix.wav"));
}
} // namespace
} // namespace kestrove::rewrite::testing
