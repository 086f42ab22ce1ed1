#include "BareXServer.h"

#include <X11/Xlib.h>

namespace tavolin::test
{
void internWindowManagerAtoms()
{
    static const char* const names[] {
        "WM_PROTOCOLS", "WM_TAKE_FOCUS", "WM_DELETE_WINDOW", "WM_CHANGE_STATE", "WM_STATE",
        "_NET_WM_PING", "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN", "_NET_WM_STATE_FULLSCREEN",
        "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_NORMAL", "_NET_WM_WINDOW_TYPE_COMBO",
        "_NET_WM_ALLOWED_ACTIONS", "_NET_WM_ACTION_RESIZE", "_NET_WM_ACTION_FULLSCREEN",
        "_NET_WM_ACTION_MINIMIZE", "_NET_WM_ACTION_CLOSE", "_NET_FRAME_EXTENTS", "_NET_WORKAREA",
        "_NET_WM_USER_TIME", "_NET_ACTIVE_WINDOW", "_NET_WM_PID", "_MOTIF_WM_HINTS", "_WIN_HINTS",
        "KWM_WIN_DECORATION", "_XEMBED", "_XEMBED_INFO",
    };

    // Kept open on purpose, and held, so a leak checker sees it in use: a bare Xvfb resets, and forgets
    // the atoms, when its last client leaves.
    static Display* const display = XOpenDisplay (nullptr);

    if (display != nullptr)
    {
        for (auto* name : names)
            XInternAtom (display, name, False);

        XSync (display, False);
    }
}
}

namespace
{
// JUCE caches the atoms when it first talks to the X server, so this must run before main.
const bool atomsInterned = (tavolin::test::internWindowManagerAtoms(), true);
}
