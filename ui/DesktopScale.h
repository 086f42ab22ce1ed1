#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace tavolin
{
/** Sets the desktop's scale factor and redraws every window at it. JUCE keeps each window's size on
    the screen, which squeezes or stretches what it shows; so every window on the desktop gets its
    content's size back in interface units (keeping its centre), and a plug-in's own editor keeps its
    view at the plug-in's own size on the screen. Message thread only. */
void setDesktopScale (float scale);

/** For a window showing a hosted plug-in's native editor: notes the plug-in's own size on the screen,
    taken from the size JUCE's editor has (the plug-in's divided by the scale and rounded up, so at a
    scale other than 100 % it may be a pixel off). A size within a few pixels of the one noted is taken
    as that one read back through JUCE's rounding, and the noted one stays. Call it when the editor has
    just been made, and before anything makes JUCE's editor fit itself to the plug-in again. */
void notePluginViewSize (juce::ResizableWindow& window);

/** Gives a window showing a hosted plug-in's native editor, and the plug-in's view, the plug-in's
    noted size on the screen again (or the nearest below it, where no whole number of interface units
    makes it), keeping its centre or its top left corner. Does nothing for any other window. */
void fitWindowToPluginView (juce::ResizableWindow& window, bool keepCentre);
}
