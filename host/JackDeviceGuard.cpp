#include "host/JackDeviceGuard.h"

#include "platform/AudioDeviceNames.h"
#include "platform/Utf8.h"

#include <jack/jack.h>

#include <atomic>
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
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
            // Any client may name its ports with any bytes; one that is not UTF-8 could not be
            // connected by name anyway.
            if (auto name = platform::stringIfValidUtf8 (ports[i]))
                names.add (*name);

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
    std::atomic<unsigned> cycles { 0 };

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
        relay.cycles.fetch_add (1, std::memory_order_relaxed);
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
    relay stays for the life of the process. JACK thread only. */
void keepForever (std::shared_ptr<Relay> relay)
{
    static auto* const kept = new std::vector<std::shared_ptr<Relay>>();
    kept->push_back (std::move (relay));
}

/** How long the message thread waits for a libjack call that needs its server's answer. A server
    that runs answers in milliseconds; a stopped one never does, and libjack waits for it without end. */
constexpr int serverAnswerWaitMs = 2000;

/** The one thread that makes every libjack call that can wait for a server. A server that does not
    answer holds this thread alone: the message thread waits for it a bounded time, and not at all
    while an earlier call it gave up on has not ended. Calls run in the order they were made, so a
    client given up on is closed (or kept) here right after the call that stalled, before any later
    call of libjack can free it; libjack's own clean-up and ours never meet on two threads. */
class JackThread
{
public:
    struct Job
    {
        std::function<void()> work;
        std::function<void()> whenGivenUp; // here, after `work`, when its waiter stopped waiting
        bool mustRun = false;              // runs even when its waiter stopped waiting
        bool done = false, givenUp = false;
    };

    static JackThread& get()
    {
        // Never destroyed: at exit it may still wait for a server that does not answer, and a thread
        // inside libjack can be neither joined nor ended.
        static auto* const thread = new JackThread();
        return *thread;
    }

    /** Whether the job ended within waitMs. A job that must run is queued even when the thread is
        held, without a wait; any other is dropped then, or taken back when its wait ends first. */
    bool run (const std::shared_ptr<Job>& job, int waitMs)
    {
        std::unique_lock<std::mutex> guard (lock);

        if (held && ! job->mustRun)
            return false;

        queue.push_back (job);
        jobArrived.notify_one();

        if (! held && jobEnded.wait_for (guard, std::chrono::milliseconds (waitMs), [&] { return job->done; }))
            return true;

        job->givenUp = true;

        // Not begun yet: it never runs.
        if (const auto queued = std::find (queue.begin(), queue.end(), job); ! job->mustRun && queued != queue.end())
            queue.erase (queued);

        // Whatever runs now has outlasted a wait: the server does not answer.
        held = true;
        return false;
    }

    void post (std::function<void()> work)
    {
        auto job = std::make_shared<Job>();
        job->work = std::move (work);
        job->mustRun = true;

        const std::lock_guard<std::mutex> guard (lock);
        queue.push_back (std::move (job));
        jobArrived.notify_one();
    }

    /** Queues a question without waiting for it; `hasEnded` tells when it has. */
    void ask (const std::shared_ptr<Job>& job)
    {
        const std::lock_guard<std::mutex> guard (lock);
        queue.push_back (job);
        jobArrived.notify_one();
    }

    bool hasEnded (const std::shared_ptr<Job>& job)
    {
        const std::lock_guard<std::mutex> guard (lock);
        return job->done;
    }

    /** A question asked without a wait that has not ended in time: the server does not answer, and
        nothing waits for this thread until it has. */
    void giveUpOn (const std::shared_ptr<Job>& job)
    {
        const std::lock_guard<std::mutex> guard (lock);

        if (! job->done)
            held = true;
    }

private:
    JackThread()
    {
        std::thread ([this] { serve(); }).detach();
    }

    void serve()
    {
        for (;;)
        {
            std::shared_ptr<Job> job;

            {
                std::unique_lock<std::mutex> guard (lock);
                jobArrived.wait (guard, [this] { return ! queue.empty(); });
                job = std::move (queue.front());
                queue.pop_front();
            }

            job->work();
            bool givenUp = false;

            {
                const std::lock_guard<std::mutex> guard (lock);
                job->done = true;
                givenUp = job->givenUp;
                held = false;
            }

            jobEnded.notify_all();

            if (givenUp && job->whenGivenUp)
                job->whenGivenUp();
        }
    }

