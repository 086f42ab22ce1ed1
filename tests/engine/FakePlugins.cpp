/*
 * Test doubles and helpers for driving the engine without real plug-ins. FakePlugin notes the size
 * and MIDI events of each chunk it is handed in preallocated records, then shapes the output by
 * its mode; its atomic counter tells how many records are filled. MonoSideChainPlugin makes a
 * side-chain signal measurable in its output. The free functions build a prepared engine, push one
 * block through it, and use two extra threads to check that a slot's lock waits for a chunk in
 * progress.
 */
#include "FakePlugins.h"

#include <thread>

namespace tavolin::test
{
FakePlugin::FakePlugin (Output mode, float value, int numParameters)
    : juce::AudioPluginInstance (BusesProperties().withInput ("In", juce::AudioChannelSet::stereo(), true)
                                                  .withOutput ("Out", juce::AudioChannelSet::stereo(), true)),
      output (mode),
      constantValue (value)
{
    for (int i = 0; i < numParameters; ++i)
        addHostedParameter (std::make_unique<juce::AudioParameterFloat> (juce::ParameterID { "p" + juce::String (i), 1 },
                                                                         "Param " + juce::String (i),
                                                                         juce::NormalisableRange<float> (0.0f, 1.0f), 0.25f));

    // Sized, not just reserved, because processBlock writes by index. Chunks after the first 1024
    // are still processed but not recorded.
    records.resize (1024);
}

// Both targets are optional, but once set they must outlive the instance.
FakePlugin::~FakePlugin()
{
    if (destroyedFlag != nullptr)
        destroyedFlag->store (true);

    if (liveCount != nullptr)
        liveCount->fetch_sub (1);
}

// The plug-in takes ownership; the returned pointer is good for as long as the plug-in lives.
FakePlugin::RenamableParameter* FakePlugin::addRenamableParameter (const juce::String& name)
{
    auto parameter = std::make_unique<RenamableParameter> (name);
    auto* raw = parameter.get();
    addHostedParameter (std::move (parameter));
    return raw;
}

void FakePlugin::fillInPluginDescription (juce::PluginDescription& description) const
{
    description.name = getName();
    description.pluginFormatName = "Fake";
    description.fileOrIdentifier = "fake";
}

void FakePlugin::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    // Runs before anything is recorded, so a hook that blocks here keeps the chunk out of
    // chunkCount() until it returns.
    if (onProcess)
        onProcess();

    const int index = recorded.load();

    if (index < (int) records.size())
    {
        auto& chunk = records[(size_t) index];
        chunk.numSamples = buffer.getNumSamples();
        chunk.numChannels = buffer.getNumChannels();
        chunk.numEvents = 0;

        for (const auto metadata : midi)
        {
            // The count goes up even when the event is not stored: the 24th event lands in
            // events[23], the 25th only makes numEvents 25.
            if (chunk.numEvents++ >= (int) chunk.events.size())
                continue;

            auto& event = chunk.events[(size_t) chunk.numEvents - 1];
            // Records are reused after forgetChunks(), so old bytes are wiped first. A two-byte
            // program change then leaves bytes[2] at 0.
            event = {};
            event.position = metadata.samplePosition;

            for (int b = 0; b < juce::jmin (3, metadata.numBytes); ++b)
                event.bytes[b] = metadata.data[b];
        }

        // Raised last, so a chunk is counted only once its record is complete.
        recorded.store (index + 1);
    }

    const int n = buffer.getNumSamples();

    switch (output)
    {
        case Output::passThrough:
            break;
        case Output::leftOnly:
            buffer.clear (1, 0, n);
            break;
        case Output::rightOnly:
            buffer.clear (0, 0, n);
            break;
        case Output::constant:
            for (int channel = 0; channel < buffer.getNumChannels(); ++channel)
                juce::FloatVectorOperations::fill (buffer.getWritePointer (channel), constantValue, n);
            break;
    }
}

void FakePlugin::getStateInformation (juce::MemoryBlock& destination)
{
    ++stateReads;
    destination = state;
}

// Keeps the bytes as they come and leaves the parameters alone, so tests can tell a restored state
// from an applied snapshot.
void FakePlugin::setStateInformation (const void* data, int size)
{
    state.replaceAll (data, (size_t) size);
}

