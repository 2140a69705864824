#include "EditorSession.h"

#include "XCapture.h"
#include "XTestInput.h"

#include <algorithm>
#include <atomic>
#include <iostream>
#include <mutex>
#include <thread>

#include <poll.h>
#include <unistd.h>

namespace juce
{
// JUCE's own single step of the message loop (defined in juce_events, not declared in its headers): modal
// loops are off in this build, so the host turns the loop itself.
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
} // namespace juce

namespace kestrove::rewrite::host
{
namespace
{
constexpr int kIdleSleepMs = 2;
// How long a scheduled capture may hold the window open past its time, waiting for a first frame.
constexpr int kPendingGraceMs = 20000;
// The editor remembers its size half a second after the last resize. On a busy machine the scheduled resizes
// can all land near the end of the window's time, so the window stays open at least this long after the last
// one.
constexpr int kResizeSettleMs = 2000;
// How long the actions may hold the window open past its time, or past the end of the last step that ended when
// that was later (an "await" alone may take two minutes): each step gets its own bound, so that a loaded machine
// that is slow at every step does not run out of a bound shared by them all.
constexpr int kActionGraceMs = 150000;

void print (const juce::String& key, const juce::String& value)
{
    std::cout << key << "=" << value << std::endl;
}

int threadCount()
{
    return juce::File ("/proc/self/task").getNumberOfChildFiles (juce::File::findDirectories);
}

// Turns the message loop for the given time, running the due actions before each message and once more at
// the end (so that a message that kept the loop busy past an action's time does not skip it). Past that time
// it turns on while `pending` says an action still waits, for at most `graceMs` more, counted from the later of
// that time and what `progressAt` says (when given).
void runLoopFor (int ms, const std::function<void (int elapsed)>& onTick, const std::function<bool()>& pending = {},
                 int graceMs = kPendingGraceMs, const std::function<int()>& progressAt = {})
{
    const auto start = juce::Time::getMillisecondCounter();
    for (;;)
    {
        const int elapsed = (int) (juce::Time::getMillisecondCounter() - start);
        if (onTick != nullptr)
            onTick (elapsed);
        const int graceFrom = progressAt != nullptr ? std::max (ms, progressAt()) : ms;
        if (elapsed >= ms && (pending == nullptr || ! pending() || elapsed >= graceFrom + graceMs))
            return;
        if (! juce::dispatchNextMessageOnSystemQueue (true))
            std::this_thread::sleep_for (std::chrono::milliseconds (kIdleSleepMs));
    }
}

constexpr int kFirstFramePollMs = 20;
constexpr int kProbeSide = 8;

bool allBlack (const std::vector<std::uint32_t>& pixels)
{
    for (const auto p : pixels)
        if ((p & 0xFFFFFFu) != 0)
            return false;
    return true;
}

// skipBlank: write nothing (and answer false) while the area shows nothing drawn yet.
bool captureArea (juce::Rectangle<int> area, const juce::File& file, bool skipBlank)
{
    std::vector<std::uint32_t> pixels;
    // A small patch in the corner tells whether anything was drawn yet, without reading the whole window.
    if (skipBlank &&
        (! grabScreenArea (area.getX() + 2, area.getY() + 2, kProbeSide, kProbeSide, pixels) || allBlack (pixels)))
        return false;
    if (! grabScreenArea (area.getX(), area.getY(), area.getWidth(), area.getHeight(), pixels))
        return false;
    if (skipBlank && allBlack (pixels))
        return false;
    juce::Image image (juce::Image::RGB, area.getWidth(), area.getHeight(), false);
    for (int y = 0; y < area.getHeight(); ++y)
        for (int x = 0; x < area.getWidth(); ++x)
            image.setPixelAt (x, y, juce::Colour (pixels[(size_t) y * (size_t) area.getWidth() + (size_t) x]));
    file.deleteFile();
    juce::FileOutputStream out (file);
    juce::PNGImageFormat png;
    return out.openedOk() && png.writeImageToStream (image, out);
}

bool capture (juce::Component& window, const juce::File& file)
{
    return captureArea (window.getScreenBounds(), file, false);
}

// Watches the window's area from a thread of its own (with its own X connection) until something is drawn
// there, so that a message thread busy painting cannot make it miss the first frame.
class FirstFrameWatch
{
public:
    FirstFrameWatch (juce::Rectangle<int> area, const juce::File& target)
        : file (target), opened (juce::Time::getMillisecondCounter()), thread ([this, area] { watch (area); })
    {
    }

    // Stops watching; the time of the first frame after the window opened, -1 when none came.
    int finish()
    {
        stop.store (true);
        thread.join();
        return seenAt.load();
    }

    const juce::File file;

private:
    void watch (juce::Rectangle<int> area)
    {
        while (! stop.load())
        {
            if (captureArea (area, file, true))
            {
                seenAt.store ((int) (juce::Time::getMillisecondCounter() - opened));
                return;
            }
            std::this_thread::sleep_for (std::chrono::milliseconds (kFirstFramePollMs));
        }
    }

