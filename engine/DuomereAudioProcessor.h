#pragma once

// Stand-in until the engine's own header lands; only what the host calls, doing nothing.

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace tavolin
{
class PluginParameterJournal
{
public:
    juce::var createSnapshot() const { return {}; }
    std::int64_t getRevision() const { return 0; }
    bool isParameterRecoveryRejected() const { return false; }
};

class DuomereAudioProcessor : public juce::AudioProcessor
{
public:
    DuomereAudioProcessor()
        : AudioProcessor (BusesProperties().withInput ("Input", juce::AudioChannelSet::stereo())
                                           .withOutput ("Output", juce::AudioChannelSet::stereo())) {}

    const juce::String getName() const override { return "Tavolin audio engine"; }
    void prepareToPlay (double, int) override {}
    void releaseResources() override {}
    using AudioProcessor::processBlock;
    void processBlock (juce::AudioBuffer<float>& b, juce::MidiBuffer&) override { b.clear(); }
    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return true; }
    bool producesMidi() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override { return nullptr; }
    bool hasEditor() const override { return false; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return {}; }
    void changeProgramName (int, const juce::String&) override {}
    void getStateInformation (juce::MemoryBlock&) override {}
    void setStateInformation (const void*, int) override {}

    bool isSlotLoaded (int, int) const { return false; }
    std::shared_ptr<PluginParameterJournal> getSlotJournal (int, int) const { return {}; }
    bool captureSlotState (int, int, juce::MemoryBlock&) { return false; }
    void setGuitarGainDb (float dB) { guitarGainDb = std::isfinite (dB) ? juce::jlimit (-60.0f, 6.0f, dB) : 0.0f; }
    float getGuitarGainDb() const { return guitarGainDb; }
    void setInputMode (int mode) { inputMode = juce::jlimit (0, 2, mode); }
    int getInputMode() const { return inputMode; }
    void setPresetGainDb (int, int, float) {}
    void setInactiveRacksMuted (bool b) { muted = b; }
    bool areInactiveRacksMuted() const { return muted; }
    void setPreserveTails (bool b) { tails = b; }
    bool getPreserveTails() const { return tails; }
    void setMaxTailSeconds (double s) { maxTail = juce::jlimit (0.5, 10.0, s); }
    double getMaxTailSeconds() const { return maxTail; }
    void setTestToneEnabled (bool) {}
    bool isTestToneEnabled() const { return false; }
    bool isAudioBridgeActive() const { return false; }
    float takeInputPeak() { return 0.0f; }
    float takeOutputPeak() { return 0.0f; }
    double getBlockDurationMs() const { return 512 * 1000.0 / 44100.0; }
    std::uint64_t getCallbackCount() const { return 0; }
    std::uint64_t getOverrunCount() const { return 0; }
    double getLastCallbackMs() const { return 0.0; }
    double getMaxCallbackMs() const { return 0.0; }
    void resetDiagnostics() {}
    int getActiveRack() const { return 0; }
    bool isSlotBSelected (int) const { return false; }
    bool isSlotInTail (int, int) const { return false; }
    std::uint64_t getSlotGeneration (int, int) const { return 0; }
    int getSlotProgram (int, int) const { return 0; }
    void selectSlot (int, int, double) {}

    juce::CriticalSection stateLock;

private:
    std::atomic<float> guitarGainDb { 0.0f };
    std::atomic<int> inputMode { 0 };
    std::atomic<bool> muted { true }, tails { true };
    std::atomic<double> maxTail { 3.0 };
};
}
