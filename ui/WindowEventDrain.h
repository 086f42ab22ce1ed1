#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace tavolin
{
/** Has JUCE handle the X events that Xlib has already read from the connection.

    JUCE handles X events only when the connection's socket has data. Xlib also reads the events that
    come before a reply it waits for (JUCE waits for the server when it destroys a window) and keeps them
    in a queue of its own; the socket is then empty and they wait for the next event the server sends.
    Destroying a closed menu's window is such a wait: the window beneath was told to repaint the menu's
    area, and until some other event came (the pointer moving over it) the closed menu stayed on it.
    Message thread only. */
class WindowEventDrain final : private juce::Timer
{
public:
    WindowEventDrain();
    ~WindowEventDrain() override;

private:
    void timerCallback() override;

    JUCE_DECLARE_NON_COPYABLE (WindowEventDrain)
};
}