    const juce::uint32 opened;
    std::atomic<bool> stop { false };
    std::atomic<int> seenAt { -1 };
    std::thread thread;
};

// Reads steps from the standard input on a thread of its own, so that a test sends each step when what it waits
// for has happened; the message thread takes them between messages.
class InputSteps
{
public:
    InputSteps() : thread ([this] { read(); }) {}
    ~InputSteps()
    {
        stop.store (true);
        thread.join();
    }

    // The lines that came since the last call; `ended` once the input closed or said "close".
    juce::StringArray take (bool& ended)
    {
        const std::lock_guard<std::mutex> lock (mutex);
        ended = closed;
        juce::StringArray taken;
        taken.swapWith (lines);
        return taken;
    }

private:
    static constexpr int pollMs = 50;

    void read()
    {
        std::string partial;
        while (! stop.load())
        {
            pollfd input { STDIN_FILENO, POLLIN, 0 };
            if (::poll (&input, 1, pollMs) <= 0)
                continue;
            char buffer[4096];
            const auto n = ::read (STDIN_FILENO, buffer, sizeof (buffer));
            const std::lock_guard<std::mutex> lock (mutex);
            if (n <= 0)
            {
                closed = true;
                return;
            }
            partial.append (buffer, (size_t) n);
            for (auto end = partial.find ('\n'); end != std::string::npos; end = partial.find ('\n'))
            {
                const auto line = juce::String (partial.substr (0, end)).trim();
                partial.erase (0, end + 1);
                if (line == "close")
                {
                    closed = true;
                    return;
                }
                lines.add (line);
            }
        }
    }

