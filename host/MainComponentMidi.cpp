#include "host/MainComponent.h"

// MIDI input routing.

namespace tavolin
{
void MainComponent::rebuildMidiRouting() {}

void MainComponent::handleIncomingMidiMessage (juce::MidiInput*, const juce::MidiMessage&) {}
}
