#include "EditorActions.h"

#include "XCapture.h"
#include "XClipboard.h"
#include "XDrop.h"
#include "XTestInput.h"
#include "engine/foundation/SettingsFile.h"

#include <iostream>

#include <sys/inotify.h>
#include <unistd.h>

namespace kestrove::rewrite::host
{
namespace
{
constexpr int kLeftButton = 1;
constexpr int kWheelUpButton = 4;
constexpr int kWheelDownButton = 5;
// How far each colour channel of a screen pixel may be from the one an "await-pixel" waits for, unless the step
// names its own (neighbouring surface shades of a theme can be closer than this).
constexpr int kPixelTolerance = 8;
// How often an await looks again (each look at the screen opens a connection of its own).
constexpr int kAwaitPollMs = 20;
// How long a "clipboard" step waits for the clipboard's owner to answer.
constexpr int kClipboardAnswerMs = 5000;
constexpr int kDropAnswerMs = 60000; // a bound for a window that never answers, not an expected time

struct VerbShape
{
    const char* verb;
    int minArgs, maxArgs;
};

constexpr VerbShape kVerbs[] = { { "move", 2, 2 },  { "press", 0, 1 },       { "release", 0, 1 }, { "click", 2, 2 },
                                 { "double-click", 2, 2 },
                                 { "wheel", 3, 3 }, { "key", 1, 1 },         { "type", 1, 1 },    { "capture", 1, 1 },
                                 { "await", 1, 1 }, { "await-pixel", 3, 4 }, { "writes", 0, 0 },
                                 { "await-writes", 1, 1 },
                                 { "play", 2, 2 },  { "stop", 0, 0 },        { "await-stopped", 0, 0 },
                                 { "clipboard", 0, 0 }, { "window", 1, 1 },   { "remove", 1, 1 },
                                 { "save-state", 1, 1 }, { "drop", 3, 3 },   { "note", 3, 4 } };

bool wellFormed (const EditorAction& a)
{
    for (const auto& shape : kVerbs)
        if (a.verb == shape.verb)
            return a.args.size() >= shape.minArgs && a.args.size() <= shape.maxArgs;
    return false;
}

int buttonOf (const EditorAction& a)
{
    return a.args.isEmpty() ? kLeftButton : a.args[0].getIntValue();
}

// `hexes`: one colour, or several separated by commas (any of them will do).
bool screenPixelIs (int x, int y, const juce::String& hexes, int tolerance)
{
    std::vector<std::uint32_t> pixel;
    if (! grabScreenArea (x, y, 1, 1, pixel))
        return false;
    for (const auto& hex : juce::StringArray::fromTokens (hexes, ",", {}))
    {
        const auto wanted = (std::uint32_t) hex.getHexValue32();
        bool near = true;
        for (const int shift : { 0, 8, 16 })
            near =
                near && std::abs ((int) ((pixel[0] >> shift) & 0xFFu) - (int) ((wanted >> shift) & 0xFFu)) <= tolerance;
        if (near)
            return true;
    }
    return false;
}

// What the screen shows at a point, as RRGGBB ("none" when it cannot be read): said when an "await-pixel" gives up,
// so that a failed run tells how far the window was from the awaited state.
juce::String screenPixelText (int x, int y)
{
    std::vector<std::uint32_t> pixel;
    if (! grabScreenArea (x, y, 1, 1, pixel))
        return "none";
    return juce::String::toHexString ((int) (pixel[0] & 0xFFFFFFu)).paddedLeft ('0', 6).toUpperCase();
}

// Whether an "await" step may go on.
bool awaitedHolds (const EditorAction& a, const EditorActionRunner::TransportControl& transport)
{
    if (a.verb == "await-stopped")
    {
        juce::String ignored;
        return transport != nullptr && transport (a, ignored);
    }
    if (a.verb == "await")
        return juce::File (a.args[0]).exists();
    if (a.verb == "await-pixel")
        return screenPixelIs (a.args[0].getIntValue(), a.args[1].getIntValue(), a.args[2],
                              a.args.size() > 3 ? a.args[3].getIntValue() : kPixelTolerance);
    return true;
}

bool pressCombo (const juce::String& combo)
{
    const auto names = juce::StringArray::fromTokens (combo, "+", {});
    int held = 0;
    bool ok = true;
    for (; held < names.size() && ok; ++held)
        ok = fakeKey (names[held], true);
    while (--held >= 0)
        ok = fakeKey (names[held], false) && ok;
    return ok && ! names.isEmpty();
}
} // namespace

// Counts the times the settings file was written: every save replaces it (a finished rename onto its name) or
// writes it in place, and the store only writes when it saves.
class EditorActionRunner::WriteWatch
{
public:
    WriteWatch() : file (engine::defaultSettingsFilePath())
    {
        fd = inotify_init1 (IN_NONBLOCK | IN_CLOEXEC);
        if (fd >= 0)
            watching = inotify_add_watch (fd, file.getParentDirectory().getFullPathName().toRawUTF8(),
                                          IN_CLOSE_WRITE | IN_MOVED_TO) >= 0;
    }
    ~WriteWatch()
    {
        if (fd >= 0)
            ::close (fd);
    }

