#include "host/JackDeviceGuard.h"

#include <atomic>
#include <vector>

namespace tavolin::jackguard
{
struct GuardedJackDeviceType::DeadDevices
{
    // Deleted on the message thread when the type goes; by then libjack's threads of these
    // clients have long delivered their last notifications and ended.
    std::vector<std::unique_ptr<juce::AudioIODevice>> devices;
};

namespace
{
bool isMessageThread()
{
    return juce::MessageManager::existsAndIsCurrentThread();
}

class GuardedJackDevice final : public juce::AudioIODevice,
                                private juce::AudioIODeviceCallback,
                                private juce::AsyncUpdater
{
public:
    GuardedJackDevice (std::unique_ptr<juce::AudioIODevice> device, std::shared_ptr<GuardedJackDeviceType::DeadDevices> dead)
        : juce::AudioIODevice (device->getName(), device->getTypeName()),
          inner (std::move (device)),
          deadDevices (std::move (dead))
    {
    }

    ~GuardedJackDevice() override
    {
        stop();
        cancelPendingUpdate();

        // Closed by itself while the host held it open: its server died. libjack never closes
        // such a client and still has this device's address, so it must not be deleted yet.
        if (opened && ! inner->isOpen())
            deadDevices->devices.push_back (std::move (inner));
    }

    juce::AudioIODevice& getInner() const noexcept { return *inner; }

    juce::StringArray getOutputChannelNames() override       { return inner->getOutputChannelNames(); }
    juce::StringArray getInputChannelNames() override        { return inner->getInputChannelNames(); }
    juce::Array<double> getAvailableSampleRates() override   { return inner->getAvailableSampleRates(); }
    juce::Array<int> getAvailableBufferSizes() override      { return inner->getAvailableBufferSizes(); }
    int getDefaultBufferSize() override                      { return inner->getDefaultBufferSize(); }

    juce::String open (const juce::BigInteger& inputChannels, const juce::BigInteger& outputChannels,
                       double sampleRate, int bufferSizeSamples) override
    {
        stop();
        auto error = inner->open (inputChannels, outputChannels, sampleRate, bufferSizeSamples);
        opened = error.isEmpty() && inner->isOpen();
        return error;
    }

    void close() override
    {
        stop();
        inner->close();
        opened = false;
    }

    bool isOpen() override { return inner->isOpen(); }

    void start (juce::AudioIODeviceCallback* callback) override
    {
        if (callback == nullptr)
        {
            stop();
            return;
        }

        deliverPendingStop();

        if (callback == target.load())
            return;

        stop();
        target.store (callback);
        inner->start (this);

        if (! running.load())
            target.store (nullptr); // the device did not start
    }

    void stop() override
    {
        inner->stop(); // on this thread the stop reaches the callback directly
        deliverPendingStop();

        // Still running: libjack's thread took the callback away and has yet to say so.
        if (! running.load())
            target.store (nullptr);
    }

    bool isPlaying() override                                 { return running.load() && inner->isPlaying(); }
    juce::String getLastError() override                      { return inner->getLastError(); }
    int getCurrentBufferSizeSamples() override                { return inner->getCurrentBufferSizeSamples(); }
    double getCurrentSampleRate() override                    { return inner->getCurrentSampleRate(); }
    int getCurrentBitDepth() override                         { return inner->getCurrentBitDepth(); }
    juce::BigInteger getActiveOutputChannels() const override { return inner->getActiveOutputChannels(); }
    juce::BigInteger getActiveInputChannels() const override  { return inner->getActiveInputChannels(); }
    int getOutputLatencyInSamples() override                  { return inner->getOutputLatencyInSamples(); }
    int getInputLatencyInSamples() override                   { return inner->getInputLatencyInSamples(); }
    int getXRunCount() const noexcept override                { return inner->getXRunCount(); }

private:
    //==============================================================================
    void audioDeviceIOCallbackWithContext (const float* const* inputs, int numInputs, float* const* outputs, int numOutputs,
                                           int numSamples, const juce::AudioIODeviceCallbackContext& context) override
    {
        if (auto* callback = target.load())
            callback->audioDeviceIOCallbackWithContext (inputs, numInputs, outputs, numOutputs, numSamples, context);
    }

    void audioDeviceAboutToStart (juce::AudioIODevice*) override
    {
        deliverPendingStop();

        if (auto* callback = target.load())
        {
            callback->audioDeviceAboutToStart (this);
            running.store (true);
        }
    }

    void audioDeviceStopped() override
    {
        if (! running.exchange (false))
            return;

        // Off the message thread only when the server went away: the engine and its plug-ins are
        // released on the message thread, never while it may be using them.
        if (isMessageThread())
        {
            if (auto* callback = target.load())
                callback->audioDeviceStopped();
        }
        else
        {
            stopPending.store (true);
            triggerAsyncUpdate();
        }
    }

    void audioDeviceError (const juce::String& message) override
    {
        if (auto* callback = target.load())
            callback->audioDeviceError (message);
    }

    void handleAsyncUpdate() override { deliverPendingStop(); }

    void deliverPendingStop()
    {
        if (! stopPending.exchange (false))
            return;

        if (auto* callback = target.exchange (nullptr))
            callback->audioDeviceStopped();
    }

    std::unique_ptr<juce::AudioIODevice> inner;
    std::shared_ptr<GuardedJackDeviceType::DeadDevices> deadDevices;
    std::atomic<juce::AudioIODeviceCallback*> target { nullptr };
    std::atomic<bool> running { false }, stopPending { false };
    bool opened = false;
};
}

//==============================================================================
void guardJackDeviceType (juce::OwnedArray<juce::AudioIODeviceType>& types)
{
    for (int i = 0; i < types.size(); ++i)
    {
        if (types[i]->getTypeName() == "JACK" && dynamic_cast<GuardedJackDeviceType*> (types[i]) == nullptr)
        {
            std::unique_ptr<juce::AudioIODeviceType> jack (types.removeAndReturn (i));
            types.insert (i, new GuardedJackDeviceType (std::move (jack)));
        }
    }
}

GuardedJackDeviceType::GuardedJackDeviceType (std::unique_ptr<juce::AudioIODeviceType> jackType)
    : juce::AudioIODeviceType (jackType->getTypeName()),
      inner (std::move (jackType)),
      deadDevices (std::make_shared<DeadDevices>())
{
    inner->addListener (this);
}

GuardedJackDeviceType::~GuardedJackDeviceType()
{
    inner->removeListener (this);
    deadDevices->devices.clear(); // before the type their change notice would go to
}

void GuardedJackDeviceType::scanForDevices()                              { inner->scanForDevices(); }
juce::StringArray GuardedJackDeviceType::getDeviceNames (bool wantInputNames) const { return inner->getDeviceNames (wantInputNames); }
int GuardedJackDeviceType::getDefaultDeviceIndex (bool forInput) const    { return inner->getDefaultDeviceIndex (forInput); }
bool GuardedJackDeviceType::hasSeparateInputsAndOutputs() const           { return inner->hasSeparateInputsAndOutputs(); }

int GuardedJackDeviceType::getIndexOfDevice (juce::AudioIODevice* device, bool asInput) const
{
    if (auto* guarded = dynamic_cast<GuardedJackDevice*> (device))
        return inner->getIndexOfDevice (&guarded->getInner(), asInput);

    return -1;
}

juce::AudioIODevice* GuardedJackDeviceType::createDevice (const juce::String& outputDeviceName, const juce::String& inputDeviceName)
{
    std::unique_ptr<juce::AudioIODevice> device (inner->createDevice (outputDeviceName, inputDeviceName));

    if (device == nullptr)
        return nullptr;

    return new GuardedJackDevice (std::move (device), deadDevices);
}

void GuardedJackDeviceType::audioDeviceListChanged()
{
    callDeviceChangeListeners();
}

//==============================================================================
void GuardedAudioDeviceManager::createAudioDeviceTypes (juce::OwnedArray<juce::AudioIODeviceType>& types)
{
    juce::AudioDeviceManager::createAudioDeviceTypes (types);
    guardJackDeviceType (types);
}
}
