#include "host/MainComponent.h"

// Plug-in catalogue and VST3 cache.

namespace tavolin
{
void MainComponent::scanForPlugins (bool) {}

void MainComponent::applyScanResults (juce::Array<juce::PluginDescription>, bool, int, int,
                                      const juce::String&, const juce::String&) {}

void MainComponent::saveVst3Cache() {}

bool MainComponent::loadVst3Cache() { return false; }
}
