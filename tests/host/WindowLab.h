#pragma once

// Two hosts of the built module in tools/host, each with its window open on one private X server and its audio
// running in real time, each in a network namespace of its own; a twin of the module's window built in this process
// tells where to press. Shared by the window tests of a session.

#include "editor/PluginEditor.h"
#include "engine/foundation/SettingsFile.h"
#include "engine/foundation/SettingsKeys.h"
#include "engine/playback/PlaybackMixer.h"
#include "host/EditorHost.h"
#include "plugin/PluginProcessor.h"
#include "support/LogWatch.h"
#include "support/NetNamespace.h"
#include "support/ScriptedShellSources.h"
#include "support/TestEnvironment.h"
#include "support/WaitUntil.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <cmath>
#include <functional>
#include <iostream>
#include <random>

namespace kestrove::rewrite::testing::window_lab
{
namespace keys = engine::settings_keys;
using Popover = shell::PairPopover;

constexpr double kRate = 48000.0;
constexpr double kBpm = 120.0;
constexpr int kBeats = 16;
constexpr int kSourceBeats = kBeats + 1;
constexpr float kSourceLevel = 0.25f;
constexpr unsigned kNoiseSeed = 1234;
// The windows side by side: the module's window is 1056 x 984 at scale 1, which it opens at only on a screen
// that leaves room for a host's frame around it (editor/window/EditorSize.h).
constexpr int kScreenWidth = 2240, kScreenHeight = 1088;
constexpr int kSecondWindowX = 1120;
// A pause before each press, so that the window has taken the one before and drawn its effect.
constexpr int kPauseMs = 300;
// Bounds for a host or a link that hung, not expectations: two labs side by side on two loaded cores draw, connect
// and answer many times slower than a quiet machine. A step waits longer than the host lets an await hold (two
// minutes), so that an await that gave up answers "FAILED" with what it saw rather than nothing.
constexpr int kStepWaitMs = 240000;
constexpr int kConnectWaitMs = labWaitMs;
// Presses repeated until the window shows what they ask for: a bound for a window that never does, which a loaded
// machine's slow passes do not come near.
constexpr int kCopyTries = 240;
// How long Paste & use is pressed again while its paste is not taken, and how long each press waits for its paste
// to be taken (conditions; the bounds are generous).
constexpr int kPasteWaitMs = 120000;
constexpr int kPasteTakenMs = 15000;
constexpr int kHostBoundMs = 900000; // as long as CTest lets a window test run
// A join held for approval can be admitted for a minute; the host's window notices a little after that.
constexpr int kHeldJoinWaitMs = 120000;
// The span a test's broker gives a held join when the test waits for it to run out: long enough for the question
// to show first on a busy two-core machine running two labs at once.
constexpr int kHeldJoinSpanMs = 30000;
constexpr float kGridStep = 1.0f / 8388608.0f;
// The footer's mix badge ("DRY · NO PEERS" alone, "MIX LIVE" with a peer), in window pixels at scale 1.
inline const juce::Rectangle<int> kMixBadge { 880, 958, 150, 22 };

inline double samplesPerBeat()
{
    return kRate * 60.0 / kBpm;
}

/** A's take: seeded stereo noise on the 24-bit grid (what a 24-bit file holds exactly), within +-level, `beats`
    long. */
inline juce::AudioBuffer<float> noiseSource (float level = kSourceLevel, int beats = kSourceBeats)
{
    const int frames = (int) (beats * samplesPerBeat());
    juce::AudioBuffer<float> source (2, frames);
    for (int ch = 0; ch < 2; ++ch)
    {
        std::mt19937 random (kNoiseSeed + (unsigned) ch);
        std::uniform_real_distribution<double> noise (-level, level);
        for (int i = 0; i < frames; ++i)
            source.setSample (ch, i, (float) (std::round (noise (random) * 8388608.0) / 8388608.0));
    }
    return source;
}

inline bool writeWav24 (const juce::File& file, const juce::AudioBuffer<float>& audio)
{
    file.deleteFile();
    auto stream = file.createOutputStream();
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (
        stream == nullptr ? nullptr : wav.createWriterFor (stream.get(), kRate, 2, 24, {}, 0));
    if (writer == nullptr)
        return false;
    stream.release(); // the writer owns it now
    return writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples());
}

