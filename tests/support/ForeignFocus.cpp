#include "support/ForeignFocus.h"

#include "support/WaitUntil.h"

// Xlib's macros (None, Bool, Status) clash with names elsewhere, so they stay in this file.
#include <X11/Xlib.h>

namespace kestrove::rewrite::testing
{
struct ForeignFocus::Connection
{
    Display* display = nullptr;
    Window window = 0;
};

ForeignFocus::ForeignFocus (const juce::String& display) : connection (std::make_unique<Connection>())
{
    auto& c = *connection;
    c.display = XOpenDisplay (display.toRawUTF8());
    if (c.display == nullptr)
        return;
    const int screen = DefaultScreen (c.display);
    const auto width = DisplayWidth (c.display, screen), height = DisplayHeight (c.display, screen);
    c.window = XCreateSimpleWindow (c.display, RootWindow (c.display, screen), width - 40, height - 40, 32, 32, 0, 0,
                                    WhitePixel (c.display, screen));
    XMapWindow (c.display, c.window);
    XSync (c.display, False);
}

ForeignFocus::~ForeignFocus()
{
    auto& c = *connection;
    if (c.display == nullptr)
        return;
    if (c.window != 0)
        XDestroyWindow (c.display, c.window);
    XCloseDisplay (c.display);
}

bool ForeignFocus::take()
{
    auto& c = *connection;
    if (c.display == nullptr || c.window == 0)
        return false;
    // The focus can only go to a viewable window, and the map may still be under way.
    return waitUntil (
        [&c]
        {
            XWindowAttributes attributes {};
            if (XGetWindowAttributes (c.display, c.window, &attributes) == 0 || attributes.map_state != IsViewable)
                return false;
            XSetInputFocus (c.display, c.window, RevertToParent, CurrentTime);
            Window focus = 0;
            int revert = 0;
            XGetInputFocus (c.display, &focus, &revert);
            return focus == c.window;
        },
        10000);
}
} // namespace kestrove::rewrite::testing
