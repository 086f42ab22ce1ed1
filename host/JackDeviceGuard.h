#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include <functional>
#include <memory>
#include <optional>

/** Tavolin's own JACK device, in place of the framework's.

    A JACK server can die under the host. libjack then tells the client so from threads of its own,
    which nobody can join: a client whose server died cannot be closed safely. The framework's device
    hands those threads its own address, forgets its client and keeps a plain "open" flag that they
    write. Here every libjack callback reaches a small relay object instead: it lives until the client
    is closed (which joins those threads), or for the life of the process when its server died; the
    loss is an atomic flag of the relay, and the device's callback hears of it on the message thread.
    A server can also stop answering without dying (a stopped process), and libjack then waits for it
    without end. So every libjack call that can wait for a server runs on one thread of its own, the
    JACK thread, which such a server holds alone: the message thread waits for it a bounded time, and
    not at all while a call it gave up on has not ended. A device whose own cycles stop and whose
    server then does not answer counts as lost, and its client is closed on that thread once the server
    answers again; another call that is slow while the device cycles costs it nothing. */
namespace tavolin::jackguard
{
/** The client name under which Tavolin's ports appear in every patchbay. */
inline constexpr const char* clientName = "Tavolin";

/** Asks, on the JACK thread, whether a JACK server answers a client now; `answer` is called there,
    whenever the server answers. libjack can wait without end (a client killed while it held the lock
    of JACK's server table leaves it held; a stopped server), so this never blocks the caller. */
void askWhetherServerAnswers (std::function<void (bool)> answer);

/** Replaces the framework's JACK type in `types` (if there is one) with Tavolin's. */
void guardJackDeviceType (juce::OwnedArray<juce::AudioIODeviceType>& types);

/** What a device whose server did not answer says when it cannot open. */
juce::String serverDoesNotAnswerText();

/** The client names a device was asked for with. */
struct DeviceNames
{
    juce::String output, input;
};

/** The JACK device last asked for of `deviceManager`, when it did not open only because its server did
    not answer; given once. */
std::optional<DeviceNames> takeDeviceItsServerDidNotOpen (juce::AudioDeviceManager& deviceManager);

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

    /** The device last made, when it did not open only because its server did not answer; given once. */
    std::optional<DeviceNames> takeDeviceItsServerDidNotOpen();

private:
    juce::StringArray inputNames, outputNames;
    // Set by the devices made here, as they fail to open or open.
    std::shared_ptr<std::optional<DeviceNames>> notOpenedBySilentServer = std::make_shared<std::optional<DeviceNames>>();
};

/** A JUCE device manager whose JACK devices are Tavolin's. */
class GuardedAudioDeviceManager : public juce::AudioDeviceManager
{
protected:
    void createAudioDeviceTypes (juce::OwnedArray<juce::AudioIODeviceType>& types) override;
};
}