inline juce::AudioBuffer<float> readWav (const juce::File& file)
{
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (file.createInputStream().release(), true));
    juce::AudioBuffer<float> audio;
    if (reader == nullptr)
        return audio;
    audio.setSize ((int) reader->numChannels, (int) reader->lengthInSamples);
    reader->read (&audio, 0, (int) reader->lengthInSamples, 0, true, true);
    return audio;
}

/** The module's window, built here on this process's settings, for where its controls are: both lay out the
    same code with the same fonts at the same size. Each surface is put in the state the real window is in. */
class TwinWindow
{
public:
    TwinWindow()
    {
        PluginEditor::Seams seams;
        seams.counter = [] { return 0x40000000u; };
        seams.sources = std::make_unique<ScriptedShellSources>();
        seams.startTimer = false;
        editor = std::make_unique<PluginEditor> (processor, std::move (seams));
    }
    ~TwinWindow()
    {
        editor.reset();
        juce::LookAndFeel::setDefaultLookAndFeel (nullptr);
    }

    juce::Rectangle<int> areaOf (juce::Component& c) { return editor->getLocalArea (&c, c.getLocalBounds()); }
    juce::Point<int> centreOf (juce::Component& c) { return areaOf (c).getCentre(); }
    juce::Point<int> size() const { return { editor->getWidth(), editor->getHeight() }; }

    Popover& popover() { return editor->getPairPopover(); }

    /** The popover as the window shows it without a pairing service: the start card in the host or join mode
        with the Direct connect section open. */
    Popover& directConnect (int mode)
    {
        auto& pop = popover();
        pop.brokerConfigured = false;
        pop.setState (Popover::start);
        pop.mode = mode;
        pop.clearEntryFields();
        pop.directConnectOpen = true;
        pop.refreshControls();
        pop.resized();
        return pop;
    }

    PluginProcessor processor { false };
    std::unique_ptr<PluginEditor> editor;
};

/** One host: the built module in tools/host with its window, in a namespace of the lab, driven step by step through
    its input. Every wait is bounded. */
class WindowHost
{
public:
    /** What differs between the hosts of a test: where the window is, the module's audio, its environment and
        settings beyond those every host gets. */
    struct Setup
    {
        juce::String name;
        juce::Point<int> at;
        juce::StringArray audioArgs;
        // How many times the window opens in turn (the host's --editor-cycles); see reopen().
        juce::StringPairArray environment;
        juce::NamedValueSet settings;
        int windows = 1;
    };

    WindowHost (const NetNamespaces& lab, const Setup& setup, const juce::File& scratch,
                const juce::File& captureFolder, const juce::String& display)
        : origin (setup.at), settings (scratch.getChildFile ("settings-" + setup.name)), captures (captureFolder),
          windowsLeft (juce::jmax (1, setup.windows))
    {
        settings.createDirectory();
        {
            auto store = engine::SettingsFile::open (settings.getChildFile ("Tavorine.settings"));
            store->setValue (keys::firstRunTourSeen, true);
            store->setValue (keys::losslessEnabled, true);
            store->setValue (keys::lanAutoConnectEnabled, false);
            store->setValue (keys::displayName, setup.name);
            for (const auto& value : setup.settings)
                store->setValue (value.name.toString(), value.value);
            store->save();
        }
        const auto at = setup.at;
        juce::StringArray command { builtHostExecutable().getFullPathName(),
                                    "--plugin",
                                    builtModuleBundle().getFullPathName(),
                                    "--editor-open",
                                    "--act-input",
                                    "--editor-ms",
                                    juce::String (kHostBoundMs),
                                    "--window-at",
                                    juce::String (at.x) + "," + juce::String (at.y),
                                    "--capture-dir",
                                    captures.getFullPathName(),
                                    "--realtime",
                                    "--rate",
                                    juce::String (kRate),
                                    "--bpm",
                                    juce::String (kBpm),
                                    "--editor-cycles",
                                    juce::String (windowsLeft) };
        command.addArray (setup.audioArgs);
        auto environment = setup.environment;
        environment.set ("DISPLAY", display);
        environment.set ("TAVORINE_SETTINGS_DIR", settings.getFullPathName());
        if (! environment.containsKey ("TAVORINE_LAN"))
            environment.set ("TAVORINE_LAN", "off");
        // The leak checker stays off in the host (see runEditorHost).
        environment.set ("ASAN_OPTIONS",
                         juce::SystemStats::getEnvironmentVariable ("ASAN_OPTIONS", {}) + ":detect_leaks=0");
        process = lab.start (setup.name, command, environment);
        opened = process->waitForLine ("editor.0.width=", kStepWaitMs).isNotEmpty() && awaitShell();
        if (! opened)
            whyNotOpen = "the window did not open or never showed its shell; the host's threads:\n" +
                         threadStacks (process->processId()) + "\nthe end of its diagnostics log:\n" +
                         juce::StringArray::fromLines (log()).joinIntoString ("\n").getLastCharacters (6000);
    }

