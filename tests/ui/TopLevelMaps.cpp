#include "TopLevelMaps.h"

#include <X11/Xlib.h>

namespace tavolin::test
{
TopLevelMaps::TopLevelMaps() : display (XOpenDisplay (nullptr))
{
    if (auto* d = static_cast<Display*> (display))
    {
        XSelectInput (d, DefaultRootWindow (d), SubstructureNotifyMask);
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

        if (event.type == CreateNotify && ! event.xcreatewindow.override_redirect)
            sizes[event.xcreatewindow.window] = { event.xcreatewindow.width, event.xcreatewindow.height };
        else if (event.type == ConfigureNotify)
            sizes[event.xconfigure.window] = { event.xconfigure.width, event.xconfigure.height };
        else if (event.type == MapNotify && sizes.count (event.xmap.window) != 0)
            maps.push_back ({ event.xmap.window, sizes[event.xmap.window] });
    }

    return maps;
}
}
