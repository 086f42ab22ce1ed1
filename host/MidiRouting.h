#pragma once

#include <array>
#include <functional>
#include <vector>

#include <juce_audio_devices/juce_audio_devices.h>

/** Which rack listens to which MIDI input: the immutable snapshot that the MIDI thread reads,
    and the pure steps of a rebuild (which devices to enable, what each rack's chooser lists). */
namespace tavolin::midi
{
struct RoutingSnapshot
{
    std::array<juce::String, 3> midiIdentifiers;
    int rackCount = 0;
};

/** Lists the system's MIDI inputs; tests hand in their own list. */
using DeviceSource = std::function<juce::Array<juce::MidiDeviceInfo>()>;

/** The system's list, through the framework. */
juce::Array<juce::MidiDeviceInfo> availableInputDevices();

RoutingSnapshot makeSnapshot (const juce::String* rackMidiInputs, int rackCount);

/** Racks below the snapshot's rack count whose input is this source (exact, case-sensitive). */
std::vector<int> racksListeningTo (const RoutingSnapshot& snapshot, const juce::String& sourceIdentifier);

/** True when a rack below the rack count listens to the device. */
bool isDeviceUsed (const RoutingSnapshot& snapshot, const juce::String& deviceIdentifier);

/** The MIDI program-change data byte 0..127 as the program number 1..128. */
inline int programForDataByte (int dataByte) noexcept { return juce::jlimit (0, 127, dataByte) + 1; }

constexpr int noPortItemId = 1;

struct ChooserItem
{
    int itemId = 0;
    juce::String name;
};

struct ChooserContents
{
    std::vector<ChooserItem> items;
    int selectedId = noPortItemId;
};

/** A rack row's MIDI chooser: "Без MIDI-порта" as id 1, device j as id j + 2 (devices without a name
    are left out), and the id of the device the rack listens to selected (the last match), else id 1. */
ChooserContents chooserFor (const juce::Array<juce::MidiDeviceInfo>& devices, const juce::String& rackMidiInput);
}
