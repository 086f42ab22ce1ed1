#pragma once

#include "ui/StatusMeaning.h"

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_graphics/juce_graphics.h>

/** Reopening the audio device saved in the settings, at start-up and after the device was lost: a few
    quick retries for an interface that is still waking up, then a quiet look now and then while no
    device is open. Message thread only. */
namespace tavolin::audiorestore
{
constexpr int firstAttemptDelayMs = 100;
constexpr int retryDelayMs = 750;
constexpr int maximumAttempts = 5;
constexpr int periodicRetryMs = 2000;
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

/** The device type a saved state names; empty when it names none. */
juce::String savedDeviceType (const juce::String& audioState);

/** After the quick attempts: whether the saved device is listed again by its device type (which is
    scanned for it), so that a full attempt is worth making. True for a state that names no type. */
bool savedDeviceIsListed (juce::AudioDeviceManager& deviceManager, const juce::String& audioState);

/** The device manager's state to save, keeping the input device of `previousState` when the new state
    has none: an input the user did not take away stays saved. */
juce::String withSavedInput (const juce::XmlElement& newState, const juce::String& previousState);

/** Whether `device` (an open one, or nullptr) has a guitar input and an output running. */
bool hasInputAndOutput (juce::AudioIODevice* device);

/** Which devices the device manager is set to: what the user chose last. */
struct DeviceChoice
{
    juce::String type, input, output;

    static DeviceChoice of (juce::AudioDeviceManager& deviceManager);
    bool operator== (const DeviceChoice& other) const;
    bool operator!= (const DeviceChoice& other) const { return ! operator== (other); }
};

/** A saved device state (`state`, or none) naming the devices of `choice` instead; with other devices
    go their own channels. */
juce::XmlElement stateNaming (const juce::String& state, const DeviceChoice& choice);

struct AttemptOutcome
{
    juce::String statusText; // nothing to show when empty
    StatusMeaning meaning = StatusMeaning::neutral;
    bool succeeded = false;
    bool retry = false;      // one of the quick attempts follows
    bool retryLater = false; // a quiet attempt follows
};

/** What follows one attempt; counts failed attempts in failedAttempts and resets it on success. After
    the quick attempts the device is tried again quietly: the failure text is shown once. */
AttemptOutcome outcomeOfAttempt (bool succeeded, int& failedAttempts);
}
