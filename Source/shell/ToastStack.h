#pragma once

#include "shell/Region.h"
#include "widgets/KSToast.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>
#include <vector>

namespace kestrove::rewrite::shell
{
// The window's notices: cards that slide in at the bottom right, stay for a few seconds or until answered, and
// fade out. At most five are alive; a sixth pushes out the oldest one that would time out anyway, or, when all
// of them wait for an answer, the oldest one. One 33 ms timer serves every toast and stops when none is left.
class ToastStack : public Region, private juce::Timer
{
public:
    enum Kind : int
    {
        Info = 0,
        Success = 1,
        Invite = 2,
        Warning = 3,
        Error = 4
    };

    struct Spec
    {
        int kind = Info;
        juce::String title;
        juce::String body;
        juce::String actionLabel; // empty: no buttons
        juce::String avatarName;
        int avatarColour = -1; // lane colour index 0..11; -1 shows the kind's badge
        bool sticky = false;
        std::function<void ()> onAction;
        std::function<void ()> onDismiss; // close button, and eviction of a toast without a timeout
        juce::String secondaryLabel;      // shown only together with actionLabel
        std::function<void ()> onSecondary;
        bool keepOnEvict = false; // an evicted toast does not run onDismiss
    };

    static constexpr int kMaxToasts = 5;
    static constexpr int kTimerIntervalMs = 33;
    static constexpr int kMaxStepMs = 250;
    static constexpr int kShortTimeoutMs = 4000;
    static constexpr int kLongTimeoutMs = 6000;
    static constexpr double kSlideDistance = 200.0;
    static constexpr double kSlideMs = 200.0;
    static constexpr double kSlideStaggerMs = 40.0;
    static constexpr double kFadeMs = 180.0;
    static constexpr int kRightMargin = 20;
    static constexpr int kBottomMargin = 64;
    static constexpr int kGap = 12;

    // Milliseconds of a monotonic counter (JUCE's millisecond counter unless a test gives its own).
    using Clock = std::function<juce::uint32 ()>;
    // Whether the pointer is over a toast or one of its buttons (the real pointer unless a test gives its own).
    using HoverProbe = std::function<bool (const widgets::KSToast&)>;

    explicit ToastStack (Clock clock = {}, HoverProbe hoverProbe = {});
    ~ToastStack () override;

    // Shows a notice and returns its id (1, 2, ...; never reused). Message thread only.
    int push (const Spec& spec);

    // Takes the toast away without running any of its callbacks. Unknown or negative ids do nothing.
    void dismiss (int id);

    // The close step shared by timeouts, buttons, eviction and dismiss. Unknown ids do nothing.
    void removeToast (int id);

    // Shows and hides toasts at once (no slide, no fade).
    void setReduceMotion (bool shouldReduce);

    // Milliseconds before the toast of `spec` times out; -1 for none.
    static int timeoutFor (const Spec& spec);

    // Toasts still counted toward the five (not fading out).
    int getNumLiveToasts () const noexcept { return (int)timers.size (); }
    // Toasts on screen, fading ones included.
    int getNumToasts () const noexcept { return (int)entries.size (); }

    widgets::KSToast* findToast (int id) const;
    bool isClosing (int id) const;
    // Remaining milliseconds of the toast's countdown; -1 with no timeout, or when it has no countdown left.
    int remainingMs (int id) const;
    int slideOffset (int id) const;

    // One timer step; the timer calls it every 33 ms.
    void tick ();
    bool isTicking () const noexcept { return isTimerRunning (); }

    void applyTokens (const tokens::Tokens* newTokens) override;
    bool hitTest (int x, int y) override;
    void resized () override;

private:
    struct Entry
    {
        std::unique_ptr<widgets::KSToast> toast;
        int id = 0;
        bool closing = false;
        double closingAlpha = 1.0;
        bool sliding = false;
        double slideElapsed = 0.0;
        double slideDelay = 0.0;
        int offset = 0;
        std::function<void ()> onDismiss;
        bool keepOnEvict = false;
    };

    struct TimerRecord
    {
        int id = 0;
        int remaining = -1;
        bool paused = false;
    };

    void timerCallback () override;
    void layoutToasts ();
    void evictOne ();
    void eraseTimer (int id);
    void destroyEntry (size_t index);
    void afterEntriesRemoved ();
    Entry* findEntry (int id) const;
    void wire (Entry& entry, const Spec& spec);

    Clock clock;
    HoverProbe hoverProbe;
    std::vector<std::unique_ptr<Entry>> entries; // oldest first
    std::vector<TimerRecord> timers;             // push order
    std::vector<std::unique_ptr<widgets::KSToast>> retired;
    int nextId = 1;
    bool reduceMotion = false;
    juce::uint32 lastTickMs = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ToastStack)
};
} // namespace kestrove::rewrite::shell