    ~WindowHost()
    {
        if (process != nullptr && ! ended)
            finish();
    }

    bool isOpen() const { return opened; }
    /** When the window did not open: where each of the host's threads stood and its log's last lines. */
    const juce::String& whyNotOpened() const { return whyNotOpen; }
    bool isRunning() const { return opened && ! ended; }

    /** Sends a step and waits for the host to have run it: what it printed, "FAILED ..." or empty (no answer). */
    juce::String step (const juce::String& verbAndArgs, int delayMs = kPauseMs)
    {
        const auto verb = verbAndArgs.upToFirstOccurrenceOf (" ", false, false);
        if (verb == "window")
            revealsBefore = revealsLogged();
        process->writeLine (juce::String (delayMs) + " " + verbAndArgs);
        const auto prefix = "editor." + juce::String (window) + ".act." + juce::String (steps++) + "." + verb + "=";
        const auto line = process->waitForLine (prefix, kStepWaitMs);
        return line.isEmpty() ? juce::String ("(no answer)") : line.fromFirstOccurrenceOf (prefix, false, false);
    }

    bool click (juce::Point<int> inWindow)
    {
        const auto p = origin + inWindow;
        return ! step ("click " + juce::String (p.x) + " " + juce::String (p.y)).startsWith ("FAILED");
    }

    /** Two clicks in one step, a few milliseconds apart whatever the load. */
    bool doubleClick (juce::Point<int> inWindow)
    {
        const auto p = origin + inWindow;
        return ! step ("double-click " + juce::String (p.x) + " " + juce::String (p.y)).startsWith ("FAILED");
    }

    bool capture (const juce::String& name) { return ! step ("capture " + name + ".png").startsWith ("FAILED"); }

    /** Holds the steps after it until the window shows its shell rather than the splash cover; whether it came to
        that (whyNoShell() says what was missing when not). `replacing`: the window opened where another one stood
        (a "window" step or reopen()), whose pixels stay until the new one draws. The new window's reveal is then
        awaited in the log: the cover on the screen is no sign to wait for, as a loaded machine may present the
        first frame only after the window's failsafe revealed the shell and the cover faded, and a press reaches
        the window once it revealed its shell, drawn or not. */
    bool awaitShell (bool replacing = false)
    {
        noShell.clear();
        // An ended host reveals nothing more: the wait ends with it.
        const auto revealed = [this] { return revealsLogged() > revealsBefore; };
        if (replacing && ! (waitUntil (
                                [&]
                                {
                                    if (revealed() || process->waitForExit (0) >= 0)
                                        return true;
                                    process->collect (200);
                                    return false;
                                },
                                kStepWaitMs) &&
                            revealed()))
        {
            noShell = "the window that opened logged no reveal (\"" + juce::String (kRevealLine) + "\")";
            return false;
        }
        const auto answer = step (shellShownAwait (origin), 0);
        if (! ran (answer))
            noShell = "the screen never showed the shell's header hairline: the await answered \"" + answer + "\"";
        return noShell.isEmpty();
    }

    /** What the last awaitShell() that failed was missing. */
    const juce::String& whyNoShell() const { return noShell; }

    /** Whether a step's answer says it ran (neither failed nor went unanswered). */
    static bool ran (const juce::String& answer) { return ! answer.startsWith ("FAILED") && answer != "(no answer)"; }