    std::mutex lock;
    std::condition_variable jobArrived, jobEnded;
    std::deque<std::shared_ptr<Job>> queue;
    bool held = false;
};

/** Runs `work` on the JACK thread; its result, or none when the server did not answer in time. A
    result that comes later goes to `whenGivenUp`, on the JACK thread. */
template <typename Result>
std::optional<Result> askJack (std::function<Result()> work, std::function<void (Result&)> whenGivenUp = {})
{
    auto result = std::make_shared<std::optional<Result>>();
    auto job = std::make_shared<JackThread::Job>();
    job->work = [result, work = std::move (work)] { *result = work(); };

    if (whenGivenUp)
        job->whenGivenUp = [result, whenGivenUp = std::move (whenGivenUp)] { whenGivenUp (**result); };

    if (! JackThread::get().run (job, serverAnswerWaitMs))
        return std::nullopt;

    return std::move (*result);
}

/** Asks a client's server a question; a dead server's socket fails at once, a stopped server's never.
    JACK thread only. */
bool serverAnswers (jack_client_t* client)
{
    auto* uuid = jack_get_uuid_for_client_name (client, jack_get_client_name (client));

    if (uuid == nullptr)
        return false;

    jack_free (uuid);
    return true;
}

/** Closes a client the host lets go of, which joins libjack's threads of it. A client whose server
    died, or does not answer, is kept with its relay instead. JACK thread only. */
void closeOrKeep (jack_client_t* client, std::shared_ptr<Relay> relay)
{
    // A server that has just died may not have been heard of yet: its last messages can still be on
    // their way to libjack's thread. A server that answers is alive.
    if ((relay == nullptr || ! relay->lost.load()) && serverAnswers (client))
        jack_client_close (client);
    else if (relay != nullptr)
        keepForever (std::move (relay));
}

/** Short names of the audio ports of client `owner` with the given flags. JACK thread only. */
juce::StringArray channelNames (jack_client_t* client, const juce::String& owner, unsigned long flags)
{
    juce::StringArray names;

    if (owner.isEmpty())
        return names;

    for (const auto& port : audioPorts (client, flags))
        if (clientOfPort (port) == owner)
            names.add (shortNameOfPort (port));

    return names;
}

/** A new client with its ports, and what the device shows of it before it opens. */
struct OpenedClient
{
    jack_client_t* client = nullptr;
    std::vector<jack_port_t*> inputPorts, outputPorts;
    juce::StringArray inputChannels, outputChannels;
    double sampleRate = 0.0;
    int bufferSize = 0;
};

/** JACK thread only. */
OpenedClient openClient (const juce::String& inputOwner, const juce::String& outputOwner)
{
    OpenedClient opened;
    jack_status_t status {};
    opened.client = jack_client_open (clientName, JackNoStartServer, &status);

    if (opened.client == nullptr)
        return opened;

    opened.inputChannels = channelNames (opened.client, inputOwner, JackPortIsOutput);
    opened.outputChannels = channelNames (opened.client, outputOwner, JackPortIsInput);

    const auto registerPorts = [&opened] (int count, const char* prefix, unsigned long flags, std::vector<jack_port_t*>& ports)
    {
        for (int i = 0; i < count; ++i)
        {
            const auto portName = juce::String (prefix) + juce::String (i + 1);
            ports.push_back (jack_port_register (opened.client, portName.toRawUTF8(), JACK_DEFAULT_AUDIO_TYPE, flags, 0));
        }
    };

    registerPorts (opened.inputChannels.size(), "in_", JackPortIsInput, opened.inputPorts);
    registerPorts (opened.outputChannels.size(), "out_", JackPortIsOutput, opened.outputPorts);
    opened.sampleRate = (double) jack_get_sample_rate (opened.client);
    opened.bufferSize = (int) jack_get_buffer_size (opened.client);
    return opened;
}

/** JACK thread only. */
int latencyOf (const std::vector<jack_port_t*>& ports, jack_latency_callback_mode_t mode)
{
    jack_nframes_t latency = 0;

    for (auto* port : ports)
    {
        jack_latency_range_t range {};
        jack_port_get_latency_range (port, mode, &range);
        latency = std::max (latency, range.max);
    }

    return (int) latency;
}

