#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include "engine/DuomereAudioProcessor.h"
#include "fixtures/StubPluginInstance.h"

#include <array>
#include <atomic>
#include <vector>

namespace tavolin::test
{
/** In-process plug-in instance that records what the engine hands it, chunk by chunk, without
    allocating (records go into storage reserved at construction). */
class FakePlugin final : public juce::AudioPluginInstance
{
public:
    enum class Output
    {
        passThrough,  // input unchanged
        leftOnly,     // channel 0 kept, channel 1 silenced
        rightOnly,    // channel 1 kept, channel 0 silenced
        constant      // every sample = constantValue, whatever the input
    };

    struct Event
    {
        int position = 0;
        juce::uint8 bytes[3] {};
    };

    struct Chunk
    {
        int numSamples = 0;
        int numChannels = 0;
        int numEvents = 0; // all events; the first 24 are kept in events
        std::array<Event, 24> events {};
    };

    explicit FakePlugin (Output mode = Output::passThrough, float constantValue = 1.0f, int numParameters = 2);

    const juce::String getName() const override { return "FakePlugin"; }
    void fillInPluginDescription (juce::PluginDescription& description) const override;
    void prepareToPlay (double, int maximumBlockSize) override { preparedBlockSize = maximumBlockSize; ++prepareCount; }
    void releaseResources() override { ++releaseCount; }
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using juce::AudioPluginInstance::processBlock;
    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return true; }
    bool producesMidi() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override { return nullptr; }
    bool hasEditor() const override { return false; }
    int getNumPrograms() override { return 128; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return {}; }
    void changeProgramName (int, const juce::String&) override {}
    void getStateInformation (juce::MemoryBlock& destination) override;
    void setStateInformation (const void* data, int size) override;

    /** Chunks processed so far (reads the records; call when the audio thread is idle). */
    std::vector<Chunk> chunks() const;
    int chunkCount() const { return recorded.load(); }
    void forgetChunks() { recorded.store (0); }

    Output output;
    float constantValue;
    juce::MemoryBlock state;
    std::atomic<int> prepareCount { 0 }, releaseCount { 0 };
    int preparedBlockSize = 0;
    /** Non-null: set to true when this instance is destroyed. */
    std::atomic<bool>* destroyedFlag = nullptr;
    /** Non-null: counts live instances (up at construction by the test, down here). */
    std::atomic<int>* liveCount = nullptr;
    /** Called at the start of every processBlock, on the audio thread. */
    std::function<void()> onProcess;
    std::atomic<int> stateReads { 0 };

    /** Adds a parameter without an ID, keyed by index and name, whose name can change. */
    struct RenamableParameter final : juce::HostedAudioProcessorParameter
    {
        explicit RenamableParameter (juce::String initialName) : name (std::move (initialName)) {}
        juce::String getParameterID() const override { return {}; }
        float getValue() const override { return value; }
        void setValue (float newValue) override { value = newValue; }
        float getDefaultValue() const override { return 0.0f; }
        juce::String getName (int maximumLength) const override { return name.substring (0, maximumLength); }
        juce::String getLabel() const override { return {}; }
        float getValueForText (const juce::String& text) const override { return text.getFloatValue(); }
        juce::String name;
        float value = 0.5f;
    };
    RenamableParameter* addRenamableParameter (const juce::String& name);

    ~FakePlugin() override;

private:
    std::vector<Chunk> records;
    std::atomic<int> recorded { 0 };
};

/** A mono effect with a mono side-chain input that halves its main input and adds the
    side-chain, so a side-chain that hears the guitar shows in the output. It may refuse to
    give its side-chain up, as some plug-ins do. */
class MonoSideChainPlugin final : public PlainTestProcessor<juce::AudioPluginInstance>
{
public:
    explicit MonoSideChainPlugin (bool sideChainCanBeDisabled);

    bool isBusesLayoutSupported (const BusesLayout& layout) const override;
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) override;
    using juce::AudioPluginInstance::processBlock;
    const juce::String getName() const override { return "MonoSideChain"; }
    void fillInPluginDescription (juce::PluginDescription& description) const override { description.name = getName(); }

    const bool canDisable;
    /** Largest side-chain sample it was handed. */
    std::atomic<float> sideChainPeak { 0.0f };
};

/** An engine without scheduling registration, prepared at the given rate and block size. */
std::unique_ptr<DuomereAudioProcessor> makePreparedEngine (double sampleRate = 48000.0, int blockSize = 256);

/** Runs one block of a constant input (both channels) through the engine; returns the output. */
juce::AudioBuffer<float> runBlock (DuomereAudioProcessor& engine, int numSamples, float inputValue = 0.5f,
                                   juce::MidiBuffer midi = {});

/** Runs one block on another thread and, while the plug-in is inside it, locks slot (0, 0)
    from a third. True when the lock waited for the block to end (the plug-in is the slot's). */
bool slotLockWaitsForTheChunkInProgress (DuomereAudioProcessor& engine, FakePlugin& plugin, int blockSize);

/** Installs an instance with no saved state or snapshot. Returns the raw pointer. */
template <typename Plugin>
Plugin* install (DuomereAudioProcessor& engine, int rack, int slot, std::unique_ptr<Plugin> plugin,
                 const juce::String& identifier = "fake")
{
    auto* raw = plugin.get();
    engine.installSlotInstance (rack, slot, std::move (plugin), nullptr, {}, identifier, nullptr);
    return raw;
}
}