    /** For a failure message: whether the host still runs, its last output lines and the end of its log. */
    juce::String lastWords()
    {
        const auto code = process->waitForExit (0);
        const auto& lines = process->seenLines();
        juce::StringArray tail (lines.begin() + juce::jmax (0, lines.size() - 40), juce::jmin (40, lines.size()));
        return juce::String ("\nthe host ") + (code < 0 ? "still runs" : "has ended with " + juce::String (code)) +
               "; its last output:\n" + tail.joinIntoString ("\n") + "\nthe end of its log:\n" +
               log().getLastCharacters (6000);
    }

    /** Holds the steps after it until the screen shows about that colour at a point of the window; whether it came
        to that. */
    bool awaitPixel (juce::Point<int> inWindow, juce::Colour colour, int tolerance = 3)
    {
        const auto p = origin + inWindow;
        return ! step ("await-pixel " + juce::String (p.x) + " " + juce::String (p.y) + " " +
                           colour.toDisplayString (false) + " " + juce::String (tolerance),
                       0)
                     .startsWith ("FAILED");
    }

    /** The text on the X clipboard as this host's paste would get it (empty when there is none). */
    juce::String clipboard()
    {
        const auto text = step ("clipboard", 0);
        return text.startsWith ("FAILED") || text == "(no answer)" ? juce::String() : text;
    }

    juce::String log() const { return settings.getChildFile ("diagnostics.log").loadFileAsString(); }

    bool waitForLog (const juce::String& text, int timeoutMs) const
    {
        return waitForLogWhere ([&] (const juce::String& log) { return log.contains (text); }, timeoutMs);
    }

    /** Waits until the log is as `holds` asks, within the bound; whether it came to that. */
    bool waitForLogWhere (const std::function<bool (const juce::String& log)>& holds, int timeoutMs) const
    {
        const auto until = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
        while (! holds (log()))
        {
            if (juce::Time::getMillisecondCounter() > until)
                return false;
            process->collect (200);
        }
        return true;
    }

    /** How many times the log holds the text. */
    int logCount (const juce::String& text) const { return countOccurrences (log(), text); }

    /** Closes the window while the instance plays on, and opens the next one the host has (`Setup::windows`);
        whether it opened. Steps then go to the new window. */
    bool reopen()
    {
        if (windowsLeft <= 1)
            return false;
        revealsBefore = revealsLogged();
        process->writeLine ("close");
        --windowsLeft;
        ++window;
        steps = 0;
        return process->waitForLine ("editor." + juce::String (window) + ".width=", kStepWaitMs).isNotEmpty() &&
               awaitShell (true);
    }

    /** Closes the window (and each one the host still had to open) and waits for the host to end; its exit code. */
    int finish()
    {
        ended = true;
        while (windowsLeft > 1 && reopen())
        {
        }
        process->writeLine ("close");
        return process->waitForExit (kStepWaitMs);
    }

    juce::String output() const { return process->seenLines().joinIntoString ("\n"); }

    const juce::Point<int> origin;
    const juce::File settings;

private:
    const juce::File captures;
    std::unique_ptr<LabProcess> process;
    int windowsLeft = 1;
    int window = 0;
    int steps = 0;
    bool opened = false, ended = false;
    juce::String whyNotOpen, noShell;
    // The reveals in the log before the open window was replaced.
    int revealsBefore = 0;

    static constexpr const char* kRevealLine = "EDITOR: splash revealed root";

    int revealsLogged() const { return logCount (kRevealLine); }

    /** Every thread's stack of a (hung) child, from gdb in batch mode; bounded, and empty without gdb. */
    static juce::String threadStacks (pid_t pid)
    {
        if (pid <= 0 || ! juce::File ("/usr/bin/gdb").existsAsFile())
            return {};
        // timeout(1) bounds gdb itself: a read of its output waits until it ends.
        juce::ChildProcess gdb;
        if (! gdb.start (juce::StringArray { "/usr/bin/timeout", "-s", "KILL", "90", "/usr/bin/gdb", "-p",
                                             juce::String (pid), "-batch", "-nx", "-ex", "thread apply all bt 40" }))
            return {};
        return gdb.readAllProcessOutput();
    }
};

