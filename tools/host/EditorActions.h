#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <future>
#include <memory>
#include <vector>

namespace kestrove::rewrite::host
{
// One step of what a person does in the open window, run `delayMs` after the step before it (the first after the
// window opened). Coordinates are the screen's; the host puts its window at (0, 0).
//
//   move X Y | press [BUTTON] | release [BUTTON] | click X Y | double-click X Y (two clicks at once) |
//   wheel X Y NOTCHES (positive scrolls down)
//   key NAME[+NAME...] (X keysym names, held in order: "Control_L+a") | type TEXT (printable ASCII but
//   ";" and spaces, which separate steps and words; held, as an await, until the keys go to this host's windows)
//   capture NAME.png (the screen under the window) | writes (how often the settings file was written since the
//   window opened or the last "writes") | await-writes N (holds the steps after it until the file was written N
//   times since the last count, then prints the count as "writes" does) | await PATH (holds the steps after it
//   until PATH exists)
//   await-pixel X Y RRGGBB[,RRGGBB...] [TOLERANCE] (holds them until the screen shows about that colour there, or
//   any of those listed, each channel within TOLERANCE, 8 unless given: the window has drawn what the steps before
//   it changed; a failed one says what the screen showed there and leaves the window's picture as
//   "await-N-gave-up.png", N the step's index)
//   play FROM TO (the host's transport plays from quarter note FROM and stops at TO,
//   when the host runs the module's audio in real time) | stop | await-stopped (holds the steps after
//   it until the transport stands) | clipboard (the text the X clipboard holds, as a paste
//   would get it; empty when it holds none) | drop X Y PATH (a file manager drops the file PATH, without spaces, on
//   the window at X Y; fails when the window did not finish with it)
//   With several instances (the host's --tracks): window K (closes the open window and opens instance K's in its
//   place) | remove K (the DAW removes instance K from its track: its window closes, its audio stops and it is
//   destroyed) | save-state PATH (the DAW saves its project: each instance K's state goes to PATH-K)
//   note K on|off NOTE [VELOCITY] (the host's audio runs in real time: instance K, 0 when there is one, gets that
//   note-on or note-off on MIDI channel 1 at the start of its next block, as from a DAW's instrument track)
struct EditorAction
{
    int delayMs = 0;
    juce::String verb;
    juce::StringArray args;

    // "DELAY VERB ARGS; DELAY VERB ARGS". Items that are not a known step with its arguments are put in `rejected`.
    static std::vector<EditorAction> parseList (const juce::String& list, juce::StringArray& rejected);
};

// Runs the steps from the host's message loop, printing "PREFIXact.N.VERB=RESULT" for each.
class EditorActionRunner
{
public:
    // How long an "await" may hold the steps after it: a bound for a window that hung, far above what a loaded
    // machine takes to draw.
    static constexpr int awaitLimitMs = 120000;

    // What the transport and track steps do (false when the host runs no transport); result is what the step
    // prints.
    using TransportControl = std::function<bool (const EditorAction& step, juce::String& result)>;

    EditorActionRunner (std::vector<EditorAction> steps, juce::String printPrefix,
                        std::function<bool (const juce::String& name)> captureWindow,
                        TransportControl transport = {});
    ~EditorActionRunner();

    // Runs every step that is due by `elapsed` (ms since the window opened).
    void tick (int elapsed);
    // Steps that arrive while the window is open (read from the host's input); the first runs its delay after
    // it arrived. `more`: whether further steps may still come.
    void append (const std::vector<EditorAction>& steps, int elapsed);
    void setMoreMayCome (bool more) noexcept { moreMayCome = more; }
    bool finished() const noexcept { return next >= actions.size() && ! moreMayCome; }
    bool allSucceeded() const noexcept { return ok; }
    // When the last step ended (ms since the window opened; 0 before any did).
    int lastStepEndedAt() const noexcept { return stepEndedAt; }

private:
    bool run (const EditorAction& action, juce::String& result);

    class WriteWatch;
    std::vector<EditorAction> actions;
    juce::String prefix;
    std::function<bool (const juce::String&)> capture;
    TransportControl transportControl;
    std::unique_ptr<WriteWatch> writes;
    bool moreMayCome = false;
    std::future<juce::String> clipboardRead;
    std::future<bool> dropDone;
    size_t next = 0;
    int dueAt = -1;
    int awaitingSince = -1, lastLook = -1;
    int writesSeen = 0; // counted by an "await-writes" still holding, reported by the next count
    int stepEndedAt = 0;
    bool ok = true;
};
} // namespace kestrove::rewrite::host
