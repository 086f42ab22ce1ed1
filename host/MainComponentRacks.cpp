#include "host/MainComponent.h"

// Racks and slot loading.

namespace tavolin
{
void MainComponent::addRack() {}
void MainComponent::removeRack (int) {}
void MainComponent::unloadRack (int) {}
void MainComponent::loadSelectedPluginIntoRack (int) {}

void MainComponent::instantiateSlot (const juce::PluginDescription&, int, int, std::function<void (bool)> onDone)
{
    if (onDone)
        onDone (false);
}
}