/** What a window's log says when its Paste & use took the pasted text: a joiner opens its capture gate for the
    offer, a host applies the reply. */
constexpr const char* kOfferTakenLine = "SESSION: capture gate OPEN - joining from a paste link";
constexpr const char* kReplyTakenLine = "PAIR: pasted answer applied on slot ";
/** What it says when the press found nothing to paste. */
constexpr const char* kNothingPastedLine = "PAIR: Paste & use found no link in the field or on the clipboard";

/** Presses a window's Paste & use until the pasted link or reply was taken (`takenLine` logged once more). The
    window reads the clipboard from the window that copied the text, and a loaded machine may not answer within the
    toolkit's short wait: the press then only asks to paste first, and the user presses again. A press whose paste
    was taken is never repeated. A starved copying window may miss that wait many times over. */
inline bool pasteUntilTaken (WindowHost& host, juce::Point<int> pasteUse, const char* takenLine)
{
    const auto until = juce::Time::getMillisecondCounter() + (juce::uint32) kPasteWaitMs;
    do
    {
        const auto taken = host.logCount (takenLine);
        const auto empty = host.logCount (kNothingPastedLine);
        if (! host.click (pasteUse))
            return false;
        // A press that found nothing is pressed again at once; one that reached neither line (the press came
        // before the popover) after the bound.
        host.waitForLogWhere (
            [&] (const juce::String& log) {
                return countOccurrences (log, takenLine) > taken || countOccurrences (log, kNothingPastedLine) > empty;
            },
            kPasteTakenMs);
        if (host.logCount (takenLine) > taken)
            return true;
    } while (juce::Time::getMillisecondCounter() < until);
    return false;
}

/** Presses `copy` in one window until the other window's paste would get a new text from the clipboard (the text
    appears once the link is made); that text, or empty when it never came. */
inline juce::String copyAcross (WindowHost& from, juce::Point<int> copy, WindowHost& to, const juce::String& previous)
{
    for (int attempt = 0; attempt < kCopyTries; ++attempt)
    {
        from.click (copy);
        const auto text = to.clipboard();
        if (text.isNotEmpty() && text != previous)
            return text;
        juce::Thread::sleep (500);
    }
    return {};
}

/** Captures the window as `name` until the capture shows what `shows` looks for (a loaded machine draws late),
    within the bound; whether it came to that. The last capture stays for the checks that follow. */
inline bool captureUntil (WindowHost& host, const juce::File& folder, const juce::String& name,
                          const std::function<bool (const juce::File& capture)>& shows, int timeoutMs = kConnectWaitMs)
{
    const auto until = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
    do
    {
        if (! host.capture (name))
            return false;
        if (shows (folder.getChildFile (name + ".png")))
            return true;
        juce::Thread::sleep (250);
    } while (juce::Time::getMillisecondCounter() < until);
    return false;
}

/** Whether two captures differ anywhere inside the area. */
inline bool areasDiffer (const juce::File& before, const juce::File& after, juce::Rectangle<int> area)
{
    const auto one = loadPng (before), two = loadPng (after);
    if (! one.isValid() || ! two.isValid())
        return false;
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            if (one.getPixelAt (x, y) != two.getPixelAt (x, y))
                return true;
    return false;
}

/** Whether the capture's footer shows the mix badge lit ("MIX LIVE", in the accent's gold) rather than grey
    ("DRY · NO PEERS"): enough gold pixels in the badge's area. */
inline bool showsMixLive (const juce::File& capture)
{
    constexpr int kGoldPixels = 20;
    const auto image = loadPng (capture);
    if (! image.isValid())
        return false;
    int gold = 0;
    for (int y = kMixBadge.getY(); y < kMixBadge.getBottom(); ++y)
        for (int x = kMixBadge.getX(); x < kMixBadge.getRight(); ++x)
        {
            const auto c = image.getPixelAt (x, y);
            gold += c.getRed() >= 150 && c.getGreen() >= 110 && c.getRed() - c.getBlue() >= 80 ? 1 : 0;
        }
    return gold >= kGoldPixels;
}

/** Pixels of a lane colour in an area of the capture: bright and tinted, unlike the dark body, its grid lines and
    the clip bodies. */
