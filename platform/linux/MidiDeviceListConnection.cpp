/*
 * Reports changes in the list of MIDI inputs by polling. A JUCE timer fetches the list at an
 * interval, compares it with the last one and calls back when they differ, so the callback runs on
 * the message thread. The connection owns the timer object, and resetting or destroying it ends
 * the polling.
 */
#include "platform/MidiDeviceListConnection.h"

#include <juce_events/juce_events.h>

namespace tavolin::platform
{
juce::Array<juce::MidiDeviceInfo> availableMidiInputs()
{
    // Without the ALSA sequencer device the list is empty and JUCE is not asked.
    if (! juce::File ("/dev/snd/seq").exists())
        return {};

    return juce::MidiInput::getAvailableDevices();
}

class MidiDeviceListConnection::Impl final : private juce::Timer
{
public:
    Impl (std::function<void()> onChangeToUse, int intervalMs, DeviceListFunction listDevicesToUse)
        : onChange (std::move (onChangeToUse)),
          listDevices (listDevicesToUse ? std::move (listDevicesToUse)
                                        : DeviceListFunction ([] { return availableMidiInputs(); })),
          lastList (listDevices())
    {
        // An interval of 0 or less becomes 10 ms.
        startTimer (juce::jmax (10, intervalMs));
    }

    ~Impl() override { stopTimer(); }

private:
    void timerCallback() override
    {
        auto current = listDevices();

        if (current == lastList)
            return;

        // Stored before the callback, so one change is reported once.
        lastList = std::move (current);

        if (onChange)
            onChange();
    }

    std::function<void()> onChange;
    DeviceListFunction listDevices;
    // Must stay declared after listDevices: members are initialised in this order, and the first
    // list comes from calling it.
    juce::Array<juce::MidiDeviceInfo> lastList;
};

MidiDeviceListConnection::MidiDeviceListConnection() noexcept = default;
MidiDeviceListConnection::~MidiDeviceListConnection() = default;
MidiDeviceListConnection::MidiDeviceListConnection (MidiDeviceListConnection&&) noexcept = default;
MidiDeviceListConnection& MidiDeviceListConnection::operator= (MidiDeviceListConnection&&) noexcept = default;

MidiDeviceListConnection MidiDeviceListConnection::make (std::function<void()> onChange, int pollIntervalMs,
                                                         DeviceListFunction listDevices)
{
    MidiDeviceListConnection connection;
    connection.impl = std::make_unique<Impl> (std::move (onChange), pollIntervalMs, std::move (listDevices));
    return connection;
}

void MidiDeviceListConnection::reset() noexcept
{
    impl.reset();
}
}