std::vector<FakePlugin::Chunk> FakePlugin::chunks() const
{
    return { records.begin(), records.begin() + recorded.load() };
}

MonoSideChainPlugin::MonoSideChainPlugin (bool sideChainCanBeDisabled)
    : PlainTestProcessor (BusesProperties().withInput ("In", juce::AudioChannelSet::mono(), true)
                                           .withInput ("Sidechain", juce::AudioChannelSet::mono(), true)
                                           .withOutput ("Out", juce::AudioChannelSet::mono(), true)),
      canDisable (sideChainCanBeDisabled)
{
}

// Input bus 1 is the side-chain. A layout with it disabled is accepted only if canDisable is set;
// the main buses must be mono either way.
bool MonoSideChainPlugin::isBusesLayoutSupported (const BusesLayout& layout) const
{
    const auto sideChain = layout.getChannelSet (true, 1);
    return layout.getMainInputChannelSet() == juce::AudioChannelSet::mono()
        && layout.getMainOutputChannelSet() == juce::AudioChannelSet::mono()
        && (sideChain == juce::AudioChannelSet::mono() || (canDisable && sideChain.isDisabled()));
}

void MonoSideChainPlugin::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    const int n = buffer.getNumSamples();
    // Halve before adding, so the side-chain comes in at full level: 0.5 in and 0.2 on the
    // side-chain give 0.45.
    buffer.applyGain (0, 0, n, 0.5f);

    // With the side-chain bus disabled there is one input channel, and channel 1 must not be read.
    if (getTotalNumInputChannels() > 1)
    {
        sideChainPeak.store (std::max (sideChainPeak.load(), buffer.getMagnitude (1, 0, n)));
        buffer.addFrom (0, 0, buffer, 1, 0, n);
    }
}

std::unique_ptr<DuomereAudioProcessor> makePreparedEngine (double sampleRate, int blockSize)
{
    auto engine = std::make_unique<DuomereAudioProcessor> (nullptr);
    // prepareToPlay does not by itself update what getSampleRate() and getBlockSize() return in
    // JUCE, so set them first.
    engine->setRateAndBufferSizeDetails (sampleRate, blockSize);
    engine->prepareToPlay (sampleRate, blockSize);
    return engine;
}

// The plug-in must be in slot (0, 0) and be reached by the block, otherwise the wait for inside
// never ends.
bool slotLockWaitsForTheChunkInProgress (DuomereAudioProcessor& engine, FakePlugin& plugin, int blockSize)
{
    std::atomic<bool> inside { false }, letGo { false }, locked { false };
    plugin.onProcess = [&]
    {
        inside = true;

        while (! letGo)
            std::this_thread::yield();
    };

    std::thread audio ([&] { runBlock (engine, blockSize); });

    while (! inside)
        std::this_thread::yield();

    std::thread locker ([&]
    {
        const ScopedSlotLock lock (*engine.getSlotGate (0, 0));
        locked = true;
    });

    // Gives the locker time to reach the gate while the chunk is held up; a lock that did not wait
    // would set locked in this span.
    std::this_thread::sleep_for (std::chrono::milliseconds (30));
    // Read before letGo is set, since from then on the lock may rightly be gained.
    const bool lockedTooEarly = locked.load();
    letGo = true;
    audio.join();
    locker.join();
    // The hook refers to locals of this function, so it is removed before returning, and only
    // after the audio thread has finished with it.
    plugin.onProcess = nullptr;
    return ! lockedTooEarly && locked.load();
}

// The engine works in place, so the returned buffer holds its output over the input. The MIDI is a
// copy, and changes to it do not reach the caller.
juce::AudioBuffer<float> runBlock (DuomereAudioProcessor& engine, int numSamples, float inputValue, juce::MidiBuffer midi)
{
    juce::AudioBuffer<float> buffer (2, numSamples);

    for (int channel = 0; channel < 2; ++channel)
        juce::FloatVectorOperations::fill (buffer.getWritePointer (channel), inputValue, numSamples);

    engine.processBlock (buffer, midi);
    return buffer;
}
}
