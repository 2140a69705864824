// The window end to end: two hosts, each running the built module as a DAW does (the audio in real time on the
// scripted transport, the window open), each in a network namespace of its own and both windows side by side on
// one private X server, so that what one copies the other pastes through the X clipboard. Everything is done in
// the windows through the X server as a person would do it; where to press comes from a twin of the module's
// window built in this process. A's take, recorded through the capture gate the session opened, reaches B, and
// B's rendered output holds it on the same beats, exactly outside the joins (FLAC).

#include "editor/PluginEditor.h"
#include "engine/foundation/SettingsFile.h"
#include "engine/foundation/SettingsKeys.h"
#include "engine/playback/PlaybackMixer.h"
#include "host/EditorHost.h"
#include "plugin/PluginProcessor.h"
#include "support/BrokerStandIn.h"
#include "support/CloudStandIn.h"
#include "support/LoopbackForwarder.h"
#include "support/NetNamespace.h"
#include "support/ScriptedShellSources.h"
#include "support/TestEnvironment.h"
#include "support/TrustedHttps.h"
#include "support/WaitUntil.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <cmath>
#include <iostream>
#include <random>

namespace kestrove::rewrite::testing
{
namespace
{
namespace keys = engine::settings_keys;
using Popover = shell::PairPopover;

constexpr double kRate = 48000.0;
constexpr double kBpm = 120.0;
constexpr int kBeats = 16;
constexpr int kSourceBeats = kBeats + 1;
constexpr float kSourceLevel = 0.25f;
constexpr unsigned kNoiseSeed = 1234;
// The windows side by side: the module's window is 1056 x 984 at scale 1.
constexpr int kScreenWidth = 2240, kScreenHeight = 1024;
constexpr int kSecondWindowX = 1120;
// Long enough after opening for the splash cover to have gone (its failsafe lifts it at 4000 ms).
constexpr int kFirstStepMs = 4500;
// A pause before each press, so that the window has taken the one before and drawn its effect.
constexpr int kPauseMs = 300;
constexpr int kStepWaitMs = 90000;
constexpr int kConnectWaitMs = 90000;
constexpr int kCopyTries = 60;
constexpr int kHostBoundMs = 600000;
// A join held for approval can be admitted for a minute; the host's window notices a little after that.
constexpr int kHeldJoinWaitMs = 120000;
constexpr float kGridStep = 1.0f / 8388608.0f;
// The footer's mix badge ("DRY · NO PEERS" alone, "MIX LIVE" with a peer), in window pixels at scale 1.
const juce::Rectangle<int> kMixBadge { 880, 958, 150, 22 };

double samplesPerBeat()
{
    return kRate * 60.0 / kBpm;
}

/** A's take: seeded stereo noise on the 24-bit grid (what a 24-bit file holds exactly). */
juce::AudioBuffer<float> noiseSource()
{
    const int frames = (int) (kSourceBeats * samplesPerBeat());
    juce::AudioBuffer<float> source (2, frames);
    for (int ch = 0; ch < 2; ++ch)
    {
        std::mt19937 random (kNoiseSeed + (unsigned) ch);
        std::uniform_real_distribution<double> noise (-kSourceLevel, kSourceLevel);
        for (int i = 0; i < frames; ++i)
            source.setSample (ch, i, (float) (std::round (noise (random) * 8388608.0) / 8388608.0));
    }
    return source;
}

bool writeWav24 (const juce::File& file, const juce::AudioBuffer<float>& audio)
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

juce::AudioBuffer<float> readWav (const juce::File& file)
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
        opened = process->waitForLine ("editor.0.width=", kStepWaitMs).isNotEmpty();
    }

    ~WindowHost()
    {
        if (process != nullptr && ! ended)
            finish();
    }

    bool isOpen() const { return opened; }
    bool isRunning() const { return opened && ! ended; }

    /** Sends a step and waits for the host to have run it: what it printed, "FAILED ..." or empty (no answer). */
    juce::String step (const juce::String& verbAndArgs, int delayMs = kPauseMs)
    {
        process->writeLine (juce::String (delayMs) + " " + verbAndArgs);
        const auto verb = verbAndArgs.upToFirstOccurrenceOf (" ", false, false);
        const auto prefix = "editor." + juce::String (window) + ".act." + juce::String (steps++) + "." + verb + "=";
        const auto line = process->waitForLine (prefix, kStepWaitMs);
        return line.isEmpty() ? juce::String ("(no answer)") : line.fromFirstOccurrenceOf (prefix, false, false);
    }

    bool click (juce::Point<int> inWindow)
    {
        const auto p = origin + inWindow;
        return ! step ("click " + juce::String (p.x) + " " + juce::String (p.y)).startsWith ("FAILED");
    }

