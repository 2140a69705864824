// Exports and drag-out from the module's real windows after a session of two peers: A's take reaches B, then B
// exports the session mix (WAV and FLAC, through the scope menu), the guide click and the cache's stems and takes,
// A records the live export pass (one cancelled by a jump of the transport, one complete) and drags the tempo map
// out of its window. Everything is pressed through the X server; the file chooser is the desktop's, answered by a
// stand-in "zenity" on the hosts' PATH. Files are read back with sox, soxi, flac and Python's mido only.

#include "editor/export/ExportPassView.h"
#include "editor/settings/SettingsSnapshotSource.h"
#include "export/ExportPassControl.h"
#include "host/ChooserStandIn.h"
#include "host/WindowLab.h"
#include "support/IndependentMidiReader.h"
#include "support/ProcessRunner.h"

namespace kestrove::rewrite::testing
{
namespace
{
using namespace window_lab;

constexpr int kCacheTab = 1, kDisplayTab = 3;
constexpr int kNotchesToTheEnd = 60;
constexpr int kExportWaitMs = labWaitMs; // a bound for an export that hung: loaded cores write slowly
constexpr int kOnsetSamples = 48; // a click's onset is found within a millisecond of its beat

/** Audio as sox decodes it: interleaved floats, or empty when sox cannot read the file. */
std::vector<float> soxSamples (const juce::File& file, int& channels)
{
    const auto raw = file.getSiblingFile (file.getFileName() + ".f32");
    const auto r = runProcess (
        { "sox", file.getFullPathName(), "-t", "raw", "-e", "floating-point", "-b", "32", raw.getFullPathName() });
    channels = runProcess ({ "soxi", "-c", file.getFullPathName() }).output.trim().getIntValue();
    std::vector<float> samples;
    juce::MemoryBlock bytes;
    if (r.exitCode != 0 || ! raw.loadFileAsData (bytes))
        return samples;
    samples.resize (bytes.getSize() / sizeof (float));
    std::memcpy (samples.data(), bytes.getData(), samples.size() * sizeof (float));
    raw.deleteFile();
    return samples;
}

juce::String soxi (const juce::File& file, const char* what)
{
    const auto r = runProcess ({ "soxi", what, file.getFullPathName() });
    return r.exitCode == 0 ? r.output.trim() : juce::String();
}

/** The worst difference of beats 1..15 of the file against the source times gain, within a step of the 24-bit
    grid where the mix is exact; -1 when the file cannot be read or is too short. */
float worstAgainstSource (const juce::File& file, const juce::AudioBuffer<float>& source, float gain)
{
    int channels = 0;
    const auto samples = soxSamples (file, channels);
    const int last = (int) ((kBeats - 1) * samplesPerBeat());
    if (channels != 2 || (int) samples.size() < last * 2)
        return -1.0f;
    float worst = 0.0f;
    for (int i = (int) samplesPerBeat(); i < last; ++i)
        for (int ch = 0; ch < 2; ++ch)
            worst = std::max (worst, std::abs (samples[(size_t) (i * 2 + ch)] - gain * source.getSample (ch, i)));
    return worst;
}

/** Where the window drew something new between two captures, leaving out an area (the control pressed). */
juce::Rectangle<int> changedArea (const juce::File& before, const juce::File& after, juce::Rectangle<int> leaveOut)
{
    const auto one = loadPng (before), two = loadPng (after);
    juce::Rectangle<int> changed;
    if (! one.isValid() || ! two.isValid())
        return changed;
    for (int y = 0; y < std::min (one.getHeight(), two.getHeight()); ++y)
        for (int x = 0; x < std::min (one.getWidth(), two.getWidth()); ++x)
            if (! leaveOut.contains (x, y) && one.getPixelAt (x, y) != two.getPixelAt (x, y))
                changed = changed.isEmpty() ? juce::Rectangle<int> (x, y, 1, 1) : changed.getUnion ({ x, y, 1, 1 });
    return changed;
}

/** Where the Cache and Display tabs put their controls, from the twin with the settings dialog open, each page
    scrolled as the test scrolls the real one. */
struct TwinPages
{
    explicit TwinPages (TwinWindow& t) : twin (t)
    {
        twin.editor->setSettingsOpen (true);
        settingsButton = twin.centreOf (twin.editor->getHeader().settingsButton);
        for (auto& b : dialog().tabButtons)
            tabs[b->tabIndex] = twin.centreOf (*b);
        pageCentre = twin.areaOf (dialog().page).getCentre();
    }

