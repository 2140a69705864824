#include "support/SyntheticClick.h"

// Xlib's macros (None, Bool, Status) clash with names elsewhere, so they stay in this file.
#include <X11/Xlib.h>

namespace kestrove::rewrite::testing
{
bool sendSyntheticClick (unsigned long window, int x, int y)
{
    Display* display = XOpenDisplay (nullptr);
    if (display == nullptr)
        return false;
    bool sent = true;
    for (const bool down : { true, false })
    {
        XEvent event {};
        auto& button = event.xbutton;
        button.type = down ? ButtonPress : ButtonRelease;
        button.display = display;
        button.window = (Window) window;
        button.root = DefaultRootWindow (display);
        button.time = CurrentTime;
        button.x = button.x_root = x;
        button.y = button.y_root = y;
        button.state = down ? 0u : (unsigned) Button1Mask;
        button.button = Button1;
        button.same_screen = True;
        sent = sent &&
               XSendEvent (display, (Window) window, False, down ? ButtonPressMask : ButtonReleaseMask, &event) != 0;
    }
    // Once the server answered, it has written both events to the window's client.
    XSync (display, False);
    XCloseDisplay (display);
    return sent;
}
} // namespace kestrove::rewrite::testing