    bool capture (const juce::String& name) { return ! step ("capture " + name + ".png").startsWith ("FAILED"); }

    /** The text on the X clipboard as this host's paste would get it (empty when there is none). */
    juce::String clipboard()
    {
        const auto text = step ("clipboard", 0);
        return text.startsWith ("FAILED") || text == "(no answer)" ? juce::String() : text;
    }

    juce::String log() const { return settings.getChildFile ("diagnostics.log").loadFileAsString(); }

    bool waitForLog (const juce::String& text, int timeoutMs) const
    {
        const auto until = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
        while (! log().contains (text))
        {
            if (juce::Time::getMillisecondCounter() > until)
                return false;
            process->collect (200);
        }
        return true;
    }

    /** Closes the window while the instance plays on, and opens the next one the host has (`Setup::windows`);
        whether it opened. Steps then go to the new window. */
    bool reopen()
    {
        if (windowsLeft <= 1)
            return false;
        process->writeLine ("close");
        --windowsLeft;
        ++window;
        steps = 0;
        return process->waitForLine ("editor." + juce::String (window) + ".width=", kStepWaitMs).isNotEmpty();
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
};

/** Presses `copy` in one window until the other window's paste would get a new text from the clipboard (the text
    appears once the link is made); that text, or empty when it never came. */
juce::String copyAcross (WindowHost& from, juce::Point<int> copy, WindowHost& to, const juce::String& previous)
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

/** Whether two captures differ anywhere inside the area. */
bool areasDiffer (const juce::File& before, const juce::File& after, juce::Rectangle<int> area)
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
bool showsMixLive (const juce::File& capture)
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
int saturatedPixels (const juce::Image& image, juce::Rectangle<int> area)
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
void expectTheTakeOnBsPlaylist (const juce::File& capture)
{
    constexpr int headers = 248, pixelsPerBeat = 8, bodyTop = 52 + 34, laneHeight = 96;
    const auto image = loadPng (capture);
    ASSERT_TRUE (image.isValid());
    const int laneTop = bodyTop + laneHeight; // A's lane, under B's own
    const int takeEnd = headers + kBeats * pixelsPerBeat;
    // Inside the take, short of the play head standing at its end.
    const juce::Rectangle<int> take (headers + 4, laneTop + 12, takeEnd - headers - 12, laneHeight - 24);
    const juce::Rectangle<int> after (takeEnd + 16, laneTop + 12, 20 * pixelsPerBeat, laneHeight - 24);
    EXPECT_GT (saturatedPixels (image, take), take.getWidth() * 4) << "A's waveform on B's playlist";
    EXPECT_EQ (saturatedPixels (image, after), 0) << "nothing past the take";
}

/** The render of beats 1..15 against the source at the lane gain; the joins are the crossfades the mixer lays over
    each chunk boundary. */
struct Residual
{
    float worstOutsideJoins = 0.0f;
    float worstInJoins = 0.0f;
};

Residual residualOf (const juce::AudioBuffer<float>& render, int offset, const juce::AudioBuffer<float>& source)
{
    const auto xf = (int) std::lround (engine::PlaybackMixer::defaultCrossfadeMs * kRate / 1000.0);
    const auto spb = samplesPerBeat();
    Residual r;
    for (int ch = 0; ch < 2; ++ch)
        for (int i = (int) spb; i < (int) ((kBeats - 1) * spb); ++i)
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
    explicit WindowPair (const juce::String& run) : folder (captureFolder (run))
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
        EXPECT_TRUE (a->isOpen()) << a->output();
        EXPECT_TRUE (b->isOpen()) << b->output();
        return a->isOpen() && b->isOpen() && a->capture ("a-01-open") && b->capture ("b-01-open");
    }

    /** Both instances connected to each other, and both windows show it. */
    void expectConnected()
    {
        EXPECT_TRUE (a->waitForLog ("PAIR: peer connected on slot 1 via ", kConnectWaitMs)) << a->log();
        EXPECT_TRUE (b->waitForLog ("PAIR: peer connected on slot 1 via ", kConnectWaitMs)) << b->log();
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
        ASSERT_TRUE (a->click (hostCard));
        EXPECT_TRUE (a->capture ("a-02-host"));
        ASSERT_TRUE (a->click (aCreate));
        const auto link = copyAcross (*a, aCopy, *b, {});
        ASSERT_TRUE (link.isNotEmpty()) << a->log();
        EXPECT_TRUE (a->capture ("a-03-link-copied"));

        // B joins: the header's Join opens the popover; Paste & use takes A's link from the clipboard and makes
        // the reply, which B copies back.
        ASSERT_TRUE (b->click (joinButton));
        EXPECT_TRUE (b->capture ("b-02-join"));
        ASSERT_TRUE (b->click (bPasteUse));
        const auto reply = copyAcross (*b, bCopy, *a, link);
        ASSERT_TRUE (reply.isNotEmpty()) << b->log();
        EXPECT_TRUE (b->capture ("b-03-reply-copied"));

        // A pastes the reply: both connect.
        ASSERT_TRUE (a->click (aPasteUse));
        expectConnected();
    }

