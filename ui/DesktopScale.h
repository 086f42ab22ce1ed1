#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace tavolin
{
/** Sets the desktop's scale factor and redraws every window at it. JUCE keeps each window's size on
    the screen, which squeezes or stretches what it shows; so every window on the desktop gets its
    content's size back in interface units (keeping its centre), and a plug-in's own editor keeps its
    view at the plug-in's own size on the screen. Message thread only. */
void setDesktopScale (float scale);
}