inline int saturatedPixels (const juce::Image& image, juce::Rectangle<int> area)
{
    int count = 0;
    area = area.getIntersection (image.getBounds());
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
        {
            const auto c = image.getPixelAt (x, y);
            const int high = std::max ({ c.getRed(), c.getGreen(), c.getBlue() });
            const int low = std::min ({ c.getRed(), c.getGreen(), c.getBlue() });
            count += high >= 80 && high - low >= 24 ? 1 : 0;
        }
    return count;
}

/** B's session body after the take: its own lane and A's, A's holding a clip with a waveform over the take's
    beats (0..16 at 8 px per beat after the 248 px lane headers) and nothing past them. */
struct TakeOnBsPlaylist
{
    static constexpr int headers = 248, pixelsPerBeat = 8, bodyTop = 52 + 34, laneHeight = 96;
    static constexpr int laneTop = bodyTop + laneHeight; // A's lane, under B's own
    static constexpr int takeEnd = headers + kBeats * pixelsPerBeat;
    // Inside the take, short of the play head standing at its end.
    const juce::Rectangle<int> take { headers + 4, laneTop + 12, takeEnd - headers - 12, laneHeight - 24 };
    const juce::Rectangle<int> after { takeEnd + 16, laneTop + 12, 20 * pixelsPerBeat, laneHeight - 24 };

    bool drawn (const juce::Image& image) const { return saturatedPixels (image, take) > take.getWidth() * 4; }

    /** Whether every beat of the take (of `beats` beats) shows its waveform: the lane's peaks are read from the
        chunks B holds, one chunk a beat, so this is B holding the whole take. Each beat's first columns are left
        out, where B's play head may stand at a beat's start. */
    bool everyBeatDrawn (const juce::Image& image, int beats = kBeats) const
    {
        constexpr int skipped = 2, columns = pixelsPerBeat - skipped, perColumn = 8;
        for (int beat = 0; beat < beats; ++beat)
        {
            const juce::Rectangle<int> area { headers + beat * pixelsPerBeat + skipped, take.getY(), columns,
                                              take.getHeight() };
            if (saturatedPixels (image, area) < columns * perColumn)
                return false;
        }
        return true;
    }
};

inline void expectTheTakeOnBsPlaylist (const juce::File& capture)
{
    const TakeOnBsPlaylist at;
    const auto image = loadPng (capture);
    ASSERT_TRUE (image.isValid());
    EXPECT_TRUE (at.drawn (image)) << "A's waveform on B's playlist";
    EXPECT_EQ (saturatedPixels (image, at.after), 0) << "nothing past the take";
}

/** Captures B's window as `name` once its playlist draws A's take (B's window draws the lane on a pass of its own
    after the audio is in), within the bound, then checks the capture as expectTheTakeOnBsPlaylist does. */
inline void captureTheTakeOnBsPlaylist (WindowHost& b, const juce::File& folder, const juce::String& name)
{
    const TakeOnBsPlaylist at;
    EXPECT_TRUE (captureUntil (b, folder, name, [&] (const juce::File& f) { return at.drawn (loadPng (f)); }));
    expectTheTakeOnBsPlaylist (folder.getChildFile (name + ".png"));
}

/** The render of beats 1..beats-1 against the source at the lane gain; the joins are the crossfades the mixer lays
    over each chunk boundary. */
struct Residual
{
    float worstOutsideJoins = 0.0f;
    float worstInJoins = 0.0f;
};

inline Residual residualOf (const juce::AudioBuffer<float>& render, int offset, const juce::AudioBuffer<float>& source,
                            int beats = kBeats)
{
    const auto xf = (int) std::lround (engine::PlaybackMixer::defaultCrossfadeMs * kRate / 1000.0);
    const auto spb = samplesPerBeat();
    Residual r;
    for (int ch = 0; ch < 2; ++ch)
        for (int i = (int) spb; i < (int) ((beats - 1) * spb); ++i)
        {
            const float expected = engine::PlaybackMixer::defaultGain * source.getSample (ch, i);
            const float difference = std::abs (render.getSample (ch, offset + i) - expected);
            const auto intoBeat = i - (int) (std::floor ((double) i / spb) * spb);
            auto& worst = intoBeat < xf ? r.worstInJoins : r.worstOutsideJoins;
            worst = std::max (worst, difference);
        }
    return r;
}

