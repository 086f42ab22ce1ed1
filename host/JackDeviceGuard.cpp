#include "host/JackDeviceGuard.h"

#include <jack/jack.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace tavolin::jackguard
{
namespace
{
// libjack prints every failed connection attempt; a host that looks for its server again and
// again would fill the terminal and the log with them.
void quietJackMessage (const char*) {}

/** Full names of the audio ports with the given flags, of every client. */
juce::StringArray audioPorts (jack_client_t* client, unsigned long flags)
{
    juce::StringArray names;

    if (client == nullptr)
        return names;

    if (const char** ports = jack_get_ports (client, nullptr, JACK_DEFAULT_AUDIO_TYPE, flags))
    {
        for (int i = 0; ports[i] != nullptr; ++i)
            names.add (juce::String::fromUTF8 (ports[i]));

        jack_free (ports);
    }

    return names;
}

juce::String clientOfPort (const juce::String& portName)    { return portName.upToFirstOccurrenceOf (":", false, false); }
juce::String shortNameOfPort (const juce::String& portName) { return portName.fromFirstOccurrenceOf (":", false, false); }

/** Our own clients (a second one gets JACK's "-01" suffix) are never offered as devices. */
bool isOwnClient (const juce::String& name)
{
    const juce::String own (clientName);
    return name == own || (name.startsWith (own + "-") && name.substring (own.length() + 1).containsOnly ("0123456789"));
}

/** Everything libjack's threads reach: the process, xrun and shut-down callbacks get its address.
    It lives until the client is closed, which joins those threads. */
struct Relay
{
    // Written on the message thread only while the client is inactive, so before libjack's process
    // thread starts (activation starts it; deactivation ends it).
    std::vector<jack_port_t*> inputPorts, outputPorts;
    std::vector<const float*> inputBuffers;
    std::vector<float*> outputBuffers;

    std::atomic<juce::AudioIODeviceCallback*> target { nullptr };
    std::atomic<bool> inCallback { false };
    std::atomic<bool> lost { false };
    std::atomic<int> xruns { 0 };

    static int process (jack_nframes_t frames, void* arg)
    {
        auto& relay = *static_cast<Relay*> (arg);
        const auto numSamples = (int) frames;

        for (size_t i = 0; i < relay.inputPorts.size(); ++i)
            relay.inputBuffers[i] = static_cast<const float*> (jack_port_get_buffer (relay.inputPorts[i], frames));

        for (size_t i = 0; i < relay.outputPorts.size(); ++i)
            relay.outputBuffers[i] = static_cast<float*> (jack_port_get_buffer (relay.outputPorts[i], frames));

        // Announced before the target is read: a stop that clears the target and then finds this
        // flag down knows no block can still be using the old one.
        relay.inCallback.store (true);

        if (auto* callback = relay.target.load())
        {
            callback->audioDeviceIOCallbackWithContext (relay.inputBuffers.data(), (int) relay.inputBuffers.size(),
                                                        relay.outputBuffers.data(), (int) relay.outputBuffers.size(),
                                                        numSamples, {});
        }
        else
        {
            for (auto* output : relay.outputBuffers)
                juce::FloatVectorOperations::clear (output, numSamples);
        }

        relay.inCallback.store (false);
        return 0;
    }

    static int xrun (void* arg)
    {
        static_cast<Relay*> (arg)->xruns.fetch_add (1);
        return 0;
    }

    // libjack may cancel the thread this runs on at any instruction: nothing here but the flag.
    static void shutdown (jack_status_t, const char*, void* arg)
    {
        static_cast<Relay*> (arg)->lost.store (true);
    }

    /** Takes the target away and waits until no block uses it any longer. */
    void detachTarget()
    {
        target.store (nullptr);

        while (inCallback.load())
            std::this_thread::yield();
    }
};

/** Relays of clients whose server died. libjack cannot close such a client safely: once a new server
    runs under the same name, closing the old client reaches into the new server, and while libjack's
    notification thread still works through the dead server's last messages, closing cancels that
    thread wherever it is, possibly holding one of libjack's own locks, and the close then waits for
    that lock for good. So its threads are never joined and may still hold the relay's address: the
    relay stays for the life of the process. */
void keepForever (std::unique_ptr<Relay> relay)
{
    static auto* const kept = new std::vector<std::unique_ptr<Relay>>();
    kept->push_back (std::move (relay));
}

/** How long closing a device waits for a libjack call that needs its server's answer. A server that
    runs answers in milliseconds; a stopped one never does, and libjack waits for it without end. */
constexpr int serverAnswerWaitMs = 2000;

/** Makes a libjack call that waits for the server on a thread of its own; the call's result, or none
    when it has not ended within serverAnswerWaitMs. It is then left to end whenever the server
    answers, and its client must be kept as a dead server's is. */
std::optional<bool> askServer (std::function<bool()> call)
{
    struct Outcome
    {
        std::mutex lock;
        std::condition_variable ended;
        std::optional<bool> result;
    };

    auto outcome = std::make_shared<Outcome>();

    std::thread ([outcome, call = std::move (call)]
    {
        const bool result = call();
        const std::lock_guard<std::mutex> guard (outcome->lock);
        outcome->result = result;
        outcome->ended.notify_all();
    }).detach();

    std::unique_lock<std::mutex> guard (outcome->lock);
    outcome->ended.wait_for (guard, std::chrono::milliseconds (serverAnswerWaitMs), [&] { return outcome->result.has_value(); });
    return outcome->result;
}

class JackDevice final : public juce::AudioIODevice,
                         private juce::Timer
{
public:
    JackDevice (const juce::String& outputName, const juce::String& inputName)
        : juce::AudioIODevice (outputName.isEmpty() ? inputName : outputName, "JACK"),
          inputClientName (inputName),
          outputClientName (outputName),
          relay (std::make_unique<Relay>())
    {
        jack_status_t status {};
        client = jack_client_open (clientName, JackNoStartServer, &status);

        if (client == nullptr)
            return;

        const auto registerPorts = [this] (int count, const char* prefix, unsigned long flags, std::vector<jack_port_t*>& ports)
        {
            for (int i = 0; i < count; ++i)
            {
                const auto portName = juce::String (prefix) + juce::String (i + 1);
                ports.push_back (jack_port_register (client, portName.toRawUTF8(), JACK_DEFAULT_AUDIO_TYPE, flags, 0));
            }
        };

        registerPorts (getInputChannelNames().size(), "in_", JackPortIsInput, inputPorts);
        registerPorts (getOutputChannelNames().size(), "out_", JackPortIsOutput, outputPorts);
    }

    ~JackDevice() override
    {
        close();

        if (client == nullptr)
            return;

        if (relay->lost.load() || serverGone)
        {
            keepForever (std::move (relay));
            return;
        }

        // A server that has just died may not have been heard of yet: its last messages can still be
        // on their way to libjack's thread. A server that answers is alive. One that does not answer
        // in time may never: its client is left as it is, even should the server answer later.
        auto givenUp = std::make_shared<std::atomic<bool>>(false);
        const auto closed = askServer ([closing = client, givenUp]
        {
            if (! serverAnswers (closing) || givenUp->load())
                return false;

            jack_client_close (closing); // joins libjack's threads of this client
            return true;
        });

        if (closed != true)
        {
            givenUp->store (true);
            keepForever (std::move (relay));
        }
    }

    juce::StringArray getInputChannelNames() override  { return channelNames (inputClientName, JackPortIsOutput); }
    juce::StringArray getOutputChannelNames() override { return channelNames (outputClientName, JackPortIsInput); }

    juce::Array<double> getAvailableSampleRates() override
    {
        if (client == nullptr || relay->lost.load())
            return {};

        return { (double) jack_get_sample_rate (client) };
    }

    juce::Array<int> getAvailableBufferSizes() override
    {
        if (client == nullptr || relay->lost.load())
            return {};

        return { (int) jack_get_buffer_size (client) };
    }

    int getDefaultBufferSize() override { return getCurrentBufferSizeSamples(); }

    juce::String open (const juce::BigInteger& inputChannels, const juce::BigInteger& outputChannels, double, int) override
    {
        close();
        lastError.clear();

        if (client == nullptr || relay->lost.load() || serverGone)
        {
            lastError = "No JACK client running";
            return lastError;
        }

        const auto inputs = portsFor (inputChannels, inputPorts, activeInputs);
        const auto outputs = portsFor (outputChannels, outputPorts, activeOutputs);

        relay->inputPorts = inputs;
        relay->outputPorts = outputs;
        relay->inputBuffers.assign (inputs.size(), nullptr);
        relay->outputBuffers.assign (outputs.size(), nullptr);
        relay->xruns.store (0);

        jack_set_process_callback (client, Relay::process, relay.get());
        jack_set_xrun_callback (client, Relay::xrun, relay.get());
        jack_on_info_shutdown (client, Relay::shutdown, relay.get());

        if (jack_activate (client) != 0)
        {
            lastError = "Cannot activate the JACK client";
            return lastError;
        }

        active = true;
        connect (inputChannels, inputClientName, JackPortIsOutput, inputPorts, true);
        connect (outputChannels, outputClientName, JackPortIsInput, outputPorts, false);

        sampleRate = (double) jack_get_sample_rate (client);
        bufferSize = (int) jack_get_buffer_size (client);
        opened = true;
        startTimer (lossPollMs);
        return lastError;
    }

    void close() override
    {
        stopTimer();
        stop();

        // A client whose server died cannot be deactivated; its process thread has ended with it. A
        // server that does not answer in time is taken for dead too.
        if (active && ! relay->lost.load() && ! serverGone
            && askServer ([deactivating = client] { return jack_deactivate (deactivating) == 0; }) != true)
            serverGone = true;

        active = false;
        opened = false;
    }

    bool isOpen() override { return isOpenConst(); }

    void start (juce::AudioIODeviceCallback* callback) override
    {
        if (callback == current)
            return;

        stop();

        if (callback == nullptr || ! isOpen())
            return;

        callback->audioDeviceAboutToStart (this);
        current = callback;
        relay->target.store (callback);
    }

    void stop() override
    {
        auto* previous = current;
        current = nullptr;
        relay->detachTarget();

        if (previous != nullptr)
            previous->audioDeviceStopped();
    }

    bool isPlaying() override                                 { return current != nullptr && isOpen(); }
    juce::String getLastError() override                      { return lastError; }
    int getCurrentBufferSizeSamples() override                { return opened ? bufferSize : 0; }
    double getCurrentSampleRate() override                    { return opened ? sampleRate : 0.0; }
    int getCurrentBitDepth() override                         { return 32; }
    juce::BigInteger getActiveOutputChannels() const override { return opened ? activeOutputs : juce::BigInteger(); }
    juce::BigInteger getActiveInputChannels() const override  { return opened ? activeInputs : juce::BigInteger(); }
    int getOutputLatencyInSamples() override                  { return latencyOf (relay->outputPorts, JackPlaybackLatency); }
    int getInputLatencyInSamples() override                   { return latencyOf (relay->inputPorts, JackCaptureLatency); }
    int getXRunCount() const noexcept override                { return relay->xruns.load(); }

    const juce::String inputClientName, outputClientName;

private:
    static constexpr int lossPollMs = 50;

    // The server's death is only flagged on libjack's thread; the callback hears of it here, on the
    // message thread, where the host may release its plug-ins.
    void timerCallback() override
    {
        if (relay->lost.load())
        {
            stopTimer();
            stop();
        }
    }

    /** Short names of the audio ports of client `owner` with the given flags. */
    juce::StringArray channelNames (const juce::String& owner, unsigned long flags) const
    {
        juce::StringArray names;

        if (owner.isEmpty() || relay->lost.load())
            return names;

        for (const auto& port : audioPorts (client, flags))
            if (clientOfPort (port) == owner)
                names.add (shortNameOfPort (port));

        return names;
    }

    /** The registered ports of the requested channels; `active` records which those are. */
    static std::vector<jack_port_t*> portsFor (const juce::BigInteger& channels, const std::vector<jack_port_t*>& ports,
                                               juce::BigInteger& active)
    {
        std::vector<jack_port_t*> chosen;
        active.clear();

        for (int i = 0; i < (int) ports.size(); ++i)
        {
            if (channels[i] && ports[(size_t) i] != nullptr)
            {
                chosen.push_back (ports[(size_t) i]);
                active.setBit (i);
            }
        }

        return chosen;
    }

    void connect (const juce::BigInteger& channels, const juce::String& owner, unsigned long flags,
                  const std::vector<jack_port_t*>& ours, bool ourPortsAreInputs)
    {
        const auto theirs = channelNames (owner, flags);

        for (int i = 0; i < theirs.size() && i < (int) ours.size(); ++i)
        {
            if (! channels[i] || ours[(size_t) i] == nullptr)
                continue;

            const auto theirPort = owner + ":" + theirs[i];
            const char* ourPort = jack_port_name (ours[(size_t) i]);

            if (ourPortsAreInputs)
                jack_connect (client, theirPort.toRawUTF8(), ourPort);
            else
                jack_connect (client, ourPort, theirPort.toRawUTF8());
        }
    }

    int latencyOf (const std::vector<jack_port_t*>& ports, jack_latency_callback_mode_t mode) const
    {
        if (! isOpenConst())
            return 0;

        jack_nframes_t latency = 0;

        for (auto* port : ports)
        {
            jack_latency_range_t range {};
            jack_port_get_latency_range (port, mode, &range);
            latency = std::max (latency, range.max);
        }

        return (int) latency;
    }

    bool isOpenConst() const { return opened && ! relay->lost.load(); }

    /** Asks the server a question; a dead server's socket fails at once, a stopped server's never. */
    static bool serverAnswers (jack_client_t* client)
    {
        auto* uuid = jack_get_uuid_for_client_name (client, jack_get_client_name (client));

        if (uuid == nullptr)
            return false;

        jack_free (uuid);
        return true;
    }

    jack_client_t* client = nullptr;
    std::unique_ptr<Relay> relay;
    std::vector<jack_port_t*> inputPorts, outputPorts;
    juce::BigInteger activeInputs, activeOutputs;
    juce::AudioIODeviceCallback* current = nullptr;
    juce::String lastError;
    double sampleRate = 0.0;
    int bufferSize = 0;
    bool active = false, opened = false, serverGone = false;
};
}

//==============================================================================
bool jackServerAnswers()
{
    jack_status_t status {};
    auto* probe = jack_client_open (clientName, JackNoStartServer, &status);

    if (probe == nullptr)
        return false;

    jack_client_close (probe);
    return true;
}

void guardJackDeviceType (juce::OwnedArray<juce::AudioIODeviceType>& types)
{
    for (int i = 0; i < types.size(); ++i)
    {
        if (types[i]->getTypeName() == "JACK" && dynamic_cast<GuardedJackDeviceType*> (types[i]) == nullptr)
        {
            types.remove (i);
            types.insert (i, new GuardedJackDeviceType());
        }
    }
}

GuardedJackDeviceType::GuardedJackDeviceType() : juce::AudioIODeviceType ("JACK")
{
    jack_set_error_function (quietJackMessage);
    jack_set_info_function (quietJackMessage);
}

void GuardedJackDeviceType::scanForDevices()
{
    inputNames.clear();
    outputNames.clear();

    jack_status_t status {};
    auto* probe = jack_client_open (clientName, JackNoStartServer, &status);

    if (probe == nullptr)
        return;

    // Clients with sources are inputs, clients with destinations outputs.
    for (const auto& port : audioPorts (probe, JackPortIsOutput))
        if (const auto owner = clientOfPort (port); ! isOwnClient (owner))
            inputNames.addIfNotAlreadyThere (owner);

    for (const auto& port : audioPorts (probe, JackPortIsInput))
        if (const auto owner = clientOfPort (port); ! isOwnClient (owner))
            outputNames.addIfNotAlreadyThere (owner);

    jack_client_close (probe);
}

juce::StringArray GuardedJackDeviceType::getDeviceNames (bool wantInputNames) const
{
    return wantInputNames ? inputNames : outputNames;
}

int GuardedJackDeviceType::getDefaultDeviceIndex (bool) const { return 0; }
bool GuardedJackDeviceType::hasSeparateInputsAndOutputs() const { return true; }

int GuardedJackDeviceType::getIndexOfDevice (juce::AudioIODevice* device, bool asInput) const
{
    if (auto* jack = dynamic_cast<JackDevice*> (device))
        return asInput ? inputNames.indexOf (jack->inputClientName) : outputNames.indexOf (jack->outputClientName);

    return -1;
}

juce::AudioIODevice* GuardedJackDeviceType::createDevice (const juce::String& outputDeviceName, const juce::String& inputDeviceName)
{
    const bool knownInput = inputNames.contains (inputDeviceName);
    const bool knownOutput = outputNames.contains (outputDeviceName);

    if (! knownInput && ! knownOutput)
        return nullptr;

    return new JackDevice (knownOutput ? outputDeviceName : juce::String(), knownInput ? inputDeviceName : juce::String());
}

//==============================================================================
void GuardedAudioDeviceManager::createAudioDeviceTypes (juce::OwnedArray<juce::AudioIODeviceType>& types)
{
    juce::AudioDeviceManager::createAudioDeviceTypes (types);
    guardJackDeviceType (types);
}
}
