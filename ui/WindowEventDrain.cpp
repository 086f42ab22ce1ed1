// The X11 declarations of JUCE's window system, which juce_gui_basics.h shows only on request.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include "ui/WindowEventDrain.h"

#if JUCE_LINUX || JUCE_BSD
 #include <juce_events/native/juce_linux_EventLoopInternal.h>
#endif

namespace tavolin
{
namespace
{
// How long an event Xlib holds may wait; the check is a look at a counter.
constexpr int checkIntervalMs = 20;
}

WindowEventDrain::WindowEventDrain()
{
   #if JUCE_LINUX || JUCE_BSD
    startTimer (checkIntervalMs);
   #endif
}

WindowEventDrain::~WindowEventDrain()
{
    stopTimer();
}

void WindowEventDrain::timerCallback()
{
   #if JUCE_LINUX || JUCE_BSD
    auto* windowSystem = juce::XWindowSystem::getInstanceWithoutCreating();
    auto* display = windowSystem != nullptr ? windowSystem->getDisplay() : nullptr;

    if (display == nullptr)
        return;

    auto& x11 = *juce::X11Symbols::getInstance();

    // JUCE's own reader of the connection: it handles everything queued, then returns.
    if (x11.xEventsQueued (display, QueuedAlready) > 0)
        juce::LinuxEventLoopInternal::invokeEventLoopCallbackForFd (x11.xConnectionNumber (display));
   #endif
}
}
