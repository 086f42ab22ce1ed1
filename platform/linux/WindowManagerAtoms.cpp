#include "platform/WindowManagerAtoms.h"

#include <xcb/xcb.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

/** One try at connecting and making the names, on a thread of its own: an X server that accepts a
    connection as it resets can leave it unanswered for good, and the connection has no time limit. */
struct Attempt
{
    std::mutex lock;
    std::condition_variable finished;
    bool done = false;
    bool abandoned = false;
    xcb_connection_t* connection = nullptr;
};

void connectAndMakeNames (const std::shared_ptr<Attempt>& attempt, const std::string& displayName)
{
    auto* connection = ::xcb_connect (displayName.c_str(), nullptr);

    if (::xcb_connection_has_error (connection) == 0)
    {
        std::vector<xcb_intern_atom_cookie_t> cookies;

        for (auto* name : windowManagerNames)
            cookies.push_back (::xcb_intern_atom (connection, 0, (uint16_t) std::strlen (name), name));

        for (auto cookie : cookies)
            std::free (::xcb_intern_atom_reply (connection, cookie, nullptr));
    }

    if (::xcb_connection_has_error (connection) != 0)
    {
        ::xcb_disconnect (connection);
        connection = nullptr;
    }

    const std::lock_guard<std::mutex> hold (attempt->lock);

    if (attempt->abandoned && connection != nullptr)
        ::xcb_disconnect (connection);
    else
        attempt->connection = connection;

    attempt->done = true;
    attempt->finished.notify_all();
}
}

WindowManagerAtoms::WindowManagerAtoms (int patienceMs)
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

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (patienceMs);

    while (display == nullptr && std::chrono::steady_clock::now() < deadline)
    {
        auto attempt = std::make_shared<Attempt>();
        std::thread (connectAndMakeNames, attempt, std::string (displayName)).detach();

        std::unique_lock<std::mutex> hold (attempt->lock);

        // An unanswered connection is left to its thread, and a new one is tried.
        if (! attempt->finished.wait_for (hold, std::chrono::seconds (1), [&] { return attempt->done; }))
        {
            attempt->abandoned = true;
            continue;
        }

        display = attempt->connection;
        hold.unlock();

        if (display == nullptr)
            std::this_thread::sleep_for (std::chrono::milliseconds (20));
    }

    ::sigaction (SIGPIPE, &previous, nullptr);
}

WindowManagerAtoms::~WindowManagerAtoms()
{
    if (display != nullptr)
        ::xcb_disconnect (static_cast<xcb_connection_t*> (display));
}
}
