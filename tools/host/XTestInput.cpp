#include "XTestInput.h"

#include "XCapture.h"

// Xlib's headers define macros (None, Bool, Status) that clash with JUCE's names, so they stay in this file.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <unistd.h>

namespace kestrove::rewrite::host
{
namespace
{
// One connection for the whole run: events sent on it reach the server in the order they were made.
Display* inputDisplay()
{
    static Display* const display = []() -> Display*
    {
        Display* d = XOpenDisplay (nullptr);
        int event = 0, error = 0, major = 0, minor = 0;
        if (d != nullptr && ! XTestQueryExtension (d, &event, &error, &major, &minor))
        {
            XCloseDisplay (d);
            return nullptr;
        }
        return d;
    }();
    return display;
}

Window pressRefocusWindow = None;

bool sent (Display* display, int accepted)
{
    XSync (display, False);
    return accepted != 0;
}

bool keyCodeFor (Display* display, const char* name, KeyCode& code)
{
    const KeySym sym = XStringToKeysym (name);
    if (sym == NoSymbol)
        return false;
    code = XKeysymToKeycode (display, sym);
    return code != 0;
}

// The process that made the window, by the _NET_WM_PID its toolkit set on it; 0 when it set none.
long creatorOf (Display* display, Atom pidAtom, Window window)
{
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    long pid = 0;
    if (XGetWindowProperty (display, window, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                            &data) == Success &&
        data != nullptr)
    {
        if (type == XA_CARDINAL && format == 32 && count == 1)
            pid = *reinterpret_cast<const long*> (data); // format 32 items come as longs
        XFree (data);
    }
    return pid;
}
} // namespace

bool fakePointerMove (int x, int y)
{
    auto* display = inputDisplay();
    return display != nullptr && sent (display, XTestFakeMotionEvent (display, -1, x, y, CurrentTime));
}

bool fakeButton (int button, bool down)
{
    auto* display = inputDisplay();
    if (display == nullptr)
        return false;
    if (down && pressRefocusWindow != None)
        XSetInputFocus (display, pressRefocusWindow, RevertToParent, CurrentTime);
    return sent (display, XTestFakeButtonEvent (display, (unsigned) button, down ? True : False, CurrentTime));
}

void refocusOnPress (unsigned long window)
{
    pressRefocusWindow = (Window) window;
}

bool fakeKey (const juce::String& keysymName, bool down)
{
    auto* display = inputDisplay();
    KeyCode code = 0;
    return display != nullptr && keyCodeFor (display, keysymName.toRawUTF8(), code) &&
           sent (display, XTestFakeKeyEvent (display, code, down ? True : False, CurrentTime));
}

bool fakeTyping (const juce::String& text)
{
    auto* display = inputDisplay();
    if (display == nullptr)
        return false;
    for (const auto c : text)
    {
        // Printable ASCII characters are their own Latin-1 keysyms; the key's unshifted symbol tells whether
        // the character needs Shift on this server's keyboard map.
        if (c < 0x20 || c > 0x7e)
            return false;
        const auto sym = (KeySym) c;
        const KeyCode code = XKeysymToKeycode (display, sym);
        if (code == 0)
            return false;
        const bool shifted = XkbKeycodeToKeysym (display, code, 0, 0) != sym;
        if (shifted && ! fakeKey ("Shift_L", true))
            return false;
        const bool typed = sent (display, XTestFakeKeyEvent (display, code, True, CurrentTime)) &&
                           sent (display, XTestFakeKeyEvent (display, code, False, CurrentTime));
        if (shifted)
            fakeKey ("Shift_L", false);
        if (! typed)
            return false;
    }
    return true;
}

bool keysGoToThisProcess()
{
    auto* display = inputDisplay();
    if (display == nullptr)
        return false;
    const Atom pidAtom = XInternAtom (display, "_NET_WM_PID", True);
    if (pidAtom == None)
        return false;

    // A window can go while the look runs: the host's handler counts the error instead of ending the process, and
    // a look that met one says no (the step asks again).
    XSync (display, False);
    const int errorsBefore = xErrorCount();
    Window focus = None;
    int revert = 0;
    XGetInputFocus (display, &focus, &revert);
    bool ours = false;
    // An embedded window has the host's window among its parents; a bounded walk up to the root.
    for (int depth = 0; depth < 32 && focus != None && focus != PointerRoot && ! ours; ++depth)
    {
        ours = creatorOf (display, pidAtom, focus) == (long) ::getpid();
        Window root = None, parent = None;
        Window* children = nullptr;
        unsigned int childCount = 0;
        if (XQueryTree (display, focus, &root, &parent, &children, &childCount) == 0)
            break;
        if (children != nullptr)
            XFree (children);
        focus = parent == root ? None : parent;
    }
    XSync (display, False);
    return ours && xErrorCount() == errorsBefore;
}
} // namespace kestrove::rewrite::host