    /** A plays a take through the gate the session opened; B plays the same beats and its output holds the take on
        them. */
    void expectTakeReachesB()
    {
        EXPECT_FALSE (a->step ("play 0 " + juce::String (kBeats)).startsWith ("FAILED"));
        EXPECT_FALSE (a->step ("await-stopped").startsWith ("FAILED"));
        EXPECT_TRUE (a->capture ("a-10-take"));

        // B plays the beats twice; the second pass starts after the whole take had a pass's time to arrive.
        juce::String secondPass;
        for (int pass = 0; pass < 2; ++pass)
        {
            secondPass = b->step ("play 0 " + juce::String (kBeats));
            EXPECT_FALSE (b->step ("await-stopped").startsWith ("FAILED"));
        }
        EXPECT_TRUE (b->capture ("b-10-rendered"));
        expectTheTakeOnBsPlaylist (folder.getChildFile ("b-10-rendered.png"));
        EXPECT_EQ (a->finish(), 0) << a->output();
        EXPECT_EQ (b->finish(), 0) << b->output();

        const auto offset = secondPass.fromFirstOccurrenceOf ("frame=", false, false).getIntValue();
        const auto rendered = readWav (render);
        ASSERT_GE (rendered.getNumSamples(), offset + (int) (kBeats * samplesPerBeat())) << b->output();
        const auto r = residualOf (rendered, offset, source);
        std::cout << "[ measured ] B renders A's take: worst " << r.worstOutsideJoins << " outside the joins, "
                  << r.worstInJoins << " in them\n";
        // The lane is the source at the lane gain, sample for sample at the source's resolution: the mix rounds in
        // float, well inside a step of the 24-bit grid the take was made on.
        EXPECT_LT (r.worstOutsideJoins, kGridStep / 2.0f);
        EXPECT_LT (r.worstInJoins, 1e-6f);
    }

    const XvfbSession x { kScreenWidth, kScreenHeight };
    const NetNamespaces lab { { "a", "b" } };
    const juce::File folder;
    const TempDir scratch { "tavorine-window-session" };
    const juce::AudioBuffer<float> source = noiseSource();
    const juce::File render = scratch / "b-render.wav";
    TwinWindow twin;
    std::unique_ptr<WindowHost> a, b;
};

TEST (WindowSession, PairedByDirectConnectInTheWindowsATakeReachesBOnTheSameBeats)
{
    SKIP_WITHOUT_NETWORK_NAMESPACES();
    WindowPair pair ("window-session-direct");
    if (! pair.usable())
        GTEST_SKIP() << pair.whyNot();
    ASSERT_EQ (pair.twin.size(), juce::Point<int> (1056, 984));
    ASSERT_TRUE (pair.open());
    pair.connectByDirectLink();
    ASSERT_FALSE (HasFailure());
    pair.expectTakeReachesB();
}

/** The question A's window asks about a join held for approval, as the window words it for a joiner named "b". */
shell::ToastStack::Spec approvalQuestion()
{
    shell::ToastStack::Spec spec;
    spec.kind = shell::ToastStack::Info;
    spec.sticky = true;
    spec.title = juce::String (juce::CharPointer_UTF8 ("\xe2\x80\x9c"
                                                       "b"
                                                       "\xe2\x80\x9d")) +
                 " is joining your session";
    spec.body = "They used your session code and are waiting to connect. The name is what they typed in. Admit them?";
    spec.actionLabel = "Admit";
    return spec;
}

/** The pair with the stand-in broker in each namespace, on one state file, so that both instances meet under one
    code: A hosts from its start screen and B joins with the code typed into its own. */
class CodePair : public WindowPair
{
public:
    explicit CodePair (const juce::String& run) : WindowPair (run)
    {
        auto& start = twin.editor->getStartBody();
        hostCard = twin.centreOf (start.hostButton);
        codeField = twin.centreOf (start.joinCodeField);
        joinCard = twin.centreOf (start.joinButton);
        auto& pop = twin.popover();
        pop.brokerConfigured = true;
        pop.setState (Popover::hosting);
        pop.setSessionCode ("quiet-azure-otter");
        pop.resized();
        copyCode = twin.centreOf (pop.copyCodeButton);
        pop.setState (Popover::connecting);
        pop.resized();
        cancelJoin = twin.centreOf (pop.cancelButton);
        // The question is the newest toast, at the bottom of the stack, where the twin shows it.
        auto& toasts = twin.editor->getToasts();
        toasts.setReduceMotion (true); // where it stands once it has slid in
        auto* question = toasts.findToast (toasts.push (approvalQuestion()));
        questionArea = twin.areaOf (*question);
        admit = twin.centreOf (question->getActionButton());
        decline = twin.centreOf (question->getCloseButton());
    }

