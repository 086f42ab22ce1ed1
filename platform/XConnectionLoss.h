#pragma once

#include <functional>

namespace tavolin::platform
{
/** What happens when the connection to the X server breaks (the server ended or was killed): `onLoss`
    runs once, on the thread whose X call met the break, and then the process ends with `exitStatus`
    without running destructors, as nothing that needs the display can end in order. Without this,
    JUCE's handler only asks its loop to stop and Xlib ends the process at once, with no save and no
    word why. Install after JUCE has opened its display (it installs its own handler then); the handler
    is Xlib's, for every connection of the process. */
void handleXConnectionLoss (std::function<void()> onLoss, int exitStatus);
}
