#include "platform/DialogWindows.h"

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace tavolin::platform
{
namespace
{
xcb_atom_t atomNamed (xcb_connection_t* connection, const char* name)
{
    const auto cookie = ::xcb_intern_atom (connection, 0, (uint16_t) std::strlen (name), name);
    auto* reply = ::xcb_intern_atom_reply (connection, cookie, nullptr);
    const auto atom = reply != nullptr ? reply->atom : (xcb_atom_t) XCB_ATOM_NONE;
    std::free (reply);
    return atom;
}
}

bool markAsModalDialogOf (void* window, void* owner)
{
    if (window == nullptr || owner == nullptr)
        return false;

    // A connection of our own: JUCE's display is not reachable from here. The properties belong to
    // the window, whoever sets them.
    auto* connection = ::xcb_connect (nullptr, nullptr);

    if (::xcb_connection_has_error (connection) != 0)
    {
        ::xcb_disconnect (connection);
        return false;
    }

    const auto dialog = (xcb_window_t) (std::uintptr_t) window;
    const auto ownerWindow = (xcb_window_t) (std::uintptr_t) owner;
    const auto state = atomNamed (connection, "_NET_WM_STATE");
    const auto modal = atomNamed (connection, "_NET_WM_STATE_MODAL");

    ::xcb_change_property (connection, XCB_PROP_MODE_REPLACE, dialog, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW,
                           32, 1, &ownerWindow);

    // JUCE has written its own states (no taskbar entry) when it made the window: this one is added.
    if (state != XCB_ATOM_NONE && modal != XCB_ATOM_NONE)
        ::xcb_change_property (connection, XCB_PROP_MODE_APPEND, dialog, state, XCB_ATOM_ATOM, 32, 1, &modal);

    // A round trip: the server has applied both before JUCE's own connection shows the window.
    auto* focus = ::xcb_get_input_focus_reply (connection, ::xcb_get_input_focus (connection), nullptr);
    const auto applied = focus != nullptr && ::xcb_connection_has_error (connection) == 0;
    std::free (focus);
    ::xcb_disconnect (connection);
    return applied;
}
}