/** Two hosts in namespaces "a" and "b" on one X server, A playing seeded noise and B's input silent (so that what
    B puts out is what it plays of its peers), with the twin for where to press. */
class WindowPair
{
public:
    /** sourceLevel: the peak of A's noise. hosts: the lab's hosts, "a" and "b" first (a test may add a router). */
    explicit WindowPair (const juce::String& run, float sourceLevel = kSourceLevel,
                         const juce::StringArray& hosts = { "a", "b" })
        : lab (hosts), folder (captureFolder (run)), source (noiseSource (sourceLevel))
    {
        folder.deleteRecursively();
        folder.createDirectory();
        EXPECT_TRUE (writeWav24 (scratch / "noise.wav", source));
    }

    bool usable() const { return x.usable() && lab.ready(); }
    juce::String whyNot() const { return x.usable() ? juce::String ("the namespaces could not be made") : x.whyNot(); }

    /** Starts both hosts with these environments and settings; whether both windows opened. */
    bool open (const juce::StringPairArray& environmentA = {}, const juce::StringPairArray& environmentB = {},
               const juce::NamedValueSet& settings = {}, int windowsB = 1)
    {
        a = std::make_unique<WindowHost> (
            lab,
            WindowHost::Setup {
                "a", { 0, 0 }, { "--input", (scratch / "noise.wav").getFullPathName() }, environmentA, settings },
            scratch.path(), folder, x.display());
        b = std::make_unique<WindowHost> (lab,
                                          WindowHost::Setup { "b",
                                                              { kSecondWindowX, 0 },
                                                              { "--output", render.getFullPathName() },
                                                              environmentB,
                                                              settings,
                                                              windowsB },
                                          scratch.path(), folder, x.display());
        EXPECT_TRUE (a->isOpen()) << a->output() << "\n" << a->whyNotOpened();
        EXPECT_TRUE (b->isOpen()) << b->output() << "\n" << b->whyNotOpened();
        return a->isOpen() && b->isOpen() && a->capture ("a-01-open") && b->capture ("b-01-open");
    }

    /** Both instances connected to each other, and both windows show it. */
    void expectConnected()
    {
        ASSERT_TRUE (a->waitForLog ("PAIR: peer connected on slot 1 via ", kConnectWaitMs)) << a->log();
        ASSERT_TRUE (b->waitForLog ("PAIR: peer connected on slot 1 via ", kConnectWaitMs)) << b->log();
        // Both footers' mix badges went from "DRY · NO PEERS" to "MIX LIVE" (on a loaded machine the window may
        // take a few passes after the log line to show it).
        for (auto* host : { a.get(), b.get() })
        {
            const auto name = juce::String (host == a.get() ? "a" : "b");
            const auto connected = folder.getChildFile (name + "-09-connected.png");
            EXPECT_FALSE (showsMixLive (folder.getChildFile (name + "-01-open.png"))) << name;
            bool live = false;
            for (int attempt = 0; attempt < kCopyTries && ! live; ++attempt)
                live = host->capture (name + "-09-connected") && showsMixLive (connected);
            EXPECT_TRUE (live) << name;
        }
    }

    /** A hosts from its start screen and B joins by Direct connect, the links copied across the X clipboard and
        every step pressed in the windows; both connect. */
    void connectByDirectLink()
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

        // A hosts: the start screen's Host session opens the popover with Direct connect open; A makes its link
        // and copies it.
        // The popover opens on the window's next pass: on a busy machine a press that follows too soon lands on
        // the screen behind it.
        ASSERT_TRUE (a->click (hostCard));
        ASSERT_TRUE (a->waitForLog ("PAIR: setPairOpen(open) mode 1", kConnectWaitMs)) << a->log();
        EXPECT_TRUE (a->capture ("a-02-host"));
        ASSERT_TRUE (a->click (aCreate));
        const auto link = copyAcross (*a, aCopy, *b, {});
        ASSERT_TRUE (link.isNotEmpty()) << a->log();
        EXPECT_TRUE (a->capture ("a-03-link-copied"));