    shell::SettingsDialog& dialog() { return twin.editor->getSettingsDialog(); }
    shell::settings_tabs::CacheTab& cache() { return *dialog().cacheTab; }

    /** The tab shown; atEnd: its page scrolled to its end. */
    void show (int tab, bool atEnd)
    {
        dialog().selectTab (tab);
        auto& page = dialog().page;
        page.setViewPosition (0, atEnd ? page.getViewedComponent()->getHeight() : 0);
    }

    TwinWindow& twin;
    juce::Point<int> settingsButton, pageCentre;
    std::map<int, juce::Point<int>> tabs;
};

class ExportPair : public WindowPair
{
public:
    ExportPair() : WindowPair ("window-export"), pages (twin) {}

    bool open()
    {
        juce::StringPairArray environments[2];
        for (int i = 0; i < 2; ++i)
        {
            environments[i].set ("PATH", chooser.path());
            environments[i].set ("XDG_MUSIC_DIR", musicOf (i).getFullPathName());
            musicOf (i).createDirectory();
        }
        // The notice about IP addresses would stand in the toast corner.
        juce::NamedValueSet settings;
        settings.set (keys::ipExposureDisclosed, true);
        // Still toasts and a steady mix badge: what the captures and the presses find does not depend on when.
        settings.set (keys::reduceMotion, true);
        return WindowPair::open (environments[0], environments[1], settings);
    }

    juce::File musicOf (int host) const { return scratch / (host == 0 ? "music-a" : "music-b"); }

    /** Pairs the two windows through Direct connect, as the first session test does. */
    void pairByDirectConnect()
    {
        const auto hostCard = twin.centreOf (twin.editor->getStartBody().hostButton);
        const auto joinButton = twin.centreOf (twin.editor->getHeader().joinButton);
        auto& hostPop = twin.directConnect (Popover::hostMode);
        const auto aCreate = twin.centreOf (hostPop.createLinkButton);
        const auto aCopy = twin.centreOf (hostPop.copyLinkButton);
        const auto aPasteUse = twin.centreOf (hostPop.pasteUseButton);
        auto& joinPop = twin.directConnect (Popover::joinMode);
        const auto bPasteUse = twin.centreOf (joinPop.pasteUseButton);
        const auto bCopy = twin.centreOf (joinPop.copyLinkButton);
        twin.popover().setVisible (false);
        // Each popover's buttons are pressed once the window opened it: a press before that lands on the screen
        // behind it.
        ASSERT_TRUE (a->click (hostCard));
        ASSERT_TRUE (a->waitForLog ("PAIR: setPairOpen(open) mode 1", kConnectWaitMs)) << a->log();
        ASSERT_TRUE (a->click (aCreate));
        const auto link = copyAcross (*a, aCopy, *b, {});
        ASSERT_TRUE (link.isNotEmpty()) << a->log();
        ASSERT_TRUE (b->click (joinButton));
        ASSERT_TRUE (b->waitForLog ("PAIR: setPairOpen(open) mode 2", kConnectWaitMs)) << b->log();
        ASSERT_TRUE (pasteUntilTaken (*b, bPasteUse, kOfferTakenLine)) << b->log();
        const auto reply = copyAcross (*b, bCopy, *a, link);
        ASSERT_TRUE (reply.isNotEmpty()) << b->log();
        ASSERT_TRUE (pasteUntilTaken (*a, aPasteUse, kReplyTakenLine)) << a->log();
        // The mix badge of these windows stands still (reduced motion), so the logs tell the connection.
        ASSERT_TRUE (a->waitForLog ("PAIR: peer connected on slot 1 via ", kConnectWaitMs)) << a->log();
        ASSERT_TRUE (b->waitForLog ("PAIR: peer connected on slot 1 via ", kConnectWaitMs)) << b->log();
    }

