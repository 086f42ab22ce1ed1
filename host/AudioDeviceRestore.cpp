/*
 * Reopens a saved audio device and decides what follows each attempt. Saved states travel as XML
 * text, and the functions that need a saved state parse it afresh, so the only state carried
 * between attempts is the device manager's own and the failure counter the caller passes in. An
 * attempt rescans, then initialises, and its result is meant for the counter, which picks between
 * a quick retry and a quiet one. The remaining functions read or edit saved states, so that device
 * names survive while hardware is away.
 */
#include "host/AudioDeviceRestore.h"

#include "bridge/DocumentReader.h"

namespace tavolin::audiorestore
{
void rescanDeviceTypes (juce::AudioDeviceManager& deviceManager)
{
    for (auto* type : deviceManager.getAvailableDeviceTypes())
        type->scanForDevices();
}

juce::String applySavedState (juce::AudioDeviceManager& deviceManager, const juce::String& audioState)
{
    rescanDeviceTypes (deviceManager);

    const auto savedSetup = xml::parse (audioState);
    // Text that does not parse gives a null setup here, which makes the manager open its default
    // device. The false argument stops it from substituting a default when a named device fails to
    // open, so the error reaches the caller and the saved device can be tried again.
    auto error = deviceManager.initialise (inputChannelsNeeded, outputChannelsNeeded, savedSetup.get(), false, {});

    // A state without a device name "succeeds" with nothing open; that is no restore.
    if (error.isEmpty() && deviceManager.getCurrentAudioDevice() == nullptr)
        error = "No audio device is open";

    return error;
}

juce::String savedDeviceType (const juce::String& audioState)
{
    const auto saved = xml::parse (audioState);
    return saved != nullptr && saved->hasTagName ("DEVICESETUP") ? saved->getStringAttribute ("deviceType") : juce::String();
}

bool savedDeviceIsListed (juce::AudioDeviceManager& deviceManager, const juce::String& audioState)
{
    const auto saved = xml::parse (audioState);

    if (saved == nullptr || ! saved->hasTagName ("DEVICESETUP") || ! saved->hasAttribute ("deviceType"))
        return true;

    for (auto* type : deviceManager.getAvailableDeviceTypes())
    {
        if (type->getTypeName() != saved->getStringAttribute ("deviceType"))
            continue;

        // Only the matching type is scanned, which costs less than the full rescan of an attempt.
        type->scanForDevices();
        const auto output = saved->getStringAttribute ("audioOutputDeviceName");
        const auto input = saved->getStringAttribute ("audioInputDeviceName");
        // One listed name is enough: with the output present and the input unplugged this is true.
        // A state that names a type but neither device gives false.
        return (output.isNotEmpty() && type->getDeviceNames (false).contains (output))
            || (input.isNotEmpty() && type->getDeviceNames (true).contains (input));
    }

    return false;
}

juce::String withSavedInput (const juce::XmlElement& newState, const juce::String& previousState)
{
    juce::XmlElement state (newState);
    const auto previous = xml::parse (previousState);

    // The old input is carried over only within the same device type, because a device name means
    // something only to the type that listed it.
    if (previous != nullptr && state.getStringAttribute ("audioInputDeviceName").isEmpty()
        && previous->getStringAttribute ("deviceType") == state.getStringAttribute ("deviceType")
        && previous->getStringAttribute ("audioInputDeviceName").isNotEmpty())
    {
        state.setAttribute ("audioInputDeviceName", previous->getStringAttribute ("audioInputDeviceName"));
        state.removeAttribute ("audioDeviceInChans"); // the default inputs when it opens again
    }

    return state.toString();
}

bool hasInputAndOutput (juce::AudioIODevice* device)
{
    return device != nullptr && ! device->getActiveInputChannels().isZero() && ! device->getActiveOutputChannels().isZero();
}

DeviceChoice DeviceChoice::of (juce::AudioDeviceManager& deviceManager)
{
    const auto setup = deviceManager.getAudioDeviceSetup();
    return { deviceManager.getCurrentAudioDeviceType(), setup.inputDeviceName, setup.outputDeviceName };
}

bool DeviceChoice::operator== (const DeviceChoice& other) const
{
    return type == other.type && input == other.input && output == other.output;
}

juce::XmlElement stateNaming (const juce::String& state, const DeviceChoice& choice)
{
    const auto saved = xml::parse (state);
    juce::XmlElement named (saved != nullptr && saved->hasTagName ("DEVICESETUP") ? *saved : juce::XmlElement ("DEVICESETUP"));
    const DeviceChoice before { named.getStringAttribute ("deviceType"), named.getStringAttribute ("audioInputDeviceName"),
                                named.getStringAttribute ("audioOutputDeviceName") };

    // Channel masks belong to the devices they were saved with, so an unchanged choice keeps them
    // and a changed one drops them.
    if (before != choice)
    {
        named.setAttribute ("deviceType", choice.type);
        named.setAttribute ("audioOutputDeviceName", choice.output);
        named.setAttribute ("audioInputDeviceName", choice.input);
        named.removeAttribute ("audioDeviceInChans");
        named.removeAttribute ("audioDeviceOutChans");
    }

    return named;
}

void requestChannelsWithoutDevice (juce::AudioDeviceManager& deviceManager)
{
    // A setup that names no device sets the channel needs and opens nothing.
    juce::XmlElement noDevice ("DEVICESETUP");
    deviceManager.initialise (inputChannelsNeeded, outputChannelsNeeded, &noDevice, false, {});
}

AttemptOutcome outcomeOfAttempt (bool succeeded, int& failedAttempts)
{
    AttemptOutcome outcome;

    if (succeeded)
    {
        failedAttempts = 0;
        outcome.succeeded = true;
        outcome.statusText = juce::String::fromUTF8 ("Настройки звука восстановлены");
        outcome.meaning = StatusMeaning::ready;
        return outcome;
    }

    ++failedAttempts;

    // With maximumAttempts at 5, failures 1 to 4 fall through to the quick retry, the fifth sets
    // retryLater with the error text, and from the sixth on retryLater comes with an empty text. A
    // success sets the count to 0, so the next loss gets the quick retries again.
    if (failedAttempts >= maximumAttempts)
    {
        outcome.retryLater = true;

        if (failedAttempts == maximumAttempts)
        {
            outcome.statusText = juce::String::fromUTF8 ("Аудиоинтерфейс не найден. Откройте настройки звука");
            outcome.meaning = StatusMeaning::error;
        }

        return outcome;
    }

    outcome.retry = true;
    outcome.statusText = juce::String::fromUTF8 ("Аудиоинтерфейс ещё не готов. Повторяю подключение...");
    outcome.meaning = StatusMeaning::working;
    return outcome;
}
}
