#pragma once

#include "ui/StatusMeaning.h"

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_graphics/juce_graphics.h>

/** Reopening the audio device saved in the settings at start-up, with a few retries for an
    interface that is still waking up. Message thread only. */
namespace tavolin::audiorestore
{
constexpr int firstAttemptDelayMs = 100;
constexpr int retryDelayMs = 750;
constexpr int maximumAttempts = 5;
constexpr int inputChannelsNeeded = 2;
constexpr int outputChannelsNeeded = 2;

/** Asks every device type to look for devices again: the framework scans only once, so an
    interface that appears during the retries would otherwise never be found. */
void rescanDeviceTypes (juce::AudioDeviceManager& deviceManager);

/** One attempt at opening the saved state (an XML text with the root "DEVICESETUP"; any other text
    opens the default device). Returns an error text, empty only when a device is open afterwards. */
juce::String applySavedState (juce::AudioDeviceManager& deviceManager, const juce::String& audioState);

/** With nothing saved: records that the guitar input and the output channels are wanted, without
    opening a device, so that a device the user picks later opens with its inputs active. */
void requestChannelsWithoutDevice (juce::AudioDeviceManager& deviceManager);

struct AttemptOutcome
{
    juce::String statusText;
    StatusMeaning meaning = StatusMeaning::neutral;
    bool succeeded = false;
    bool retry = false;
};

/** What follows one attempt; counts failed attempts in failedAttempts and resets it on success. */
AttemptOutcome outcomeOfAttempt (bool succeeded, int& failedAttempts);
}
