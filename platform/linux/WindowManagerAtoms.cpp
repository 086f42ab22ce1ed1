#include "platform/WindowManagerAtoms.h"

#include <X11/Xlib.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>

namespace tavolin::platform
{
namespace
{
// The names JUCE 7 sets on its windows and looks up only if they exist.
const char* const windowManagerNames[] {
    "WM_PROTOCOLS", "WM_TAKE_FOCUS", "WM_DELETE_WINDOW", "WM_CHANGE_STATE", "WM_STATE",
    "_NET_WM_PING", "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN", "_NET_WM_STATE_FULLSCREEN",
    "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_NORMAL", "_NET_WM_WINDOW_TYPE_COMBO",
    "_NET_WM_ALLOWED_ACTIONS", "_NET_WM_ACTION_RESIZE", "_NET_WM_ACTION_FULLSCREEN",
    "_NET_WM_ACTION_MINIMIZE", "_NET_WM_ACTION_CLOSE", "_NET_FRAME_EXTENTS", "_NET_WORKAREA",
    "_NET_WM_USER_TIME", "_NET_ACTIVE_WINDOW", "_NET_WM_PID", "_MOTIF_WM_HINTS", "_WIN_HINTS",
    "KWM_WIN_DECORATION", "_XEMBED", "_XEMBED_INFO",
};
}

WindowManagerAtoms::WindowManagerAtoms()
{
    const auto* displayName = std::getenv ("DISPLAY");

    if (displayName == nullptr || *displayName == 0)
        return;

    // A bare server resets when its last client leaves, and refuses connections for that moment:
    // a client that just looked and went (a script waiting for our window) must not cost the names.
    // A connection cut in its handshake raises SIGPIPE, which must not end the program here.
    struct sigaction ignore {}, previous {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction (SIGPIPE, &ignore, &previous);

    auto* connection = ::XOpenDisplay (nullptr);

    for (int attempt = 1; connection == nullptr && attempt < 100; ++attempt)
    {
        std::this_thread::sleep_for (std::chrono::milliseconds (20));
        connection = ::XOpenDisplay (nullptr);
    }

    if (connection != nullptr)
    {
        for (auto* name : windowManagerNames)
            ::XInternAtom (connection, name, False);

        ::XSync (connection, False);
        display = connection;
    }

    ::sigaction (SIGPIPE, &previous, nullptr);
}

WindowManagerAtoms::~WindowManagerAtoms()
{
    if (display != nullptr)
        ::XCloseDisplay (static_cast<::Display*> (display));
}
}
