#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include <memory>

/** The framework's JACK device, made safe for a server that goes away under the host.

    When its server dies, the framework's JACK device closes itself from libjack's own thread: the
    device callback is told the device stopped there (so the engine and its plug-ins would be released
    off the message thread), and the device keeps no client it could close, so libjack's threads keep
    its address and may still call into it after the host has dropped it. The wrapper below delivers
    that stop on the message thread, and keeps such a dead device alive until its device type goes. */
namespace tavolin::jackguard
{
/** Replaces the framework's JACK type in `types` (if there is one) with the guarded one. */
void guardJackDeviceType (juce::OwnedArray<juce::AudioIODeviceType>& types);

/** The device type; devices it makes wrap the framework's JACK devices. Message thread only. */
class GuardedJackDeviceType final : public juce::AudioIODeviceType,
                                    private juce::AudioIODeviceType::Listener
{
public:
    explicit GuardedJackDeviceType (std::unique_ptr<juce::AudioIODeviceType> jackType);
    ~GuardedJackDeviceType() override;

    void scanForDevices() override;
    juce::StringArray getDeviceNames (bool wantInputNames) const override;
    int getDefaultDeviceIndex (bool forInput) const override;
    int getIndexOfDevice (juce::AudioIODevice* device, bool asInput) const override;
    bool hasSeparateInputsAndOutputs() const override;
    juce::AudioIODevice* createDevice (const juce::String& outputDeviceName, const juce::String& inputDeviceName) override;

    /** Devices whose server died, kept until this type goes. */
    struct DeadDevices;

private:
    void audioDeviceListChanged() override;

    std::unique_ptr<juce::AudioIODeviceType> inner;
    std::shared_ptr<DeadDevices> deadDevices;
};

/** A JUCE device manager whose JACK devices are guarded. */
class GuardedAudioDeviceManager : public juce::AudioDeviceManager
{
protected:
    void createAudioDeviceTypes (juce::OwnedArray<juce::AudioIODeviceType>& types) override;
};
}
