#include "platform/XConnectionLoss.h"

#include <X11/Xlib.h>

#include <atomic>
#include <unistd.h>

namespace tavolin::platform
{
namespace
{
std::function<void()> lossAction;
int lossExitStatus = 1;
std::atomic<bool> lossHandled { false };

int onConnectionLost (Display*)
{
    // Xlib can call again from within the action (an X call made on the way) or from another thread.
    if (! lossHandled.exchange (true) && lossAction)
        lossAction();

    // Returning would let Xlib end the process; its exit would also run destructors of objects that
    // hold the dead display.
    ::_exit (lossExitStatus);
}
}

void handleXConnectionLoss (std::function<void()> onLoss, int exitStatus)
{
    lossAction = std::move (onLoss);
    lossExitStatus = exitStatus;
    ::XSetIOErrorHandler (onConnectionLost);
}
}
