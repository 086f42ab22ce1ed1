/*
 * Matches MIDI inputs to racks by device identifier. makeSnapshot copies the racks' choices into a
 * value that racksListeningTo and isDeviceUsed then query, while chooserFor builds a rack's menu
 * from a device list. Nothing here keeps state between calls.
 */
#include "host/MidiRouting.h"

#include "platform/MidiDeviceListConnection.h"

namespace tavolin::midi
{
juce::Array<juce::MidiDeviceInfo> availableInputDevices()
{
    return platform::availableMidiInputs();
}

RoutingSnapshot makeSnapshot (const juce::String* rackMidiInputs, int rackCount)
{
    RoutingSnapshot snapshot;

    // The array's size sets the number of reads, so rackMidiInputs must hold three strings even
    // when rackCount is smaller.
    for (size_t i = 0; i < snapshot.midiIdentifiers.size(); ++i)
        snapshot.midiIdentifiers[i] = rackMidiInputs[i];

    snapshot.rackCount = rackCount;
    return snapshot;
}

std::vector<int> racksListeningTo (const RoutingSnapshot& snapshot, const juce::String& sourceIdentifier)
{
    std::vector<int> racks;
    const auto count = juce::jlimit (0, (int) snapshot.midiIdentifiers.size(), snapshot.rackCount);

    for (int rack = 0; rack < count; ++rack)
    {
        const auto& identifier = snapshot.midiIdentifiers[(size_t) rack];

        // Without the first test, an empty source would match every rack that has no port.
        if (identifier.isNotEmpty() && identifier == sourceIdentifier)
            racks.push_back (rack);
    }

    return racks;
}

bool isDeviceUsed (const RoutingSnapshot& snapshot, const juce::String& deviceIdentifier)
{
    return ! racksListeningTo (snapshot, deviceIdentifier).empty();
}

ChooserContents chooserFor (const juce::Array<juce::MidiDeviceInfo>& devices, const juce::String& rackMidiInput)
{
    ChooserContents contents;
    contents.items.push_back ({ noPortItemId, juce::String::fromUTF8 ("Без MIDI-порта") });

    for (int j = 0; j < devices.size(); ++j)
    {
        const auto& device = devices.getReference (j);

        if (device.name.isEmpty())
            continue;

        // The id follows the device's index, so skipped devices leave gaps: if device 0 has no
        // name, device 1 still gets id 3.
        contents.items.push_back ({ j + 2, device.name });

        if (rackMidiInput.isNotEmpty() && device.identifier == rackMidiInput)
            contents.selectedId = j + 2;
    }

    return contents;
}
}
