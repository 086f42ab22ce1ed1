#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

/** Tavolin's own JACK device, in place of the framework's.

    A JACK server can die under the host. libjack then tells the client so from threads of its own,
    which nobody can join: a client whose server died cannot be closed safely. The framework's device
    hands those threads its own address, forgets its client and keeps a plain "open" flag that they
    write. Here every libjack callback reaches a small relay object instead: it lives until the client
    is closed (which joins those threads), or for the life of the process when its server died; the
    loss is an atomic flag of the relay, and the device's callback hears of it on the message thread.
    A server can also stop answering without dying (a stopped process), and libjack then waits for it
    without end: closing a device waits a bounded time for its server, and a client whose server has
    not answered by then is kept as a dead server's is. */
namespace tavolin::jackguard
{
/** The client name under which Tavolin's ports appear in every patchbay. */
inline constexpr const char* clientName = "Tavolin";

/** Whether a JACK server answers a client now. libjack can wait without end (a client killed while it
    held the lock of JACK's server table leaves it held), so the host asks this off the message thread. */
bool jackServerAnswers();

/** Replaces the framework's JACK type in `types` (if there is one) with Tavolin's. */
void guardJackDeviceType (juce::OwnedArray<juce::AudioIODeviceType>& types);

/** The "JACK" device type: one device per pair of JACK clients (input from one, output to the other).
    Message thread only. */
class GuardedJackDeviceType final : public juce::AudioIODeviceType
{
public:
    GuardedJackDeviceType();

    void scanForDevices() override;
    juce::StringArray getDeviceNames (bool wantInputNames) const override;
    int getDefaultDeviceIndex (bool forInput) const override;
    int getIndexOfDevice (juce::AudioIODevice* device, bool asInput) const override;
    bool hasSeparateInputsAndOutputs() const override;
    juce::AudioIODevice* createDevice (const juce::String& outputDeviceName, const juce::String& inputDeviceName) override;

private:
    juce::StringArray inputNames, outputNames;
};

/** A JUCE device manager whose JACK devices are Tavolin's. */
class GuardedAudioDeviceManager : public juce::AudioDeviceManager
{
protected:
    void createAudioDeviceTypes (juce::OwnedArray<juce::AudioIODeviceType>& types) override;
};
}