    /** Opens both windows, each reaching the broker of its own namespace; the settings are both hosts'. */
    bool open (juce::NamedValueSet settings = {})
    {
        juce::StringPairArray environments[2];
        for (int i = 0; i < 2; ++i)
        {
            const auto origin = broker.startIn (lab, i == 0 ? "a" : "b");
            EXPECT_TRUE (origin.isNotEmpty());
            environments[i].set ("TAVORINE_BROKER_BASE", origin);
        }
        // The notice about IP addresses would stand in the toast corner.
        settings.set (keys::ipExposureDisclosed, true);
        return broker.ready() && WindowPair::open (environments[0], environments[1], settings);
    }

    /** A presses Host session and the popover shows the code the broker minted; A copies it and B reads it off the
        clipboard. Empty when that did not happen. */
    juce::String hostAndShareCode()
    {
        if (! a->click (hostCard) || ! a->waitForLog ("PAIR: broker PARKED the invite - code minted", kConnectWaitMs))
            return {};
        EXPECT_TRUE (a->capture ("a-02-code"));
        return copyAcross (*a, copyCode, *b, {});
    }

    /** B types the code into the start screen's Join field and joins. */
    bool join (const juce::String& code)
    {
        const bool typed = b->click (codeField) && ! b->step ("type " + code).startsWith ("FAILED");
        EXPECT_TRUE (b->capture ("b-02-code-typed"));
        return typed && b->click (joinCard);
    }

    /** Captures A's window until its toast corner differs from before the join (`shown`) or is as before again
        (! shown), within the bound; whether it came to that. */
    bool questionShown (bool shown, const juce::String& name, int timeoutMs = kConnectWaitMs)
    {
        const auto until = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
        do
        {
            if (! a->capture (name))
                return false;
            if (areasDiffer (folder.getChildFile ("a-02-code.png"), folder.getChildFile (name + ".png"),
                             questionArea) == shown)
                return true;
            juce::Thread::sleep (500);
        } while (juce::Time::getMillisecondCounter() < until);
        return false;
    }

    /** Nobody is seated on either side: no side connected, and the footers' mix badges (of the windows still open)
        do not light up. */
    void expectNothingSeated (const juce::String& step)
    {
        for (auto* host : { a.get(), b.get() })
        {
            const auto name = host == a.get() ? juce::String ("a") : juce::String ("b");
            if (! host->isRunning())
                continue;
            EXPECT_TRUE (host->capture (name + "-05-" + step));
            EXPECT_FALSE (showsMixLive (folder.getChildFile (name + "-05-" + step + ".png"))) << name;
        }
        EXPECT_FALSE (a->log().contains ("PAIR: peer connected")) << a->log();
        EXPECT_FALSE (b->log().contains ("PAIR: peer connected")) << b->log();
    }

    BrokerStandIn broker { scratch / "broker.sqlite" };
    juce::Point<int> hostCard, codeField, joinCard, copyCode, cancelJoin, admit, decline;
    juce::Rectangle<int> questionArea;
};

TEST (WindowSession, PairedByCodeAndAdmittedInTheWindowsATakeReachesB)
{
    SKIP_WITHOUT_NETWORK_NAMESPACES();
    CodePair pair ("window-session-code");
    if (! pair.usable())
        GTEST_SKIP() << pair.whyNot();
    ASSERT_TRUE (pair.open());
    const auto code = pair.hostAndShareCode();
    ASSERT_TRUE (code.isNotEmpty()) << pair.a->log();
    ASSERT_TRUE (pair.join (code));
    ASSERT_TRUE (pair.questionShown (true, "a-03-question")) << pair.a->log();
    EXPECT_EQ (pair.broker.count ("decision"), 0) << "held until the host answers";
    ASSERT_TRUE (pair.a->click (pair.admit));
    pair.expectConnected();
    EXPECT_TRUE (pair.b->log().contains ("PAIR: finishBrokerRedeem OK - redeemed the host's offer")) << pair.b->log();
    ASSERT_FALSE (HasFailure());
    pair.expectTakeReachesB();
}

