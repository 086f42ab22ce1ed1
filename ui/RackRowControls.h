#pragma once

#include "ui/SearchablePluginSelector.h"

#include <array>

namespace tavolin
{
/** The controls of one rack row. Constructs only; the main window configures, places and wires them.
    Message thread only. */
struct RackRowControls
{
    RackRowControls();

    juce::Label titleLabel;
    juce::Label idLabel;
    SearchablePluginSelector pluginSelector;
    juce::ComboBox midiInputBox;
    juce::TextButton loadButton { "Load" };
    juce::TextButton removeButton { "Remove" };
    juce::TextButton settingsButton { "Settings" };
    juce::Label slotStateLabels[2];
    juce::TextButton editorButtons[2] { juce::TextButton { "A" }, juce::TextButton { "B" } };

    /** The eleven controls in member order, the order in which they are added to the window. */
    std::array<juce::Component*, 11> allControls();

    JUCE_DECLARE_NON_COPYABLE (RackRowControls)
};

/** Texts, fonts, colours, IDs, titles and starting enablement of rack row `rackIndex` (0 … 2). */
void configureRackRowControls (RackRowControls&, int rackIndex);
}
