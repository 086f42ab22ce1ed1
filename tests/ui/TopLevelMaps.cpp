/*
 * Records top-level windows as they are mapped, and reads window properties over short-lived
 * connections. The constructor subscribes to the root window's events; shown() later drains them,
 * keeping the latest size per window in `sizes` and appending to `maps`, which grows from call to
 * call.
 */
#include "TopLevelMaps.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace tavolin::test
{
TopLevelMaps::TopLevelMaps() : display (XOpenDisplay (nullptr))
{
    if (auto* d = static_cast<Display*> (display))
    {
        XSelectInput (d, DefaultRootWindow (d), SubstructureNotifyMask);
        // Waits until the server has handled the subscription, so that windows other connections
        // create from now on are reported.
        XSync (d, False);
    }
}

TopLevelMaps::~TopLevelMaps()
{
    if (auto* d = static_cast<Display*> (display))
        XCloseDisplay (d);
}

std::vector<TopLevelMaps::Shown> TopLevelMaps::shown()
{
    auto* d = static_cast<Display*> (display);

    if (d == nullptr)
        return maps;

    XSync (d, False);

    while (XPending (d) > 0)
    {
        XEvent event;
        XNextEvent (d, &event);

        // Events are handled in order: a window created at 1x1, configured to 400x300 and then
        // mapped is recorded as 400x300, and later resizes leave that entry alone.
        if (event.type == CreateNotify && ! event.xcreatewindow.override_redirect)
            sizes[event.xcreatewindow.window] = { event.xcreatewindow.width, event.xcreatewindow.height };
        else if (event.type == ConfigureNotify)
            sizes[event.xconfigure.window] = { event.xconfigure.width, event.xconfigure.height };
        else if (event.type == MapNotify && sizes.count (event.xmap.window) != 0)
            maps.push_back ({ event.xmap.window, sizes[event.xmap.window] });
    }

    return maps;
}

unsigned long transientOwnerOf (unsigned long window)
{
    auto* display = XOpenDisplay (nullptr);

    if (display == nullptr)
        return 0;

    Window owner = 0;

    if (XGetTransientForHint (display, window, &owner) == 0)
        owner = 0;

    XCloseDisplay (display);
    return owner;
}

juce::StringArray windowStatesOf (unsigned long window)
{
    juce::StringArray names;
    auto* display = XOpenDisplay (nullptr);

    if (display == nullptr)
        return names;

    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;

    if (XGetWindowProperty (display, window, XInternAtom (display, "_NET_WM_STATE", False), 0, 64, False, XA_ATOM,
                            &type, &format, &count, &after, &data) == Success && data != nullptr)
    {
        // Xlib returns 32-bit property items as an array of longs, which is what Atom is, even
        // where long has 64 bits.
        const auto* atoms = reinterpret_cast<const Atom*> (data);

        for (unsigned long i = 0; i < count; ++i)
            if (auto* name = XGetAtomName (display, atoms[i]))
            {
                names.add (name);
                XFree (name);
            }
    }

    if (data != nullptr)
        XFree (data);

    XCloseDisplay (display);
    return names;
}
}
