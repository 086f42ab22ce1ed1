#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace tavolin
{
/** Keeps menus and call-outs open while the windows behind them repaint now and then.

    JUCE's X11 window drops its drawing buffer after three seconds without a paint, and the next paint
    after that sends the window's position to the X server again. A window manager answers that with a
    configure notice, which JUCE takes for the user dragging the title bar: it closes any open menu or
    call-out (the bounds are re-sent on every such paint, so a window that repaints every few seconds,
    a status line or a label, closes them by itself). A pixel of every window with a native title bar is
    repainted more often than that, so the buffer is never dropped. Message thread only. */
class WindowBufferKeeper final : private juce::Timer
{
public:
    WindowBufferKeeper();
    ~WindowBufferKeeper() override;

private:
    void timerCallback() override;

    JUCE_DECLARE_NON_COPYABLE (WindowBufferKeeper)
};
}