    std::mutex mutex;
    juce::StringArray lines;
    bool closed = false;
    std::atomic<bool> stop { false };
    std::thread thread;
};

std::unique_ptr<juce::AudioProcessorEditor> openWindow (juce::AudioPluginInstance& instance, const EditorScript& script,
                                                        const juce::String& prefix)
{
    std::unique_ptr<juce::AudioProcessorEditor> window (instance.createEditorIfNeeded());
    if (window == nullptr)
    {
        print ("error", "the module has no editor");
        return nullptr;
    }
    print (prefix + "width", juce::String (window->getWidth()));
    print (prefix + "height", juce::String (window->getHeight()));
    window->setTopLeftPosition (script.origin);
    window->addToDesktop (0);
    window->setVisible (true);
    if (script.refocusOnPress)
        refocusOnPress ((unsigned long) (juce::pointer_sized_uint) window->getWindowHandle());
    return window;
}

bool runOneWindow (std::vector<juce::AudioPluginInstance*>& instances, const EditorScript& script, int cycle,
                   const EditorActionRunner::TransportControl& hostControl)
{
    const juce::String prefix = "editor." + juce::String (cycle) + ".";
    std::unique_ptr<juce::AudioProcessorEditor> window = openWindow (*instances.front(), script, prefix);
    if (window == nullptr)
        return false;
    int shown = 0;
    // The track steps that touch the window are taken here; the rest go to the host.
    const EditorActionRunner::TransportControl transport = [&] (const EditorAction& step, juce::String& result)
    {
        const int index = step.args[0].getIntValue();
        if (step.verb == "window")
        {
            if (index < 0 || index >= (int) instances.size() || instances[(size_t) index] == nullptr)
                return false;
            window.reset();
            window = openWindow (*instances[(size_t) index], script, prefix);
            shown = index;
            result = juce::String (index);
            return window != nullptr;
        }
        if (step.verb == "remove" && index == shown)
            window.reset();
        return hostControl != nullptr && hostControl (step, result);
    };

    std::unique_ptr<FirstFrameWatch> firstFrame;
    if (script.firstFrameCapture.isNotEmpty())
        firstFrame = std::make_unique<FirstFrameWatch> (window->getScreenBounds(),
                                                        script.captureDir.getChildFile (script.firstFrameCapture));
    EditorActionRunner actions (
        script.actions, prefix,
        [&] (const juce::String& name)
        { return window != nullptr && capture (*window, script.captureDir.getChildFile (name)); },
        transport);
    std::unique_ptr<InputSteps> input;
    if (script.stepsFromInput)
    {
        input = std::make_unique<InputSteps>();
        actions.setMoreMayCome (true);
    }
    bool ok = true;
    size_t nextCapture = 0, nextResize = 0;
    int now = 0, lastResizeAt = -1;
    // Steps from the input keep the window open while they may come (up to openMs), then as scripted steps do.
    runLoopFor (
        script.stepsFromInput ? 0 : script.openMs,
        [&] (int elapsed)
        {
            now = elapsed;
            while (window != nullptr && nextResize < script.resizes.size() &&
                   script.resizes[nextResize].first <= elapsed)
            {
                lastResizeAt = elapsed;
                const auto size = script.resizes[nextResize++].second;
                window->setSize (size.getWidth(), size.getHeight());
                print (prefix + "resized",
                       juce::String (window->getWidth()) + "x" + juce::String (window->getHeight()));
            }
            while (nextCapture < script.captures.size() && script.captures[nextCapture].first <= elapsed)
            {
                const auto file = script.captureDir.getChildFile (script.captures[nextCapture].second);
                if (window == nullptr)
                    break;
                // On a busy machine the window may not have been drawn into yet: the capture waits for
                // its first frame (up to the grace) instead of saving a black picture.
                bool saved = captureArea (window->getScreenBounds(), file, true);
                if (! saved && elapsed < script.openMs + kPendingGraceMs)
                    break;
                if (! saved)
                    capture (*window, file);
                ++nextCapture;
                ok = ok && saved;
                print (prefix + "capture", (saved ? "" : "FAILED ") + file.getFullPathName() + " at " +
                                               juce::String (elapsed) + "ms " + juce::String (window->getWidth()) +
                                               "x" + juce::String (window->getHeight()));
            }
            if (input != nullptr)
            {
                bool ended = false;
                const auto lines = input->take (ended);
                juce::StringArray rejected;
                actions.append (EditorAction::parseList (lines.joinIntoString (";"), rejected), elapsed);
                for (const auto& item : rejected)
                    print (prefix + "rejected", item);
                ok = ok && rejected.isEmpty();
                actions.setMoreMayCome (! ended && elapsed < script.openMs);
            }
            actions.tick (elapsed);
        },
        [&]
        {
            return nextCapture < script.captures.size() || ! actions.finished() ||
                   (lastResizeAt >= 0 && now < lastResizeAt + kResizeSettleMs);
        },
        script.stepsFromInput    ? script.openMs + kActionGraceMs
        : script.actions.empty() ? kPendingGraceMs
                                 : kActionGraceMs,
        script.stepsFromInput ? std::function<int()>() : [&] { return actions.lastStepEndedAt(); });
    ok = ok && actions.finished() && actions.allSucceeded();
    if (firstFrame != nullptr)
    {
        const int at = firstFrame->finish();
        print (prefix + "firstFrame",
               at < 0 ? juce::String ("none") : firstFrame->file.getFullPathName() + " at " + juce::String (at) + "ms");
        ok = ok && at >= 0;
    }
    window.reset();
    runLoopFor (script.settleMs, nullptr);
    return ok;
}
} // namespace

EditorScript EditorScript::parse (int cycles, int openMs, const juce::String& captureList,
                                  const juce::String& resizeList, const juce::File& captureDir,
                                  const juce::String& actionList)
{
    EditorScript script;
    script.actions = EditorAction::parseList (actionList, script.rejectedActions);
    script.cycles = juce::jmax (1, cycles);
    script.openMs = juce::jmax (0, openMs);
    script.captureDir = captureDir;
    for (const auto& item : juce::StringArray::fromTokens (captureList, ",", {}))
        if (item.startsWith ("first:"))
            script.firstFrameCapture = item.fromFirstOccurrenceOf (":", false, false);
        else if (item.containsChar (':') && item.fromFirstOccurrenceOf (":", false, false).isNotEmpty())
            script.captures.push_back ({ item.upToFirstOccurrenceOf (":", false, false).getIntValue(),
                                         item.fromFirstOccurrenceOf (":", false, false) });
    for (const auto& item : juce::StringArray::fromTokens (resizeList, ",", {}))
    {
        const auto size = item.fromFirstOccurrenceOf (":", false, false);
        if (item.containsChar (':') && size.containsChar ('x'))
            script.resizes.push_back ({ item.upToFirstOccurrenceOf (":", false, false).getIntValue(),
                                        { size.upToFirstOccurrenceOf ("x", false, false).getIntValue(),
                                          size.fromFirstOccurrenceOf ("x", false, false).getIntValue() } });
    }
    auto byTime = [] (const auto& a, const auto& b) { return a.first < b.first; };
    std::stable_sort (script.captures.begin(), script.captures.end(), byTime);
    std::stable_sort (script.resizes.begin(), script.resizes.end(), byTime);
    return script;
}

int runEditorSession (juce::AudioPluginInstance& instance, const EditorScript& script,
                      EditorActionRunner::TransportControl transport)
{
    std::vector<juce::AudioPluginInstance*> one { &instance };
    return runEditorSession (one, script, std::move (transport));
}

int runEditorSession (std::vector<juce::AudioPluginInstance*>& instances, const EditorScript& script,
                      EditorActionRunner::TransportControl transport)
{
    // A mistyped step would quietly change what the run does, so none of it runs.
    for (const auto& item : script.rejectedActions)
        print ("error", "not an editor action: '" + item + "'");
    if (! script.rejectedActions.isEmpty())
        return 1;
    script.captureDir.createDirectory();
    bool ok = true;
    int threadsAfterFirst = 0;
    for (int cycle = 0; cycle < script.cycles; ++cycle)
    {
        ok = runOneWindow (instances, script, cycle, transport) && ok;
        if (cycle == 0)
            threadsAfterFirst = threadCount();
    }
    print ("editor.cycles", juce::String (script.cycles));
    print ("editor.threadsAfterFirstClose", juce::String (threadsAfterFirst));
    print ("editor.threadsAfterLastClose", juce::String (threadCount()));
    print ("editor.xErrors", juce::String (xErrorCount()));
    return ok ? 0 : 1;
}
} // namespace kestrove::rewrite::host
