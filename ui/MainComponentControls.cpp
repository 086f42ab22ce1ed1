#include "host/MainComponent.h"

// Main-window controls, rack rows, editor windows and dialogs. Compiled into tavolin_host.

namespace tavolin
{
void MainComponent::buildControls()
{
    for (auto& row : rackRows)
        row = std::make_unique<RackRowControls>();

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
