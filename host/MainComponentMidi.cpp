/*
 * Carries MIDI from the chosen input devices to the racks that listen to them.
 * rebuildMidiRouting() publishes an immutable routing snapshot, enables the devices in use and
 * refills the input choosers. Incoming messages arrive on a MIDI thread and read that snapshot
 * atomically, without waiting for the message thread. A program change goes to a rack's inactive
 * slot and leaves a pending record for the timer; a control change goes to the active slot.
 */
#include "host/MainComponent.h"

// MIDI input routing.

namespace tavolin
{
void MainComponent::setMidiInputDeviceSource (midi::DeviceSource source)
{
    // Takes effect at the next device query; the existing routing stays until rebuildMidiRouting()
    // runs.
    midiDeviceSource = std::move (source);
}

juce::Array<juce::MidiDeviceInfo> MainComponent::currentMidiInputDevices() const
{
    return midiDeviceSource ? midiDeviceSource() : midi::availableInputDevices();
}

void MainComponent::rebuildMidiRouting()
{
    const auto devices = currentMidiInputDevices();

    const auto snapshot = std::make_shared<const MidiRoutingSnapshot> (midi::makeSnapshot (rackMidiInputs, rackCount));
    std::atomic_store (&midiRouting, snapshot);

    // Goes by the list recorded last time, not by the current devices, so an input unplugged since
    // then is deregistered as well.
    for (const auto& identifier : enabledMidiInputs)
        deviceManager.removeMidiInputDeviceCallback (identifier, this);

    enabledMidiInputs.clear();

    for (const auto& device : devices)
    {
        // Inputs no rack uses are switched off, even when something else enabled them.
        const auto used = midi::isDeviceUsed (*snapshot, device.identifier);
        deviceManager.setMidiInputDeviceEnabled (device.identifier, used);

        if (used)
        {
            // The device has to be enabled first: JUCE registers a callback for a named input only
            // while that input is enabled.
            deviceManager.addMidiInputDeviceCallback (device.identifier, this);
            enabledMidiInputs.add (device.identifier);
        }
    }

    for (int rack = 0; rack < numRacks; ++rack)
    {
        if (rackRows[(size_t) rack] == nullptr)
            continue;

        auto& box = rackRows[(size_t) rack]->midiInputBox;
        const auto contents = midi::chooserFor (devices, rackMidiInputs[rack]);

        // Refilled without notifications, or the rebuild would look like the user picking another
        // input.
        box.clear (juce::dontSendNotification);

        for (const auto& item : contents.items)
            box.addItem (item.name, item.itemId);

        box.setSelectedId (contents.selectedId, juce::dontSendNotification);
    }
}

void MainComponent::handleIncomingMidiMessage (juce::MidiInput* source, const juce::MidiMessage& message)
{
    if (source == nullptr)
        return;

    handleIncomingMidiFrom (source->getIdentifier(), message);
}

void MainComponent::handleIncomingMidiFrom (const juce::String& sourceIdentifier, const juce::MidiMessage& message)
{
    // The reference keeps this snapshot alive even if the message thread publishes a new one meanwhile.
    const auto snapshot = std::atomic_load (&midiRouting);

    if (snapshot == nullptr || message.getRawDataSize() < 2)
        return;

    const auto* data = message.getRawData();
    // Drops the channel: 0xc0 and 0xc5 both give 0xc0, so a rack responds on every MIDI channel.
    const auto kind = data[0] & 0xf0;

    for (const auto rack : midi::racksListeningTo (*snapshot, sourceIdentifier))
    {
        if (! engine.isSlotLoaded (rack, 0) || ! engine.isSlotLoaded (rack, 1))
            continue;

        if (kind == 0xc0)
        {
            // The program is prepared in the slot that is not in use, leaving the active one
            // undisturbed.
            const auto slot = engine.getInactiveSlot (rack);
            const auto program = midi::programForDataByte (data[1]);
            const auto generation = engine.sendProgramChange (rack, slot, program, {}, false);

            // Generation goes first to 0 and last to the new value, so the timer never pairs a
            // generation with another request's slot or time.
            auto& pending = pendingProgramChanges[rack];
            pending.generation.store (0);
            pending.slot.store (slot);
            pending.program.store (program);
            pending.requestTimeMs.store (juce::Time::getMillisecondCounterHiRes());
            // The release store makes the slot, program and time visible to a reader that acquires
            // this generation.
            pending.generation.store (generation, std::memory_order_release);
        }
        else if (kind == 0xb0 && message.getRawDataSize() >= 3)
        {
            const auto slot = engine.getActiveSlot (rack);
            engine.sendControlChange (rack, slot, data[1], data[2]);
        }
    }
}
}
