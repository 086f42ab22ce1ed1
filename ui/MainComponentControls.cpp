/*
 * Creates the rack rows' control objects and gives the input box, the level slider and the status
 * line their starting state.
 */
#include "host/MainComponent.h"

// Main-window controls, rack rows, editor windows and dialogs. Compiled into tavolin_host.

namespace tavolin
{
void MainComponent::buildControls()
{
    // By reference, so that each new object lands in rackRows itself.
    for (auto& row : rackRows)
        row = std::make_unique<RackRowControls>();

    // Item ids start at 1 because JUCE's ComboBox keeps 0 for "nothing selected"; setSelectedId
    // below picks by this id, not by position.
    inputModeBox.addItem (juce::String::fromUTF8 ("Левый / вход 1"), 1);
    inputModeBox.addItem (juce::String::fromUTF8 ("Правый / вход 2"), 2);
    inputModeBox.addItem (juce::String::fromUTF8 ("Левый + правый"), 3);
    inputModeBox.setSelectedId (1, juce::dontSendNotification);
    guitarLevelSlider.setRange (-60.0, 6.0, 0.1);
    guitarLevelSlider.setValue (0.0, juce::dontSendNotification);

    addAndMakeVisible (statusPrefixLabel);
    addAndMakeVisible (statusMessageLabel);
    showStatus (juce::String::fromUTF8 ("Запуск Tavolin..."), juce::Colour (0xff8f9293));
}

void MainComponent::updateRackControls() {}
void MainComponent::startSlotCrossfade() {}
void MainComponent::sendProgramToInactiveSlot() {}
void MainComponent::openPluginEditor (int, int) {}
void MainComponent::openAudioSettings() {}
void MainComponent::openRackSettings (int) {}
}
