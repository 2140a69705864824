/*
 * Fetches clipboard text by the X selection protocol. A small window, never mapped, receives the
 * answer: the owner is asked to convert the selection to UTF-8 into a property of that window, and
 * its SelectionNotify event says when to read it. Window and connection last for one call.
 */
#include "XClipboard.h"

// Xlib's headers define macros (None, Bool, Status) that clash with JUCE's names, so they stay in this file.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <climits>
#include <thread>

namespace kestrove::rewrite::host
{
namespace
{
constexpr int kLookMs = 5;

juce::String takeProperty (Display* display, Window window, Atom property)
{
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, left = 0;
    unsigned char* data = nullptr;
    juce::String text;
    // The length is counted in 32-bit units, hence LONG_MAX / 4 to ask for everything. True
    // deletes the property once it is read whole. Data not made of 8-bit items gives empty text.
    if (XGetWindowProperty (display, window, property, 0, LONG_MAX / 4, True, AnyPropertyType, &type, &format, &items,
                            &left, &data) == Success &&
        data != nullptr && format == 8)
        text = juce::String::fromUTF8 (reinterpret_cast<const char*> (data), (int) items);
    if (data != nullptr)
        XFree (data);
    return text;
}
} // namespace

juce::String readClipboardText (int timeoutMs)
{
    Display* display = XOpenDisplay (nullptr);
    if (display == nullptr)
        return {};
    const Window window = XCreateSimpleWindow (display, DefaultRootWindow (display), 0, 0, 1, 1, 0, 0, 0);
    const Atom clipboard = XInternAtom (display, "CLIPBOARD", False);
    const Atom utf8 = XInternAtom (display, "UTF8_STRING", False);
    const Atom property = XInternAtom (display, "TAVORINE_HOST_PASTE", False);
    juce::String text;
    if (XGetSelectionOwner (display, clipboard) != None)
    {
        XConvertSelection (display, clipboard, utf8, property, window, CurrentTime);
        XFlush (display);
        const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
        bool answered = false;
        while (! answered && juce::Time::getMillisecondCounter() < deadline)
        {
            // XNextEvent blocks when no event is queued, so the queue is polled first to keep to
            // the deadline.
            if (XPending (display) == 0)
            {
                std::this_thread::sleep_for (std::chrono::milliseconds (kLookMs));
                continue;
            }
            XEvent event;
            XNextEvent (display, &event);
            if (event.type != SelectionNotify || event.xselection.selection != clipboard)
                continue;
            answered = true;
            // None means the owner refused the conversion; that ends the wait too, with empty
            // text.
            if (event.xselection.property != None)
                text = takeProperty (display, window, property);
        }
    }
    XDestroyWindow (display, window);
    XCloseDisplay (display);
    return text;
}
} // namespace kestrove::rewrite::host
