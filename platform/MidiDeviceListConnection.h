#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include <functional>
#include <memory>

namespace tavolin::platform
{
/** The system's MIDI input devices. On Linux JUCE reads them through the ALSA sequencer; where the
    machine has none, the list is empty without asking ALSA, which would print an error every time. */
juce::Array<juce::MidiDeviceInfo> availableMidiInputs();

/** Calls a function on the message thread whenever the system's list of MIDI input devices
    changes. JUCE 7 has no device-list notification, so this polls the list on a timer of its
    own. An empty (default-constructed or reset) connection calls nothing. Message thread only. */
class MidiDeviceListConnection
{
public:
    using DeviceListFunction = std::function<juce::Array<juce::MidiDeviceInfo>()>;

    MidiDeviceListConnection() noexcept;
    ~MidiDeviceListConnection();
    MidiDeviceListConnection (MidiDeviceListConnection&&) noexcept;
    MidiDeviceListConnection& operator= (MidiDeviceListConnection&&) noexcept;

    /** Starts watching; `listDevices` is injectable for tests and defaults to the MIDI inputs. */
    static MidiDeviceListConnection make (std::function<void()> onChange,
                                          int pollIntervalMs = 1000,
                                          DeviceListFunction listDevices = {});

    /** Stops watching; no callback arrives after this returns. */
    void reset() noexcept;

    bool isConnected() const noexcept { return impl != nullptr; }

private:
    class Impl;
    std::unique_ptr<Impl> impl;
};
}
