#include "host/MainComponent.h"

namespace tavolin
{
juce::File MainComponent::getSettingsFile() { return {}; }
juce::File MainComponent::getVst3CacheFile() { return {}; }
juce::File MainComponent::getLegacySettingsFile() { return {}; }
juce::StringArray MainComponent::getPluginSearchFolders() const { return {}; }
void MainComponent::saveSettings (bool) {}
void MainComponent::loadSettings() {}
bool MainComponent::storeSlotState (int, int) { return false; }
void MainComponent::saveSettingsIfDue() {}
void MainComponent::setRackPresetGainDb (int, int, float) {}
float MainComponent::getRackPresetGainDb (int, int) const { return 0.0f; }
void MainComponent::applyPresetGainsToEngine() {}
}
