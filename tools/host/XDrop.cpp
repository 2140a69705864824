#include "XDrop.h"

// Xlib's headers define macros (None, Bool, Status) that clash with JUCE's names, so they stay in this file.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <thread>

namespace kestrove::rewrite::host
{
namespace
{
constexpr int kLookMs = 5;
// The oldest version every receiver takes (JUCE refuses newer ones than its own, 3).
constexpr long kXdndVersion = 3;

struct Atoms
{
    explicit Atoms (Display* d)
        : aware (XInternAtom (d, "XdndAware", False)), enter (XInternAtom (d, "XdndEnter", False)),
          position (XInternAtom (d, "XdndPosition", False)), drop (XInternAtom (d, "XdndDrop", False)),
          finished (XInternAtom (d, "XdndFinished", False)), selection (XInternAtom (d, "XdndSelection", False)),
          copy (XInternAtom (d, "XdndActionCopy", False)), uriList (XInternAtom (d, "text/uri-list", False))
    {
    }

    const Atom aware, enter, position, drop, finished, selection, copy, uriList;
};

bool hasProperty (Display* display, Window window, Atom property)
{
    int count = 0;
    Atom* properties = XListProperties (display, window, &count);
    bool found = false;
    for (int i = 0; i < count && ! found; ++i)
        found = properties[i] == property;
    if (properties != nullptr)
        XFree (properties);
    return found;
}

/** The innermost window at the root point that takes drops: the deepest window there, or the nearest of its
    ancestors that says it is aware of the protocol (a drawing surface inside a window is not). */
Window dropTargetAt (Display* display, const Atoms& atoms, int x, int y)
{
    const Window root = DefaultRootWindow (display);
    std::vector<Window> path { root };
    for (Window from = root;;)
    {
        Window child = 0;
        int tx = 0, ty = 0;
        if (! XTranslateCoordinates (display, root, from, x, y, &tx, &ty, &child) || child == None)
            break;
        path.push_back (child);
        from = child;
    }
    for (auto it = path.rbegin(); it != path.rend(); ++it)
        if (*it != root && hasProperty (display, *it, atoms.aware))
            return *it;
    return None;
}

void sendClientMessage (Display* display, Window target, Atom type, long l0, long l1, long l2, long l3, long l4)
{
    XEvent event {};
    event.xclient.type = ClientMessage;
    event.xclient.display = display;
    event.xclient.window = target;
    event.xclient.message_type = type;
    event.xclient.format = 32;
    event.xclient.data.l[0] = l0;
    event.xclient.data.l[1] = l1;
    event.xclient.data.l[2] = l2;
    event.xclient.data.l[3] = l3;
    event.xclient.data.l[4] = l4;
    XSendEvent (display, target, False, NoEventMask, &event);
    XFlush (display);
}

/** The files as a uri list: each path escaped where a URI must be. */
std::string uriListOf (const juce::StringArray& paths)
{
    std::string list;
    for (const auto& path : paths)
    {
        list += "file://";
        for (const auto c : std::string (path.toRawUTF8()))
        {
            const auto u = (unsigned char) c;
            if (std::isalnum (u) || std::strchr ("/-._~", c) != nullptr)
                list += c;
            else
            {
                char escaped[4];
                std::snprintf (escaped, sizeof (escaped), "%%%02X", u);
                list += escaped;
            }
        }
        list += "\r\n";
    }
    return list;
}

/** Hands the list to whoever asks for the drag's selection. */
void answerSelectionRequest (Display* display, const Atoms& atoms, const XSelectionRequestEvent& request,
                             const std::string& list)
{
    XEvent reply {};
    reply.xselection.type = SelectionNotify;
    reply.xselection.display = display;
    reply.xselection.requestor = request.requestor;
    reply.xselection.selection = request.selection;
    reply.xselection.target = request.target;
    reply.xselection.time = request.time;
    reply.xselection.property = None;
    if (request.selection == atoms.selection && request.property != None)
    {
        XChangeProperty (display, request.requestor, request.property, atoms.uriList, 8, PropModeReplace,
                         reinterpret_cast<const unsigned char*> (list.data()), (int) list.size());
        reply.xselection.property = request.property;
    }
    XSendEvent (display, request.requestor, False, NoEventMask, &reply);
    XFlush (display);
}
} // namespace

bool dropFiles (const juce::StringArray& paths, int x, int y, int timeoutMs)
{
    Display* display = XOpenDisplay (nullptr);
    if (display == nullptr)
        return false;
    const Atoms atoms (display);
    const Window source = XCreateSimpleWindow (display, DefaultRootWindow (display), 0, 0, 1, 1, 0, 0, 0);
    const Window target = dropTargetAt (display, atoms, x, y);
    const auto list = uriListOf (paths);
    bool finished = false;
    if (target != None)
    {
        XSetSelectionOwner (display, atoms.selection, source, CurrentTime);
        // Enter (protocol version in the top byte, the one type in the message), a move to the point, the drop.
        sendClientMessage (display, target, atoms.enter, (long) source, kXdndVersion << 24, (long) atoms.uriList, None,
                           None);
        sendClientMessage (display, target, atoms.position, (long) source, 0, ((long) x << 16) | (long) y, CurrentTime,
                           (long) atoms.copy);
        sendClientMessage (display, target, atoms.drop, (long) source, 0, CurrentTime, 0, 0);
        const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
        while (! finished && juce::Time::getMillisecondCounter() < deadline)
        {
            if (XPending (display) == 0)
            {
                std::this_thread::sleep_for (std::chrono::milliseconds (kLookMs));
                continue;
            }
            XEvent event;
            XNextEvent (display, &event);
            if (event.type == SelectionRequest)
                answerSelectionRequest (display, atoms, event.xselectionrequest, list);
            else if (event.type == ClientMessage && event.xclient.message_type == atoms.finished)
                finished = true;
        }
    }
    XDestroyWindow (display, source);
    XCloseDisplay (display);
    return finished;
}
} // namespace kestrove::rewrite::host
