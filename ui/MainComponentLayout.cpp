/*
 * Fills the window with one colour and cuts a status strip off the bottom of its content area.
 */
#include "host/MainComponent.h"

// Main window layout and painting. Compiled into tavolin_host.

namespace tavolin
{
void MainComponent::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (0xff0d0f12));
}

void MainComponent::resized()
{
    contentArea = getLocalBounds().reduced (8);
    statusBand = contentArea.removeFromBottom (34);
    // removeFromLeft shrinks statusBand itself, so the message label gets what the prefix leaves.
    statusPrefixLabel.setBounds (statusBand.removeFromLeft (68));
    statusMessageLabel.setBounds (statusBand);
}

void MainComponent::updateLayout()
{
    resized();
}
}
