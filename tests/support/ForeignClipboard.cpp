/*
 * Claims the X11 clipboard on a connection of its own and serves one fixed text from a background
 * thread until destroyed. The thread starts only once the server confirms the ownership, and from
 * then on it alone uses the connection. The destructor therefore stops and joins it before closing
 * the display.
 */
#include "support/ForeignClipboard.h"

#include <atomic>
#include <thread>

// Xlib's macros (None, Bool, Status) clash with names elsewhere, so they stay in this file.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <poll.h>

namespace kestrove::rewrite::testing
{
namespace
{
// How long the serving thread sleeps between looks when no event came: it ends within this once asked to.
constexpr int kPollMs = 50;
} // namespace

struct ForeignClipboard::Connection
{
    Display* display = nullptr;
    Window window = 0;
    Atom clipboard = 0, utf8 = 0, targets = 0;
    std::string text;
    bool owner = false;
    std::atomic<bool> stop { false };
    std::thread thread;

    // Every request gets a SelectionNotify, even a refused one, since the requestor waits for it
    // before going on.
    void answer (const XSelectionRequestEvent& request)
    {
        XSelectionEvent reply {};
        reply.type = SelectionNotify;
        reply.display = request.display;
        reply.requestor = request.requestor;
        reply.selection = request.selection;
        reply.target = request.target;
        reply.time = request.time;
        // Older clients may name no property; the X convention is then to store the data under the
        // target's own atom.
        reply.property = request.property != 0 ? request.property : request.target;
        if (request.target == targets)
        {
            // Tells the requestor which forms it can ask for. The count passed below is in atoms,
            // not bytes, and format 32 expects elements of C long size, which Atom has.
            const Atom offered[] = { targets, utf8, XA_STRING };
            XChangeProperty (display, request.requestor, reply.property, XA_ATOM, 32, PropModeReplace,
                             reinterpret_cast<const unsigned char*> (offered), 3);
        }
        else if (request.target == utf8 || request.target == XA_STRING)
        {
            XChangeProperty (display, request.requestor, reply.property, request.target, 8, PropModeReplace,
                             reinterpret_cast<const unsigned char*> (text.data()), (int) text.size());
        }
        else
        {
            reply.property = 0; // a form this owner does not offer
        }
        // Sent after the property is written, because the requestor reads the property as soon as
        // this event arrives.
        XSendEvent (display, request.requestor, False, 0, reinterpret_cast<XEvent*> (&reply));
        XFlush (display);
    }

    void serve()
    {
        const int fd = ConnectionNumber (display);
        while (! stop.load())
        {
            // Drains Xlib's own queue before sleeping: events it has already read from the socket
            // would not wake the poll.
            while (XPending (display) > 0)
            {
                XEvent event;
                XNextEvent (display, &event);
                if (event.type == SelectionRequest)
                    answer (event.xselectionrequest);
            }
            // The timeout bounds the wait so that stop is looked at even when no event comes.
            pollfd watch { fd, POLLIN, 0 };
            ::poll (&watch, 1, kPollMs);
        }
    }
};

ForeignClipboard::ForeignClipboard (const juce::String& display, const juce::String& text)
    : connection (std::make_unique<Connection>())
{
    auto& c = *connection;
    c.text = text.toStdString();
    c.display = XOpenDisplay (display.toRawUTF8());
    // Without a display no thread starts and owns() stays false.
    if (c.display == nullptr)
        return;
    const int screen = DefaultScreen (c.display);
    // Never mapped, so nothing shows on screen; it exists because a selection must be owned by a
    // window.
    c.window = XCreateSimpleWindow (c.display, RootWindow (c.display, screen), 0, 0, 1, 1, 0, 0, 0);
    c.clipboard = XInternAtom (c.display, "CLIPBOARD", False);
    c.utf8 = XInternAtom (c.display, "UTF8_STRING", False);
    c.targets = XInternAtom (c.display, "TARGETS", False);
    XSetSelectionOwner (c.display, c.clipboard, c.window, CurrentTime);
    // Claiming reports no result, so the server is asked who the owner is now. The flag is written
    // before the thread starts and not changed later, so owns() needs no lock.
    c.owner = XGetSelectionOwner (c.display, c.clipboard) == c.window;
    XSync (c.display, False);
    // The captured reference stays valid because the Connection lives on the heap and the
    // destructor joins the thread before it goes.
    if (c.owner)
        c.thread = std::thread ([&c] { c.serve(); });
}

ForeignClipboard::~ForeignClipboard()
{
    auto& c = *connection;
    c.stop.store (true);
    if (c.thread.joinable())
        c.thread.join();
    if (c.display == nullptr)
        return;
    if (c.window != 0)
        XDestroyWindow (c.display, c.window);
    XCloseDisplay (c.display);
}

bool ForeignClipboard::owns() const noexcept
{
    return connection->owner;
}
} // namespace kestrove::rewrite::testing
