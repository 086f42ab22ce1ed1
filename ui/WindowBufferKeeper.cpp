#include "ui/WindowBufferKeeper.h"

namespace tavolin
{
namespace
{
// JUCE drops a buffer unused for 3000 ms; a loaded machine may run this timer late.
constexpr int touchIntervalMs = 1000;
}

WindowBufferKeeper::WindowBufferKeeper()
{
   #if JUCE_LINUX || JUCE_BSD
    startTimer (touchIntervalMs);
   #endif
}

WindowBufferKeeper::~WindowBufferKeeper()
{
    stopTimer();
}

void WindowBufferKeeper::timerCallback()
{
    auto& desktop = juce::Desktop::getInstance();

    for (int i = 0; i < desktop.getNumComponents(); ++i)
        if (auto* window = desktop.getComponent (i); window != nullptr && window->isShowing())
            if (auto* peer = window->getPeer(); peer != nullptr && (peer->getStyleFlags() & juce::ComponentPeer::windowHasTitleBar) != 0)
                window->repaint (0, 0, 1, 1);
}
}