    /** Opens the settings on the tab (in a window where they are closed), the page scrolled to its end or not. */
    void openTab (WindowHost& host, int tab, bool atEnd)
    {
        EXPECT_TRUE (host.click (pages.settingsButton));
        // The tab is pressed once the dialog is drawn: a press before that lands on the window behind it.
        EXPECT_FALSE (host.step (settingsShownAwait (host.origin), 0).startsWith ("FAILED"));
        EXPECT_TRUE (host.click (pages.tabs[tab]));
        pages.show (tab, atEnd);
        if (atEnd)
        {
            EXPECT_FALSE (host.step ("wheel " + xy (host, pages.pageCentre) + " " + juce::String (kNotchesToTheEnd))
                              .startsWith ("FAILED"));
        }
    }

    static juce::String xy (WindowHost& host, juce::Point<int> p)
    {
        const auto s = host.origin + p;
        return juce::String (s.x) + " " + juce::String (s.y);
    }

    /** Picks the open menu's item (from 1) with the keyboard, as a person may: Down to it, then Return. */
    static bool chooseMenuItem (WindowHost& host, int item)
    {
        bool ok = true;
        for (int i = 0; i < item; ++i)
            ok = ok && ! host.step ("key Down").startsWith ("FAILED");
        return ok && ! host.step ("key Return").startsWith ("FAILED");
    }

    /** Clicks the Cache tab's control (the page at its end, as the twin shows it). */
    bool press (WindowHost& host, juce::Component& control) { return host.click (twin.centreOf (control)); }

    /** The window's log lines holding the text. */
    static juce::StringArray linesWith (WindowHost& host, const juce::String& text)
    {
        juce::StringArray found;
        for (const auto& line : juce::StringArray::fromLines (host.log()))
            if (line.contains (text))
                found.add (line.fromFirstOccurrenceOf (text, false, false).trim());
        return found;
    }

    /** Runs the action, then waits for the window's log to report one more line with the text than before it;
        what follows the text on that line, or empty when none came. */
    juce::String awaitOutcome (WindowHost& host, const juce::String& text, const std::function<bool()>& action)
    {
        const int before = linesWith (host, text).size();
        if (! action())
            return {};
        const auto until = juce::Time::getMillisecondCounter() + (juce::uint32) kExportWaitMs;
        while (linesWith (host, text).size() <= before)
        {
            if (juce::Time::getMillisecondCounter() > until)
                return {};
            juce::Thread::sleep (200);
        }
        return linesWith (host, text)[before];
    }

    /** Puts the twin's export pass row in the state the real one shows. */
    void showPassRow (const juce::String& hint)
    {
        auto s = editor::buildSettingsSnapshot (twin.processor, engine::settingsFile());
        s.exportPassHint = hint;
        s.exportPassArmLabel = "Arm export pass";
        s.exportPassArmEnabled = true;
        pages.dialog().refreshFromSnapshot (s, true);
        pages.show (1, true);
    }