    // The writes since the last call; -1 when the folder could not be watched.
    int take()
    {
        if (! watching)
            return -1;
        alignas (inotify_event) char buffer[4096];
        int count = 0;
        for (;;)
        {
            const auto got = ::read (fd, buffer, sizeof (buffer));
            if (got <= 0)
                break;
            for (ssize_t at = 0; at < got;)
            {
                const auto* event = reinterpret_cast<const inotify_event*> (buffer + at);
                if (event->len > 0 && file.getFileName() == juce::String::fromUTF8 (event->name))
                    ++count;
                at += (ssize_t) sizeof (inotify_event) + (ssize_t) event->len;
            }
        }
        return count;
    }

private:
    const juce::File file;
    int fd = -1;
    bool watching = false;
};

std::vector<EditorAction> EditorAction::parseList (const juce::String& list, juce::StringArray& rejected)
{
    std::vector<EditorAction> actions;
    for (const auto& item : juce::StringArray::fromTokens (list, ";", {}))
    {
        auto words = juce::StringArray::fromTokens (item, " ", {});
        words.removeEmptyStrings();
        if (words.isEmpty())
            continue;
        EditorAction action;
        action.delayMs = juce::jmax (0, words[0].getIntValue());
        action.verb = words[1];
        action.args =
            juce::StringArray (words.begin() + juce::jmin (2, words.size()), juce::jmax (0, words.size() - 2));
        if (words[0].containsOnly ("0123456789") && wellFormed (action))
            actions.push_back (action);
        else
            rejected.add (item.trim());
    }
    return actions;
}

EditorActionRunner::EditorActionRunner (std::vector<EditorAction> steps, juce::String printPrefix,
                                        std::function<bool (const juce::String&)> captureWindow,
                                        TransportControl transport)
    : actions (std::move (steps)), prefix (std::move (printPrefix)), capture (std::move (captureWindow)),
      transportControl (std::move (transport)), writes (std::make_unique<WriteWatch>())
{
    if (! actions.empty())
        dueAt = actions.front().delayMs;
}

EditorActionRunner::~EditorActionRunner() = default;

void EditorActionRunner::append (const std::vector<EditorAction>& steps, int elapsed)
{
    if (steps.empty())
        return;
    const bool wasIdle = next >= actions.size();
    actions.insert (actions.end(), steps.begin(), steps.end());
    if (wasIdle)
        dueAt = elapsed + actions[next].delayMs;
}

void EditorActionRunner::tick (int elapsed)
{
    while (next < actions.size() && elapsed >= dueAt)
    {
        const auto& action = actions[next];
        // Typing waits, as an await does, until the keys go to this process's windows; past the bound it types
        // all the same, and the step says so.
        const bool typing = action.verb == "type";
        bool keysHeld = true;
        if (action.verb.startsWith ("await") || typing)
        {
            if (awaitingSince < 0)
                awaitingSince = elapsed;
            else if (elapsed - lastLook < kAwaitPollMs)
                return;
            lastLook = elapsed;
            bool holds = false;
            if (action.verb == "await-writes")
            {
                const int more = writes->take();
                writesSeen += juce::jmax (0, more);
                holds = more < 0 || writesSeen >= action.args[0].getIntValue();
            }
            else if (typing)
                holds = keysHeld = keysGoToThisProcess();
            else
                holds = awaitedHolds (action, transportControl);
            if (! holds && elapsed - awaitingSince < awaitLimitMs)
                return;
        }
        juce::String result;
        bool done = false;
        if (action.verb == "clipboard")
        {
            // The owner may be this process's own window, which answers only while the message loop turns.
            if (! clipboardRead.valid())
                clipboardRead = std::async (std::launch::async, [] { return readClipboardText (kClipboardAnswerMs); });
            if (clipboardRead.wait_for (std::chrono::seconds (0)) != std::future_status::ready)
                return;
            // One line however many the text holds, so that a test reads it back whole.
            result = clipboardRead.get().replace ("\n", "\\n");
            done = true; // an empty clipboard is an answer too
        }
        else if (action.verb == "drop")
        {
            // The window asks for the files and says it finished from its own loop, which has to keep turning.
            if (! dropDone.valid())
            {
                const auto paths = juce::StringArray (action.args[2]);
                const int x = action.args[0].getIntValue(), y = action.args[1].getIntValue();
                dropDone = std::async (std::launch::async, [=] { return dropFiles (paths, x, y, kDropAnswerMs); });
            }
            if (dropDone.wait_for (std::chrono::seconds (0)) != std::future_status::ready)
                return;
            result = action.args.joinIntoString (" ");
            done = dropDone.get();
        }
        else
            done = run (action, result);
        if (typing && ! keysHeld)
            result << " (typed while the keys went to another program's window)";
        ok = ok && done;
        std::cout << prefix << "act." << (int) next << "." << action.verb << "=" << (done ? result : "FAILED " + result)
                  << std::endl;
        awaitingSince = -1;
        stepEndedAt = elapsed;
        if (++next < actions.size())
            dueAt = elapsed + actions[next].delayMs;
    }
}

bool EditorActionRunner::run (const EditorAction& a, juce::String& result)
{
    const auto arg = [&a] (int i) { return a.args[i].getIntValue(); };
    result = a.args.joinIntoString (" ");
    if (a.verb == "move")
        return fakePointerMove (arg (0), arg (1));
    if (a.verb == "press")
        return fakeButton (buttonOf (a), true);
    if (a.verb == "release")
        return fakeButton (buttonOf (a), false);
    if (a.verb == "click")
        return fakePointerMove (arg (0), arg (1)) && fakeButton (kLeftButton, true) && fakeButton (kLeftButton, false);
    if (a.verb == "double-click")
    {
        // Both clicks in one step: the server stamps them a few milliseconds apart, whatever the load, where two
        // steps could stand further apart than the toolkit's double-click interval on a busy machine.
        if (! fakePointerMove (arg (0), arg (1)))
            return false;
        for (int n = 0; n < 2; ++n)
            if (! fakeButton (kLeftButton, true) || ! fakeButton (kLeftButton, false))
                return false;
        return true;
    }
    if (a.verb == "wheel")
    {
        if (! fakePointerMove (arg (0), arg (1)))
            return false;
        const int button = arg (2) > 0 ? kWheelDownButton : kWheelUpButton;
        for (int n = std::abs (arg (2)); n > 0; --n)
            if (! fakeButton (button, true) || ! fakeButton (button, false))
                return false;
        return true;
    }
    if (a.verb == "key")
        return pressCombo (a.args[0]);
    if (a.verb == "type")
        return fakeTyping (a.args[0]);
    if (a.verb == "capture")
        return capture != nullptr && capture (a.args[0]);
    if (a.verb == "await-stopped")
        return transportControl != nullptr && transportControl (a, result);
    if (a.verb == "await-writes")
    {
        const int count = writes->take();
        result = juce::String (writesSeen + juce::jmax (0, count));
        writesSeen = 0;
        return count >= 0;
    }
    if (a.verb == "await-pixel" && ! awaitedHolds (a, transportControl))
    {
        result << " (the screen shows " << screenPixelText (arg (0), arg (1)) << ")";
        // The whole window as it stood when the wait gave up: what covered the point, or whether what was awaited
        // came at all, is then there to see.
        const auto picture = "await-" + juce::String ((int) next) + "-gave-up.png";
        if (capture != nullptr && capture (picture))
            result << " (the window: " << picture << ")";
        return false;
    }
    if (a.verb.startsWith ("await"))
        return awaitedHolds (a, transportControl);
    if (a.verb == "play" || a.verb == "stop" || a.verb == "window" || a.verb == "remove" || a.verb == "save-state" ||
        a.verb == "note")
        return transportControl != nullptr && transportControl (a, result);
    if (a.verb == "writes")
    {
        const int count = writes->take();
        result = juce::String (count < 0 ? count : writesSeen + count);
        writesSeen = 0;
        return count >= 0;
    }
    return false;
}
} // namespace kestrove::rewrite::host