        // B joins: the header's Join opens the popover; Paste & use takes A's link from the clipboard and makes
        // the reply, which B copies back.
        ASSERT_TRUE (b->click (joinButton));
        ASSERT_TRUE (b->waitForLog ("PAIR: setPairOpen(open) mode 2", kConnectWaitMs)) << b->log();
        EXPECT_TRUE (b->capture ("b-02-join"));
        ASSERT_TRUE (pasteUntilTaken (*b, bPasteUse, kOfferTakenLine)) << b->log();
        const auto reply = copyAcross (*b, bCopy, *a, link);
        ASSERT_TRUE (reply.isNotEmpty()) << b->log();
        EXPECT_TRUE (b->capture ("b-03-reply-copied"));

        // A pastes the reply: both connect.
        ASSERT_TRUE (pasteUntilTaken (*a, aPasteUse, kReplyTakenLine)) << a->log();
        expectConnected();
    }

    /** What B put out while it played A's take, and the frame of that output where the take's beat 0 is. */
    struct TakeRender
    {
        juce::AudioBuffer<float> audio;
        int offset = 0;
    };

    /** Captures B's window until its playlist draws every beat of A's take (B holds the whole take), within the
        bound; whether it came to that. */
    bool awaitWholeTakeOnB()
    {
        const TakeOnBsPlaylist at;
        return captureUntil (*b, folder, "b-09-take-arrived",
                             [&] (const juce::File& f) { return at.everyBeatDrawn (loadPng (f)); });
    }

    /** A plays a take through the gate the session opened; B plays the same beats once its playlist shows the whole
        take (twice when the take is too quiet to draw). Both hosts end; B's output of the last pass. */
    TakeRender playTakeToB (bool takeDrawn = true)
    {
        EXPECT_FALSE (a->step ("play 0 " + juce::String (kBeats)).startsWith ("FAILED"));
        EXPECT_FALSE (a->step ("await-stopped").startsWith ("FAILED"));
        EXPECT_TRUE (a->capture ("a-10-take"));

        // B plays the beats once it holds the whole take: its playlist draws every beat of it. A take too quiet
        // to draw gets a pass's time to arrive instead, and B plays the beats twice.
        if (takeDrawn)
        {
            EXPECT_TRUE (awaitWholeTakeOnB());
        }
        juce::String secondPass;
        for (int pass = takeDrawn ? 1 : 0; pass < 2; ++pass)
        {
            secondPass = b->step ("play 0 " + juce::String (kBeats));
            EXPECT_FALSE (b->step ("await-stopped").startsWith ("FAILED"));
        }
        if (takeDrawn)
        {
            captureTheTakeOnBsPlaylist (*b, folder, "b-10-rendered");
        }
        else
        {
            EXPECT_TRUE (b->capture ("b-10-rendered"));
        }
        EXPECT_EQ (a->finish(), 0) << a->output();
        EXPECT_EQ (b->finish(), 0) << b->output();
        return { readWav (render), secondPass.fromFirstOccurrenceOf ("frame=", false, false).getIntValue() };
    }

    /** A's take reaches B and B's output holds it on the same beats, exactly outside the joins (FLAC). */
    void expectTakeReachesB()
    {
        const auto take = playTakeToB();
        const auto& rendered = take.audio;
        ASSERT_GE (rendered.getNumSamples(), take.offset + (int) (kBeats * samplesPerBeat())) << b->output();
        const auto r = residualOf (rendered, take.offset, source);
        std::cout << "[ measured ] B renders A's take: worst " << r.worstOutsideJoins << " outside the joins, "
                  << r.worstInJoins << " in them\n";
        // The lane is the source at the lane gain, sample for sample at the source's resolution: the mix rounds in
        // float, well inside a step of the 24-bit grid the take was made on.
        EXPECT_LT (r.worstOutsideJoins, kGridStep / 2.0f);
        EXPECT_LT (r.worstInJoins, 1e-6f);
    }

    const XvfbSession x { kScreenWidth, kScreenHeight };
    const NetNamespaces lab;
    const juce::File folder;
    const TempDir scratch { "tavorine-window-session" };
    const juce::AudioBuffer<float> source;
    const juce::File render = scratch / "b-render.wav";
    TwinWindow twin;
    std::unique_ptr<WindowHost> a, b;
};
} // namespace kestrove::rewrite::testing::window_lab
