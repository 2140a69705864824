#include "XTestInput.h"

// Xlib's headers define macros (None, Bool, Status) that clash with JUCE's names, so they stay in this file.
#include <X11/Xlib.h>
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
    for (const auto c : text)
    {
        const bool capital = juce::CharacterFunctions::isUpperCase (c);
        const juce::String name =
            c == ' ' ? juce::String ("space") : juce::String::charToString (juce::CharacterFunctions::toLowerCase (c));
        if (! juce::CharacterFunctions::isLetterOrDigit (c) && c != ' ')
            return false;
        if (capital && ! fakeKey ("Shift_L", true))
            return false;
        const bool typed = fakeKey (name, true) && fakeKey (name, false);
        if (capital)
            fakeKey ("Shift_L", false);
        if (! typed)
            return false;
    }
    return true;
}
} // namespace kestrove::rewrite::host