TEST (WindowSession, ADeclinedJoinSeatsNobodyAndTheQuestionGoes)
{
    SKIP_WITHOUT_NETWORK_NAMESPACES();
    CodePair pair ("window-session-decline");
    if (! pair.usable())
        GTEST_SKIP() << pair.whyNot();
    ASSERT_TRUE (pair.open());
    const auto code = pair.hostAndShareCode();
    ASSERT_TRUE (code.isNotEmpty()) << pair.a->log();
    ASSERT_TRUE (pair.join (code));
    ASSERT_TRUE (pair.questionShown (true, "a-03-question")) << pair.a->log();
    ASSERT_TRUE (pair.a->click (pair.decline));
    // The refusal reaches the broker; the question is gone and nobody is seated.
    EXPECT_TRUE (waitUntil ([&] { return pair.broker.count ("decision") > 0; }, kConnectWaitMs));
    EXPECT_TRUE (pair.questionShown (false, "a-04-declined"));
    pair.expectNothingSeated ("declined");
}

TEST (WindowSession, AJoinerWhoHangsUpWhileHeldSeatsNobodyAndTheQuestionGoes)
{
    SKIP_WITHOUT_NETWORK_NAMESPACES();
    CodePair pair ("window-session-hangup");
    if (! pair.usable())
        GTEST_SKIP() << pair.whyNot();
    ASSERT_TRUE (pair.open());
    const auto code = pair.hostAndShareCode();
    ASSERT_TRUE (code.isNotEmpty()) << pair.a->log();
    ASSERT_TRUE (pair.join (code));
    ASSERT_TRUE (pair.questionShown (true, "a-03-question")) << pair.a->log();
    // B gives up waiting: Cancel in its popover, then its DAW closes. A's question goes once the held request
    // can no longer be admitted.
    ASSERT_TRUE (pair.b->click (pair.cancelJoin));
    EXPECT_TRUE (pair.b->capture ("b-03-cancelled"));
    EXPECT_EQ (pair.b->finish(), 0);
    EXPECT_TRUE (pair.questionShown (false, "a-04-hung-up", kHeldJoinWaitMs)) << pair.a->log();
    pair.expectNothingSeated ("hung-up");
}

/** The question B's window asks about a nearby pairing request from "a". */
shell::ToastStack::Spec nearbyQuestion()
{
    shell::ToastStack::Spec spec;
    spec.kind = shell::ToastStack::Invite;
    spec.sticky = true;
    spec.title = "a wants to pair";
    spec.body = "They are on your Wi-Fi. Pair to mix together.";
    spec.actionLabel = "Pair";
    spec.avatarName = "a";
    return spec;
}

TEST (WindowSession, OnTheLocalNetworkBAcceptsAsConnectAndATakeReachesB)
{
    SKIP_WITHOUT_NETWORK_NAMESPACES();
    WindowPair pair ("window-session-lan");
    if (! pair.usable())
        GTEST_SKIP() << pair.whyNot();
    // Discovery on; beacons go out on each namespace's own eth0, onto the lab's bridge and nowhere else.
    juce::StringPairArray environment;
    environment.set ("TAVORINE_LAN", "on");
    for (const auto* host : { "a", "b" })
        ASSERT_TRUE (pair.lab.addDefaultRoute (host));

    auto& twin = pair.twin;
    const auto hostCard = twin.centreOf (twin.editor->getStartBody().hostButton);
    auto& pop = twin.directConnect (Popover::hostMode);
    const auto back = twin.centreOf (pop.backButton);
    pop.mode = Popover::chooser;
    pop.refreshControls();
    pop.resized();
    const auto browseLan = twin.centreOf (pop.browseLanButton);
    // One nearby peer: the row's Connect button (inside the card, listed or not, so an early press does nothing).
    Popover::LanPeerRow row;
    row.name = "b";
    row.port = 1;
    row.fresh = true;
    pop.lanPeers = { row };
    pop.lanConnectEnabled = true;
    pop.setState (Popover::lanBrowse);
    pop.resized();
    const auto connect = twin.centreOf (pop.lanConnectButtons[0]);
    auto& toasts = twin.editor->getToasts();
    toasts.setReduceMotion (true); // where it stands once it has slid in
    auto* question = toasts.findToast (toasts.push (nearbyQuestion()));
    const auto questionArea = twin.areaOf (*question);
    const auto pairButton = twin.centreOf (question->getActionButton());
    juce::NamedValueSet settings;
    settings.set (keys::lanAutoConnectEnabled, true);
    settings.set (keys::ipExposureDisclosed, true);
    ASSERT_TRUE (pair.open (environment, environment, settings));
    auto& a = *pair.a;
    auto& b = *pair.b;

    // A: Host session, back to the choices, Browse LAN; B appears in the list once its beacon came, and A's
    // Connect reaches B as a request that waits for B's consent.
    ASSERT_TRUE (a.click (hostCard));
    ASSERT_TRUE (a.click (back));
    ASSERT_TRUE (a.click (browseLan));
    EXPECT_TRUE (a.capture ("a-02-lan-browse"));
    bool requested = false;
    for (int attempt = 0; attempt < kCopyTries && ! requested; ++attempt)
    {
        a.click (connect);
        requested = b.waitForLog ("LAN pair request from 'a'", 1000);
    }
    ASSERT_TRUE (requested) << a.log() << b.log();
    EXPECT_TRUE (a.capture ("a-03-lan-dialing"));

    // B's window asks; B pairs.
    EXPECT_TRUE (b.capture ("b-02-lan-question"));
    EXPECT_TRUE (areasDiffer (pair.folder.getChildFile ("b-01-open.png"),
                              pair.folder.getChildFile ("b-02-lan-question.png"), questionArea));
    ASSERT_TRUE (b.click (pairButton));
    pair.expectConnected();
    ASSERT_FALSE (HasFailure());
    pair.expectTakeReachesB();
}
/** Whether B's capture shows the digest's card: its heading band differs from the same area of a capture of the
    empty session body. */
