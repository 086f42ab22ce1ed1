#pragma once

#include "ui/SearchablePluginSelector.h"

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

    JUCE_DECLARE_NON_COPYABLE (RackRowControls)
};
}