    ChooserStandIn chooser { scratch.path() };
    TwinPages pages;
};

TEST (WindowSessionExport, AfterASessionTheWindowsExportMixStemsClickPassAndTempoMap)
{
    SKIP_WITHOUT_NETWORK_NAMESPACES();
    if (! midiReaderAvailable())
        GTEST_SKIP() << "python3 with mido is not installed";
    ExportPair pair;
    if (! pair.usable())
        GTEST_SKIP() << pair.whyNot();
    ASSERT_EQ (pair.twin.size(), juce::Point<int> (1056, 984));
    ASSERT_TRUE (pair.open());
    ASSERT_NO_FATAL_FAILURE (pair.pairByDirectConnect());
    ASSERT_FALSE (HasFailure());
    // A records its take; B plays the beats once it holds the whole take.
    EXPECT_FALSE (pair.a->step ("play 0 " + juce::String (kBeats)).startsWith ("FAILED"));
    EXPECT_FALSE (pair.a->step ("await-stopped").startsWith ("FAILED"));
    EXPECT_TRUE (pair.awaitWholeTakeOnB());
    EXPECT_FALSE (pair.b->step ("play 0 " + juce::String (kBeats)).startsWith ("FAILED"));
    EXPECT_FALSE (pair.b->step ("await-stopped").startsWith ("FAILED"));
    ASSERT_FALSE (HasFailure());
    auto& a = *pair.a;
    auto& b = *pair.b;
    auto& cache = pair.pages.cache();
    const auto out = pair.scratch.path().getChildFile ("exports");
    out.createDirectory();

    // B: the session mix, to WAV through "Session only", to FLAC through "Session + audible references".
    pair.openTab (b, kCacheTab, true);
    EXPECT_TRUE (b.capture ("b-20-cache-tab"));
    // The scope menu opens inside the window over the Export mix button: found where the window changed.
    ASSERT_TRUE (pair.press (b, cache.exportMixButton));
    const auto pressed = pair.twin.areaOf (cache.exportMixButton).expanded (6);
    const auto menuIn = [&] (const juce::File& capture)
    { return changedArea (pair.folder.getChildFile ("b-20-cache-tab.png"), capture, pressed); };
    // The menu comes on the window's next pass, which a loaded machine draws late: captured until it shows.
    EXPECT_TRUE (captureUntil (b, pair.folder, "b-21-scope-menu",
                               [&] (const juce::File& f) { return menuIn (f).getHeight() > 20; }));
    const auto menu = menuIn (pair.folder.getChildFile ("b-21-scope-menu.png"));
    ASSERT_GT (menu.getHeight(), 20) << menu.toString();
    struct MixCase
    {
        int item;
        const char* file;
        const char* title;
    };
    for (const auto& c : { MixCase { 1, "mix.wav", "--title=Export: Session only" },
                           MixCase { 2, "mix.flac", "--title=Export: Session + audible references" } })
    {
        SCOPED_TRACE (c.file);
        pair.chooser.answerWith (out.getChildFile (c.file));
        const auto line = pair.awaitOutcome (b, "EDITOR: mix exported to ",
                                             [&]
                                             {
                                                 // The menu of the first is open already.
                                                 const bool open =
                                                     c.item == 1 || (pair.press (b, cache.exportMixButton) &&
                                                                     b.capture ("b-22-scope-menu-again"));
                                                 return open && pair.chooseMenuItem (b, c.item);
                                             });
        ASSERT_EQ (line, out.getChildFile (c.file).getFullPathName())
            << "chooser: " << pair.chooser.log.loadFileAsString() << "\nhost: " << b.output();
        const auto question = pair.chooser.lastQuestion();
        EXPECT_TRUE (question.contains (c.title)) << question.joinIntoString (" ");
        EXPECT_TRUE (question.contains ("--save"));
        EXPECT_TRUE (question.contains ("--confirm-overwrite"));
        EXPECT_TRUE (question.contains ("--filename=Tavorine Mix.wav"));
        EXPECT_EQ (soxi (out.getChildFile (c.file), "-r"), "48000");
        EXPECT_EQ (soxi (out.getChildFile (c.file), "-b"), "24");
        const auto worst =
            worstAgainstSource (out.getChildFile (c.file), pair.source, engine::PlaybackMixer::defaultGain);
        EXPECT_GE (worst, 0.0f);
        EXPECT_LE (worst, kGridStep) << "A's take is not on its beats in " << c.file;
        EXPECT_TRUE (b.capture (juce::String ("b-23-exported-") + c.file));
    }
    EXPECT_EQ (runProcess ({ "flac", "-t", "-s", out.getChildFile ("mix.flac").getFullPathName() }).exitCode, 0);

    // B: the guide click at the session's tempo (120 bpm: a click every 24000 samples from beat 0).
    pair.chooser.answerWith (out.getChildFile ("click"));
    ASSERT_EQ (pair.awaitOutcome (b, "EDITOR: guide click exported to ",
                                  [&] { return pair.press (b, cache.exportClickButton); }),
               out.getChildFile ("click.wav").getFullPathName());
    {
        int channels = 0;
        const auto samples = soxSamples (out.getChildFile ("click.wav"), channels);
        ASSERT_GT (channels, 0);
        std::vector<int> onsets;
        for (size_t i = 0; i < samples.size(); i += (size_t) channels)
            if (std::abs (samples[i]) > 0.01f &&
                (onsets.empty() || (int) (i / (size_t) channels) - onsets.back() > 4800))
                onsets.push_back ((int) (i / (size_t) channels));
        ASSERT_GE (onsets.size(), (size_t) kBeats);
        for (size_t k = 0; k < onsets.size(); ++k)
            EXPECT_NEAR (onsets[k], (double) k * samplesPerBeat(), kOnsetSamples) << "click " << k;
    }

    // B: the cache's stems and takes, into "Tavorine Cache Export" of the chosen folder.
    pair.chooser.answerWith (out);
    const auto folder = out.getChildFile ("Tavorine Cache Export");
    EXPECT_EQ (
        pair.awaitOutcome (b, "EDITOR: cache exported to ", [&] { return pair.press (b, cache.exportFlacButton); }),
        folder.getFullPathName());
    EXPECT_TRUE (pair.chooser.lastQuestion().contains ("--directory"));
    const auto stems = folder.getChildFile ("stems").findChildFiles (juce::File::findFiles, false, "*.flac");
    const auto takes = folder.getChildFile ("chunks").findChildFiles (juce::File::findFiles, false, "a_*.flac");
    EXPECT_FALSE (stems.isEmpty());
    EXPECT_GE (takes.size(), kBeats) << folder.getChildFile ("manifest.csv").loadFileAsString();
    for (const auto& f : takes)
        EXPECT_EQ (runProcess ({ "flac", "-t", "-s", f.getFullPathName() }).exitCode, 0) << f.getFileName();
    EXPECT_TRUE (folder.getChildFile ("manifest.csv").existsAsFile());
    EXPECT_TRUE (b.capture ("b-24-cache-exported"));

    // A: the export pass, first cancelled by a jump of the transport mid-pass, then armed again and played through;
    // a pass of the same second already being there, the new one is numbered.
    pair.openTab (a, kCacheTab, true);
    EXPECT_TRUE (pair.awaitOutcome (a, "EDITOR: export pass cancelled: ",
                                    [&]
                                    {
                                        return pair.press (a, cache.armPassButton) && a.capture ("a-20-pass-armed") &&
                                               ! a.step ("play 0 " + juce::String (kBeats)).startsWith ("FAILED") &&
                                               ! a.step ("play 8 " + juce::String (kBeats), 1500).startsWith ("FAILED");
                                    })
                     .isNotEmpty())
        << a.log();
    EXPECT_FALSE (a.step ("await-stopped").startsWith ("FAILED"));
    EXPECT_TRUE (a.capture ("a-21-pass-cancelled"));

    pair.showPassRow (editor::passCancelText (1));
    const auto passes = pair.musicOf (0).getChildFile ("Tavorine Exports");
    const auto now = juce::Time::getCurrentTime();
    for (int s = 0; s < 120; ++s)
        ExportPassControl::targetFor (passes, now + juce::RelativeTime::seconds (s)).replaceWithText ("earlier");
    const juce::File pass (
        pair.awaitOutcome (a, "EDITOR: export pass complete: ",
                           [&]
                           {
                               return pair.press (a, cache.armPassButton) &&
                                      ! a.step ("play 0 " + juce::String (kBeats)).startsWith ("FAILED") &&
                                      ! a.step ("await-stopped").startsWith ("FAILED");
                           }));
    EXPECT_TRUE (a.capture ("a-22-pass-complete"));
    ASSERT_TRUE (pass.existsAsFile()) << a.log();
    EXPECT_EQ (pass.getParentDirectory(), passes) << a.log();
    EXPECT_TRUE (pass.getFileName().startsWith ("Tavorine Export Pass ")) << pass.getFileName();
    EXPECT_TRUE (pass.getFileName().endsWith (" (2).flac")) << pass.getFileName();
    EXPECT_EQ (runProcess ({ "flac", "-t", "-s", pass.getFullPathName() }).exitCode, 0);
    EXPECT_EQ (soxi (pass, "-b"), "24");
    EXPECT_EQ (soxi (pass, "-r"), "48000");
    // The own bus before any peer audio: A's input, sample for sample.
    const auto worst = worstAgainstSource (pass, pair.source, 1.0f);
    EXPECT_GE (worst, 0.0f);
    EXPECT_LE (worst, kGridStep);
    for (int s = 0; s < 120; ++s)
        ExportPassControl::targetFor (passes, now + juce::RelativeTime::seconds (s)).deleteFile();

    // A: the tempo map dragged out of the Display tab's chip into the desktop.
    EXPECT_TRUE (a.click (pair.pages.tabs[kDisplayTab]));
    pair.pages.show (kDisplayTab, true);
    EXPECT_FALSE (a.step ("wheel " + ExportPair::xy (a, pair.pages.pageCentre) + " " + juce::String (kNotchesToTheEnd))
                      .startsWith ("FAILED"));
    const auto chip = pair.twin.centreOf (pair.pages.dialog().syncTab->chip);
    const juce::File tempoMap (pair.awaitOutcome (
        a, "EDITOR: external drag of ",
        [&]
        {
            bool ok = ! a.step ("move " + ExportPair::xy (a, chip)).startsWith ("FAILED") &&
                      ! a.step ("press").startsWith ("FAILED");
            for (int dx = 4; dx <= 40; dx += 12)
                ok = ok && ! a.step ("move " + ExportPair::xy (a, chip + juce::Point<int> (dx, dx / 2)), 100)
                                 .startsWith ("FAILED");
            return ok && ! a.step ("release").startsWith ("FAILED");
        }));
    EXPECT_TRUE (a.capture ("a-23-tempo-map-dragged"));
    EXPECT_EQ (tempoMap.getFileName(), "a tempo map.mid") << a.log();
    EXPECT_EQ (tempoMap.getParentDirectory().getFileName(), "midi-export");
    const auto midi = readMidiFile (tempoMap);
    ASSERT_TRUE (midi.read) << midi.error;
    ASSERT_EQ (midi.ofType ("set_tempo").size(), 1u);
    EXPECT_EQ (midi.ofType ("set_tempo")[0].values[0], 500000);
    ASSERT_EQ (midi.ofType ("time_signature").size(), 1u);
    EXPECT_EQ (midi.ofType ("time_signature")[0].values, (std::vector<int> { 4, 4, 1, 96 }));
    EXPECT_TRUE (midi.ofType ("note_on").empty());

    EXPECT_EQ (a.finish(), 0) << a.output();
    EXPECT_EQ (b.finish(), 0) << b.output();
}
} // namespace
} // namespace kestrove::rewrite::testing
