#pragma once

namespace tavolin::platform
{
/** Makes sure the window-manager names JUCE sets on its windows exist on the display.

    JUCE 7 looks these names up "only if they exist" when it first talks to the display and passes
    None on when no window manager has created them, so on a bare X server (a virtual display with no
    window manager) every such window property fails with BadAtom: the property is lost, and a Debug
    build prints an error line for each. Create this before the JUCE application starts and keep it
    until after it has ended: its connection also keeps a bare server, which forgets its names when
    its last client leaves, from doing so between here and JUCE's own connection. Does nothing where
    there is no display; a display that refuses connections, or leaves one unanswered (a server
    resetting just then can), is tried again for up to `patienceMs` (five seconds at start-up). */
class WindowManagerAtoms
{
public:
    explicit WindowManagerAtoms (int patienceMs = 5000);
    ~WindowManagerAtoms();

    WindowManagerAtoms (const WindowManagerAtoms&) = delete;
    WindowManagerAtoms& operator= (const WindowManagerAtoms&) = delete;

    bool holdsDisplay() const noexcept { return display != nullptr; }

private:
    void* display = nullptr;
};
}
