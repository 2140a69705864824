// Every way out of the window to a file: the Cache tab's exports (session mix with its scope menu, guide click,
// the cache's stems and takes), the live export pass, and the MIDI files dragged into the DAW (a clip, the tempo
// map). The exports run on the export service's worker; their progress and outcome come back to the message thread
// through callbacks that hold the window weakly, so a window closed mid-export drops them and the export finishes
// on its own.

#include "editor/PluginEditor.h"
#include "engine/foundation/DiagnosticsLog.h"
#include "engine/foundation/FileNameSanitiser.h"
#include "engine/timeline/HostTransportSnapshot.h"
#include "export/ExportPassControl.h"
#include "export/MidiDragFile.h"
#include "export/SessionMixRequest.h"
#include "plugin/PluginProcessor.h"

namespace kestrove::rewrite
{
namespace
{
// Turns button presses and drags into work for the exporter, the export pass and the MIDI writer,
// and their outcomes into status text and toasts. For a mix or guide click, the chooser gives a
// name, the extension is settled, a replace question may follow, then beginExport marks the window
// busy and the matching announce method clears the mark. exporting, exportProgress and
// exportStatusText carry that state, and applyExportFields copies them into the settings snapshot.
// The export pass is followed by comparing its state with lastExportPassState. MIDI drags run
// straight through: gather, write, drag.
constexpr const char* kMixFileName = "Tavorine Mix.wav";
constexpr const char* kGuideClickFileName = "Tavorine Guide Click.wav";
constexpr const char* kAudioPatterns = "*.wav;*.flac";
constexpr const char* kMidiClipTitle = "Could not export that MIDI clip";
constexpr const char* kNoProjectFolder = "No project cache folder yet, so there is nowhere to write the file.";
constexpr const char* kNoNotes = "That MIDI clip holds no notes, so there is nothing to write.";

// Text with bytes beyond ASCII has to come through here, because juce::String's plain const char*
// constructor is meant for ASCII only.
juce::String exportUtf8 (const char* text)
{
    return juce::String (juce::CharPointer_UTF8 (text));
}

// The two escaped bytes are the UTF-8 form of the middle dot, with a space on either side.
juce::String dotJoin()
{
    return exportUtf8 (" \xc2\xb7 ");
}

// Any scope other than 1 reads as session only, the same rule runMixExport uses to pick the
// MixScope, so the wording and the exported content agree.
juce::String scopeName (int scope)
{
    return scope == 1 ? "Session + audible references" : "Session only";
}

void logExport (const juce::String& text)
{
    engine::logToDiagnostics ("EDITOR: " + text);
}

/** The session tempo map, copied under its lock. */
engine::TempoMap sessionTempoMap (PluginProcessor& processor)
{
    auto& tempo = processor.getSessionTempo();
    // The lock is needed only while the map is built. Callers receive a value and can hand it to
    // the exporter or the MIDI writer without holding the mutex.
    const std::lock_guard<std::mutex> lock (tempo.mutex);
    return engine::TempoMap::fromSessionTempo (tempo);
}

/** What the cache export's takes were decoded from, for the status line and the toast. Opus is the default
    when no audio take was met, as nothing else can have been captured then. */
struct CacheSourceWording
{
    // Ends the status line, so it closes with a full stop, while toast is a shorter fragment
    // placed last in the toast's body. Both point at string literals, so nothing has to own or
    // free them.
    const char* status;
    const char* toast;
};

CacheSourceWording cacheSourceWording (const ExportService::CacheExportOutcome& outcome)
{
    // The mixed case must be tested first: the next test would match it too and call a partly Opus
    // export lossless. Three FLAC and two Opus takes give the partly lossless wording, three FLAC
    // and no Opus takes give the lossless one.
    if (outcome.losslessTakes > 0 && outcome.opusTakes > 0)
        return { "decoded from Opus 192 kbps and FLAC, only the FLAC takes are lossless.",
                 "decoded from Opus and FLAC (partly lossless)" };
    if (outcome.losslessTakes > 0)
        return { "decoded from FLAC, a lossless recording.", "decoded from FLAC (lossless)" };
    return { "decoded from Opus 192 kbps, not a lossless recording.", "decoded from Opus (not lossless)" };
}

// A name made only of blanks counts as missing, so a file name is not built from nothing but
// spaces.
juce::String authorOr (const juce::String& name)
{
    const auto trimmed = name.trim();
    return trimmed.isNotEmpty() ? trimmed : juce::String (mididrag::fallbackAuthor);
}
} // namespace

// cacheTab and syncTab are dereferenced here, so both must exist before this runs. These callbacks
// hold a bare this because they sit in widgets reached through the window's own members; the
// asynchronous callbacks further down can outlive the window and use a SafePointer instead.
void PluginEditor::wireExportActions()
{
    auto& cache = *settingsDialog.cacheTab;
    cache.onExportMix = [this] { showMixScopeMenu(); };
    cache.onExportGuideClick = [this] { startGuideClickExport(); };
    cache.onExportCache = [this] (bool flac) { startCacheExport (flac); };
    cache.onArmExportPass = [this] { armExportPass(); };
    cache.onSendExportPass = [this] { sendExportPassToChat(); };
    cache.onShowExportPass = [this] { showExportPassInFolder(); };
    settingsDialog.syncTab->onTempoMapDragOut = [this] { exportTempoMapForDrag(); };
    activeBody.playlist.onDragClipOut = [this] (const shell::PlaylistLane::SelectedClipInfo& info)
    { dragMidiClipOut (info); };
}

void PluginEditor::applyExportFields (shell::SettingsSnapshot& s)
{
    auto& exporter = processor.getExporter();
    // An export this window did not start (another window, or one still finishing after its window closed)
    // keeps the export buttons off as well: the service would refuse a second one.
    s.exporting = exporting || exporter.isExportRunning();
    s.exportProgress = exportProgress;
    s.exportStatusText = exportStatusText;
    // Coverage is measured only while no export runs; during one, the field keeps whatever the
    // snapshot came in with. 96 captured beats of 128 give 0.75. An end of 0 gives 0 without
    // dividing, and the clamp keeps a captured length beyond the end at 1.
    if (! s.exporting)
    {
        const auto [captured, end] = exporter.measureCapturedBeats();
        s.sessionCoverage = end > 0.0 ? juce::jlimit (0.0, 1.0, captured / end) : 0.0;
    }
    // References count only when one is open and has at least one lane. Without a cloud snapshot
    // the field is left as it was.
    if (const auto cloud = processor.getCloudSnapshot())
        s.hasAudibleReferences = cloud->referenceOpen && ! cloud->referenceLanes.empty();
    const auto pass = describeExportPass();
    s.exportPassHint = pass.hint;
    s.exportPassArmLabel = pass.armLabel;
    s.exportPassArmEnabled = pass.armEnabled;
    s.exportPassSendEnabled = pass.sendEnabled;
    s.exportPassShowEnabled = pass.showEnabled;
}

// The one way to a chooser for the file and folder exports. The callback may run after this method
// has returned, so whatever it captures must stay valid by itself. A seam, when set, stands in for
// the real chooser and gets the same choice and callback.
void PluginEditor::launchChooser (const editor::FileChoice& choice, std::function<void (const juce::File&)> done)
{
    logExport ("chooser \"" + choice.title + "\" opened");
    if (chooseFileSeam != nullptr)
        chooseFileSeam (choice, std::move (done));
    else
        choosers.launch (choice, std::move (done));
}

// Has to run before the request goes to the exporter. Run afterwards, it could wipe an outcome
// already announced and leave the window marked busy. Clearing the text keeps the previous
// export's result from standing beside the new progress.
void PluginEditor::beginExport()
{
    exporting = true;
    exportProgress = 0.0;
    exportStatusText.clear();
    refreshSettingsDialog();
}

//==============================================================================================================
// Session mix, guide click, cache.

void PluginEditor::showMixScopeMenu()
{
    juce::PopupMenu menu;
    // Ids start at 1 because a popup menu answers 0 when it is dismissed. The callback accepts
    // only 1 and 2 and subtracts 1, which gives scope 0 or 1.
    menu.addItem (1, scopeName (0));
    menu.addItem (2, scopeName (1));
    juce::Component::SafePointer<PluginEditor> safe (this);
    // Shown inside the window: it goes with the window, and some hosts keep a plug-in's own desktop windows
    // behind theirs.
    menu.showMenuAsync (juce::PopupMenu::Options()
                            .withTargetComponent (&settingsDialog.cacheTab->exportMixButton)
                            .withParentComponent (this),
                        [safe] (int id)
                        {
                            // Logged before the window is checked, which is fine as logExport is a
                            // free function and touches no member.
                            logExport ("export scope menu answered " + juce::String (id));
                            if (safe != nullptr && (id == 1 || id == 2))
                                safe->startSessionMixExport (id - 1);
                        });
}

void PluginEditor::startSessionMixExport (int scope)
{
    // Tested before the chooser opens, so nobody picks a file name for an export that would be
    // refused anyway.
    if (processor.isFreezeEnabled())
    {
        pushToast (shell::ToastStack::Warning, "Turn Freeze off to export",
                   "New audio keeps caching during Freeze. Turn it off before exporting the mix.");
        return;
    }
    editor::FileChoice choice;
    choice.kind = editor::FileChoice::mixFile;
    choice.title = "Export: " + scopeName (scope);
    choice.start = editor::musicFolder().getChildFile (kMixFileName);
    choice.patterns = kAudioPatterns;
    juce::Component::SafePointer<PluginEditor> safe (this);
    launchChooser (choice,
                   [safe, scope] (const juce::File& chosen)
                   {
                       // The answer can arrive after the window has closed, and a default File
                       // stands for a chooser left without a choice. Either way nothing has been
                       // marked busy yet, so there is nothing to undo.
                       if (safe == nullptr || chosen == juce::File())
                           return;
                       // Both names are passed on: the export writes to target, and the difference
                       // between target and chosen decides whether a replace question is needed.
                       const auto target = editor::withExportExtension (chosen);
                       safe->startUnlessItReplaces (chosen, target, "mix",
                                                    [safe, target, scope]
                                                    {
                                                        if (safe != nullptr)
                                                            safe->runMixExport (target, scope);
                                                    });
                   });
}

// Calls start at once or stores it as the action of a toast, so it may run much later or not at
// all and has to check by itself that the window still exists, as both callers do. If chosen is
// "Song" and target is "Song.wav", an existing "Song.wav" brings up the question; with no such
// file, or with "Song.wav" typed in full, the export starts directly.
void PluginEditor::startUnlessItReplaces (const juce::File& chosen, const juce::File& target, const juce::String& what,
                                          std::function<void()> start)
{
    // The chooser asked about the name the user typed; another file under the name the export really takes is
    // not replaced without asking.
    if (target == chosen || ! target.exists())
    {
        start();
        return;
    }
    shell::ToastStack::Spec spec;
    spec.kind = shell::ToastStack::Warning;
    // The question waits for an answer instead of holding up the window. beginExport has not run
    // at this point, so leaving it unanswered does not mark the window busy.
    spec.sticky = true;
    spec.title = "Replace " + target.getFileName() + "?";
    spec.body = "The " + what + " is saved as " + target.getFileName() +
                ", and a file of that name already exists in " + target.getParentDirectory().getFullPathName() + ".";
    spec.actionLabel = "Replace";
    spec.onAction = std::move (start);
    showToast (spec);
}

void PluginEditor::runMixExport (const juce::File& file, int scope)
{
    // Sets the busy mark that announceMixExportOutcome takes away again. The outcome callback is
    // therefore the way back for a refused request as well as for a finished one.
    beginExport();
    juce::Component::SafePointer<PluginEditor> safe (this);
    // Freeze may have been switched on while the chooser was open: the request refuses then, with its own words.
    requestSessionMixExport (
        processor.getExporter(), processor.isFreezeEnabled(), file,
        [safe] (double progress)
        {
            if (safe == nullptr)
                return;
            safe->exportProgress = progress;
            safe->refreshSettingsIfOpen();
        },
        [safe, file, scope] (const ExportService::ExportOutcome& outcome)
        {
            if (safe != nullptr)
                safe->announceMixExportOutcome (outcome, file, scope);
        },
        scope == 1 ? ExportService::MixScope::withAudibleReferences : ExportService::MixScope::sessionOnly,
        [safe] (const juce::String& text)
        {
            if (safe == nullptr)
                return;
            // The same field later holds the outcome's text, so a message from the running export
            // is replaced when the export is cancelled, finds nothing or fails.
            safe->exportStatusText = text;
            safe->refreshSettingsIfOpen();
        });
}

// The order of the tests sets the precedence: cancelled and nothingToExport win over ok, and
// whatever matches none of the three is treated as a failure. The busy mark and the progress are
// reset before the tests, so no branch can leave the export buttons off.
void PluginEditor::announceMixExportOutcome (const ExportService::ExportOutcome& outcome, const juce::File& file,
                                             int scope)
{
    exporting = false;
    exportProgress = 0.0;
    if (outcome.cancelled)
    {
        exportStatusText = "Export cancelled.";
    }
    else if (outcome.nothingToExport)
    {
        exportStatusText = "Nothing to export: the session is empty.";
        pushToast (shell::ToastStack::Warning, "Nothing to export", "The session has no captured audio yet.");
    }
    else if (outcome.ok)
    {
        // The details go into the toast. exportStatusText is not touched on success, so the last
        // text reported during the run stays in place.
        auto body = file.getFileName() + " (" + scopeName (scope) + ")";
        // A default File means the outcome names no manifest, and the sentence about it is left
        // out.
        if (outcome.manifestFile != juce::File())
            body << ". Source manifest: " << outcome.manifestFile.getFileName();
        if (outcome.levelMatched)
            body << dotJoin() << "level-matched to prevent clipping";
        if (outcome.truncated)
            body << dotJoin() << "TRUNCATED at 1 hour - check your peer timeline offsets";
        // A mix cut at one hour was still written, so it is reported as exported, but as a warning
        // and with its own title.
        pushToast (outcome.truncated ? shell::ToastStack::Warning : shell::ToastStack::Success,
                   outcome.truncated ? "Mix exported (truncated)" : "Mix exported", body);
        logExport ("mix exported to " + file.getFullPathName());
    }
    else
    {
        // An outcome without an error text still has to say something, so the status line and the
        // toast each have their own fallback.
        exportStatusText = outcome.error.isNotEmpty() ? outcome.error : juce::String ("Export failed.");
        pushToast (shell::ToastStack::Warning, "Export failed",
                   outcome.error.isNotEmpty() ? outcome.error : juce::String ("Could not write the WAV."));
        logExport ("mix export failed: " + exportStatusText);
    }
    refreshSettingsDialog();
}

// Follows the same route as the mix, chooser first and replace question second, but has no Freeze
// test: the exporter is given only the target and the tempo map.
void PluginEditor::startGuideClickExport()
{
    editor::FileChoice choice;
    choice.kind = editor::FileChoice::guideClickFile;
    choice.title = "Export guide click (WAV or FLAC)";
    choice.start = editor::musicFolder().getChildFile (kGuideClickFileName);
    choice.patterns = kAudioPatterns;
    juce::Component::SafePointer<PluginEditor> safe (this);
    launchChooser (choice,
                   [safe] (const juce::File& chosen)
                   {
                       if (safe == nullptr || chosen == juce::File())
                           return;
                       const auto file = editor::withExportExtension (chosen);
                       safe->startUnlessItReplaces (chosen, file, "guide click",
                                                    [safe, file]
                                                    {
                                                        if (safe != nullptr)
                                                            safe->runGuideClickExport (file);
                                                    });
                   });
}

void PluginEditor::runGuideClickExport (const juce::File& file)
{
    beginExport();
    juce::Component::SafePointer<PluginEditor> safe (this);
    // The tempo map is copied at this point, after the chooser and any replace question have been
    // answered, so tempo changes made while they were open are included.
    processor.getExporter().exportGuideClick (
        file, sessionTempoMap (processor),
        [safe] (double progress)
        {
            if (safe == nullptr)
                return;
            safe->exportProgress = progress;
            safe->refreshSettingsIfOpen();
        },
        [safe, file] (const ExportService::ExportOutcome& outcome)
        {
            if (safe != nullptr)
                safe->announceGuideClickOutcome (outcome, file);
        });
}

void PluginEditor::announceGuideClickOutcome (const ExportService::ExportOutcome& outcome, const juce::File& file)
{
    exporting = false;
    exportProgress = 0.0;
    // The precedence is that of announceMixExportOutcome: cancelled, then nothing to export, then
    // ok, with failure as the remainder.
    if (outcome.cancelled)
    {
        exportStatusText = "Guide-click export cancelled.";
    }
    else if (outcome.nothingToExport)
    {
        exportStatusText = "Nothing to export: the session is empty.";
        pushToast (shell::ToastStack::Warning, "Nothing to export", "The session has no captured tempo yet.");
    }
    else if (outcome.ok)
    {
        auto body = file.getFileName();
        if (outcome.truncated)
            body << dotJoin() << "TRUNCATED at 1 hour";
        // Truncation changes the toast's kind and title but not the result: the file exists and is
        // logged as exported.
        pushToast (outcome.truncated ? shell::ToastStack::Warning : shell::ToastStack::Success,
                   outcome.truncated ? "Guide click exported (truncated)" : "Guide click exported", body);
        logExport ("guide click exported to " + file.getFullPathName());
    }
    else
    {
        exportStatusText = outcome.error.isNotEmpty() ? outcome.error : juce::String ("Guide-click export failed.");
        pushToast (shell::ToastStack::Warning, "Export failed",
                   outcome.error.isNotEmpty() ? outcome.error : juce::String ("Could not write the guide click."));
        logExport ("guide click export failed: " + exportStatusText);
    }
    refreshSettingsDialog();
}

// The flac flag comes from the Cache tab's callback and travels through the chooser's callback to
// the exporter, so the format is fixed when the button is pressed, not when the folder is picked.
void PluginEditor::startCacheExport (bool flac)
{
    editor::FileChoice choice;
    choice.kind = editor::FileChoice::cacheFolder;
    choice.title = "Choose a folder for the cache export";
    choice.start = editor::musicFolder();
    choice.folder = true;
    juce::Component::SafePointer<PluginEditor> safe (this);
    launchChooser (choice,
                   [safe, flac] (const juce::File& chosen)
                   {
                       if (safe == nullptr || chosen == juce::File())
                           return;
                       // The export writes to the folder returned here, which need not be the one
                       // the user picked. No replace question follows, unlike in the two exports
                       // to a single file.
                       const auto folder = editor::freeCacheExportFolder (chosen);
                       safe->beginExport();
                       safe->processor.getExporter().exportCacheFiles (
                           folder, flac, safe->processor.getDisplayName(),
                           [safe] (double progress)
                           {
                               if (safe == nullptr)
                                   return;
                               safe->exportProgress = progress;
                               safe->refreshSettingsIfOpen();
                           },
                           [safe] (const ExportService::CacheExportOutcome& outcome)
                           {
                               if (safe != nullptr)
                                   safe->announceCacheExportOutcome (outcome);
                           });
                   });
}

void PluginEditor::announceCacheExportOutcome (const ExportService::CacheExportOutcome& outcome)
{
    exporting = false;
    exportProgress = 0.0;
    if (outcome.cancelled)
    {
        exportStatusText = "Cache export cancelled.";
    }
    else if (outcome.nothingToExport)
    {
        exportStatusText = "Nothing to export: the cache is empty.";
        pushToast (shell::ToastStack::Warning, "Nothing to export", "The cache has no stored takes yet.");
    }
    else if (outcome.ok)
    {
        const juce::String stems (outcome.stemsWritten), takes (outcome.takeFilesWritten);
        const auto source = cacheSourceWording (outcome);
        // Unlike the mix and the guide click, a successful cache export also fills the status
        // line. The folder's name is taken from the outcome, as this method is not given the
        // folder the export was started with.
        exportStatusText = stems + " stems and " + takes + " take files written to " + outcome.folder.getFileName() +
                           dotJoin() + source.status;
        // Takes that cannot be decoded do not turn the export into a failure. With 4 stems, 10
        // take files and 2 undecodable takes, the status line gives all three numbers, while the
        // toast turns into a warning that says only that some takes failed.
        if (outcome.takesUndecodable > 0)
            exportStatusText << " " << outcome.takesUndecodable
                             << " takes could not be decoded (listed in manifest.csv).";
        const bool failedSome = outcome.takesUndecodable > 0;
        pushToast (failedSome ? shell::ToastStack::Warning : shell::ToastStack::Success,
                   failedSome ? "Cache exported (some takes failed)" : "Cache exported",
                   stems + " stems" + dotJoin() + takes + " take files" + dotJoin() + source.toast);
        logExport ("cache exported to " + outcome.folder.getFullPathName());
    }
    else
    {
        exportStatusText = outcome.error.isNotEmpty() ? outcome.error : juce::String ("Cache export failed.");
        pushToast (shell::ToastStack::Warning, "Cache export failed",
                   outcome.error.isNotEmpty() ? outcome.error : juce::String ("Could not write the export files."));
        logExport ("cache export failed: " + exportStatusText);
    }
    refreshSettingsDialog();
}

//==============================================================================================================
// The export pass.

void PluginEditor::armExportPass()
{
    using Press = ExportPassControl::Press;
    // press acts on the pass and reports what came of it. The two refusals get a toast here
    // because they are answers to this press; an armed pass is only logged, and the other answers
    // need nothing from the switch.
    switch (ExportPassControl::press (processor.getExportPass(), processor.isCapturingAudio()))
    {
        case Press::captureNotPermitted:
            pushToast (shell::ToastStack::Warning, "Can't arm the export pass",
                       "This instance is not capturing audio right now (its role or capture switches), so a pass "
                       "would have nothing to record.");
            break;
        case Press::previousStillClosing:
            pushToast (shell::ToastStack::Warning, "Could not arm",
                       "The previous pass is still closing out; try again.");
            break;
        case Press::armed:
            logExport ("export pass armed into " + processor.getExportPass().getDisplayFile().getFullPathName());
            break;
        default:
            break;
    }
    // Runs after the press and before the refresh, so a state the press has just changed is
    // announced and remembered at once.
    announceExportPassOutcome();
    refreshSettingsDialog();
}

// Gathers the pass's figures and the host's time signature into plain facts, so the function that
// words them needs neither the processor nor the pass. applyExportFields calls this whenever it
// fills a snapshot, which makes the hint and the button states follow the pass without any copy
// kept in the window.
editor::ExportPassView PluginEditor::describeExportPass()
{
    auto& pass = processor.getExportPass();
    editor::ExportPassFacts facts;
    facts.state = pass.getState();
    facts.reason = pass.getReason();
    facts.frames = pass.getFramesCaptured();
    facts.bytes = pass.getFileBytes();
    facts.positionPpq = pass.getEndPpq();
    facts.sampleRate = pass.getPassSampleRate();
    const auto transport = readHostSnapshot (processor.getCaptureStatus());
    facts.numerator = transport.timeSigNumerator;
    facts.denominator = transport.timeSigDenominator;
    facts.file = pass.getDisplayFile();
    // Handed over as a callback, not as a value, which leaves it to the describing function
    // whether to ask about sharing at all.
    return editor::describeExportPass (facts, [this] { return processor.getAttachments().canShareFiles(); });
}

// May be called as often as needed, since an unchanged state returns at once. A toast appears only
// on a change to complete or cancelled; other changes are just remembered.
void PluginEditor::announceExportPassOutcome()
{
    auto& pass = processor.getExportPass();
    const int state = pass.getState();
    if (state == lastExportPassState)
        return;
    // The first state this window sees is history: a pass that finished before it opened was announced then.
    if (lastExportPassState >= 0)
    {
        using Recorder = engine::exportpass::Recorder;
        if (state == Recorder::complete)
            pushToast (shell::ToastStack::Success, "Export pass complete",
                       editor::formatPassDuration (pass.getFramesCaptured(), pass.getPassSampleRate()) + dotJoin() +
                           editor::formatPassSize (pass.getFileBytes()) + dotJoin() +
                           "lossless capture of this machine's bus");
        else if (state == Recorder::cancelled)
            pushToast (shell::ToastStack::Warning, "Export pass cancelled", editor::passCancelText (pass.getReason()));
        if (state == Recorder::complete || state == Recorder::cancelled)
            logExport ("export pass " + juce::String (state == Recorder::complete ? "complete: " : "cancelled: ") +
                       pass.getDisplayFile().getFullPathName());
    }
    // Remembered for states without a toast as well. That is how a second pass gets its own toast:
    // complete, then another state seen here, then complete again counts as two changes. If the
    // state between were skipped, the second completion would look like no change.
    lastExportPassState = state;
}

// The returned bool chooses the toast, and error is shown only when it is false. The success toast
// speaks of sending, not of a finished upload.
void PluginEditor::sendExportPassToChat()
{
    const auto file = processor.getExportPass().getDisplayFile();
    juce::String error;
    if (processor.getAttachments().sendFileAttachment (file, error))
        pushToast (shell::ToastStack::Success, "Sending export to session chat", file.getFileName());
    else
        pushToast (shell::ToastStack::Warning, "Could not send export", error);
}

void PluginEditor::showExportPassInFolder()
{
    const auto file = processor.getExportPass().getDisplayFile();
    // An empty path means the pass has no file to show, so the press has no effect.
    if (file.getFullPathName().isEmpty())
        return;
    // Also works when the file itself is gone: isDirectory is then false and the parent is used,
    // and the next test makes sure that this folder still exists.
    const auto folder = file.isDirectory() ? file : file.getParentDirectory();
    if (! folder.isDirectory())
        return;
    logExport ("show export pass folder " + folder.getFullPathName());
    // On a folder, startAsProcess opens it in the system's file manager.
    folder.startAsProcess();
}

//==============================================================================================================
// MIDI drag-out.

void PluginEditor::dragOut (const juce::File& file)
{
    // The drag carries a path, not data, so the file must be completely written before this is
    // called. The false argument tells the drop target not to move the file, which leaves it in
    // the project folder.
    logExport ("external drag of " + file.getFullPathName());
    if (dragFileOutSeam != nullptr)
        dragFileOutSeam (file);
    else
        juce::DragAndDropContainer::performExternalDragDropOfFiles ({ file.getFullPathName() }, false, this);
}

void PluginEditor::exportTempoMapForDrag()
{
    const auto map = sessionTempoMap (processor);
    const auto transport = readHostSnapshot (processor.getCaptureStatus());
    const auto projectFolder = processor.getProjectCache().projectFolder();
    // Only a path is put together here and nothing is written. With the display name "Keys" it
    // ends in "Keys tempo map.mid", provided the sanitiser has nothing to change. The extension is
    // added after sanitising.
    const auto file =
        projectFolder.getChildFile (mididrag::folderName)
            .getChildFile (engine::sanitiseFileName (authorOr (processor.getDisplayName()) + " tempo map") + ".mid");
    juce::String failure;
    // The folder test has to come first, because writeSequence runs inside the second condition
    // and would otherwise be given a path without a project folder. An empty failure text
    // afterwards means that the file was written.
    if (projectFolder.getFullPathName().isEmpty())
        failure = kNoProjectFolder;
    else if (! mididrag::writeSequence (mididrag::tempoMapSequence (transport.timeSigNumerator,
                                                                    transport.timeSigDenominator, map, transport.bpm),
                                        file))
        failure = "Could not write the tempo map to " + file.getFullPathName() + ".";
    if (failure.isEmpty())
    {
        dragOut (file);
        return;
    }
    pushToast (shell::ToastStack::Info, "Could not write the tempo map", failure);
}

// Works through a chain of checks, each with its own message, and writes the file only after the
// last one. An invalid selection is the one case that ends without a toast.
void PluginEditor::dragMidiClipOut (const shell::PlaylistLane::SelectedClipInfo& info)
{
    if (! info.valid)
        return;
    // Returns void, which lets each check below report and leave in a single return statement.
    const auto fail = [this] (const juce::String& message)
    {
        pushToast (shell::ToastStack::Info, kMidiClipTitle, message);
        // The toasts are raised above the other components, and false keeps them from taking the
        // keyboard focus.
        toasts.toFront (false);
    };
    const auto midiType = engine::streamTypeByte (engine::StreamType::midi);
    const auto slot = (std::uint32_t) info.slot;
    // Slot 0 stands for this instance's own lane and any other slot for a peer; the same split
    // picks the chunk store further down.
    const auto author =
        slot == 0 ? processor.getDisplayName() : processor.getConnectivity().getPeerName ((unsigned) slot);
    const std::uint16_t streamId = info.keys.empty() ? 0 : info.keys.front().streamId;
    auto label = info.keys.empty()
                     ? juce::String()
                     : processor.getHubLink().directory.nameOf (slot, streamId, info.keys.front().streamType).trim();
    // A stream without a usable name is called by its number, for example "Stream 3". The label
    // only ends up in the file name when the whole stream is dragged.
    if (label.isEmpty())
        label = "Stream " + juce::String (streamId);
    const auto transport = readHostSnapshot (processor.getCaptureStatus());
    const auto map = sessionTempoMap (processor);
    const auto projectFolder = processor.getProjectCache().projectFolder();
    // This setting decides two things below: which chunks are collected and how the file is named.
    const bool wholeStream = processor.getSettingsMirror().midiDragWholeStream;

    if (info.keys.empty())
        return fail ("Nothing selected to drag out.");
    // Only the first key is judged here. A selection that starts with MIDI and also holds other
    // types goes on, and the loop over the keys skips those others.
    if (info.keys.front().streamType != midiType)
        return fail ("That clip is audio, not MIDI. Only MIDI clips drag out as a file.");
    // The processor owns the store behind slot 0, so its shared_ptr gets a deleter that does
    // nothing; the default one would delete that store when this method returns. A peer's store
    // comes as a shared_ptr of its own, and holding it keeps the store alive while its chunks are
    // read.
    auto store = slot == 0 ? std::shared_ptr<engine::ChunkStore> (&processor.getOwnStore(), [] (engine::ChunkStore*) {})
                           : processor.getPeerSlots().storeOf ((int) slot);
    if (store == nullptr)
        return fail ("That lane's cache is not loaded, so there is nothing to write.");
    if (projectFolder.getFullPathName().isEmpty())
        return fail (kNoProjectFolder);

    std::vector<engine::Chunk> chunks;
    if (wholeStream)
    {
        store->chunksOfStream (slot, streamId, midiType, chunks);
    }
    else
    {
        // A key of another type, or one whose chunk the store cannot deliver, is passed over
        // without a message, so the rest of the clip can still be written.
        for (const auto& key : info.keys)
            if (engine::Chunk chunk; key.streamType == midiType && store->get (key, chunk))
                chunks.push_back (std::move (chunk));
    }
    // Has to run before the tick range is measured and the sequence is built, so that chunks
    // removed here count in neither. The list may be empty afterwards, which the range test below
    // covers.
    processor.getClipEditState().dropHiddenChunks (chunks);

    std::int64_t minStart = 0, maxEnd = 0;
    for (size_t i = 0; i < chunks.size(); ++i)
    {
        // The first chunk sets both ends. Compared with the initial zeros instead, a clip starting
        // later would always appear to start at 0. Chunks from 960 to 1920 and from 3840 to 4800
        // give 960 and 4800, whatever their order.
        minStart = i == 0 ? chunks[i].key.tickStart : std::min<std::int64_t> (minStart, chunks[i].key.tickStart);
        maxEnd = i == 0 ? chunks[i].key.tickEnd : std::max<std::int64_t> (maxEnd, chunks[i].key.tickEnd);
    }
    // Catches an empty list as well as chunks that together span no time, such as one that starts
    // and ends at tick 960.
    if (chunks.empty() || minStart >= maxEnd)
        return fail (kNoNotes);

    const auto bar = mididrag::barTicks (transport.timeSigNumerator, transport.timeSigDenominator);
    // A whole stream is named after its author and label, so dragging it again leads to the same
    // path as long as those stay the same. A selection is named after its author and the bars
    // between minStart and maxEnd, which is why the range has to be known first.
    const auto name = wholeStream ? engine::sanitiseFileName (authorOr (author) + " " + label)
                                  : engine::sanitiseFileName (engine::sanitiseFileName (authorOr (author)) + " " +
                                                              mididrag::barText (minStart, maxEnd, bar));
    const auto file = projectFolder.getChildFile (mididrag::folderName).getChildFile (name + ".mid");
    // Uses the transport and the tempo map read near the top, so the bars in the file name and the
    // time signature handed to the sequence come from the same reading.
    const auto sequence =
        mididrag::clipSequence (chunks, transport.timeSigNumerator, transport.timeSigDenominator, map, transport.bpm);
    // Controller-only chunks hold nothing to write: said as such, not as a write that failed.
    if (sequence.getNumEvents() == 0)
        return fail (kNoNotes);
    if (! mididrag::writeSequence (sequence, file))
        return fail ("Could not write the MIDI file to " + file.getFullPathName() + ".");
    // Reached only with a finished file on disk; each failure above has already returned with its
    // own toast.
    dragOut (file);
}
} // namespace kestrove::rewrite
