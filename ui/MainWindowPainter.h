#pragma once

#include "ui/MainWindowLayout.h"

namespace tavolin
{
/** The powder-coat texture, decoded once on first use; invalid when the resource cannot be decoded. */
const juce::Image& getPowderTexture();

/** Vertical gradient, then the texture tiled from the graphics origin at opacity 0.13. */
void fillTexturedGradient (juce::Graphics&, juce::Rectangle<float>, juce::Colour top, juce::Colour bottom);

void drawRaisedPanel (juce::Graphics&, juce::Rectangle<float>, juce::Colour base, float corner);

/** The background of a settings dialog: the chassis texture and a raised panel `inset` inside it. */
void paintDialogBackground (juce::Graphics&, juce::Rectangle<float> bounds, float inset);
void drawScrew (juce::Graphics&, juce::Point<float> centre, float radius);

/** The whole background of the main window: chassis, bands, plates, rails, captions, rack plates and slot
    displays. `g` must have its origin at the window content's top-left corner. Message thread. */
void paintMainWindow (juce::Graphics&, int width, int height, const MainWindowLayout&, int rackCount);
}
