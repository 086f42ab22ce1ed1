#pragma once

namespace tavolin::platform
{
/** Tells the window manager that the top-level `window` (a native handle, placed but not yet shown)
    is a modal dialog of the top-level `owner`: it is kept above its owner and gets the focus when
    shown. JUCE 7 sets no owner on a window, and a window manager that prevents focus stealing
    (openbox) can put a new window under the one that has the focus. Done before this returns, so
    that a window shown afterwards is seen as a dialog at once. False when there is no display or
    either handle is null. */
bool markAsModalDialogOf (void* window, void* owner);
}
