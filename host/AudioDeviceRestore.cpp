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
    auto error = deviceManager.initialise (inputChannelsNeeded, outputChannelsNeeded, savedSetup.get(), false, {});

    // A state without a device name "succeeds" with nothing open; that is no restore.
    if (error.isEmpty() && deviceManager.getCurrentAudioDevice() == nullptr)
        error = "No audio device is open";

    return error;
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

    if (failedAttempts >= maximumAttempts)
    {
        outcome.statusText = juce::String::fromUTF8 ("Аудиоинтерфейс не найден. Откройте настройки звука");
        outcome.meaning = StatusMeaning::error;
        return outcome;
    }

    outcome.retry = true;
    outcome.statusText = juce::String::fromUTF8 ("Аудиоинтерфейс ещё не готов. Повторяю подключение...");
    outcome.meaning = StatusMeaning::working;
    return outcome;
}
}