bool showsDigest (const WindowPair& pair, const juce::String& capture, juce::Rectangle<int> heading)
{
    return areasDiffer (pair.folder.getChildFile ("b-09-connected.png"), pair.folder.getChildFile (capture + ".png"),
                        heading);
}

TEST (WindowSession, TakesReceivedUnseenShowSinceYouLeftAndADismissalKeepsThemSeen)
{
    SKIP_WITHOUT_NETWORK_NAMESPACES();
    WindowPair pair ("window-session-digest");
    if (! pair.usable())
        GTEST_SKIP() << pair.whyNot();
    // The card hangs 12 in from the session body's right edge and 36 below its top; its heading band is there
    // whatever the number of rows, and its close button sits at its top right.
    const auto body = pair.twin.editor->getLayout().activeBody;
    const juce::Rectangle<int> heading (body.getRight() - editor::kDigestWidth - editor::kDigestRightInset,
                                        body.getY() + editor::kDigestTopInset, editor::kDigestWidth, 30);
    const auto close = juce::Point<int> (heading.getRight() - 30 + 13, heading.getY() + 2 + 13);
    constexpr int kWindowsOfB = 6;
    ASSERT_TRUE (pair.open ({}, {}, {}, kWindowsOfB));
    pair.connectByDirectLink();
    ASSERT_FALSE (HasFailure());
    auto& a = *pair.a;
    auto& b = *pair.b;

    // A records eight beats; B's window, open all along, does not pop the digest up for them.
    EXPECT_FALSE (a.step ("play 0 8").startsWith ("FAILED"));
    EXPECT_FALSE (a.step ("await-stopped").startsWith ("FAILED"));
    EXPECT_FALSE (b.step ("play 0 8").startsWith ("FAILED"));
    EXPECT_FALSE (b.step ("await-stopped").startsWith ("FAILED"));
    EXPECT_TRUE (b.capture ("b-10-not-popped"));
    EXPECT_FALSE (showsDigest (pair, "b-10-not-popped", heading));

    // B leaves the window and comes back: what arrived unseen is listed under "SINCE YOU LEFT". (A take still on
    // its way when the window opens waits for the next visit.)
    bool shown = false;
    for (int visit = 1; visit <= kWindowsOfB - 2 && ! shown; ++visit)
    {
        ASSERT_TRUE (b.reopen()) << b.output();
        const auto name = "b-11-since-you-left-" + juce::String (visit);
        EXPECT_FALSE (b.step ("capture " + name + ".png", kFirstStepMs).startsWith ("FAILED"));
        shown = showsDigest (pair, name, heading);
    }
    ASSERT_TRUE (shown) << b.log();

    // Closing the card marks the takes seen: the card goes, and it does not come back in the next window.
    ASSERT_TRUE (b.click (close));
    EXPECT_TRUE (b.capture ("b-12-dismissed"));
    EXPECT_FALSE (showsDigest (pair, "b-12-dismissed", heading));
    ASSERT_TRUE (b.reopen());
    EXPECT_FALSE (b.step ("capture b-13-reopened.png", kFirstStepMs).startsWith ("FAILED"));
    EXPECT_FALSE (b.step ("capture b-14-reopened-later.png", 1500).startsWith ("FAILED"));
    EXPECT_FALSE (showsDigest (pair, "b-13-reopened", heading));
    EXPECT_FALSE (showsDigest (pair, "b-14-reopened-later", heading));

/** The code pair signed in to two accounts of the stand-in cloud, which runs in A's namespace and reaches B's
    through a forwarder: both instances have friends. The accounts' names are the hosts' names, so the lanes and
    the rosters name the same people. Where to press in the friends panel and its toasts comes from the twin. */
class FriendsPair : public CodePair
{
public:
    static constexpr const char* annBearer = "window-ann";
    static constexpr const char* beaBearer = "window-bea";

    FriendsPair() : CodePair ("window-session-friends")
    {
        auto& footer = twin.editor->getFooter();
        // The chips stand left of the mix badge, which reads "MIX LIVE" once the two are connected; the chip
        // widens leftwards when it shows a count, so its right end stays put.
        footer.mixBadge.setHasPeers (true);
        footer.mixBadge.setMonitorOn (true);
        const auto chip = footer.friendsChip() + twin.areaOf (footer).getPosition();
        friendsChip = { chip.getRight() - 12, chip.getCentreY() };

        auto& toasts = twin.editor->getToasts();
        offerAccept = newestToastAction (toasts, "a wants to add you as a friend",
                                         "Friends can invite you to sessions without a code. Dismissing declines "
                                         "quietly.",
                                         "Accept");
        sendAnyway = newestToastAction (toasts, "b is already in this session",
                                        "Sending another invite can seat them a second time. Send it anyway?",
                                        "Send anyway");
    }

    /** Starts the stand-in, names the accounts and opens both windows signed in. */
    bool openSignedIn()
    {
        cloud = std::make_unique<CloudStandIn> (TrustedHttps::material().trusted, scratch / "cloud", lab, "a", true);
        if (! cloud->ready())
            return false;
        forwarder = std::make_unique<LoopbackForwarder> (lab, "b", "a",
                                                         std::vector<int> { cloud->apiPort(), cloud->storagePort() });
        ann = juce::String (cloud->account (annBearer));
        bea = juce::String (cloud->account (beaBearer));
        for (const auto& [id, name] : { std::pair { ann, "a" }, std::pair { bea, "b" } })
        {
            auto* profile = new juce::DynamicObject();
            profile->setProperty ("cmd", "friendsProfile");
            profile->setProperty ("accountId", id.getLargeIntValue());
            profile->setProperty ("displayName", name);
            cloud->command (juce::var (profile));
        }
        juce::StringPairArray environments[2];
        for (int i = 0; i < 2; ++i)
        {
            environments[i].set ("TAVORINE_BROKER_BASE", broker.startIn (lab, i == 0 ? "a" : "b"));
            environments[i].set ("TAVORINE_CLOUD_API_BASE", cloud->apiOrigin());
            environments[i].set ("TAVORINE_ACCOUNT_BEARER", i == 0 ? annBearer : beaBearer);
        }
        juce::NamedValueSet settings;
        settings.set (keys::ipExposureDisclosed, true);
        return forwarder->ready() && broker.ready() && WindowPair::open (environments[0], environments[1], settings);
    }

    int requests (const juce::String& method, const juce::String& path)
    {
        int n = 0;
        for (const auto& r : cloud->requests())
            n += r.method == method && r.path() == path ? 1 : 0;
        return n;
    }

    bool friendsOnServer()
    {
        const auto state = cloud->command (juce::JSON::parse (R"({"cmd":"friendsState"})"));
        const auto listed = [&state] (const juce::String& who, const juce::String& whom)
        { return juce::JSON::toString (state["friends"][juce::Identifier (who)]).contains ("\"" + whom + "\""); };
        return listed (ann, bea) && listed (bea, ann);
    }

    /** Where the twin's friends panel has the row button with this component ID for the model. */
    juce::Point<int> panelButton (shell::FriendsPanel::Model model, const juce::String& componentId)
    {
        auto& panel = twin.editor->getFriendsPanel();
        panel.setOpen (true);
        panel.setModel (std::move (model));
        auto* button = panel.findRowButton (componentId);
        EXPECT_NE (button, nullptr) << componentId;
        return button == nullptr ? juce::Point<int>() : twin.centreOf (*button);
    }

    static juce::Point<int> newestToastAction (shell::ToastStack& toasts, const juce::String& title,
                                               const juce::String& body, const juce::String& action)
    {
        shell::ToastStack::Spec spec;
        spec.kind = shell::ToastStack::Invite;
        spec.title = title;
        spec.body = body;
        spec.actionLabel = action;
        spec.sticky = true;
        auto* toast = toasts.findToast (toasts.push (spec));
        auto* editor = toast->findParentComponentOfClass<PluginEditor>();
        auto& button = toast->getActionButton();
        return editor->getLocalArea (&button, button.getLocalBounds()).getCentre();
    }

    std::unique_ptr<CloudStandIn> cloud;
    std::unique_ptr<LoopbackForwarder> forwarder;
    juce::String ann, bea;
    juce::Point<int> friendsChip, offerAccept, sendAnyway;
};

TEST (WindowSession, MetInASessionTheyBecomeFriendsAndOneInvitesTheOtherFromThePanel)
{
    SKIP_WITHOUT_NETWORK_NAMESPACES();
    TAVORINE_HTTPS_TEST();
    FriendsPair pair;
    if (! pair.usable())
        GTEST_SKIP() << pair.whyNot();
    ASSERT_TRUE (pair.openSignedIn());
    auto& a = *pair.a;
    auto& b = *pair.b;

    // They meet in a session: A hosts by code, B joins and A admits.
    const auto code = pair.hostAndShareCode();
    ASSERT_TRUE (code.isNotEmpty()) << a.log();
    ASSERT_TRUE (pair.join (code));
    ASSERT_TRUE (pair.questionShown (true, "a-03-question")) << a.log();
    ASSERT_TRUE (a.click (pair.admit));
    pair.expectConnected();
    ASSERT_TRUE (waitUntil ([&] { return pair.requests ("GET", "/v1/friends") >= 2; }, kConnectWaitMs));

    // A opens Friends from the footer and adds B, who is in the session, as a friend; B accepts the request.
    shell::FriendsPanel::Model model;
    model.signedIn = true;
    model.selfName = "a";
    model.sessionPeers.push_back ({ 1, "b", {} });
    const auto addB = pair.panelButton (model, "add::1");
    const auto fetched = pair.requests ("GET", "/v1/friends");
    ASSERT_TRUE (a.click (pair.friendsChip));
    EXPECT_TRUE (a.capture ("a-11-friends-panel"));
    ASSERT_TRUE (waitUntil ([&] { return pair.requests ("GET", "/v1/friends") > fetched; }, kConnectWaitMs))
        << a.log();
    ASSERT_TRUE (a.click (addB));
    ASSERT_TRUE (waitUntil ([&] { return pair.requests ("POST", "/v1/friends/offer") == 1; }, kConnectWaitMs));
    const auto beforeRedeem = pair.requests ("GET", "/v1/friends");
    for (int attempt = 0; attempt < kCopyTries && pair.requests ("POST", "/v1/friends/redeem") == 0; ++attempt)
    {
        b.click (pair.offerAccept);
        waitUntil ([&] { return pair.requests ("POST", "/v1/friends/redeem") > 0; }, 1000);
    }
    EXPECT_TRUE (b.capture ("b-11-friend-request"));
    ASSERT_TRUE (waitUntil ([&] { return pair.friendsOnServer(); }, kConnectWaitMs));
    // Both fetch their rosters again: B after its redeem, A on B's FRIEND_REFRESH.
    ASSERT_TRUE (waitUntil ([&] { return pair.requests ("GET", "/v1/friends") >= beforeRedeem + 2; }, kConnectWaitMs));
    EXPECT_TRUE (a.capture ("a-12-friends"));

    // A invites B from the panel. B is still in this session, so A is asked first, and sends anyway.
    shell::FriendsPanel::FriendEntry friendB;
    friendB.id = pair.bea;
    friendB.displayName = "b";
    friendB.sinceMs = juce::Time::currentTimeMillis();
    friendB.avatarSeed = "seed-" + pair.bea;
    model.friends.push_back (friendB);
    ASSERT_TRUE (a.click (pair.panelButton (model, "invite:" + pair.bea + ":0")));
    EXPECT_TRUE (a.capture ("a-13-send-anyway"));
    ASSERT_TRUE (a.click (pair.sendAnyway));
    ASSERT_TRUE (waitUntil ([&] { return pair.requests ("POST", "/v1/friends/invite") == 1; }, kConnectWaitMs))
        << a.log();
    // The invite carries the session's live code. A's window showed that code when A hosted, so anyone who read
    // it off the screen could answer under it: its answer keeps waiting for A's approval.
    ASSERT_TRUE (a.waitForLog ("FRIENDS: parked code ", kConnectWaitMs)) << a.log();
    EXPECT_TRUE (a.log().contains ("friend invite sent WITHOUT auto-admit; the D75 approval toast stays")) << a.log();
    const auto state = pair.cloud->command (juce::JSON::parse (R"({"cmd":"friendsState"})"));
    EXPECT_EQ (state["invites"][0]["to"].toString(), pair.bea);
    EXPECT_EQ (state["invites"][0]["pairingCode"].toString(), code);

    // B opens Friends: the inbox is polled at once and the invite is listed.
    const auto polls = pair.requests ("GET", "/v1/friends/inbox");
    ASSERT_TRUE (b.click (pair.friendsChip));
    ASSERT_TRUE (waitUntil ([&] { return pair.requests ("GET", "/v1/friends/inbox") > polls; }, kConnectWaitMs));
    EXPECT_TRUE (b.capture ("b-13-invited"));
    EXPECT_EQ (a.finish(), 0) << a.output();
    EXPECT_EQ (b.finish(), 0) << b.output();
}
} // namespace
} // namespace kestrove::rewrite::testing
