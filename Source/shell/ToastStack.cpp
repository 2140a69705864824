/*
 * Shows notices as cards stacked upward from the bottom right and drives their countdown, slide
 * and fade from one timer. `entries` owns the cards on screen, while `timers` holds a record for
 * each toast that still counts toward the limit. To close a toast, the code here erases its timer
 * record and then calls removeToast, which starts a fade or, with reduced motion, destroys the
 * card at once. A fading card thus keeps its entry but frees its place. Destroyed cards wait in
 * `retired` until a later message deletes them.
 */
#include "shell/ToastStack.h"

#include <algorithm>
#include <cmath>

namespace kestrove::rewrite::shell
{
namespace
{
// Fast at first, then slowing: p = 0.5 already gives 0.875.
double easeOutCubic (double p)
{
    const double q = 1.0 - p;
    return 1.0 - q * q * q;
}
} // namespace

ToastStack::ToastStack (Clock clockToUse, HoverProbe hoverProbeToUse)
    : clock (clockToUse ? std::move (clockToUse) : Clock ([] { return juce::Time::getMillisecondCounter (); })),
      hoverProbe (hoverProbeToUse
                      ? std::move (hoverProbeToUse)
                      : HoverProbe ([] (const widgets::KSToast& toast) { return toast.isMouseOver (true); }))
{
    setVisible (false);
}

ToastStack::~ToastStack ()
{
    stopTimer ();
    for (auto& entry : entries)
        entry->toast->clearCallbacks ();
}

// Sticky overrides the kind. An error with an action waits for an answer, but a warning with one
// still times out after 6000 ms.
int ToastStack::timeoutFor (const Spec& spec)
{
    if (spec.sticky)
        return -1;
    switch (spec.kind)
    {
        case Warning:
            return kLongTimeoutMs;
        case Error:
            return spec.actionLabel.isNotEmpty () ? -1 : kLongTimeoutMs;
        default:
            return kShortTimeoutMs;
    }
}

ToastStack::Entry* ToastStack::findEntry (int id) const
{
    for (auto& entry : entries)
        if (entry->id == id)
            return entry.get ();
    return nullptr;
}

widgets::KSToast* ToastStack::findToast (int id) const
{
    auto* entry = findEntry (id);
    return entry != nullptr ? entry->toast.get () : nullptr;
}

bool ToastStack::isClosing (int id) const
{
    auto* entry = findEntry (id);
    return entry != nullptr && entry->closing;
}

int ToastStack::remainingMs (int id) const
{
    for (const auto& record : timers)
        if (record.id == id)
            return record.remaining;
    return -1;
}

int ToastStack::slideOffset (int id) const
{
    auto* entry = findEntry (id);
    return entry != nullptr ? entry->offset : 0;
}

void ToastStack::eraseTimer (int id)
{
    timers.erase (std::remove_if (timers.begin (), timers.end (), [id] (const TimerRecord& r) { return r.id == id; }),
                  timers.end ());
}

// Needs at least one timer record, which push ensures by calling it only at the limit. Records are
// in push order, so the first match is the oldest.
void ToastStack::evictOne ()
{
    auto victim = std::find_if (timers.begin (), timers.end (), [] (const TimerRecord& r) { return r.remaining >= 0; });
    if (victim == timers.end ())
        victim = timers.begin ();

    const int id = victim->id;
    const bool waitsForAnswer = victim->remaining < 0;
    timers.erase (victim);

    std::function<void ()> dismissCopy;
    if (auto* entry = findEntry (id))
    {
        // Only a toast without a timeout reports its eviction. The callback is copied because
        // removeToast may destroy the entry that holds it.
        if (waitsForAnswer && !entry->keepOnEvict)
            dismissCopy = entry->onDismiss;
        entry->toast->clearCallbacks ();
    }

    removeToast (id);
    if (dismissCopy)
        dismissCopy ();
}

void ToastStack::wire (Entry& entry, const Spec& spec)
{
    auto& toast = *entry.toast;
    const int id = entry.id;
    // The stack outlives every toast it owns, but a callback may delete the stack itself (closing the window);
    // each step after a caller's callback checks that it is still there.
    juce::Component::SafePointer<ToastStack> self (this);

    if (spec.onAction)
        toast.onAction = [self, id, callback = spec.onAction]
        {
            // The timer record is still there while the callback runs, so a push made from inside
            // it counts this toast toward the five.
            callback ();
            if (self != nullptr)
            {
                self->eraseTimer (id);
                self->removeToast (id);
            }
        };

    if (spec.onSecondary)
        toast.onSecondary = [self, id, callback = spec.onSecondary]
        {
            callback ();
            if (self != nullptr)
            {
                self->eraseTimer (id);
                self->removeToast (id);
            }
        };

    // Set even without an onDismiss, so that the close button still removes the card.
    toast.onClose = [self, id, callback = spec.onDismiss]
    {
        if (callback)
            callback ();
        if (self != nullptr)
        {
            self->eraseTimer (id);
            self->removeToast (id);
        }
    };
}

int ToastStack::push (const Spec& spec)
{
    const int timeout = timeoutFor (spec);
    const int id = nextId++;

    if ((int)timers.size () >= kMaxToasts)
        evictOne ();

    timers.push_back ({ id, timeout, false });

    auto entry = std::make_unique<Entry> ();
    entry->toast = std::make_unique<widgets::KSToast> ();
    entry->id = id;
    entry->onDismiss = spec.onDismiss;
    entry->keepOnEvict = spec.keepOnEvict;

    auto& toast = *entry->toast;
    if (!reduceMotion)
    {
        double delay = -1.0;
        // Queues the new card 40 ms behind the latest sliding one. If that one has no delay and
        // has run for 33 ms, the new delay is 0 - 33 + 40 = 7 ms; after 66 ms the result is
        // negative and becomes 0.
        for (const auto& other : entries)
            if (other->sliding)
                delay = std::max (delay, other->slideDelay - other->slideElapsed + kSlideStaggerMs);
        entry->sliding = true;
        entry->slideElapsed = 0.0;
        entry->slideDelay = std::max (0.0, delay);
        entry->offset = (int)kSlideDistance;
        toast.setAlpha (0.0f);
    }

    addAndMakeVisible (toast);
    // A card added after the theme was applied missed that pass and gets the tokens here.
    if (themeTokens != nullptr)
        toast.applyTokens (themeTokens);

    widgets::KSToast::Content content;
    content.kind = spec.kind;
    content.title = spec.title;
    content.body = spec.body;
    content.actionLabel = spec.actionLabel;
    content.secondaryLabel = spec.secondaryLabel;
    content.avatarName = spec.avatarName;
    content.avatarColour = spec.avatarColour;
    toast.setSize (widgets::KSToast::kWidth,
                   widgets::KSToast::heightFor (spec.title, spec.body, spec.actionLabel.isNotEmpty ()));
    toast.setContent (content);

    wire (*entry, spec);
    entries.push_back (std::move (entry));

    setVisible (true);
    layoutToasts ();
    if (!isTimerRunning ())
    {
        // Restarting the clock reading keeps the idle time before this push out of the first tick.
        lastTickMs = clock ();
        startTimer (kTimerIntervalMs);
    }
    return id;
}

void ToastStack::dismiss (int id)
{
    auto* entry = findEntry (id);
    if (entry == nullptr)
        return;
    entry->toast->clearCallbacks ();
    eraseTimer (id);
    removeToast (id);
}

void ToastStack::destroyEntry (size_t index)
{
    auto toast = std::move (entries[index]->toast);
    entries.erase (entries.begin () + (std::ptrdiff_t)index);

    // The toast may be the one whose button click led here: it leaves the screen now and is deleted once the
    // click has unwound.
    toast->clearCallbacks ();
    removeChildComponent (toast.get ());
    // Ownership moves here before the message is posted. That message clears the whole list, so
    // cards retired together go together.
    retired.push_back (std::move (toast));
    juce::Component::SafePointer<ToastStack> self (this);
    juce::MessageManager::callAsync (
        [self]
        {
            if (self != nullptr)
                self->retired.clear ();
        });
}

// Kept apart from destroyEntry so that tick can destroy several cards and lay out the rest once.
void ToastStack::afterEntriesRemoved ()
{
    layoutToasts ();
    setVisible (!entries.empty ());
    if (entries.empty ())
        stopTimer ();
    repaint ();
}

void ToastStack::removeToast (int id)
{
    auto it = std::find_if (entries.begin (), entries.end (), [id] (const auto& e) { return e->id == id; });
    if (it == entries.end ())
        return;

    auto& entry = **it;
    // A closing toast's buttons do nothing: an action must not run twice while its card fades.
    entry.toast->clearCallbacks ();

    // Checked before `closing`, so a card already fading is also destroyed at once when reduced
    // motion is on.
    if (reduceMotion)
    {
        destroyEntry ((size_t)std::distance (entries.begin (), it));
        afterEntriesRemoved ();
        return;
    }

    // A repeated call must not restart the fade.
    if (entry.closing)
        return;

    entry.closing = true;
    if (entry.sliding)
    {
        const double p = juce::jlimit (0.0, 1.0, (entry.slideElapsed - entry.slideDelay) / kSlideMs);
        entry.sliding = false;
        entry.offset = 0;
        // The fade draws the cube of closingAlpha, so the cube root lets it continue from the
        // slide's current opacity. Halfway through the slide that is 0.875, stored as about 0.956.
        // A card still waiting to slide gets 0 and is destroyed on the next tick.
        entry.closingAlpha = std::cbrt (easeOutCubic (p));
    }
    layoutToasts ();
}

void ToastStack::setReduceMotion (bool shouldReduce)
{
    reduceMotion = shouldReduce;
}

void ToastStack::timerCallback ()
{
    tick ();
}

void ToastStack::tick ()
{
    const auto now = clock ();
    // Unsigned subtraction survives the counter wrapping: from 4294967290 to 5 is 11 ms. The cap
    // keeps a long stall from using up a whole countdown in one step.
    const int dt = (int)std::min<juce::uint32> (now - lastTickMs, (juce::uint32)kMaxStepMs);
    lastTickMs = now;

    for (auto& entry : entries)
    {
        if (entry->closing)
            continue;
        // Read before the countdown so hovering takes effect in this same tick. Pausing keeps the
        // remaining time and does not reset it.
        const bool hovered = hoverProbe (*entry->toast);
        for (auto& record : timers)
            if (record.id == entry->id)
                record.paused = hovered;
    }

    // Ids are collected first because eraseTimer changes the vector this loop walks.
    std::vector<int> expired;
    for (auto& record : timers)
    {
        if (record.remaining < 0 || record.paused)
            continue;
        record.remaining -= dt;
        if (record.remaining < 1)
            expired.push_back (record.id);
    }
    for (int id : expired)
    {
        eraseTimer (id);
        // The card's callbacks are cleared in here, so a timeout does not run onDismiss.
        removeToast (id);
    }

    bool slid = false;
    for (auto& entry : entries)
    {
        if (!entry->sliding)
            continue;
        slid = true;
        entry->slideElapsed += dt;
        // Negative while the card still waits out its delay, which keeps it transparent and fully
        // offset.
        const double p = (entry->slideElapsed - entry->slideDelay) / kSlideMs;
        if (entry->slideElapsed - entry->slideDelay >= kSlideMs)
        {
            entry->sliding = false;
            entry->offset = 0;
            entry->toast->setAlpha (1.0f);
        }
        else if (p < 0.0)
        {
            entry->offset = (int)kSlideDistance;
            entry->toast->setAlpha (0.0f);
        }
        else
        {
            const double e = easeOutCubic (p);
            // 100 ms into the slide, e is 0.875, leaving an offset of 25 pixels.
            entry->offset = juce::roundToInt ((1.0 - e) * kSlideDistance);
            entry->toast->setAlpha ((float)e);
        }
    }
    if (slid)
        layoutToasts ();

    bool destroyed = false;
    for (size_t i = 0; i < entries.size ();)
    {
        auto& entry = *entries[i];
        if (!entry.closing)
        {
            ++i;
            continue;
        }
        // Falls linearly over 180 ms from 1, but is drawn cubed: after one 33 ms step it is about
        // 0.817 and the card's alpha about 0.54.
        entry.closingAlpha -= dt / kFadeMs;
        if (entry.closingAlpha <= 0.0)
        {
            // The next entry moves into index i, so i stays put, and `entry` must not be used
            // after this call.
            destroyEntry (i);
            destroyed = true;
            continue;
        }
        entry.toast->setAlpha ((float)(entry.closingAlpha * entry.closingAlpha * entry.closingAlpha));
        ++i;
    }
    if (destroyed)
        afterEntriesRemoved ();

    if (entries.empty ())
        stopTimer ();
}

void ToastStack::layoutToasts ()
{
    int y = getHeight () - kBottomMargin;
    // Runs from newest to oldest, so the newest card sits lowest. With a height of 600 and cards
    // 80 high, the newest starts at y = 456 and the next one ends at 444. Fading cards keep their
    // space until destroyed.
    for (auto it = entries.rbegin (); it != entries.rend (); ++it)
    {
        auto& entry = **it;
        const int h = entry.toast->preferredHeight ();
        y -= h;
        entry.toast->setBounds (getWidth () - (widgets::KSToast::kWidth + kRightMargin) + entry.offset, y,
                                widgets::KSToast::kWidth, h);
        y -= kGap;
    }
}

void ToastStack::resized ()
{
    layoutToasts ();
}

void ToastStack::applyTokens (const tokens::Tokens* newTokens)
{
    // The base class also stores the pointer that push gives to later cards.
    Region::applyTokens (newTokens);
    for (auto& entry : entries)
        entry->toast->applyTokens (newTokens);
}

// Only the cards catch the mouse; clicks in the gaps and the empty area reach what lies beneath.
bool ToastStack::hitTest (int x, int y)
{
    for (auto& entry : entries)
        if (entry->toast->getBounds ().contains (x, y))
            return true;
    return false;
}
} // namespace kestrove::rewrite::shell