/** Connects our chosen ports to the ports of client `owner` in order. JACK thread only. */
void connect (jack_client_t* client, const juce::BigInteger& channels, const juce::String& owner, unsigned long flags,
              const std::vector<jack_port_t*>& ours, bool ourPortsAreInputs)
{
    const auto theirs = channelNames (client, owner, flags);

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

/** A device all of whose libjack calls run on the JACK thread; the message thread keeps what they
    told it. A call its server does not answer in time gives the client up: it goes to the JACK
    thread to be closed once the server answers (or kept, should the server have died), and the
    device counts as lost. */
class JackDevice final : public juce::AudioIODevice,
                         private juce::Timer
{
public:
    JackDevice (const juce::String& outputName, const juce::String& inputName,
                std::shared_ptr<std::optional<DeviceNames>> notOpenedBySilentServerToSet)
        : juce::AudioIODevice (outputName.isEmpty() ? inputName : outputName, "JACK"),
          inputClientName (inputName),
          outputClientName (outputName),
          relay (std::make_shared<Relay>()),
          notOpenedBySilentServer (std::move (notOpenedBySilentServerToSet))
    {
        // A client that comes after the wait is nobody's: it is closed as soon as it is there.
        auto newClient = askJack<OpenedClient> ([inputName, outputName] { return openClient (inputName, outputName); },
                                                [] (OpenedClient& late)
                                                {
                                                    if (late.client != nullptr)
                                                        closeOrKeep (late.client, nullptr);
                                                });

        serverSilent = ! newClient.has_value();

        if (serverSilent || newClient->client == nullptr)
            return;

        client = newClient->client;
        inputPorts = std::move (newClient->inputPorts);
        outputPorts = std::move (newClient->outputPorts);
        inputChannels = newClient->inputChannels;
        outputChannels = newClient->outputChannels;
        sampleRate = newClient->sampleRate;
        bufferSize = newClient->bufferSize;
    }

    ~JackDevice() override
    {
        close();
        letClientGo();
    }

    juce::StringArray getInputChannelNames() override  { return relay->lost.load() ? juce::StringArray() : inputChannels; }
    juce::StringArray getOutputChannelNames() override { return relay->lost.load() ? juce::StringArray() : outputChannels; }

    juce::Array<double> getAvailableSampleRates() override
    {
        if (client == nullptr || relay->lost.load())
            return {};

        return { sampleRate };
    }

    juce::Array<int> getAvailableBufferSizes() override
    {
        if (client == nullptr || relay->lost.load())
            return {};

        return { bufferSize };
    }

    int getDefaultBufferSize() override { return getCurrentBufferSizeSamples(); }

    juce::String open (const juce::BigInteger& inputChannelsWanted, const juce::BigInteger& outputChannelsWanted, double, int) override
    {
        close();
        lastError.clear();
        notOpenedBySilentServer->reset();

        if (serverSilent)
            return failBecauseTheServerDoesNotAnswer();

        if (client == nullptr || relay->lost.load())
        {
            lastError = "No JACK client running";
            return lastError;
        }

        const auto inputs = portsFor (inputChannelsWanted, inputPorts, activeInputs);
        const auto outputs = portsFor (outputChannelsWanted, outputPorts, activeOutputs);

        // Written while the client is inactive, so before libjack's process thread starts.
        relay->inputPorts = inputs;
        relay->outputPorts = outputs;
        relay->inputBuffers.assign (inputs.size(), nullptr);
        relay->outputBuffers.assign (outputs.size(), nullptr);
        relay->xruns.store (0);

        struct Activation
        {
            bool activated = false;
            double sampleRate = 0.0;
            int bufferSize = 0, inputLatency = 0, outputLatency = 0;
        };

        auto activation = askJack<Activation> ([client = client, relay = relay, inputChannelsWanted, outputChannelsWanted,
                                                inputPorts = inputPorts, outputPorts = outputPorts,
                                                inputOwner = inputClientName, outputOwner = outputClientName]
        {
            jack_set_process_callback (client, Relay::process, relay.get());
            jack_set_xrun_callback (client, Relay::xrun, relay.get());
            jack_on_info_shutdown (client, Relay::shutdown, relay.get());

            Activation result;

            if (jack_activate (client) != 0)
                return result;

            result.activated = true;
            connect (client, inputChannelsWanted, inputOwner, JackPortIsOutput, inputPorts, true);
            connect (client, outputChannelsWanted, outputOwner, JackPortIsInput, outputPorts, false);
            result.sampleRate = (double) jack_get_sample_rate (client);
            result.bufferSize = (int) jack_get_buffer_size (client);
            result.inputLatency = latencyOf (relay->inputPorts, JackCaptureLatency);
            result.outputLatency = latencyOf (relay->outputPorts, JackPlaybackLatency);
            return result;
        });

        if (! activation.has_value())
        {
            letClientGo();
            return failBecauseTheServerDoesNotAnswer();
        }

        if (! activation->activated)
        {
            lastError = "Cannot activate the JACK client";
            return lastError;
        }

        active = true;
        sampleRate = activation->sampleRate;
        bufferSize = activation->bufferSize;
        inputLatency = activation->inputLatency;
        outputLatency = activation->outputLatency;
        opened = true;
        lastCycles = relay->cycles.load (std::memory_order_relaxed);
        quietPolls = 0;
        liveness.reset();
        startTimer (lossPollMs);
        return lastError;
    }

    void close() override
    {
        stopTimer();
        stop();

        // A client whose server died cannot be deactivated; its process thread has ended with it.
        if (active && client != nullptr && ! relay->lost.load()
            && askJack<bool> ([deactivating = client] { return jack_deactivate (deactivating) == 0; }) != true)
            letClientGo();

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
    int getOutputLatencyInSamples() override                  { return isOpenConst() ? outputLatency : 0; }
    int getInputLatencyInSamples() override                   { return isOpenConst() ? inputLatency : 0; }
    int getXRunCount() const noexcept override                { return relay->xruns.load(); }

    const juce::String inputClientName, outputClientName;

private:
    static constexpr int lossPollMs = 50;
    static constexpr int quietBeforeAskingMs = 1000;

    // The server's death is only flagged on libjack's thread; the callback hears of it here, on the
    // message thread, where the host may release its plug-ins. Another call that is slow (the device
    // list of the settings dialog, on a starved server) loses nothing while the cycles go on.
    void timerCallback() override
    {
        if (relay->lost.load())
        {
            stopTimer();
            stop();
        }
        else if (serverStoppedAnswering())
        {
            stopTimer();
            stop();
            letClientGo();
        }
    }

    /** A server that stops answering also stops its cycles, and nobody else may ask it anything
        while the device plays on in silence: a second without a cycle has the server asked, and a
        question unanswered for as long as any other call may wait counts as a server that does not
        answer. A server that answers is left alone, cycles or not. */
    bool serverStoppedAnswering()
    {
        if (const auto cycles = relay->cycles.load (std::memory_order_relaxed); cycles != lastCycles)
        {
            lastCycles = cycles;
            quietPolls = 0;
            liveness.reset();
            return false;
        }

        ++quietPolls;

        if (liveness == nullptr)
        {
            if (quietPolls * lossPollMs >= quietBeforeAskingMs && client != nullptr)
            {
                liveness = std::make_shared<JackThread::Job>();
                liveness->work = [asked = client] { serverAnswers (asked); };
                JackThread::get().ask (liveness);
                quietPolls = 0;
            }

            return false;
        }

        if (JackThread::get().hasEnded (liveness))
        {
            liveness.reset();
            quietPolls = 0;
            return false;
        }

        if (quietPolls * lossPollMs < serverAnswerWaitMs)
            return false;

        JackThread::get().giveUpOn (liveness);
        liveness.reset();
        return true;
    }

    /** The host looks for a device that failed so again, as for a lost one. */
    juce::String failBecauseTheServerDoesNotAnswer()
    {
        *notOpenedBySilentServer = DeviceNames { outputClientName, inputClientName };
        lastError = serverDoesNotAnswerText();
        return lastError;
    }

    /** Hands the client to the JACK thread, to be closed after every call made so far: at once when
        its server answers, once it answers again when it has stopped. The device is then closed. */
    void letClientGo()
    {
        if (client == nullptr)
            return;

        auto job = std::make_shared<JackThread::Job>();
        job->work = [closing = client, relay = relay] { closeOrKeep (closing, relay); };
        job->mustRun = true;
        JackThread::get().run (job, serverAnswerWaitMs);

        client = nullptr;
        active = false;
        opened = false;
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

    bool isOpenConst() const { return opened && client != nullptr && ! relay->lost.load(); }

    jack_client_t* client = nullptr;
    std::shared_ptr<Relay> relay;
    std::vector<jack_port_t*> inputPorts, outputPorts;
    juce::StringArray inputChannels, outputChannels;
    juce::BigInteger activeInputs, activeOutputs;
    juce::AudioIODeviceCallback* current = nullptr;
    juce::String lastError;
    double sampleRate = 0.0;
    int bufferSize = 0, inputLatency = 0, outputLatency = 0;
    bool active = false, opened = false;
    bool serverSilent = false; // the client could not be made: its server did not answer
    std::shared_ptr<std::optional<DeviceNames>> notOpenedBySilentServer;
    std::shared_ptr<JackThread::Job> liveness;
    unsigned lastCycles = 0;
    int quietPolls = 0;
};
}

//==============================================================================
void askWhetherServerAnswers (std::function<void (bool)> answer)
{
    JackThread::get().post ([answer = std::move (answer)]
    {
        jack_status_t status {};
        auto* probe = jack_client_open (clientName, JackNoStartServer, &status);

        if (probe != nullptr)
            jack_client_close (probe);

        answer (probe != nullptr);
    });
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

    // A probe that comes after the wait still closes itself; the lists then stay empty.
    const auto found = askJack<std::pair<juce::StringArray, juce::StringArray>> ([]
    {
        std::pair<juce::StringArray, juce::StringArray> owners;
        jack_status_t status {};
        auto* probe = jack_client_open (clientName, JackNoStartServer, &status);

        if (probe == nullptr)
            return owners;

        // Clients with sources are inputs, clients with destinations outputs.
        for (const auto& port : audioPorts (probe, JackPortIsOutput))
            if (const auto owner = clientOfPort (port); ! isOwnClient (owner))
                owners.first.addIfNotAlreadyThere (owner);

        for (const auto& port : audioPorts (probe, JackPortIsInput))
            if (const auto owner = clientOfPort (port); ! isOwnClient (owner))
                owners.second.addIfNotAlreadyThere (owner);

        jack_client_close (probe);
        return owners;
    });

    if (found.has_value())
    {
        inputNames = found->first;
        outputNames = found->second;
    }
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

    notOpenedBySilentServer->reset();
    return new JackDevice (knownOutput ? outputDeviceName : juce::String(), knownInput ? inputDeviceName : juce::String(),
                           notOpenedBySilentServer);
}

std::optional<DeviceNames> GuardedJackDeviceType::takeDeviceItsServerDidNotOpen()
{
    return std::exchange (*notOpenedBySilentServer, std::nullopt);
}

//==============================================================================
juce::String serverDoesNotAnswerText()
{
    return juce::String::fromUTF8 ("Сервер JACK не отвечает");
}

std::optional<DeviceNames> takeDeviceItsServerDidNotOpen (juce::AudioDeviceManager& deviceManager)
{
    for (auto* type : deviceManager.getAvailableDeviceTypes())
        if (auto* jack = dynamic_cast<GuardedJackDeviceType*> (type))
            return jack->takeDeviceItsServerDidNotOpen();

    return std::nullopt;
}

//==============================================================================
void GuardedAudioDeviceManager::createAudioDeviceTypes (juce::OwnedArray<juce::AudioIODeviceType>& types)
{
    juce::AudioDeviceManager::createAudioDeviceTypes (types);
    guardJackDeviceType (types);

    // JUCE's ALSA type copies the PCM hints, which any ALSA configuration file can fill, into Strings
    // unchecked, past their buffers on some bytes that are not UTF-8.
    if (! platform::audioDeviceNamesAreUtf8())
    {
        for (int i = types.size(); --i >= 0;)
        {
            if (types[i]->getTypeName() == "ALSA")
            {
                juce::Logger::writeToLog ("Audio devices: ALSA left out, a name in its device list is not UTF-8");
                types.remove (i);
            }
        }
    }
}
}
