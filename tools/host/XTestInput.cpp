#include "XTestInput.h"

// Xlib's headers define macros (None, Bool, Status) that clash with JUCE's names, so they stay in this file.
#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>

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
} // namespace

bool fakePointerMove (int x, int y)
{
    auto* display = inputDisplay();
    return display != nullptr && sent (display, XTestFakeMotionEvent (display, -1, x, y, CurrentTime));
}

bool fakeButton (int button, bool down)
{
    auto* display = inputDisplay();
    return display != nullptr &&
           sent (display, XTestFakeButtonEvent (display, (unsigned) button, down ? True : False, CurrentTime));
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
} // namespace kestrove::rewrite::host
