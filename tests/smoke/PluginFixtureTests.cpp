/*
 * Loads plug-in bundles through the real hosting path and judges them by the peak of what they
 * output. One parameterised test finds, instantiates and runs each listed bundle; two more check
 * programs, MIDI control and saved state on the gain plug-in, and the decay on the tail plug-in.
 * The tests prepare instances at 48 kHz and 256 samples, the figures runSine has built in, so the
 * two must change together. An instance keeps its state between runSine calls, so the order of
 * steps within a test matters.
 */
#include <gtest/gtest.h>

#include "fixtures/TestPlugins.h"

namespace tavolin::test
{
namespace
{
float peak (const juce::AudioBuffer<float>& buffer)
{
    return buffer.getMagnitude (0, buffer.getNumSamples());
}

/** Runs a stereo sine of amplitude 0.5 through the instance for a number of blocks and
    returns the last block. */
juce::AudioBuffer<float> runSine (juce::AudioPluginInstance& instance, int blocks, juce::MidiBuffer firstMidi = {})
{
    // At least two channels, because the sine is always written to the first two; more when the
    // instance has more outputs.
    juce::AudioBuffer<float> buffer (juce::jmax (2, instance.getTotalNumOutputChannels()), 256);

    for (int block = 0; block < blocks; ++block)
    {
        // processBlock works in place, so without this the previous output would come back as
        // input in channels past the first two.
        buffer.clear();
        // Refers to the first two channels of buffer without copying, so filling it fills buffer.
        juce::AudioBuffer<float> stereo (buffer.getArrayOfWritePointers(), 2, 256);
        // Each block continues the phase of the one before: block 3 starts at sample 768.
        fillSine (stereo, 48000.0, 440.0, 0.5f, (juce::int64) block * 256);
        // Made anew for each block, so that firstMidi is sent once and nothing left by
        // processBlock is passed in again.
        juce::MidiBuffer midi;
        if (block == 0)
            midi = firstMidi;
        instance.processBlock (buffer, midi);
    }

    return buffer;
}
}

struct BundleCase
{
    const char* name;
    // A function rather than a path, so the bundle is looked up when the test runs and not while
    // the cases are registered before main.
    juce::File (*bundle)();

    friend void PrintTo (const BundleCase& c, std::ostream* os) { *os << c.name; }
};

class FixtureBundles : public testing::TestWithParam<BundleCase> {};

TEST_P (FixtureBundles, AreFoundInstantiatedAndProcessASine)
{
    const auto bundle = GetParam().bundle();
    ASSERT_TRUE (bundle.exists()) << bundle.getFullPathName();

    auto found = describe (bundle);
    ASSERT_FALSE (found.isEmpty());
    EXPECT_EQ (found[0]->pluginFormatName, "VST3");
    EXPECT_EQ (found[0]->fileOrIdentifier, bundle.getFullPathName());

    auto instance = instantiate (bundle);
    ASSERT_NE (instance, nullptr);
    instance->enableAllBuses();
    instance->prepareToPlay (48000.0, 256);

    const auto out = runSine (*instance, 40);
    // Infinity would pass the lower bound that follows.
    EXPECT_TRUE (std::isfinite (peak (out)));
    EXPECT_GT (peak (out), 0.001f) << "the plug-in passed no signal";

    instance->releaseResources();
}

INSTANTIATE_TEST_SUITE_P (Bundles, FixtureBundles,
                          testing::Values (BundleCase { "TavolinTestGain", &testGainBundle },
                                           BundleCase { "TavolinTestTail", &testTailBundle },
                                           BundleCase { "ZamDelay", [] { return zamBundle ("ZamDelay"); } },
                                           BundleCase { "ZamComp", [] { return zamBundle ("ZamComp"); } }),
                          [] (const auto& testInfo) { return std::string (testInfo.param.name); });

TEST (TestGainPlugin, ProgramChangeSelectsItsGainAndIsReported)
{
    auto instance = instantiate (testGainBundle());
    ASSERT_NE (instance, nullptr);
    instance->prepareToPlay (48000.0, 256);

    EXPECT_EQ (instance->getNumPrograms(), 128);
    // No program has been chosen yet, so this expects program 1. One period of 440 Hz is about 109
    // samples, so a block holds more than two and its peak comes close to the full amplitude.
    EXPECT_NEAR (peak (runSine (*instance, 4)), 0.5f * testGainFactorForProgram (1), 1e-3f);

    struct ProgramListener final : juce::AudioProcessorListener
    {
        void audioProcessorParameterChanged (juce::AudioProcessor*, int, float) override {}
        void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails& details) override
        {
            // Latched, so a later notification about something else does not clear it.
            programChanged = programChanged || details.programChanged;
        }
        std::atomic<bool> programChanged { false };
    } listener;
    instance->addListener (&listener);

    juce::MidiBuffer midi;
    midi.addEvent (juce::MidiMessage::programChange (1, 99), 0); // program 100
    const auto out = runSine (*instance, 4, midi);

    EXPECT_NEAR (peak (out), 0.5f * testGainFactorForProgram (100), 1e-3f);

    // The plug-in reports the change from a thread of its own; the host passes it on asynchronously.
    for (int i = 0; i < 100 && ! listener.programChanged; ++i)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (10);

    EXPECT_TRUE (listener.programChanged.load());
    // Programs count from 0 here and in MIDI, but from 1 in testGainFactorForProgram: 99 is
    // program 100.
    EXPECT_EQ (instance->getCurrentProgram(), 99);
    // The listener is a local destroyed before the instance, so it has to be detached first.
    instance->removeListener (&listener);

    // CC 7 reaches the "level" parameter through the plug-in's MIDI mapping and scales the output.
    midi.clear();
    midi.addEvent (juce::MidiMessage::controllerEvent (1, testGainLevelController, 0), 0);
    // The event goes in with the first block and the second is measured.
    EXPECT_LT (peak (runSine (*instance, 2, midi)), 1e-6f);
    midi.clear();
    midi.addEvent (juce::MidiMessage::controllerEvent (1, testGainLevelController, 127), 0);
    EXPECT_NEAR (peak (runSine (*instance, 2, midi)), 0.5f * testGainFactorForProgram (100), 1e-3f);

    // The program survives a state round trip into a fresh instance.
    juce::MemoryBlock state;
    instance->getStateInformation (state);
    auto second = instantiate (testGainBundle());
    ASSERT_NE (second, nullptr);
    second->setStateInformation (state.getData(), (int) state.getSize());
    EXPECT_EQ (second->getCurrentProgram(), 99);
}

TEST (TestTailPlugin, RingsOnAfterTheInputStopsAndThenFallsSilent)
{
    auto instance = instantiate (testTailBundle());
    ASSERT_NE (instance, nullptr);
    instance->prepareToPlay (48000.0, 256);
    EXPECT_GT (instance->getTailLengthSeconds(), 0.0);

    runSine (*instance, 4);

    juce::AudioBuffer<float> silence (2, 256);
    juce::MidiBuffer none;
    silence.clear();
    instance->processBlock (silence, none);
    EXPECT_GT (peak (silence), 0.01f) << "no tail after the input stopped";

    for (int block = 0; block < 200; ++block) // ~1 s
    {
        // The buffer holds the last output; left in place, the tail would be fed back as input.
        silence.clear();
        instance->processBlock (silence, none);
    }
    EXPECT_LT (peak (silence), 1e-5f);
}
}
